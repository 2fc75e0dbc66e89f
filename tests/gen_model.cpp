// Writes a small language model with random weights and a byte-level BPE
// vocabulary trained on a built-in paragraph, for the demo and for program
// tests:  orvex_gen_model OUT.gguf [--arch A] [--type T] [--layers N]
//         [--embd N] [--ff N] [--heads N] [--kv-heads N] [--ctx N] [--seed N]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/gguf_writer.h"

using namespace orvex_test;

static const char *k_corpus =
    "the quick brown fox jumps over the lazy dog. a small board next to you runs "
    "the model: it reads the file in place, tokenizes the prompt, and generates "
    "text one token at a time. hello there, how are you today? i am fine, thank "
    "you. the weather is nice and the sun is out. what is the capital of france? "
    "the capital of france is paris. one two three four five six seven eight nine ten.";

// The byte-level BPE alphabet: printable bytes stand for themselves, the
// others are moved to U+0100 and up.
static std::string byte_piece(int b) {
    static int map[256];
    static bool made = false;
    if (!made) {
        int n = 0;
        for (int c = 0; c < 256; c++) {
            bool keep = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE);
            map[c] = keep ? c : 256 + n++;
        }
        made = true;
    }
    int u = map[b];
    std::string s;
    if (u < 0x80) s += (char)u;
    else if (u < 0x800) { s += (char)(0xC0 | (u >> 6)); s += (char)(0x80 | (u & 63)); }
    return s;
}

static uint64_t g_rng = 0x9E3779B97F4A7C15ull;
static float frand() {
    g_rng ^= g_rng << 13; g_rng ^= g_rng >> 7; g_rng ^= g_rng << 17;
    return (float)((g_rng >> 11) * (1.0 / 9007199254740992.0)) * 2.0f - 1.0f;
}

static void matrix(GgufWriter &w, const std::string &name, uint32_t type, uint64_t cols, uint64_t rows,
                   float scale) {
    std::vector<float> v(cols * rows);
    for (float &x : v) x = frand() * scale;
    w.tensor(name, type, {cols, rows}, v.data());
}

static void norm(GgufWriter &w, const std::string &name, uint64_t n) {
    std::vector<float> v(n);
    for (float &x : v) x = 1.0f + 0.1f * frand();
    w.tensor(name, TT_F32, {n}, v.data());
}

