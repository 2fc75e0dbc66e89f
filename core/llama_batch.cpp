// The batched forward pass of the language models and its product routes.
//
// On the CPU the pass computes exactly what n calls of llama_forward
// compute: every row takes the same kernels in the same order, the products
// give the bits of one matvec_again per row, and block attention gives the
// bits of single-row attention. What changes is the order of the work: a
// product multiplies each weight block with up to 16 rows' activations
// while it is in cache, and attention reads each cached K and V row once
// per block of rows.
#include "core/llama_batch.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/kernels.h"
#include "core/llama_attn_npu.h"
#include "core/llama_forward.h"
#include "core/llama_route.h"
#include "core/llama_stages.h"
#include "core/pool.h"
#include "npu/device.h"
#include "npu/npudev.h"

// ---------------------------------------------------------------------------
// Switches, each read once unless said otherwise.

static int32_t g_prefill_grouped = -1;
// Minus one marks a switch that has not been read; once the environment is consulted the slot
// holds 0 or 1 for the rest of the process, so later changes to the variable have no effect.
static int32_t g_row_pool = -1;
static int32_t g_rope_pool = -1;
static int32_t g_rope_tab = -1;
static int32_t g_dbg_layers = -1;
static int32_t g_no_qact = -1;
static int32_t g_defer_read = -1;
// Holds at most seven characters plus the terminator, enough for the two names it is compared
// with, "qkv" and "ffn". An empty string means the deferral is not limited to one group.
static char g_defer_site[8];
static int32_t g_reuse_read = -1;
static char g_reuse_sites[64];
static int32_t g_reuse_set;

// getenv once: 1 unless the value begins with "0".
static int allows_once(int32_t *slot, const char *name) {
    // A negative slot means unread. An unset or empty variable yields 1, so these switches are on
    // by default and only a value starting with "0" turns them off.
    int32_t v = orvex_once_get_i32(slot);
    if (v < 0) {
        const char *e = getenv(name);
        v = e && e[0] == '0' ? 0 : 1;
        orvex_once_set_i32(slot, v);
    }
    return v;
}

static int prefill_grouped(void) {
    return orvex_env_flag_once(&g_prefill_grouped, "ORVEX_PREFILL_GROUPED", 0);
}
static int dbg_layers(void) { return orvex_env_flag_once(&g_dbg_layers, "ORVEX_DBG_LAYERS", 0); }

static long rowsplit(void) { return llama_npu_rowsplit(); }

// ---------------------------------------------------------------------------
// The engine, and the flush of the deferred products (which always leaves
// their rows complete: what the engine cannot read back is made on the CPU).

static orvex_npu *batch_engine(llama_state *s) { return llama_npu_engine(s); }

static int batch_flush(llama_state *s) { return llama_npu_flush(s); }

// ---------------------------------------------------------------------------
// Routes.

// Rows of a tensor: the extents after the first, saturating.
static uint64_t rows_of(const gguf_tensor_info *t) {
    // Extents {4096, 32000, 1, 1} give 32000 rows. The zero test guards the division in the
    // overflow check; a zero extent then makes the product 0.
    uint64_t r = 1;
    for (int d = 1; d < 4; d++) {
        if (t->extent[d] && r > UINT64_MAX / t->extent[d]) return UINT64_MAX;
        r *= t->extent[d];
    }
    return r;
}

// Whether matvec_again takes the plain CPU path for this weight (not the
// NPU's numerics): always without a weight pool.
static int plain_cpu_path(llama_state *s, const gguf_tensor_info *w) {
    // Tiling in rows_cpu may replace matvec_again only where both give the same bits, so each test
    // here names a case in which matvec_again does not use the quantised NPU numerics. Types 0 and
    // 1 are the ggml float types F32 and F16, which have no such path.
    if (!llama_npu_quant()) return 1;
    if (orvex_env_first_byte_once(&g_no_qact, "ORVEX_NO_QACT", 0)) return 1;
    if (w->type <= 1) return 1;
    return s->pool == NULL;
}

// The weight types for which rows_cpu builds the activations' block form before multiplying. For
// other types that step is skipped and the activations go to gguf_matmul as orvex_act_set left
// them.
static int block_form_type(uint32_t t) {
    return t == GGML_TYPE_Q4_0 || t == GGML_TYPE_Q4_1 || t == GGML_TYPE_Q8_0 || t == GGML_TYPE_Q6_K;
}

struct blocks_job {
    orvex_act *acts;
};

// Index i touches activation i alone, so the pool may hand out ranges in any order without
// locking.
static void blocks_rows(void *ctx, size_t first, size_t count) {
    blocks_job *j = (blocks_job *)ctx;
    for (size_t i = first; i < first + count; i++) orvex_act_blocks(&j->acts[i]);
}

// Shared by all workers and read only. The stride counts floats between the output rows of
// neighbouring activations, so callers can leave gaps between them.
struct tile_job {
    const gguf_tensor_info *w;
    const orvex_act *acts;
    int count;
    float *out;
    size_t out_stride;
};

// A tile of weight rows against every activation, 16 at a time: the
// tile's weights are read from memory once and stay in cache for the
// later groups.
static void tile_rows(void *ctx, size_t first, size_t count) {
    const tile_job *j = (const tile_job *)ctx;
    // With 40 activations the groups hold 16, 16 and 8. Every group covers the same weight rows,
    // first to first + count, which is what keeps those weights in cache between groups.
    for (int g0 = 0; g0 < j->count; g0 += 16) {
        const int cnt = j->count - g0 < 16 ? j->count - g0 : 16;
        // The output pointer moves by activation and not by first; the weight row range is passed
        // to the kernel as its last two arguments. Tiles cover different weight rows, so workers
        // do not share output elements.
        gguf_matmul(j->w, j->acts + g0, cnt, j->out + (size_t)g0 * j->out_stride, j->out_stride, first, count);
    }
}

