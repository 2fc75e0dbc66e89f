// CLIP text tower: opening, binding, the report and the tokenizer.
#include "clip/clip.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

// The vocabulary hash, one per process (one text tower open at a time).
struct vslot {
    // Borrowed from the vocab array of the tower that built the table, so the table must not be
    // searched once those strings are freed.
    const char *text;  // NULL: empty slot
    int32_t id;
};
static vslot *vtab = NULL;
// Slot count minus one. The count is a power of two, so masking a hash gives a slot index.
static uint32_t vmask = 0;

static const char *const contract[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};

// One symbol per byte of a piece, so this must stay at least PIECE_MAX or bpe_word would cut a
// long piece short.
#define SYM_MAX 263
#define SYM_LEN 71   // bytes of one symbol, the NUL not counted
#define PIECE_MAX 255

static uint32_t fnv1a(const char *s) {
    uint32_t h = 0x811c9dc5u;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

// Linear probing from the hashed slot until the text matches or an empty slot ends the search.
// build_hash keeps at least half the slots empty, so a search for an absent text stops. Without a
// table every lookup gives -1.
static int vlookup(const char *text) {
    if (!vtab) return -1;
    uint32_t i = fnv1a(text) & vmask;
    while (vtab[i].text) {
        if (strcmp(vtab[i].text, text) == 0) return vtab[i].id;
        i = (i + 1) & vmask;
    }
    return -1;
}

// Records one formatted reason. The count stops at ORVEX_CLIP_MISSES along with the list, so
// n_missing can be lower than the real number of problems, but it is nonzero whenever there was
// one.
static void miss(clip_text *ct, const char *fmt, ...) {
    if (ct->n_missing >= ORVEX_CLIP_MISSES) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ct->misses[ct->n_missing], ORVEX_CLIP_MISS_LEN, fmt, ap);
    va_end(ap);
    ct->n_missing++;
}

// Folds a tensor to two extents: outer is the last one, inner the product of those before it. A
// one-dimensional tensor of 512 becomes 1x512, which is why vectors are bound with inner 1. An
// overflowing product saturates, so it can't wrap round to a width that would match.
static void tensor_shape(const gguf_tensor_info *t, uint64_t *inner, uint64_t *outer) {
    const uint32_t nd = t->n_dims ? (t->n_dims > 4 ? 4 : t->n_dims) : 1;
    uint64_t in = 1;
    for (uint32_t d = 0; d + 1 < nd; d++) {
        if (__builtin_mul_overflow(in, t->extent[d], &in)) in = UINT64_MAX;
    }
    *inner = in;
    *outer = t->extent[nd - 1];
}

// A vector tensor is asked for with inner 1: a two-dimensional tensor whose
// last extent happens to match would otherwise be read past its end.
static const gguf_tensor_info *bind(clip_text *ct, const char *pattern, int layer, int optional,
                                    uint64_t inner, uint64_t outer) {
    char name[GGUF_NAME_MAX];
    if (layer >= 0) snprintf(name, sizeof name, pattern, layer);
    else snprintf(name, sizeof name, "%s", pattern);
    const gguf_tensor_info *t = gguf_tensor(&ct->file, name);
    if (!t) {
        // Optional excuses only absence. An optional tensor that is present with the wrong shape
        // still counts as a miss below.
        if (!optional) miss(ct, "%s", name);
        return NULL;
    }
    uint64_t in, out;
    tensor_shape(t, &in, &out);
    // A wanted extent of 0 means that it is not checked, as with the row count of the token
    // embedding.
    if ((inner && in != inner) || (outer && out != outer)) {
        miss(ct, "%s is %llux%llu, wanted %llux%llu", name, (unsigned long long)in, (unsigned long long)out,
             (unsigned long long)inner, (unsigned long long)outer);
        return NULL;
    }
    return t;
}

static void set_why(clip_text *ct, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ct->why, sizeof ct->why, fmt, ap);
    va_end(ap);
}

static void free_vtab(void) {
    free(vtab);
    vtab = NULL;
    vmask = 0;
}