static uint32_t type_of(const char *s) {
    const struct { const char *n; uint32_t t; } t[] = {
        {"f32", TT_F32}, {"f16", TT_F16}, {"bf16", TT_BF16}, {"q4_0", TT_Q4_0},
        {"q4_1", TT_Q4_1}, {"q8_0", TT_Q8_0}, {"q6_K", TT_Q6_K}};
    for (auto &e : t)
        if (!strcmp(e.n, s)) return e.t;
    fprintf(stderr, "orvex_gen_model: unknown type %s\n", s);
    exit(2);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: orvex_gen_model OUT.gguf [--arch A] [--type T] [--layers N] [--embd N] "
                        "[--ff N] [--heads N] [--kv-heads N] [--ctx N] [--seed N]\n");
        return 2;
    }
    std::string out = argv[1], arch = "llama";
    uint32_t type = TT_Q8_0, layers = 2, embd = 64, ff = 128, heads = 4, kv_heads = 2, ctx = 256;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        const char *v = argv[i + 1];
        if (o == "--arch") arch = v;
        else if (o == "--type") type = type_of(v);
        else if (o == "--layers") layers = (uint32_t)atoi(v);
        else if (o == "--embd") embd = (uint32_t)atoi(v);
        else if (o == "--ff") ff = (uint32_t)atoi(v);
        else if (o == "--heads") heads = (uint32_t)atoi(v);
        else if (o == "--kv-heads") kv_heads = (uint32_t)atoi(v);
        else if (o == "--ctx") ctx = (uint32_t)atoi(v);
        else if (o == "--seed") g_rng = strtoull(v, nullptr, 10) * 2654435761ull + 1;
        else { fprintf(stderr, "orvex_gen_model: unknown option %s\n", o.c_str()); return 2; }
    }
    if (embd % 32 || ff % 32 || !heads || !kv_heads || embd % heads || heads % kv_heads) {
        fprintf(stderr, "orvex_gen_model: widths must be multiples of 32 and of the head counts\n");
        return 2;
    }

    // Vocabulary: the 256 byte pieces, then merges learned from the corpus.
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; b++) tokens.push_back(byte_piece(b));
    std::vector<std::vector<std::string>> words;
    {
        std::string c = k_corpus, cur;
        for (size_t i = 0; i <= c.size(); i++) {
            if (i == c.size() || (c[i] == ' ' && !cur.empty())) {
                std::vector<std::string> wd;
                for (unsigned char ch : cur) wd.push_back(byte_piece(ch));
                if (!wd.empty()) words.push_back(wd);
                cur.clear();
            }
            if (i < c.size()) cur += c[i];
        }
    }
    std::vector<std::string> merges;
    for (int m = 0; m < 160; m++) {
        std::map<std::pair<std::string, std::string>, int> count;
        for (auto &wd : words)
            for (size_t i = 0; i + 1 < wd.size(); i++) count[{wd[i], wd[i + 1]}]++;
        std::pair<std::string, std::string> best;
        int bc = 1;
        for (auto &e : count)
            if (e.second > bc) { bc = e.second; best = e.first; }
        if (bc < 2) break;
        merges.push_back(best.first + " " + best.second);
        tokens.push_back(best.first + best.second);
        for (auto &wd : words) {
            std::vector<std::string> nw;
            for (size_t i = 0; i < wd.size(); i++) {
                if (i + 1 < wd.size() && wd[i] == best.first && wd[i + 1] == best.second) {
                    nw.push_back(best.first + best.second);
                    i++;
                } else {
                    nw.push_back(wd[i]);
                }
            }
            wd = nw;
        }
    }
    const char *specials[] = {"<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>",
                              "<|end_header_id|>", "<|eot_id|>"};
    uint32_t first_special = (uint32_t)tokens.size();
    for (const char *s : specials) tokens.push_back(s);
    std::vector<int32_t> types(tokens.size(), 1);
    for (size_t i = first_special; i < tokens.size(); i++) types[i] = 3;
    uint32_t n_vocab = (uint32_t)tokens.size();

    GgufWriter w;
    w.kv_str("general.architecture", arch);
    w.kv_str("general.name", "orvex tiny " + arch);
    w.kv_u32(arch + ".context_length", ctx);
    w.kv_u32(arch + ".embedding_length", embd);
    w.kv_u32(arch + ".block_count", layers);
    w.kv_u32(arch + ".feed_forward_length", ff);
    w.kv_u32(arch + ".attention.head_count", heads);
    w.kv_u32(arch + ".attention.head_count_kv", kv_heads);
    w.kv_f32(arch + ".rope.freq_base", 10000.0f);
    w.kv_f32(arch + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.kv_str("tokenizer.ggml.model", "gpt2");
    w.kv_str("tokenizer.ggml.pre", "llama-bpe");
    w.kv_arr_str("tokenizer.ggml.tokens", tokens);
    w.kv_arr_i32("tokenizer.ggml.token_type", types);
    w.kv_arr_str("tokenizer.ggml.merges", merges);
    w.kv_u32("tokenizer.ggml.bos_token_id", first_special);
    w.kv_u32("tokenizer.ggml.eos_token_id", first_special + 1);
    w.kv_str("tokenizer.chat_template",
             "{% for m in messages %}<|start_header_id|>{{ m.role }}<|end_header_id|>\n\n"
             "{{ m.content }}<|eot_id|>{% endfor %}");

    uint32_t head_dim = embd / heads, kv_dim = head_dim * kv_heads;
    matrix(w, "token_embd.weight", type, embd, n_vocab, 1.0f);
    for (uint32_t l = 0; l < layers; l++) {
        std::string p = "blk." + std::to_string(l) + ".";
        norm(w, p + "attn_norm.weight", embd);
        matrix(w, p + "attn_q.weight", type, embd, embd, 0.2f);
        matrix(w, p + "attn_k.weight", type, embd, kv_dim, 0.2f);
        matrix(w, p + "attn_v.weight", type, embd, kv_dim, 0.2f);
        matrix(w, p + "attn_output.weight", type, embd, embd, 0.2f);
        norm(w, p + "ffn_norm.weight", embd);
        matrix(w, p + "ffn_gate.weight", type, embd, ff, 0.2f);
        matrix(w, p + "ffn_up.weight", type, embd, ff, 0.2f);
        matrix(w, p + "ffn_down.weight", type, ff, embd, 0.2f);
    }
    norm(w, "output_norm.weight", embd);
    matrix(w, "output.weight", type, embd, n_vocab, 0.5f);
    if (!w.write(out)) {
        fprintf(stderr, "orvex_gen_model: cannot write %s\n", out.c_str());
        return 1;
    }
    printf("wrote %s: %s, %u layers, width %u, %u tokens\n", out.c_str(), arch.c_str(), layers, embd, n_vocab);
    return 0;
}
