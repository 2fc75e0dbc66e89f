// The NPU side of the language model's product routes: the switches, the
// batched engine branch with its deferred rows, the state's weight pool and
// engine, and what the state prints and writes when it is released.
#include "core/llama_route.h"

#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/llama_forward.h"
#include "core/pool.h"
#include "npu/job.h"
#include "npu/npudev.h"
#include "npu/npupool.h"
#include "npu/npuquant.h"

// -1 means the switch has not been read yet; llama_npu_quant hands this slot to the helper that
// fills it on first use.
static int32_t g_npu_quant = -1;

// Raised only by redo_deferred, by the even row count of each record. The odd last row that
// llama_rows_npu computes itself is not counted.
uint64_t llama_npu_redone_rows = 0;

int llama_npu_quant(void) { return orvex_env_first_byte_once(&g_npu_quant, "ORVEX_NPU_QUANT", 0); }

// Compares macs with a floor cached in a static slot. Unset or empty, the variable gives a floor
// of 0 and every product passes.
int npu_call_worth(uint64_t macs, const gguf_tensor_info *w) {
    static int64_t floor_slot = -1;
    static int said = 0;
    int64_t f = orvex_once_get_i64(&floor_slot);
    if (f < 0) {
        const char *e = getenv("ORVEX_NPU_MIN_MAC");
        unsigned long long v = e && *e ? strtoull(e, NULL, 10) : 0;
        // A negative slot means unread, so a value past INT64_MAX is capped rather than cast: 2^63
        // would turn negative and be parsed again on each call.
        f = v > (unsigned long long)INT64_MAX ? INT64_MAX : (int64_t)v;
        orvex_once_set_i64(&floor_slot, f);
    }
    if (macs >= (uint64_t)f) return 1;
    if (!said) {
        said = 1;
        fprintf(stderr, "orvex: %s stays on the CPU -- that call is %llu MACs, under ORVEX_NPU_MIN_MAC=%llu (said once)\n",
                w ? w->name : "?", (unsigned long long)macs, (unsigned long long)f);
    }
    return 0;
}

orvex_npu *llama_npu_engine(const llama_state *s) { return s && s->pool ? s->pool->engine : NULL; }

// GGUF types 0 and 1 are F32 and F16, so only other types get a slot. A non-NULL engine also
// proves that s and s->pool exist, which the last line relies on.
int npu_id_for(llama_state *s, const gguf_tensor_info *w) {
    if (!llama_npu_quant() || !w || w->type <= 1) return -1;
    orvex_npu *e = llama_npu_engine(s);
    if (!e) return -1;
    return orvex_pool_slot(s->pool, orvex_pool_get(s->pool, w));
}

long llama_npu_rowsplit(void) {
    static int64_t slot = -1;
    int64_t v = orvex_once_get_i64(&slot);
    if (v < 0) {
        long r = 0;
        // Every refused value becomes 0, because a negative one in the slot would read as not yet
        // parsed.
        if (!orvex_env_long("ORVEX_NPU_ROWSPLIT", 10, &r) || r < 0) r = 0;
        v = r;
        orvex_once_set_i64(&slot, v);
    }
    return (long)v;
}

void act_q1_timed(llama_state *s) {
    if (stage_on != 1) {
        orvex_act_q1(&s->act);
        return;
    }
    const double t0 = llama_now_ms();
    orvex_act_q1(&s->act);
    act_ms += llama_now_ms() - t0;
}

// Collects the distinct widths, then looks for a multiple of 1024. Widths 896 and 4864 leave 896
// and 768, giving 2048; 2304 and 9216 give 1024, since 9216 is 9 x 1024.
unsigned llama_npu_kwidth(const uint32_t *widths, unsigned n) {
    uint32_t seen[8];
    unsigned k = 0;
    for (unsigned i = 0; i < n; i++) {
        const uint32_t v = widths[i];
        // Zero has to be skipped: 0 % 1024 is 0 and would force the answer to 1024.
        if (v == 0) continue;
        unsigned j = 0;
        while (j < k && seen[j] != v) j++;
        // A repeated width takes no new entry, so a model with many equal layers stays within the
        // eight.
        if (j < k) continue;
        if (k == 8) return 1024;  // a ninth width: the rule stops
        seen[k++] = v;
    }
    for (unsigned j = 0; j < k; j++)
        if (seen[j] % 1024 == 0) return 1024;
    // Also the result for an empty list or one of zeros only.
    return 2048;
}

