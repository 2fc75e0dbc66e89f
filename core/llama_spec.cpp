// Prompt-lookup speculation: drafting from the token history, verification
// in one batched pass, acceptance by the verified greedy choice.
#include "core/llama_spec.h"

#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/llama_batch.h"
#include "core/llama_forward.h"

int llama_spec_init(llama_spec *spec, const llama_model *model, int k, int cap) {
    if (!spec) return -1;
    // The record is cleared before the model is checked, so a failed init leaves NULL arrays and
    // llama_spec_free can still be called on it.
    memset(spec, 0, sizeof *spec);
    if (!model) return -1;
    if (k <= 0) k = 1;
    if (k > 5) k = 5;
    if (cap < 0) cap = 0;
    const uint64_t n_vocab = model->n_vocab;
    size_t floats = 0;
    // k + 2 rows are enough for any draft: four drafts are padded to 4 + 2 = 6 rows, and five need
    // only 5 + 1 = 6 of the 7 reserved.
    if (__builtin_mul_overflow((size_t)n_vocab, (size_t)(k + 2), &floats) ||
        floats > SIZE_MAX / sizeof(float))
        return -1;
    // A size of zero is raised to one byte, because malloc(0) may return NULL and would then look
    // like a failed allocation.
    int32_t *hist = (int32_t *)malloc(cap > 0 ? (size_t)cap * sizeof(int32_t) : 1);
    float *logits = (float *)malloc(floats > 0 ? floats * sizeof(float) : 1);
    if (!hist || !logits) {
        free(hist);
        free(logits);
        return -1;
    }
    spec->k = k;
    spec->ngram = 3;
    spec->n_vocab = n_vocab;
    spec->cap = cap;
    spec->hist = hist;
    spec->logits = logits;
    spec->junk = orvex_env_flag("ORVEX_SPEC_JUNK", 0);
    return 0;
}

void llama_spec_free(llama_spec *spec) {
    if (!spec) return;
    free(spec->hist);
    free(spec->logits);
    memset(spec, 0, sizeof *spec);
}

void llama_spec_push(llama_spec *spec, int32_t token) {
    if (!spec || !spec->hist || spec->count >= spec->cap) return;
    spec->hist[spec->count++] = token;
}

void llama_spec_reset(llama_spec *spec) {
    if (spec) spec->count = 0;
}

int llama_spec_draft(const llama_spec *spec, int limit, int32_t *drafts) {
    if (!spec || !drafts) return 0;
    int kk = spec->k < limit ? spec->k : limit;
    if (kk > 5) kk = 5;
    if (kk <= 0) return 0;
    const int32_t count = spec->count;
    if (spec->junk) {
        if (spec->n_vocab == 0 || spec->n_vocab > UINT32_MAX) return 0;
        // The arithmetic is unsigned so that it wraps instead of overflowing. With an empty
        // history the drafts are 17, 7936 and 15855, each taken modulo the vocabulary size.
        const uint32_t e = (uint32_t)count * 104729u + 17u;
        for (int j = 0; j < kk; j++) drafts[j] = (int32_t)((e + 7919u * (uint32_t)j) % (uint32_t)spec->n_vocab);
        return kk;
    }
    const int32_t *h = spec->hist;
    if (!h) return 0;
    // Longer suffixes are tried first. With history 5 6 7 8 5 6 7 the pattern for i = 3 starts at
    // index 4, matches again at g = 0, and the draft is 8 5 6 7, cut to kk.
    for (int32_t i = spec->ngram; i >= 1; i--) {
        if (count <= i) continue;
        const int32_t *pat = h + count - i;
        // The most recent earlier occurrence first; it may overlap the
        // pattern itself.
        for (int32_t g = count - 1 - i; g >= 0; g--) {
            if (h[g] != pat[0] || memcmp(h + g, pat, (size_t)i * sizeof(int32_t)) != 0) continue;
            // At least 1, since g stops at count - 1 - i. A match close to the end gives a short
            // draft rather than reading past the history.
            const int32_t after = count - (g + i);
            const int d = after < kk ? (int)after : kk;
            memcpy(drafts, h + g + i, (size_t)d * sizeof(int32_t));
            return d;
        }
    }
    return 0;
}

int llama_spec_batch(int32_t token, const int32_t *drafts, int d, int32_t *batch) {
    batch[0] = token;
    for (int j = 0; j < d; j++) batch[1 + j] = drafts[j];
    int len = d + 1;
    if (d > 0 && d % 2 == 0) batch[len++] = drafts[d - 1];  // evaluated, its logits unused
    return len;
}