static void build_hash(const clip_text *ct) {
    free_vtab();
    // At least two slots per token, rounded up to a power of two: 49408 tokens need 98816, which
    // gives 131072 slots and a mask of 131071. An empty vocabulary still gets one empty slot,
    // enough to end a lookup.
    uint64_t slots = 1;
    while (slots < 2 * (uint64_t)ct->n_vocab) slots <<= 1;
    // The mask is 32 bits wide; a larger table would not be reachable.
    if (slots > ((uint64_t)1 << 32) || slots > SIZE_MAX / sizeof(vslot)) return;
    vtab = (vslot *)calloc(slots, sizeof(vslot));
    if (!vtab) return;
    vmask = (uint32_t)(slots - 1);
    for (uint32_t id = 0; id < ct->n_vocab; id++) {
        // Equal texts are not merged. The later one lands further along the probe path, so a
        // lookup returns the lowest id.
        uint32_t i = fnv1a(ct->vocab[id]) & vmask;
        while (vtab[i].text) i = (i + 1) & vmask;
        vtab[i].text = ct->vocab[id];
        vtab[i].id = (int32_t)id;
    }
}

// 0 when the vocabulary was copied (the hash and markers follow), -1 after a miss.
static int load_vocab(clip_text *ct) {
    const gguf_kv *kv = gguf_find(&ct->file, "tokenizer.ggml.tokens");
    if (!kv || kv->type != GGUF_TYPE_ARRAY || kv->arr_type != GGUF_TYPE_STRING) {
        miss(ct, "tokenizer.ggml.tokens (a key, not a tensor)");
        return -1;
    }
    ct->n_vocab = (uint32_t)kv->arr_count;
    ct->vocab = (char **)calloc(ct->n_vocab ? ct->n_vocab : 1, sizeof(char *));
    if (!ct->vocab) {
        ct->n_vocab = 0;
        miss(ct, "the vocabulary would not load");
        return -1;
    }
    // The reader has checked every string of the array against the mapping.
    const unsigned char *p = (const unsigned char *)kv->arr_data;
    // Each string is stored as an 8 byte length followed by its bytes, with no terminator. The
    // length can sit at any alignment, hence the memcpy.
    for (uint32_t i = 0; i < ct->n_vocab; i++) {
        uint64_t len;
        memcpy(&len, p, 8);
        p += 8;
        char *s = len < SIZE_MAX ? (char *)malloc((size_t)len + 1) : NULL;
        if (!s) {
            // The entries not reached are still NULL from calloc, so the close can free all
            // n_vocab of them.
            miss(ct, "the vocabulary would not load");
            return -1;
        }
        memcpy(s, p, (size_t)len);
        s[len] = 0;
        ct->vocab[i] = s;
        p += len;
    }
    return 0;
}

