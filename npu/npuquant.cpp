// Quantised NPU tensors and the CPU reference of the NPU's integer product.
//
// A weight becomes integer codes per row: 8-bit codes with one scale per
// row, or 4-bit codes two to a byte with one scale per group of columns.
// The 4-bit quantiser is asymmetric by default (the group's extreme always
// lands on code -8, so a positive extreme gives a negative scale), or
// symmetric, midrise, or asymmetric with a searched scale. Optional AWQ
// column factors divide the weights before quantising and multiply the
// activation in the product. The cache steps live in npuquant_cache.cpp.
#include "npu/npuquant.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/env.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "npu/npuquant_internal.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <immintrin.h>
#endif

// ---- process-wide switches ----

// Read once, possibly first on several pool workers at once; each stores
// the same value.
static std::atomic<int> g_midrise{-1};
static std::atomic<int> g_packed{-1};
static std::atomic<int> g_out8{-1};
static int g_cal_calls = -1;
static int g_said_awq8;
static int g_said_awq_stats;
static int g_said_awq_zero;

static int midrise_on(void) {
    int v = g_midrise.load(std::memory_order_relaxed);
    if (v < 0) {
        v = orvex_env_flag("ORVEX_NPU_W4_MIDRISE", 0);
        g_midrise.store(v, std::memory_order_relaxed);
    }
    return v;
}

// 4-bit weights asked for: ORVEX_NPU_W4 or ORVEX_NPU_W4V set with a first
// character neither '0' nor the end.
static int w4_env(void) {
    const char *names[2] = {"ORVEX_NPU_W4", "ORVEX_NPU_W4V"};
    for (const char *n : names) {
        const char *v = getenv(n);
        if (v && *v && *v != '0') return 1;
    }
    return 0;
}

int npu_q_midrise(const npu_tensor *t) { return t && t->int4 && midrise_on() ? 1 : 0; }

int npu_q_packed(void) {
    int v = g_packed.load(std::memory_order_relaxed);
    if (v < 0) {
        v = w4_env() && !getenv("ORVEX_NPU_W4_ONLY");
        g_packed.store(v, std::memory_order_relaxed);
    }
    return v;
}

uint64_t npu_q_stride(uint64_t k) { return npu_q_packed() ? (k + 1) / 2 : k; }

uint64_t npu_q_stride_t(const npu_tensor *t) { return t->int4 ? (t->k + 1) / 2 : t->k; }

uint64_t npu_q_groups(const npu_tensor *t) {
    if (t->group == 0) return 1;
    return t->k / t->group + (t->k % t->group != 0);
}

int npu_out8_mode(void) {
    int v = g_out8.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = getenv("ORVEX_NPU_OUT8");
        long m = s ? strtol(s, nullptr, 10) : 0;
        if (m < 0) m = 0;  // any mode <= 0 does nothing
        if (m > 1000) m = 1000;
        v = (int)m;
        g_out8.store(v, std::memory_order_relaxed);
    }
    return v;
}

static int cal_calls(void) {
    if (g_cal_calls < 0) {
        const char *s = getenv("ORVEX_NPU_CAL");
        long c = s ? strtol(s, nullptr, 10) : 32;
        if (c <= 0) c = 1;
        if (c > 1000000000L) c = 1000000000L;
        g_cal_calls = (int)c;
    }
    return g_cal_calls;
}

// A layer range "a" or "a-b" against the layer number after the first
// "blk." of the name.
static int layer_in_range(const char *range, const char *name) {
    if (!range || !*range) return 0;
    const char *blk = strstr(name, "blk.");
    if (!blk) return 0;
    char *end;
    long a = strtol(range, &end, 10);
    if (end == range) return 0;
    long b = a;
    if (*end == '-') b = strtol(end + 1, nullptr, 10);
    long layer = strtol(blk + 4, nullptr, 10);
    return a <= layer && layer <= b;
}

// The largest divisor d of k with 2 <= d <= lim, or 0.
static uint64_t largest_divisor(uint64_t k, uint64_t lim) {
    uint64_t best = 0;
    for (uint64_t i = 1; i <= k / i; i++) {
        if (k % i) continue;
        uint64_t j = k / i;
        if (i >= 2 && i <= lim && i > best) best = i;
        if (j >= 2 && j <= lim && j > best) best = j;
    }
    return best;
}

uint64_t npu_group_width(uint64_t k, int64_t g0, int fit) {
    const uint64_t g = (uint64_t)g0;  // a negative request counts as larger than k
    if (g == 0 || g > k) {
        if (fit && k >= 2) {
            uint64_t d = largest_divisor(k, k - 1);
            return d ? d : k;
        }
        return k;
    }
    if (fit && k >= 2) {
        uint64_t start = g < k ? g : k - 1;
        if (start >= 2) {
            uint64_t d = largest_divisor(k, start);
            if (d) return d;
        }
    }
    return k % g == 0 ? g : k;
}

