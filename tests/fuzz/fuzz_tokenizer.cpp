// libFuzzer target for tokenizer_encode over the real vocabularies of the
// shared fixtures (ORVEX_FUZZ_VOCAB_DIR, else the build's fixtures
// directory). The first input byte picks the vocabulary, the BOS mode and
// the output room and whether the text is repeated into a long one; the
// rest is the text. Every result is -1 or a count
// within the room, every id names a token, nothing is written past the room,
// and the text decodes back: exactly for byte-level BPE, and with U+2581 as
// a space and one leading space for SentencePiece.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/gguf.h"
#include "core/tokenizer.h"

#ifndef ORVEX_FUZZ_FIXTURES
#define ORVEX_FUZZ_FIXTURES ""
#endif

static tokenizer *g_tok[4];
static int g_n_tok;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *dir = getenv("ORVEX_FUZZ_VOCAB_DIR");
    std::string base = dir && *dir ? dir : std::string(ORVEX_FUZZ_FIXTURES) + "/tokenizers";
    const char *names[4] = {"llama3", "gemma3", "qwen3", "llama2"};
    for (const char *n : names) {
        const std::string path = base + "/" + n + ".gguf";
        gguf_file f;
        if (gguf_open(&f, path.c_str()) != 0) continue;
        tokenizer *t = tokenizer_from_gguf(&f);
        gguf_close(&f);
        if (t) g_tok[g_n_tok++] = t;
    }
    if (!g_n_tok) fprintf(stderr, "fuzz_tokenizer: no vocabularies under %s; nothing to fuzz\n", base.c_str());
    return 0;
}

// Standard UTF-8 (no overlong forms, no code points past U+10FFFF).
static bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = (unsigned char)s[i];
        size_t n;
        uint32_t cp;
        if (b < 0x80) {
            i++;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++) {
            const unsigned char c = (unsigned char)s[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const uint32_t min[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF) return false;
        i += n;
    }
    return true;
}

static bool starts_with_special(const tokenizer *t, const std::string &s) {
    for (uint32_t k = 0; k < t->n_special; k++) {
        const int32_t id = t->special[k];
        const uint32_t len = t->piece_len[id];
        if (len && len <= s.size() && memcmp(s.data(), t->piece[id], len) == 0) return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_n_tok || size < 1) return 0;
    const unsigned sel = data[0];
    const tokenizer *t = g_tok[(sel & 3) % g_n_tok];
    const int add_bos = (int)((sel >> 2) % 3) - 1;
    std::string text((const char *)data + 1, size - 1);
    text = text.c_str();  // the encoder reads up to the first NUL
    // Sometimes the text over and over, for long spans that repeat pieces.
    if ((sel & 0x40) && !text.empty()) {
        const std::string one = text;
        while (text.size() < 6000) text += one;
    }

    // Room: mostly ample, sometimes tight to exercise the full-output paths.
    const int ample = (int)text.size() * 3 + 8;
    const int cap = (sel & 0x80) ? (int)((sel >> 4) & 7) : ample;
    std::vector<int32_t> out((size_t)cap + 4, -7);
    const int n = tokenizer_encode(t, text.c_str(), add_bos, out.data(), cap);
    if (n < -1 || n > cap) __builtin_trap();
    for (size_t i = (size_t)cap; i < out.size(); i++)
        if (out[i] != -7) __builtin_trap();
    if (n < 0) {
        // Only a lack of room may fail with these vocabularies, which have a
        // piece for every byte.
        if (cap == ample) __builtin_trap();
        return 0;
    }
    const bool bos = add_bos > 0 || (add_bos < 0 && t->add_bos);
    int first = 0;
    if (bos && t->bos >= 0) {
        if (n < 1 || out[0] != t->bos) __builtin_trap();
        first = 1;
    }
    std::string back;
    for (int i = 0; i < n; i++) {
        if (out[i] < 0 || out[i] >= tokenizer_n_vocab(t)) __builtin_trap();
        uint32_t len = 0;
        const char *p = tokenizer_decode(t, out[i], &len);
        if (len > 511 || p[len] != 0) __builtin_trap();
        if (i >= first) back.append(p, len);
    }
    if (!valid_utf8(text)) return 0;
    std::string want;
    if (t->spm) {
        if (!text.empty() && !starts_with_special(t, text)) want = " ";
        for (size_t i = 0; i < text.size(); i++) {
            if (i + 2 < text.size() && (unsigned char)text[i] == 0xE2 && (unsigned char)text[i + 1] == 0x96 &&
                (unsigned char)text[i + 2] == 0x81) {
                want += ' ';
                i += 2;
            } else {
                want += text[i];
            }
        }
    } else {
        want = text;
    }
    if (back != want) {
        fprintf(stderr, "round trip differs (%s): [%s] -> [%s]\n", t->spm ? "spm" : "bpe", text.c_str(),
                back.c_str());
        __builtin_trap();
    }
    return 0;
}