// Returns 0 when every required piece was bound, else -1 with the reason in why. Misses are
// gathered rather than returned at once, so one attempt can report several. A failed open releases
// nothing itself: what it had built stays in ct for orvex_clip_text_close.
int orvex_clip_text_open(clip_text *ct, const char *path) {
    memset(ct, 0, sizeof *ct);
    // The memset left 0 here, which is a valid descriptor.
    ct->file.fd = -1;
    ct->start_id = -1;
    ct->end_id = -1;
    if (gguf_open(&ct->file, path) != 0) {
        set_why(ct, "%s will not open as a gguf", path);
        return -1;
    }
    ct->opened = 1;
    uint32_t has = 0;
    if (gguf_get_u32(&ct->file, "clip.has_text_encoder", &has) != 0 || has == 0) {
        set_why(ct,
                "%s has no text encoder. An mmproj for a language model carries the vision half only; a two "
                "tower CLIP carries both",
                path);
        return -1;
    }
    if (gguf_get_u32(&ct->file, "clip.text.embedding_length", &ct->width) != 0 ||
        gguf_get_u32(&ct->file, "clip.text.feed_forward_length", &ct->ffn_width) != 0 ||
        gguf_get_u32(&ct->file, "clip.text.block_count", &ct->layers) != 0 ||
        gguf_get_u32(&ct->file, "clip.text.attention.head_count", &ct->heads) != 0)
        miss(ct, "one of clip.text.{embedding_length, feed_forward_length, block_count, head_count}");
    else if (ct->heads == 0)
        miss(ct, "clip.text.attention.head_count is 0");
    // The defaults go in before the reads and the results are ignored, so an absent key relies on
    // the reader leaving the value alone. The projection defaults to the width, so it has to come
    // after the width is read.
    ct->context = 77;
    gguf_get_u32(&ct->file, "clip.text.context_length", &ct->context);
    ct->projection = ct->width;
    gguf_get_u32(&ct->file, "clip.text.projection_dim", &ct->projection);
    ct->eps = 1e-5f;
    gguf_get_f32(&ct->file, "clip.text.attention.layer_norm_epsilon", &ct->eps);
    uint32_t g = 1;
    // Only a key that is present and 0 turns this off.
    ct->use_gelu = (gguf_get_u32(&ct->file, "clip.use_gelu", &g) != 0 || g != 0) ? 1 : 0;

    if (load_vocab(ct) == 0) {
        build_hash(ct);
        ct->start_id = vlookup("<|startoftext|>");
        ct->end_id = vlookup("<|endoftext|>");
        if (ct->start_id < 0 || ct->end_id < 0) miss(ct, "the start and end of text markers are not in the vocabulary");
    }

    // If the width could not be read, E is 0 and bind skips those checks, so one missing key does
    // not also report every tensor's shape.
    const uint64_t E = ct->width, F = ct->ffn_width;
    ct->token_embd = bind(ct, "t.token_embd.weight", -1, 0, E, 0);
    ct->position_embd = bind(ct, "t.position_embd.weight", -1, 0, E, ct->context);
    ct->post_ln_w = bind(ct, "t.post_ln.weight", -1, 0, 1, E);
    ct->post_ln_b = bind(ct, "t.post_ln.bias", -1, 1, 1, E);
    ct->text_projection = bind(ct, "text_projection.weight", -1, 0, E, ct->projection);
    if (ct->layers > 0) {
        ct->layer = (clip_text_layer *)calloc(ct->layers, sizeof(clip_text_layer));
        if (!ct->layer) {
            set_why(ct, "%u layers will not allocate", ct->layers);
            return -1;
        }
        for (uint32_t l = 0; l < ct->layers; l++) {
            clip_text_layer *L = &ct->layer[l];
            const int i = (int)l;
            L->ln1_w = bind(ct, "t.blk.%d.ln1.weight", i, 0, 1, E);
            L->ln1_b = bind(ct, "t.blk.%d.ln1.bias", i, 1, 1, E);
            L->q_w = bind(ct, "t.blk.%d.attn_q.weight", i, 0, E, E);
            L->q_b = bind(ct, "t.blk.%d.attn_q.bias", i, 1, 1, E);
            L->k_w = bind(ct, "t.blk.%d.attn_k.weight", i, 0, E, E);
            L->k_b = bind(ct, "t.blk.%d.attn_k.bias", i, 1, 1, E);
            L->v_w = bind(ct, "t.blk.%d.attn_v.weight", i, 0, E, E);
            L->v_b = bind(ct, "t.blk.%d.attn_v.bias", i, 1, 1, E);
            L->o_w = bind(ct, "t.blk.%d.attn_out.weight", i, 0, E, E);
            L->o_b = bind(ct, "t.blk.%d.attn_out.bias", i, 1, 1, E);
            L->ln2_w = bind(ct, "t.blk.%d.ln2.weight", i, 0, 1, E);
            L->ln2_b = bind(ct, "t.blk.%d.ln2.bias", i, 1, 1, E);
            // Here down goes from E to F and up from F back to E. With E 512 and F 2048, ffn_down
            // is 512x2048 and its bias has 2048 values.
            L->ffn_down_w = bind(ct, "t.blk.%d.ffn_down.weight", i, 0, E, F);
            L->ffn_down_b = bind(ct, "t.blk.%d.ffn_down.bias", i, 1, 1, F);
            L->ffn_up_w = bind(ct, "t.blk.%d.ffn_up.weight", i, 0, F, E);
            L->ffn_up_b = bind(ct, "t.blk.%d.ffn_up.bias", i, 1, 1, E);
            // The list is full and the open will fail anyway. Stopping also keeps a huge block
            // count in a damaged file from being walked to its end.
            if (ct->n_missing >= ORVEX_CLIP_MISSES) break;
        }
    }
    if (ct->n_missing != 0) {
        set_why(ct, "%u of the text tower's pieces are not in this file under the names this reads", ct->n_missing);
        return -1;
    }
    ct->why[0] = 0;
    return 0;
}