// AWQ strength for a tensor of the given width.
static double awq_alpha(const char *name, int int4) {
    const char *s = getenv("ORVEX_NPU_AWQ");
    double alpha = s ? strtod(s, nullptr) : 0.0;
    if (alpha != 0.0) {
        const char *layers = getenv("ORVEX_NPU_AWQ_LAYERS");
        const char *only = getenv("ORVEX_NPU_AWQ_ONLY");
        if (layers && *layers && strstr(name, "blk.") && !layer_in_range(layers, name))
            alpha = 0.0;
        else if (only && *only && !strstr(name, only))
            alpha = 0.0;
    }
    const char *map = getenv("ORVEX_NPU_AWQ_MAP");
    if (map) {
        const char *item = map;
        while (*item) {
            const char *comma = strchr(item, ',');
            const char *stop = comma ? comma : item + strlen(item);
            const char *eq = (const char *)memchr(item, '=', (size_t)(stop - item));
            size_t plen = eq ? (size_t)(eq - item) : 0;
            if (eq && plen >= 1 && plen <= 63) {
                char pat[64];
                memcpy(pat, item, plen);
                pat[plen] = 0;
                if (strstr(name, pat)) {
                    alpha = strtod(eq + 1, nullptr);
                    break;
                }
            }
            if (!comma) break;
            item = comma + 1;
        }
    }
    if (alpha != 0.0 && !int4) {
        if (!g_said_awq8) {
            g_said_awq8 = 1;
            fprintf(stderr,
                    "orvex: ORVEX_NPU_AWQ is a four bit method and these weights are %u bit -- "
                    "ignoring it. It measured worse at eight bits even where it is applied "
                    "correctly.\n",
                    8u);
        }
        alpha = 0.0;
    }
    return alpha;
}

// ---- AWQ factors ----

// Reads the statistics record of this tensor into stat. 1 when a record of
// the tensor's name and K was read whole.
static int awq_stats_read(const npu_tensor *t, double *stat) {
    npu_side_file s;
    if (npu_side_open(&s, getenv("ORVEX_AWQ_STATS")) != 0) return 0;
    int found = 0;
    for (;;) {
        char name[80];
        uint64_t count;
        if (npu_side_read(&s, name, 80) != 0 || npu_side_u64(&s, &count) != 0) break;
        // A count the rest of the file cannot hold ends the scan.
        if (count > npu_side_left(&s) / 8) break;
        if (count == t->k && strncmp(name, t->name, 80) == 0) {
            if (npu_side_read(&s, stat, count * 8) == 0) found = 1;
            else memset(stat, 0, t->k * 8);
            break;
        }
        if (npu_side_skip(&s, count * 8) != 0) break;
    }
    npu_side_close(&s);
    return found;
}

// Makes t->awq from activation statistics. 0 with factors, 1 when AWQ is
// declined for this tensor, -1 when memory ran out.
static int awq_factors(npu_tensor *t, const gguf_tensor_info *w, double alpha, float *rowbuf) {
    const uint64_t K = t->k;
    const char *sg = getenv("ORVEX_NPU_AWQ_SIGN");
    const double sign = (sg && *sg == '+') ? 1.0 : -1.0;
    double *stat = (double *)calloc(K ? K : 1, sizeof(double));
    if (!stat) return -1;
    if (!awq_stats_read(t, stat)) {
        if (orvex_env_flag("ORVEX_NPU_AWQ_WEIGHTMEANS", 0)) {
            if (!g_said_awq_stats) {
                g_said_awq_stats = 1;
                fprintf(stderr,
                        "orvex: AWQ from the column means of the WEIGHTS, which measured 40%% "
                        "worse than off. This is a control, not a setting.\n");
            }
            for (uint64_t r = 0; r < t->rows; r++) {
                gguf_row_f32(w, r, rowbuf);
                for (uint64_t j = 0; j < K; j++) stat[j] += fabs((double)rowbuf[j]);
            }
        } else {
            if (!g_said_awq_stats) {
                g_said_awq_stats = 1;
                fprintf(stderr,
                        "orvex: AWQ is on but no activation statistics were found (first: %s) "
                        "-- DECLINING it. The fallback measured 40%% WORSE than leaving AWQ "
                        "off. Record them with ORVEX_CALIB=<file>, then point "
                        "ORVEX_AWQ_STATS at it or leave it beside the gguf as "
                        "<model>.gguf.awq.\n",
                        t->name);
            }
            free(stat);
            return 1;
        }
    }
    double total = 0.0;
    for (uint64_t j = 0; j < K; j++) total += stat[j];
    const char *fs = getenv("ORVEX_NPU_AWQ_FLOOR");
    double f = (fs && *fs) ? strtod(fs, nullptr) : 0.001;
    if (!(f > 0.0 && f < 1.0)) f = 0.001;
    const char *cs = getenv("ORVEX_NPU_AWQ_CLAMP");
    double C = (cs && *cs) ? strtod(cs, nullptr) : 6.0;
    if (!(C > 0.0)) C = 2.0;  // bounds [0.5, 2], the lower one the rule gives
    const double lo = 1.0 / C;
    float *fac = nullptr;
    int declined = !(total > 0.0) || !isfinite(total) || t->rows == 0;
    if (!declined) {
        fac = (float *)malloc((K ? K : 1) * sizeof(float));
        if (!fac) {
            free(stat);
            return -1;
        }
        const double floor_v = total / ((double)t->rows * (double)K) * f;
        double logsum = 0.0;
        for (uint64_t j = 0; j < K; j++) {
            double m = stat[j] / (double)t->rows;
            double u = pow(m > floor_v ? m : floor_v, sign * alpha);
            stat[j] = u;
            logsum += log(u);
        }
        const double gm = exp(logsum / (double)K);
        for (uint64_t j = 0; j < K && !declined; j++) {
            double v = stat[j] / gm;
            if (v < lo) v = lo;
            if (v > C) v = C;
            fac[j] = (float)v;
            if (!(fac[j] > 0.0f) || !isfinite(fac[j])) declined = 1;
        }
    }
    free(stat);
    if (declined) {
        // Statistics that sum to zero (or give no usable factor) carry no
        // information about the columns.
        free(fac);
        if (!g_said_awq_zero) {
            g_said_awq_zero = 1;
            fprintf(stderr,
                    "orvex: the AWQ statistics of %s give no usable column factors -- "
                    "DECLINING AWQ for it\n",
                    t->name);
        }
        return 1;
    }
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint64_t j = 0; j < K; j++) {
        uint32_t bits;
        memcpy(&bits, &fac[j], 4);
        h = (h ^ bits) * 0x100000001b3ull;
    }
    t->awq = fac;
    t->awq_hash = h;
    return 0;
}

