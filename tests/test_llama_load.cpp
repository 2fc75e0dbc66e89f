// Language-model loading: every architecture from the tiny-model writer,
// the derived switches, sliding-window and feed-forward tables of every
// element width, phi3's split views, the tied output, the environment
// overrides and the AWQ side file (in fresh processes), and a table of
// refused files with their exact messages.
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

using Edit = std::function<void(GgufWriter &)>;

std::string basename_of(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string banner(const std::string &path, const std::string &arch, uint32_t layers) {
    return "orvex: " + basename_of(path) + " (" + arch + ", " + std::to_string(layers) + " layers)\n";
}

// Writes a model of these options, edited, under a fresh name.
std::string fixture(const ModelOptions &o, const Edit &edit = nullptr, ModelLayout *lay = nullptr) {
    static int seq = 0;
    GgufWriter w;
    ModelLayout l = build_tiny_model(w, o);
    if (edit) edit(w);
    if (lay) *lay = l;
    char name[96];
    snprintf(name, sizeof name, "m%d-%s.gguf", ++seq, o.arch.c_str());
    return write_temp(name, w.bytes());
}

int load(llama_model *m, const std::string &path, std::string *err) {
    testing::internal::CaptureStderr();
    int rc = llama_load(m, path.c_str());
    *err = testing::internal::GetCapturedStderr();
    return rc;
}

bool is_empty(const llama_model &m) {
    llama_model z;
    memset(&z, 0, sizeof z);
    z.file.fd = -1;
    return memcmp(&m, &z, sizeof m) == 0;
}

uint32_t vocab_size(const std::string &arch) {
    GgufWriter w;
    return build_tiny_model(w, tiny_options(arch)).n_vocab;
}

std::string str(const gguf_tensor_info *t) { return t ? t->name : "(null)"; }

void set_arch(GgufWriter &w, const std::string &arch) {
    for (auto &k : w.kvs)
        if (k.key == "general.architecture") {
            GgufWriter tmp;
            tmp.kv_str(k.key, arch);
            k.value = tmp.kvs[0].value;
        }
}

}  // namespace

// ---------------------------------------------------------------------------
// Every architecture loads with its derived fields.

TEST(LlamaLoad, EveryArchitecture) {
    const char *archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};
    for (const char *arch : archs) {
        SCOPED_TRACE(arch);
        const std::string A = arch;
        ModelOptions o = tiny_options(A);
        ModelLayout lay;
        std::string path = fixture(o, nullptr, &lay);
        int fds = open_fd_count();
        llama_model m;
        std::string err;
        ASSERT_EQ(load(&m, path, &err), 0) << err;
        EXPECT_EQ(err, banner(path, A, o.n_layer));
        const bool gemma = A == "gemma3" || A == "gemma4", g4 = A == "gemma4";
        EXPECT_EQ(m.n_embd, 64u);
        EXPECT_EQ(m.n_layer, o.n_layer);
        EXPECT_EQ(m.n_head, 4u);
        EXPECT_EQ(m.n_head_kv, 2u);
        EXPECT_EQ(m.n_ff, 96u);
        EXPECT_EQ(m.n_vocab, lay.n_vocab);
        EXPECT_EQ(m.n_ctx_train, 256u);
        EXPECT_EQ(m.head_dim, g4 ? 32u : 16u);
        EXPECT_EQ(m.head_dim_swa, 16u);
        EXPECT_EQ(m.q_dim, m.n_head * m.head_dim);
        EXPECT_EQ(m.rope_neox, (A == "llama" || A == "smollm3") ? 0 : 1);
        EXPECT_EQ(m.embd_scale, gemma ? sqrtf(64.0f) : 1.0f);
        EXPECT_EQ(m.use_gelu, gemma ? 1 : 0);
        EXPECT_EQ(m.v_norm, g4 ? 1 : 0);
        EXPECT_EQ(m.attn_scale, g4 ? 1.0f : 1.0f / sqrtf(16.0f));
        EXPECT_EQ(m.n_embd_per_layer, g4 ? 8u : 0u);
        EXPECT_EQ(m.swa_window, gemma ? 8 : 0);
        EXPECT_EQ(m.swa_pattern, gemma ? 6 : 0);
        EXPECT_EQ(m.swa_pattern_kv != nullptr, g4);
        EXPECT_EQ(m.n_ff_kv, nullptr);
        EXPECT_FLOAT_EQ(m.rms_eps, 1e-6f);
        EXPECT_EQ(m.rope_base, gemma ? 1e6f : 1e4f);
        EXPECT_EQ(m.rope_base_swa, 1e4f);
        EXPECT_EQ(m.final_logit_softcap, g4 ? 30.0f : 0.0f);
        EXPECT_NE(m.tokenizer, nullptr);
        EXPECT_EQ(str(m.token_embd), "token_embd.weight");
        EXPECT_EQ(str(m.output_norm), "output_norm.weight");
        EXPECT_EQ(str(m.output), gemma ? "token_embd.weight" : "output.weight");
        EXPECT_EQ(str(m.rope_freqs), g4 ? "rope_freqs.weight" : "(null)");
        EXPECT_EQ(str(m.per_layer_token_embd), g4 ? "per_layer_token_embd.weight" : "(null)");
        EXPECT_EQ(str(m.per_layer_model_proj), g4 ? "per_layer_model_proj.weight" : "(null)");
        EXPECT_EQ(str(m.per_layer_proj_norm), g4 ? "per_layer_proj_norm.weight" : "(null)");
        ASSERT_NE(m.layers, nullptr);
        for (uint32_t l = 0; l < m.n_layer; l++) {
            SCOPED_TRACE("layer " + std::to_string(l));
            const llama_layer &L = m.layers[l];
            const std::string p = "blk." + std::to_string(l) + ".";
            EXPECT_EQ(L.is_swa, lay.is_swa[l]);
            EXPECT_EQ(L.head_dim, lay.head_dims[l]);
            EXPECT_EQ(L.n_ff, 96u);
            EXPECT_EQ(str(L.attn_norm), p + "attn_norm.weight");
            EXPECT_EQ(str(L.wo), p + "attn_output.weight");
            EXPECT_EQ(str(L.ffn_norm), p + "ffn_norm.weight");
            EXPECT_EQ(str(L.ffn_down), p + "ffn_down.weight");
            if (A == "phi3") {
                EXPECT_EQ(str(L.wq), p + "attn_qkv.weight.q");
                EXPECT_EQ(str(L.wk), p + "attn_qkv.weight.k");
                EXPECT_EQ(str(L.wv), p + "attn_qkv.weight.v");
                EXPECT_EQ(str(L.ffn_gate), p + "ffn_up.weight.gate");
                EXPECT_EQ(str(L.ffn_up), p + "ffn_up.weight.up");
            } else {
                EXPECT_EQ(str(L.wq), p + "attn_q.weight");
                EXPECT_EQ(str(L.ffn_gate), p + "ffn_gate.weight");
                EXPECT_EQ(str(L.ffn_up), p + "ffn_up.weight");
            }
            bool own_k = !(g4 && (l == 4 || l == 5));
            EXPECT_EQ(str(L.wk), !own_k ? "(null)" : A == "phi3" ? p + "attn_qkv.weight.k" : p + "attn_k.weight");
            if (A != "phi3") {
                EXPECT_EQ(str(L.wv), (!own_k || (g4 && l == 1)) ? "(null)" : p + "attn_v.weight");
            }
            // gemma4: layer 4 (window) reads layer 2, layer 5 (full) layer 3.
            EXPECT_EQ(L.kv_src, g4 && l == 4 ? 2 : g4 && l == 5 ? 3 : -1);
            EXPECT_EQ(L.bq != nullptr, A == "qwen2");
            EXPECT_EQ(L.bk != nullptr, A == "qwen2");
            EXPECT_EQ(L.bv != nullptr, A == "qwen2");
            bool norms = A == "qwen3" || gemma;
            EXPECT_EQ(L.q_norm != nullptr, norms);
            EXPECT_EQ(L.k_norm != nullptr, norms);
            EXPECT_EQ(L.post_attention_norm != nullptr, gemma);
            EXPECT_EQ(L.post_ffw_norm != nullptr, gemma);
            EXPECT_EQ(str(L.inp_gate), g4 ? p + "inp_gate.weight" : "(null)");
            EXPECT_EQ(str(L.proj), g4 ? p + "proj.weight" : "(null)");
            EXPECT_EQ(str(L.post_norm), g4 ? p + "post_norm.weight" : "(null)");
            EXPECT_EQ(str(L.layer_output_scale), g4 ? p + "layer_output_scale.weight" : "(null)");
            EXPECT_EQ(L.rope_freqs, nullptr);
        }
        llama_free(&m);
        EXPECT_TRUE(is_empty(m));
        EXPECT_EQ(open_fd_count(), fds);
    }
}