// Also valid after a failed open, because that starts by zeroing ct. The pointers, counts and the
// opened flag are reset, so a second close frees nothing twice.
void orvex_clip_text_close(clip_text *ct) {
    if (ct->vocab) {
        for (uint32_t i = 0; i < ct->n_vocab; i++) free(ct->vocab[i]);
        free(ct->vocab);
    }
    ct->vocab = NULL;
    ct->n_vocab = 0;
    free(ct->layer);
    ct->layer = NULL;
    free_vtab();
    if (ct->opened) gguf_close(&ct->file);
    ct->opened = 0;
}

const char *orvex_clip_text_why_not(const clip_text *ct) {
    return ct->why[0] ? ct->why : NULL;
}

void orvex_clip_text_describe(const clip_text *ct, FILE *out) {
    fprintf(out, "text tower\n");
    fprintf(out, "  width        %u, ffn %u, heads %u, layers %u\n", ct->width, ct->ffn_width, ct->heads, ct->layers);
    fprintf(out, "  context      %u, projection to %u\n", ct->context, ct->projection);
    fprintf(out, "  vocabulary   %u, start %d, end %d\n", ct->n_vocab, ct->start_id, ct->end_id);
    if (ct->n_missing == 0) {
        fprintf(out, "  complete     every piece this needs is here\n");
    } else {
        fprintf(out, "  MISSING      %u:\n", ct->n_missing);
        const uint32_t n = ct->n_missing < ORVEX_CLIP_MISSES ? ct->n_missing : ORVEX_CLIP_MISSES;
        for (uint32_t i = 0; i < n; i++) fprintf(out, "    %s\n", ct->misses[i]);
    }
}

// The GPT-2 byte-to-unicode code point of byte b.
static uint32_t byte_code(unsigned char b) {
    // Visible bytes keep their own value. The other 68 are numbered upwards from 256 in byte
    // order: 0x00 to 0x20 give 256 to 288 (a newline is 266), 0x7f to 0xa0 give 289 to 322, and
    // 0xad gives 323.
    if ((b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae)) return b;
    if (b <= 0x20) return 256u + b;
    if (b <= 0xa0) return 256u + 33u + (b - 0x7fu);
    return 323u;  // 0xad
}

struct bpe_sym {
    char s[SYM_LEN + 1];
    uint32_t len;
};