// ---- the quantiser ----

struct quant_ctx {
    npu_tensor *t;
    const gguf_tensor_info *w;
    int sym, clip, midrise, rms;
    uint64_t stride, ng, group;
    double err, ref;             // summed only when rms (one thread)
    std::atomic<int> failed{0};  // a range could not get its row buffer
};

static inline long clampl(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

// clamp(lrintf(v), lo, hi) for the small code ranges here, without a
// library call: inside (lo, hi) the value is far below 2^22, where adding
// and taking off 1.5 x 2^23 rounds to nearest, ties to even, as lrintf
// does. A NaN gives code 0.
static inline long round_clamp(float v, long lo, long hi) {
    if (v != v) return 0;
    if (v <= (float)lo) return lo;
    if (v >= (float)hi) return hi;
    const float magic = 12582912.0f;
    return (long)((v + magic) - magic);
}

// The asymmetric 4-bit scale searched among 21 shrunken candidates.
static float clip_search(const float *x, uint64_t n, float s) {
    float best = s;
    double best_err = 0.0;
    int have = 0;
    for (int l = 0; l <= 20; l++) {
        float c = (1.0f - (float)l * 0.025f) * s;
        if (c == 0.0f) continue;
        double e = 0.0;
        for (uint64_t i = 0; i < n; i++) {
            long q = round_clamp(x[i] / c, -8, 7);
            double d = (double)x[i] - (double)q * (double)c;
            e += d * d;
        }
        if (!have || e < best_err) {
            best = c;
            best_err = e;
            have = 1;
        }
    }
    return best;
}

static void quant_rows(void *vctx, size_t first, size_t count) {
    quant_ctx *ctx = (quant_ctx *)vctx;
    npu_tensor *t = ctx->t;
    const uint64_t K = t->k;
    float *buf = (float *)malloc((K ? K : 1) * sizeof(float));
    if (!buf) {
        ctx->failed.store(1, std::memory_order_relaxed);
        return;
    }
    const int int4 = (int)t->int4;
    const uint64_t G = ctx->group ? ctx->group : 1;
    const float half = (ctx->midrise && int4) ? 0.5f : 0.0f;
    double err = 0.0, ref = 0.0;
    for (uint64_t r = first; r < first + count; r++) {
        gguf_row_f32(ctx->w, r, buf);
        if (t->awq)
            for (uint64_t j = 0; j < K; j++) buf[j] /= t->awq[j];
        int8_t *row = t->codes + r * ctx->stride;
        float *sc = t->scales + r * ctx->ng;
        int64_t sum = 0;
        if (K == 0) sc[0] = 0.0f;
        for (uint64_t g = 0; g * G < K; g++) {
            const uint64_t j0 = g * G;
            const uint64_t j1 = j0 + G < K ? j0 + G : K;
            float A = 0.0f, M = 0.0f;
            for (uint64_t j = j0; j < j1; j++) {
                float m = fabsf(buf[j]);
                if (m > M) {
                    M = m;
                    A = buf[j];
                }
            }
            float s;
            if (!int4) s = M / 127.0f;
            else if (ctx->midrise) s = M / 7.5f;
            else if (ctx->sym) s = M / 7.0f;
            else {
                s = A * -0.125f;
                if (ctx->clip) s = clip_search(buf + j0, j1 - j0, s);
            }
            sc[g] = s;
            const float inv = s != 0.0f ? 1.0f / s : 0.0f;
            // Midrise codes stand for (q + 0.5) x s: q = round(x / s - 0.5).
            const float off = half;
            const long qlo = !int4 ? -127 : (ctx->midrise || !ctx->sym) ? -8 : -7;
            const long qhi = !int4 ? 127 : 7;
            int64_t gsum = 0;
            if (!int4) {
                for (uint64_t j = j0; j < j1; j++) {
                    const long q = round_clamp(inv * buf[j] - off, qlo, qhi);
                    row[j] = (int8_t)q;
                    gsum += q;
                }
            } else {
                for (uint64_t j = j0; j < j1; j++) {
                    const long q = round_clamp(inv * buf[j] - off, qlo, qhi);
                    if (!(j & 1)) row[j / 2] = (int8_t)(q & 0xF);
                    else row[j / 2] = (int8_t)((uint8_t)row[j / 2] | (uint8_t)((q & 0xF) << 4));
                    gsum += q;
                }
            }
            sum += gsum;
            if (ctx->rms) {
                for (uint64_t j = j0; j < j1; j++) {
                    const long q = round_clamp(inv * buf[j] - off, qlo, qhi);
                    double d = (double)buf[j] - ((double)q + half) * (double)s;
                    err += d * d;
                    ref += (double)buf[j] * (double)buf[j];
                }
            }
        }
        t->row_sums[r] = (int32_t)sum;
    }
    if (ctx->rms) {
        ctx->err += err;
        ctx->ref += ref;
    }
    free(buf);
}

// ---- the ORVEX_W4_FILE overlay ----

// Replaces t's codes and scales by the file's record for t, read whole
// into scratch space first. 1 when loaded.
static int w4_overlay(npu_tensor *t, const char *path) {
    npu_side_file s;
    int loaded = 0;
    if (npu_side_open(&s, path) != 0) {
        fprintf(stderr, "w4file: %s NOT in the file, using the built-in quantiser\n", t->name);
        return 0;
    }
    for (;;) {
        char name[80];
        uint64_t rows, cols, ncodes, nscales, len;
        if (npu_side_read(&s, name, 80) != 0 || npu_side_u64(&s, &rows) != 0 ||
            npu_side_u64(&s, &cols) != 0)
            break;
        // rows x (cols + 4) bytes follow; a size the rest of the file
        // cannot hold ends the scan.
        if (npu_mul_u64(rows, cols, &ncodes) != 0 || npu_mul_u64(rows, 4, &nscales) != 0 ||
            __builtin_add_overflow(ncodes, nscales, &len) || len > npu_side_left(&s))
            break;
        if (rows != t->rows || cols != t->k || strncmp(name, t->name, 80) != 0) {
            if (npu_side_skip(&s, len) != 0) break;
            continue;
        }
        int8_t *codes = (int8_t *)malloc(ncodes ? ncodes : 1);
        float *scales = (float *)malloc(nscales ? nscales : 1);
        int ok = codes && scales && npu_side_read(&s, codes, ncodes) == 0 &&
                 npu_side_read(&s, scales, nscales) == 0;
        // Codes the quantiser could have made: -8..7 for 4-bit tensors,
        // -127..127 for 8-bit ones.
        const int lo = t->int4 ? -8 : -127, hi = t->int4 ? 7 : 127;
        for (uint64_t i = 0; i < ncodes && ok; i++)
            if (codes[i] < lo || codes[i] > hi) ok = 0;
        if (ok) {
            const uint64_t stride = npu_q_stride_t(t);
            for (uint64_t r = 0; r < rows; r++) {
                const int8_t *src = codes + r * cols;
                int8_t *dst = t->codes + r * stride;
                int64_t sum = 0;
                if (t->int4) {
                    memset(dst, 0, stride);
                    for (uint64_t c = 0; c < cols; c++) {
                        uint8_t nib = (uint8_t)src[c] & 0xF;
                        dst[c / 2] = (int8_t)((uint8_t)dst[c / 2] | (c & 1 ? nib << 4 : nib));
                        sum += src[c];
                    }
                } else {
                    memcpy(dst, src, cols);
                    for (uint64_t c = 0; c < cols; c++) sum += src[c];
                }
                t->row_sums[r] = (int32_t)sum;
                t->scales[r] = scales[r];
            }
            t->group = t->k;
            loaded = 1;
        }
        free(codes);
        free(scales);
        break;
    }
    npu_side_close(&s);
    if (loaded) fprintf(stderr, "w4file: %s loaded\n", t->name);
    else fprintf(stderr, "w4file: %s NOT in the file, using the built-in quantiser\n", t->name);
    return loaded;
}

// ---- building ----

void npu_tensor_free(npu_tensor *t) {
    if (!t) return;
    free(t->codes);
    free(t->scales);
    free(t->awq);
    free(t->calib_sums);
    free(t->calib_x);
    free(t->row_sums);
    memset(t, 0, sizeof *t);
}

// Rows of w whose data the tensor holds, or -1 when its bytes do not
// cover rows x K weights of its type.
static int data_covers(const gguf_tensor_info *w, uint64_t rows, uint64_t K) {
    if (w->type >= GGML_TYPE_COUNT || !g_traits[w->type].name) return 0;
    const ggml_type_traits *tr = &g_traits[w->type];
    if (tr->block_elems == 0 || K % tr->block_elems) return 0;
    uint64_t row_bytes, total;
    if (npu_mul_u64(K / tr->block_elems, tr->block_bytes, &row_bytes) != 0 ||
        npu_mul_u64(row_bytes, rows, &total) != 0)
        return 0;
    return total <= w->nbytes && (total == 0 || w->data);
}

int npu_tensor_build(npu_tensor *t, const gguf_tensor_info *w) {
    if (!t) return -1;
    memset(t, 0, sizeof *t);
    if (!w) return -1;
    char name[80];
    memcpy(name, w->name, 79);
    name[79] = 0;
    const uint64_t K = w->extent[0];
    const uint64_t rows = w->extent[1];

    // 1. Width, group width, alpha and the quantiser switches.
    const char *only = getenv("ORVEX_NPU_W4_ONLY");
    const int int4 = w4_env() && (!only || strstr(name, only)) &&
                     !layer_in_range(getenv("ORVEX_NPU_INT8_LAYERS"), name);
    const int fit = orvex_env_flag("ORVEX_NPU_W4_GROUP_FIT", 0);
    uint64_t group = K;
    if (int4) {
        const char *gs = getenv("ORVEX_NPU_W4_GROUP");
        int64_t g0 = gs ? (int64_t)(int32_t)strtol(gs, nullptr, 10) : (int64_t)K;
        group = npu_group_width(K, g0, fit);
    }
    double alpha = awq_alpha(name, int4);
    const int sym = orvex_env_flag("ORVEX_NPU_W4_SYM", 0);
    const int clip = orvex_env_flag("ORVEX_NPU_W4_CLIP", 0);
    const int rms = orvex_env_flag("ORVEX_NPU_RMS", 0);
    const int midrise = midrise_on();
    const char *w4file = getenv("ORVEX_W4_FILE");

    // 2. The record.
    memcpy(t->name, name, 80);
    t->int4 = (uint32_t)int4;
    t->group = group;
    t->rows = rows;
    t->k = K;
    if (!data_covers(w, rows, K)) {
        fprintf(stderr,
                "orvex: %s stays on the CPU -- its data does not hold %llu x %llu weights of "
                "type %s\n",
                name, (unsigned long long)rows, (unsigned long long)K, ggml_type_name(w->type));
        npu_tensor_free(t);
        return -1;
    }

    // 3. Codes, scales, row sums and a row buffer.
    const uint64_t stride = npu_q_stride_t(t);
    const uint64_t ng = npu_q_groups(t);
    uint64_t ncodes = 0, nscales = 0, nsums = 0, nrow = 0;
    int sizes_ok = npu_mul_u64(rows, stride, &ncodes) == 0 &&
                   npu_mul_u64(rows, ng, &nscales) == 0 &&
                   npu_mul_u64(nscales, sizeof(float), &nscales) == 0 &&
                   npu_mul_u64(rows, sizeof(int32_t), &nsums) == 0 &&
                   npu_mul_u64(K, sizeof(float), &nrow) == 0 && ncodes <= SIZE_MAX &&
                   nscales <= SIZE_MAX && nsums <= SIZE_MAX && nrow <= SIZE_MAX;
    float *rowbuf = nullptr;
    if (sizes_ok) {
        t->codes = (int8_t *)malloc(ncodes ? ncodes : 1);
        t->scales = (float *)malloc(nscales ? nscales : 1);
        t->row_sums = (int32_t *)malloc(nsums ? nsums : 1);
        rowbuf = (float *)malloc(nrow ? nrow : 1);
    }
    if (!sizes_ok || !t->codes || !t->scales || !t->row_sums || !rowbuf) {
        fprintf(stderr,
                "orvex: %s stays on the CPU -- its %llu x %llu quantised copy needs %.0f MB and "
                "would not allocate\n",
                name, (unsigned long long)rows, (unsigned long long)K,
                (double)rows * (double)stride / 1e6);
        free(rowbuf);
        npu_tensor_free(t);
        return -1;
    }

    // 4. AWQ factors (4-bit tensors only get here with alpha set).
    const int awq_asked = alpha != 0.0;
    if (awq_asked) {
        int a = awq_factors(t, w, alpha, rowbuf);
        if (a < 0) {
            free(rowbuf);
            npu_tensor_free(t);
            return -1;
        }
        if (a > 0) alpha = 0.0;
    }
    free(rowbuf);

    // 5. The weight cache.
    const uint64_t flags = (fit ? NPU_WC_FIT : 0) | (npu_q_packed() ? NPU_WC_PACKED : 0) |
                           (midrise ? NPU_WC_MIDRISE : 0) | (sym ? NPU_WC_SYM : 0) |
                           (clip ? NPU_WC_CLIP : 0);
    // A tensor whose AWQ was declined is quantised plainly and written to
    // the cache, so it reads its record back the same way.
    if (!t->awq && !w4file && npu_wcache_read(t, flags)) return 0;

    // 6. Quantise every row.
    quant_ctx ctx;
    ctx.t = t;
    ctx.w = w;
    ctx.sym = sym;
    ctx.clip = clip;
    ctx.midrise = midrise;
    ctx.rms = rms;
    ctx.stride = stride;
    ctx.ng = ng;
    ctx.group = group;
    ctx.err = 0.0;
    ctx.ref = 0.0;
    if (rms) quant_rows(&ctx, 0, rows);
    else orvex_parallel_for(quant_rows, &ctx, rows);
    if (ctx.failed.load(std::memory_order_relaxed)) {
        fprintf(stderr,
                "orvex: %s stays on the CPU -- the quantiser could not get its %llu-float row "
                "buffer\n",
                name, (unsigned long long)K);
        npu_tensor_free(t);
        return -1;
    }

    // 7. Append to the cache; 8. the side file.
    if (!t->awq && !w4file) npu_wcache_append(t);
    if (w4file) w4_overlay(t, w4file);

    // 9. The measured error.
    t->quant_error = ctx.ref > 0.0 ? sqrt(ctx.err / ctx.ref) : 0.0;
    return 0;
}

// ---- the reference product ----

// Plain integer sums of code x activation-code products. Each 32-bit
// partial covers at most CHUNK columns (127 x 127 x 65536 < 2^31); the
// group's sum is carried in 64 bits.
#define DOT_CHUNK 65536

#if defined(__x86_64__)
// AVX2 where the CPU has it: 32 columns a step, byte products summed in
// pairs (which cannot overflow 16 bits here) and then into 32-bit lanes.
static int cpu_avx2(void) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
static const int g_avx2 = cpu_avx2();

__attribute__((target("avx2"))) static int32_t hsum_avx2(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return _mm_cvtsi128_si32(s);
}

// n a multiple of 32. |w| x (a with w's sign): unsigned by signed bytes.
__attribute__((target("avx2"))) static int32_t dot8_avx2(const int8_t *w, const int8_t *a,
                                                         uint64_t n) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc = _mm256_setzero_si256();
    for (uint64_t i = 0; i < n; i += 32) {
        const __m256i wv = _mm256_loadu_si256((const __m256i *)(w + i));
        const __m256i av = _mm256_loadu_si256((const __m256i *)(a + i));
        const __m256i p = _mm256_maddubs_epi16(_mm256_sign_epi8(wv, wv), _mm256_sign_epi8(av, wv));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, ones));
    }
    return hsum_avx2(acc);
}

