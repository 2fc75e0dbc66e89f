// Vision tower file: opening an mmproj GGUF, reading the tower's
// hyper-parameters, binding its tensors with shape checks, the report and
// the small queries.
#include "vision/vision.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <sys/stat.h>

#include "core/env.h"
#include "core/pool.h"
#include "npu/job.h"
#include "npu/npupool.h"

#define DEFAULT_MEAN 0.48145467f
#define DEFAULT_STD 0.26862955f
#define DEFAULT_EPS 0.000001f

// a x b, saturated at the u64 maximum so that an absurd wanted size can
// never wrap round to a size some tensor has.
static uint64_t mul_sat(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
    return r;
}

static uint32_t u32_sat(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v; }

// The shape as the bindings see it: count = the last extent, length = the
// product of the others (1 for a one-dimensional tensor).
static void shape_of(const gguf_tensor_info *t, uint64_t *length, uint64_t *count) {
    const uint32_t nd = t->n_dims < 1 ? 1 : (t->n_dims > 4 ? 4 : t->n_dims);
    uint64_t len = 1;
    for (uint32_t i = 0; i + 1 < nd; i++) len = mul_sat(len, t->extent[i]);
    *length = len;
    *count = t->extent[nd - 1];
}

static uint64_t count_of(const gguf_tensor_info *t) {
    uint64_t l, c;
    shape_of(t, &l, &c);
    return c;
}