// M rows on the CPU. On the plain path the rows go through gguf_matmul, up
// to 16 activations against each weight block, over tiles of weight rows on
// the pool; otherwise one matvec_again per row.
static void rows_cpu(llama_state *s, const gguf_tensor_info *w, const float *X, int M, float *Y, size_t x_stride,
                     size_t y_stride) {
    const double t0 = stage_on == 1 ? llama_now_ms() : 0.0;
    bmm_fell_rows += (uint64_t)M;
    const uint64_t K = w->extent[0];
    // Tiling needs at least two rows, one allocated activation record per row, and a width that
    // fits both the records' capacity and an int32. If any of these fails, the loop below gives
    // the same result one row at a time through the state's single activation.
    const int tiled = M >= 2 && s->row_acts && s->row_acts_n >= M && plain_cpu_path(s, w) &&
                      K <= (uint64_t)s->act.cap && K == (uint64_t)(int32_t)K;
    if (!tiled) {
        for (int i = 0; i < M; i++) {
            // A width above INT32_MAX is passed as -1 instead of being cut down to a wrong but
            // plausible length.
            llama_act_set_timed(s, X + (size_t)i * x_stride, (int32_t)(K > INT32_MAX ? -1 : (int64_t)K));
            matvec_again(s, w, Y + (size_t)i * y_stride);
        }
    } else {
        const uint64_t R = rows_of(w);
        const int threads = orvex_threads();
        const double a0 = stage_on == 1 ? llama_now_ms() : 0.0;
        // The order matters: the activations are set from X first, then put into block form, and
        // only then multiplied, because the tiles read the finished records from several threads.
        for (int j = 0; j < M; j++) orvex_act_set(&s->row_acts[j], X + (size_t)j * x_stride, (int32_t)K);
        if (block_form_type(w->type)) {
            blocks_job bj{s->row_acts};
            // Making the blocks goes to the pool from 8192 values in total: 4 rows of 2048 reach
            // it, 3 rows (6144) stay on this thread.
            if (threads > 1 && (uint64_t)M * K >= 8192) {
                orvex_parallel_for(blocks_rows, &bj, (size_t)M);
            } else {
                blocks_rows(&bj, 0, (size_t)M);
            }
        }
        if (stage_on == 1) act_ms += llama_now_ms() - a0;
        tile_job tj{w, s->row_acts, M, Y, y_stride};
        if (threads > 1) {
            orvex_parallel_for_grain(tile_rows, &tj, (size_t)R, 4);
        } else {
            tile_rows(&tj, 0, (size_t)R);
        }
    }
    if (stage_on == 1) bmm_fell_ms += llama_now_ms() - t0;
}

// Returns 1 when the engine took the product and 0 when the CPU made it or the arguments were
// refused. With defer set, a result of 1 may mean that Y is not filled yet, so batch_flush has to
// run before anything reads it. Rows made on the CPU are complete on return.
int matmul_rows_x(llama_state *s, const gguf_tensor_info *w, const float *X, int M, float *Y, size_t x_stride,
                  size_t y_stride, int defer) {
    if (!s || !w || !X || !Y || M <= 0) return 0;
    bmm_calls++;
    if (llama_rows_npu(s, w, X, M, Y, x_stride, y_stride, 0, defer) == 0) return 1;
    rows_cpu(s, w, X, M, Y, x_stride, y_stride);
    return 0;
}

// Whether a site may reuse the previous call's packed input
// (ORVEX_REUSE_SITES, read once; unset or empty: every site).
static int site_reuses(int site) {
    // The variable is matched by substring. "up" enables site 'u', a letter v enables 'v', and a
    // letter k enables 'k' unless the text contains "kv-". So "kv" allows both k and v, while
    // "kv-" allows v alone. Site codes other than these three may reuse whatever the variable
    // says.
    if (g_reuse_read < 0) {
        const char *e = getenv("ORVEX_REUSE_SITES");
        g_reuse_set = e && *e;
        if (g_reuse_set) snprintf(g_reuse_sites, sizeof g_reuse_sites, "%s", e);
        g_reuse_read = 1;
    }
    if (!g_reuse_set) return 1;
    if (site == 'u') return strstr(g_reuse_sites, "up") != NULL;
    if (site == 'v') return strchr(g_reuse_sites, 'v') != NULL;
    if (site == 'k') return strchr(g_reuse_sites, 'k') != NULL && !strstr(g_reuse_sites, "kv-");
    return 1;
}

// Like matmul_rows_x, but tells the engine that X is the input it packed for the previous product.
// The caller must know that this is true, since a wrong claim would multiply stale rows. The CPU
// fallback reads X itself and does not depend on the claim.
int matmul_rows_same_x(llama_state *s, const gguf_tensor_info *w, const float *X, int M, float *Y,
                       size_t x_stride, size_t y_stride, int site, int defer) {
    if (!site_reuses(site)) return matmul_rows_x(s, w, X, M, Y, x_stride, y_stride, defer);
    if (!s || !w || !X || !Y || M <= 0) return 0;
    bmm_calls++;
    if (llama_rows_npu(s, w, X, M, Y, x_stride, y_stride, 1, defer) == 0) return 1;
    rows_cpu(s, w, X, M, Y, x_stride, y_stride);
    return 0;
}

int matmul_rows_split(llama_state *s, const gguf_tensor_info *w, const float *X, int M, float *Y,
                      size_t x_stride, size_t y_stride, int site, int same, int group) {
    if (g_defer_read < 0) {
        const char *e = getenv("ORVEX_DEFER_SITE");
        snprintf(g_defer_site, sizeof g_defer_site, "%s", e ? e : "");
        g_defer_read = 1;
    }
    // When the variable names one group, products of the other group run whole and undeferred. Any
    // group code other than 'q' counts as "ffn".
    if (g_defer_site[0] && strcmp(g_defer_site, group == 'q' ? "qkv" : "ffn") != 0)
        return same ? matmul_rows_same_x(s, w, X, M, Y, x_stride, y_stride, site, 0)
                    : matmul_rows_x(s, w, X, M, Y, x_stride, y_stride, 0);
    const long R = rowsplit();
    // The first half is rounded down to an even count: M = 80 splits into 40 and 40, M = 10 into 4
    // and 6, M = 7 into 2 and 5. Below M = 4 the result is 0 and the product stays whole.
    const int h = M / 2 / 2 * 2;
    if (R != 0 && M >= R && h > 0 && M - h > 1) {
        const int first = same ? matmul_rows_same_x(s, w, X, h, Y, x_stride, y_stride, site, 1)
                               : matmul_rows_x(s, w, X, h, Y, x_stride, y_stride, 1);
        // The second half consists of different rows from the first, so it goes out as new input
        // even when the caller declared the whole buffer already packed.
        const int second =
            matmul_rows_x(s, w, X + (size_t)h * x_stride, M - h, Y + (size_t)h * y_stride, x_stride, y_stride, 1);
        // Both halves have been issued by now, whatever the first returned. The result is 1 only
        // if the engine took both, because callers use it to decide whether the next product may
        // claim the same packed input.
        return first && second;
    }
    return same ? matmul_rows_same_x(s, w, X, M, Y, x_stride, y_stride, site, 1)
                : matmul_rows_x(s, w, X, M, Y, x_stride, y_stride, 1);
}

// ---------------------------------------------------------------------------
// Refusal, chunk cap and hint.

const char *llama_batch_why_not(void) {
    // The returned text is a constant that batch_layers prints in its warning; NULL means the
    // batched pass may run.
    return llama_kv_posmajor() ? "a position major KV cache" : NULL;
}

