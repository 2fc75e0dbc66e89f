// Span encoders of the tokenizer: UTF-8 helpers, the pre-tokenizer,
// byte-level BPE by merge rank and SentencePiece by piece score.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/tokenizer.h"
#include "core/unicode_tables.h"

// ---------------------------------------------------------------- UTF-8

int utf8_decode(const char *p, size_t avail, uint32_t *cp) {
    const unsigned char *s = (const unsigned char *)p;
    // At least one byte must remain, as the lead byte is read before avail is checked. A longer
    // form is taken only when avail covers it: 0xE2 with avail 2 matches no branch and gives
    // 0xFFFD with a step of one byte.
    const unsigned b = s[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0 && avail >= 2) {
        *cp = ((b & 0x1Fu) << 6) | (s[1] & 0x3Fu);
        return 2;
    }
    if ((b & 0xF0) == 0xE0 && avail >= 3) {
        *cp = ((b & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        return 3;
    }
    if ((b & 0xF8) == 0xF0 && avail >= 4) {
        *cp = ((b & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
        return 4;
    }
    *cp = 0xFFFD;
    return 1;
}

int utf8_encode(uint32_t cp, char *out) {
    unsigned char *o = (unsigned char *)out;
    if (cp < 0x80) {
        o[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        o[0] = (unsigned char)(0xC0 | (cp >> 6));
        o[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = (unsigned char)(0xE0 | (cp >> 12));
        o[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        o[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = (unsigned char)(0xF0 | (cp >> 18));
    o[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    o[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    o[3] = (unsigned char)(0x80 | (cp & 0x3F));
    return 4;
}

// ---------------------------------------------------------------- classes

int cp_is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Binary search over indexes from lo up to but not including hi. Because the ranges are sorted and
// disjoint, a code point below one range rules out all later ones too; n = 0 returns 0 without
// reading r.
static int in_ranges(const uint32_t (*r)[2], uint32_t n, uint32_t cp) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (cp < r[mid][0])
            hi = mid;
        else if (cp > r[mid][1])
            lo = mid + 1;
        else
            return 1;
    }
    return 0;
}

int cp_is_letter(uint32_t cp) {
    if (cp < 0x80) return ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
    return in_ranges(g_letter_ranges, g_n_letter_ranges, cp);
}

int cp_is_number(uint32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return in_ranges(g_number_ranges, g_n_number_ranges, cp);
}

// ---------------------------------------------------------------- pre-tokenizer

// Class bits of one code point, so each is looked up once.
enum { C_LETTER = 1, C_NUMBER = 2, C_SPACE = 4, C_CRLF = 8 };

// CR and LF carry C_CRLF on top of C_SPACE, so a test for space finds them as well. 0 is what
// remains, such as symbols and control characters, and the piece rules treat it as punctuation.
static unsigned cp_class(uint32_t cp) {
    if (cp < 0x80) {
        // ASCII without a table search.
        if ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') return C_LETTER;
        if (cp >= '0' && cp <= '9') return C_NUMBER;
        if (cp == 0x0A || cp == 0x0D) return C_SPACE | C_CRLF;
        if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20) return C_SPACE;
        return 0;
    }
    if (cp_is_letter(cp)) return C_LETTER;
    if (cp_is_number(cp)) return C_NUMBER;
    if (cp_is_space(cp)) return C_SPACE;
    return 0;
}

// The piece rules over precomputed classes `k` of the code points `c`.
static size_t pretok_next_classified(const uint32_t *c, const unsigned char *k, size_t n, size_t i) {
    // 1. Contractions: 's 'd 'm 't 'll 've 're, either case.
    if (c[i] == 0x27 && i + 1 < n) {
        const uint32_t c1 = c[i + 1] | 0x20;
        const uint32_t c2 = i + 2 < n ? (c[i + 2] | 0x20) : 0;
        if (c1 == 'd' || c1 == 'm' || c1 == 's' || c1 == 't') return i + 2;
        // 'r' (0x72) and 'v' (0x76) differ only in bit 0x04, so clearing that bit tests for both
        // letters at once.
        if (((c1 & ~0x04u) == 'r' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return i + 3;
    }
    const unsigned a = k[i];
    // 2. Letters, optionally led by one character that is not a letter,
    // number, CR or LF.
    if (a & C_LETTER) {
        size_t j = i + 1;
        while (j < n && (k[j] & C_LETTER)) j++;
        return j;
    }
    // This has to come before the punctuation and white space rules, which would otherwise split
    // the leading character from its word: " the" comes out as one piece, and "(a)" as "(a" and
    // then ")".
    if (!(a & (C_NUMBER | C_CRLF)) && i + 1 < n && (k[i + 1] & C_LETTER)) {
        size_t j = i + 2;
        while (j < n && (k[j] & C_LETTER)) j++;
        return j;
    }
    // 3. Up to three numbers.
    if (a & C_NUMBER) {
        size_t j = i + 1;
        while (j < n && j < i + 3 && (k[j] & C_NUMBER)) j++;
        return j;
    }
    // 4. Punctuation, optionally led by one space, with trailing CR/LF.
    const size_t j = (c[i] == 0x20 && i + 1 < n) ? i + 1 : i;
    if (!(k[j] & (C_SPACE | C_LETTER | C_NUMBER))) {
        // Line breaks also carry C_SPACE, so the first loop stops at them and the second one takes
        // them. A space, "!?" and two line feeds thus form one piece of five code points.
        size_t e = j + 1;
        while (e < n && !(k[e] & (C_SPACE | C_LETTER | C_NUMBER))) e++;
        while (e < n && (k[e] & C_CRLF)) e++;
        return e;
    }
    // 5. White space up to its last line break.
    size_t e = i, last_break = 0;
    bool has_break = false;
    while (e < n && (k[e] & C_SPACE)) {
        if (k[e] & C_CRLF) {
            has_break = true;
            last_break = e;
        }
        e++;
    }
    // With two spaces, a line feed, two spaces and a word, e stops at 5 and last_break is 2. The
    // piece ends at 3, and the indentation is left to the next call.
    if (has_break) return last_break + 1;
    // 6. Other white space: the last one of a run goes with what follows.
    if (e <= i + 1 || e == n) return e > i ? e : i + 1;
    // Three spaces before "x" give e = 3 and a return of 2; the next call starts at the last
    // space, and rule 2 joins it to "x".
    return e - 1;
}

size_t pretok_next(const uint32_t *cps, size_t n, size_t i) {
    // Classes of the code points the rules may look at: up to three for the
    // contraction, then runs. Classify all of them; tests use this entry.
    unsigned char *k = (unsigned char *)malloc(n ? n : 1);
    // Without memory the piece is cut to a single code point, so a caller's loop still advances.
    if (!k) return i + 1;
    for (size_t x = i; x < n; x++) k[x] = (unsigned char)cp_class(cps[x]);
    size_t e = pretok_next_classified(cps, k, n, i);
    free(k);
    return e;
}

// ---------------------------------------------------------------- BPE

namespace {

// Symbols form a doubly linked list by index, with -1 at both ends. Their texts point into one
// buffer where list neighbours are contiguous, so a merge only adds lengths and relinks; no bytes
// are copied.
struct symbol {
    const char *text;
    uint64_t len;  // 0 once merged into its left neighbour
    int32_t prev;
    int32_t next;
};

// A merge as it stood when it was pushed. len is the combined length at that moment, and comparing
// it with the current lengths exposes a stale entry, so entries need not be removed from inside
// the heap.
struct bpe_cand {
    int32_t left;
    int32_t right;
    int32_t rank;
    uint64_t len;
};

struct bpe_heap {
    bpe_cand *a;
    size_t n;
    size_t room;
};

// Ids of recently encoded pieces of a span, by their mapped text. A piece
// always encodes to the same ids, so a long text that repeats its words
// merges each of them once. Direct-mapped; the pools are emptied when full.
enum { PC_SLOTS = 4096, PC_MAX_KEY = 64, PC_MAX_IDS = 64, PC_POOL = 1 << 20 };

struct pc_slot {
    uint64_t hash;
    uint32_t key_off;
    uint32_t key_len;  // 0: empty
    uint32_t ids_off;
    uint32_t n_ids;
};

// slots is NULL when the cache is off. A slot that is overwritten leaves its old key and ids
// behind in the pools, so both counters only rise until the pools are emptied.
struct piece_cache {
    pc_slot *slots;
    char *keys;
    int32_t *ids;
    uint32_t keys_used;
    uint32_t ids_used;
};

// Scratch of one span, reused by its pieces.
struct bpe_scratch {
    char *mapped;
    size_t mapped_room;
    symbol *sym;
    size_t sym_room;
    bpe_heap heap;
    piece_cache cache;
};

}  // namespace

// The lowest rank goes first and equal ranks go to the leftmost pair, which keeps the merge order
// independent of the push order.
static bool bpe_before(const bpe_cand &x, const bpe_cand &y) {
    return x.rank < y.rank || (x.rank == y.rank && x.left < y.left);
}

static int bpe_heap_push(bpe_heap *h, const bpe_cand &c) {
    if (h->n == h->room) {
        size_t room = h->room ? h->room * 2 : 64;
        // The first test catches a doubling that wrapped, the second a byte count that would. On
        // failure the old array stays in place and is still freed by encode_span.
        if (room < h->room || room > SIZE_MAX / sizeof(bpe_cand)) return -1;
        bpe_cand *a = (bpe_cand *)realloc(h->a, room * sizeof(bpe_cand));
        if (!a) return -1;
        h->a = a;
        h->room = room;
    }
    size_t i = h->n++;
    h->a[i] = c;
    while (i > 0) {
        size_t p = (i - 1) / 2;
        if (!bpe_before(h->a[i], h->a[p])) break;
        bpe_cand tmp = h->a[i];
        h->a[i] = h->a[p];
        h->a[p] = tmp;
        i = p;
    }
    return 0;
}

// The heap must not be empty; bpe_piece tests n first. The last entry moves to the root and sinks,
// swapping with its better child until neither child goes before it.
static bpe_cand bpe_heap_pop(bpe_heap *h) {
    bpe_cand top = h->a[0];
    h->a[0] = h->a[--h->n];
    size_t i = 0;
    for (;;) {
        size_t l = 2 * i + 1, r = l + 1, best = i;
        if (l < h->n && bpe_before(h->a[l], h->a[best])) best = l;
        if (r < h->n && bpe_before(h->a[r], h->a[best])) best = r;
        if (best == i) break;
        bpe_cand tmp = h->a[i];
        h->a[i] = h->a[best];
        h->a[best] = tmp;
        i = best;
    }
    return top;
}

// Pushes the merge of two neighbouring symbols when the merge table has it.
// 0, or -1 when the heap cannot grow.
static int try_bigram(const tokenizer *t, bpe_heap *heap, const symbol *sym, int left, int right) {
    if (left < 0 || right < 0) return 0;
    const uint64_t ll = sym[left].len, rl = sym[right].len;
    // The key is the left text, a space and the right text. A pair with more than 510 bytes of
    // text cannot fit, and counts as having no merge rather than as an error.
    if (ll + 1 + rl > 511) return 0;
    char key[512];
    memcpy(key, sym[left].text, (size_t)ll);
    key[ll] = ' ';
    memcpy(key + ll + 1, sym[right].text, (size_t)rl);
    const int rank = smap_get(&t->merges, key, (size_t)(ll + 1 + rl));
    if (rank < 0) return 0;
    bpe_cand c = {left, right, rank, ll + rl};
    return bpe_heap_push(heap, c);
}

// Grows to exactly `need` elements. On failure the old block and room stay valid and still belong
// to the caller; on success the block may have moved, so pointers into it must be taken afresh.
static bool grow(void **p, size_t *room, size_t need, size_t elem) {
    if (need <= *room) return true;
    if (need > SIZE_MAX / elem) return false;
    void *q = realloc(*p, need * elem);
    if (!q) return false;
    *p = q;
    *room = need;
    return true;
}

// Appends one symbol's ids: its piece, or a byte piece per byte. -1 when
// the output is full or a byte has no piece.
static int bpe_emit(const tokenizer *t, const char *text, size_t len, int32_t *out, int cap, int n) {
    int id = smap_get(&t->vocab, text, len);
    if (id >= 0) {
        if (n >= cap) return -1;
        out[n++] = id;
        return n;
    }
    for (size_t i = 0; i < len; i++) {
        char name[8];
        const unsigned b = (unsigned char)text[i];
        // Byte 0x0A gives "<0x0A>": six characters, the length passed to the lookup, plus a
        // terminator within the eight bytes.
        snprintf(name, sizeof(name), "<0x%02X>", b);
        id = smap_get(&t->vocab, name, 6);
        if (id < 0) {
            fprintf(stderr, "tokenizer: no piece and no <0x%02X> for a byte\n", b);
            return -1;
        }
        if (n >= cap) return -1;
        out[n++] = id;
    }
    return n;
}

// Merges and emits one pre-tokenized piece of code points.
static int bpe_piece(const tokenizer *t, const uint32_t *cps, size_t count, bpe_scratch *sc, int32_t *out,
                     int cap, int n) {
    // Mapped text: each code point as UTF-8, each of those bytes replaced by
    // the code point that stands for it, written as UTF-8 (at most 8 bytes
    // per code point).
    if (count > SIZE_MAX / 8 || !grow((void **)&sc->mapped, &sc->mapped_room, count * 8, 1)) return -1;
    size_t w = 0;
    for (size_t i = 0; i < count; i++) {
        char raw[4];
        const int nb = utf8_encode(cps[i], raw);
        for (int b = 0; b < nb; b++) w += (size_t)utf8_encode((uint32_t)g_b2u[(unsigned char)raw[b]], sc->mapped + w);
    }
    piece_cache *pc = &sc->cache;
    uint64_t h = 0;
    pc_slot *slot = nullptr;
    if (pc->slots && w <= PC_MAX_KEY) {
        h = 0xCBF29CE484222325ull;
        for (size_t i = 0; i < w; i++) h = (h ^ (unsigned char)sc->mapped[i]) * 0x100000001B3ull;
        // PC_SLOTS is a power of two, so the mask keeps the low 12 bits of the hash. A hit also
        // compares the bytes, so texts that share a hash cannot receive each other's ids. A piece
        // has at least one mapped byte, so an empty slot with key_len 0 does not match.
        slot = &pc->slots[h & (PC_SLOTS - 1)];
        if (slot->key_len == w && slot->hash == h && memcmp(pc->keys + slot->key_off, sc->mapped, w) == 0) {
            for (uint32_t k = 0; k < slot->n_ids; k++) {
                if (n >= cap) return -1;
                out[n++] = pc->ids[slot->ids_off + k];
            }
            return n;
        }
    }
    const int n_before = n;
    // One symbol per character of the mapped text.
    if (!grow((void **)&sc->sym, &sc->sym_room, w, sizeof(symbol))) return -1;
    if (w > 0x7FFFFFFF) return -1;
    symbol *sym = sc->sym;
    int ns = 0;
    for (size_t p = 0; p < w;) {
        uint32_t cp;
        const int k = utf8_decode(sc->mapped + p, w - p, &cp);
        sym[ns].text = sc->mapped + p;
        sym[ns].len = (uint64_t)k;
        sym[ns].prev = ns - 1;
        sym[ns].next = -1;
        if (ns > 0) sym[ns - 1].next = ns;
        ns++;
        p += (size_t)k;
    }
    bpe_heap *heap = &sc->heap;
    heap->n = 0;
    for (int i = 0; i + 1 < ns; i++)
        if (try_bigram(t, heap, sym, i, i + 1) != 0) return -1;
    while (heap->n) {
        const bpe_cand c = bpe_heap_pop(heap);
        symbol &l = sym[c.left];
        symbol &r = sym[c.right];
        // Skips candidates overtaken by another merge. A living symbol only grows and an absorbed
        // one drops to 0, so two nonzero lengths with the old sum mean that neither side has
        // changed. With a, b, c and candidates ab and bc, merging ab sets b to 0 and bc is
        // skipped; ab with c was looked up as a new pair.
        if (!l.len || !r.len || l.len + r.len != c.len || l.text + l.len != r.text) continue;
        l.len += r.len;
        r.len = 0;
        l.next = r.next;
        if (l.next >= 0) sym[l.next].prev = c.left;
        if (try_bigram(t, heap, sym, l.prev, c.left) != 0) return -1;
        if (try_bigram(t, heap, sym, c.left, l.next) != 0) return -1;
    }
    // Symbol 0 has no left neighbour that could absorb it, so it still heads the list after the
    // merges, and absorbed symbols are no longer linked.
    for (int i = ns ? 0 : -1; i >= 0; i = sym[i].next) {
        n = bpe_emit(t, sym[i].text, (size_t)sym[i].len, out, cap, n);
        if (n < 0) return -1;
    }
    const uint32_t n_ids = (uint32_t)(n - n_before);
    // A mapped byte yields at most one id, so a key within PC_MAX_KEY also stays within
    // PC_MAX_IDS.
    if (slot && n_ids <= PC_MAX_IDS) {
        // When either pool would overflow, the whole cache is emptied. The slots must be cleared
        // together with the counters, or old slots would point at bytes that new pieces overwrite.
        // `slot` itself stays usable, as the array does not move.
        if (pc->keys_used + w > PC_POOL || pc->ids_used + n_ids > PC_POOL) {
            memset(pc->slots, 0, PC_SLOTS * sizeof(pc_slot));
            pc->keys_used = pc->ids_used = 0;
        }
        memcpy(pc->keys + pc->keys_used, sc->mapped, w);
        memcpy(pc->ids + pc->ids_used, out + n_before, n_ids * sizeof(int32_t));
        slot->hash = h;
        slot->key_off = pc->keys_used;
        slot->key_len = (uint32_t)w;
        slot->ids_off = pc->ids_used;
        slot->n_ids = n_ids;
        pc->keys_used += (uint32_t)w;
        pc->ids_used += n_ids;
    }
    return n;
}

// The cache is only worth its set-up on spans with many pieces; without
// memory for it the span is encoded without it.
static void piece_cache_init(piece_cache *pc, size_t n_cps) {
    memset(pc, 0, sizeof(*pc));
    if (n_cps < 4096) return;
    // Zeroed memory is needed here, because key_len 0 is what marks a slot as empty.
    pc->slots = (pc_slot *)calloc(PC_SLOTS, sizeof(pc_slot));
    pc->keys = (char *)malloc(PC_POOL);
    pc->ids = (int32_t *)malloc(PC_POOL * sizeof(int32_t));
    // All or nothing: a partial set is released and zeroed, so that testing slots alone tells
    // bpe_piece whether the cache can be used.
    if (!pc->slots || !pc->keys || !pc->ids) {
        free(pc->slots);
        free(pc->keys);
        free(pc->ids);
        memset(pc, 0, sizeof(*pc));
    }
}

static void piece_cache_free(piece_cache *pc) {
    free(pc->slots);
    free(pc->keys);
    free(pc->ids);
}

// Appends the ids of the text from out[n] on and returns the new count, or -1. A negative n is
// handed on as -1, so calls can be chained and the result checked once at the end.
int encode_span(const tokenizer *t, const char *text, size_t len, int32_t *out, int cap, int n) {
    if (n < 0) return -1;
    if (len == 0) return n;
    if (len > SIZE_MAX / sizeof(uint32_t)) return -1;
    uint32_t *cps = (uint32_t *)malloc(len * sizeof(uint32_t));
    unsigned char *cls = (unsigned char *)malloc(len);
    if (!cps || !cls) {
        free(cps);
        free(cls);
        return -1;
    }
    size_t nc = 0;
    for (size_t p = 0; p < len;) {
        uint32_t cp;
        p += (size_t)utf8_decode(text + p, len - p, &cp);
        cls[nc] = (unsigned char)cp_class(cp);
        cps[nc++] = cp;
    }
    bpe_scratch sc;
    // Zeroed scratch makes the first realloc of each block act as malloc, and lets the frees at
    // the end run on blocks that were not needed.
    memset(&sc, 0, sizeof(sc));
    piece_cache_init(&sc.cache, nc);
    for (size_t i = 0; i < nc && n >= 0;) {
        const size_t e = pretok_next_classified(cps, cls, nc, i);
        n = bpe_piece(t, cps + i, e - i, &sc, out, cap, n);
        i = e;
    }
    free(sc.mapped);
    free(sc.sym);
    free(sc.heap.a);
    piece_cache_free(&sc.cache);
    free(cps);
    free(cls);
    return n;
}

// ---------------------------------------------------------------- SentencePiece

namespace {

struct spm_cand {
    int32_t left;
    int32_t right;
    float score;
    uint64_t len;
};

}  // namespace

// The highest score goes first, the reverse of the rank order in bpe_before; ties again go to the
// left.
static bool spm_before(const spm_cand &x, const spm_cand &y) {
    return x.score > y.score || (x.score == y.score && x.left < y.left);
}

// Pushes into a heap of fixed room; a candidate that finds it full is
// dropped.
static void spm_heap_push(spm_cand *heap, size_t *size, size_t room, const spm_cand &c) {
    if (*size >= room) return;
    size_t i = (*size)++;
    heap[i] = c;
    while (i > 0) {
        size_t p = (i - 1) / 2;
        if (!spm_before(heap[i], heap[p])) break;
        spm_cand tmp = heap[i];
        heap[i] = heap[p];
        heap[p] = tmp;
        i = p;
    }
}

static spm_cand spm_heap_pop(spm_cand *heap, size_t *size) {
    spm_cand top = heap[0];
    heap[0] = heap[--*size];
    size_t i = 0;
    const size_t n = *size;
    for (;;) {
        size_t l = 2 * i + 1, r = l + 1, best = i;
        if (l < n && spm_before(heap[l], heap[best])) best = l;
        if (r < n && spm_before(heap[r], heap[best])) best = r;
        if (best == i) break;
        spm_cand tmp = heap[i];
        heap[i] = heap[best];
        heap[best] = tmp;
        i = best;
    }
    return top;
}

// Looks up the text of two neighbouring symbols and pushes their merge.
static void spm_try(const tokenizer *t, spm_cand *heap, size_t *size, size_t room, const symbol *sym, int left,
                    int right) {
    if (left < 0 || right < 0 || *size >= room) return;
    const uint64_t len = sym[left].len + sym[right].len;
    // left and right must be list neighbours: their texts are then contiguous in the buffer, so a
    // lookup from the left text over the summed length covers both without building a key.
    const int id = smap_get(&t->vocab, sym[left].text, (size_t)len);
    if (id < 0) return;
    spm_cand c = {left, right, t->scores[id], len};
    spm_heap_push(heap, size, room, c);
}

int encode_span_spm(const tokenizer *t, const char *text, size_t len, int32_t *out, int cap, int n,
                    int at_start) {
    if (n < 0) return -1;
    if (len == 0) return n;
    // In the worst case every byte is a space that becomes three bytes, with three more for the
    // marker at the start. This bound keeps 3 * (len + 1) from wrapping.
    if (len > SIZE_MAX / 3 - 1) return -1;
    char *buf = (char *)malloc(3 * (len + 1));
    if (!buf) return -1;
    size_t bn = 0;
    if (at_start) {
        buf[bn++] = (char)0xE2;
        buf[bn++] = (char)0x96;
        buf[bn++] = (char)0x81;
    }
    for (size_t i = 0; i < len; i++) {
        if (text[i] == ' ') {
            buf[bn++] = (char)0xE2;
            buf[bn++] = (char)0x96;
            buf[bn++] = (char)0x81;
        } else {
            buf[bn++] = text[i];
        }
    }
    // Symbols by lead byte alone.
    if (bn > 0x7FFFFFFF || bn > SIZE_MAX / sizeof(symbol)) {
        free(buf);
        return -1;
    }
    symbol *sym = (symbol *)malloc(bn * sizeof(symbol));
    if (!sym) {
        free(buf);
        return -1;
    }
    int ns = 0;
    for (size_t p = 0; p < bn;) {
        const unsigned b = (unsigned char)buf[p];
        size_t k = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // A sequence cut off at the end becomes a shorter symbol instead of reaching past bn: a
        // final 0xE2 0x96 gives k = 3, reduced to 2.
        if (k > bn - p) k = bn - p;
        sym[ns].text = buf + p;
        sym[ns].len = k;
        sym[ns].prev = ns - 1;
        sym[ns].next = -1;
        if (ns > 0) sym[ns - 1].next = ns;
        ns++;
        p += k;
    }
    // Room for all pushes: at most ns - 1 pairs at the start and two for each of at most ns - 1
    // merges. For ns = 10 that is 9 + 18 = 27 against a room of 38, so the drop in spm_heap_push
    // is not reached.
    const size_t room = 3 * (size_t)ns + 8;
    spm_cand *heap = (spm_cand *)malloc(room * sizeof(spm_cand));
    if (!heap) {
        free(sym);
        free(buf);
        return -1;
    }
    size_t hn = 0;
    for (int k = 1; k < ns && hn < room; k++) spm_try(t, heap, &hn, room, sym, k - 1, k);
    while (hn) {
        const spm_cand c = spm_heap_pop(heap, &hn);
        symbol &l = sym[c.left];
        symbol &r = sym[c.right];
        // The stale test of bpe_piece; unchanged lengths already imply that the two symbols are
        // still adjacent.
        if (!l.len || !r.len || l.len + r.len != c.len) continue;
        l.len += r.len;
        r.len = 0;
        l.next = r.next;
        if (l.next >= 0) sym[l.next].prev = c.left;
        spm_try(t, heap, &hn, room, sym, l.prev, c.left);
        spm_try(t, heap, &hn, room, sym, c.left, l.next);
    }
    if (orvex_env_flag("ORVEX_SPM_DEBUG", 0)) {
        fprintf(stderr, "spm: nsym=%d bn=%zu chain:", ns, bn);
        for (int i = 0; i >= 0 && i < ns; i = sym[i].next)
            fprintf(stderr, " [%d]'%.*s'(%zu)", i, (int)sym[i].len, sym[i].text, (size_t)sym[i].len);
        fprintf(stderr, "\n");
    }
    for (int i = 0; i >= 0 && i < ns; i = sym[i].next) {
        // A merged symbol was found in the vocabulary when its candidate was pushed, so the byte
        // fallback below serves symbols that stayed unmerged.
        const int id = smap_get(&t->vocab, sym[i].text, (size_t)sym[i].len);
        if (id >= 0) {
            if (n >= cap) {
                n = -1;
                break;
            }
            out[n++] = id;
            continue;
        }
        for (uint64_t b = 0; b < sym[i].len && n >= 0; b++) {
            char name[8];
            snprintf(name, sizeof(name), "<0x%02X>", (unsigned)(unsigned char)sym[i].text[b]);
            const int bid = smap_get(&t->vocab, name, 6);
            // A byte without a piece of its own is left out and encoding goes on, whereas bpe_emit
            // returns -1 in that case.
            if (bid < 0) continue;
            if (n >= cap) {
                n = -1;
                break;
            }
            out[n++] = bid;
        }
        if (n < 0) break;
    }
    free(heap);
    free(sym);
    free(buf);
    return n;
}