TEST(LlamaLoad, KeyDefaults) {
    // No architecture key: llama. No head_count_kv: as many KV heads as
    // query heads. No context length: 2048. No rope dimension count: the
    // embedding width over the heads.
    ModelOptions o;
    o.n_head_kv = 4;
    std::string path = fixture(o, [](GgufWriter &w) {
        remove_kv(w, "general.architecture");
        remove_kv(w, "llama.attention.head_count_kv");
        remove_kv(w, "llama.context_length");
        remove_kv(w, "llama.rope.dimension_count");
        remove_kv(w, "llama.attention.layer_norm_rms_epsilon");
        remove_kv(w, "llama.rope.freq_base");
    });
    llama_model m;
    std::string err;
    ASSERT_EQ(load(&m, path, &err), 0) << err;
    EXPECT_EQ(err, banner(path, "llama", 2));
    EXPECT_EQ(m.n_head_kv, 4u);
    EXPECT_EQ(m.n_ctx_train, 2048u);
    EXPECT_EQ(m.head_dim, 16u);
    EXPECT_EQ(m.rms_eps, 1e-5f);
    EXPECT_EQ(m.rope_base, 10000.0f);
    EXPECT_EQ(m.rope_base_swa, 10000.0f);
    EXPECT_EQ(m.rope_neox, 0);
    llama_free(&m);

    // A rope dimension count of 0 passes the odd test and an even key
    // length gives the head width; an odd key length is ignored.
    for (uint32_t key_length : {16u, 0u}) {
        SCOPED_TRACE(key_length);
        std::string p2 = fixture(ModelOptions(), [&](GgufWriter &w) {
            put_kv_u32(w, "llama.rope.dimension_count", 0);
            if (key_length) put_kv_u32(w, "llama.attention.key_length", key_length);
        });
        int rc = load(&m, p2, &err);
        if (key_length) {
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(m.head_dim, 16u);
            llama_free(&m);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, "llama: the head dimension is 0\n");
        }
    }
    std::string p3 = fixture(ModelOptions(), [](GgufWriter &w) { put_kv_u32(w, "llama.attention.key_length", 15); });
    ASSERT_EQ(load(&m, p3, &err), 0) << err;
    EXPECT_EQ(m.head_dim, 16u);
    llama_free(&m);
}

// A context length of 0 is no context length: the default 2048.
TEST(LlamaLoad, ZeroContextLengthIsTheDefault) {
    for (const char *arch : {"llama", "gemma3"}) {
        SCOPED_TRACE(arch);
        std::string path = fixture(tiny_options(arch), [&](GgufWriter &w) {
            put_kv_u32(w, std::string(arch) + ".context_length", 0);
        });
        llama_model m;
        std::string err;
        ASSERT_EQ(load(&m, path, &err), 0) << err;
        EXPECT_EQ(m.n_ctx_train, 2048u);
        // The runner's state without -c takes the training context.
        llama_state *s = llama_state_new(&m, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->n_ctx, 2048);
        llama_state_free(s);
        llama_free(&m);
    }
}

// smollm3 leaves the rotary step out of layers 3, 7, 11, ...; no other
// architecture leaves it out anywhere.
TEST(LlamaLoad, LayersWithoutRope) {
    for (const char *arch : {"smollm3", "llama", "qwen3", "gemma3", "phi3"}) {
        SCOPED_TRACE(arch);
        ModelOptions o = tiny_options(arch, 12);
        std::string path = fixture(o);
        llama_model m;
        std::string err;
        ASSERT_EQ(load(&m, path, &err), 0) << err;
        for (uint32_t l = 0; l < 12; l++) {
            const bool want = !strcmp(arch, "smollm3") && (l == 3 || l == 7 || l == 11);
            EXPECT_EQ(m.layers[l].no_rope, want ? 1u : 0u) << l;
        }
        llama_free(&m);
    }
}

// The rope scaling keys: none, "none" or "linear" with a factor (float32 or
// float64); refusals are in RefusedFiles.
TEST(LlamaLoad, RopeScalingKeys) {
    struct Case {
        const char *what;
        const char *type;  // nullptr: no type key
        int factor_kind;   // 0 none, 1 float32, 2 float64
        double factor;
        float want;
    };
    const Case cases[] = {
        {"no key", nullptr, 0, 0, 1.0f},
        {"a factor without a type", nullptr, 1, 8.0, 1.0f},
        {"none", "none", 0, 0, 1.0f},
        {"none with a factor", "none", 1, 4.0, 1.0f},
        {"linear 8", "linear", 1, 8.0, 8.0f},
        {"linear 0.5 as float64", "linear", 2, 0.5, 0.5f},
        {"linear 1", "linear", 1, 1.0, 1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = fixture(tiny_options("gemma3"), [&](GgufWriter &w) {
            if (c.type) w.kv_str("gemma3.rope.scaling.type", c.type);
            if (c.factor_kind == 1) w.kv_f32("gemma3.rope.scaling.factor", (float)c.factor);
            if (c.factor_kind == 2) w.kv_f64("gemma3.rope.scaling.factor", c.factor);
        });
        llama_model m;
        std::string err;
        ASSERT_EQ(load(&m, path, &err), 0) << err;
        EXPECT_EQ(m.rope_scale, c.want);
        llama_free(&m);
    }
}

// Biases of every readable type load (the pass reads them as rows).
TEST(LlamaLoad, BiasesOfEveryReadableType) {
    for (uint32_t type : {TT_F32, TT_F16, TT_BF16, TT_Q8_0, TT_Q4_0}) {
        SCOPED_TRACE(type);
        std::string path = fixture(tiny_options("qwen2"), [&](GgufWriter &w) {
            put_tensor(w, "blk.0.attn_q.bias", type, {64});
            put_tensor(w, "blk.1.attn_k.bias", type, {32});
            put_tensor(w, "blk.1.attn_v.bias", type, {32});
        });
        llama_model m;
        std::string err;
        ASSERT_EQ(load(&m, path, &err), 0) << err;
        EXPECT_EQ(m.layers[0].bq->type, type);
        EXPECT_EQ(m.layers[1].bv->type, type);
        llama_free(&m);
    }
}

// ---------------------------------------------------------------------------
// Refused files.

namespace {

struct Refusal {
    const char *what;
    const char *arch;
    Edit edit;
    // Expected standard error; {B} is the banner line, {P} the path.
    std::string err;
};

std::string expand(const std::string &s, const std::string &path, const std::string &ban) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s.compare(i, 3, "{B}") == 0) { out += ban; i += 2; }
        else if (s.compare(i, 3, "{P}") == 0) { out += path; i += 2; }
        else out += s[i];
    }
    return out;
}

}  // namespace