// The widest K slice of a width w.
static uint64_t widest_slice(uint64_t w, uint64_t K, int fit) {
    // Without fit the widest slice is K. With fit the remainder is merged into a full slice: for K
    // = 1024, a width of 2560 leaves 512 and gives 1536, a width of 1536 stays whole, and 2048
    // divides evenly and gives 1024. K = 0 means no slicing, so the full width is returned.
    if (K == 0 || w <= K) return w;
    if (!fit || w % K == 0) return K;
    return w < 2 * K ? w : K + w % K;
}

// The cap falls as the widest slice grows: 1024 gives 160 rows, 1536 gives 106 and 2048 gives 80.
// The embedding width, the model's feed-forward width and any per-layer feed-forward widths all
// count, since one chunk size has to serve every layer.
int llama_prefill_chunk_cap(const llama_model *m) {
    uint64_t K = 1024;
    const char *e = getenv("ORVEX_NPU_KMAX");
    if (e && *e) K = strtoull(e, NULL, 0);
    const int fit = orvex_env_flag("ORVEX_NPU_KFIT", 0);
    uint64_t g = 0;
    if (m) {
        uint64_t v = widest_slice(m->n_embd, K, fit);
        if (v > g) g = v;
        v = widest_slice(m->n_ff, K, fit);
        if (v > g) g = v;
        for (uint32_t l = 0; m->layers && l < m->n_layer; l++) {
            if (!m->layers[l].n_ff) continue;
            v = widest_slice(m->layers[l].n_ff, K, fit);
            if (v > g) g = v;
        }
    }
    // Reached without a model or when all its widths are zero; it also keeps the division below
    // from dividing by zero.
    if (g == 0) return 80;
    const uint64_t cap = 163840 / g;
    // The floor is 2 because batch_layers refuses a single row.
    return cap < 2 ? 2 : (int)cap;
}

void llama_prefill_hint(llama_state *s, int tokens) {
    if (s) s->prefill_hint = tokens;
}

// ---------------------------------------------------------------------------
// Row kernels.

void qk_norm_gain(float *v, uint32_t n_heads, uint32_t head_dim, const float *gain, float eps) {
    // Each head is divided in place by its own root mean square, then multiplied by the gain,
    // which is one vector shared by all heads. A head {3, 4} has mean square 12.5, so with a
    // negligible eps it becomes about {0.849, 1.131}. A NULL gain acts as all ones, and a positive
    // eps keeps an all-zero head finite.
    for (uint32_t h = 0; h < n_heads; h++) {
        float *x = v + (size_t)h * head_dim;
        float sum = 0.0f;
        for (uint32_t i = 0; i < head_dim; i++) sum = sum + x[i] * x[i];
        const float e = 1.0f / sqrtf(sum / (float)head_dim + eps);
        if (gain) {
            for (uint32_t i = 0; i < head_dim; i++) x[i] = e * x[i] * gain[i];
        } else {
            for (uint32_t i = 0; i < head_dim; i++) x[i] = e * x[i];
        }
    }
}

// One layer's row kernels.
struct rows_job {
    // Built afresh for each layer and shared read only by the workers. Its pointers refer to
    // buffers of the state and the model, so the job owns nothing.
    llama_state *s;
    const llama_model *m;
    const llama_layer *ly;
    uint32_t l;
    // The position of row 0; row i stands at pos + i.
    int32_t pos;
    int32_t n;
    uint32_t hd;
    // The number of feed-forward values this layer uses. Rows in hb_rows and hb2_rows are still
    // spaced by the model's n_ff, so the two must not be mixed up when indexing.
    uint32_t ff;
    // NULL until batch_layers loads the layer's gains, which it does after the q, k and v products
    // and before rope_rows runs.
    const float *q_gain, *k_gain;
    const float *factors;
    int swa_own;
    int rope_tab;
};

// Writes the normalised copy to xb_rows and leaves x_rows alone, because res1_rows later adds the
// attention output to the unnormalised values.
static void norm1_rows(void *ctx, size_t first, size_t count) {
    const rows_job *j = (const rows_job *)ctx;
    const uint32_t E = j->m->n_embd;
    for (size_t i = first; i < first + count; i++)
        rmsnorm(j->s->xb_rows + i * E, j->s->x_rows + i * E, j->ly->attn_norm, E, j->m->rms_eps);
}

static void rope_rows(void *ctx, size_t first, size_t count) {
    const rows_job *j = (const rows_job *)ctx;
    llama_state *s = j->s;
    const llama_model *m = j->m;
    const llama_layer *ly = j->ly;
    const uint32_t nh = m->n_head, nkv = m->n_head_kv, hd = j->hd, HD = m->head_dim;
    // The q, k and v rows are packed by this layer's head width, while the rope tables below are
    // spaced by the model's head_dim. The two differ on layers that set their own head_dim.
    const size_t qw = (size_t)nh * hd, kvw = (size_t)nkv * hd;
    const size_t n = (size_t)j->n;
    for (size_t i = first; i < first + count; i++) {
        float *q = s->q_rows + i * qw, *k = s->k_rows + i * kvw, *v = s->v_rows + i * kvw;
        // Both tables of the row, built once per call (every layer when
        // ORVEX_ROPE_TAB is off).
        float *main_t = s->rope_rows + i * HD, *swa_t = s->rope_rows + (n + i) * HD;
        // rope_rows holds n main tables followed by n sliding window tables. With the table switch
        // on, the first rotating layer fills them for row i and later layers reuse them, as they
        // depend on the position and not on the layer. Index i belongs to one worker, so the flags
        // need no lock.
        if (!ly->no_rope && (!j->rope_tab || !s->rope_done[i])) {
            llama_rope_tables(m, j->pos + (int32_t)i, j->factors, main_t, swa_t);
            s->rope_done[i] = s->rope_done[n + i] = 1;
        }
        // The order is bias, then norm, then rotation, and changing it changes the result. Layers
        // without wk attend to another layer's cached keys and values, so only q is processed for
        // them.
        if (ly->bq) {
            llama_add_bias(q, ly->bq, qw);
            if (ly->wk) {
                llama_add_bias(k, ly->bk, kvw);
                llama_add_bias(v, ly->bv, kvw);
            }
        }
        if (ly->q_norm) {
            qk_norm_gain(q, nh, hd, j->q_gain, m->rms_eps);
            if (ly->wk) qk_norm_gain(k, nkv, hd, j->k_gain, m->rms_eps);
        }
        // Values are normalised without a gain and are not rotated below.
        if (m->v_norm && ly->wk) qk_norm_gain(v, nkv, hd, NULL, m->rms_eps);
        if (!ly->no_rope) {
            // Sliding window layers use the second table only when the model has separate rope
            // parameters for them; otherwise all layers rotate with the main one.
            const float *table = ly->is_swa && j->swa_own ? swa_t : main_t;
            rope(q, nh, hd, table, m->rope_neox);
            if (ly->wk) rope(k, nkv, hd, table, m->rope_neox);
        }
    }
}

