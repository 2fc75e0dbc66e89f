// Tokenizer: building from GGUF keys, the string maps and byte map, the
// pre-tokenizer, both span encoders, decoding, the chat writers, and the
// reference encodings of four real vocabularies.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/gguf.h"
#include "core/tokenizer.h"
#include "core/unicode_tables.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

// ---------------------------------------------------------------- helpers

// UTF-8 of one code point, written here apart from the production writer.
std::string u8(uint32_t cp) {
    // The value ranges pick one to four bytes, and nothing is refused: a surrogate such as U+D800
    // comes out as the three bytes ED A0 80. Utf8.EncodeRoundTrip depends on that, because it
    // compares the production writer with this one over the whole range, surrogates included.
    // Example: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xF0 | (cp >> 18));
        s += (char)(0x80 | ((cp >> 12) & 0x3F));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

const std::string kSpmSpace = "\xE2\x96\x81";  // U+2581

// GPT-2's byte-to-character table, built the way its published definition
// reads: the printable bytes keep their value, the rest get 256, 257, ...
std::vector<uint32_t> gpt2_byte_chars() {
    // The three kept runs hold 94, 12 and 82 bytes, 188 together. The gaps are 0x00 to 0x20, 0x7F
    // to 0xA0, and 0xAD.
    std::vector<int> keep;
    for (int b = '!'; b <= '~'; b++) keep.push_back(b);
    for (int b = 0xA1; b <= 0xAC; b++) keep.push_back(b);
    for (int b = 0xAE; b <= 0xFF; b++) keep.push_back(b);
    std::vector<uint32_t> map(256, 0);
    std::vector<bool> kept(256, false);
    for (int b : keep) {
        map[b] = (uint32_t)b;
        kept[b] = true;
    }
    // The 68 bytes left over are numbered in byte order, so their characters run from 256 to 323.
    // Byte 0x20 is the 33rd of them and gets 256 + 32 = 288, which is U+0120; byte 0xAD comes last
    // and gets 323.
    uint32_t next = 256;
    for (int b = 0; b < 256; b++)
        if (!kept[b]) map[b] = next++;
    return map;
}

// The byte-level text of raw bytes, as a BPE vocabulary spells it.
std::string bytes_to_bpe(const std::string &raw) {
    static const std::vector<uint32_t> m = gpt2_byte_chars();
    std::string s;
    // The loop variable is unsigned so that bytes from 0x80 up index the upper half of the table
    // instead of going negative. A space becomes U+0120, two bytes in the result, so the output
    // can be longer than the input.
    for (unsigned char c : raw) s += u8(m[c]);
    return s;
}

// Owner of one tokenizer for the length of a test. Pass it by pointer, as build takes it: a copy
// would hold the same pointer and free it a second time. The destructor also runs when building
// was refused and t is still null, so the tests rely on tokenizer_free taking a null pointer.
struct Tok {
    tokenizer *t = nullptr;
    std::string err;  // what building printed on standard error
    ~Tok() { tokenizer_free(t); }
};

// Writes the file, opens it, builds the tokenizer and closes the file again
// (the tokenizer must not keep pointers into the mapping).
void build(const GgufWriter &w, Tok *out) {
    // The counter gives each build in a process its own file name, so a test that builds several
    // tokenizers does not write over an earlier file.
    static int serial = 0;
    const std::string path = write_temp("tok" + std::to_string(serial++) + ".gguf", w.bytes());
    gguf_file f;
    // A failed ASSERT returns from this helper alone, not from the test that called it. The caller
    // then sees t still null, which is why tests check t.t before using it. ASSERT also needs a
    // function returning void, hence the result through a pointer.
    ASSERT_EQ(gguf_open(&f, path.c_str()), 0);
    // GoogleTest allows one capture of standard error at a time, so build must not be called while
    // a test has its own capture open. The text is kept in err, so a message from building shows
    // up there and not in the test's output.
    testing::internal::CaptureStderr();
    out->t = tokenizer_from_gguf(&f);
    out->err = testing::internal::GetCapturedStderr();
    gguf_close(&f);
}

// A byte-level BPE file: ids 0..255 are the 256 byte characters in byte
// order, then the extra pieces; types default to 1.
struct BpeVocab {
    std::vector<std::string> extra;            // byte-level text
    std::vector<std::string> merges;           // byte-level "left right"
    std::map<int, int32_t> types;              // id -> type
    bool drop_bytes = false;                   // leave the 256 byte characters out
};

// The order of the token list fixes the ids. With the byte characters present the first extra
// piece is id 256, and with drop_bytes set it is id 0. No BOS, EOS or score keys are written; a
// test that needs one adds it to the returned writer before building.
GgufWriter bpe_writer(const BpeVocab &s) {
    GgufWriter w;
    std::vector<std::string> toks;
    if (!s.drop_bytes) {
        static const std::vector<uint32_t> m = gpt2_byte_chars();
        // Pushing the characters in byte order makes the id of a single byte equal to its value.
        // That is why the tests can write 'a' or 0xEF where an id is expected.
        for (int b = 0; b < 256; b++) toks.push_back(u8(m[b]));
    }
    for (const std::string &e : s.extra) toks.push_back(e);
    std::vector<int32_t> types(toks.size(), 1);
    // Keys index the type list directly, so they must be ids below the token count. Example: {256,
    // 3} gives the first extra piece type 3 when the byte characters are there.
    for (auto &kv : s.types) types[kv.first] = kv.second;
    w.kv_str("tokenizer.ggml.model", "gpt2");
    w.kv_arr_str("tokenizer.ggml.tokens", toks);
    w.kv_arr_i32("tokenizer.ggml.token_type", types);
    w.kv_arr_str("tokenizer.ggml.merges", s.merges);
    return w;
}

// A SentencePiece file from pieces and scores.
struct SpmPiece {
    std::string text;
    float score;
    int32_t type;
};

// The position of a piece in the vector is its id, and the three arrays are filled side by side so
// that their lengths agree. The builder refuses a score list whose length differs from the token
// count when it would need the scores.
GgufWriter spm_writer(const std::vector<SpmPiece> &pieces) {
    GgufWriter w;
    std::vector<std::string> toks;
    std::vector<float> scores;
    std::vector<int32_t> types;
    for (const SpmPiece &p : pieces) {
        toks.push_back(p.text);
        scores.push_back(p.score);
        types.push_back(p.type);
    }
    w.kv_str("tokenizer.ggml.model", "llama");
    w.kv_arr_str("tokenizer.ggml.tokens", toks);
    w.kv_arr_f32("tokenizer.ggml.scores", scores);
    w.kv_arr_i32("tokenizer.ggml.token_type", types);
    return w;
}

// Failure comes back as the single id -1, which no real encoding can contain, so a test can
// compare it like any other result. With add_bos left at 0 no BOS is put in front, whatever the
// file says. The text goes in as a C string and therefore ends at its first NUL byte.
std::vector<int32_t> enc(const tokenizer *t, const std::string &text, int add_bos = 0, int cap = 4096) {
    // At least one element is reserved so that data() points at real storage even when cap is zero
    // or negative; the encoder still gets the cap as asked.
    std::vector<int32_t> out((size_t)(cap > 0 ? cap : 1));
    int n = tokenizer_encode(t, text.c_str(), add_bos, out.data(), cap);
    if (n < 0) return {-1};
    out.resize((size_t)n);
    return out;
}

std::string dec(const tokenizer *t, int id) {
    // A nonzero start value keeps a call that leaves the length unwritten from passing as an empty
    // piece. The empty pieces and the ids outside the vocabulary depend on this.
    uint32_t len = 12345;
    const char *p = tokenizer_decode(t, id, &len);
    EXPECT_EQ(p[len], 0) << "decode result not terminated";
    // The bytes are copied by length, not up to a terminator, because a piece may itself hold a
    // NUL: <0x00> decodes to one zero byte. The copy is also needed because a later decode on the
    // same thread may overwrite the buffer.
    return std::string(p, len);
}

std::string dec_all(const tokenizer *t, const std::vector<int32_t> &ids) {
    std::string s;
    for (int32_t id : ids) s += dec(t, id);
    return s;
}

int id_of(const tokenizer *t, const std::string &piece) { return tokenizer_find(t, piece.c_str()); }

}  // namespace

// ---------------------------------------------------------------- Unicode classes

TEST(UnicodeTables, CountsAndEnds) {
    // These two are ASSERTs because the checks below index the last entries, 658 and 136, and
    // would read outside the tables if the counts were smaller.
    ASSERT_EQ(g_n_letter_ranges, 659u);
    ASSERT_EQ(g_n_number_ranges, 137u);
    EXPECT_EQ(g_letter_ranges[0][0], 0x41u);
    EXPECT_EQ(g_letter_ranges[0][1], 0x5Au);
    EXPECT_EQ(g_letter_ranges[658][0], 0x31350u);
    EXPECT_EQ(g_letter_ranges[658][1], 0x323AFu);
    EXPECT_EQ(g_number_ranges[0][0], 0x30u);
    EXPECT_EQ(g_number_ranges[0][1], 0x39u);
    EXPECT_EQ(g_number_ranges[136][0], 0x1FBF0u);
    EXPECT_EQ(g_number_ranges[136][1], 0x1FBF9u);
    // Sorted, disjoint and not adjacent (adjacent ranges would have been
    // joined), each range well formed.
    const uint32_t (*tabs[2])[2] = {g_letter_ranges, g_number_ranges};
    const uint32_t counts[2] = {g_n_letter_ranges, g_n_number_ranges};
    for (int k = 0; k < 2; k++)
        for (uint32_t i = 0; i < counts[k]; i++) {
            EXPECT_LE(tabs[k][i][0], tabs[k][i][1]);
            // The start must lie at least two above the previous end. After a range ending at
            // 0x5A, a start of 0x5B fails, since the two should be one range. The first entry has
            // no predecessor and is left out of the test.
            if (i) { EXPECT_GT(tabs[k][i][0], tabs[k][i - 1][1] + 1) << k << " " << i; }
        }
}

// Every code point against the general category in the Unicode data file
// the tables were generated from, read here on its own.
TEST(UnicodeTables, AgreeWithUnicodeData) {
    FILE *f = fopen("/usr/share/unicode/UnicodeData.txt", "r");
    if (!f) GTEST_SKIP() << "no UnicodeData.txt";
    // Code points the data file does not list keep 0, neither letter nor number, and the
    // comparison below covers them too.
    std::vector<char> cat(0x110000, 0);  // 'L', 'N' or 0
    char line[1024];
    long first = -1;
    while (fgets(line, sizeof line, f)) {
        char *f1 = strchr(line, ';');
        if (!f1) continue;
        char *f2 = strchr(f1 + 1, ';');
        if (!f2) continue;
        long cp = strtol(line, nullptr, 16);
        // f2 stands on the semicolon after the name, so the next two characters are the general
        // category. For "0041;LATIN CAPITAL LETTER A;Lu;" they are 'L' and 'u'.
        const char c = f2[1], c2 = f2[2];
        char k = 0;
        // The letter class takes the categories Lu, Ll, Lt, Lm and Lo, and the number class takes
        // Nd, Nl and No. Marks such as U+0301 fall in neither, which is why the split table below
        // treats them as punctuation.
        if (c == 'L' && strchr("ultmo", c2)) k = 'L';
        if (c == 'N' && strchr("dlo", c2)) k = 'N';
        std::string name(f1 + 1, f2);
        // Large blocks appear as two lines whose names end in ", First>" and ", Last>". The first
        // line only remembers its code point; the second fills the whole block from there, both
        // ends included. An ordinary line fills just itself, because lo equals cp.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ", First>") == 0) {
            first = cp;
            continue;
        }
        long lo = cp;
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ", Last>") == 0) lo = first;
        for (long x = lo; x <= cp; x++) cat[x] = k;
    }
    fclose(f);
    int bad = 0;
    // The scan stops after about ten mismatches, so one shifted range does not print thousands of
    // failures.
    for (uint32_t cp = 0; cp < 0x110000 && bad < 10; cp++) {
        if (cp_is_letter(cp) != (cat[cp] == 'L')) {
            ADD_FAILURE() << "letter class of U+" << std::hex << cp;
            bad++;
        }
        if (cp_is_number(cp) != (cat[cp] == 'N')) {
            ADD_FAILURE() << "number class of U+" << std::hex << cp;
            bad++;
        }
    }
}