// 16 x `blocks` bytes of nibbles (32 columns each) against 32 x `blocks`
// activation codes. Each nibble is taken as code + 8 (nibble XOR 8, 0..15)
// and 8 x the activation sum taken off again.
__attribute__((target("avx2"))) static int32_t dot4_avx2(const uint8_t *b, const int8_t *a,
                                                         uint64_t blocks) {
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i eight = _mm256_set1_epi8(8);
    const __m128i low = _mm_set1_epi8(0x0f);
    __m256i acc = _mm256_setzero_si256();
    for (uint64_t k = 0; k < blocks; k++) {
        const __m128i v = _mm_loadu_si128((const __m128i *)(b + 16 * k));
        const __m128i lo = _mm_and_si128(v, low);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
        const __m256i u = _mm256_xor_si256(
            _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi)), eight);
        const __m256i av = _mm256_loadu_si256((const __m256i *)(a + 32 * k));
        const __m256i p = _mm256_maddubs_epi16(u, av);
        const __m256i sa = _mm256_maddubs_epi16(ones8, av);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_sub_epi16(p, _mm256_slli_epi16(sa, 3)), ones));
    }
    return hsum_avx2(acc);
}
#endif

static int32_t dot8_chunk(const int8_t *w, const int8_t *a, uint64_t n) {
    uint64_t i = 0;
    int32_t s = 0;
#if defined(__aarch64__)
    int32x4_t acc = vdupq_n_s32(0);
    for (; i + 16 <= n; i += 16) {
        int8x16_t wv = vld1q_s8(w + i), av = vld1q_s8(a + i);
        acc = vpadalq_s16(acc, vmull_s8(vget_low_s8(wv), vget_low_s8(av)));
        acc = vpadalq_s16(acc, vmull_high_s8(wv, av));
    }
    s = vaddvq_s32(acc);
#elif defined(__x86_64__)
    if (g_avx2) {
        i = n & ~(uint64_t)31;
        s = dot8_avx2(w, a, i);
    }
#endif
    for (; i < n; i++) s += (int32_t)w[i] * (int32_t)a[i];
    return s;
}