static void set_why(vision_tower *vt, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void set_why(vision_tower *vt, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(vt->why, sizeof vt->why, fmt, ap);
    va_end(ap);
    // One printable line whatever the path holds.
    for (char *c = vt->why; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f) *c = '?';
}

static void add_miss(vision_tower *vt, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void add_miss(vision_tower *vt, const char *fmt, ...) {
    if (vt->n_miss >= ORVEX_VISION_MISS_MAX) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(vt->miss[vt->n_miss], ORVEX_VISION_MISS_LEN, fmt, ap);
    va_end(ap);
    vt->n_miss++;
}

// Looks a tensor up by its formatted name and checks it against the wanted
// length and count (0 = not checked). With `record`, an absent tensor that
// is not optional and a mis-shaped one are recorded as misses.
static const gguf_tensor_info *lookup(vision_tower *vt, const char *fmt, int layer, int optional,
                                      uint64_t want_len, uint64_t want_count, int record) {
    char name[GGUF_NAME_MAX];
    if (layer >= 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        snprintf(name, sizeof name, fmt, layer);
#pragma GCC diagnostic pop
    } else {
        snprintf(name, sizeof name, "%s", fmt);
    }
    const gguf_tensor_info *t = gguf_tensor(&vt->file, name);
    if (!t) {
        if (record && !optional) add_miss(vt, "%s", name);
        return NULL;
    }
    uint64_t len, count;
    shape_of(t, &len, &count);
    if ((want_len && len != want_len) || (want_count && count != want_count)) {
        if (record)
            add_miss(vt, "%s is %llux%llu, wanted %llux%llu", name, (unsigned long long)len,
                     (unsigned long long)count, (unsigned long long)want_len,
                     (unsigned long long)want_count);
        return NULL;
    }
    return t;
}

static const gguf_tensor_info *bind(vision_tower *vt, const char *fmt, int layer, int optional,
                                    uint64_t want_len, uint64_t want_count) {
    return lookup(vt, fmt, layer, optional, want_len, want_count, 1);
}

static const gguf_tensor_info *probe(vision_tower *vt, const char *fmt, int layer, uint64_t want_len,
                                     uint64_t want_count) {
    return lookup(vt, fmt, layer, 1, want_len, want_count, 0);
}

// A required integer key; a miss when absent or of another type.
static uint32_t key_u32(vision_tower *vt, const char *key) {
    uint32_t v = 0;
    if (gguf_get_u32(&vt->file, key, &v) != 0) {
        add_miss(vt, "%s (a key, not a tensor)", key);
        return 0;
    }
    return v;
}

// Three f32 values of an f32 array key of at least three elements, else
// the default for all three.
static void key_triple(const vision_tower *vt, const char *key, float def, float out[3]) {
    const gguf_kv *kv = gguf_find(&vt->file, key);
    if (kv && kv->type == GGUF_TYPE_ARRAY && kv->arr_type == GGUF_TYPE_FLOAT32 && kv->arr_count >= 3 &&
        kv->arr_data) {
        memcpy(out, kv->arr_data, 3 * sizeof(float));
        return;
    }
    out[0] = out[1] = out[2] = def;
}

static int bind_layer(vision_tower *vt, vision_layer *L, int i) {
    const uint64_t E = vt->width, F = vt->ffn;
    L->ln1_w = bind(vt, "v.blk.%d.ln1.weight", i, 0, 0, E);
    L->ln1_b = bind(vt, "v.blk.%d.ln1.bias", i, 1, 0, E);
    L->q_w = bind(vt, "v.blk.%d.attn_q.weight", i, 0, E, E);
    L->q_b = bind(vt, "v.blk.%d.attn_q.bias", i, 1, 0, E);
    L->k_w = bind(vt, "v.blk.%d.attn_k.weight", i, 0, E, E);
    L->k_b = bind(vt, "v.blk.%d.attn_k.bias", i, 1, 0, E);
    L->v_w = bind(vt, "v.blk.%d.attn_v.weight", i, 0, E, E);
    L->v_b = bind(vt, "v.blk.%d.attn_v.bias", i, 1, 0, E);
    L->o_w = bind(vt, "v.blk.%d.attn_out.weight", i, 0, E, E);
    L->o_b = bind(vt, "v.blk.%d.attn_out.bias", i, 1, 0, E);
    L->ln2_w = bind(vt, "v.blk.%d.ln2.weight", i, 0, 0, E);
    L->ln2_b = bind(vt, "v.blk.%d.ln2.bias", i, 1, 0, E);
    // Converters disagree on which of ffn_up / ffn_down is the input
    // matrix: ffn_down is the input when it has the input's shape.
    const char *in = "v.blk.%d.ffn_up.%s", *out = "v.blk.%d.ffn_down.%s";
    if (probe(vt, "v.blk.%d.ffn_down.weight", i, E, F)) {
        in = "v.blk.%d.ffn_down.%s";
        out = "v.blk.%d.ffn_up.%s";
    }
    char name[GGUF_NAME_MAX];
    snprintf(name, sizeof name, in, i, "weight");
    L->ffn_in_w = bind(vt, name, -1, 0, E, F);
    snprintf(name, sizeof name, in, i, "bias");
    L->ffn_in_b = bind(vt, name, -1, 1, 0, F);
    snprintf(name, sizeof name, out, i, "weight");
    L->ffn_out_w = bind(vt, name, -1, 0, F, E);
    snprintf(name, sizeof name, out, i, "bias");
    L->ffn_out_b = bind(vt, name, -1, 1, 0, E);
    return 0;
}

// Binds the layers in order, growing the table as it goes, and stops after
// the layer during which the miss list filled up. The table never holds
// more records than layers were tried, so a block count far beyond what the
// file holds costs no huge allocation.
static int bind_layers(vision_tower *vt) {
    uint32_t cap = 0;
    for (uint32_t i = 0; i < vt->layers; i++) {
        if (i == cap) {
            uint64_t want = cap ? (uint64_t)cap * 2 : 8;
            if (want > vt->layers) want = vt->layers;
            if (want > SIZE_MAX / sizeof(vision_layer)) return -1;
            vision_layer *t = (vision_layer *)realloc(vt->layer, (size_t)want * sizeof(vision_layer));
            if (!t) return -1;
            memset(t + cap, 0, (size_t)(want - cap) * sizeof(vision_layer));
            vt->layer = t;
            cap = (uint32_t)want;
        }
        bind_layer(vt, &vt->layer[i], (int)(i > INT32_MAX ? INT32_MAX : i));
        if (vt->n_miss >= ORVEX_VISION_MISS_MAX) break;
    }
    return 0;
}

// The weight-cache stamp: the file's size and modification time, then the
// shape. A cache is named after the file's base name, so another file of
// that name and shape must not read this one's weights. 0, or -1 when the
// file cannot be told apart (then no cache is used).
int orvex_vision_stamp(const vision_tower *vt, char *buf, size_t size) {
    struct stat st;
    if (!vt || !buf || size == 0 || vt->file.fd < 0 || fstat(vt->file.fd, &st) != 0) return -1;
    const int n = snprintf(buf, size, "%llu:%llu.%09ld:%u:%u:%u:%u", (unsigned long long)st.st_size,
                           (unsigned long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec, vt->width, vt->ffn,
                           vt->layers, vt->proj_dim);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

// Up-front staging list: six matrices per layer for the first 34 layers,
// then the projector's. Later layers are staged on first use.
#define UPFRONT_MAX 204

// Opens the tower's own weight pool with an int8 engine and stages its
// matrices. Without an engine the tower stays on the CPU.
static void stage_on_npu(vision_tower *vt, const char *path) {
    uint64_t kmax = vt->ffn > vt->width ? vt->ffn : vt->width;
    if (vt->projector == ORVEX_VISION_PROJ_IDEFICS3) {
        const uint64_t s = vt->scale ? vt->scale : 1;
        const uint64_t s2e = mul_sat(s * s, vt->width);
        if (s2e > kmax) kmax = s2e;
    }
    uint64_t nmax = vt->proj_dim;
    if (vt->ffn > nmax) nmax = vt->ffn;
    if (vt->width > nmax) nmax = vt->width;
    const uint64_t cap = mul_sat(8, vt->layers) + 4;
    vt->pool = (orvex_pool *)calloc(1, sizeof *vt->pool);
    int ok = vt->pool && kmax <= INT32_MAX && nmax <= INT32_MAX && cap <= UINT32_MAX &&
             orvex_pool_init(vt->pool, (unsigned)cap, (int)kmax, (int)nmax, 0) == 0 && vt->pool->engine;
    if (!ok) {
        if (vt->pool) orvex_pool_fini(vt->pool);
        free(vt->pool);
        vt->pool = NULL;
        if (orvex_diag()) fprintf(stderr, "orvex: the vision tower stays on the CPU\n");
        return;
    }
    vt->on_npu = 1;
    // The tower's tensors never take the process's cache choice, which
    // names the language model's file.
    vt->pool->own_cache = 1;
    char pathbuf[512], stamp[64];
    const char *cache = orvex_cache_path(path, pathbuf, sizeof pathbuf);
    if (cache && orvex_vision_stamp(vt, stamp, sizeof stamp) != 0) cache = NULL;
    const gguf_tensor_info *list[UPFRONT_MAX + 4];
    unsigned n = 0;
    for (uint32_t l = 0; l < vt->layers && n + 6 <= UPFRONT_MAX; l++) {
        const vision_layer *L = &vt->layer[l];
        const gguf_tensor_info *six[6] = {L->q_w, L->k_w, L->v_w, L->o_w, L->ffn_in_w, L->ffn_out_w};
        for (const gguf_tensor_info *t : six) list[n++] = t;
    }
    const gguf_tensor_info *tail[4] = {vt->fc_w, vt->visual_proj, vt->mm0_w, vt->mm2_w};
    for (const gguf_tensor_info *t : tail)
        if (t) list[n++] = t;
    (void)orvex_pool_stage_all(vt->pool, list, n, cache, cache ? stamp : NULL);
}

int orvex_vision_open(vision_tower *vt, const char *path) {
    memset(vt, 0, sizeof *vt);
    vt->file.fd = -1;
    if (!path) path = "";
    if (gguf_open(&vt->file, path) != 0) {
        set_why(vt, "%s will not open as a gguf", path);
        return -1;
    }
    vt->opened = 1;

    uint32_t has = 0;
    if (gguf_get_u32(&vt->file, "clip.has_vision_encoder", &has) != 0 || has == 0) {
        set_why(vt, "no vision encoder in %s -- an mmproj file is a separate download from the model",
                path);
        return -1;
    }

    vt->image_size = key_u32(vt, "clip.vision.image_size");
    vt->patch_size = key_u32(vt, "clip.vision.patch_size");
    vt->width = key_u32(vt, "clip.vision.embedding_length");
    vt->ffn = key_u32(vt, "clip.vision.feed_forward_length");
    vt->layers = key_u32(vt, "clip.vision.block_count");
    vt->heads = key_u32(vt, "clip.vision.attention.head_count");
    if (gguf_get_u32(&vt->file, "clip.vision.projection_dim", &vt->proj_dim) != 0) vt->proj_dim = 0;
    if (gguf_get_f32(&vt->file, "clip.vision.attention.layer_norm_epsilon", &vt->eps) != 0)
        vt->eps = DEFAULT_EPS;
    key_triple(vt, "clip.vision.image_mean", DEFAULT_MEAN, vt->mean);
    key_triple(vt, "clip.vision.image_std", DEFAULT_STD, vt->std);
    char ptype[32] = "";
    if (gguf_get_str(&vt->file, "clip.projector_type", ptype, sizeof ptype) != 0) ptype[0] = 0;
    uint32_t sf = 0;
    if (gguf_get_u32(&vt->file, "clip.vision.projector.scale_factor", &sf) != 0) sf = 0;

    uint64_t patches = 0;
    if (vt->image_size && vt->patch_size) {
        vt->grid = vt->image_size / vt->patch_size;
        patches = (uint64_t)vt->grid * vt->grid;
        vt->patches = u32_sat(patches);
    }

    const uint64_t E = vt->width, P = vt->patch_size;
    vt->patch_w = bind(vt, "v.patch_embd.weight", -1, 0, mul_sat(3, mul_sat(P, P)), E);
    vt->patch_b = bind(vt, "v.patch_embd.bias", -1, 1, 0, E);
    if (probe(vt, "v.class_embd", -1, 0, E)) vt->class_embd = bind(vt, "v.class_embd", -1, 1, 0, E);
    vt->pos_embd = bind(vt, "v.position_embd.weight", -1, 0, E, vt->class_embd ? patches + 1 : patches);
    vt->pre_ln_w = bind(vt, "v.pre_ln.weight", -1, 1, 0, E);
    vt->pre_ln_b = bind(vt, "v.pre_ln.bias", -1, 1, 0, E);
    vt->post_ln_w = bind(vt, "v.post_ln.weight", -1, 1, 0, E);
    vt->post_ln_b = bind(vt, "v.post_ln.bias", -1, 1, 0, E);

    if (gguf_tensor(&vt->file, "visual_projection.weight")) {
        vt->projector = ORVEX_VISION_PROJ_CLIP;
        vt->scale = 1;
        vt->visual_proj = bind(vt, "visual_projection.weight", -1, 0, E, vt->proj_dim);
        if (!vt->class_embd) add_miss(vt, "v.class_embd (a CLIP tower pools the class token and there is none)");
    } else if (strcmp(ptype, "idefics3") != 0) {
        vt->projector = ORVEX_VISION_PROJ_MLP;
        vt->scale = 1;
        vt->mm0_w = bind(vt, "mm.0.weight", -1, 0, E, 0);
        // The optional tensors must fit what they meet: mm.0's bias and
        // mm.2's input are as wide as mm.0's output, mm.2's bias as mm.2's.
        const uint64_t w0 = vt->mm0_w ? count_of(vt->mm0_w) : 0;
        vt->mm0_b = bind(vt, "mm.0.bias", -1, 1, 0, w0);
        vt->mm2_w = bind(vt, "mm.2.weight", -1, 1, w0, 0);
        const uint64_t w2 = vt->mm2_w ? count_of(vt->mm2_w) : 0;
        vt->mm2_b = vt->mm2_w ? bind(vt, "mm.2.bias", -1, 1, 0, w2) : NULL;
    } else {
        vt->projector = ORVEX_VISION_PROJ_IDEFICS3;
        if (sf == 0) {
            vt->scale = 1;
            vt->fc_w = bind(vt, "mm.model.fc.weight", -1, 0, E, vt->proj_dim);
        } else {
            vt->scale = sf;
            const uint64_t s2 = (uint64_t)sf * sf;
            vt->fc_w = bind(vt, "mm.model.fc.weight", -1, 0, mul_sat(s2, E), vt->proj_dim);
            if (patches % s2 != 0) add_miss(vt, "%u patches do not divide by scale %u squared", vt->patches, sf);
        }
        const uint64_t wf = vt->fc_w ? count_of(vt->fc_w) : vt->proj_dim;
        vt->fc_b = bind(vt, "mm.model.fc.bias", -1, 1, 0, wf);
    }

    uint32_t g = 1;
    vt->use_gelu = gguf_get_u32(&vt->file, "clip.use_gelu", &g) == 0 ? (g != 0) : 1;

    if (bind_layers(vt) != 0) {
        set_why(vt, "%u layers will not allocate", vt->layers);
        return -1;
    }
    if (vt->n_miss) {
        set_why(vt, "%u of the tower's tensors are not in this file under the names this reads", vt->n_miss);
        return -1;
    }
    orvex_threads_start(0);
    if (orvex_env_flag("ORVEX_NPU", 0)) stage_on_npu(vt, path);
    if (vt->patches == 0) {
        set_why(vt, "image_size %u and patch_size %u give no patch grid", vt->image_size, vt->patch_size);
        return -1;
    }
    return 0;
}

void orvex_vision_close(vision_tower *vt) {
    if (!vt) return;
    if (vt->pool) {
        if (vt->on_npu && orvex_diag()) orvex_pool_report(vt->pool, stderr);
        orvex_pool_fini(vt->pool);
        free(vt->pool);
        vt->pool = NULL;
    }
    free(vt->layer);
    vt->layer = NULL;
    if (vt->opened) gguf_close(&vt->file);
    vt->opened = 0;
    vt->on_npu = 0;
}

const char *orvex_vision_why_not(const vision_tower *vt) {
    if (!vt || !vt->why[0]) return NULL;
    return vt->why;
}

uint32_t orvex_vision_tokens(const vision_tower *vt) {
    if (vt->projector == ORVEX_VISION_PROJ_CLIP) return 1;
    const uint64_t s2 = (uint64_t)vt->scale * vt->scale;
    if (s2 > 1) return (uint32_t)(vt->patches / s2);
    return vt->patches;
}

uint32_t orvex_vision_width(const vision_tower *vt) {
    switch (vt->projector) {
    case ORVEX_VISION_PROJ_CLIP:
        return vt->visual_proj ? u32_sat(count_of(vt->visual_proj)) : 0;
    case ORVEX_VISION_PROJ_IDEFICS3:
        return vt->fc_w ? u32_sat(count_of(vt->fc_w)) : 0;
    default:
        if (vt->mm2_w) return u32_sat(count_of(vt->mm2_w));
        if (vt->mm0_w) return u32_sat(count_of(vt->mm0_w));
        return vt->width;
    }
}

void orvex_vision_describe(const vision_tower *vt, FILE *f) {
    const uint32_t tokens = orvex_vision_tokens(vt), width = orvex_vision_width(vt);
    fprintf(f, "vision tower\n");
    fprintf(f, "  image        %u x %u, patches of %u -> %u x %u = %u\n", vt->image_size, vt->image_size,
            vt->patch_size, vt->grid, vt->grid, vt->patches);
    fprintf(f, "  width        %u, ffn %u, heads %u, layers %u\n", vt->width, vt->ffn, vt->heads, vt->layers);
    if (vt->projector == ORVEX_VISION_PROJ_CLIP) {
        fprintf(f, "  projection   CLIP, the class token pooled to one embedding of %u\n", width);
    } else if (vt->projector == ORVEX_VISION_PROJ_IDEFICS3) {
        fprintf(f, "  projection   idefics3, pixel shuffle by %u so %u patches become %u tokens of %u\n",
                vt->scale, vt->patches, tokens, width);
    } else {
        fprintf(f, "  projection   %s, %u tokens of %u\n",
                vt->projector == ORVEX_VISION_PROJ_MLP ? "mlp" : "unrecognised", tokens, width);
    }
    fprintf(f, "  norm eps     %g, activation %s\n", (double)vt->eps, vt->use_gelu ? "gelu (tanh)" : "gelu quick");
    fprintf(f, "  pixels       mean %.4f %.4f %.4f  std %.4f %.4f %.4f\n", (double)vt->mean[0],
            (double)vt->mean[1], (double)vt->mean[2], (double)vt->std[0], (double)vt->std[1],
            (double)vt->std[2]);
    if (vt->n_miss == 0) {
        fprintf(f, "  complete     every tensor this needs is here\n");
    } else {
        fprintf(f, "  MISSING      %u, under the names this reads:\n", vt->n_miss);
        for (uint32_t i = 0; i < vt->n_miss && i < ORVEX_VISION_MISS_MAX; i++) fprintf(f, "    %s\n", vt->miss[i]);
    }
}

void orvex_vision_normalise(const vision_tower *vt, float *pixels) {
    const size_t plane = (size_t)vt->image_size * vt->image_size;
    for (int c = 0; c < 3; c++) {
        const float m = vt->mean[c];
        const float s = vt->std[c] == 0.0f ? 1.0f : vt->std[c];
        float *p = pixels + (size_t)c * plane;
        for (size_t i = 0; i < plane; i++) p[i] = (p[i] - m) / s;
    }
}