TEST(CharClasses, WhiteSpace) {
    const uint32_t space[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                              0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Many of these sit directly beside a white space range to pin its ends: 0x08 and 0x0E around
    // 0x09..0x0D, 0x84 and 0x86 around 0x85, 0x1FFF and 0x200B around 0x2000..0x200A, 0x2FFF and
    // 0x3001 around 0x3000.
    const uint32_t other[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E,
                              0x1FFF, 0x200B, 0x2027, 0x202A, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
    for (uint32_t c : space) EXPECT_TRUE(cp_is_space(c)) << std::hex << c;
    for (uint32_t c : other) EXPECT_FALSE(cp_is_space(c)) << std::hex << c;
}

// ---------------------------------------------------------------- UTF-8

TEST(Utf8, DecodeTable) {
    // avail is kept apart from the bytes so that a row can cut a sequence short: C3 A9 with two
    // bytes available is U+00E9, and with one it is U+FFFD. In the rows that give U+FFFD the
    // reader consumes one byte, so a caller's loop moves on and tries again at the next byte.
    struct Case {
        std::string bytes;
        size_t avail;
        uint32_t cp;
        int used;
    };
    const Case cases[] = {
        {"A", 1, 0x41, 1},
        {std::string(1, '\0'), 1, 0, 1},
        {"\xC3\xA9", 2, 0xE9, 2},
        {"\xC3\xA9", 1, 0xFFFD, 1},           // cut by the end
        {"\xE4\xB8\xAD", 3, 0x4E2D, 3},
        {"\xE4\xB8\xAD", 2, 0xFFFD, 1},
        {"\xF0\x9F\x98\x80", 4, 0x1F600, 4},
        {"\xF0\x9F\x98\x80", 3, 0xFFFD, 1},
        {"\x80", 1, 0xFFFD, 1},               // continuation byte
        {"\xBF", 1, 0xFFFD, 1},
        {"\xF8\x80\x80\x80", 4, 0xFFFD, 1},
        {"\xFF", 1, 0xFFFD, 1},
        {"\xC0\x80", 2, 0, 2},                // overlong, accepted as it comes
        {"\xED\xA0\x80", 3, 0xD800, 3},       // surrogate, accepted
        {"\xE2\x82" "A", 3, 0x2081, 3},       // continuation not validated
        {"\xF7\xBF\xBF\xBF", 4, 0x1FFFFF, 4},
    };
    for (const Case &c : cases) {
        uint32_t cp = 0;
        // The bit arithmetic of the unvalidated rows can be followed by hand. E2 82 41 gives 2 <<
        // 12, plus 2 << 6, plus 0x41 & 0x3F = 1, together 0x2081. F7 BF BF BF gives 7 << 18 plus
        // eighteen one bits, 0x1FFFFF, which lies above the last Unicode code point.
        EXPECT_EQ(utf8_decode(c.bytes.data(), c.avail, &cp), c.used) << c.bytes;
        EXPECT_EQ(cp, c.cp) << c.bytes;
    }
}

TEST(Utf8, EncodeRoundTrip) {
    for (uint32_t cp = 0; cp < 0x110000; cp++) {
        // Four bytes hold the longest sequence, and there is no place for a terminator, so the
        // string below is built from the returned length.
        char buf[4];
        const int n = utf8_encode(cp, buf);
        const std::string want = u8(cp);
        ASSERT_EQ(std::string(buf, (size_t)n), want) << std::hex << cp;
        uint32_t back = 0;
        ASSERT_EQ(utf8_decode(buf, (size_t)n, &back), n);
        ASSERT_EQ(back, cp);
    }
}

// ---------------------------------------------------------------- byte map and maps

TEST(ByteMap, Gpt2Table) {
    // Fills g_b2u and g_u2b. It is called here because this test may be run alone, with no
    // tokenizer built before it in the process.
    build_byte_table();
    const std::vector<uint32_t> want = gpt2_byte_chars();
    int identity = 0;
    for (int b = 0; b < 256; b++) {
        EXPECT_EQ((uint32_t)g_b2u[b], want[b]) << b;
        if (g_b2u[b] == b) identity++;
        // This must stop the test on failure, because the next line uses the value as an index
        // into the 512 entries of the inverse table.
        ASSERT_LT(g_b2u[b], 512);
        EXPECT_EQ(g_u2b[g_b2u[b]], b);
    }
    // 94 printable ASCII bytes, 12 from 0xA1 to 0xAC and 82 from 0xAE to 0xFF map to themselves:
    // 188. The other 68 are numbered from 256, so 323 is the highest character in use and the
    // inverse table holds -1 above it.
    EXPECT_EQ(identity, 188);
    int inverse = 0;
    for (int c = 0; c < 512; c++) {
        if (g_u2b[c] >= 0) inverse++;
        if (c > 323) { EXPECT_EQ(g_u2b[c], -1); }
    }
    EXPECT_EQ(inverse, 256);
    EXPECT_EQ(g_b2u[0x20], 0x120);
    EXPECT_EQ(g_b2u[0x0A], 0x10A);
    EXPECT_EQ(g_b2u[0xAD], 323);
    EXPECT_EQ(g_u2b[0x41], 0x41);
    // U+00AD is not one of the 256 characters, since byte 0xAD is written as U+0143. A character
    // that stands for no byte reads as -1 in the inverse table.
    EXPECT_EQ(g_u2b[0xAD], -1);
}

TEST(Smap, SizesAndSlots) {
    // The capacity is the smallest power of two that is at least twice the expected number of
    // keys, and no less than 16. Eight keys still fit 16 slots, nine need 18 and get 32, seventeen
    // need 34 and get 64, and 1000 get 2048. At most half the slots are then taken, which keeps
    // probes short.
    const std::pair<size_t, uint64_t> sizes[] = {{0, 16}, {1, 16}, {8, 16}, {9, 32}, {16, 32}, {17, 64}, {1000, 2048}};
    for (auto &s : sizes) {
        smap m;
        ASSERT_EQ(smap_init(&m, s.first), 0);
        EXPECT_EQ(m.cap, s.second) << s.first;
        EXPECT_EQ(m.count, 0u);
        // A negative value marks a free slot, so the values put into the map must be zero or
        // above; ids and merge ranks are.
        for (uint64_t i = 0; i < m.cap; i++) EXPECT_LT(m.value[i], 0);
        smap_free(&m);
    }
    // The first key lands in the slot that FNV-1a with the map's basis
    // names (computed here independently).
    const char *keys[] = {"", "a", "hello", "\xC4\xA0the", "x y"};
    for (const char *k : keys) {
        // FNV-1a takes in a byte by XOR and then multiplies, with unsigned wrap-around modulo
        // 2^64. The cast to unsigned char matters for the key that begins with C4: a signed char
        // would be sign-extended and flip the upper bits of the hash.
        uint64_t h = 0x14650FB0739D0383ull;
        for (const char *p = k; *p; p++) h = (h ^ (unsigned char)*p) * 0x100000001B3ull;
        smap m;
        ASSERT_EQ(smap_init(&m, 100), 0);
        ASSERT_EQ(smap_put(&m, k, strlen(k), 7), 1u);
        // The mask replaces a remainder because the capacity is a power of two. Room for 100 keys
        // gives 256 slots, so the slot is the low eight bits of the hash. The map holds nothing
        // else yet, so no collision can move the key away from it.
        const uint64_t slot = h & (m.cap - 1);
        EXPECT_EQ(m.value[slot], 7) << k;
        EXPECT_EQ(m.keys[slot], k);
        EXPECT_EQ(m.key_len[slot], strlen(k));
        smap_free(&m);
    }
}

TEST(Smap, PutGetDuplicatesAndBinaryKeys) {
    std::vector<std::string> keys;
    for (int i = 0; i < 500; i++) {
        std::string k = "k";
        k += std::to_string(i * 7919);
        keys.push_back(k);
    }
    // These three differ only by what follows a NUL byte, or by length. They stay separate keys
    // only if the map compares by the given length and does not stop at the NUL.
    keys.push_back(std::string("a\0b", 3));
    keys.push_back(std::string("a\0c", 3));
    keys.push_back(std::string("a", 1));
    smap m;
    ASSERT_EQ(smap_init(&m, keys.size()), 0);
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(smap_put(&m, keys[i].data(), keys[i].size(), (int)i), i + 1);
    // A key already present keeps its first value.
    EXPECT_EQ(smap_put(&m, keys[3].data(), keys[3].size(), 99999), 0u);
    EXPECT_EQ(m.count, keys.size());
    for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(smap_get(&m, keys[i].data(), keys[i].size()), (int)i);
    // The numeric keys are "k" followed by multiples of 7919, so "k0" exists and "k1" does not. A
    // missing key gives -1, which cannot be mistaken for a stored value.
    EXPECT_EQ(smap_get(&m, "k1", 2), -1);
    EXPECT_EQ(smap_get(&m, "a\0d", 3), -1);
    EXPECT_EQ(smap_get(&m, "", 0), -1);
    smap_free(&m);
    // A map made for zero keys still has 16 free slots, so a lookup in it ends at a free slot like
    // any other miss.
    smap empty;
    ASSERT_EQ(smap_init(&empty, 0), 0);
    EXPECT_EQ(smap_get(&empty, "x", 1), -1);
    smap_free(&empty);
}

// ---------------------------------------------------------------- pre-tokenizer

// Splits checked against the pattern
//   '(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// run by Python's regex module (Unicode 15.0 classes) over the code points
// that the UTF-8 reader gives for each input (bad bytes as U+FFFD).
// U+017F after an apostrophe is left out on purpose: the regex folds it to
// s and the contraction rule here does not.
struct SplitCase {
    // The input is a C string, so no row can hold a NUL byte. The pieces of a row joined together
    // give the input back exactly; the splitter drops and changes nothing.
    const char *in;
    std::vector<std::string> pieces;
};

// Non-ASCII bytes are written in octal because such an escape ends after three digits, whereas a
// hex escape would swallow a following digit: "\302\27512" is the bytes C2 BD and then the text
// "12". A row to reason from is "a  b": white space before a word gives up its last character to
// that word, so the pieces are "a", " " and " b". Numbers take no such space: " 12345" splits into
// " ", "123" and "45".
static const SplitCase kSplits[] = {
    {"it's", {"it", "'s"}},
    {"IT'S", {"IT", "'S"}},
    {"we're", {"we", "'re"}},
    {"they'll", {"they", "'ll"}},
    {"I'd", {"I", "'d"}},
    {"you've", {"you", "'ve"}},
    {"she'S", {"she", "'S"}},
    {"'Ll", {"'Ll"}},
    {"'VE", {"'VE"}},
    {"'x", {"'x"}},
    {"'xyz", {"'xyz"}},
    {"'", {"'"}},
    {"''", {"''"}},
    {"' s", {"'", " s"}},
    {"don't", {"don", "'t"}},
    {"'re'", {"'re", "'"}},
    {"rock'n'roll", {"rock", "'n", "'roll"}},
    {"'m", {"'m"}},
    {"'T", {"'T"}},
    {"'dd", {"'d", "d"}},
    {"l'\303\251t\303\251", {"l", "'\303\251t\303\251"}},
    {"'1", {"'", "1"}},
    {"'ll'", {"'ll", "'"}},
    {"x'''", {"x", "'''"}},
    {"'\012", {"'\012"}},
    {"'rE", {"'rE"}},
    {"'vE", {"'vE"}},
    {"'lL", {"'lL"}},
    {"'LLama", {"'LL", "ama"}},
    {"'tis", {"'t", "is"}},
    {"it\342\200\231s", {"it", "\342\200\231s"}},
    {"'\303\251", {"'\303\251"}},
    {"1", {"1"}},
    {"12", {"12"}},
    {"123", {"123"}},
    {"1234", {"123", "4"}},
    {"12345", {"123", "45"}},
    {" 12345", {" ", "123", "45"}},
    {"a1b2", {"a", "1", "b", "2"}},
    {"3.14159", {"3", ".", "141", "59"}},
    {"-42", {"-", "42"}},
    {"1e10", {"1", "e", "10"}},
    {"\331\241\331\242\331\243\331\244", {"\331\241\331\242\331\243", "\331\244"}},
    {"\302\262\302\263", {"\302\262\302\263"}},
    {"\342\205\2531", {"\342\205\2531"}},
    {"\302\27512", {"\302\27512"}},
    {"x 123456", {"x", " ", "123", "456"}},
    {"a\012b", {"a", "\012", "b"}},
    {"a\012\012b", {"a", "\012\012", "b"}},
    {"a \012\012 b", {"a", " \012\012", " b"}},
    {"a\015\012b", {"a", "\015\012", "b"}},
    {"\011\011x", {"\011", "\011x"}},
    {"x\011\011", {"x", "\011\011"}},
    {"a\011\012\011b", {"a", "\011\012", "\011b"}},
    {" \012", {" \012"}},
    {"\012 \012  x", {"\012 \012", " ", " x"}},
    {"\077!\012\012", {"\077!\012\012"}},
    {"word\077!\012\012next", {"word", "\077!\012\012", "next"}},
    {"\015\015\012", {"\015\015\012"}},
    {"a\012", {"a", "\012"}},
    {"\012\011\012", {"\012\011\012"}},
    {"x \011 y", {"x", " \011", " y"}},
    {"\012", {"\012"}},
    {"\015", {"\015"}},
    {"\012\012\012", {"\012\012\012"}},
    {"a\015\012\015\012b", {"a", "\015\012\015\012", "b"}},
    {"x\012 y", {"x", "\012", " y"}},
    {"   word", {"  ", " word"}},
    {"word   ", {"word", "   "}},
    {"a  b", {"a", " ", " b"}},
    {"  ", {"  "}},
    {" ", {" "}},
    {"a\302\240b", {"a", "\302\240b"}},
    {"a\302\240\302\240b", {"a", "\302\240", "\302\240b"}},
    {"\343\200\200\346\226\207\345\255\227", {"\343\200\200\346\226\207\345\255\227"}},
    {"a\342\200\203b", {"a", "\342\200\203b"}},
    {"a\342\200\211\342\200\211b", {"a", "\342\200\211", "\342\200\211b"}},
    {"\342\200\257", {"\342\200\257"}},
    {"x \302\240y", {"x", " ", "\302\240y"}},
    {"a\342\200\213b", {"a", "\342\200\213b"}},
    {"\341\232\200x", {"\341\232\200x"}},
    {"a\302\205b", {"a", "\302\205b"}},
    {"a\342\200\250b", {"a", "\342\200\250b"}},
    {"\342\201\237\342\201\237z", {"\342\201\237", "\342\201\237z"}},
    {"\013\014x", {"\013", "\014x"}},
    {"  \302\240x", {"  ", "\302\240x"}},
    {"e\314\201cole", {"e", "\314\201cole"}},
    {"cafe\314\201", {"cafe", "\314\201"}},
    {"\314\201", {"\314\201"}},
    {"a\314\201\314\202b", {"a", "\314\201\314\202", "b"}},
    {" \314\201x", {" \314\201", "x"}},
    {"\340\244\276", {"\340\244\276"}},
    {"\340\244\250\340\244\256\340\244\270\340\245\215\340\244\244\340\245\207", {"\340\244\250\340\244\256\340\244\270", "\340\245\215\340\244\244", "\340\245\207"}},
    {"\343\201\223\343\202\223\343\201\253\343\201\241\343\201\257\344\270\226\347\225\214", {"\343\201\223\343\202\223\343\201\253\343\201\241\343\201\257\344\270\226\347\225\214"}},
    {"\344\270\255\346\226\207\346\265\213\350\257\225\357\274\214\346\240\207\347\202\271\343\200\202", {"\344\270\255\346\226\207\346\265\213\350\257\225", "\357\274\214\346\240\207\347\202\271", "\343\200\202"}},
    {"mixed\346\227\245\346\234\254\350\252\236and", {"mixed\346\227\245\346\234\254\350\252\236and"}},
    {"\355\225\234\352\265\255\354\226\264 \355\205\215\354\212\244\355\212\270", {"\355\225\234\352\265\255\354\226\264", " \355\205\215\354\212\244\355\212\270"}},
    {"\346\274\242\345\255\227123", {"\346\274\242\345\255\227", "123"}},
    {"\321\200\321\203\321\201 \321\202\320\265\320\272\321\201\321\202", {"\321\200\321\203\321\201", " \321\202\320\265\320\272\321\201\321\202"}},
    {"emoji \360\237\230\200\360\237\221\215\360\237\217\275 flags \360\237\207\253\360\237\207\267", {"emoji", " \360\237\230\200\360\237\221\215\360\237\217\275", " flags", " \360\237\207\253\360\237\207\267"}},
    {"x=y+z*(a-b)/c; // code", {"x", "=y", "+z", "*(", "a", "-b", ")/", "c", ";", " //", " code"}},
    {"URL https://example.com/a\077b=c&d=e", {"URL", " https", "://", "example", ".com", "/a", "\077b", "=c", "&d", "=e"}},
    {"...", {"..."}},
    {" ...", {" ..."}},
    {"  ...", {" ", " ..."}},
    {"a.b", {"a", ".b"}},
    {"$100", {"$", "100"}},
    {"@user #tag", {"@user", " #", "tag"}},
    {"(a)\012", {"(a", ")\012"}},
    {"a, b", {"a", ",", " b"}},
    {"\361\261\215\220\362\203\216\257", {"\361\261\215\220\362\203\216\257"}},
    {"\360\237\257\260\360\237\257\271", {"\360\237\257\260\360\237\257\271"}},
    {"\377", {"\377"}},
    {"a\377b", {"a", "\377b"}},
    {"\303", {"\303"}},
    {"abc\303", {"abc", "\303"}},
    {"\200\200", {"\200\200"}},
    {"\342\202A", {"\342\202A"}},
    {"\370x", {"\370x"}},
    {"caf\303", {"caf", "\303"}},
    {" \377", {" \377"}},
    {"\377\012", {"\377\012"}},
    {"x \376\376 y", {"x", " \376\376", " y"}},
    {"\303\251t\303\251", {"\303\251t\303\251"}},
    {"\342\226", {"\342\226"}},
    {"\360\237\230", {"\360\237\230"}},
};

TEST(Pretokenizer, GoldenSplits) {
    for (const SplitCase &c : kSplits) {
        const std::string in = c.in;
        std::vector<uint32_t> cps;
        std::vector<size_t> offs;
        // Reads the code points and the byte offset at which each one starts. A bad byte becomes
        // one U+FFFD with an offset of its own, so the offsets still step through the original
        // bytes.
        for (size_t p = 0; p < in.size();) {
            uint32_t cp;
            offs.push_back(p);
            p += (size_t)utf8_decode(in.data() + p, in.size() - p, &cp);
            cps.push_back(cp);
        }
        // The extra offset past the last code point lets offs[e] be read when a piece runs to the
        // end of the input, where e equals the number of code points.
        offs.push_back(in.size());
        std::vector<std::string> got;
        for (size_t i = 0; i < cps.size();) {
            const size_t e = pretok_next(cps.data(), cps.size(), i);
            // The returned index is the end of the piece, exclusive. It must lie beyond i,
            // otherwise this loop, and any caller that steps the same way, would not end.
            ASSERT_GT(e, i);
            ASSERT_LE(e, cps.size());
            // The piece is cut from the input bytes, not rebuilt from the code points, so a bad
            // byte appears in the expected pieces as it was given.
            got.push_back(in.substr(offs[i], offs[e] - offs[i]));
            i = e;
        }
        EXPECT_EQ(got, c.pieces) << "input: " << in;
    }
}

// The contraction rule looks at the code points themselves: U+017F (long s)
// does not count as s, and neither do letters whose value ORed with 0x20
// is not one of the contraction letters.
TEST(Pretokenizer, ContractionUsesAsciiLettersOnly) {
    const uint32_t longs[] = {0x27, 0x17F};
    EXPECT_EQ(pretok_next(longs, 2, 0), 2u);  // one piece, by the letter rule
    const uint32_t kelvin[] = {0x27, 0x212A};
    EXPECT_EQ(pretok_next(kelvin, 2, 0), 2u);
    const uint32_t cases[][3] = {{0x27, 'S', 'x'}, {0x27, 'r', 'E'}, {0x27, 'V', 'e'}, {0x27, 'L', 'l'}};
    // The first row ends at 2: the contraction 's is complete after one letter and the x is left
    // for the next piece, where the plain letter rule would have run on to 3. The other rows mix
    // upper and lower case in the two-letter contractions.
    const size_t ends[] = {2, 3, 3, 3};
    for (int i = 0; i < 4; i++) EXPECT_EQ(pretok_next(cases[i], 3, 0), ends[i]) << i;
    const uint32_t rl[] = {0x27, 'r', 'l'};  // not a contraction: letters follow the apostrophe
    EXPECT_EQ(pretok_next(rl, 3, 0), 3u);
    // The input ends after the r, so looking for the second letter of 're must respect the length
    // given. The piece then falls to the letter rule, an apostrophe followed by letters.
    const uint32_t re_cut[] = {0x27, 'r'};
    EXPECT_EQ(pretok_next(re_cut, 2, 0), 2u);
}

// ---------------------------------------------------------------- building

TEST(TokenizerBuild, Refusals) {
    struct Case {
        const char *name;
        GgufWriter w;
        // Compared with the whole of what building printed, so a refusal must give exactly one
        // message, with its line feed and nothing beside it.
        const char *err;
    };
    std::vector<Case> cases;
    {
        GgufWriter w;
        w.kv_str("tokenizer.ggml.model", "gpt2");
        cases.push_back({"no tokens", w, "tokenizer: the file has no token list\n"});
    }
    {
        GgufWriter w;
        w.kv_str("tokenizer.ggml.tokens", "abc");
        cases.push_back({"tokens as a string", w, "tokenizer: the file has no token list\n"});
    }
    {
        GgufWriter w;
        w.kv_arr_i32("tokenizer.ggml.tokens", {1, 2, 3});
        cases.push_back({"tokens as integers", w, "tokenizer: the file has no token list\n"});
    }
    {
        GgufWriter w;
        w.kv_arr_str("tokenizer.ggml.tokens", {"a", "b"});
        cases.push_back({"neither", w, "tokenizer: the file has neither a merge table nor piece scores\n"});
    }
    {
        GgufWriter w;
        // For this model name a merge table does not count. The file is refused although the same
        // merges would be enough under "gpt2" or "llama".
        w.kv_str("tokenizer.ggml.model", "gemma4");
        w.kv_arr_str("tokenizer.ggml.tokens", {"a", "b"});
        w.kv_arr_str("tokenizer.ggml.merges", {"a b"});
        cases.push_back({"gemma4 with merges only", w,
                         "tokenizer: the file has neither a merge table nor piece scores\n"});
    }
    {
        GgufWriter w;
        w.kv_str("tokenizer.ggml.model", "llama");
        w.kv_arr_str("tokenizer.ggml.tokens", {"a", "b"});
        // One score for two tokens. The merge table is present but is not used as a way out,
        // unlike for a "llama" file that has no score key, which EncoderChoice expects to be built
        // from its merges.
        w.kv_arr_f32("tokenizer.ggml.scores", {1.0f});
        w.kv_arr_str("tokenizer.ggml.merges", {"a b"});
        cases.push_back({"llama with a short score list", w,
                         "tokenizer: the file has neither a merge table nor piece scores\n"});
    }
    {
        GgufWriter w;
        w.kv_str("tokenizer.ggml.model", "llama");
        w.kv_arr_str("tokenizer.ggml.tokens", {"a", "b"});
        // The count is right here and only the element type is wrong: scores are accepted as
        // 32-bit floats and are not converted from doubles or, in the next case, from integers.
        const double sc[2] = {1.0, 2.0};
        w.kv_arr("tokenizer.ggml.scores", GT_FLOAT64, sc, 2);
        cases.push_back({"scores as doubles", w,
                         "tokenizer: the file has neither a merge table nor piece scores\n"});
    }
    {
        GgufWriter w;
        w.kv_str("tokenizer.ggml.model", "llama");
        w.kv_arr_str("tokenizer.ggml.tokens", {"a", "b"});
        w.kv_arr_i32("tokenizer.ggml.scores", {1, 2});
        cases.push_back({"scores as integers", w,
                         "tokenizer: the file has neither a merge table nor piece scores\n"});
    }
    {
        GgufWriter w;
        w.kv_str("tokenizer.ggml.model", "gpt2");
        w.kv_arr_str("tokenizer.ggml.tokens", {"a", "b"});
        w.kv_arr_i32("tokenizer.ggml.merges", {1});
        cases.push_back({"merges as integers", w,
                         "tokenizer: the file has neither a merge table nor piece scores\n"});
    }
    for (const Case &c : cases) {
        Tok t;
        build(c.w, &t);
        EXPECT_EQ(t.t, nullptr) << c.name;
        EXPECT_EQ(t.err, c.err) << c.name;
    }
}

// A token count that ids cannot hold is refused before anything is read.
TEST(TokenizerBuild, TooManyTokens) {
    // The file structure is put together by hand, because a real file with this many strings would
    // be far too large. Nothing in it is owned by a reader, so gguf_close is not called on it.
    static char payload[64];
    gguf_kv kv;
    memset(&kv, 0, sizeof kv);
    kv.key = (char *)"tokenizer.ggml.tokens";
    kv.type = GGUF_TYPE_ARRAY;
    kv.arr_type = GGUF_TYPE_STRING;
    // 2^31, one more than the largest 32-bit signed id. The payload has 64 bytes, so a builder
    // that began to walk the strings before checking the count would run off its end.
    kv.arr_count = 0x80000000ull;
    kv.arr_data = payload;
    gguf_file f;
    memset(&f, 0, sizeof f);
    f.fd = -1;
    f.map = payload;
    f.size = sizeof payload;
    f.kv = &kv;
    f.n_kv = 1;
    testing::internal::CaptureStderr();
    tokenizer *t = tokenizer_from_gguf(&f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t, nullptr);
    // rfind with start position 0 is a prefix test. Together with the count of line feeds it asks
    // for a single line that begins with "tokenizer: ", and leaves the rest of the wording open.
    EXPECT_EQ(err.rfind("tokenizer: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    tokenizer_free(t);
}

TEST(TokenizerBuild, EncoderChoice) {
    struct Case {
        const char *model;  // nullptr: no model key
        bool merges, scores;
        int spm;            // 1, 0, or -1 for refused
    };
    // The rule behind the rows: a file with just one of the two tables uses that one, except that
    // gemma4 refuses merges alone. With both, llama and gemma4 take the scores, and gpt2 and a
    // name the code does not know take the merges. Without a model key either table will do.
    const Case cases[] = {
        {"gpt2", true, false, 0},   {"gpt2", true, true, 0},     {"gpt2", false, true, 1},
        {"llama", true, true, 1},   {"llama", true, false, 0},   {"llama", false, true, 1},
        {"gemma4", true, true, 1},  {"gemma4", true, false, -1}, {nullptr, true, false, 0},
        {nullptr, false, true, 1},  {nullptr, false, false, -1}, {"bert", true, true, 0},
    };
    for (const Case &c : cases) {
        GgufWriter w;
        if (c.model) w.kv_str("tokenizer.ggml.model", c.model);
        w.kv_arr_str("tokenizer.ggml.tokens", {"a", "b", "ab"});
        if (c.merges) w.kv_arr_str("tokenizer.ggml.merges", {"a b"});
        // Three scores for three tokens; a different length would make the list unusable and
        // change which encoder is picked.
        if (c.scores) w.kv_arr_f32("tokenizer.ggml.scores", {0, 0, 1});
        Tok t;
        build(w, &t);
        const std::string what = std::string(c.model ? c.model : "(none)") + (c.merges ? " merges" : "") +
                                 (c.scores ? " scores" : "");
        if (c.spm < 0) {
            EXPECT_EQ(t.t, nullptr) << what;
            continue;
        }
        ASSERT_NE(t.t, nullptr) << what;
        EXPECT_EQ((int)t.t->spm, c.spm) << what;
        // The table that was not chosen is not kept: a SentencePiece tokenizer has no merges even
        // when the file holds them, and a BPE one has no scores.
        EXPECT_EQ(t.t->scores != nullptr, c.spm == 1) << what;
        EXPECT_EQ(t.t->merges.count, c.spm ? 0u : 1u) << what;
        EXPECT_EQ(t.err, "") << what;
    }
}

// Only 32-bit integer type arrays of the token count are used; any other
// element type or count leaves every type 0 and is never read past.
TEST(TokenizerBuild, TypeArrays) {
    const std::vector<std::string> toks = {"<c>", "<u>", "x", "y"};
    struct Case {
        const char *name;
        uint32_t elem;
        uint64_t count;
        bool used;
    };
    const Case cases[] = {
        {"int32", GT_INT32, 4, true},   {"uint32", GT_UINT32, 4, true}, {"uint8", GT_UINT8, 4, false},
        {"int16", GT_INT16, 4, false},  {"float32", GT_FLOAT32, 4, false}, {"int64", GT_INT64, 4, false},
        {"short", GT_INT32, 3, false},  {"long", GT_INT32, 5, false},
    };
    for (const Case &c : cases) {
        // 64 zero bytes are more than the widest layout here takes, four 64-bit elements or 32
        // bytes, so the writer does not read past this buffer whatever the element type.
        std::vector<uint8_t> elems(64, 0);
        // Types 3, 4, 1, 1 as 32-bit values; the narrower layouts hold bytes
        // that would read as other types if taken 4 at a time.
        const uint32_t vals[5] = {3, 4, 1, 1, 3};
        if (c.elem == GT_INT32 || c.elem == GT_UINT32) memcpy(elems.data(), vals, sizeof vals);
        else for (size_t i = 0; i < 16; i++) elems[i] = 3;
        GgufWriter w;
        w.kv_arr_str("tokenizer.ggml.tokens", toks);
        w.kv_arr("tokenizer.ggml.token_type", c.elem, elems.data(), c.count);
        // An empty merge list is enough to choose BPE. Without this key the file would have
        // neither table and be refused before the types could be looked at.
        w.kv_arr_str("tokenizer.ggml.merges", {});
        Tok t;
        build(w, &t);
        ASSERT_NE(t.t, nullptr) << c.name;
        const uint32_t want[4] = {c.used ? 3u : 0u, c.used ? 4u : 0u, c.used ? 1u : 0u, c.used ? 1u : 0u};
        for (int i = 0; i < 4; i++) EXPECT_EQ(t.t->token_type[i], want[i]) << c.name << " " << i;
        // Types 3 and 4 both count as special and are matched whole in a text, but only type 3 is
        // a control piece; id 1, of type 4, is the check for that difference.
        EXPECT_EQ(t.t->n_special, c.used ? 2u : 0u) << c.name;
        EXPECT_EQ(tokenizer_is_control(t.t, 0), c.used ? 1 : 0) << c.name;
        EXPECT_EQ(tokenizer_is_control(t.t, 1), 0) << c.name;
    }
}

TEST(TokenizerBuild, SpecialIdsAndBosFlag) {
    struct Case {
        const char *name;
        // The ids are 64-bit so that a row can hold 0xFFFFFFFF as a value to write and still use
        // -2 for leaving the key out.
        int64_t bos, eos, eot;  // -2: key absent
        int add_bos;            // -1: key absent, else the bool's raw byte
        bool eot_piece;         // the vocabulary has "<|eot_id|>" (id 3)
        int want_bos, want_eos, want_eot, want_add;
    };
    // The vocabulary has four pieces, so ids 0 to 3 are valid and 4 is the first one out of range.
    // An id that is absent, out of range or 0xFFFFFFFF becomes -1. For the end-of-turn id there is
    // one more step: it is then looked up as "<|eot_id|>", which gives 3 when the piece exists. A
    // missing add_bos key counts as 1, and a raw byte of 2 is kept as 2.
    const Case cases[] = {
        {"all set", 0, 1, 2, 0, false, 0, 1, 2, 0},
        {"absent", -2, -2, -2, -1, false, -1, -1, -1, 1},
        {"eot from the piece", 0, 1, -2, 1, true, 0, 1, 3, 1},
        {"explicit eot wins", 0, 1, 2, 1, true, 0, 1, 2, 1},
        {"0xFFFFFFFF reads as none", 0xFFFFFFFFll, 0xFFFFFFFFll, 0xFFFFFFFFll, 2, true, -1, -1, 3, 2},
        {"out of range", 4, 5, 1000, 1, false, -1, -1, -1, 1},
        {"out of range eot falls back", 1, 2, 99, 1, true, 1, 2, 3, 1},
        {"last id", 3, 3, 3, 1, false, 3, 3, 3, 1},
    };
    for (const Case &c : cases) {
        GgufWriter w;
        w.kv_str("tokenizer.ggml.model", "gpt2");
        w.kv_arr_str("tokenizer.ggml.tokens", {"a", "b", "c", c.eot_piece ? "<|eot_id|>" : "d"});
        w.kv_arr_str("tokenizer.ggml.merges", {});
        if (c.bos != -2) w.kv_u32("tokenizer.ggml.bos_token_id", (uint32_t)c.bos);
        if (c.eos != -2) w.kv_u32("tokenizer.ggml.eos_token_id", (uint32_t)c.eos);
        if (c.eot != -2) w.kv_u32("tokenizer.ggml.eot_token_id", (uint32_t)c.eot);
        if (c.add_bos >= 0) w.kv_bool("tokenizer.ggml.add_bos_token", (uint8_t)c.add_bos);
        Tok t;
        build(w, &t);
        ASSERT_NE(t.t, nullptr) << c.name;
        EXPECT_EQ(tokenizer_bos(t.t), c.want_bos) << c.name;
        EXPECT_EQ(tokenizer_eos(t.t), c.want_eos) << c.name;
        EXPECT_EQ(t.t->eot, c.want_eot) << c.name;
        EXPECT_EQ(t.t->add_bos, c.want_add) << c.name;
        if (c.want_eot >= 0) { EXPECT_EQ(tokenizer_is_eog(t.t, c.want_eot), 1) << c.name; }
        if (c.want_eos >= 0) { EXPECT_EQ(tokenizer_is_eog(t.t, c.want_eos), 1) << c.name; }
        // The ids that end generation are exactly the EOS and end-of-turn ids, so the other ids of
        // the vocabulary must answer 0.
        for (int id = 0; id < 4; id++)
            if (id != c.want_eos && id != c.want_eot) { EXPECT_EQ(tokenizer_is_eog(t.t, id), 0) << c.name << id; }
    }
}

TEST(TokenizerBuild, EmptyVocabulary) {
    // Goes through both encoders, since each has its own table that is empty here. An empty score
    // list matches the empty token list in length and is therefore accepted.
    for (int spm = 0; spm < 2; spm++) {
        GgufWriter w;
        w.kv_arr_str("tokenizer.ggml.tokens", {});
        if (spm) w.kv_arr_f32("tokenizer.ggml.scores", {});
        else w.kv_arr_str("tokenizer.ggml.merges", {});
        Tok t;
        build(w, &t);
        ASSERT_NE(t.t, nullptr);
        EXPECT_EQ(t.t->vocab.cap, 16u);
        EXPECT_EQ(t.t->n_special, 0u);
        EXPECT_EQ(tokenizer_n_vocab(t.t), 0);
        for (int id : {-1, 0, 1, 100}) EXPECT_EQ(dec(t.t, id), "");
        EXPECT_EQ(enc(t.t, ""), std::vector<int32_t>{});
        // No marker piece can be found in an empty vocabulary, so the chat format falls through to
        // the last choice.
        EXPECT_EQ(chat_format_of(t.t), CHAT_LLAMA3);
    }
}

TEST(TokenizerBuild, DuplicatesKeepTheFirst) {
    BpeVocab s;
    s.extra = {"ab", "ab", "<s>", "<s>"};  // ids 256..259
    // The two "<s>" pieces get different special types, so both are entered as specials while the
    // text "<s>" still resolves to the lower id, 258.
    s.types = {{258, 4}, {259, 3}};
    s.merges = {"a b", "a b"};
    Tok t;
    build(bpe_writer(s), &t);
    ASSERT_NE(t.t, nullptr);
    EXPECT_EQ(tokenizer_find(t.t, "ab"), 256);
    EXPECT_EQ(tokenizer_find(t.t, "<s>"), 258);
    EXPECT_EQ(t.t->merges.count, 1u);
    // The value stored for a merge is its rank, the position in the list, and the key is the two
    // parts with a space between them. Keeping the first entry of a repeated merge keeps its
    // better rank: 0 here, not 1.
    EXPECT_EQ(smap_get(&t.t->merges, "a b", 3), 0);
    EXPECT_EQ(enc(t.t, "ab<s>"), (std::vector<int32_t>{256, 258}));
    EXPECT_EQ(tokenizer_find(t.t, "abc"), -1);
    EXPECT_EQ(tokenizer_find(t.t, ""), -1);
}

// ---------------------------------------------------------------- encoding

TEST(Encode, SpecialsLongestThenLowestId) {
    BpeVocab s;
    // 256 "<a>", 257 "<a>x", 258 "<b>x" (longer, lower id than 259),
    // 259 "<b>", 260 "<c>" twice (260 and 261), 262 "<d>" of type 1 (not special).
    s.extra = {"<a>", "<a>x", "<b>x", "<b>", "<c>", "<c>", "<d>"};
    s.types = {{256, 3}, {257, 4}, {258, 3}, {259, 4}, {260, 4}, {261, 3}};
    Tok t;
    build(bpe_writer(s), &t);
    ASSERT_NE(t.t, nullptr);
    // Ids 256 to 261. The second "<c>" is counted although no text can reach it, because 260 has
    // the same length and a lower id.
    EXPECT_EQ(t.t->n_special, 6u);
    struct Case {
        std::string text;
        std::vector<int32_t> ids;
    };
    // At a given position the longest special that matches wins, whatever its id: "<a>xy" takes
    // 257 and not 256, and "<b>xy" takes 258. Bytes outside a match go through BPE, so in "z<<a>>"
    // the first '<' and the last '>' come out as their byte ids.
    const Case cases[] = {
        {"<a>xy", {257, 'y'}},
        {"<a>y", {256, 'y'}},
        {"<b>xy", {258, 'y'}},
        {"<b>y", {259, 'y'}},
        {"<c>", {260}},
        {"q<a><a>xz", {'q', 256, 257, 'z'}},
        {"<a", {'<', 'a'}},
        {"<d>", {'<', 'd', '>'}},
        {"z<<a>>", {'z', '<', 256, '>'}},
    };
    for (const Case &c : cases) EXPECT_EQ(enc(t.t, c.text), c.ids) << c.text;
}

TEST(Encode, BosModes) {
    struct Case {
        int add_bos_key;  // -1 absent, else the bool's raw byte
        bool has_bos;
        int arg;
        bool want_bos;
    };
    // Argument -1 follows the file's flag, which counts as set when the key is missing; 0
    // suppresses the BOS, and a positive value asks for it even if the file says no. Without a BOS
    // id in the file nothing is put in front, whatever is asked.
    const Case cases[] = {
        {-1, true, -1, true}, {-1, true, 0, false}, {-1, true, 1, true},  {0, true, -1, false},
        {0, true, 1, true},   {0, true, 0, false},  {1, true, -1, true},  {2, true, -1, true},
        {1, true, 5, true},   {1, false, 1, false}, {1, false, -1, false},
    };
    for (const Case &c : cases) {
        BpeVocab s;
        s.extra = {"<bos>"};
        s.types = {{256, 3}};
        GgufWriter w = bpe_writer(s);
        if (c.has_bos) w.kv_u32("tokenizer.ggml.bos_token_id", 256);
        if (c.add_bos_key >= 0) w.kv_bool("tokenizer.ggml.add_bos_token", (uint8_t)c.add_bos_key);
        Tok t;
        build(w, &t);
        ASSERT_NE(t.t, nullptr);
        std::vector<int32_t> want;
        if (c.want_bos) want.push_back(256);
        want.push_back('h');
        want.push_back('i');
        const std::string what = std::to_string(c.add_bos_key) + " " + std::to_string(c.has_bos) + " " +
                                 std::to_string(c.arg);
        EXPECT_EQ(enc(t.t, "hi", c.arg), want) << what;
        // An empty text gets the BOS alone.
        EXPECT_EQ(enc(t.t, "", c.arg).size(), c.want_bos ? 1u : 0u) << what;
    }
}

TEST(Encode, OutputLimits) {
    BpeVocab s;
    s.extra = {"<bos>", "<x>"};
    s.types = {{256, 3}, {257, 3}};
    GgufWriter w = bpe_writer(s);
    w.kv_u32("tokenizer.ggml.bos_token_id", 256);
    Tok t;
    build(w, &t);
    ASSERT_NE(t.t, nullptr);
    int32_t out[8];
    // BOS asked for with no room.
    EXPECT_EQ(tokenizer_encode(t.t, "ab", 1, out, 0), -1);
    EXPECT_EQ(tokenizer_encode(t.t, "", 1, out, 0), -1);
    EXPECT_EQ(tokenizer_encode(t.t, "", 1, out, -3), -1);
    // Room for nothing is not an error in itself; the call fails when an id has to be written and
    // there is no place for it.
    EXPECT_EQ(tokenizer_encode(t.t, "", 0, out, 0), 0);
    // "ab<x>cd" with BOS is 6 ids: every smaller room fails, whatever part
    // runs out of it.
    for (int cap = 0; cap < 6; cap++) EXPECT_EQ(tokenizer_encode(t.t, "ab<x>cd", 1, out, cap), -1) << cap;
    // On success the return value is the number of ids, but a failed call gives -1 and not the
    // room it would have needed. A caller that gets -1 has to provide more room and encode again.
    ASSERT_EQ(tokenizer_encode(t.t, "ab<x>cd", 1, out, 6), 6);
    EXPECT_EQ(std::vector<int32_t>(out, out + 6), (std::vector<int32_t>{256, 'a', 'b', 257, 'c', 'd'}));
    for (int cap = 0; cap < 3; cap++) EXPECT_EQ(tokenizer_encode(t.t, "ab<x>", 0, out, cap), -1) << cap;
    EXPECT_EQ(tokenizer_encode(t.t, "ab<x>", 0, out, 3), 3);
    // A guard value after the room is never written.
    int32_t guard[4] = {-7, -7, -7, -7};
    // The text needs three ids and the room is two, so a write without a limit check would land on
    // guard[2].
    EXPECT_EQ(tokenizer_encode(t.t, "abc", 0, guard, 2), -1);
    EXPECT_EQ(guard[2], -7);
    // Without a BOS id, BOS asked for with no room gives the span's count.
    BpeVocab s2;
    Tok t2;
    build(bpe_writer(s2), &t2);
    ASSERT_NE(t2.t, nullptr);
    EXPECT_EQ(tokenizer_encode(t2.t, "", 1, out, 0), 0);
    EXPECT_EQ(tokenizer_encode(t2.t, "ab", 1, out, 2), 2);
}

// ---------------------------------------------------------------- BPE

TEST(BpeEncode, MergeOrderAndStaleCandidates) {
    BpeVocab s;
    s.extra = {"aa", "bc", "abc", "ab", "aaa"};  // 256..260
    // The position in this list is the rank, and a lower rank merges first: "b c" 0, "a b" 1, "a
    // bc" 2, "a a" 3. The piece "aaa" (260) has no merge that produces it, so "aaa" stays as "aa"
    // and 'a'; being in the vocabulary is not enough.
    s.merges = {"b c", "a b", "a bc", "a a"};
    Tok t;
    build(bpe_writer(s), &t);
    ASSERT_NE(t.t, nullptr);
    struct Case {
        std::string text;
        std::vector<int32_t> ids;
    };
    const Case cases[] = {
        // "b c" (rank 0) first makes the "a b" candidate stale; then "a bc".
        {"abc", {258}},
        {"ab", {259}},
        // Equal ranks: the leftmost pair merges first.
        {"aaa", {256, 'a'}},
        {"aaaa", {256, 256}},
        {"aaaaa", {256, 256, 'a'}},
        {"xabcab", {'x', 258, 259}},
    };
    // "xabcab" shows the order. Rank 0 joins the first b and c, which voids the pair a b in front
    // of them. Rank 1 then joins the last a and b, and rank 2 joins a with bc. What remains is x,
    // abc and ab: 'x', 258, 259.
    for (const Case &c : cases) EXPECT_EQ(enc(t.t, c.text), c.ids) << c.text;
}

TEST(BpeEncode, PiecesAreMergedApart) {
    // Merges never cross a pre-tokenizer piece: "a" and " b" are two pieces
    // even though the merge "a Ġ" exists.
    BpeVocab s;
    s.extra = {bytes_to_bpe("a "), bytes_to_bpe(" b")};
    // If "a b" were merged as a whole, rank 0 would join a with the space first and give 256 and
    // 'b'. The expected 'a', 257 comes out only when the pre-tokenizer has cut the text into "a"
    // and " b" beforehand.
    s.merges = {bytes_to_bpe("a") + " " + bytes_to_bpe(" "), bytes_to_bpe(" ") + " b"};
    Tok t;
    build(bpe_writer(s), &t);
    ASSERT_NE(t.t, nullptr);
    EXPECT_EQ(enc(t.t, "a b"), (std::vector<int32_t>{'a', 257}));
    EXPECT_EQ(enc(t.t, "a  b"), (std::vector<int32_t>{'a', ' ', 257}));
}

TEST(BpeEncode, BadBytesEncodeAsReplacementCharacter) {
    BpeVocab s;
    Tok t;
    build(bpe_writer(s), &t);
    ASSERT_NE(t.t, nullptr);
    // The ids of EF BF BD, the UTF-8 form of U+FFFD. The splitter works on code points, and the
    // bytes to encode are taken from those, so the original bad byte is already lost at this
    // stage.
    const std::vector<int32_t> fffd = {0xEF, 0xBF, 0xBD};
    EXPECT_EQ(enc(t.t, "\xFF"), fffd);
    EXPECT_EQ(enc(t.t, "\xC3"), fffd);
    std::vector<int32_t> want = {'a', 'b'};
    want.insert(want.end(), fffd.begin(), fffd.end());
    EXPECT_EQ(enc(t.t, "ab\xC3"), want);
    EXPECT_EQ(enc(t.t, "\xC3\xA9"), (std::vector<int32_t>{0xC3, 0xA9}));
    // Decoding gives the replacement character back, not the bad byte.
    EXPECT_EQ(dec_all(t.t, enc(t.t, "x\xFF")), "x\xEF\xBF\xBD");
}

TEST(BpeEncode, BytePiecesAndMissingBytes) {
    // No byte characters at all; only "a", byte pieces for some bytes.
    BpeVocab s;
    s.drop_bytes = true;
    s.extra = {"a", "<0x62>", "<0xC4>", "<0xA0>"};  // 0..3
    Tok t;
    build(bpe_writer(s), &t);
    ASSERT_NE(t.t, nullptr);
    // Without the byte character for b, encoding falls back to the piece named after the byte's
    // hex value, <0x62>, which is id 1.
    EXPECT_EQ(enc(t.t, "ab"), (std::vector<int32_t>{0, 1}));
    // The space is mapped to U+0120 (C4 A0) before the byte pieces are
    // looked up.
    EXPECT_EQ(enc(t.t, "a a"), (std::vector<int32_t>{0, 2, 3, 0}));
    testing::internal::CaptureStderr();
    // A byte with neither a piece nor a hex piece makes the whole call fail, even though the a
    // before it was fine. The SentencePiece encoder differs here: it leaves such a byte out and
    // carries on.
    EXPECT_EQ(enc(t.t, "ac"), std::vector<int32_t>{-1});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tokenizer: no piece and no <0x63> for a byte\n");
    testing::internal::CaptureStderr();
    // A line feed is mapped to U+010A, the bytes C4 8A. <0xC4> is in the vocabulary and <0x8A> is
    // not, so the message names the second byte of the mapped character and not 0x0A.
    EXPECT_EQ(enc(t.t, "\n"), std::vector<int32_t>{-1});  // U+010A: C4 8A
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tokenizer: no piece and no <0x8A> for a byte\n");
}

// Merge keys of 512 bytes or more are never looked up: with merges
// "x a^(k-1)" + "a" for every k, the chain stops when the key would reach
// 512 bytes (left part of 510 bytes).
TEST(BpeEncode, MergeKeyLength) {
    BpeVocab s;
    std::string left = "x";
    // Step k adds the merge of x and k - 1 a's with one more a, and the piece that results. The
    // first step pushes "xa" as id 256, so x with k a's has id 255 + k, which piece() relies on.
    for (int k = 1; k <= 520; k++) {
        s.merges.push_back(left + " a");
        left += "a";
        s.extra.push_back(left);  // id 255 + k: "x" followed by k a's
    }
    Tok t;
    build(bpe_writer(s), &t);
    ASSERT_NE(t.t, nullptr);
    const auto piece = [](int k) { return 255 + k; };
    EXPECT_EQ(enc(t.t, "x" + std::string(100, 'a')), std::vector<int32_t>{piece(100)});
    EXPECT_EQ(enc(t.t, "x" + std::string(509, 'a')), std::vector<int32_t>{piece(509)});  // key of 511 bytes
    // To add the 510th a, the left part has 510 bytes, and with the space and the a the key is 512
    // bytes long. The merge is in the table but is not looked up, so the chain stops at 509 a's
    // and the rest stay single. No merge joins two a's, so six are left over in the last case.
    EXPECT_EQ(enc(t.t, "x" + std::string(510, 'a')), (std::vector<int32_t>{piece(509), 'a'}));
    EXPECT_EQ(enc(t.t, "x" + std::string(515, 'a')),
              (std::vector<int32_t>{piece(509), 'a', 'a', 'a', 'a', 'a', 'a'}));
}

// ---------------------------------------------------------------- SentencePiece

namespace {

// A small SentencePiece vocabulary for the hello-world cases.
std::vector<SpmPiece> spm_hello() {
    // The tests refer to the first pieces by number: 1 is <s>, 3 is <start_of_turn> and 4 is the
    // byte piece for a line feed. New pieces therefore have to go after these.
    const std::string S = kSpmSpace;
    std::vector<SpmPiece> v = {
        {"<unk>", 0, 2}, {"<s>", 0, 3}, {"</s>", 0, 3}, {"<start_of_turn>", 0, 3}, {"<0x0A>", 0, 6},
        {S, -1, 1},
    };
    for (const char *p : {"h", "e", "l", "o", "w", "r", "d", "u", "s", "i"}) v.push_back({p, -5, 1});
    const char *chains[] = {"hello", "world", "user", "hi"};
    for (const char *c : chains) {
        const std::string w = c;
        // Merging joins two neighbours at a time, and the result must itself be a piece, so a word
        // can be reached only if its prefixes are in the list too. The scores fall as the prefix
        // grows: U+2581 with h has -2.5, which beats "he" at -4, so the chain grows from the start
        // of the word and ends at U+2581 with "hello", -6.5.
        for (size_t k = 2; k <= w.size(); k++) v.push_back({w.substr(0, k), -2.0f - (float)k, 1});
        for (size_t k = 1; k <= w.size(); k++) v.push_back({S + w.substr(0, k), -1.5f - (float)k, 1});
    }
    return v;
}

}  // namespace

TEST(SpmEncode, SpacesAndTextStart) {
    Tok t;
    build(spm_writer(spm_hello()), &t);
    ASSERT_NE(t.t, nullptr);
    ASSERT_EQ(t.t->spm, 1u);
    const std::string S = kSpmSpace;
    EXPECT_EQ(enc(t.t, "hello world"), (std::vector<int32_t>{id_of(t.t, S + "hello"), id_of(t.t, S + "world")}));
    // A text that begins with a special gets no U+2581 before what follows.
    EXPECT_EQ(enc(t.t, "<start_of_turn>user\nhi"),
              (std::vector<int32_t>{3, id_of(t.t, "user"), 4, id_of(t.t, "hi")}));
    // Only the text's first span gets the U+2581.
    EXPECT_EQ(enc(t.t, "hi<s>hi"), (std::vector<int32_t>{id_of(t.t, S + "hi"), 1, id_of(t.t, "hi")}));
    // The span encoder itself: a leading space turns into U+2581 even when
    // the span does not start the text.
    int32_t out[8];
    // The last two arguments are the number of ids already in the output and whether the span
    // starts the text; the result is the new total, not the number added. With the flag at 0 no
    // U+2581 is put in front, so the plain "hi" below gives the piece without it.
    ASSERT_EQ(encode_span_spm(t.t, " hi", 3, out, 8, 0, 0), 1);
    EXPECT_EQ(out[0], id_of(t.t, S + "hi"));
    ASSERT_EQ(encode_span_spm(t.t, "hi", 2, out, 8, 0, 0), 1);
    EXPECT_EQ(out[0], id_of(t.t, "hi"));
    // An empty span returns the count it was given, 5, and adds no lone U+2581 even when it starts
    // the text.
    EXPECT_EQ(encode_span_spm(t.t, "", 0, out, 8, 5, 1), 5);
    EXPECT_EQ(enc(t.t, ""), std::vector<int32_t>{});
}

TEST(SpmEncode, EqualScoresMergeLeftFirst) {
    Tok t;
    build(spm_writer({{"a", 0, 1}, {"b", 0, 1}, {"c", 0, 1}, {"ab", 1, 1}, {"bc", 1, 1}, {"xy", 2, 1},
                      {"x", 0, 1}, {"y", 0, 1}, {"cx", 3, 1}}),
          &t);
    ASSERT_NE(t.t, nullptr);
    int32_t out[8];
    // "ab" and "bc" both score 1. Merging the left pair first leaves ab (3) and c (2); the other
    // order would have left a and bc.
    ASSERT_EQ(encode_span_spm(t.t, "abc", 3, out, 8, 0, 0), 2);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 2);
    // A higher score wins over position: "cx" (3) before "xy" (2) before "bc".
    ASSERT_EQ(encode_span_spm(t.t, "bcxy", 4, out, 8, 0, 0), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(out[2], 7);
}

TEST(SpmEncode, ByteFallback) {
    Tok t;
    build(spm_writer({{"a", 0, 1}, {"<0xC3>", 0, 6}, {"<0xA9>", 0, 6}}), &t);
    ASSERT_NE(t.t, nullptr);
    int32_t out[8];
    // é has no piece: its two bytes go as byte pieces.
    ASSERT_EQ(encode_span_spm(t.t, "a\xC3\xA9", 3, out, 8, 0, 0), 3);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 2);
    // A byte with no piece and no byte piece is dropped without a message.
    testing::internal::CaptureStderr();
    ASSERT_EQ(encode_span_spm(t.t, "aZa", 3, out, 8, 0, 0), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The output room counts the byte pieces too.
    EXPECT_EQ(encode_span_spm(t.t, "a\xC3\xA9", 3, out, 2, 0, 0), -1);
    // The room is one id and one is already there, so there is no place for the a. The limit is
    // the size of the whole output, not of what this span may add.
    EXPECT_EQ(encode_span_spm(t.t, "a", 1, out, 1, 1, 0), -1);
}

TEST(SpmEncode, DebugChain) {
    // The test runs itself again in a child process, because the debug switch comes from the
    // environment. This branch is the child: it encodes and prints, and the parent below compares
    // what arrived on its two streams.
    if (in_child()) {
        Tok t;
        build(spm_writer(spm_hello()), &t);
        ASSERT_NE(t.t, nullptr);
        // build captured whatever the builder printed, so it is written out again here. The parent
        // compares standard error as a whole and would notice a stray message from building.
        fprintf(stderr, "%s", t.err.c_str());
        std::vector<int32_t> ids = enc(t.t, "hello wq");
        printf("%zu\n", ids.size());
        return;
    }
    RunResult r = run_self("SpmEncode.DebugChain", {{"ORVEX_SPM_DEBUG", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string S = kSpmSpace;
    // The text becomes 9 symbols: U+2581, h, e, l, l, o, U+2581, w, q. Its 13 bytes are three for
    // each of the two U+2581 and one for each of the seven letters. The chain lists the symbols
    // left after merging, with the index of the first symbol in brackets and the byte length in
    // parentheses: 3 + 5 = 8 for the first.
    EXPECT_EQ(r.err, "spm: nsym=9 bn=13 chain: [0]'" + S + "hello'(8) [6]'" + S + "w'(4) [8]'q'(1)\n");
    EXPECT_EQ(r.out.substr(0, 2), "2\n");  // q has no piece and no byte piece
    // Setting the variable to "0" must switch the output off; being set is not enough to turn it
    // on.
    RunResult off = run_self("SpmEncode.DebugChain", {{"ORVEX_SPM_DEBUG", "0"}});
    EXPECT_EQ(off.err, "");
}

// ---------------------------------------------------------------- decoding

TEST(Decode, SentencePiecePieces) {
    const std::string S = kSpmSpace;
    const std::vector<SpmPiece> pieces = {
        {"<0x0A>", 0, 6},   {"<0x0a>", 0, 6},        {"<0xZZ>", 0, 6},      {"<0X41>", 0, 1},
        {S + "the", 0, 1},  {"", 0, 1},              {"<ctl>", 0, 3},       {std::string(600, 'a'), 0, 1},
        {std::string(507, 'a') + S, 0, 1},           {std::string(508, 'a') + S, 0, 1},
        {"a\xE2\x96", 0, 1}, {"<0xff>", 0, 1},       {"<0x41", 0, 1},       {S + S, 0, 1},
        {"<0x00>", 0, 6},
    };
    Tok t;
    build(spm_writer(pieces), &t);
    ASSERT_NE(t.t, nullptr);
    EXPECT_EQ(dec(t.t, 0), "\n");
    // Hex digits are read in either case, but the rest of the form must match exactly. A bad
    // digit, a capital X or a missing '>' leaves the text as it is, as ids 2, 3 and 12 show.
    EXPECT_EQ(dec(t.t, 1), "\n");
    EXPECT_EQ(dec(t.t, 2), "<0xZZ>");
    EXPECT_EQ(dec(t.t, 3), "<0X41>");
    EXPECT_EQ(dec(t.t, 4), " the");
    EXPECT_EQ(dec(t.t, 5), "");
    EXPECT_EQ(dec(t.t, 6), "<ctl>");
    // A character is still taken while fewer than 508 bytes have been written. 600 a's are
    // therefore cut at 508; with 507 a's the U+2581 still fits and becomes one space, and with 508
    // a's it is dropped.
    EXPECT_EQ(dec(t.t, 7), std::string(508, 'a'));
    EXPECT_EQ(dec(t.t, 8), std::string(507, 'a') + " ");
    EXPECT_EQ(dec(t.t, 9), std::string(508, 'a'));
    EXPECT_EQ(dec(t.t, 10), "a\xE2\x96");
    // This piece has type 1 and not 6, and still gives the byte: the form of the text decides, not
    // the type.
    EXPECT_EQ(dec(t.t, 11), "\xFF");
    EXPECT_EQ(dec(t.t, 12), "<0x41");
    EXPECT_EQ(dec(t.t, 13), "  ");
    EXPECT_EQ(dec(t.t, 14), std::string(1, '\0'));
    for (int id : {-1, -100, 15, 1000}) EXPECT_EQ(dec(t.t, id), "") << id;
    // A control piece is the tokenizer's own text.
    uint32_t len;
    EXPECT_EQ(tokenizer_decode(t.t, 6, &len), t.t->piece[6]);
}

TEST(Decode, BytePieces) {
    BpeVocab s;
    s.extra = {bytes_to_bpe(" hello"),              // 256
               std::string(600, 'a'),               // 257
               std::string(507, 'a') + "\xF0\x9F\x98\x80" + "b",  // 258
               bytes_to_bpe(" ") + "<x>",           // 259, control: not mapped
               "",                                  // 260
               "\xFF" "a",                          // 261: bad byte reads as U+FFFD
               "<0x41>",                            // 262: no byte pieces in BPE
               "\xC4\x80\xC4\x8A\xC5\x83",          // 263: U+0100 U+010A U+0143
               std::string(300, 'a') + std::string(100, '\xFF')};  // 264
    s.types = {{259, 3}};
    Tok t;
    build(bpe_writer(s), &t);
    ASSERT_NE(t.t, nullptr);
    EXPECT_EQ(dec(t.t, 256), " hello");
    EXPECT_EQ(dec(t.t, 257), std::string(508, 'a'));
    // After 507 a's one more character may start, and the four-byte one takes the total to 511.
    // With the terminator that makes 512 bytes. The b after it is dropped.
    EXPECT_EQ(dec(t.t, 258), std::string(507, 'a') + "\xF0\x9F\x98\x80");  // 511 bytes
    EXPECT_EQ(dec(t.t, 259), "\xC4\xA0<x>");
    EXPECT_EQ(dec(t.t, 260), "");
    EXPECT_EQ(dec(t.t, 261), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(dec(t.t, 262), "<0x41>");
    EXPECT_EQ(dec(t.t, 263), std::string("\x00\x0A\xAD", 3));
    // 300 a's, then each 0xFF reads as U+FFFD (3 bytes) until past 507.
    EXPECT_EQ(dec(t.t, 264).size(), 300u + 3u * 70u);
    // Each byte id gives one raw byte, so a character of several bytes can arrive in parts over
    // several ids. The text is valid UTF-8 only once the parts are joined, as dec_all does.
    for (int b = 0; b < 256; b++) EXPECT_EQ(dec(t.t, b), std::string(1, (char)b)) << b;
}

TEST(Decode, BufferPerThread) {
    // The pieces contain U+2581, so decoding has to rewrite them into the buffer; a piece that can
    // be returned as it stands, like the control piece above, would not show which buffer is used.
    Tok t;
    build(spm_writer({{"a" + kSpmSpace + "b", 0, 1}, {"c" + kSpmSpace + "d", 0, 1}}), &t);
    ASSERT_NE(t.t, nullptr);
    uint32_t len;
    const char *mine = tokenizer_decode(t.t, 0, &len);
    const char *theirs = nullptr;
    std::string theirs_text;
    std::thread th([&] {
        uint32_t l2;
        theirs = tokenizer_decode(t.t, 1, &l2);
        // The text is copied while the thread is still running, because its buffer may be gone
        // once it ends. After the join the pointer is only compared, not read.
        theirs_text.assign(theirs, l2);
    });
    th.join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(std::string(mine, len), "a b");
    EXPECT_EQ(theirs_text, "c d");
    // The next call on this thread reuses the buffer.
    const char *again = tokenizer_decode(t.t, 1, &len);
    // The first result now shows the second piece through the same pointer. A caller that wants to
    // keep a decoded piece must copy it before decoding another one on that thread.
    EXPECT_EQ(again, mine);
    EXPECT_EQ(std::string(mine, len), "c d");
}

// ---------------------------------------------------------------- chat formats

TEST(ChatFormat, Precedence) {
    struct Case {
        std::vector<std::string> pieces;
        int fmt;
    };
    // The rows fix the order of the checks: <|im_start|> first, then <|end|> together with
    // <|assistant|>, then <start_of_turn>, then <|turn> together with <turn|>. Half of a pair does
    // not count, and when nothing matches the result is CHAT_LLAMA3. The order of the pieces in
    // the vocabulary plays no part.
    const Case cases[] = {
        {{"a"}, CHAT_LLAMA3},
        {{"<|im_start|>"}, CHAT_CHATML},
        {{"<start_of_turn>", "<|im_start|>"}, CHAT_CHATML},
        {{"<|end|>", "<|assistant|>", "<|im_start|>"}, CHAT_CHATML},
        {{"<|end|>", "<|assistant|>"}, CHAT_PHI3},
        {{"<|end|>"}, CHAT_LLAMA3},
        {{"<|assistant|>", "<start_of_turn>"}, CHAT_GEMMA},
        {{"<|end|>", "<|assistant|>", "<start_of_turn>"}, CHAT_PHI3},
        {{"<start_of_turn>", "<|turn>", "<turn|>"}, CHAT_GEMMA},
        {{"<|turn>", "<turn|>"}, CHAT_GEMMA4},
        {{"<|turn>"}, CHAT_LLAMA3},
        {{"<turn|>"}, CHAT_LLAMA3},
        {{"<|start_header_id|>", "<|eot_id|>"}, CHAT_LLAMA3},
    };
    for (const Case &c : cases) {
        GgufWriter w;
        w.kv_arr_str("tokenizer.ggml.tokens", c.pieces);
        w.kv_arr_str("tokenizer.ggml.merges", {});
        Tok t;
        build(w, &t);
        ASSERT_NE(t.t, nullptr);
        EXPECT_EQ(chat_format_of(t.t), c.fmt) << c.pieces[0];
    }
}

namespace {

std::string turn(int fmt, const char *role, const char *content) {
    char buf[512];
    // Filling the buffer keeps leftover zero bytes from standing in for the terminator, so the
    // length check below depends on what chat_turn wrote. It holds only for texts that fit into
    // the 512 bytes.
    memset(buf, 'Z', sizeof buf);
    long n = chat_turn(buf, sizeof buf, fmt, role, content);
    EXPECT_EQ((size_t)n, strlen(buf));
    return buf;
}

std::string open_(int fmt, const char *role) {
    char buf[512];
    long n = chat_open(buf, sizeof buf, fmt, role);
    EXPECT_EQ((size_t)n, strlen(buf));
    return buf;
}

std::string close_(int fmt) {
    char buf[512];
    long n = chat_close(buf, sizeof buf, fmt);
    EXPECT_EQ((size_t)n, strlen(buf));
    return buf;
}

}  // namespace

TEST(ChatWriters, Templates) {
    // turn and open are the whole expected strings for the roles "user" and "assistant". An
    // opening is the start of a turn without content or end marker, left for the model to
    // continue, and close is what ends such a turn.
    struct Case {
        int fmt;
        const char *turn, *open, *close;
    };
    const Case cases[] = {
        {0, "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>", "<|start_header_id|>assistant<|end_header_id|>\n\n",
         "<|eot_id|>"},
        {1, "<|im_start|>user\nHi<|im_end|>\n", "<|im_start|>assistant\n", "<|im_end|>\n"},
        {2, "<|user|>\nHi<|end|>\n", "<|assistant|>\n", "<|end|>\n"},
        {3, "<start_of_turn>user\nHi<end_of_turn>\n", "<start_of_turn>model\n", "<end_of_turn>\n"},
        {4, "<|turn>user\nHi<turn|>\n", "<|turn>model\n", "<turn|>\n"},
        // Any other value writes the first format.
        {7, "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>", "<|start_header_id|>assistant<|end_header_id|>\n\n",
         "<|eot_id|>"},
        {-1, "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>", "<|start_header_id|>assistant<|end_header_id|>\n\n",
         "<|eot_id|>"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(turn(c.fmt, "user", "Hi"), c.turn) << c.fmt;
        EXPECT_EQ(open_(c.fmt, "assistant"), c.open) << c.fmt;
        EXPECT_EQ(close_(c.fmt), c.close) << c.fmt;
    }
}

TEST(ChatWriters, RoleAndContentRules) {
    // System turns vanish in the gemma formats, leaving the buffer untouched
    // whatever the content.
    for (int fmt : {3, 4})
        for (const char *content : {"be brief", "", (const char *)nullptr}) {
            char buf[32];
            memset(buf, 'Z', sizeof buf);
            // A skipped system turn does not even write a terminator, while empty content below
            // writes an empty string. A caller that reads the buffer after a skipped turn must
            // therefore have put a terminator there itself.
            EXPECT_EQ(chat_turn(buf, sizeof buf, fmt, "system", content), 0);
            for (char c : buf) ASSERT_EQ(c, 'Z');
        }
    // Other formats keep the system role.
    EXPECT_EQ(turn(0, "system", "S"), "<|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>");
    EXPECT_EQ(turn(1, "system", "S"), "<|im_start|>system\nS<|im_end|>\n");
    EXPECT_EQ(turn(2, "system", "S"), "<|system|>\nS<|end|>\n");
    // Empty or missing content: an empty string and 0, in every format.
    for (int fmt = 0; fmt < 6; fmt++)
        for (const char *content : {"", (const char *)nullptr}) {
            char buf[16];
            memset(buf, 'Z', sizeof buf);
            EXPECT_EQ(chat_turn(buf, sizeof buf, fmt, "user", content), 0);
            EXPECT_EQ(buf[0], 0);
            EXPECT_EQ(buf[1], 'Z');
            // With size 0 nothing is written, so a null buffer is allowed.
            EXPECT_EQ(chat_turn(nullptr, 0, fmt, "user", content), 0);
        }
    // assistant becomes model in the gemma formats only, in turns and openings.
    EXPECT_EQ(turn(3, "assistant", "A"), "<start_of_turn>model\nA<end_of_turn>\n");
    EXPECT_EQ(turn(4, "assistant", "A"), "<|turn>model\nA<turn|>\n");
    EXPECT_EQ(turn(1, "assistant", "A"), "<|im_start|>assistant\nA<|im_end|>\n");
    EXPECT_EQ(open_(4, "assistant"), "<|turn>model\n");
    EXPECT_EQ(open_(3, "user"), "<start_of_turn>user\n");
    EXPECT_EQ(open_(2, "assistant"), "<|assistant|>\n");
    // Roles are written as given, unchecked.
    EXPECT_EQ(open_(1, "tool <x>"), "<|im_start|>tool <x>\n");
    EXPECT_EQ(open_(1, "Assistant"), "<|im_start|>Assistant\n");
}

// Every buffer size gives the whole text's length and a NUL-terminated
// prefix, never writing past the size.
TEST(ChatWriters, SnprintfSemantics) {
    const std::string full = "<|im_start|>user\nhello<|im_end|>\n";
    for (size_t size = 0; size <= full.size() + 2; size++) {
        std::vector<char> buf(size + 8, 'Z');
        // As with snprintf, the result is the full length, 33 here, however little was stored, and
        // a result of size or more means that the text was cut. With size 5 the buffer holds
        // "<|im" and the terminator, so 34 bytes are needed for the whole.
        const long n = chat_turn(buf.data(), size, 1, "user", "hello");
        EXPECT_EQ(n, (long)full.size());
        for (size_t i = size; i < buf.size(); i++) ASSERT_EQ(buf[i], 'Z') << size;
        if (size > 0) { EXPECT_EQ(std::string(buf.data()), full.substr(0, size - 1)); }
        std::vector<char> b2(size + 8, 'Z');
        // 15 characters for <start_of_turn> and 6 for "model" with its line feed. The 10 below is
        // the length of <|eot_id|>, which has no line feed after it.
        EXPECT_EQ(chat_open(b2.data(), size, 3, "assistant"), 21);
        for (size_t i = size; i < b2.size(); i++) ASSERT_EQ(b2[i], 'Z');
        EXPECT_EQ(chat_close(b2.data(), size, 0), 10);
    }
}

// A conversation written through chat_append into a buffer of any size
// stays inside it and is a prefix of the whole conversation.
TEST(ChatAppend, ConversationInAnyBuffer) {
    struct Msg {
        const char *role, *content;
    };
    const Msg msgs[] = {{"system", "Be brief."}, {"user", "Hello there"}, {"assistant", "Hi!"}, {"user", "Bye"}};
    for (int fmt = 0; fmt < 5; fmt++) {
        std::string whole;
        {
            // The first pass uses a buffer with ample room and gives the reference text. The
            // writer's arguments are evaluated before chat_append runs, so the text goes in at the
            // old offset and the offset moves afterwards.
            std::vector<char> big(4096);
            size_t off = 0;
            for (const Msg &m : msgs)
                ASSERT_EQ(chat_append(&off, big.size(), chat_turn(big.data() + off, big.size() - off, fmt, m.role, m.content)), 0);
            ASSERT_EQ(chat_append(&off, big.size(), chat_open(big.data() + off, big.size() - off, fmt, "assistant")), 0);
            whole.assign(big.data(), off);
            EXPECT_EQ(strlen(big.data()), off);
        }
        for (size_t size = 0; size <= whole.size() + 1; size++) {
            std::vector<char> buf(size + 16, 'Z');
            size_t off = 0;
            // The calls go on after a cut, and |= remembers that there was one. From then on the
            // offset stays at size - 1, so later writers have one byte left and can store nothing
            // but the terminator; the text already there remains a clean prefix.
            int cut = 0;
            for (const Msg &m : msgs)
                cut |= chat_append(&off, size, chat_turn(buf.data() + off, size - off, fmt, m.role, m.content));
            cut |= chat_append(&off, size, chat_open(buf.data() + off, size - off, fmt, "assistant"));
            for (size_t i = size; i < buf.size(); i++) ASSERT_EQ(buf[i], 'Z') << fmt << " " << size;
            // The terminator needs one byte as well, so a buffer of exactly the text's length is
            // already too small by one.
            EXPECT_EQ(cut != 0, size <= whole.size()) << fmt << " " << size;
            if (size == 0) {
                // Size 0 is a case of its own: size - 1 would wrap around to a huge offset, so the
                // offset has to stay at 0.
                EXPECT_EQ(off, 0u);
                continue;
            }
            EXPECT_LT(off, size);
            EXPECT_EQ(std::string(buf.data()), whole.substr(0, std::min(size - 1, whole.size())));
            EXPECT_EQ(off, std::min(size - 1, whole.size()));
        }
    }
    size_t off = 10;
    EXPECT_EQ(chat_append(&off, 8, 0), 0);  // an offset past the end is pulled back
    // The last usable offset in 8 bytes is 7, where the terminator goes. A negative length from a
    // writer is reported as -1 below and leaves the offset where it was.
    EXPECT_EQ(off, 7u);
    EXPECT_EQ(chat_append(&off, 8, -1), -1);
    EXPECT_EQ(off, 7u);
}

// ---------------------------------------------------------------- real vocabularies

namespace {

struct JsonCase {
    std::string text;
    std::vector<int32_t> ids;
};

// Reader for lines {"text": "...", "ids": [...]}, with JSON string escapes.
struct JsonLine {
    // p and end mark a stretch of text owned by the caller, which must outlive the reader. ok
    // starts true and is only ever cleared, so one check after reading a line covers all the steps
    // before it.
    const char *p;
    const char *end;
    bool ok = true;

    void ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
    }
    // Skips white space and takes c if it comes next; otherwise it stays in front of whatever is
    // there. A mismatch does not clear ok, because callers also use this to ask whether a list or
    // an object ends here.
    bool eat(char c) {
        ws();
        if (p < end && *p == c) {
            p++;
            return true;
        }
        return false;
    }
    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; i++) {
            if (p >= end) {
                ok = false;
                return 0;
            }
            char c = *p++;
            // Each digit shifts the earlier ones up by four bits, so "00e9" gives 0xE9. A
            // character that is no hex digit clears ok but is still consumed.
            v <<= 4;
            if (c >= '0' && c <= '9') v |= (unsigned)(c - '0');
            else if (c >= 'a' && c <= 'f') v |= (unsigned)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= (unsigned)(c - 'A' + 10);
            else ok = false;
        }
        return v;
    }
    std::string str() {
        std::string s;
        if (!eat('"')) {
            ok = false;
            return s;
        }
        while (p < end && *p != '"') {
            char c = *p++;
            if (c != '\\') {
                s += c;
                continue;
            }
            // A backslash as the last character leaves the loop, and the missing closing quote
            // then clears ok below.
            if (p >= end) break;
            c = *p++;
            switch (c) {
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case '/': s += '/'; break;
            case '\\': s += '\\'; break;
            case '"': s += '"'; break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && p + 6 <= end && p[0] == '\\' && p[1] == 'u') {
                    p += 2;
                    const uint32_t lo = hex4();
                    if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    else ok = false;
                }
                s += u8(cp);
                break;
            }
            default: ok = false;
            }
        }
        if (!eat('"')) ok = false;
        return s;
    }
    std::vector<int32_t> ints() {
        std::vector<int32_t> v;
        if (!eat('[')) {
            ok = false;
            return v;
        }
        if (eat(']')) return v;
        do {
            ws();
            char *e;
            // strtol is not told where the line ends. It stops at the first character that is not
            // part of a number, and read_cases hands in text from a std::string, which has a NUL
            // after its last character.
            long x = strtol(p, &e, 10);
            // No digits were read, as after a trailing comma. Without this return the cursor would
            // not move.
            if (e == p) {
                ok = false;
                return v;
            }
            p = e;
            v.push_back((int32_t)x);
        } while (eat(','));
        if (!eat(']')) ok = false;
        return v;
    }
};

std::vector<JsonCase> read_cases(const std::string &path) {
    std::vector<JsonCase> out;
    FILE *f = fopen(path.c_str(), "rb");
    // A missing file gives an empty list and no failure. The tests that use the cases check for a
    // minimum number, so that they do not pass without having compared anything.
    if (!f) return out;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    fclose(f);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        // The last line may lack its line feed; the end of the data closes it instead.
        if (nl == std::string::npos) nl = all.size();
        JsonLine j{all.data() + pos, all.data() + nl};
        j.ws();
        if (j.p < j.end) {
            JsonCase c;
            bool have_text = false, have_ids = false;
            if (!j.eat('{')) j.ok = false;
            // Keys may come in either order, and an unknown key makes the line invalid. The loop
            // ends for a damaged line too, because a missing quote or colon clears ok.
            while (j.ok && !j.eat('}')) {
                const std::string key = j.str();
                if (!j.eat(':')) j.ok = false;
                if (key == "text") {
                    c.text = j.str();
                    have_text = true;
                } else if (key == "ids") {
                    c.ids = j.ints();
                    have_ids = true;
                } else {
                    j.ok = false;
                }
                j.eat(',');
            }
            // A bad line is reported as a failure of the calling test and left out, and the
            // reading goes on with the next line.
            EXPECT_TRUE(j.ok && have_text && have_ids) << path << ": " << all.substr(pos, nl - pos);
            if (j.ok && have_text && have_ids) out.push_back(c);
        }
        pos = nl + 1;
    }
    return out;
}

// Each name stands for two files in the tokenizers directory of the fixtures: the vocabulary,
// name.gguf, and its expected encodings, name.cases.jsonl.
const char *const kVocabs[] = {"llama3", "qwen3", "llama2", "gemma3"};

// Each real vocabulary is built once per process and freed at its end.
struct VocabCache {
    std::map<std::string, tokenizer *> map;
    ~VocabCache() {
        for (auto &kv : map) tokenizer_free(kv.second);
    }
};

const tokenizer *real_vocab(const std::string &name) {
    // The cache owns the tokenizers and frees them when the process ends, so callers must not free
    // the result or hand it to a Tok. The map has no lock; the threaded test fetches its tokenizer
    // before it starts the threads.
    static VocabCache vc;
    std::map<std::string, tokenizer *> &cache = vc.map;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    tokenizer *t = nullptr;
    const std::string path = fixtures_dir() + "/tokenizers/" + name + ".gguf";
    gguf_file f;
    if (gguf_open(&f, path.c_str()) == 0) {
        t = tokenizer_from_gguf(&f);
        gguf_close(&f);
    }
    // A null result is stored as well, so a vocabulary that could not be opened or built is not
    // tried again by the next test.
    cache[name] = t;
    return t;
}

bool have_fixtures() {
    // One file stands for the whole set. If this one is there and another is missing, the tests
    // fail on a null tokenizer instead of being skipped.
    FILE *f = fopen((fixtures_dir() + "/tokenizers/llama3.gguf").c_str(), "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

}  // namespace

TEST(JsonLines, Escapes) {
    const std::string path = write_temp("cases.jsonl",
                                        "{\"text\":\"a\\n\\t\\\"\\\\\\/\\u00e9\\u4e2d\\ud83d\\ude00\",\"ids\":[1, 2,3]}\n"
                                        "{\"ids\":[],\"text\":\"\"}\n");
    std::vector<JsonCase> c = read_cases(path);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].text, "a\n\t\"\\/\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(c[0].ids, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(c[1].text, "");
    EXPECT_TRUE(c[1].ids.empty());
}

TEST(RealVocab, ReferenceEncodings) {
    if (!have_fixtures()) GTEST_SKIP() << "no tokenizer fixtures in " << fixtures_dir();
    for (const char *name : kVocabs) {
        const tokenizer *t = real_vocab(name);
        ASSERT_NE(t, nullptr) << name;
        const std::vector<JsonCase> cases = read_cases(fixtures_dir() + "/tokenizers/" + name + ".cases.jsonl");
        EXPECT_GE(cases.size(), 30u) << name;
        for (const JsonCase &c : cases) {
            EXPECT_EQ(enc(t, c.text), c.ids) << name << ": " << c.text;
            // Exactly enough room works; one id less fails.
            const int n = (int)c.ids.size();
            std::vector<int32_t> out((size_t)n + 1);
            EXPECT_EQ(tokenizer_encode(t, c.text.c_str(), 0, out.data(), n), n) << name << ": " << c.text;
            // With no ids there is no smaller room to try, so empty encodings are left out.
            if (n > 0) { EXPECT_EQ(tokenizer_encode(t, c.text.c_str(), 0, out.data(), n - 1), -1) << name; }
            // Decoding gives the text back; SentencePiece puts one space in
            // front (the U+2581 of the first span).
            const std::string back = dec_all(t, c.ids);
            if (t->spm) {
                // An empty text gets no U+2581 and decodes to an empty string, so the leading
                // space is expected only when there was some text.
                if (!c.text.empty()) { EXPECT_EQ(back, " " + c.text) << name; }
            } else {
                EXPECT_EQ(back, c.text) << name;
            }
        }
    }
}

TEST(RealVocab, Properties) {
    if (!have_fixtures()) GTEST_SKIP() << "no tokenizer fixtures";
    struct Case {
        const char *name;
        uint32_t spm;
        int n_vocab, bos, eos, eot, fmt;
    };
    const Case cases[] = {
        {"llama3", 0, 128256, 128000, 128001, 128009, CHAT_LLAMA3},
        {"qwen3", 0, 151669, 151643, 151645, 151645, CHAT_CHATML},
        {"llama2", 1, 32000, 1, 2, -1, CHAT_LLAMA3},
        {"gemma3", 1, 262145, 2, 1, 106, CHAT_GEMMA},
    };
    for (const Case &c : cases) {
        const tokenizer *t = real_vocab(c.name);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->spm, c.spm) << c.name;
        EXPECT_EQ(tokenizer_n_vocab(t), c.n_vocab) << c.name;
        EXPECT_EQ(tokenizer_bos(t), c.bos) << c.name;
        EXPECT_EQ(tokenizer_eos(t), c.eos) << c.name;
        // -1 means that the file names no end-of-turn id and has no "<|eot_id|>" piece to fall
        // back on, as for llama2. In qwen3 the id is the same as EOS.
        EXPECT_EQ(t->eot, c.eot) << c.name;
        EXPECT_EQ(chat_format_of(t), c.fmt) << c.name;
        EXPECT_EQ(tokenizer_is_eog(t, c.eos), 1) << c.name;
    }
    const tokenizer *l3 = real_vocab("llama3");
    EXPECT_EQ(tokenizer_find(l3, "<|start_header_id|>"), 128006);
    EXPECT_EQ(tokenizer_find(l3, "<|end_header_id|>"), 128007);
    EXPECT_EQ(tokenizer_is_control(l3, 128009), 1);
    EXPECT_EQ(tokenizer_is_control(l3, 9906), 0);
    // The llama3 chat prompt round-trips through its special tokens.
    char buf[256];
    size_t off = 0;
    chat_append(&off, sizeof buf, chat_turn(buf, sizeof buf, CHAT_LLAMA3, "user", "Hi"));
    chat_append(&off, sizeof buf, chat_open(buf + off, sizeof buf - off, CHAT_LLAMA3, "assistant"));
    // No BOS is asked for, so the first id is the header marker of the prompt itself.
    const std::vector<int32_t> ids = enc(l3, buf);
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(ids[0], 128006);
    // The user's turn is closed and the assistant's is only opened, which leaves exactly one end
    // marker.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 128009), 1);
    EXPECT_EQ(dec_all(l3, ids), buf);
}

// decode(encode(s)) = s for random valid UTF-8 with the byte-level BPE
// vocabularies (texts that happen to hold a special piece are skipped).
TEST(RealVocab, BpeRoundTripRandomText) {
    if (!have_fixtures()) GTEST_SKIP() << "no tokenizer fixtures";
    const uint32_t ranges[][2] = {{0x20, 0x7E},       {0x09, 0x0D},     {0xA0, 0x17F},  {0x300, 0x36F},
                                  {0x391, 0x3C9},     {0x400, 0x4FF},   {0x600, 0x6FF}, {0x900, 0x97F},
                                  {0x2000, 0x206F},   {0x3000, 0x30FF}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},
                                  {0xE000, 0xF8FF},   {0xFF00, 0xFFEF}, {0x1F300, 0x1FAFF}, {0x10000, 0x10FFFF}};
    const int nr = (int)(sizeof ranges / sizeof ranges[0]);
    for (const char *name : {"llama3", "qwen3"}) {
        const tokenizer *t = real_vocab(name);
        ASSERT_NE(t, nullptr);
        // A fixed seed gives the same texts in each run, so a failure can be repeated.
        std::mt19937 rng(1234);
        for (int iter = 0; iter < 300; iter++) {
            std::string s;
            const int len = 1 + (int)(rng() % 40);
            for (int k = 0; k < len; k++) {
                const auto &r = ranges[rng() % nr];
                // Both ends of a range belong to it, hence the + 1. The range is picked first and
                // the code point second, so small blocks come up as often as the large ones.
                uint32_t cp = r[0] + rng() % (r[1] - r[0] + 1);
                if (cp >= 0xD800 && cp < 0xE000) cp = 'x';
                if (cp == 0) cp = ' ';
                s += u8(cp);
            }
            bool has_special = false;
            for (uint32_t k = 0; k < t->n_special && !has_special; k++)
                has_special = s.find(t->piece[t->special[k]]) != std::string::npos;
            if (has_special) continue;
            const std::vector<int32_t> ids = enc(t, s, 0, 8192);
            // This is the failure marker of enc. It is checked first, because decoding the id -1
            // would give an empty string and hide the cause.
            ASSERT_FALSE(ids.size() == 1 && ids[0] == -1) << name << ": " << s;
            ASSERT_EQ(dec_all(t, ids), s) << name;
        }
    }
}

// A long span (where pieces that repeat are encoded once and then reused)
// gives exactly the ids of its parts encoded one by one. Each part ends with
// a line feed and the next begins with a character that is not white space,
// so the parts meet at piece boundaries.
TEST(RealVocab, LongSpanMatchesItsParts) {
    if (!have_fixtures()) GTEST_SKIP() << "no tokenizer fixtures";
    for (const char *name : {"llama3", "qwen3"}) {
        const tokenizer *t = real_vocab(name);
        ASSERT_NE(t, nullptr);
        std::vector<std::string> parts;
        for (const JsonCase &c : read_cases(fixtures_dir() + "/tokenizers/" + name + ".cases.jsonl")) {
            // Texts with '<' are left out because they could hold a special piece. That would
            // split the long text into several spans, while the test wants one long span.
            if (c.text.empty() || c.text.find('<') != std::string::npos) continue;
            const unsigned char b = (unsigned char)c.text[0];
            // The white space rule takes a run of line feeds as one piece. A part that begins with
            // a line feed would join the one before it: "a\n" and "\nb" in a row hold the piece
            // "\n\n", which neither part has alone.
            if (b == ' ' || b == '\t' || b == '\n' || b == '\r') continue;
            parts.push_back(c.text + "\n");
        }
        ASSERT_GE(parts.size(), 10u);
        // Some rarer parts too: pseudo-words that appear only once or twice.
        std::mt19937 rng(99);
        for (int k = 0; k < 3000; k++) {
            std::string w;
            // Words of 3 to 14 letters. Every third one also gets a two-byte and a three-byte
            // character, so pieces with longer UTF-8 sequences are among the rare ones.
            for (int j = 0, n = 3 + (int)(rng() % 12); j < n; j++) w += (char)('a' + rng() % 26);
            if (k % 3 == 0) w += "\xC3\xA9\xE4\xB8\xAD";
            parts.push_back(w + " " + std::to_string(rng() % 100000) + "!\n");
        }
        std::string whole;
        std::vector<int32_t> want;
        while (whole.size() < 150000) {
            // The draw is with replacement, so parts come back at irregular distances and both
            // repeated and new pieces turn up throughout the text.
            const std::string &p = parts[rng() % parts.size()];
            whole += p;
            const std::vector<int32_t> ids = enc(t, p);
            want.insert(want.end(), ids.begin(), ids.end());
        }
        // One element more than needed, so that an encoding with an id too many shows up as a
        // wrong count and not as a failure for lack of room.
        std::vector<int32_t> out(want.size() + 1);
        ASSERT_EQ(tokenizer_encode(t, whole.c_str(), 0, out.data(), (int)out.size()), (int)want.size()) << name;
        out.resize(want.size());
        EXPECT_EQ(out, want) << name;
        EXPECT_EQ(tokenizer_encode(t, whole.c_str(), 0, out.data(), (int)want.size() - 1), -1) << name;
        EXPECT_EQ(dec_all(t, want), whole) << name;
    }
}

// One tokenizer encodes on several threads at once with the same results.
TEST(RealVocab, ConcurrentEncoding) {
    if (!have_fixtures()) GTEST_SKIP() << "no tokenizer fixtures";
    for (const char *name : {"llama3", "gemma3"}) {
        const tokenizer *t = real_vocab(name);
        ASSERT_NE(t, nullptr);
        const std::string text = "The quick brown fox, it's 12345 \xE4\xB8\xAD\xE6\x96\x87 jumps.\n\n<b>ok</b>";
        const std::vector<int32_t> want = enc(t, text);
        std::vector<std::thread> th;
        // Each thread counts in its own element, so no two threads write to the same int. The
        // elements are read after the joins, and the expectations are checked on the main thread.
        std::vector<int> bad(4, 0);
        for (int k = 0; k < 4; k++)
            th.emplace_back([&, k] {
                for (int i = 0; i < 20; i++)
                    if (enc(t, text) != want) bad[k]++;
            });
        for (auto &x : th) x.join();
        for (int k = 0; k < 4; k++) EXPECT_EQ(bad[k], 0) << name;
    }
}