// Columns [c, c + n) of a 4-bit row; a[0] is column c's activation code.
static int32_t dot4_chunk(const uint8_t *row, uint64_t c, const int8_t *a, uint64_t n) {
    int32_t s = 0;
    uint64_t i = 0;
    if (n && (c & 1)) {
        s += (int32_t)((int8_t)row[c / 2] >> 4) * a[0];
        i = 1;
    }
    const uint8_t *b = row + (c + i) / 2;  // c + i is even
    uint64_t pairs = (n - i) / 2;
    uint64_t p = 0;
#if defined(__aarch64__)
    int32x4_t acc = vdupq_n_s32(0);
    for (; p + 16 <= pairs; p += 16) {
        int8x16_t v = vld1q_s8((const int8_t *)b + p);
        int8x16_t lo = vshrq_n_s8(vshlq_n_s8(v, 4), 4);
        int8x16_t hi = vshrq_n_s8(v, 4);
        int8x16x2_t av = vld2q_s8(a + i + 2 * p);  // even and odd columns
        acc = vpadalq_s16(acc, vmull_s8(vget_low_s8(lo), vget_low_s8(av.val[0])));
        acc = vpadalq_s16(acc, vmull_high_s8(lo, av.val[0]));
        acc = vpadalq_s16(acc, vmull_s8(vget_low_s8(hi), vget_low_s8(av.val[1])));
        acc = vpadalq_s16(acc, vmull_high_s8(hi, av.val[1]));
    }
    s += vaddvq_s32(acc);
#elif defined(__x86_64__)
    if (g_avx2) {
        p = pairs & ~(uint64_t)15;
        s += dot4_avx2(b, a + i, p / 16);
    }
#endif
    for (; p < pairs; p++) {
        const int8_t v = (int8_t)b[p];
        const int32_t lo = (int8_t)(uint8_t)(b[p] << 4) >> 4;
        const int32_t hi = v >> 4;
        s += lo * a[i + 2 * p] + hi * a[i + 2 * p + 1];
    }
    i += 2 * pairs;
    if (i < n) s += (int32_t)((int8_t)(uint8_t)(b[pairs] << 4) >> 4) * a[i];
    return s;
}