// Splits one piece into byte symbols, merges neighbours while the joined text is in the
// vocabulary, then writes at most max ids and returns how many. Each pass looks up every remaining
// pair, so a 255 byte piece can take 254 passes and 32385 lookups.
static int bpe_word(const char *word, uint32_t wlen, int *ids, int max) {
    bpe_sym sym[SYM_MAX];
    uint32_t n = 0;
    for (uint32_t i = 0; i < wlen && n < SYM_MAX; i++) {
        const uint32_t c = byte_code((unsigned char)word[i]);
        bpe_sym *y = &sym[n++];
        if (c < 0x80) {
            y->s[0] = (char)c;
            y->len = 1;
        } else {
            // Two UTF-8 bytes are enough, since the largest code is 323: it becomes 0xc5 0x83.
            y->s[0] = (char)(0xc0 | (c >> 6));
            y->s[1] = (char)(0x80 | (c & 0x3f));
            y->len = 2;
        }
        y->s[y->len] = 0;
    }
    if (n == 0) return 0;
    {
        static const char tail[] = "</w>";
        bpe_sym *y = &sym[n - 1];
        // The end of word mark belongs to the last symbol before any merging, so a final "a" is
        // looked up as "a</w>", a different token from "a" inside a word.
        for (uint32_t k = 0; k < 4 && y->len < SYM_LEN; k++) y->s[y->len++] = tail[k];
        y->s[y->len] = 0;
    }
    char joined[2 * SYM_LEN + 1];
    while (n > 1) {
        // The token id serves as the merge rank: the lowest id among all the joinable pairs wins,
        // and the leftmost pair on a tie. If "ab" is 500 and "bc</w>" is 600, then "abc" first
        // becomes "ab", "c</w>".
        int best = -1;
        uint32_t at = 0;
        for (uint32_t i = 0; i + 1 < n; i++) {
            // This limit also covers the merge below, which appends in place to a buffer of
            // SYM_LEN + 1 bytes.
            if (sym[i].len + sym[i + 1].len > SYM_LEN) continue;
            memcpy(joined, sym[i].s, sym[i].len);
            memcpy(joined + sym[i].len, sym[i + 1].s, sym[i + 1].len + 1);
            const int id = vlookup(joined);
            if (id >= 0 && (best < 0 || id < best)) {
                best = id;
                at = i;
            }
        }
        if (best < 0) break;
        memcpy(sym[at].s + sym[at].len, sym[at + 1].s, sym[at + 1].len + 1);
        sym[at].len += sym[at + 1].len;
        // Closes the gap left by the right half. Since at is at most n - 2, the count can't go
        // below zero, and it is 0 when the last pair was merged.
        memmove(&sym[at + 1], &sym[at + 2], (size_t)(n - at - 2) * sizeof(bpe_sym));
        n--;
    }
    int w = 0;
    for (uint32_t i = 0; i < n && w < max; i++) {
        // A symbol that is not in the vocabulary is dropped without an id.
        const int id = vlookup(sym[i].s);
        if (id >= 0) ids[w++] = id;
    }
    return w;
}

static int is_space(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
static int is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
static int is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Writes the start marker, the tokens and the end marker, and returns the count with both markers
// included. It returns -1 if max leaves no room for a token between them or memory runs out.
// Entries of ids past the returned count are not touched.
int orvex_clip_tokenize(const clip_text *ct, const char *text, int *ids, int max, int *nonascii) {
    if (nonascii) *nonascii = 0;
    if (max <= 2) return -1;
    const size_t len = strlen(text);
    unsigned char *t = (unsigned char *)malloc(len + 1);
    if (!t) return -1;
    // Copies the terminator too, which ends the scans below. Only ASCII capitals are lowered;
    // bytes from 0x80 up pass through unchanged and set the flag.
    for (size_t i = 0; i <= len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
        if (c >= 0x80 && nonascii) *nonascii = 1;
        t[i] = c;
    }
    int count = 1;
    ids[0] = ct->start_id;
    size_t p = 0;
    while (t[p] && count < max - 1) {
        if (is_space(t[p])) {
            p++;
            continue;
        }
        size_t plen = 0;
        // Tried before the character classes, so "it's" splits into "it" and "'s". No two endings
        // share the letter after the apostrophe, so their order does not matter.
        for (size_t k = 0; k < sizeof contract / sizeof contract[0]; k++) {
            const size_t cl = strlen(contract[k]);
            if (strncmp((const char *)t + p, contract[k], cl) == 0) {
                plen = cl;
                break;
            }
        }
        if (plen == 0) {
            if (is_lower(t[p])) {
                while (plen < PIECE_MAX && is_lower(t[p + plen])) plen++;
            } else if (is_digit(t[p])) {
                // Each digit is a piece of its own: "2024" makes four.
                plen = 1;
            } else {
                // Takes punctuation, non-ASCII bytes and other control characters together. An
                // apostrophe inside the run stays in it, so "!!'s" gives "!!'" and "s". The first
                // byte has already failed all the break tests, so plen is at least 1 and the outer
                // loop moves on.
                while (plen < PIECE_MAX) {
                    const unsigned char c = t[p + plen];
                    if (c == 0 || is_space(c) || is_digit(c) || is_lower(c)) break;
                    plen++;
                }
            }
        }
        // One entry is held back for the end marker. With max 77 the first piece may write 75 ids,
        // count stops at 76 at most, and the marker then fits in ids[76]. Text beyond that is cut,
        // possibly within a word.
        count += bpe_word((const char *)t + p, (uint32_t)plen, ids + count, max - 1 - count);
        p += plen;
    }
    ids[count] = ct->end_id;
    free(t);
    return count + 1;
}