static void add_into(float *x, const float *y, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) x[i] = x[i] + y[i];
}

// Finishes attention and prepares the feed-forward in one visit to the row. The residual has to be
// added before the second norm, since that norm reads the updated x and leaves its result in
// xb_rows for the gate and up products.
static void res1_rows(void *ctx, size_t first, size_t count) {
    const rows_job *j = (const rows_job *)ctx;
    const uint32_t E = j->m->n_embd;
    for (size_t i = first; i < first + count; i++) {
        float *x = j->s->x_rows + i * E, *xb2 = j->s->xb2_rows + i * E;
        if (j->ly->post_attention_norm) rmsnorm(xb2, xb2, j->ly->post_attention_norm, E, j->m->rms_eps);
        add_into(x, xb2, E);
        rmsnorm(j->s->xb_rows + i * E, x, j->ly->ffn_norm, E, j->m->rms_eps);
    }
}

static void silu_rows(void *ctx, size_t first, size_t count) {
    const rows_job *j = (const rows_job *)ctx;
    // The spacing is the model's n_ff while only the layer's ff values are computed. A layer with
    // ff = 4096 in a model with n_ff = 8192 uses the first half of each row.
    const size_t F = j->m->n_ff;
    for (size_t i = first; i < first + count; i++) {
        float *a = j->s->hb_rows + i * F;
        const float *b = j->s->hb2_rows + i * F;
        // The result replaces the gate values in hb_rows, which is the input of the down product;
        // hb2_rows is only read.
        if (j->m->use_gelu) {
            gelu_mul(a, b, (int)j->ff);
        } else {
            silu_mul(a, b, (int)j->ff);
        }
    }
}

// Same pattern as the first residual without a following norm: the next layer's norm1_rows reads
// the finished x_rows.
static void res2_rows(void *ctx, size_t first, size_t count) {
    const rows_job *j = (const rows_job *)ctx;
    const uint32_t E = j->m->n_embd;
    for (size_t i = first; i < first + count; i++) {
        float *x = j->s->x_rows + i * E, *xb2 = j->s->xb2_rows + i * E;
        if (j->ly->post_ffw_norm) rmsnorm(xb2, xb2, j->ly->post_ffw_norm, E, j->m->rms_eps);
        add_into(x, xb2, E);
    }
}

// Runs a row kernel over n rows: on the pool (grain 1) when it has more
// than one thread and the switches allow, else inline.
static void run_rows(orvex_range_fn fn, rows_job *j, int rope) {
    // Rotation needs both switches, so ORVEX_ROPE_POOL=0 takes only rope_rows off the pool, while
    // ORVEX_ROW_POOL=0 takes off all row kernels. The switches are read here on the calling
    // thread, before any worker starts.
    const int pooled = orvex_threads() > 1 && allows_once(&g_row_pool, "ORVEX_ROW_POOL") &&
                       (!rope || allows_once(&g_rope_pool, "ORVEX_ROPE_POOL"));
    if (pooled) {
        orvex_parallel_for_grain(fn, j, (size_t)j->n, 1);
    } else {
        fn(j, 0, (size_t)j->n);
    }
}

// ---------------------------------------------------------------------------
// Row buffers.

static void rows_free(llama_state *s) {
    float **bufs[] = {&s->x_rows, &s->xb_rows, &s->xb2_rows, &s->hb_rows, &s->hb2_rows, &s->q_rows,
                      &s->k_rows, &s->v_rows,  &s->att_rows, &s->rope_rows, &s->pl_rows, &s->pl_gate_rows};
    for (float **b : bufs) {
        free(*b);
        *b = NULL;
    }
    free(s->rope_done);
    s->rope_done = NULL;
    // row_acts_n counts the records whose allocation succeeded, so this loop is also right after
    // rows_fit stopped halfway. It has to run before the array itself is freed.
    for (int32_t i = 0; s->row_acts && i < s->row_acts_n; i++) orvex_act_free(&s->row_acts[i]);
    free(s->row_acts);
    s->row_acts = NULL;
    s->row_acts_n = 0;
    // Capacity 0 together with the NULL pointers makes the next rows_fit allocate everything
    // again.
    s->rows_cap = 0;
}

// A zeroed array of a x b x c floats, NULL when the size overflows or the
// allocation fails.
static float *rows_alloc(uint64_t a, uint64_t b, uint64_t c = 1) {
    uint64_t n;
    // Both products are checked before the byte size, so a huge model dimension gives NULL and not
    // a small buffer that later writes would overrun.
    if (__builtin_mul_overflow(a, b, &n) || __builtin_mul_overflow(n, c, &n) || n > SIZE_MAX / sizeof(float))
        return NULL;
    // A zero count still allocates one float, so NULL from here means failure and nothing else.
    return (float *)calloc(n ? (size_t)n : 1, sizeof(float));
}

