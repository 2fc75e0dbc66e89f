// Vision tower: the picture encoder of an mmproj GGUF file (patch embedding,
// transformer blocks, CLIP / idefics3 / mlp projector) and its attention.
//
// A tower is opened into a vision_tower in the caller's storage; every
// tensor the forward pass reads is bound by name with a shape check, and
// whatever is missing or mis-shaped is collected for the report. Pictures
// come in as pixel_planes (vision/image.h): 3 x S x S floats, planar, red
// then green then blue, S = the tower's image_size.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/gguf.h"

#define ORVEX_VISION_MISS_MAX 24
#define ORVEX_VISION_MISS_LEN 80
#define ORVEX_VISION_WHY_LEN 160

// Projector kinds.
enum : uint32_t {
    ORVEX_VISION_PROJ_NONE = 0,
    ORVEX_VISION_PROJ_MLP = 1,
    ORVEX_VISION_PROJ_IDEFICS3 = 2,
    ORVEX_VISION_PROJ_CLIP = 3,
};

struct orvex_pool;

// One transformer block's tensors (NULL when absent).
struct vision_layer {
    const gguf_tensor_info *ln1_w, *ln1_b;
    const gguf_tensor_info *q_w, *q_b;
    const gguf_tensor_info *k_w, *k_b;
    const gguf_tensor_info *v_w, *v_b;
    const gguf_tensor_info *o_w, *o_b;
    const gguf_tensor_info *ln2_w, *ln2_b;
    const gguf_tensor_info *ffn_in_w, *ffn_in_b;
    const gguf_tensor_info *ffn_out_w, *ffn_out_b;
};

struct vision_tower {
    gguf_file file;           // the mmproj file (first member)
    uint32_t opened;          // 1 once the file is open
    uint32_t image_size;      // S
    uint32_t patch_size;      // P
    uint32_t width;           // E
    uint32_t ffn;             // F
    uint32_t heads;
    uint32_t layers;
    uint32_t proj_dim;        // 0 when absent
    uint32_t grid;            // S / P (0 unless both are non-zero)
    uint32_t patches;         // grid x grid (saturated at the u32 maximum)
    uint32_t scale;           // idefics3 pixel-shuffle factor s; 1 otherwise; 0 unknown
    uint32_t use_gelu;        // 1 GELU (tanh form), 0 quick GELU
    float eps;
    float mean[3], std[3];
    uint32_t projector;       // ORVEX_VISION_PROJ_*

    const gguf_tensor_info *patch_w, *patch_b;
    const gguf_tensor_info *pos_embd;
    const gguf_tensor_info *pre_ln_w, *pre_ln_b;
    const gguf_tensor_info *post_ln_w, *post_ln_b;
    const gguf_tensor_info *mm0_w, *mm2_w, *mm0_b, *mm2_b;
    const gguf_tensor_info *fc_w, *fc_b;
    const gguf_tensor_info *class_embd;
    const gguf_tensor_info *visual_proj;

    vision_layer *layer;      // `layers` records (heap, owned)

    char miss[ORVEX_VISION_MISS_MAX][ORVEX_VISION_MISS_LEN];
    uint32_t n_miss;
    char why[ORVEX_VISION_WHY_LEN];  // empty while there is no failure

    // The tower's own NPU weight pool (heap, owned; NULL unless ORVEX_NPU
    // was on at open and its engine opened) and its flag: 1 when the
    // products of more than one row go to the pool.
    orvex_pool *pool;
    uint32_t on_npu;
};

// Opens and binds the tower at `path`. 0, or -1 with the reason in
// orvex_vision_why_not; in both cases orvex_vision_close must follow.
int orvex_vision_open(vision_tower *vt, const char *path);
// Releases what the record holds (the NPU pool too, after its report when
// diagnostics are on); safe after a failed open and on a cleared record.
void orvex_vision_close(vision_tower *vt);
// The tower's weight-cache stamp: the open file's size and modification
// time, then width, ffn, layers and projection dim. 0, or -1 when the file
// cannot be looked at or the stamp does not fit.
int orvex_vision_stamp(const vision_tower *vt, char *buf, size_t size);
// The failure text, or NULL when there is none.
const char *orvex_vision_why_not(const vision_tower *vt);
// The tower report.
void orvex_vision_describe(const vision_tower *vt, FILE *file);
// Number of output embeddings and the width of each.
uint32_t orvex_vision_tokens(const vision_tower *vt);
uint32_t orvex_vision_width(const vision_tower *vt);
// (x - mean[c]) / std[c] over the three planes, in place.
void orvex_vision_normalise(const vision_tower *vt, float *pixels);

// The forward pass: normalised pixel planes in, tokens x width floats out.
// 0, or -1 (nothing useful in `out`) for a tower that cannot run or a
// buffer that does not allocate.
int orvex_vision_encode(const vision_tower *vt, const float *pixels, float *out);
// The process-wide stage table, when ORVEX_STAGES recorded any time.
void orvex_vision_stages(FILE *file);
// Developer hook (process-wide): while fn is set, every product the NPU
// would take (more than one row through a matrix of at most two
// dimensions) is handed to fn instead, on or off the NPU. fn writes `rows`
// output rows at w's own row length and returns 0 (the bias is then added),
// or -1 to leave the product to the CPU path. NULL removes it. Tests feed a
// reference of the NPU's numerics through it.
typedef int (*orvex_vision_rows_fn)(void *ctx, const gguf_tensor_info *w, const float *X, uint32_t rows, float *Y);
void orvex_vision_rows_hook(orvex_vision_rows_fn fn, void *ctx);

// Self-attention over n rows of `width` floats (row stride `width`) for
// every head, no mask: out[i] (head h columns) = softmax over j of
// scale x Q[i].K[j] times V[j]. 0, or -1 when the sizes are out of range
// or the scratch does not allocate (then nothing is written).
int orvex_vision_attention(const float *Q, const float *K, const float *V, float *out, uint32_t n,
                           uint32_t width, uint32_t heads, float scale);
// Tuning: query rows per block (ORVEX_VATTN_QB, default 64), key rows per
// tile (ORVEX_VATTN_KT, default 16), fused online-softmax kernel
// (ORVEX_VATTN_FUSED, default on) and the schedule (ORVEX_VATTN_SCHED:
// 0 flat, 1 headwise, 2 share, the default). Each is read from the
// environment on first use; the setters override it and return what they
// stored.
uint32_t orvex_vision_attn_qb(void);
uint32_t orvex_vision_attn_qb_set(uint32_t v);
uint32_t orvex_vision_attn_kt(void);
uint32_t orvex_vision_attn_kt_set(uint32_t v);
int orvex_vision_attn_fused(void);
int orvex_vision_attn_fused_set(int flag);
int orvex_vision_attn_sched_get(void);
int orvex_vision_attn_sched_set(int s);
const char *orvex_vision_attn_sched_name(int s);
