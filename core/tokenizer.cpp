// Tokenizer: building from GGUF keys, string maps, special-token matching,
// decoding and the chat turn writers. The span encoders are in
// tokenizer_encode.cpp.
#include "core/tokenizer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/gguf.h"

// Both tables are filled by build_byte_table, which tokenizer_from_gguf calls before anything
// else. Until then g_u2b holds zeros, which would read as byte 0 for every index instead of "no
// byte".
int32_t g_b2u[256];
int16_t g_u2b[512];

// One decode result per thread.
static thread_local char t_decode_buf[512];

// ---------------------------------------------------------------- byte map

static int byte_is_printable(int b) {
    return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}

// Printable bytes stand for themselves; the other 68 get code points from 256 up in byte order.
// Space (0x20) is the 33rd of those, so k is 32 and it maps to 288 (U+0120). The last, 0xAD, gets
// 323, so 512 inverse slots are enough.
void build_byte_table() {
    for (int i = 0; i < 512; i++) g_u2b[i] = -1;
    int k = 0;
    for (int b = 0; b < 256; b++) {
        if (byte_is_printable(b)) {
            g_b2u[b] = b;
            g_u2b[b] = (int16_t)b;
        } else {
            g_b2u[b] = 256 + k;
            g_u2b[256 + k] = (int16_t)b;
            k++;
        }
    }
}

// ---------------------------------------------------------------- smap