// Grows the row buffers to n rows (never shrinks them). 0, or -1 with the
// capacity 0 when any allocation fails.
static int rows_fit(llama_state *s, int32_t n) {
    const llama_model *m = s->model;
    // These three vectors depend on the model's head_dim and not on the row count, so they survive
    // a growth of the row buffers. If one is missing, all three are made again.
    if (!s->q_gain || !s->k_gain || !s->rope_factor_row) {
        free(s->q_gain);
        free(s->k_gain);
        free(s->rope_factor_row);
        s->q_gain = rows_alloc(m->head_dim, 1);
        s->k_gain = rows_alloc(m->head_dim, 1);
        s->rope_factor_row = rows_alloc(m->head_dim, 1);
        if (!s->q_gain || !s->k_gain || !s->rope_factor_row) return -1;
    }
    if (n <= s->rows_cap && s->x_rows) return 0;
    // The old rows are released before the larger ones are allocated. Their contents are lost,
    // which is fine because a pass fills the rows from the tokens, and it keeps both sizes from
    // being held at once.
    rows_free(s);
    const uint64_t N = (uint64_t)n, E = m->n_embd, F = m->n_ff, HD = m->head_dim;
    const uint64_t P = m->n_embd_per_layer, L = m->n_layer;
    s->x_rows = rows_alloc(N, E);
    s->xb_rows = rows_alloc(N, E);
    s->xb2_rows = rows_alloc(N, E);
    s->hb_rows = rows_alloc(N, F);
    s->hb2_rows = rows_alloc(N, F);
    s->q_rows = rows_alloc(N, m->n_head, HD);
    s->att_rows = rows_alloc(N, m->n_head, HD);
    s->k_rows = rows_alloc(N, m->n_head_kv, HD);
    s->v_rows = rows_alloc(N, m->n_head_kv, HD);
    // Two tables per row, the main one and the sliding window one, with two matching flags in
    // rope_done.
    s->rope_rows = rows_alloc(2 * N, HD);
    s->rope_done = (uint8_t *)calloc(2 * (size_t)N, 1);
    bool ok = s->x_rows && s->xb_rows && s->xb2_rows && s->hb_rows && s->hb2_rows && s->q_rows && s->att_rows &&
              s->k_rows && s->v_rows && s->rope_rows && s->rope_done;
    if (ok && P) {
        // One vector of P values for each layer of each token, computed once before the layers and
        // read by them one at a time.
        s->pl_rows = rows_alloc(N, L, P);
        s->pl_gate_rows = rows_alloc(N, P);
        ok = s->pl_rows && s->pl_gate_rows;
    }
    // One activation record per row, so that one job makes every row's
    // int8 blocks and one job multiplies them all.
    const int32_t acts = n;
    if (ok) {
        s->row_acts = (orvex_act *)calloc((size_t)acts, sizeof(orvex_act));
        ok = s->row_acts != NULL;
        for (int32_t i = 0; ok && i < acts; i++) {
            // The count moves only after a success, so that a failure at record i makes rows_free
            // release exactly the records before it.
            if (orvex_act_alloc(&s->row_acts[i], s->act.cap) != 0) ok = false;
            else s->row_acts_n = i + 1;
        }
    }
    if (!ok) {
        rows_free(s);
        return -1;
    }
    // Set last, so a nonzero capacity means that every buffer above exists.
    s->rows_cap = n;
    return 0;
}

// ---------------------------------------------------------------------------
// Stage marks of the batched pass.

enum {
    // Indices into bstage_ms, in the order in which the pass reaches the stages.
    BS_EMBD = 0, BS_ATTN_NORM, BS_QKV, BS_ROPE, BS_ATTN, BS_O, BS_RES1,
    BS_FFN_NORM, BS_GATE_UP, BS_ACT, BS_DOWN, BS_RES2, BS_FINAL_NORM, BS_HEAD,
};

// The time and the weight pool's staging total at the last mark. batch_layers resets both at the
// start, or the first stretch would include everything since the previous call.
static double g_bmark, g_bstaged;

// Ends a stretch: its time goes to the stage, less the time the weight pool
// spent staging weights inside it, which goes to the staged total.
static inline void bstage_mark(int stage) {
    if (stage_on != 1) return;
    // A stretch of 10 ms in which the pool staged weights for 3 ms adds 7 ms to the stage and 3 ms
    // to the staged total, so no time is counted twice. Each mark also starts the next stretch.
    const double now = llama_now_ms();
    const double staged = llama_stage_ms();
    const double in_stretch = staged - g_bstaged;
    bstage_ms[stage] += now - g_bmark - in_stretch;
    bstage_staged_ms += in_stretch;
    g_bmark = now;
    g_bstaged = staged;
}

// Hook of the NPU attention mirrors: the fp16 copy of every KV head of a
// layer at a position follows the cache write while NPU attention is in use.
static inline void kv_mirror_pos(llama_state *s, uint32_t layer, int32_t pos, uint32_t hd) {
    attn_npu_mirror_pos(s, layer, pos, hd);
}

// NPU attention is offered each layer first; 1 when it took the layer.
static inline int attn_npu_offer(llama_state *s, const attn_rows_job *job) {
    return attn_npu_offer_layer(s, job);
}

// Limits the forced batching warning to one line per process.
static int g_force_said;

