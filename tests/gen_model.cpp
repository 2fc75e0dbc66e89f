// Writes a small language model with random weights and a small vocabulary,
// for the demo and for program tests:
//   orvex_gen_model OUT.gguf [--arch A] [--type T] [--layers N] [--embd N]
//                   [--ff N] [--heads N] [--kv-heads N] [--ctx N] [--seed N]
//   orvex_gen_model OUT.gguf --scripted
// The tensors follow the architecture's naming (llama, qwen2, qwen3, gemma3,
// gemma4, phi3, smollm3); any other name gets llama's tensors. --scripted
// writes the llama model of tests/support/scripted_model.h instead, whose
// greedy continuation of any prompt is a fixed sentence.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/model_writer.h"
#include "support/scripted_model.h"

using namespace orvex_test;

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
                        "[--ff N] [--heads N] [--kv-heads N] [--ctx N] [--seed N]\n"
                        "       orvex_gen_model OUT.gguf --scripted\n");
        return 2;
    }
    if (argc == 3 && !strcmp(argv[2], "--scripted")) {
        ScriptedModel sm;
        if (!write_scripted_model(argv[1], ScriptOptions(), &sm)) {
            fprintf(stderr, "orvex_gen_model: cannot write %s\n", argv[1]);
            return 1;
        }
        printf("wrote %s: llama, scripted to say \"%s\", %u tokens\n", argv[1], sm.text.c_str(),
               sm.layout.n_vocab);
        return 0;
    }
    std::string out = argv[1], arch = "llama";
    uint32_t type = TT_Q8_0, layers = 0, embd = 64, ff = 128, heads = 4, kv_heads = 2, ctx = 256;
    uint64_t seed = 1;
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
        else if (o == "--seed") seed = strtoull(v, nullptr, 10);
        else { fprintf(stderr, "orvex_gen_model: unknown option %s\n", o.c_str()); return 2; }
    }
    if (embd % 32 || ff % 32 || !heads || !kv_heads || embd % heads || heads % kv_heads) {
        fprintf(stderr, "orvex_gen_model: widths must be multiples of 32 and of the head counts\n");
        return 2;
    }
    ModelOptions o = tiny_options(arch, layers);
    o.type = type;
    o.n_embd = embd;
    o.n_ff = ff;
    o.n_head = heads;
    o.n_head_kv = kv_heads;
    o.n_ctx = ctx;
    o.seed = seed;
    if (arch == "gemma4") {
        // tiny_options sized the heads for its own width.
        o.head_dim = 2 * embd / heads;
        o.head_dim_swa = embd / heads;
    }
    ModelLayout lay;
    if (!write_tiny_model(out, o, &lay)) {
        fprintf(stderr, "orvex_gen_model: cannot write %s\n", out.c_str());
        return 1;
    }
    printf("wrote %s: %s, %u layers, width %u, %u tokens\n", out.c_str(), arch.c_str(), o.n_layer, embd,
           lay.n_vocab);
    return 0;
}
