// Encoding throughput of tokenizer_encode on 1 MB of English-like text and
// 1 MB of mixed-script text, with a byte-level BPE vocabulary (llama3) and
// a SentencePiece one (gemma3) from the shared fixtures. Texts are made at
// start-up from fixed word lists and a fixed seed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/gguf.h"
#include "core/tokenizer.h"

// ORVEX_TEST_FIXTURES, else ../shared/fixtures beside the source tree, as
// the test build looks for it.
static std::string fixtures_dir() {
    const char *e = getenv("ORVEX_TEST_FIXTURES");
    if (e && *e) return e;
    std::string src = __FILE__;
    for (int up = 0; up < 2; up++) {
        const size_t s = src.rfind('/');
        if (s == std::string::npos) break;
        src.resize(s);
    }
    return src + "/../shared/fixtures";
}

// Loads a vocabulary once and keeps it for the life of the process, since the benchmark library
// may call a benchmark function several times. A failed load leaves the slot null, so the next
// call tries again.
static const tokenizer *vocab(const char *name) {
    static tokenizer *cache[2];
    // Every name other than llama3 shares slot 1, so a third vocabulary needs its own slot or it
    // would get whichever was loaded there first.
    const int k = strcmp(name, "llama3") == 0 ? 0 : 1;
    if (!cache[k]) {
        const std::string path = fixtures_dir() + "/tokenizers/" + name + ".gguf";
        gguf_file f;
        if (gguf_open(&f, path.c_str()) != 0) return nullptr;
        cache[k] = tokenizer_from_gguf(&f);
        gguf_close(&f);
    }
    return cache[k];
}

static const char *const kEnglish[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
    "not", "he", "I", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
    "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when",
    "will", "would", "who", "so", "no", "time", "people", "year", "system", "model", "language", "board",
    "memory", "through", "between", "government", "information", "development", "important", "however",
    "because", "different", "following", "small", "large", "number", "example", "without", "another",
    "during", "understand", "it's", "don't", "they're", "we'll", "you've", "Paris", "London", "Monday",
    "2024", "3.14", "42", "100", "(see", "below)", "e.g.", "U.S.", "well-known", "state-of-the-art",
};

// Order matters here: make_text favours early entries, so moving a script up the list raises its
// share of the text.
static const char *const kMixed[] = {
    "the", "model", "runs", "quickly", "on", "small", "boards",                    // English
    "naïve", "café", "résumé", "über", "straße", "façade", "jalapeño",             // accented Latin
    "Привет", "мир", "язык", "модель", "работает", "быстро",                       // Cyrillic
    "こんにちは", "世界", "日本語", "の", "テキスト", "東京",                      // Japanese
    "中文", "测试", "模型", "语言", "处理器", "，", "。",                          // Chinese
    "안녕하세요", "한국어", "텍스트",                                              // Korean
    "مرحبا", "بالعالم", "اللغة",                                                   // Arabic
    "नमस्ते", "दुनिया", "भाषा",                                                       // Devanagari
    "Γειά", "σου", "κόσμε",                                                        // Greek
    "😀", "👍🏽", "🇫🇷", "🚀", "✓", "→", "±", "½", "№", "12345", "٣٤٥",            // symbols, digits
};

// A made-up word of two to four syllables, so that the text is not only a
// few hundred distinct words over and over (real text keeps meeting rare
// words, whose merges are not in the processor's caches).
static std::string rare_word(std::mt19937 &rng) {
    static const char *const syl[] = {"ka", "ter", "mon", "pli", "ous", "ing", "tion", "ver", "sta", "bri",
                                      "gen", "al", "ly", "cor", "dis", "ment", "ex", "pro", "un", "ble",
                                      "qua", "zi", "nth", "ph", "str", "ight", "wo", "ck", "ea", "ur"};
    std::string w;
    const int n = 2 + (int)(rng() % 3);
    for (int i = 0; i < n; i++) w += syl[rng() % (sizeof syl / sizeof syl[0])];
    return w;
}

// The text depends only on the arguments: mt19937 has a fixed sequence and only remainders are
// taken from it. Adding, removing or reordering a draw changes all the text after it, and so the
// token counts.
static std::string make_text(const char *const *words, size_t n_words, size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(bytes + 64);
    int in_sentence = 0;
    while (s.size() < bytes) {
        // Zipf-like: early list entries are the frequent ones.
        const size_t a = rng() % n_words, b = rng() % n_words;
        std::string w = rng() % 4 == 0 ? rare_word(rng) : words[a < b ? a : b];
        // Only ASCII letters are raised; the first byte of a multi-byte character fails the range
        // test whether char is signed or not.
        if (in_sentence == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = (char)(w[0] - 'a' + 'A');
        s += w;
        in_sentence++;
        const unsigned r = rng() % 100;
        // From the seventh word on, 12 draws in 100 end the sentence: 2 with a question mark, 1
        // with an exclamation mark, 9 with a full stop. In shorter sentences those draws fall
        // through to the comma, so commas follow 18 in 100 words there and 6 in 100 later.
        if (in_sentence > 6 && r < 12) {
            s += r < 2 ? "?" : r < 3 ? "!" : ".";
            s += (rng() % 8 == 0) ? "\n\n" : " ";
            in_sentence = 0;
        } else if (r < 18) {
            s += ", ";
        } else {
            s += " ";
        }
    }
    // The loop stops at or past the target, so this only cuts.
    s.resize(bytes);
    // Do not end inside a UTF-8 sequence.
    while (!s.empty() && ((unsigned char)s.back() & 0xC0) == 0x80) s.pop_back();
    // The loop above stops at the lead byte, which must go too. A complete last character is also
    // dropped, so the text can end up to four bytes short of the target.
    if (!s.empty() && (unsigned char)s.back() >= 0xC0) s.pop_back();
    return s;
}

static const std::string &english() {
    static const std::string s = make_text(kEnglish, sizeof kEnglish / sizeof kEnglish[0], 1 << 20, 1);
    return s;
}

static const std::string &mixed() {
    static const std::string s = make_text(kMixed, sizeof kMixed / sizeof kMixed[0], 1 << 20, 2);
    return s;
}

static void encode_bench(benchmark::State &state, const char *name, const std::string &text) {
    const tokenizer *t = vocab(name);
    if (!t) {
        state.SkipWithError("vocabulary not found in the fixtures");
        return;
    }
    // Three slots per input byte and a few spare, allocated before the timed loop so that only
    // encoding is measured.
    std::vector<int32_t> out(text.size() * 3 + 8);
    int n = 0;
    for (auto _ : state) {
        n = tokenizer_encode(t, text.c_str(), 0, out.data(), (int)out.size());
        benchmark::DoNotOptimize(n);
        if (n < 0) {
            state.SkipWithError("encoding failed");
            return;
        }
    }
    // Uses the real text length, which may be just under 1 MB.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["tokens"] = n;
    state.counters["bytes_per_token"] = n ? (double)text.size() / n : 0;
}

// The text is built while the arguments are evaluated, before the timed loop starts.
static void BM_Encode_Llama3_English(benchmark::State &s) { encode_bench(s, "llama3", english()); }
static void BM_Encode_Llama3_Mixed(benchmark::State &s) { encode_bench(s, "llama3", mixed()); }
static void BM_Encode_Gemma3_English(benchmark::State &s) { encode_bench(s, "gemma3", english()); }
static void BM_Encode_Gemma3_Mixed(benchmark::State &s) { encode_bench(s, "gemma3", mixed()); }

BENCHMARK(BM_Encode_Llama3_English)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Llama3_Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Gemma3_English)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Gemma3_Mixed)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