// The pass behind both entries: every layer over the n rows, x rows left
// holding the last layer's output. 0, or -1.
static int batch_layers(llama_state *s, llama_model *mm, const int32_t *tokens, int n, int pos) {
    if (!s || !mm || !tokens || mm != s->model) return -1;
    const llama_model *m = mm;
    if (n < 2) return -1;
    // A refusal ends the call unless ORVEX_BATCH_FORCE is set. Returning here leaves the cache and
    // n_past as they were.
    if (const char *why = llama_batch_why_not()) {
        if (!orvex_env_flag("ORVEX_BATCH_FORCE", 0)) return -1;
        if (!g_force_said) {
            g_force_said = 1;
            fprintf(stderr,
                    "orvex: ORVEX_BATCH_FORCE -- batching a model that is REFUSED (%s). Its output is not "
                    "trusted; check the text.\n",
                    why);
        }
    }
    // Everything is checked and allocated before the first cache write.
    if (pos < 0 || pos > s->n_ctx || n > s->n_ctx - pos) return -1;
    if (const char *bad = llama_pass_check(s)) {
        fprintf(stderr, "llama: the forward pass cannot run this model: %s\n", bad);
        return -1;
    }
    const uint32_t E = m->n_embd, P = m->n_embd_per_layer, nh = m->n_head, nkv = m->n_head_kv;
    const uint32_t HD = m->head_dim, L = m->n_layer;
    // All token ids are checked against the embedding tables before any row is read, so one bad id
    // rejects the whole batch and leaves no half-written cache.
    for (int i = 0; i < n; i++) {
        if (tokens[i] < 0 || (uint64_t)tokens[i] >= rows_of(m->token_embd)) return -1;
        if (P && (uint64_t)tokens[i] >= rows_of(m->per_layer_token_embd)) return -1;
    }
    if (rows_fit(s, n) != 0) return -1;
    const int blk = attn_block_rows();
    // The block never exceeds the batch. Zero selects the other attention path, one row at a time
    // inside the KV store loop.
    const uint32_t block = blk > 0 ? (uint32_t)(blk < n ? blk : n) : 0;
    if (block) {
        // Sliding window layers and full layers may need different numbers of keys. The probe asks
        // for each layer and keeps the largest, so a single scratch allocation serves the whole
        // pass and cannot fail midway.
        uint32_t keys = 0;
        for (uint32_t l = 0; l < L; l++) {
            attn_rows_job probe{};
            probe.pos = pos;
            probe.rows = n;
            probe.swa = m->layers[l].is_swa;
            probe.window = m->swa_window > 0 ? (uint32_t)m->swa_window : 0;
            probe.block = block;
            const uint32_t k = attn_block_keys(&probe);
            if (k > keys) keys = k;
        }
        if (attn_block_scratch_fit(s, block, keys) != 0) return -1;
    }

    llama_stages_on();
    if (stage_on == 1) {
        g_bmark = llama_now_ms();
        g_bstaged = llama_stage_ms();
        bstage_rows += (uint32_t)n;
        bstage_chunks++;
    }
    // The default uses the model's head_dim, also for layers with a head width of their own: 64
    // gives 0.125.
    const float scale = m->attn_scale != 0.0f ? m->attn_scale : 1.0f / sqrtf((float)HD);
    // The number of query heads that share one key and value head: 32 heads over 8 give 4.
    const uint32_t group = nh / nkv;
    // The tables belong to positions, so those of the previous call must not be reused. The flags
    // are laid out by this call's n, not by the capacity, so clearing 2n bytes covers all that are
    // read.
    memset(s->rope_done, 0, 2 * (size_t)n);
    const float *factors = NULL;
    if (m->rope_freqs && m->rope_freqs->nbytes) {
        memset(s->rope_factor_row, 0, (size_t)HD * sizeof(float));
        gguf_row_f32(m->rope_freqs, 0, s->rope_factor_row);
        factors = s->rope_factor_row;
    }
    const int rope_tab = allows_once(&g_rope_tab, "ORVEX_ROPE_TAB");

    // Embedding rows.
    for (int i = 0; i < n; i++) {
        float *x = s->x_rows + (size_t)i * E;
        gguf_row_f32(m->token_embd, (uint64_t)tokens[i], x);
        if (m->embd_scale != 1.0f)
            for (uint32_t e = 0; e < E; e++) x[e] = x[e] * m->embd_scale;
    }
    orvex_note("token embedding", 0, (uint64_t)pos);

    // Per-layer inputs.
    if (P) {
        const size_t LP = (size_t)L * P;
        // Projects the scaled embeddings to L vectors of P values per token. It has to happen
        // here, because the layers below overwrite x_rows.
        matmul_rows_x(s, m->per_layer_model_proj, s->x_rows, n, s->pl_rows, E, LP, 0);
        // Borrows two single-row buffers of the state: pl_tok for the token's own per-layer
        // embedding and pl_gate for the norm's gains.
        float *T = s->pl_tok, *norm = s->pl_gate;
        memset(norm, 0, (size_t)P * sizeof(float));
        gguf_row_f32(m->per_layer_proj_norm, 0, norm);
        const float inv_e = 1.0f / sqrtf((float)E);
        const float sqrt_p = sqrtf((float)P);
        for (int t = 0; t < n; t++) {
            gguf_row_f32(m->per_layer_token_embd, (uint64_t)tokens[t], T);
            float *U = s->pl_rows + (size_t)t * LP;
            for (uint32_t l = 0; l < L; l++) {
                float *u = U + (size_t)l * P;
                const float *tt = T + (size_t)l * P;
                float sum = 0.0f;
                for (uint32_t j = 0; j < P; j++) {
                    // The projection is scaled by 1/sqrt(E), normalised by its root mean square
                    // and multiplied by the gains. The token's per-layer embedding, scaled by
                    // sqrt(P), is added, and the sum is multiplied by 1/sqrt(2), the constant at
                    // the end.
                    u[j] = u[j] * inv_e;
                    sum = sum + u[j] * u[j];
                }
                const float e = 1.0f / sqrtf(sum / (float)P + m->rms_eps);
                for (uint32_t j = 0; j < P; j++) u[j] = (e * u[j] * norm[j] + sqrt_p * tt[j]) * 0.70710677f;
            }
        }
    }
    bstage_mark(BS_EMBD);

    const int posmajor = llama_kv_posmajor();
    // The position major layout is stored as plain floats; rounding applies to the other layout
    // only.
    const int bits = posmajor ? 0 : kv_bits();
    const int swa_own = llama_swa_rope_own(m);
    orvex_npu *engine = batch_engine(s);
    for (uint32_t l = 0; l < L; l++) {
        const llama_layer *ly = &m->layers[l];
        const uint32_t hd = ly->head_dim ? ly->head_dim : HD;
        const uint32_t ff = ly->n_ff ? ly->n_ff : m->n_ff;
        const size_t qw = (size_t)nh * hd, kvw = (size_t)nkv * hd;
        // The gains start as NULL in every layer, so a layer cannot pick up those of the one
        // before it.
        rows_job rj{s, m, ly, l, pos, n, hd, ff, NULL, NULL, factors, swa_own, rope_tab};

        run_rows(norm1_rows, &rj, 0);
        orvex_note("attn rmsnorm", l, (uint64_t)pos);
        bstage_mark(BS_ATTN_NORM);

        if (ly->wk) {
            // The grouped path is taken only when it is switched on and the engine would not batch
            // this product anyway, because the q weight has no NPU id or the engine does not
            // batch. It then runs q, k and v of one row together.
            if (prefill_grouped() && (npu_id_for(s, ly->wq) < 0 || !orvex_npu_batches(engine))) {
                for (int i = 0; i < n; i++)
                    matvec_pair(s, s->xb_rows + (size_t)i * E, ly->wq, s->q_rows + (size_t)i * qw, ly->wk,
                                s->k_rows + (size_t)i * kvw, ly->wv, ly->wv ? s->v_rows + (size_t)i * kvw : NULL);
            } else {
                // k and v declare their input the packed one only when a
                // product of this group took these rows to the engine just
                // before: a leader that stayed on the CPU leaves the engine
                // holding an older packing of the same buffer.
                const int q_on = matmul_rows_split(s, ly->wq, s->xb_rows, n, s->q_rows, E, qw, 0, 0, 'q');
                const int k_on = matmul_rows_split(s, ly->wk, s->xb_rows, n, s->k_rows, E, kvw, 'k', q_on, 'q');
                if (ly->wv) matmul_rows_split(s, ly->wv, s->xb_rows, n, s->v_rows, E, kvw, 'v', q_on || k_on, 'q');
                // The products above may have been deferred. The copy below and rope_rows read
                // these rows, so they must be complete first.
                if (batch_flush(s) != 0) return -1;
            }
            // Without a value weight the values are the keys as they stand before bias, norm and
            // rotation. Copying any later would store rotated keys as values.
            if (!ly->wv) memcpy(s->v_rows, s->k_rows, (size_t)n * kvw * sizeof(float));
        } else {
            matmul_rows_x(s, ly->wq, s->xb_rows, n, s->q_rows, E, qw, 0);
        }
        orvex_note("q k v", l, (uint64_t)pos);
        bstage_mark(BS_QKV);

        // Gains, then biases, norms and rotation per row.
        if (ly->q_norm) {
            memset(s->q_gain, 0, (size_t)HD * sizeof(float));
            gguf_row_f32(ly->q_norm, 0, s->q_gain);
            rj.q_gain = s->q_gain;
            // Without a k_norm tensor k_gain stays NULL, and the keys are still normalised, just
            // without a gain.
            if (ly->k_norm) {
                memset(s->k_gain, 0, (size_t)HD * sizeof(float));
                gguf_row_f32(ly->k_norm, 0, s->k_gain);
                rj.k_gain = s->k_gain;
            }
        }
        orvex_note("rope on q", l, nh);
        run_rows(rope_rows, &rj, 1);
        orvex_note("rope on k", l, nkv);
        bstage_mark(BS_ROPE);

        // KV store, row by row on this thread, then attention.
        attn_job one;
        one.state = s;
        // A kv_src of -1 means that the layer reads its own cache; any other value names the layer
        // whose keys and values it shares.
        one.kv_layer = ly->kv_src != -1 ? ly->kv_src : (int32_t)l;
        one.head_dim = hd;
        // Cache rows are spaced by the model's head_dim even when the layer fills only hd values
        // of each.
        one.stride = HD;
        one.row_width = nkv * HD;
        one.group = group;
        one.n_kv = nkv;
        one.scale = scale;
        if (ly->wk) orvex_note("the kv cache copy", l, kvw);
        // When block is 0, storing and attending alternate: row i finds rows 0 to i already in the
        // cache, as it would in single token calls. Otherwise the loop only stores, and attention
        // runs once after it.
        for (int i = 0; i < n; i++) {
            const int32_t p = pos + i;
            if (ly->wk) {
                const float *kr = s->k_rows + (size_t)i * kvw, *vr = s->v_rows + (size_t)i * kvw;
                for (uint32_t h = 0; h < nkv; h++) {
                    const size_t row = llama_kv_index(s, l, h, (uint32_t)p, posmajor);
                    const float *kh = kr + (size_t)h * hd, *vh = vr + (size_t)h * hd;
                    // With no rounding the floats are copied as they are. Otherwise keys and
                    // values are rounded to the given bits on the way in, so attention sees the
                    // rounded numbers even for the tokens of this batch.
                    if (!bits) {
                        memcpy(s->k_cache + row, kh, (size_t)hd * sizeof(float));
                        memcpy(s->v_cache + row, vh, (size_t)hd * sizeof(float));
                    } else {
                        kv_round(s->k_cache + row, kh, hd, bits);
                        if (kv_v_chan()) {
                            kv_round_chan(s, L, nkv, l, h, hd, HD, p, vh, bits);
                        } else {
                            kv_round(s->v_cache + row, vh, hd, bits);
                        }
                    }
                }
                // Comes after the writes of all heads at this position, because the mirror copies
                // what the cache holds.
                kv_mirror_pos(s, l, p, hd);
            }
            if (!block) {
                one.pos = p;
                one.first = 0;
                if (ly->is_swa && m->swa_window > 0) {
                    // The window includes the current position: at p = 10 with a window of 4 the
                    // first position is 7, and at p = 2 the result of -1 is raised to 0. The
                    // 64-bit type keeps the sum from overflowing.
                    const int64_t f = (int64_t)p + 1 - m->swa_window;
                    one.first = f > 0 ? (int32_t)f : 0;
                }
                one.q = s->q_rows + (size_t)i * qw;
                attn_heads(&one, 0, nh);
                // attn_heads leaves its output in the state's single-row buffer xb, which the next
                // row overwrites, so it is saved here.
                memcpy(s->att_rows + (size_t)i * qw, s->xb, qw * sizeof(float));
            }
        }
        orvex_note("rope + kv copy", l, (uint64_t)pos);
        if (block) {
            attn_rows_job job;
            job.state = s;
            job.kv_layer = (uint32_t)one.kv_layer;
            job.pos = pos;
            job.rows = n;
            job.swa = ly->is_swa;
            job.window = m->swa_window > 0 ? (uint32_t)m->swa_window : 0;
            job.head_dim = hd;
            job.stride = HD;
            job.kv_width = nkv * HD;
            job.group = group;
            job.n_kv = nkv;
            job.n_head = nh;
            job.scale = scale;
            job.q = s->q_rows;
            job.out = s->att_rows;
            job.block = block;
            orvex_note("attention: entering", l, nh);
            // The CPU runs only when the NPU declined the layer. A failure here leaves cache rows
            // written, but n_past is not advanced, so a later pass from the same position writes
            // them again.
            if (!attn_npu_offer(s, &job) && attn_block_cpu(&job) != 0) return -1;
            orvex_note("attention: done", l, (uint64_t)pos);
        }
        orvex_note("attention", l, (uint64_t)pos);
        bstage_mark(BS_ATTN);

        matmul_rows_x(s, ly->wo, s->att_rows, n, s->xb2_rows, qw, E, 0);
        orvex_note("o proj", l, (uint64_t)pos);
        bstage_mark(BS_O);

        // This kernel also runs the feed-forward norm, so that norm's time is counted under
        // BS_RES1.
        run_rows(res1_rows, &rj, 0);
        orvex_note("residual", l, (uint64_t)pos);
        orvex_note("ffn rmsnorm", l, (uint64_t)pos);
        bstage_mark(BS_RES1);

        const size_t F = m->n_ff;
        if (prefill_grouped() && (npu_id_for(s, ly->ffn_gate) < 0 || !orvex_npu_batches(engine))) {
            for (int i = 0; i < n; i++)
                matvec_pair(s, s->xb_rows + (size_t)i * E, ly->ffn_gate, s->hb_rows + (size_t)i * F, ly->ffn_up,
                            s->hb2_rows + (size_t)i * F, NULL, NULL);
        } else {
            const int gate_on = matmul_rows_split(s, ly->ffn_gate, s->xb_rows, n, s->hb_rows, E, F, 0, 0, 'f');
            // The up product reads the same xb_rows as the gate and may reuse the packed input
            // only if the engine took the gate product.
            matmul_rows_split(s, ly->ffn_up, s->xb_rows, n, s->hb2_rows, E, F, 'u', gate_on, 'f');
            // silu_rows reads both hb_rows and hb2_rows, so deferred results have to arrive before
            // it starts.
            if (batch_flush(s) != 0) return -1;
        }
        orvex_note("gate + up", l, (uint64_t)pos);
        bstage_mark(BS_GATE_UP);

        run_rows(silu_rows, &rj, 0);
        orvex_note("silu * up", l, (uint64_t)pos);
        bstage_mark(BS_ACT);

        // With row splitting on, the down product may go out as two deferred halves and needs its
        // own flush. With it off the product is not deferred and is complete on return.
        if (rowsplit() != 0) {
            matmul_rows_split(s, ly->ffn_down, s->hb_rows, n, s->xb2_rows, F, E, 0, 0, 'f');
            if (batch_flush(s) != 0) return -1;
        } else {
            matmul_rows_x(s, ly->ffn_down, s->hb_rows, n, s->xb2_rows, F, E, 0);
        }
        orvex_note("down", l, (uint64_t)pos);
        bstage_mark(BS_DOWN);

        run_rows(res2_rows, &rj, 0);
        if (ly->inp_gate) {
            const size_t LP = (size_t)L * P;
            matmul_rows_x(s, ly->inp_gate, s->x_rows, n, s->pl_gate_rows, E, P, 0);
            // Token i's input for layer l starts at i * L * P + l * P. With L = 30 and P = 256,
            // token 2 at layer 3 starts at 15360 + 768 = 16128.
            for (int i = 0; i < n; i++)
                gelu_mul(s->pl_gate_rows + (size_t)i * P, s->pl_rows + (size_t)i * LP + (size_t)l * P, (int)P);
            matmul_rows_x(s, ly->proj, s->pl_gate_rows, n, s->xb2_rows, P, E, 0);
            for (int i = 0; i < n; i++) {
                float *x = s->x_rows + (size_t)i * E, *xb2 = s->xb2_rows + (size_t)i * E;
                if (ly->post_norm) rmsnorm(xb2, xb2, ly->post_norm, E, m->rms_eps);
                add_into(x, xb2, E);
            }
        }
        // Comes last, so it scales the whole residual stream, including the per-layer input just
        // added.
        if (ly->layer_output_scale) {
            const float sc = llama_first_value(ly->layer_output_scale);
            for (size_t i = 0; i < (size_t)n * E; i++) s->x_rows[i] = s->x_rows[i] * sc;
        }
        if (dbg_layers()) {
            // Shows the last row only. The printed figure is the root mean square of its E values.
            const float *x = s->x_rows + (size_t)(n - 1) * E;
            double sum = 0.0;
            for (uint32_t i = 0; i < E; i++) sum += (double)x[i] * (double)x[i];
            fprintf(stderr, "  layer %2u  swa=%d hd=%3u ff=%5u kv=%2d  |x| = %.4f\n", l, (int)ly->is_swa, hd, ff,
                    ly->kv_src, sqrt(sum / (double)E));
        }
        orvex_note("residual", l, (uint64_t)pos);
        bstage_mark(BS_RES2);
    }
    return 0;
}