static uint64_t smap_hash(const char *key, size_t len) {
    // FNV-1a scheme: XOR in a byte, then multiply, with the product wrapping at 64 bits. Bytes are
    // read unsigned so that the hash does not depend on the signedness of char.
    uint64_t h = 0x14650FB0739D0383ull;
    const unsigned char *p = (const unsigned char *)key;
    for (size_t i = 0; i < len; i++) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// Sizes the map for at most n keys: n = 10 needs 20 slots and gets 32, n = 0 gets 16. On failure
// the map is left zeroed, which smap_get and smap_free both accept.
int smap_init(smap *m, size_t n) {
    memset(m, 0, sizeof(*m));
    // Bounds n so that neither the doubling of cap nor the byte sizes below can wrap.
    if (n > ((size_t)1 << 40)) return -1;
    uint64_t cap = 16;
    while (cap < 2 * (uint64_t)n) cap <<= 1;
    m->keys = (const char **)calloc(cap, sizeof(*m->keys));
    m->key_len = (uint64_t *)calloc(cap, sizeof(*m->key_len));
    m->value = (int32_t *)malloc(cap * sizeof(*m->value));
    if (!m->keys || !m->key_len || !m->value) {
        smap_free(m);
        return -1;
    }
    // 0 is a valid value (token id 0, merge rank 0), so empty slots need an explicit negative
    // mark.
    for (uint64_t i = 0; i < cap; i++) m->value[i] = -1;
    m->cap = cap;
    m->count = 0;
    return 0;
}

void smap_free(smap *m) {
    free(m->keys);
    free(m->key_len);
    free(m->value);
    memset(m, 0, sizeof(*m));
}

// Linear probing: a collision moves on to the next slot, wrapping at the end through the mask.
// There is no check for a full map, so callers must not store more keys than they gave smap_init.
// A map without slots or a negative value also returns 0.
uint64_t smap_put(smap *m, const char *key, size_t len, int value) {
    if (!m->cap || value < 0) return 0;
    uint64_t mask = m->cap - 1;
    uint64_t i = smap_hash(key, len) & mask;
    while (m->value[i] >= 0) {
        // The first value stored for a key wins. Inserting in ascending order therefore keeps the
        // lowest id or rank among duplicates.
        if (m->key_len[i] == len && memcmp(m->keys[i], key, len) == 0) return 0;
        i = (i + 1) & mask;
    }
    m->keys[i] = key;
    m->key_len[i] = len;
    m->value[i] = value;
    return ++m->count;
}

int smap_get(const smap *m, const char *key, size_t len) {
    // A zeroed map has no slots to probe. The merges map of a SentencePiece tokenizer stays in
    // this state.
    if (!m->cap) return -1;
    uint64_t mask = m->cap - 1;
    uint64_t i = smap_hash(key, len) & mask;
    // An empty slot ends the search, which works because keys are never removed one by one.
    while (m->value[i] >= 0) {
        if (m->key_len[i] == len && memcmp(m->keys[i], key, len) == 0) return m->value[i];
        i = (i + 1) & mask;
    }
    return -1;
}

// ---------------------------------------------------------------- building

// Walks one length-prefixed string of a string array; false when it would
// run past `end`.
static bool next_string(const char **pos, const char *end, const char **s, uint64_t *len) {
    if ((size_t)(end - *pos) < 8) return false;
    uint64_t n;
    // The length sits at any byte offset in the file, so it is copied out instead of read through
    // a cast pointer.
    memcpy(&n, *pos, 8);
    *pos += 8;
    // Compares with the bytes left rather than computing *pos + n, which a huge length could
    // overflow.
    if (n > (uint64_t)(end - *pos)) return false;
    *s = *pos;
    *len = n;
    *pos += n;
    return true;
}

static bool is_string_array(const gguf_kv *kv) {
    return kv && kv->type == GGUF_TYPE_ARRAY && kv->arr_type == GGUF_TYPE_STRING;
}

// End of the mapping that holds an array's payload.
static const char *map_end(const gguf_file *file) { return (const char *)file->map + file->size; }

// A pointer equal to the end is accepted, since an empty array may sit there; next_string and
// array4_fits do the check for actual elements.
static bool in_map(const gguf_file *file, const void *p) {
    const char *b = (const char *)file->map;
    return file->map && (const char *)p >= b && (const char *)p <= map_end(file);
}

// Whether a fixed-width array of `count` 4-byte elements lies inside the
// mapping.
static bool array4_fits(const gguf_file *file, const gguf_kv *kv) {
    if (!in_map(file, kv->arr_data)) return false;
    uint64_t room = (uint64_t)(map_end(file) - (const char *)kv->arr_data);
    // Dividing the room avoids the overflow that arr_count * 4 could have.
    return kv->arr_count <= room / 4;
}

// Builds in dependent steps: pieces, types, the vocab map over the pieces, the special list from
// the types, then merges or scores, and the marker ids last because the end-of-turn fallback
// searches the vocab map. Everything is copied out of the mapping. Any failure after the struct
// exists goes through fail, which frees what has been built so far.
tokenizer *tokenizer_from_gguf(const gguf_file *file) {
    const gguf_kv *tokens = gguf_find(file, "tokenizer.ggml.tokens");
    const gguf_kv *types = gguf_find(file, "tokenizer.ggml.token_type");
    const gguf_kv *merges = gguf_find(file, "tokenizer.ggml.merges");
    build_byte_table();
    if (!is_string_array(tokens) || !in_map(file, tokens->arr_data)) {
        fprintf(stderr, "tokenizer: the file has no token list\n");
        return nullptr;
    }
    // Ids are 32-bit signed everywhere.
    if (tokens->arr_count > 0x7FFFFFFFull) {
        fprintf(stderr, "tokenizer: the token list has %llu tokens, more than ids can hold\n",
                (unsigned long long)tokens->arr_count);
        return nullptr;
    }
    const uint32_t nv = (uint32_t)tokens->arr_count;
    // At least one element, so that an empty vocabulary does not make a zero-size allocation,
    // whose NULL result would look like a failure.
    const size_t nalloc = nv ? nv : 1;

    // Zeroed memory is what lets tokenizer_free run on a half-built tokenizer: pointers not yet
    // set are NULL and both maps have no slots.
    tokenizer *t = (tokenizer *)calloc(1, sizeof(tokenizer));
    if (!t) return nullptr;
    t->n_vocab = nv;
    t->piece = (char **)calloc(nalloc, sizeof(char *));
    t->piece_len = (uint32_t *)calloc(nalloc, sizeof(uint32_t));
    t->token_type = (uint32_t *)calloc(nalloc, sizeof(uint32_t));
    if (!t->piece || !t->piece_len || !t->token_type) goto fail;

    {
        const char *pos = (const char *)tokens->arr_data;
        const char *end = map_end(file);
        for (uint32_t i = 0; i < nv; i++) {
            const char *s;
            uint64_t len;
            if (!next_string(&pos, end, &s, &len)) {
                // The reader checked the list; a record that was not made
                // by it is treated like a missing list.
                fprintf(stderr, "tokenizer: the file has no token list\n");
                goto fail;
            }
            // Keeps len + 1 and the 32-bit piece_len in range.
            if (len >= 0xFFFFFFFFull) {
                fprintf(stderr, "tokenizer: token %u is %llu bytes long\n", i,
                        (unsigned long long)len);
                goto fail;
            }
            char *p = (char *)malloc((size_t)len + 1);
            if (!p) goto fail;
            memcpy(p, s, (size_t)len);
            p[len] = 0;
            t->piece[i] = p;
            t->piece_len[i] = (uint32_t)len;
        }
    }

    // Types only from an array of 32-bit integers of the right length;
    // anything else counts as no types.
    if (types && types->type == GGUF_TYPE_ARRAY && types->arr_count == nv &&
        (types->arr_type == GGUF_TYPE_INT32 || types->arr_type == GGUF_TYPE_UINT32) &&
        array4_fits(file, types)) {
        // When the check fails, token_type keeps its zeros, so no token is special or control.
        memcpy(t->token_type, types->arr_data, (size_t)nv * 4);
    }

    if (smap_init(&t->vocab, nv) != 0) goto fail;
    // The keys point into t->piece, so the pieces must stay in place as long as the map. Ids go in
    // ascending, which gives equal pieces the lower id.
    for (uint32_t i = 0; i < nv; i++) smap_put(&t->vocab, t->piece[i], t->piece_len[i], (int)i);

    // Sized for the case that every token is special; n_special counts up from the zero that
    // calloc left.
    t->special = (int32_t *)malloc(nalloc * sizeof(int32_t));
    if (!t->special) goto fail;
    for (uint32_t i = 0; i < nv; i++)
        if (t->token_type[i] == 3 || t->token_type[i] == 4) t->special[t->n_special++] = (int32_t)i;

    {
        char model[32] = {0};
        if (gguf_get_str(file, "tokenizer.ggml.model", model, sizeof(model)) != 0) model[0] = 0;
        const bool has_scores = gguf_find(file, "tokenizer.ggml.scores") != nullptr;
        // Chooses the encoder. "gemma4" uses scores even if merges exist, "llama" uses merges only
        // when it has no scores key, and any other or missing model name uses merges when they are
        // a usable string array. Whatever is left must have valid scores or the build fails.
        const bool bpe = strcmp(model, "gemma4") != 0 && (strcmp(model, "llama") != 0 || !has_scores) &&
                         is_string_array(merges) && in_map(file, merges->arr_data);
        if (bpe) {
            if (merges->arr_count > 0x7FFFFFFFull) {
                fprintf(stderr, "tokenizer: the merge table has %llu entries, more than ranks can hold\n",
                        (unsigned long long)merges->arr_count);
                goto fail;
            }
            const uint32_t nm = (uint32_t)merges->arr_count;
            const char *end = map_end(file);
            const char *pos = (const char *)merges->arr_data;
            // First of two passes: it adds up the text size, with one NUL per entry, so that all
            // merge strings fit one block that never has to move. Entries of 3 and 5 bytes need
            // 10.
            uint64_t total = 0;
            for (uint32_t i = 0; i < nm; i++) {
                const char *s;
                uint64_t len;
                if (!next_string(&pos, end, &s, &len)) {
                    fprintf(stderr, "tokenizer: the merge table runs past the end of the file\n");
                    goto fail;
                }
                total += len + 1;  // bounded by the file size, cannot wrap
            }
            if (total == 0) total = 1;
            if (total > (uint64_t)SIZE_MAX) goto fail;
            t->merge_text = (char *)malloc((size_t)total);
            if (!t->merge_text) goto fail;
            if (smap_init(&t->merges, nm) != 0) goto fail;
            pos = (const char *)merges->arr_data;
            char *w = t->merge_text;
            for (uint32_t i = 0; i < nm; i++) {
                const char *s = nullptr;
                uint64_t len = 0;
                if (!next_string(&pos, end, &s, &len)) goto fail;  // walked above
                memcpy(w, s, (size_t)len);
                w[len] = 0;
                // The key points into merge_text and the rank is the entry's position in the file,
                // so a repeated merge keeps its earlier, lower rank.
                smap_put(&t->merges, w, (size_t)len, (int)i);
                w += len + 1;
            }
        } else {
            const gguf_kv *sc = gguf_find(file, "tokenizer.ggml.scores");
            if (!sc || sc->type != GGUF_TYPE_ARRAY || sc->arr_count != nv ||
                sc->arr_type != GGUF_TYPE_FLOAT32 || !array4_fits(file, sc)) {
                fprintf(stderr, "tokenizer: the file has neither a merge table nor piece scores\n");
                goto fail;
            }
            t->scores = (float *)malloc(nalloc * sizeof(float));
            if (!t->scores) goto fail;
            memcpy(t->scores, sc->arr_data, (size_t)nv * 4);
            // From here on this flag decides how encode_pending and tokenizer_decode treat the
            // pieces.
            t->spm = 1;
        }
    }

    {
        t->bos = t->eos = t->eot = -1;
        // A file without the add_bos_token key gets BOS by default.
        t->add_bos = 1;
        uint32_t v;
        if (gguf_get_u32(file, "tokenizer.ggml.bos_token_id", &v) == 0) t->bos = (int32_t)v;
        if (gguf_get_u32(file, "tokenizer.ggml.eos_token_id", &v) == 0) t->eos = (int32_t)v;
        if (gguf_get_u32(file, "tokenizer.ggml.eot_token_id", &v) == 0) t->eot = (int32_t)v;
        if (gguf_get_u32(file, "tokenizer.ggml.add_bos_token", &v) == 0) t->add_bos = (int32_t)v;
        // An id that names no token counts as none.
        if (t->bos < 0 || (uint32_t)t->bos >= nv) t->bos = -1;
        // Ids of 2^31 or more turned negative in the cast above, so the first test rejects them
        // and the second rejects the rest beyond the vocabulary.
        if (t->eos < 0 || (uint32_t)t->eos >= nv) t->eos = -1;
        if (t->eot < 0 || (uint32_t)t->eot >= nv) t->eot = -1;
        // Needs the vocab map filled above; the result stays -1 when the vocabulary has no such
        // piece.
        if (t->eot < 0) t->eot = tokenizer_find(t, "<|eot_id|>");
    }
    return t;

fail:
    tokenizer_free(t);
    return nullptr;
}

// Accepts NULL and partly built tokenizers. The maps do not own their keys, so the piece and merge
// texts are freed here and smap_free releases only the slots.
void tokenizer_free(tokenizer *t) {
    if (!t) return;
    if (t->piece)
        for (uint32_t i = 0; i < t->n_vocab; i++) free(t->piece[i]);
    free(t->piece);
    free(t->piece_len);
    free(t->token_type);
    free(t->scores);
    free(t->special);
    free(t->merge_text);
    smap_free(&t->vocab);
    smap_free(&t->merges);
    free(t);
}

// ---------------------------------------------------------------- queries

int tokenizer_find(const tokenizer *t, const char *text) {
    if (!t || !text) return -1;
    return smap_get(&t->vocab, text, strlen(text));
}

// Only type 3 counts. Type 4 tokens are matched as specials during encoding too, but are not
// control tokens.
int tokenizer_is_control(const tokenizer *t, int id) {
    return id >= 0 && (uint32_t)id < t->n_vocab && t->token_type[id] == 3;
}

int tokenizer_is_eog(const tokenizer *t, int id) {
    // The eot test keeps an id of -1 from matching a missing end-of-turn token.
    return id == t->eos || (t->eot >= 0 && id == t->eot);
}

int tokenizer_n_vocab(const tokenizer *t) { return (int)t->n_vocab; }
int tokenizer_bos(const tokenizer *t) { return t->bos; }
int tokenizer_eos(const tokenizer *t) { return t->eos; }

// ---------------------------------------------------------------- encoding

// The special ids grouped by their piece's first byte, each group in
// ascending id order: only a special whose first byte is the text's byte at
// a position can match there, so this visits exactly the candidates that a
// walk over the whole list would compare, in the same order.
struct special_index {
    // Group b is ids[start[b]] up to but excluding ids[start[b + 1]]; the 257th entry closes the
    // group of byte 255.
    uint32_t start[257];
    int32_t *ids;
};

// A counting sort: count per first byte, turn the counts into start offsets, then place the ids.
// Specials 5 "<a>", 7 "[b]" and 9 "<c>" give ids {5, 9, 7}, with '<' at 0 to 2 and '[' at 2 to 3.
// The caller frees x->ids.
static int special_index_build(const tokenizer *t, special_index *x) {
    memset(x->start, 0, sizeof(x->start));
    x->ids = (int32_t *)malloc((t->n_special ? t->n_special : 1) * sizeof(int32_t));
    if (!x->ids) return -1;
    uint32_t count[256] = {0};
    for (uint32_t k = 0; k < t->n_special; k++) {
        int32_t id = t->special[k];
        // Empty pieces have no first byte and could never match, so both passes leave them out.
        if (t->piece_len[id]) count[(unsigned char)t->piece[id][0]]++;
    }
    uint32_t acc = 0;
    for (int b = 0; b < 256; b++) {
        x->start[b] = acc;
        acc += count[b];
    }
    x->start[256] = acc;
    uint32_t fill[256];
    // The fill positions advance while placing, so they are a copy and start stays intact for
    // lookups.
    memcpy(fill, x->start, sizeof(fill));
    for (uint32_t k = 0; k < t->n_special; k++) {
        int32_t id = t->special[k];
        if (t->piece_len[id]) x->ids[fill[(unsigned char)t->piece[id][0]]++] = id;
    }
    return 0;
}

// Encodes the ordinary text gathered before a special token or the end. The SentencePiece encoder
// is called even for an empty span and is told whether the span begins at the start of the text;
// the BPE encoder is skipped when there is nothing to encode.
static int encode_pending(const tokenizer *t, const char *text, size_t start, size_t s, int32_t *out,
                          int cap, int n) {
    if (t->spm) return encode_span_spm(t, text + start, s, out, cap, n, start == 0);
    if (s > 0) return encode_span(t, text + start, s, out, cap, n);
    return n;
}

// Scans for special tokens and hands the text between them to encode_pending. For "ab<|x|>c" with
// special "<|x|>", the span "ab" is encoded at p = 2, the special's id is written, p jumps to 7,
// and "c" is encoded after the loop.
int tokenizer_encode(const tokenizer *t, const char *text, int add_bos, int32_t *out, int cap) {
    if (!t || !text) return -1;
    int n = 0;
    const bool want_bos = add_bos > 0 || (add_bos < 0 && t->add_bos != 0);
    // A request for BOS is silently dropped when the vocabulary has none.
    if (want_bos && t->bos >= 0) {
        if (cap <= 0) return -1;
        out[0] = t->bos;
        n = 1;
    }
    const size_t L = strlen(text);
    if (L == 0) return t->spm ? encode_span_spm(t, text, 0, out, cap, n, 1) : n;

    special_index sx;
    // Stays NULL when there are no specials, so the frees below need no condition.
    sx.ids = nullptr;
    if (t->n_special && special_index_build(t, &sx) != 0) return -1;

    // The text waiting to be encoded is always the s bytes that end at p.
    size_t p = 0, s = 0;
    while (p < L) {
        int best = -1;
        size_t best_len = 0;
        if (t->n_special) {
            const unsigned b = (unsigned char)text[p];
            const size_t rest = L - p;
            for (uint32_t k = sx.start[b]; k < sx.start[b + 1]; k++) {
                const int32_t id = sx.ids[k];
                const size_t len = t->piece_len[id];
                // The longest match wins, and on equal length the lower id, since ids ascend and
                // the comparison is strict. The length test comes first so that memcmp stays
                // within the text.
                if (len <= rest && len > best_len && memcmp(t->piece[id], text + p, len) == 0) {
                    best = id;
                    best_len = len;
                }
            }
        }
        if (best >= 0) {
            n = encode_pending(t, text, p - s, s, out, cap, n);
            // The span may have filled the output exactly, so room for the special's own id is
            // checked before it is written.
            if (n < 0 || n >= cap) {
                free(sx.ids);
                return -1;
            }
            out[n++] = best;
            p += best_len;
            s = 0;
        } else {
            p++;
            s++;
        }
    }
    free(sx.ids);
    return encode_pending(t, text, p - s, s, out, cap, n);
}

// ---------------------------------------------------------------- decoding

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Control tokens return their piece unchanged; others are turned back into raw bytes in the
// thread's buffer. A token can hold just part of a UTF-8 character, or a NUL byte, so callers must
// join results by *len. Long pieces are cut to fit the buffer.
const char *tokenizer_decode(const tokenizer *t, int id, uint32_t *len) {
    static const char empty[1] = {0};
    if (!t || id < 0 || (uint32_t)id >= t->n_vocab) {
        *len = 0;
        return empty;
    }
    const char *p = t->piece[id];
    const uint32_t n = t->piece_len[id];
    if (t->token_type[id] == 3) {
        *len = n;
        return p;
    }
    char *buf = t_decode_buf;
    if (t->spm) {
        // A SentencePiece byte token: "<0x0A>" gives hi = 0 and lo = 10, so the single byte 10, a
        // newline. With invalid hex digits the piece is decoded as ordinary text.
        if (n == 6 && p[0] == '<' && p[1] == '0' && p[2] == 'x' && p[5] == '>') {
            int hi = hex_value(p[3]), lo = hex_value(p[4]);
            if (hi >= 0 && lo >= 0) {
                buf[0] = (char)(hi * 16 + lo);
                buf[1] = 0;
                *len = 1;
                return buf;
            }
        }
        if (n == 0) {
            *len = 0;
            return empty;
        }
        uint32_t w = 0, i = 0;
        while (i < n && w < 508) {
            // E2 96 81 is the UTF-8 form of U+2581, SentencePiece's mark for a space, so three
            // bytes become one.
            if (i + 2 < n && (unsigned char)p[i] == 0xE2 && (unsigned char)p[i + 1] == 0x96 &&
                (unsigned char)p[i + 2] == 0x81) {
                buf[w++] = ' ';
                i += 3;
            } else {
                buf[w++] = p[i++];
            }
        }
        buf[w] = 0;
        *len = w;
        return buf;
    }
    if (n == 0) {
        *len = 0;
        return empty;
    }
    uint32_t w = 0, i = 0;
    while (i < n) {
        uint32_t cp;
        i += (uint32_t)utf8_decode(p + i, n - i, &cp);
        // Undoes the byte map: U+0120 becomes a space again. Code points that stand for no byte
        // are written back as UTF-8.
        if (cp < 512 && g_u2b[cp] >= 0)
            buf[w++] = (char)g_u2b[cp];
        else
            w += (uint32_t)utf8_encode(cp, buf + w);
        // At most 507 bytes are in the buffer when a step starts and a step adds up to 4, so 511
        // is the maximum and the NUL still fits.
        if (w > 507) break;
    }
    buf[w] = 0;
    *len = w;
    return buf;
}

// ---------------------------------------------------------------- chat formats

int chat_format_of(const tokenizer *t) {
    if (tokenizer_find(t, "<|im_start|>") >= 0) return CHAT_CHATML;
    if (tokenizer_find(t, "<|end|>") >= 0 && tokenizer_find(t, "<|assistant|>") >= 0) return CHAT_PHI3;
    if (tokenizer_find(t, "<start_of_turn>") >= 0) return CHAT_GEMMA;
    if (tokenizer_find(t, "<|turn>") >= 0 && tokenizer_find(t, "<turn|>") >= 0) return CHAT_GEMMA4;
    return CHAT_LLAMA3;
}

// The fixed texts around role and content, per format.
struct chat_marks {
    const char *open_pre;   // before the role
    const char *open_post;  // after the role, before the content
    const char *close;      // after the content
};

// Indexed by chat_format value, so the rows must stay in the order of that enum.
static const chat_marks g_chat_marks[5] = {
    {"<|start_header_id|>", "<|end_header_id|>\n\n", "<|eot_id|>"},
    {"<|im_start|>", "\n", "<|im_end|>\n"},
    {"<|", "|>\n", "<|end|>\n"},
    {"<start_of_turn>", "\n", "<end_of_turn>\n"},
    {"<|turn>", "\n", "<turn|>\n"},
};

// Unknown formats fall back to row 0, CHAT_LLAMA3, which keeps the table index in range.
static int chat_fmt_index(int fmt) { return fmt >= 0 && fmt <= 4 ? fmt : 0; }

static const char *chat_role(int fmt, const char *role) {
    if (!role) return "";
    // Both Gemma formats call the assistant's role "model"; other roles pass through unchanged.
    if ((fmt == CHAT_GEMMA || fmt == CHAT_GEMMA4) && strcmp(role, "assistant") == 0) return "model";
    return role;
}

// Writes the concatenation of the parts with snprintf semantics and returns
// its whole length.
static long chat_write(char *buf, size_t size, const char *const *parts, int n_parts) {
    // w counts the bytes stored and total the bytes wanted. With size 8 and the parts
    // "<|im_start|>", "user" and "\n", 7 bytes and a NUL are stored and 17 is returned.
    size_t total = 0, w = 0;
    for (int i = 0; i < n_parts; i++) {
        size_t len = strlen(parts[i]);
        // The size > 0 test must come first, because size - 1 would wrap for a zero size.
        if (size > 0 && w < size - 1) {
            size_t take = size - 1 - w;
            if (take > len) take = len;
            memcpy(buf + w, parts[i], take);
            w += take;
        }
        total += len;
    }
    if (size > 0) buf[w] = 0;
    return (long)total;
}

long chat_turn(char *buf, size_t size, int fmt, const char *role, const char *content) {
    const int f = chat_fmt_index(fmt);
    // The Gemma formats write no system turn; the 0 returned makes chat_append leave the offset
    // where it is.
    if ((f == CHAT_GEMMA || f == CHAT_GEMMA4) && role && strcmp(role, "system") == 0) return 0;
    // A turn without content is dropped whole, markers included.
    if (!content || !*content) {
        if (size > 0) buf[0] = 0;
        return 0;
    }
    const chat_marks &m = g_chat_marks[f];
    const char *parts[5] = {m.open_pre, chat_role(f, role), m.open_post, content, m.close};
    return chat_write(buf, size, parts, 5);
}

// Writes the same opening as chat_turn but stops where the content begins, so text can follow
// directly and chat_close can end the turn.
long chat_open(char *buf, size_t size, int fmt, const char *role) {
    const int f = chat_fmt_index(fmt);
    const chat_marks &m = g_chat_marks[f];
    const char *parts[3] = {m.open_pre, chat_role(f, role), m.open_post};
    return chat_write(buf, size, parts, 3);
}

long chat_close(char *buf, size_t size, int fmt) {
    const char *parts[1] = {g_chat_marks[chat_fmt_index(fmt)].close};
    return chat_write(buf, size, parts, 1);
}

// With size 10 and *off 4 there is room for 5 bytes: ret = 5 moves *off to 9 and returns 0, while
// ret = 20 also stops at 9 but returns -1.
int chat_append(size_t *off, size_t size, long ret) {
    if (size == 0) {
        *off = 0;
        return ret > 0 || ret < 0 ? -1 : 0;
    }
    // Clamped before the subtraction below, which would otherwise wrap for an offset past the end.
    if (*off > size - 1) *off = size - 1;
    if (ret < 0) return -1;
    const size_t room = size - 1 - *off;
    if ((unsigned long)ret > room) {
        *off = size - 1;
        return -1;
    }
    *off += (size_t)ret;
    return 0;
}