static int64_t dot_codes(const npu_tensor *t, const int8_t *row, uint64_t c, uint64_t e,
                         const int8_t *a) {
    int64_t d = 0;
    while (c < e) {
        uint64_t n = e - c < DOT_CHUNK ? e - c : DOT_CHUNK;
        d += t->int4 ? dot4_chunk((const uint8_t *)row, c, a, n) : dot8_chunk(row + c, a, n);
        c += n;
        a += n;
    }
    return d;
}

static int64_t sum_codes(const int8_t *a, uint64_t n) {
    int64_t s = 0;
    for (uint64_t i = 0; i < n; i++) s += a[i];
    return s;
}

static float awq_act_scale(const float *x, const float *f, uint64_t K) {
    float m = 0.0f;
    for (uint64_t j = 0; j < K; j++) {
        float v = fabsf(x[j] * f[j]);
        if (v > m) m = v;
    }
    return m / 127.0f;
}

#define MV_ROWS 32   // rows that share one pass over the activation
#define MV_TILE 4096 // activation codes made at a time with AWQ factors

// The integer path: rows [r0, r1), activation codes from q1 (whole) or
// made tile by tile from the floats and the AWQ factors into a stack
// buffer, so the call needs no allocation. The per-row sums are the same
// as a plain row-by-row loop: integer sums per group, then the group's
// scaled sum added into the row's double accumulator in group order.
static void matvec_int(const npu_tensor *t, const int8_t *q1, const float *x, float h,
                       float *y, uint64_t r0, uint64_t r1, int mid) {
    const uint64_t K = t->k;
    const uint64_t G = t->group ? t->group : (K ? K : 1);
    const uint64_t ng = npu_q_groups(t);
    const uint64_t stride = npu_q_stride_t(t);
    const uint64_t T = t->awq ? MV_TILE : (K ? K : 1);
    const float hdiv = h != 0.0f ? h : 1.0f;
    int8_t tile[MV_TILE];
    // Rows share a pass over the activation only where it is made tile by
    // tile; otherwise each row streams through on its own.
    const uint64_t RB = t->awq ? MV_ROWS : 1;
    for (uint64_t rb = r0; rb < r1; rb += RB) {
        const uint64_t nb = r1 - rb < RB ? r1 - rb : RB;
        double acc[MV_ROWS];
        int64_t d[MV_ROWS];
        for (uint64_t i = 0; i < nb; i++) {
            acc[i] = 0.0;
            d[i] = 0;
        }
        int64_t suma = 0;
        for (uint64_t c0 = 0; c0 < K; c0 += T) {
            const uint64_t c1 = K - c0 < T ? K : c0 + T;
            const int8_t *at;
            if (t->awq) {
                for (uint64_t j = c0; j < c1; j++)
                    tile[j - c0] = (int8_t)round_clamp(x[j] * t->awq[j] / hdiv, -127, 127);
                at = tile;
            } else {
                at = q1 + c0;
            }
            uint64_t c = c0;
            while (c < c1) {
                const uint64_t g = c / G;
                const uint64_t ge = K - g * G < G ? K : g * G + G;
                const uint64_t e = ge < c1 ? ge : c1;
                const int8_t *ac = at + (c - c0);
                if (mid) suma += sum_codes(ac, e - c);
                for (uint64_t i = 0; i < nb; i++)
                    d[i] += dot_codes(t, t->codes + (rb + i) * stride, c, e, ac);
                if (e == ge) {
                    const double half = mid ? 0.5 * (double)suma : 0.0;
                    for (uint64_t i = 0; i < nb; i++) {
                        acc[i] += (double)t->scales[(rb + i) * ng + g] * ((double)d[i] + half);
                        d[i] = 0;
                    }
                    suma = 0;
                }
                c = e;
            }
        }
        for (uint64_t i = 0; i < nb; i++) y[rb + i] = (float)((double)h * acc[i]);
    }
}

