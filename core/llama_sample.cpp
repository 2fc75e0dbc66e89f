// Turning logits into tokens: greedy choice, and sampling with temperature
// and top-p from a caller-kept xorshift64* state, all in single precision.
#include <math.h>
#include <stdlib.h>

#include "core/llama_forward.h"

int32_t llama_argmax(const float *logits, int32_t n) {
    if (!logits || n < 2) return 0;
    int32_t best = 0;
    for (int32_t i = 1; i < n; i++)
        if (logits[i] > logits[best]) best = i;
    return best;
}

namespace {

struct prob_tok {
    float p;
    int32_t tok;
};

// Larger probability first; equal ones keep their order.
inline bool before(const prob_tok &a, const prob_tok &b) { return a.p > b.p; }

// Stable bottom-up merge sort of n pairs with a scratch of n pairs; returns
// the array that holds the result (a or tmp).
prob_tok *sort_pairs(prob_tok *a, prob_tok *tmp, size_t n) {
    prob_tok *src = a, *dst = tmp;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = lo + width < n ? lo + width : n;
            const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            size_t i = lo, j = mid, k = lo;
            // The right run's element goes first only when strictly before.
            while (i < mid && j < hi) dst[k++] = before(src[j], src[i]) ? src[j++] : src[i++];
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        prob_tok *t = src;
        src = dst;
        dst = t;
    }
    return src;
}

}  // namespace

int32_t llama_sample(const float *logits, int32_t n, uint64_t *state, float temp, float top_p) {
    if (!logits || n <= 0) return 0;
    if (!(temp > 0.0f) || !state) return llama_argmax(logits, n);
    const size_t count = (size_t)n;
    prob_tok *pairs = (prob_tok *)malloc(2 * count * sizeof(prob_tok));
    if (!pairs) return llama_argmax(logits, n);

    float m = logits[0];
    for (size_t i = 1; i < count; i++)
        if (logits[i] > m) m = logits[i];
    float total = 0.0f;
    for (size_t i = 0; i < count; i++) {
        pairs[i].p = expf((logits[i] - m) / temp);
        pairs[i].tok = (int32_t)i;
        total = total + pairs[i].p;
    }
    for (size_t i = 0; i < count; i++) pairs[i].p = pairs[i].p / total;
    const prob_tok *sorted = sort_pairs(pairs, pairs + count, count);

    size_t kept = count;
    if (top_p > 0.0f && top_p < 1.0f) {
        float run = 0.0f;
        for (size_t i = 0; i < count; i++) {
            run = run + sorted[i].p;
            if (run >= top_p) {
                kept = i + 1;
                break;
            }
        }
    }
    float mass = 0.0f;
    for (size_t i = 0; i < kept; i++) mass = mass + sorted[i].p;

    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    const uint64_t u = (x * 0x2545F4914F6CDD1DULL) >> 11;
    const float r = (float)u * 0x1p-53f * mass;

    int32_t tok = sorted[kept - 1].tok;
    float run = 0.0f;
    for (size_t i = 0; i < kept; i++) {
        run = run + sorted[i].p;
        if (r < run) {
            tok = sorted[i].tok;
            break;
        }
    }
    free(pairs);
    return tok;
}
