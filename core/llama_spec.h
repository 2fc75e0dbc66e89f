// Prompt-lookup speculation for greedy decoding: the last few tokens are
// looked up earlier in the conversation, what followed them then is taken
// as a guess of what follows now, and up to five guessed tokens are checked
// in one batched pass. The greedy choice always comes from the verified
// logits, so the tokens are those of plain greedy steps; a wrong guess costs
// only the wasted rows.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/llama.h"

// The speculation record, in the caller's storage: llama_spec_init fills it,
// llama_spec_free empties it. It lives beside one llama_state.
struct llama_spec {
    int32_t k;           // draft length limit, 1 to 5
    int32_t ngram;       // longest suffix searched, 3
    int32_t refused;     // 1 once the batched pass refused: every later step is plain
    int32_t junk;        // 1: drafts are fixed pseudo-random tokens (ORVEX_SPEC_JUNK)
    uint64_t n_vocab;    // the model's vocabulary size
    int32_t *hist;       // the tokens in the order of their positions
    int32_t count;       // tokens in hist
    int32_t cap;         // capacity of hist; a push into a full history is dropped
    float *logits;       // verification output, n_vocab x (k + 2) floats
    uint64_t passes;     // verification passes plus plain steps
    uint64_t plain;      // plain steps
    uint64_t drafted;    // draft tokens submitted to verification
    uint64_t accepted;   // draft tokens accepted
    uint64_t committed;  // tokens returned by verification passes
};

// Rows of the longest verification batch: the token, five drafts, made even.
#define LLAMA_SPEC_MAX_ROWS 6

// Clears the record, clamps k to 1 .. 5, sets ngram 3, n_vocab from the
// model and the history's capacity (a negative cap counts as 0), allocates
// the history and the verification logits and reads ORVEX_SPEC_JUNK
// (orvex_env_flag, default off). 0, or -1 (a NULL record or model, or an
// allocation failure) with the record all zero.
int llama_spec_init(llama_spec *spec, const llama_model *model, int k, int cap);
// Frees both arrays and zeroes the record; NULL is accepted.
void llama_spec_free(llama_spec *spec);
// Appends a token to the history when it has room, else does nothing.
void llama_spec_push(llama_spec *spec, int32_t token);
// Empties the history for a new sequence (counters and latch are kept).
void llama_spec_reset(llama_spec *spec);

// The draft for the history as it stands: up to `limit` tokens (at most k)
// into drafts, returned as their number, 0 when there is none. With junk
// drafts, `limit` fixed pseudo-random tokens; otherwise what followed the
// most recent earlier occurrence of the longest matching suffix (ngram
// tokens down to 1).
int llama_spec_draft(const llama_spec *spec, int limit, int32_t *drafts);
// The verification batch [token, drafts...] into batch (room for
// LLAMA_SPEC_MAX_ROWS when d <= 5): an even draft count repeats its last
// draft once, so the length returned (d + 1 or d + 2) is even.
int llama_spec_batch(int32_t token, const int32_t *drafts, int d, int32_t *batch);

// Evaluates `token` at the state's position n_past and writes the tokens
// that follow it, greedily, to out: returns their number, 1 or more (0 only
// when max_out <= 0: the token is then evaluated and nothing written), or
// -1 when the position is past the context (or a NULL argument). The last
// output is the next token to hand to the following step; the others are
// evaluated already. Drafts are cut to max_out - 1 tokens, so every draft
// that verification accepts can be returned; max_out <= 1 gives plain
// steps. On return n_past is the position after the last evaluated output.
int llama_spec_step(llama_spec *spec, llama_state *state, llama_model *model, int32_t token, int32_t *out,
                    int max_out);
// One line of counters on `file`.
void llama_spec_report(const llama_spec *spec, FILE *file);