static inline int code_at(const npu_tensor *t, const int8_t *row, uint64_t c) {
    if (!t->int4) return row[c];
    uint8_t b = (uint8_t)row[c / 2];
    return (c & 1) ? (int8_t)b >> 4 : (int8_t)(uint8_t)(b << 4) >> 4;
}

// The float path (ORVEX_NPU_A16): codes times the float activation.
static void matvec_a16(const npu_tensor *t, const float *x, float *y, uint64_t r0, uint64_t r1,
                       int mid) {
    const uint64_t K = t->k;
    const uint64_t G = t->group ? t->group : (K ? K : 1);
    const uint64_t ng = npu_q_groups(t);
    const uint64_t stride = npu_q_stride_t(t);
    for (uint64_t r = r0; r < r1; r++) {
        const int8_t *row = t->codes + r * stride;
        double acc = 0.0;
        for (uint64_t g = 0; g * G < K; g++) {
            const uint64_t j0 = g * G, j1 = K - j0 < G ? K : j0 + G;
            double d = 0.0, half = 0.0;
            for (uint64_t c = j0; c < j1; c++) {
                const float xf = t->awq ? x[c] * t->awq[c] : x[c];
                d += (double)code_at(t, row, c) * (double)xf;
                if (mid) half += 0.5 * (double)xf;
            }
            acc += (double)t->scales[r * ng + g] * (d + half);
        }
        y[r] = (float)acc;
    }
}