// ---------------------------------------------------------------------------
// Batched products on the engine.

// The rows of one deferred product, on the CPU.
static void rows_on_cpu(llama_state *s, const llama_deferred *d) {
    // Overwrites s->act row by row, and reads the inputs through the recorded pointers, so they
    // must still hold what was submitted.
    const uint64_t K = d->w->extent[0];
    for (int32_t i = 0; i < d->m; i++) {
        orvex_act_set(&s->act, d->x + (size_t)i * d->x_stride, K > INT32_MAX ? -1 : (int32_t)K);
        matvec_again(s, d->w, d->y + (size_t)i * d->y_stride);
    }
}

// The engine's pending read is lost or failed: every deferred product is
// made again on the CPU, after the engine has let go of the rows.
static void redo_deferred(llama_state *s) {
    const uint32_t n = s->n_deferred;
    // The count is copied and cleared first, so the list already reads as empty while its rows are
    // being remade.
    s->n_deferred = 0;
    if (!n) return;
    (void)orvex_npu_flush(llama_npu_engine(s));
    for (uint32_t i = 0; i < n; i++) {
        rows_on_cpu(s, &s->deferred[i]);
        llama_npu_redone_rows += (uint64_t)s->deferred[i].m;
    }
}

int llama_npu_flush(llama_state *s) {
    if (!s) return 0;
    orvex_npu *e = llama_npu_engine(s);
    if (!e) {
        // Records are added only after a successful engine call, so without an engine there is no
        // row to complete.
        s->n_deferred = 0;
        return 0;
    }
    if (orvex_npu_flush(e) != 0) {
        redo_deferred(s);
        return 0;
    }
    s->n_deferred = 0;
    return 0;
}