// The plain step: one llama_forward at n_past.
static int plain_step(llama_spec *spec, llama_state *s, int32_t token, int32_t *out, int max_out) {
    const float *logits = llama_forward(s, token, s->n_past);
    if (!logits) return -1;
    spec->passes++;
    spec->plain++;
    if (max_out <= 0) return 0;
    out[0] = llama_argmax(logits, (int32_t)spec->n_vocab);
    return 1;
}

int llama_spec_step(llama_spec *spec, llama_state *s, llama_model *m, int32_t token, int32_t *out, int max_out) {
    if (!spec || !s || !m || (!out && max_out > 0)) return -1;
    const int32_t saved = s->n_past;
    llama_spec_push(spec, token);
    // A token outside the vocabulary or a record made for another vocabulary size takes the plain
    // step, because the row offsets below depend on n_vocab.
    if (spec->refused || !spec->logits || spec->n_vocab != m->n_vocab || token < 0 ||
        (uint64_t)token >= spec->n_vocab)
        return plain_step(spec, s, token, out, max_out);

    // Every accepted draft must fit in out together with the token after
    // it, so the draft takes at most max_out - 1 tokens.
    int32_t drafts[5];
    int d = llama_spec_draft(spec, max_out - 1, drafts);
    // A token outside the vocabulary (pushed by the caller) ends the draft:
    // the batched pass would refuse the whole batch for it.
    for (int j = 0; j < d; j++)
        if (drafts[j] < 0 || (uint64_t)drafts[j] >= spec->n_vocab) d = j;
    // Padding can add a row, so the last position used may be saved + d + 1. The test keeps that
    // position below n_ctx.
    if (d <= 0 || (int64_t)saved + 1 + d >= (int64_t)s->n_ctx) return plain_step(spec, s, token, out, max_out);

    int32_t batch[LLAMA_SPEC_MAX_ROWS];
    const int len = llama_spec_batch(token, drafts, d, batch);
    if (llama_verify_batch(s, m, batch, len, saved, spec->logits) != 0) {
        const char *why = llama_batch_why_not();
        fprintf(stderr, "orvex: speculation is off -- the batched forward refused this model (%s)\n",
                why ? why : "the batched pass failed");
        spec->refused = 1;
        // The plain step evaluates at s->n_past, so the position from before the batch must be
        // back in place first.
        s->n_past = saved;
        return plain_step(spec, s, token, out, max_out);
    }

    // Row i's greedy choice checks draft i (row 0 belongs to the token).
    const size_t V = (size_t)spec->n_vocab;
    // Acceptance stops at the first mismatch: the rows after it were computed from a token that
    // greedy decoding would not have chosen.
    int a = 0;
    while (a < d && llama_argmax(spec->logits + (size_t)a * V, (int32_t)V) == drafts[a]) a++;

    // The draft was limited to max_out - 1 tokens, so c equals a here and the token chosen by row
    // a still fits behind the accepted ones.
    int c = a < max_out ? a : max_out;
    for (int j = 0; j < c; j++) out[j] = drafts[j];
    if (c < max_out) out[c++] = llama_argmax(spec->logits + (size_t)a * V, (int32_t)V);
    // Counts the token and the accepted drafts only. With saved = 10, d = 3 and a = 2 the position
    // becomes 13, three tokens are returned, and the next step evaluates the third at 13, where
    // the rejected draft had been.
    s->n_past = saved + 1 + a;
    // The last output is pushed by the next step as its token.
    for (int j = 0; j + 1 < c; j++) llama_spec_push(spec, out[j]);
    spec->passes++;
    spec->drafted += (uint64_t)d;
    spec->accepted += (uint64_t)a;
    spec->committed += (uint64_t)c;
    return c;
}

void llama_spec_report(const llama_spec *spec, FILE *file) {
    if (!spec || !file) return;
    const unsigned long long tokens = (unsigned long long)(spec->plain + spec->committed);
    fprintf(file,
            "[spec k=%d: %llu passes, %llu plain, %llu speculative; drafted %llu, accepted %llu (%.0f%%), "
            "committed %llu; %.2f tok/pass%s%s]\n",
            spec->k, (unsigned long long)spec->passes, (unsigned long long)spec->plain,
            (unsigned long long)(spec->passes - spec->plain), (unsigned long long)spec->drafted,
            (unsigned long long)spec->accepted,
            spec->drafted ? 100.0 * (double)spec->accepted / (double)spec->drafted : 0.0, tokens,
            spec->passes ? (double)tokens / (double)spec->passes : 0.0,
            spec->refused ? ", REFUSED by the batched forward" : "", spec->junk ? ", JUNK drafts (control)" : "");
}