void npu_matvec(npu_tensor *t, const orvex_act *act, float *y, uint64_t row0, uint64_t n) {
    if (!t || !y || n == 0 || row0 >= t->rows) return;
    if (n > t->rows - row0) n = t->rows - row0;
    const uint64_t r1 = row0 + n;
    if (row0 == 0 && getenv("ORVEX_CALIB")) npu_calib_note(t, act);
    const int a16 = orvex_env_flag("ORVEX_NPU_A16", 0);
    const int mid = npu_q_midrise(t);
    const int fits = act && act->n >= 0 && (uint64_t)act->n == t->k && t->codes && t->scales;
    if (fits && (a16 || t->awq) && act->x) {
        if (a16) {
            matvec_a16(t, act->x, y, row0, r1, mid);
        } else {
            const float h = awq_act_scale(act->x, t->awq, t->k);
            matvec_int(t, nullptr, act->x, h, y, row0, r1, mid);
        }
        return;
    }
    if (fits && !a16 && !t->awq && act->q1) {
        matvec_int(t, act->q1, nullptr, act->q1_scale, y, row0, r1, mid);
        return;
    }
    // No usable activation for this tensor: zeros, never stale outputs.
    for (uint64_t r = row0; r < r1; r++) y[r] = 0.0f;
}

// ---- calibration ----

void npu_calib_note(npu_tensor *t, const orvex_act *act) {
    if (!t || !act || !act->x || act->n < 0 || (uint64_t)act->n != t->k) return;
    const uint64_t K = t->k;
    if (!t->calib_sums) {
        t->calib_sums = (double *)calloc(K ? K : 1, sizeof(double));
        if (!t->calib_sums) return;
    }
    for (uint64_t j = 0; j < K; j++) t->calib_sums[j] += fabs((double)act->x[j]);
    t->calib_count += 1;
    if (!getenv("ORVEX_CALIB_X")) return;
    const char *ns = getenv("ORVEX_CALIB_N");
    long N = ns ? strtol(ns, nullptr, 10) : 256;
    if (N <= 0) return;
    if ((unsigned long)N > UINT32_MAX) N = (long)UINT32_MAX;
    if (!t->calib_x) {
        uint64_t bytes;
        if (npu_mul_u64((uint64_t)N, K ? K : 1, &bytes) != 0 ||
            npu_mul_u64(bytes, sizeof(float), &bytes) != 0 || bytes > SIZE_MAX)
            return;
        t->calib_x = (float *)malloc(bytes);
        if (!t->calib_x) return;
        t->calib_x_cap = (uint32_t)N;
        t->calib_x_count = 0;
    }
    // The buffer keeps the size it was made with, whatever ORVEX_CALIB_N
    // says later.
    if (t->calib_x_count >= (uint64_t)N || t->calib_x_count >= t->calib_x_cap) return;
    memcpy(t->calib_x + (uint64_t)t->calib_x_count * K, act->x, K * sizeof(float));
    t->calib_x_count += 1;
}

// ---- simulated int8 output ----

void npu_quantise_output(npu_tensor *t, float *y, uint64_t n, int mode, float act_scale) {
    if (!t || mode <= 0) return;
    float a = 0.0f;
    for (uint64_t i = 0; i < n; i++) {
        float m = fabsf(y[i]);
        if (m > a) a = m;
    }
    if (!(t->min_peak > 0.0f) || t->min_peak > a) t->min_peak = a;
    if (t->max_peak < a) t->max_peak = a;
    float s;
    if (mode == 1) {
        s = a / 127.0f;
    } else {
        const uint64_t cal = mode == 2 ? 1 : (uint64_t)cal_calls();
        if (t->calls < cal) {
            if (act_scale > 0.0f) t->act_scale_ref = act_scale;
            if (a / 127.0f > t->out_scale) t->out_scale = a / 127.0f;
        }
        s = t->out_scale;
        if (mode > 3 && act_scale > 0.0f && t->act_scale_ref > 0.0f)
            s *= act_scale / t->act_scale_ref;
    }
    const float inv = s != 0.0f ? 1.0f / s : 0.0f;
    uint64_t clipped = 0;
    for (uint64_t i = 0; i < n; i++) {
        long q = lrintf(y[i] * inv);
        if (q > 127) {
            y[i] = 127.0f * s;
            clipped++;
        } else if (q < -127) {
            y[i] = -127.0f * s;
            clipped++;
        } else {
            y[i] = (float)q * s;
        }
    }
    if (n) t->clip_sum += (double)clipped / (double)n;
    t->calls += 1;
}

void npu_report(const npu_tensor *t, unsigned n) {
    if (!t) return;
    fprintf(stderr, "\n%-28s  %10s %10s %8s  %8s\n", "tensor", "min |y|", "max |y|", "ratio",
            "clip%");
    for (unsigned i = 0; i < n; i++) {
        const npu_tensor *e = &t[i];
        if (e->calls == 0) continue;
        double ratio = e->min_peak > 0.0f ? (double)e->max_peak / (double)e->min_peak : 0.0;
        fprintf(stderr, "%-28s  %10.3f %10.3f %8.1f  %8.3f\n", e->name, (double)e->min_peak,
                (double)e->max_peak, ratio, e->clip_sum / (double)e->calls * 100.0);
    }
}