// A return of -1 from the early checks leaves the outputs untouched by this call. M below 2 is
// refused because rounding down to even would leave the engine no rows.
int llama_rows_npu(llama_state *s, const gguf_tensor_info *w, const float *X, int M, float *Y, size_t x_stride,
                   size_t y_stride, int same, int defer) {
    if (!s || !w || !X || !Y || M < 2) return -1;
    // The wrapper's clock starts before the slot lookup, which stages the
    // tensor on its first use.
    const int timed = stage_on == 1;
    const double t0 = timed ? llama_now_ms() : 0.0;
    const int slot = npu_id_for(s, w);
    if (slot < 0) return -1;
    orvex_npu *e = llama_npu_engine(s);
    const uint64_t K = w->extent[0], N = w->extent[1];
    // The engine calls take no strides, so only tightly packed rows qualify. The K limit also
    // makes the int32_t cast for the odd row valid.
    if (x_stride != K || y_stride != N || K > INT32_MAX) return -1;
    // Makes room before submitting, so the append after the engine call cannot run past the array.
    if (defer && s->n_deferred == LLAMA_MAX_DEFERRED) llama_npu_flush(s);
    const double w0 = timed ? orvex_npu_batch_wall(e, 0) : 0.0;
    // The engine takes even batches: an odd last row goes on its own.
    const unsigned mb = (unsigned)M & ~1u;
    int rc;
    if (same)
        rc = defer ? orvex_npu_matmul_same_defer(e, slot, X, mb, Y) : orvex_npu_matmul_same(e, slot, X, mb, Y);
    else
        rc = defer ? orvex_npu_matmul_defer(e, slot, X, mb, Y) : orvex_npu_matmul(e, slot, X, mb, Y);
    if (timed && rc == 0) {
        const double entry = orvex_npu_batch_wall(e, 0) - w0;
        bmm_entry_ms += entry;
        // Whatever the engine did not account for is wrapper time: 5 ms in total with 4 ms in the
        // engine adds 1 ms. A flush forced above falls in this share, the odd row below does not.
        bmm_wrap_ms += llama_now_ms() - t0 - entry;
        bmm_dev = e;
    }
    if (rc != 0) {
        // A failed call may have completed (or lost) the pending read of
        // an earlier deferred call inside it.
        redo_deferred(s);
        // This call was not recorded yet, so redo_deferred has remade only the earlier products;
        // the caller still owes all M rows here.
        return -1;
    }
    // The record keeps the pointers X and Y, not copies. Both buffers must stay alive, and X
    // unchanged, until llama_npu_flush.
    if (defer) s->deferred[s->n_deferred++] = llama_deferred{w, X, Y, x_stride, y_stride, (int32_t)mb};
    // With M = 7, mb is 6 and row 6 is computed here at once, even when the other six are
    // deferred.
    if (mb != (unsigned)M) {
        orvex_act_set(&s->act, X + (size_t)mb * x_stride, (int32_t)K);
        matvec_again(s, w, Y + (size_t)mb * y_stride);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Attachment and release.

int llama_npu_attach(llama_state *s) {
    llama_model *m = s->model;
    s->pool = (orvex_pool *)calloc(1, sizeof *s->pool);
    if (!s->pool) return -1;
    // The same capacity sizes the pool and the engine; 32 layers give 290 slots.
    const unsigned cap = 9 * m->n_layer + 2;
    if (orvex_pool_init(s->pool, cap, 0, 0, 0) != 0) {
        free(s->pool);
        s->pool = NULL;
        return -1;
    }
    if (!orvex_env_flag("ORVEX_NPU", 0)) {
        static int said = 0;
        if (!said && orvex_env_flag("ORVEX_NPU_QUANT", 0) && !getenv("ORVEX_NPU_W4_GROUP")) {
            said = 1;
            fprintf(stderr,
                    "orvex: CPU reference with the quantiser, and ORVEX_NPU_W4_GROUP is unset -- this measures ONE "
                    "SCALE A ROW, not the group the NPU path pins to 1024. Set ORVEX_NPU_W4_GROUP=1024 to measure what "
                    "the board runs.\n");
        }
        return 0;
    }
    // The engine's sizes.
    uint32_t K = m->n_embd;
    // K ends as the largest of the three row lengths: 2048, 5632 and 2048 give 5632.
    if (m->n_ff > K) K = m->n_ff;
    if (m->q_dim > K) K = m->q_dim;
    const uint32_t maxn = orvex_npu_maxn();
    const uint32_t N = m->n_vocab < maxn ? m->n_vocab : maxn;
    // The K slice width the engine, the quantiser and the prefill planner
    // read later.
    if (!getenv("ORVEX_NPU_KMAX") && !getenv("ORVEX_NPU_W4_GROUP")) {
        setenv("ORVEX_NPU_KMAX", "1024", 1);
        setenv("ORVEX_NPU_W4_GROUP", "1024", 1);
        const char *a = getenv("ORVEX_NPU_KMAX_AUTO");
        // Only a value starting with '0' turns the width choice off; unset or empty leaves it on.
        if (!(a && a[0] == '0')) {
            // Room for n_embd, n_ff and one entry per layer. If the allocation fails, the 1024 set
            // above stays.
            uint32_t *widths = (uint32_t *)malloc(((size_t)m->n_layer + 2) * sizeof *widths);
            if (widths) {
                unsigned n = 0;
                widths[n++] = m->n_embd;
                widths[n++] = m->n_ff;
                for (uint32_t l = 0; l < m->n_layer; l++)
                    widths[n++] = m->layers[l].n_ff ? m->layers[l].n_ff : m->n_ff;
                if (llama_npu_kwidth(widths, n) == 2048) {
                    setenv("ORVEX_NPU_KMAX", "2048", 1);
                    setenv("ORVEX_NPU_W4_GROUP", "2048", 1);
                    if (orvex_diag())
                        fprintf(stderr,
                                "orvex: K slices at %u -- no tensor of this model is grouped at any candidate width, "
                                "so the weights are unchanged\n",
                                2048u);
                }
                free(widths);
            }
        }
    }
    // A failed open leaves engine NULL and attach still returns 0; npu_id_for then answers -1 and
    // the products stay on the CPU.
    s->pool->engine = orvex_npu_open(K, N, cap);
    if (s->pool->engine)
        fprintf(stderr, "orvex: NPU open, routing tensors with n <= %u, staging %u\n", N, 7 * m->n_layer + 1);
    else
        fprintf(stderr, "orvex: no NPU; staying on the CPU\n");
    return 0;
}

// The tensor's 80-byte name field: its name, NUL-padded.
static void name_field(const npu_tensor *t, uint8_t out[80]) {
    memset(out, 0, 80);
    // At most 79 bytes are copied, so the last byte of the field is always NUL.
    size_t n = strnlen(t->name, 79);
    memcpy(out, t->name, n);
}

static int put_u64(FILE *f, uint64_t v) {
    uint8_t b[8];
    // Lowest byte first on any host: 1024 is written as 00 04 followed by six zero bytes.
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * i));
    return fwrite(b, 1, 8, f) == 8 ? 0 : -1;
}