// The output head limited to the tokenizer's n_vocab rows.
static const gguf_tensor_info *head_of(const llama_model *m, gguf_tensor_info *view) {
    // Returns either the model's own tensor or the caller's view, so the view must live as long as
    // the result is used. The copy keeps the original's other fields, which is why narrowing the
    // head does not touch the model.
    const gguf_tensor_info *head = m->output;
    if (rows_of(head) == m->n_vocab) return head;
    *view = *head;
    const uint64_t be = head->type < GGML_TYPE_COUNT ? g_traits[head->type].block_elems : 0;
    const uint64_t bb = head->type < GGML_TYPE_COUNT ? g_traits[head->type].block_bytes : 0;
    view->n_dims = 2;
    view->extent[1] = m->n_vocab;
    view->extent[2] = view->extent[3] = 1;
    // Bytes per row are the blocks per row times the block size: a Q8_0 row of 4096 values has 128
    // blocks of 34 bytes, 4352 in all. An unknown type gives 0.
    view->nbytes = be ? (uint64_t)m->n_vocab * (head->extent[0] / be * bb) : 0;
    return view;
}

static void softcap_all(float *logits, size_t count, float c) {
    // Written as a negation so that a NaN limit also returns without touching the logits.
    if (!(c > 0.0f)) return;
    const int threads = orvex_threads();
    const char *e = getenv("ORVEX_SOFTCAP_POOL");
    // A set variable decides by its first character; otherwise more than 8192 logits go to the
    // pool. It is read on every call.
    int pool = e && *e ? e[0] != '0' : count > 8192;
    if (pool && threads > 1) {
        softcap_job sj{logits, c};
        orvex_parallel_for(softcap_rows, &sj, count);
    } else {
        // softcap_logits takes an int length, so the inline path works in pieces of at most 2^30
        // values.
        for (size_t i = 0; i < count; i += 1u << 30) {
            const size_t len = count - i < (1u << 30) ? count - i : (1u << 30);
            softcap_logits(logits + i, (int)len, c);
        }
    }
}

