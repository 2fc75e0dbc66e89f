// The text half of a two-tower CLIP file: opening and binding the text
// tower, the CLIP tokenizer (lower-casing, a small pre-tokenizer and
// byte-level BPE merged by vocabulary id), the text encoder and the cosine
// of two embeddings.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/gguf.h"

#define ORVEX_CLIP_MISSES 24
#define ORVEX_CLIP_MISS_LEN 80
#define ORVEX_CLIP_WHY_LEN 160

struct clip_text_layer {
    const gguf_tensor_info *ln1_w, *ln1_b;
    const gguf_tensor_info *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b;
    const gguf_tensor_info *ln2_w, *ln2_b;
    const gguf_tensor_info *ffn_down_w, *ffn_down_b;  // widening: E in, F out
    const gguf_tensor_info *ffn_up_w, *ffn_up_b;      // narrowing: F in, E out
};

struct clip_text {
    gguf_file file;           // first member
    int32_t opened;
    uint32_t width;           // E
    uint32_t ffn_width;       // F
    uint32_t heads;
    uint32_t layers;
    uint32_t context;         // most ids one encoding takes
    uint32_t projection;      // width of the text embedding
    int32_t use_gelu;         // 1 tanh GELU, 0 quick GELU
    float eps;
    const gguf_tensor_info *token_embd, *position_embd, *post_ln_w, *post_ln_b, *text_projection;
    clip_text_layer *layer;   // [layers], owned
    char **vocab;             // [n_vocab], owned NUL-terminated copies
    uint32_t n_vocab;
    int32_t start_id;
    int32_t end_id;
    char misses[ORVEX_CLIP_MISSES][ORVEX_CLIP_MISS_LEN];
    uint32_t n_missing;
    char why[ORVEX_CLIP_WHY_LEN];
};

// Opens the text tower of the GGUF file at path into ct (zeroed first).
// 0, or -1 with the reason in orvex_clip_text_why_not; in both cases
// orvex_clip_text_close must follow. The vocabulary hash belongs to the
// process: one text tower is open at a time.
int orvex_clip_text_open(clip_text *ct, const char *path);
void orvex_clip_text_close(clip_text *ct);
const char *orvex_clip_text_why_not(const clip_text *ct);
void orvex_clip_text_describe(const clip_text *ct, FILE *out);

// The CLIP ids of text, start and end markers included, at most max of
// them; -1 when max is 2 or less or memory runs out. *nonascii (when given)
// says whether the text held a byte of 0x80 or more.
int orvex_clip_tokenize(const clip_text *ct, const char *text, int *ids, int max, int *nonascii);

// The text embedding (projection floats) of n ids. -1 when the tower is not
// open or incomplete, n is 0 or above context, an id is not a row of the
// token embedding, the head count does not divide the width, or memory runs
// out.
int orvex_clip_encode_text(const clip_text *ct, const int *ids, uint32_t n, float *out);

// Cosine similarity of two vectors of n floats; 0 for n = 0 or a zero vector.
float orvex_cosine(const float *a, const float *b, uint32_t n);