// Each record is the 80-byte name, k as 8 bytes, then k doubles holding the mean of each input
// channel. Tensors with raw activations also get a record in the second file.
int llama_calib_write(const orvex_pool *pool, const char *path) {
    if (!pool || !path || !pool->tensors) return -1;
    FILE *f = fopen(path, "wb");
    if (!f) return -1;
    char xpath[256];
    const int xlen = snprintf(xpath, sizeof xpath, "%s.x", path);
    // snprintf returns the length it needed, so a cut name is detected here: a path of 253
    // characters fits with its suffix, one of 254 does not.
    const int x_fits = xlen >= 0 && (size_t)xlen < sizeof xpath;
    int x_said = 0, x_started = 0;
    unsigned written = 0;
    for (uint32_t i = 0; i < pool->count; i++) {
        const npu_tensor *t = &pool->tensors[i];
        // Skipping a count of 0 also keeps the division below defined.
        if (!t->calib_sums || t->calib_count == 0) continue;
        uint8_t nm[80];
        name_field(t, nm);
        fwrite(nm, 1, 80, f);
        put_u64(f, t->k);
        for (uint64_t j = 0; j < t->k; j++) {
            const double mean = t->calib_sums[j] / (double)t->calib_count;
            fwrite(&mean, 1, 8, f);  // little-endian hosts only
        }
        written++;
        if (!t->calib_x || t->calib_x_count == 0) continue;
        if (!x_fits) {
            if (!x_said) {
                x_said = 1;
                fprintf(stderr, "calib: %s.x would be cut at %zu bytes; the raw activations are not written\n", path,
                        sizeof xpath - 1);
            }
            continue;
        }
        // The first open truncates the file and later ones append, so the tensors' records follow
        // one another.
        FILE *x = fopen(xpath, x_started ? "ab" : "wb");
        x_started = 1;
        if (!x) continue;
        fwrite(nm, 1, 80, x);
        put_u64(x, t->rows);
        put_u64(x, t->k);
        uint8_t c[4];
        // The raw record holds name, rows, k and a 32-bit sample count, which a reader needs to
        // size the count x k floats that follow.
        for (int b = 0; b < 4; b++) c[b] = (uint8_t)(t->calib_x_count >> (8 * b));
        fwrite(c, 1, 4, x);
        fwrite(t->calib_x, sizeof(float), (size_t)t->calib_x_count * t->k, x);
        fclose(x);
    }
    fclose(f);
    fprintf(stderr, "calib: wrote %u tensors to %s\n", written, path);
    return (int)written;
}

// Reads the pool's tensors, so it has to run before llama_npu_release frees them.
void llama_npu_release_reports(llama_state *s) {
    orvex_pool *p = s->pool;
    if (!p) return;
    if (getenv("ORVEX_NPU_REPORT") && p->count) npu_report(p->tensors, p->count);
    const char *calib = getenv("ORVEX_CALIB");
    if (calib && p->tensors) llama_calib_write(p, calib);
}

void llama_npu_release(llama_state *s) {
    orvex_pool *p = s->pool;
    if (!p) return;
    // The row buffers are gone by now: a read still pending is dropped by
    // the close, unwritten.
    s->n_deferred = 0;
    // Both reports come before orvex_pool_fini, which closes the engine they describe.
    if (p->engine) {
        orvex_npu_report(p->engine);
        orvex_pool_report_batch(p, stderr);
    }
    orvex_pool_fini(p);  // closes the engine, frees the tensors and arrays
    free(p);
    // With the pointer cleared, a second release returns at once and llama_npu_engine gives NULL.
    s->pool = NULL;
}