int llama_prefill_batch(llama_state *s, llama_model *m, const int32_t *tokens, int n, int pos) {
    if (batch_layers(s, m, tokens, n, pos) != 0) return -1;
    const uint32_t E = m->n_embd, last = m->n_layer - 1;
    // Only the last row predicts the next token, so the final norm and the head run once, however
    // many rows the batch has.
    rmsnorm(s->xb, s->x_rows + (size_t)(n - 1) * E, m->output_norm, E, m->rms_eps);
    orvex_note("final rmsnorm", last, (uint64_t)(pos + n - 1));
    bstage_mark(BS_FINAL_NORM);
    gguf_tensor_info view;
    const gguf_tensor_info *head = head_of(m, &view);
    llama_act_set_timed(s, s->xb, (int32_t)E);
    matvec_again(s, head, s->logits);
    softcap_all(s->logits, m->n_vocab, m->final_logit_softcap);
    orvex_note("output head", last, (uint64_t)(pos + n - 1));
    bstage_mark(BS_HEAD);
    // Moves forward only after everything succeeded; an earlier return leaves the old position.
    s->n_past = pos + n;
    return 0;
}

// Unlike the prefill entry this one gives logits for all n rows. The caller provides logits_out
// with room for n times n_vocab floats, where row i holds the prediction that follows token i.
int llama_verify_batch(llama_state *s, llama_model *m, const int32_t *tokens, int n, int pos, float *logits_out) {
    if (!logits_out) return -1;
    size_t total = 0;
    // Checked before the pass, so an impossible size is refused without touching the cache.
    if (m && __builtin_mul_overflow((size_t)(n > 0 ? n : 0), (size_t)m->n_vocab, &total)) return -1;
    if (batch_layers(s, m, tokens, n, pos) != 0) return -1;
    const uint32_t E = m->n_embd, last = m->n_layer - 1;
    for (int i = 0; i < n; i++)
        rmsnorm(s->xb_rows + (size_t)i * E, s->x_rows + (size_t)i * E, m->output_norm, E, m->rms_eps);
    orvex_note("final rmsnorm", last, (uint64_t)(pos + n - 1));
    bstage_mark(BS_FINAL_NORM);
    gguf_tensor_info view;
    const gguf_tensor_info *head = head_of(m, &view);
    // The return value is not needed: without deferral the logits are complete whether the engine
    // or the CPU made them.
    matmul_rows_x(s, head, s->xb_rows, n, logits_out, E, m->n_vocab, 0);
    softcap_all(logits_out, total, m->final_logit_softcap);
    orvex_note("output head", last, (uint64_t)(pos + n - 1));
    bstage_mark(BS_HEAD);
    s->n_past = pos + n;
    return 0;
}
