// Tokenizer of a GGUF language model: byte-level BPE with ranked merges or
// SentencePiece by piece scores, special-token matching, decoding, and the
// five chat formats' turn writers.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct gguf_file;

// Fixed-capacity open-addressing map from byte strings to non-negative
// 32-bit values. Keys are not copied: their storage must outlive the map.
// The map never grows; it is created with at least twice as many slots as
// keys it will hold, so a probe always reaches an empty slot.
struct smap {
    const char **keys;   // key of each slot
    uint64_t *key_len;   // key length in bytes
    int32_t *value;      // value of each slot; negative marks an empty slot
    uint64_t cap;        // number of slots, a power of two
    uint64_t count;      // keys stored
};

struct tokenizer {
    char **piece;          // text of each token: heap copy with a NUL added
    uint32_t *piece_len;   // byte length of each piece (authoritative)
    uint32_t *token_type;  // the file's token types; all 0 when absent
    uint32_t n_vocab;
    smap vocab;            // piece -> id (the lower id for equal pieces)
    smap merges;           // "left right" -> rank (BPE only)
    char *merge_text;      // every merge string with a NUL, in file order
    int32_t *special;      // ids of type 3 or 4, ascending
    uint32_t n_special;
    int32_t bos;           // -1 when none
    int32_t eos;           // -1 when none
    int32_t eot;           // -1 when none
    int32_t add_bos;       // BOS when the caller leaves it to the file
    float *scores;         // SentencePiece piece scores (NULL for BPE)
    uint32_t spm;          // 1 SentencePiece, 0 byte-level BPE
};

enum chat_format : int {
    CHAT_LLAMA3 = 0,
    CHAT_CHATML = 1,
    CHAT_PHI3 = 2,
    CHAT_GEMMA = 3,
    CHAT_GEMMA4 = 4,
};

// Builds the tokenizer from the file's tokenizer.ggml.* keys; NULL after at
// most one "tokenizer: " line on standard error.
tokenizer *tokenizer_from_gguf(const gguf_file *file);
void tokenizer_free(tokenizer *t);

// Id of the piece equal to `text`, or -1.
int tokenizer_find(const tokenizer *t, const char *text);
// Encodes the NUL-terminated text into at most `cap` ids, matching special
// tokens. add_bos: 0 none, positive BOS, negative as the file says.
// Returns the number of ids written, or -1 (the text does not fit, a byte
// cannot be encoded, or scratch memory could not be allocated).
int tokenizer_encode(const tokenizer *t, const char *text, int add_bos, int32_t *out, int cap);
// Text of one id and its length; never fails. The result is a piece of the
// tokenizer, a static empty string or this thread's decode buffer, which
// the next call on the same thread overwrites.
const char *tokenizer_decode(const tokenizer *t, int id, uint32_t *len);
int tokenizer_is_control(const tokenizer *t, int id);
int tokenizer_is_eog(const tokenizer *t, int id);
int tokenizer_n_vocab(const tokenizer *t);
int tokenizer_bos(const tokenizer *t);
int tokenizer_eos(const tokenizer *t);

// Chat format of a vocabulary (a chat_format value).
int chat_format_of(const tokenizer *t);
// Turn writers with snprintf semantics: at most `size` bytes are written,
// NUL included, and the length of the whole text is returned even when it
// did not fit. Append through chat_append, never with a plain off += ret.
long chat_turn(char *buf, size_t size, int fmt, const char *role, const char *content);
long chat_open(char *buf, size_t size, int fmt, const char *role);
long chat_close(char *buf, size_t size, int fmt);
// Advances *off past the text that a writer called at buf + *off with
// size - *off bytes reported in `ret`, clamped so that *off stays below
// `size` (the NUL's place); so buf + *off and size - *off stay valid for the
// next writer. Returns 0 when the whole text fitted, -1 when it was cut.
int chat_append(size_t *off, size_t size, long ret);

// ---- Inside the tokenizer module (tokenizer*.cpp) and its tests ----

// Byte map of byte-level BPE: the code point standing for each byte, and
// the inverse for code points below 512 (-1: no byte).
extern int32_t g_b2u[256];
extern int16_t g_u2b[512];
void build_byte_table();

int smap_init(smap *m, size_t n);
void smap_free(smap *m);
// The new count, or 0 when the key was already present (its value stays).
uint64_t smap_put(smap *m, const char *key, size_t len, int value);
int smap_get(const smap *m, const char *key, size_t len);

// Span encoders: append at out[n], never at or past out[cap]; the new count
// or -1.
int encode_span(const tokenizer *t, const char *text, size_t len, int32_t *out, int cap, int n);
int encode_span_spm(const tokenizer *t, const char *text, size_t len, int32_t *out, int cap, int n,
                    int at_start);

// UTF-8 reader (avail >= 1; a bad or cut sequence reads as U+FFFD, 1 byte)
// and writer (1 to 4 bytes).
int utf8_decode(const char *p, size_t avail, uint32_t *cp);
int utf8_encode(uint32_t cp, char *out);

// Character classes of the pre-tokenizer (Unicode 15.0).
int cp_is_space(uint32_t cp);
int cp_is_letter(uint32_t cp);
int cp_is_number(uint32_t cp);
// End (exclusive) of the pre-tokenizer piece that starts at cps[i], i < n.
size_t pretok_next(const uint32_t *cps, size_t n, size_t i);