TEST(LlamaLoad, RefusedFiles) {
    // Vocabulary sizes of the byte-level BPE (llama, qwen, smollm3) and the
    // SentencePiece (gemma, phi3) fixtures.
    const uint32_t V = vocab_size("llama"), VS = vocab_size("gemma3");
    const std::string Vs = std::to_string(V), V1 = std::to_string(V - 1), V2 = std::to_string(V + 1);
    const std::string VSs = std::to_string(VS), VS2 = std::to_string(VS + 1);
    auto put = [](const std::string &name, std::vector<uint64_t> dims, uint32_t type = TT_F32) {
        return [=](GgufWriter &w) { put_tensor(w, name, type, dims); };
    };
    auto drop = [](const std::string &name) { return [=](GgufWriter &w) { remove_tensor(w, name); }; };
    auto key = [](const std::string &k, uint32_t v) { return [=](GgufWriter &w) { put_kv_u32(w, k, v); }; };
    const Refusal cases[] = {
        {"unknown architecture", "llama", [](GgufWriter &w) { set_arch(w, "qwen2moe"); },
         "llama: architecture qwen2moe is not supported\n"},
        {"architecture with control bytes", "llama", [](GgufWriter &w) { set_arch(w, "lla\nma\x1b[2J"); },
         "llama: architecture lla?ma?[2J is not supported\n"},
        {"no embedding width", "llama", [](GgufWriter &w) { remove_kv(w, "llama.embedding_length"); },
         "llama: the file is missing a shape key\n"},
        {"zero layers", "llama", key("llama.block_count", 0), "llama: the file is missing a shape key\n"},
        {"no heads", "llama", key("llama.attention.head_count", 0), "llama: the file is missing a shape key\n"},
        {"feed-forward array too short", "llama",
         [](GgufWriter &w) { put_kv_int_array(w, "llama.feed_forward_length", GT_UINT32, {96}); },
         "llama: the file is missing a shape key\n"},
        {"feed-forward array of floats", "llama",
         [](GgufWriter &w) { put_kv_int_array(w, "llama.feed_forward_length", GT_FLOAT32, {96, 96}); },
         "llama: the file is missing a shape key\n"},
        {"feed-forward array of strings", "llama",
         [](GgufWriter &w) {
             remove_kv(w, "llama.feed_forward_length");
             w.kv_arr_str("llama.feed_forward_length", {"96", "96"});
         },
         "llama: the file is missing a shape key\n"},
        {"negative feed-forward width", "llama",
         [](GgufWriter &w) { put_kv_int_array(w, "llama.feed_forward_length", GT_INT32, {96, -5}); },
         "llama: the feed-forward width -5 of layer 1 is out of range\n"},
        {"feed-forward width past 32 bits", "llama",
         [](GgufWriter &w) {
             put_kv_int_array(w, "llama.feed_forward_length", GT_UINT64, {(int64_t)1 << 33, 96});
         },
         "llama: the feed-forward width 8589934592 of layer 0 is out of range\n"},
        {"layer count past the tensors", "llama", key("llama.block_count", 0xFFFFFFFFu),
         "llama: 4294967295 layers cannot fit in a file of 21 tensors\n"},
        {"KV heads do not divide", "llama", key("llama.attention.head_count_kv", 3),
         "llama: 4 query heads do not share 3 key/value heads evenly\n"},
        {"no KV heads", "llama", key("llama.attention.head_count_kv", 0),
         "llama: 4 query heads do not share 0 key/value heads evenly\n"},
        {"more KV heads than heads", "llama", key("llama.attention.head_count_kv", 8),
         "llama: 4 query heads do not share 8 key/value heads evenly\n"},
        {"odd head width", "llama",
         [](GgufWriter &w) {
             remove_kv(w, "llama.rope.dimension_count");
             put_kv_u32(w, "llama.embedding_length", 36);
             put_kv_u32(w, "llama.attention.key_length", 16);
         },
         "llama: an odd head dimension has no rope pairing\n"},
        {"odd rope dimension count", "llama", key("llama.rope.dimension_count", 15),
         "llama: an odd head dimension has no rope pairing\n"},
        {"head width 0", "llama", key("llama.rope.dimension_count", 0), "llama: the head dimension is 0\n"},
        {"query width past 2^31", "llama",
         [](GgufWriter &w) {
             put_kv_u32(w, "llama.attention.head_count", 0x40000000u);
             put_kv_u32(w, "llama.attention.head_count_kv", 0x40000000u);
         },
         "llama: the query width of 17179869184 is out of range\n"},
        {"negative sliding window", "llama", key("llama.attention.sliding_window", 0xFFFFFFFFu),
         "llama: a sliding window of -1 positions is negative\n"},
        {"negative sliding-window period", "gemma3", key("gemma3.attention.sliding_window_pattern", 0xFFFFFFFEu),
         "llama: a sliding-window period of -2 layers is negative\n"},
        {"window head wider than the head", "gemma4", key("gemma4.attention.key_length_swa", 64),
         "llama: the sliding-window head dimension 64 is wider than the head dimension 32\n"},
        {"per-layer input width past 2^31", "gemma4", key("gemma4.embedding_length_per_layer_input", 0x20000000u),
         "llama: the per-layer input width of 3221225472 is out of range\n"},
        {"no token list", "llama", [](GgufWriter &w) { remove_kv(w, "tokenizer.ggml.tokens"); },
         "{B}tokenizer: the file has no token list\n"},
        {"no token embedding", "llama", drop("token_embd.weight"),
         "{B}llama: the file has no tensor token_embd.weight\n"},
        {"unreadable token embedding", "llama", put("token_embd.weight", {64, V}, 6),
         "{B}llama: token_embd.weight is unsupported, which this build cannot read\n"},
        {"no output norm", "llama", drop("output_norm.weight"),
         "{B}llama: the file has no tensor output_norm.weight\n"},
        {"no per-layer projection", "gemma4", drop("per_layer_model_proj.weight"),
         "{B}llama: the file has no tensor per_layer_model_proj.weight\n"},
        {"no attention norm in layer 1", "llama", drop("blk.1.attn_norm.weight"),
         "{B}llama: the file has no tensor blk.1.attn_norm.weight\n"},
        {"no k weight", "qwen2", drop("blk.0.attn_k.weight"), "{B}llama: the file has no tensor blk.0.attn_k.weight\n"},
        {"unreadable v weight", "llama", put("blk.1.attn_v.weight", {64, 32}, 7),
         "{B}llama: blk.1.attn_v.weight is unsupported, which this build cannot read\n"},
        {"no output projection", "smollm3", drop("blk.0.attn_output.weight"),
         "{B}llama: the file has no tensor blk.0.attn_output.weight\n"},
        {"no gate", "llama", drop("blk.0.ffn_gate.weight"), "{B}llama: the file has no tensor blk.0.ffn_gate.weight\n"},
        {"no down projection", "phi3", drop("blk.1.ffn_down.weight"),
         "{B}llama: the file has no tensor blk.1.ffn_down.weight\n"},
        {"phi3 without qkv", "phi3", drop("blk.0.attn_qkv.weight"),
         "{B}llama: the file has no tensor blk.0.attn_qkv.weight\n"},
        {"mixture of experts", "llama", put("blk.0.ffn_gate_inp.weight", {64, 4}, 6),
         "{B}llama: layer 0 is a mixture of experts, which this graph does not build\n"},
        {"q norm without k norm", "qwen3", drop("blk.1.attn_k_norm.weight"),
         "{B}llama: layer 1 norms one of q and k and not the other\n"},
        {"k norm without q norm", "gemma3", drop("blk.0.attn_q_norm.weight"),
         "{B}llama: layer 0 norms one of q and k and not the other\n"},
        {"phi3 qkv one row short", "phi3", put("blk.0.attn_qkv.weight", {64, 64 + 2 * 32 - 1}),
         "{B}llama: blk.0.attn_qkv.weight will not split into q k v and gate up\n"},
        {"phi3 gate-up one row short", "phi3", put("blk.1.ffn_up.weight", {64, 2 * 96 - 1}),
         "{B}llama: blk.1.attn_qkv.weight will not split into q k v and gate up\n"},
        {"gemma4 first window layer without K", "gemma4",
         [](GgufWriter &w) {
             remove_tensor(w, "blk.0.attn_k.weight");
             remove_tensor(w, "blk.0.attn_v.weight");
         },
         "{B}llama: layer 0 shares a window KV and no earlier layer has one\n"},
        {"gemma4 first full layer without K", "gemma4", drop("blk.1.attn_k.weight"),
         "{B}llama: layer 1 shares a full KV and no earlier layer has one\n"},
        // A tensor the passes would read, present in a type this build
        // cannot read, refuses the model rather than running without it.
        {"gemma4 unreadable K", "gemma4", put("blk.1.attn_k.weight", {64, 64}, 6),
         "{B}llama: blk.1.attn_k.weight is unsupported, which this build cannot read\n"},
        {"gemma4 unreadable V", "gemma4", put("blk.2.attn_v.weight", {64, 32}, 6),
         "{B}llama: blk.2.attn_v.weight is unsupported, which this build cannot read\n"},
        {"unreadable output", "llama", put("output.weight", {64, V}, 6),
         "{B}llama: output.weight is unsupported, which this build cannot read\n"},
        {"unreadable rope factors", "llama", put("rope_freqs.weight", {8}, 6),
         "{B}llama: rope_freqs.weight is unsupported, which this build cannot read\n"},
        {"unreadable short rope factors", "llama", put("rope_factors_short.weight", {8}, 12),
         "{B}llama: rope_factors_short.weight is unsupported, which this build cannot read\n"},
        {"unreadable q bias", "qwen2", put("blk.1.attn_q.bias", {256}, 12),
         "{B}llama: blk.1.attn_q.bias is unsupported, which this build cannot read\n"},
        {"unreadable v bias", "qwen2", put("blk.0.attn_v.bias", {32}, 6),
         "{B}llama: blk.0.attn_v.bias is unsupported, which this build cannot read\n"},
        {"unreadable q norm", "qwen3", put("blk.0.attn_q_norm.weight", {256}, 12),
         "{B}llama: blk.0.attn_q_norm.weight is unsupported, which this build cannot read\n"},
        {"unreadable post norm", "gemma3", put("blk.4.post_ffw_norm.weight", {256}, 12),
         "{B}llama: blk.4.post_ffw_norm.weight is unsupported, which this build cannot read\n"},
        {"unreadable per-layer gate", "gemma4", put("blk.0.inp_gate.weight", {64, 8}, 6),
         "{B}llama: blk.0.inp_gate.weight is unsupported, which this build cannot read\n"},
        {"unreadable layer output scale", "gemma4", put("blk.3.layer_output_scale.weight", {32}, 6),
         "{B}llama: blk.3.layer_output_scale.weight is unsupported, which this build cannot read\n"},
        {"unreadable layer rope factors", "llama", put("blk.1.rope_freqs.weight", {8}, 6),
         "{B}llama: blk.1.rope_freqs.weight is unsupported, which this build cannot read\n"},
        {"q bias short", "qwen2", put("blk.0.attn_q.bias", {63}),
         "{B}llama: blk.0.attn_q.bias holds rows of 63 values, the model needs 64\n"},
        {"k bias long", "qwen2", put("blk.1.attn_k.bias", {64}),
         "{B}llama: blk.1.attn_k.bias holds rows of 64 values, the model needs 32\n"},
        {"v bias of half blocks", "qwen2", put("blk.0.attn_v.bias", {16, 2}, TT_Q8_0),
         "{B}llama: blk.0.attn_v.bias has rows of 16 values, not whole q8_0 blocks\n"},
        // Rope scaling the passes do not compute.
        {"rope scaling yarn", "llama",
         [](GgufWriter &w) {
             w.kv_str("llama.rope.scaling.type", "yarn");
             w.kv_f32("llama.rope.scaling.factor", 4.0f);
         },
         "llama: rope scaling yarn is not one this build computes\n"},
        {"rope scaling type of control bytes", "gemma3",
         [](GgufWriter &w) { w.kv_str("gemma3.rope.scaling.type", "lin\near"); },
         "llama: rope scaling lin?ear is not one this build computes\n"},
        {"rope scaling type with a tail", "gemma3",
         [](GgufWriter &w) { w.kv_str("gemma3.rope.scaling.type", std::string("linear\0x", 8)); },
         "llama: rope scaling linear is not one this build computes\n"},
        {"rope scaling type of a long text", "gemma3",
         [](GgufWriter &w) { w.kv_str("gemma3.rope.scaling.type", "linear" + std::string(40, 'x')); },
         "llama: rope scaling linearxxxxxxxxxxxxxxxxxxxxxxxxx is not one this build computes\n"},
        {"rope scaling type not a string", "llama", key("llama.rope.scaling.type", 1),
         "llama: the rope scaling type is not a string\n"},
        {"linear rope scaling without a factor", "gemma3",
         [](GgufWriter &w) { w.kv_str("gemma3.rope.scaling.type", "linear"); },
         "llama: linear rope scaling without a factor\n"},
        {"linear rope scaling with an integer factor", "llama",
         [](GgufWriter &w) {
             w.kv_str("llama.rope.scaling.type", "linear");
             w.kv_u32("llama.rope.scaling.factor", 8);
         },
         "llama: linear rope scaling without a factor\n"},
        {"linear rope scaling factor 0", "gemma3",
         [](GgufWriter &w) {
             w.kv_str("gemma3.rope.scaling.type", "linear");
             w.kv_f32("gemma3.rope.scaling.factor", 0.0f);
         },
         "llama: a rope scaling factor of 0 is not a finite positive number\n"},
        {"linear rope scaling factor -2", "qwen3",
         [](GgufWriter &w) {
             w.kv_str("qwen3.rope.scaling.type", "linear");
             w.kv_f32("qwen3.rope.scaling.factor", -2.0f);
         },
         "llama: a rope scaling factor of -2 is not a finite positive number\n"},
        {"linear rope scaling factor NaN", "llama",
         [](GgufWriter &w) {
             w.kv_str("llama.rope.scaling.type", "linear");
             w.kv_f32("llama.rope.scaling.factor", NAN);
         },
         "llama: a rope scaling factor of nan is not a finite positive number\n"},
        {"linear rope scaling factor past float", "llama",
         [](GgufWriter &w) {
             w.kv_str("llama.rope.scaling.type", "linear");
             w.kv_f64("llama.rope.scaling.factor", 1e300);
         },
         "llama: a rope scaling factor of inf is not a finite positive number\n"},
        // Shapes the passes would read outside of.
        {"token embedding short of the vocabulary", "llama", put("token_embd.weight", {64, V - 1}),
         "{B}llama: token_embd.weight is 64 x " + V1 + ", the model needs 64 x at least " + Vs + "\n"},
        {"token embedding rows too narrow", "llama", put("token_embd.weight", {32, V}),
         "{B}llama: token_embd.weight is 32 x " + Vs + ", the model needs 64 x at least " + Vs + "\n"},
        {"token embedding rows of half blocks", "llama", put("token_embd.weight", {16, 4 * V}, TT_Q8_0),
         "{B}llama: token_embd.weight has rows of 16 values, not whole q8_0 blocks\n"},
        {"output rows past the vocabulary", "llama", put("output.weight", {64, V + 1}),
         "{B}llama: output.weight is 64 x " + V2 + ", the model needs 64 x " + Vs + "\n"},
        {"tied output rows past the vocabulary", "gemma3", put("token_embd.weight", {64, VS + 1}),
         "{B}llama: token_embd.weight is 64 x " + VS2 + ", the model needs 64 x " + VSs + "\n"},
        {"output norm too short", "llama", put("output_norm.weight", {63}),
         "{B}llama: output_norm.weight holds rows of 63 values, the model needs 64\n"},
        {"rope factors too long", "llama", put("rope_freqs.weight", {9}),
         "{B}llama: rope_freqs.weight holds rows of 9 values, the model needs 8\n"},
        {"per-layer token table too narrow", "gemma4", put("per_layer_token_embd.weight", {40, VS}),
         "{B}llama: per_layer_token_embd.weight is 40 x " + VSs + ", the model needs 48 x at least " + VSs + "\n"},
        {"per-layer projection short", "gemma4", put("per_layer_model_proj.weight", {64, 47}),
         "{B}llama: per_layer_model_proj.weight is 64 x 47, the model needs 64 x 48\n"},
        {"per-layer norm long", "gemma4", put("per_layer_proj_norm.weight", {16}),
         "{B}llama: per_layer_proj_norm.weight holds rows of 16 values, the model needs 8\n"},
        {"attention norm short", "llama", put("blk.1.attn_norm.weight", {32}),
         "{B}llama: blk.1.attn_norm.weight holds rows of 32 values, the model needs 64\n"},
        {"q rows short", "llama", put("blk.0.attn_q.weight", {64, 32}),
         "{B}llama: blk.0.attn_q.weight is 64 x 32, the model needs 64 x 64\n"},
        {"k rows long", "qwen3", put("blk.1.attn_k.weight", {64, 64}),
         "{B}llama: blk.1.attn_k.weight is 64 x 64, the model needs 64 x 32\n"},
        {"v rows in three dimensions", "llama", put("blk.0.attn_v.weight", {64, 16, 4}),
         "{B}llama: blk.0.attn_v.weight is 64 x 64, the model needs 64 x 32\n"},
        {"output projection transposed", "llama", put("blk.0.attn_output.weight", {32, 128}),
         "{B}llama: blk.0.attn_output.weight is 32 x 128, the model needs 64 x 64\n"},
        {"gemma4 window layer with full-width q", "gemma4", put("blk.0.attn_q.weight", {64, 128}),
         "{B}llama: blk.0.attn_q.weight is 64 x 128, the model needs 64 x 64\n"},
        {"gemma4 full layer with window-width k", "gemma4", put("blk.1.attn_k.weight", {64, 32}),
         "{B}llama: blk.1.attn_k.weight is 64 x 32, the model needs 64 x 64\n"},
        {"q norm of the wrong head width", "qwen3", put("blk.0.attn_q_norm.weight", {18}),
         "{B}llama: blk.0.attn_q_norm.weight holds rows of 18 values, the model needs 16\n"},
        {"gemma4 full-layer k norm of the window width", "gemma4", put("blk.1.attn_k_norm.weight", {16}),
         "{B}llama: blk.1.attn_k_norm.weight holds rows of 16 values, the model needs 32\n"},
        {"post-attention norm short", "gemma3", put("blk.2.post_attention_norm.weight", {8}),
         "{B}llama: blk.2.post_attention_norm.weight holds rows of 8 values, the model needs 64\n"},
        {"post-ffw norm long", "gemma3", put("blk.2.post_ffw_norm.weight", {128}),
         "{B}llama: blk.2.post_ffw_norm.weight holds rows of 128 values, the model needs 64\n"},
        {"gate rows short", "llama", put("blk.1.ffn_gate.weight", {64, 64}),
         "{B}llama: blk.1.ffn_gate.weight is 64 x 64, the model needs 64 x 96\n"},
        {"up rows short", "qwen2", put("blk.0.ffn_up.weight", {64, 95}),
         "{B}llama: blk.0.ffn_up.weight is 64 x 95, the model needs 64 x 96\n"},
        {"down rows too narrow", "llama", put("blk.0.ffn_down.weight", {64, 64}),
         "{B}llama: blk.0.ffn_down.weight is 64 x 64, the model needs 96 x 64\n"},
        {"phi3 qkv rows too narrow", "phi3", put("blk.0.attn_qkv.weight", {32, 256}),
         "{B}llama: blk.0.attn_qkv.weight.q is 32 x 64, the model needs 64 x 64\n"},
        {"ffn norm short", "llama", put("blk.0.ffn_norm.weight", {48}),
         "{B}llama: blk.0.ffn_norm.weight holds rows of 48 values, the model needs 64\n"},
        {"per-layer gate without per-layer inputs", "llama", put("blk.0.inp_gate.weight", {64, 8}),
         "{B}llama: layer 0 has a per-layer input gate and the model no per-layer inputs\n"},
        {"per-layer gate without projection", "gemma4", drop("blk.3.proj.weight"),
         "{B}llama: layer 3 has a per-layer input gate and no projection\n"},
        {"per-layer gate rows", "gemma4", put("blk.2.inp_gate.weight", {64, 16}),
         "{B}llama: blk.2.inp_gate.weight is 64 x 16, the model needs 64 x 8\n"},
        {"per-layer projection rows", "gemma4", put("blk.2.proj.weight", {8, 32}),
         "{B}llama: blk.2.proj.weight is 8 x 32, the model needs 8 x 64\n"},
        {"per-layer post norm", "gemma4", put("blk.5.post_norm.weight", {8}),
         "{B}llama: blk.5.post_norm.weight holds rows of 8 values, the model needs 64\n"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        ModelOptions o = tiny_options(c.arch);
        std::string path = fixture(o, c.edit);
        int fds = open_fd_count();
        llama_model m;
        memset(&m, 0x5A, sizeof m);
        std::string err;
        EXPECT_EQ(load(&m, path, &err), -1);
        EXPECT_EQ(err, expand(c.err, path, banner(path, c.arch, o.n_layer)));
        EXPECT_TRUE(is_empty(m));
        EXPECT_EQ(open_fd_count(), fds);
        llama_free(&m);  // harmless on the emptied record
        EXPECT_TRUE(is_empty(m));
        EXPECT_EQ(open_fd_count(), fds);
    }

    // The reader's own failure, and a file that does not exist.
    llama_model m;
    std::string err;
    std::string missing = temp_dir() + "/no-such-model.gguf";
    EXPECT_EQ(load(&m, missing, &err), -1);
    EXPECT_EQ(err, "gguf: open " + missing + ": No such file or directory\n");
    EXPECT_TRUE(is_empty(m));
    std::string junk = write_temp("junk.gguf", std::string(64, 'x'));
    EXPECT_EQ(load(&m, junk, &err), -1);
    EXPECT_EQ(err, "gguf: bad magic in " + junk + "\n");
    EXPECT_TRUE(is_empty(m));
}

TEST(LlamaLoad, FreeOnZeroedAndNullRecords) {
    llama_free(nullptr);
    llama_model m;
    memset(&m, 0, sizeof m);  // descriptor 0 is standard input, not the model's
    llama_free(&m);
    EXPECT_TRUE(is_empty(m));
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    llama_free(&m);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

// ---------------------------------------------------------------------------
// Per-layer feed-forward widths.

TEST(LlamaLoad, FeedForwardArrays) {
    struct Case {
        uint32_t type;
        std::vector<uint32_t> widths;
        uint32_t n_ff;
        std::vector<uint32_t> per_layer;
    };
    const Case cases[] = {
        {GT_UINT32, {0, 64, 32}, 64, {64, 64, 32}},
        {GT_INT32, {96, 0, 0}, 96, {96, 96, 96}},
        {GT_UINT16, {32, 320, 64}, 320, {32, 320, 64}},
        {GT_INT16, {0, 288, 32}, 288, {288, 288, 32}},
        {GT_UINT8, {32, 0, 64}, 64, {32, 64, 64}},
        {GT_INT8, {32, 96, 64}, 96, {32, 96, 64}},
        {GT_UINT64, {32, 0, 320}, 320, {32, 320, 320}},
        {GT_INT64, {0, 0, 288}, 288, {288, 288, 288}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        for (const char *arch : {"llama", "phi3"}) {
            SCOPED_TRACE(arch);
            ModelOptions o = tiny_options(arch, 3);
            o.ff_layers = c.widths;
            o.ff_array_type = c.type;
            ModelLayout lay;
            std::string path = fixture(o, nullptr, &lay);
            EXPECT_EQ(lay.n_ff, c.per_layer);
            llama_model m;
            std::string err;
            ASSERT_EQ(load(&m, path, &err), 0) << err;
            EXPECT_EQ(m.n_ff, c.n_ff);
            ASSERT_NE(m.n_ff_kv, nullptr);
            EXPECT_EQ(m.n_ff_kv->arr_type, c.type);
            for (uint32_t l = 0; l < 3; l++) {
                EXPECT_EQ(m.layers[l].n_ff, c.per_layer[l]) << "layer " << l;
                EXPECT_EQ(m.layers[l].ffn_gate->extent[1], c.per_layer[l]);
                EXPECT_EQ(m.layers[l].ffn_down->extent[0], c.per_layer[l]);
            }
            llama_free(&m);
        }
    }
    // Rows beyond the array's n_layer entries are not read; an array longer
    // than the layer count is fine.
    ModelOptions o = tiny_options("llama", 2);
    o.ff_layers = {64, 32, 1000000};
    std::string path = fixture(o);
    llama_model m;
    std::string err;
    ASSERT_EQ(load(&m, path, &err), 0) << err;
    EXPECT_EQ(m.n_ff, 64u);
    EXPECT_EQ(m.layers[1].n_ff, 32u);
    llama_free(&m);
}

// ---------------------------------------------------------------------------
// Sliding-window flags.

namespace {

struct SwaCase {
    const char *what;
    uint32_t window;
    int32_t period;                // -1: no scalar key
    std::vector<int64_t> flags;    // written as the pattern array when not empty
    uint32_t type;
    EnvList env;
    int32_t want_window, want_pattern;
    bool want_array;
    std::string want_flags;        // one character per layer
};

const uint32_t k_swa_layers = 12;

std::vector<SwaCase> swa_cases() {
    // Values that a reader of the wrong width would see as 0 (or not).
    const std::vector<int64_t> f16 = {1, 0, 0x100, 0, 1, 1, 0, 0, 0x200, 1, 0, 0};
    const std::vector<int64_t> f32 = {1, 0, 0x10000, 0, 1, 1, 0, 0, 0x1000000, 1, 0, 0};
    const std::vector<int64_t> f64 = {1, 0, (int64_t)1 << 40, 0, 1, 1, 0, 0, (int64_t)1 << 33, 1, 0, 0};
    const std::vector<int64_t> f8 = {1, 0, 2, 0, 1, 1, 0, 0, 255, 1, 0, 0};
    const std::vector<int64_t> neg16 = {-1, 0, -256, 0, 1, 1, 0, 0, -32768, 1, 0, 0};
    const std::vector<int64_t> neg = {-1, 0, -256, 0, 1, 1, 0, 0, -65536, 1, 0, 0};
    const std::string arr = "101011001100";
    const std::string p6 = "111110111110", p3 = "110110110110", p4 = "111011101110";
    const std::string none = "000000000000", all = "111111111111";
    return {
        {"window, no pattern key: period 6", 512, -1, {}, 0, {}, 512, 6, false, p6},
        {"window and period 3", 512, 3, {}, 0, {}, 512, 3, false, p3},
        {"period 1: every layer global", 512, 1, {}, 0, {}, 512, 1, false, none},
        {"period 0: no window layers", 512, 0, {}, 0, {}, 512, 0, false, none},
        {"no window: nothing", 0, 3, {}, 0, {}, 0, 0, false, none},
        {"bool array", 512, -1, f8, GT_BOOL, {}, 512, 6, true, arr},
        {"uint8 array", 512, -1, f8, GT_UINT8, {}, 512, 6, true, arr},
        {"int8 array", 512, -1, f8, GT_INT8, {}, 512, 6, true, arr},
        {"uint16 array", 512, -1, f16, GT_UINT16, {}, 512, 6, true, arr},
        {"int16 array", 512, -1, neg16, GT_INT16, {}, 512, 6, true, arr},
        {"uint32 array", 512, -1, f32, GT_UINT32, {}, 512, 6, true, arr},
        {"int32 array", 512, -1, neg, GT_INT32, {}, 512, 6, true, arr},
        {"uint64 array", 512, -1, f64, GT_UINT64, {}, 512, 6, true, arr},
        {"int64 array", 512, -1, f64, GT_INT64, {}, 512, 6, true, arr},
        {"float array counts as absent", 512, -1, f8, GT_FLOAT32, {}, 512, 6, false, p6},
        {"short array counts as absent", 512, -1, {1, 0, 1}, GT_UINT8, {}, 512, 6, false, p6},
        {"array without a window", 0, -1, f8, GT_BOOL, {}, 0, 0, true, none},
        // Environment overrides.
        {"ORVEX_SWA=0", 512, -1, {}, 0, {{"ORVEX_SWA", "0"}}, 0, 0, false, none},
        {"ORVEX_SWA=0 over an array", 512, -1, f8, GT_BOOL, {{"ORVEX_SWA", "0"}}, 0, 0, true, none},
        {"ORVEX_SWA on a file without window", 0, -1, {}, 0, {{"ORVEX_SWA", "100"}}, 100, 6, false, p6},
        {"ORVEX_SWA keeps the file's period", 512, 3, {}, 0, {{"ORVEX_SWA", "64"}}, 64, 3, false, p3},
        {"ORVEX_SWA turns an array on", 0, -1, f8, GT_BOOL, {{"ORVEX_SWA", "32"}}, 32, 6, true, arr},
        {"ORVEX_SWA_PATTERN", 512, -1, {}, 0, {{"ORVEX_SWA_PATTERN", "4"}}, 512, 4, false, p4},
        {"ORVEX_SWA_PATTERN=1", 512, 3, {}, 0, {{"ORVEX_SWA_PATTERN", "1"}}, 512, 1, false, none},
        {"ORVEX_SWA_PATTERN without a window", 0, -1, {}, 0, {{"ORVEX_SWA_PATTERN", "4"}}, 0, 0, false, none},
        {"ORVEX_SWA_PATTERN beside an array", 512, -1, f8, GT_BOOL, {{"ORVEX_SWA_PATTERN", "4"}}, 512, 4, true, arr},
        {"ORVEX_SWA and ORVEX_SWA_PATTERN", 0, -1, {}, 0, {{"ORVEX_SWA", "16"}, {"ORVEX_SWA_PATTERN", "2"}}, 16, 2,
         false, "101010101010"},
        {"ORVEX_SWA_PATTERN=0", 512, -1, {}, 0, {{"ORVEX_SWA_PATTERN", "0"}}, 512, 0, false, none},
        {"ORVEX_SWA_PATTERN=12", 512, -1, {}, 0, {{"ORVEX_SWA_PATTERN", "12"}}, 512, 12, false, "111111111110"},
        {"ORVEX_SWA_PATTERN=100", 512, -1, {}, 0, {{"ORVEX_SWA_PATTERN", "100"}}, 512, 100, false, all},
    };
}

std::string write_swa_model(const SwaCase &c) {
    ModelOptions o = tiny_options("gemma3", k_swa_layers);
    o.swa_window = c.window;
    o.swa_period = c.period;
    o.swa_layers.clear();
    return fixture(o, [&](GgufWriter &w) {
        if (!c.flags.empty()) put_kv_int_array(w, "gemma3.attention.sliding_window_pattern", c.type, c.flags);
        if (c.window == 0) remove_kv(w, "gemma3.attention.sliding_window");
    });
}

void check_swa(const SwaCase &c) {
    SCOPED_TRACE(c.what);
    std::string path = write_swa_model(c);
    llama_model m;
    std::string err;
    ASSERT_EQ(load(&m, path, &err), 0) << err;
    EXPECT_EQ(m.swa_window, c.want_window);
    EXPECT_EQ(m.swa_pattern, c.want_pattern);
    EXPECT_EQ(m.swa_pattern_kv != nullptr, c.want_array);
    std::string flags;
    for (uint32_t l = 0; l < m.n_layer; l++) {
        flags += m.layers[l].is_swa ? '1' : '0';
        EXPECT_EQ(m.layers[l].head_dim, 16u);
    }
    EXPECT_EQ(flags, c.want_flags);
    llama_free(&m);
}

}  // namespace

TEST(LlamaSwa, FlagsFromTheFile) {
    for (const SwaCase &c : swa_cases())
        if (c.env.empty()) check_swa(c);
}

TEST(LlamaSwa, Child) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    std::vector<SwaCase> cases = swa_cases();
    size_t i = (size_t)atoi(getenv("ORVEX_TEST_CASE"));
    ASSERT_LT(i, cases.size());
    check_swa(cases[i]);
}

TEST(LlamaSwa, EnvironmentOverrides) {
    std::vector<SwaCase> cases = swa_cases();
    for (size_t i = 0; i < cases.size(); i++) {
        if (cases[i].env.empty()) continue;
        SCOPED_TRACE(cases[i].what);
        EnvList env = cases[i].env;
        env.push_back({"ORVEX_TEST_CASE", std::to_string(i)});
        for (const char *v : {"ORVEX_SWA", "ORVEX_SWA_PATTERN"}) {
            bool given = false;
            for (auto &e : env) given = given || e.first == v;
            if (!given) env.push_back({v, ORVEX_UNSET});
        }
        RunResult r = run_self("LlamaSwa.Child", env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST(LlamaSwa, NegativeOverridesChild) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    SwaCase c{"", 512, 3, {}, 0, {}, 0, 0, false, ""};
    std::string path = write_swa_model(c);
    llama_model m;
    std::string err;
    EXPECT_EQ(load(&m, path, &err), -1);
    EXPECT_EQ(err, getenv("ORVEX_TEST_WANT"));
    EXPECT_TRUE(is_empty(m));
}

TEST(LlamaSwa, NegativeOverrides) {
    struct Case { EnvList env; std::string want; };
    const Case cases[] = {
        {{{"ORVEX_SWA", "-3"}, {"ORVEX_SWA_PATTERN", ORVEX_UNSET}},
         "llama: a sliding window of -3 positions is negative\n"},
        {{{"ORVEX_SWA", ORVEX_UNSET}, {"ORVEX_SWA_PATTERN", "-2"}},
         "llama: a sliding-window period of -2 layers is negative\n"},
    };
    for (const Case &c : cases) {
        EnvList env = c.env;
        env.push_back({"ORVEX_TEST_WANT", c.want});
        RunResult r = run_self("LlamaSwa.NegativeOverridesChild", env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// gemma4 takes its sliding-window head width from the file; the flags come
// from its per-layer array.
TEST(LlamaSwa, Gemma4HeadWidths) {
    ModelOptions o = tiny_options("gemma4");
    ModelLayout lay;
    std::string path = fixture(o, nullptr, &lay);
    llama_model m;
    std::string err;
    ASSERT_EQ(load(&m, path, &err), 0) << err;
    EXPECT_EQ(m.head_dim, 32u);
    EXPECT_EQ(m.head_dim_swa, 16u);
    EXPECT_EQ(m.q_dim, 128u);
    for (uint32_t l = 0; l < m.n_layer; l++) {
        EXPECT_EQ(m.layers[l].is_swa, l % 2 == 0 ? 1u : 0u) << l;
        EXPECT_EQ(m.layers[l].head_dim, l % 2 == 0 ? 16u : 32u) << l;
    }
    llama_free(&m);

    // Without key_length_swa the window layers take the full head width; an
    // odd value is ignored.
    for (uint32_t v : {0u, 15u}) {
        o.head_dim_swa = 0;
        std::string p2 = fixture(o, [&](GgufWriter &w) {
            if (v) put_kv_u32(w, "gemma4.attention.key_length_swa", v);
        });
        ASSERT_EQ(load(&m, p2, &err), 0) << err;
        EXPECT_EQ(m.head_dim_swa, 32u);
        EXPECT_EQ(m.layers[0].head_dim, 32u);
        llama_free(&m);
    }
}

// ---------------------------------------------------------------------------
// Views, tied output, rope factors.

TEST(LlamaLoad, Phi3SplitViews) {
    for (uint32_t type : {TT_F32, TT_Q8_0, TT_F16}) {
        SCOPED_TRACE(type);
        ModelOptions o = tiny_options("phi3");
        o.type = type;
        const uint64_t extra = 3;  // rows past q, k and v are ignored
        std::string path = fixture(o, [&](GgufWriter &w) {
            put_tensor(w, "blk.1.attn_qkv.weight", type, {64, 128 + extra});
            put_tensor(w, "blk.1.ffn_up.weight", type, {64, 2 * 96 + extra});
        });
        llama_model m;
        std::string err;
        ASSERT_EQ(load(&m, path, &err), 0) << err;
        const uint64_t row = type == TT_F32 ? 256 : type == TT_F16 ? 128 : 68;
        for (uint32_t l = 0; l < 2; l++) {
            SCOPED_TRACE(l);
            const llama_layer &L = m.layers[l];
            const std::string p = "blk." + std::to_string(l) + ".";
            const gguf_tensor_info *qkv = gguf_tensor(&m.file, (p + "attn_qkv.weight").c_str());
            const gguf_tensor_info *up = gguf_tensor(&m.file, (p + "ffn_up.weight").c_str());
            ASSERT_NE(qkv, nullptr);
            ASSERT_NE(up, nullptr);
            const uint8_t *q0 = (const uint8_t *)qkv->data, *u0 = (const uint8_t *)up->data;
            struct View {
                const gguf_tensor_info *t, *src;
                const uint8_t *data;
                uint64_t rows;
                const char *name;
            };
            const View views[] = {
                {L.wq, qkv, q0, 64, "attn_qkv.weight.q"},
                {L.wk, qkv, q0 + 64 * row, 32, "attn_qkv.weight.k"},
                {L.wv, qkv, q0 + 96 * row, 32, "attn_qkv.weight.v"},
                {L.ffn_gate, up, u0, 96, "ffn_up.weight.gate"},
                {L.ffn_up, up, u0 + 96 * row, 96, "ffn_up.weight.up"},
            };
            for (const View &v : views) {
                SCOPED_TRACE(v.name);
                ASSERT_NE(v.t, nullptr);
                EXPECT_GE(v.t, &L.split[0]);
                EXPECT_LE(v.t, &L.split[4]);
                EXPECT_EQ(std::string(v.t->name), p + v.name);
                EXPECT_EQ((const uint8_t *)v.t->data, v.data);
                EXPECT_EQ(v.t->extent[0], 64u);
                EXPECT_EQ(v.t->extent[1], v.rows);
                EXPECT_EQ(v.t->nbytes, v.rows * row);
                EXPECT_EQ(v.t->type, type);
                EXPECT_EQ(v.t->offset, v.src->offset);
                EXPECT_EQ(v.t->n_dims, v.src->n_dims);
            }
            // The last view ends inside its source.
            EXPECT_LE((const uint8_t *)L.wv->data + L.wv->nbytes, q0 + qkv->nbytes);
            EXPECT_LE((const uint8_t *)L.ffn_up->data + L.ffn_up->nbytes, u0 + up->nbytes);
        }
        llama_free(&m);
    }
}

// An unreadable output.weight refuses the model (RefusedFiles): the token
// embedding stands in only for a file without one.
TEST(LlamaLoad, TiedOutput) {
    struct Case { const char *what; bool tied; uint32_t output_type; bool want_tied; };
    const Case cases[] = {
        {"own output", false, TT_F32, false},
        {"no output.weight", true, 0, true},
        {"quantised output", false, TT_Q4_0, false},
    };
    const uint32_t V = vocab_size("llama");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ModelOptions o;
        o.tied_output = c.tied;
        std::string path = fixture(o, [&](GgufWriter &w) {
            if (!c.tied) put_tensor(w, "output.weight", c.output_type, {64, V});
        });
        llama_model m;
        std::string err;
        ASSERT_EQ(load(&m, path, &err), 0) << err;
        if (c.want_tied) {
            EXPECT_EQ(m.output, m.token_embd);
        } else {
            EXPECT_NE(m.output, m.token_embd);
            EXPECT_EQ(str(m.output), "output.weight");
            EXPECT_EQ(m.output->type, c.output_type);
        }
        llama_free(&m);
    }
}

TEST(LlamaLoad, RopeFactors) {
    struct Case { const char *what; std::vector<std::pair<std::string, uint32_t>> tensors; const char *want; };
    const Case cases[] = {
        {"none", {}, nullptr},
        {"rope_freqs", {{"rope_freqs.weight", TT_F32}}, "rope_freqs.weight"},
        {"short factors", {{"rope_factors_short.weight", TT_F32}}, "rope_factors_short.weight"},
        {"both", {{"rope_factors_short.weight", TT_F32}, {"rope_freqs.weight", TT_F16}}, "rope_freqs.weight"},
        // rope_freqs.weight is taken first, so an unreadable short table
        // beside it is never read (unreadable ones alone: RefusedFiles).
        {"unreadable short factors beside rope_freqs",
         {{"rope_freqs.weight", TT_F32}, {"rope_factors_short.weight", 6}}, "rope_freqs.weight"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = fixture(ModelOptions(), [&](GgufWriter &w) {
            for (auto &t : c.tensors) put_tensor(w, t.first, t.second, {8});
            put_tensor(w, "blk.0.rope_freqs.weight", TT_F32, {8});
        });
        llama_model m;
        std::string err;
        ASSERT_EQ(load(&m, path, &err), 0) << err;
        EXPECT_EQ(str(m.rope_freqs), c.want ? c.want : "(null)");
        EXPECT_EQ(str(m.layers[0].rope_freqs), "blk.0.rope_freqs.weight");
        EXPECT_EQ(m.layers[1].rope_freqs, nullptr);
        llama_free(&m);
    }
}

TEST(LlamaLoad, Gemma4SharedKv) {
    // Window layers 0 2 4 6, full layers 1 3 5 7; layers 3, 4 and 7 have no
    // K and read the last earlier layer of their kind with one.
    ModelOptions o = tiny_options("gemma4", 8);
    o.no_k_layers = {3, 4, 7};
    o.no_v_layers = {0, 5};
    std::string path = fixture(o);
    llama_model m;
    std::string err;
    ASSERT_EQ(load(&m, path, &err), 0) << err;
    const int32_t want_src[] = {-1, -1, -1, 1, 2, -1, -1, 5};
    for (uint32_t l = 0; l < 8; l++) {
        SCOPED_TRACE(l);
        const llama_layer &L = m.layers[l];
        EXPECT_EQ(L.kv_src, want_src[l]);
        EXPECT_EQ(L.wk == nullptr, want_src[l] >= 0);
        EXPECT_EQ(L.wv == nullptr, want_src[l] >= 0 || l == 0 || l == 5);
        if (want_src[l] >= 0) {
            EXPECT_EQ(m.layers[want_src[l]].is_swa, L.is_swa);
        }
    }
    llama_free(&m);
}

// ---------------------------------------------------------------------------
// Environment: ORVEX_ROPE_NEOX and the AWQ side file.

TEST(LlamaEnv, RopeNeoxChild) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    std::string path = fixture(tiny_options(getenv("ORVEX_TEST_ARCH")));
    llama_model m;
    std::string err;
    ASSERT_EQ(load(&m, path, &err), 0) << err;
    EXPECT_EQ(m.rope_neox, atoi(getenv("ORVEX_TEST_WANT")));
    llama_free(&m);
}

TEST(LlamaEnv, RopeNeox) {
    struct Case { const char *arch; const char *value; int want; };
    const Case cases[] = {
        {"llama", ORVEX_UNSET, 0}, {"qwen2", ORVEX_UNSET, 1}, {"llama", "1", 1}, {"qwen2", "0", 0},
        {"phi3", "", 0},           {"smollm3", "7", 7},       {"gemma3", "x", 0}, {"qwen3", "-1", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.arch) + " " + c.value);
        RunResult r = run_self("LlamaEnv.RopeNeoxChild", {{"ORVEX_ROPE_NEOX", c.value},
                                                          {"ORVEX_TEST_ARCH", c.arch},
                                                          {"ORVEX_TEST_WANT", std::to_string(c.want)}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST(LlamaEnv, AwqChild) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    const std::string mode = getenv("ORVEX_TEST_MODE");
    std::string dir = temp_dir();
    if (mode == "long-ok" || mode == "long-over") {
        // Paths whose side-file name is 1023 and 1024 characters long.
        size_t want = mode == "long-ok" ? 1023 : 1024;
        std::string d = dir;
        while (d.size() + 1 + 200 < want - 40) {
            d += "/" + std::string(200, 'd');
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        }
        size_t name_len = want - 4 - d.size() - 1;
        dir = d;
        std::string path = dir + "/" + std::string(name_len - 5, 'm') + ".gguf";
        ASSERT_EQ(path.size() + 4, want);
        ASSERT_TRUE(write_tiny_model(path, ModelOptions()));
        FILE *f = fopen((path + ".awq").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fclose(f);
        llama_model m;
        std::string err;
        ASSERT_EQ(load(&m, path, &err), 0) << err;
        const char *v = getenv("ORVEX_AWQ_STATS");
        if (want == 1023) {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(std::string(v), path + ".awq");
        } else {
            EXPECT_EQ(v, nullptr);
        }
        llama_free(&m);
        return;
    }
    std::string path = dir + "/side.gguf";
    ASSERT_TRUE(write_tiny_model(path, ModelOptions()));
    if (mode != "none") {
        FILE *f = fopen((path + ".awq").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    llama_model m;
    std::string err;
    int rc = load(&m, path, &err);
    const char *v = getenv("ORVEX_AWQ_STATS");
    if (mode == "found") {
        ASSERT_EQ(rc, 0) << err;
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v), path + ".awq");
        EXPECT_EQ(err, "orvex: AWQ statistics found beside the model, " + path + ".awq\n" +
                           banner(path, "llama", 2));
    } else if (mode == "preset") {
        ASSERT_EQ(rc, 0) << err;
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v), "/elsewhere.awq");
        EXPECT_EQ(err, banner(path, "llama", 2));
    } else if (mode == "none") {
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(err, banner(path, "llama", 2));
    }
    llama_free(&m);
}

TEST(LlamaEnv, AwqSideFile) {
    struct Case { const char *mode; const char *preset; };
    const Case cases[] = {
        {"found", ORVEX_UNSET}, {"preset", "/elsewhere.awq"}, {"none", ORVEX_UNSET},
        {"long-ok", ORVEX_UNSET}, {"long-over", ORVEX_UNSET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        RunResult r = run_self("LlamaEnv.AwqChild", {{"ORVEX_TEST_MODE", c.mode}, {"ORVEX_AWQ_STATS", c.preset}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}
