// orvex_check (which loads no model) and llama_load judge the same files
// alike: the checker says a file runs as a chat model exactly when the
// loader loads it. Every fixture writer's models, and files that the two
// once judged apart: an unreadable output head, bias or norm, rope scaling
// of an unknown type or without a usable factor, a context length of 0.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "support/clip_writer.h"
#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/scripted_model.h"
#include "support/testutil.h"
#include "support/vision_writer.h"
#include "support/whisper_writer.h"

using namespace orvex_test;

namespace {

// One file with the verdict expected of it. The list is built in full before the first file is
// judged, so a case holds only a path, and every file has to stay on disk under a name of its own
// until the test reaches it.
struct FileCase {
    std::string what;
    std::string path;
    // Needed besides comparing the two verdicts with each other: if both wrongly accepted a file,
    // they would still agree, and only this expectation would fail.
    bool runs;  // what both must say
};

// Builds the tiny model first and then lets `edit` work on the finished writer, before its bytes
// are taken. An edit can therefore change or add to a complete model, which keeps each edited case
// one step away from a file that runs. With the default null, the function object is empty and the
// model is written as built.
std::string model_file(const std::string &name, const ModelOptions &o,
                       const std::function<void(GgufWriter &)> &edit = nullptr) {
    GgufWriter w;
    build_tiny_model(w, o);
    if (edit) edit(w);
    return write_temp(name + ".gguf", w.bytes());
}

// Gives a short label that goes into both the trace and the file name. A type missing from the
// switch falls back to its number, so distinct types still get distinct names.
std::string type_name(uint32_t t) {
    switch (t) {
    case TT_F32: return "f32";
    case TT_F16: return "f16";
    case TT_BF16: return "bf16";
    case TT_Q4_0: return "q4_0";
    case TT_Q4_1: return "q4_1";
    case TT_Q8_0: return "q8_0";
    case TT_Q6_K: return "q6_K";
    default: return std::to_string(t);
    }
}

// The towers' writers, kept out of line (GCC 12 misreads their default
// members once inlined into a long function).
__attribute__((noinline)) std::string clip_file(bool vision) {
    ClipSpec cs;
    cs.vision = vision;
    // The two variants are in the list together, so they need different file names; with one name
    // the second would replace the first before either was judged.
    return write_clip(vision ? "clipv.gguf" : "clip.gguf", cs);
}

__attribute__((noinline)) std::string tower_file() { return write_vision_tower("mmproj.gguf", VisionSpec()); }

std::vector<FileCase> all_cases() {
    std::vector<FileCase> cases;
    // Seven architectures in seven tensor types make 49 cases, all expected to run.
    const char *archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};
    // The language-model writer: every architecture in every readable type
    // (the q6_K ones keep f32 rows where a row is not whole super-blocks),
    // and its optional parts.
    for (const char *a : archs) {
        for (uint32_t t : {TT_F32, TT_F16, TT_BF16, TT_Q4_0, TT_Q4_1, TT_Q8_0, TT_Q6_K}) {
            ModelOptions o = tiny_options(a);
            o.type = t;
            // The comma keeps both assignments under the if. A q6_K super-block holds 256 weights,
            // so at width 256 a row is one whole super-block; at a smaller width such as 64 no row
            // could be stored in this type.
            if (t == TT_Q6_K) o.n_embd = 256, o.n_ff = 256;
            const std::string name = std::string(a) + "-" + type_name(t);
            cases.push_back({name, model_file(name, o), true});
        }
    }
    {
        ModelOptions o = tiny_options("llama");
        o.tied_output = true;
        o.rope_freqs = true;
        o.biases = true;
        o.bias_type = TT_Q8_0;
        o.qk_norm = true;
        cases.push_back({"llama with tied output, rope factors, q8_0 biases, q/k norms",
                         model_file("llama-options", o), true});
        ModelOptions f = tiny_options("llama", 3);
        // The widths differ and the middle one is 0, so a zero entry in the list has to be
        // accepted by both as well, not taken for a missing or broken value.
        f.ff_layers = {96, 0, 64};
        cases.push_back({"per-layer feed-forward widths", model_file("llama-ff", f), true});
        ModelOptions g = tiny_options("gemma3", 8);
        g.rope_scale_linear = 8.0f;
        cases.push_back({"gemma3 with linear rope scaling 8", model_file("gemma3-scaled", g), true});
        ModelOptions q = tiny_options("qwen2");
        q.bias_type = TT_F16;
        cases.push_back({"qwen2 with f16 biases", model_file("qwen2-f16-biases", q), true});
    }
    {
        ScriptOptions so;
        ScriptedModel sm;
        const std::string p = temp_dir() + "/scripted.gguf";
        // A failed write is only recorded here and the list goes on, so the case is still added
        // and its verdict may then fail too; look at the write failure first.
        EXPECT_TRUE(write_scripted_model(p, so, &sm));
        cases.push_back({"scripted model", p, true});
        // The same options are reused with only the type changed. The second path is needed
        // because the first file has not been judged yet.
        so.type = TT_Q8_0;
        const std::string p8 = temp_dir() + "/scripted-q8.gguf";
        EXPECT_TRUE(write_scripted_model(p8, so, &sm));
        cases.push_back({"scripted model in q8_0", p8, true});
    }
    // The other writers' files are no chat models for either.
    cases.push_back({"CLIP text tower", clip_file(false), false});
    cases.push_back({"CLIP with a vision half", clip_file(true), false});
    cases.push_back({"vision tower", tower_file(), false});
    {
        WhisperHeader h;
        const std::string p = temp_dir() + "/whisper.bin";
        EXPECT_TRUE(WhisperWriter::model(h).write(p));
        cases.push_back({"whisper.cpp model", p, false});
    }

    // Files the two once judged apart.
    const uint32_t V = [] {
        GgufWriter w;
        // This model is built only to learn its vocabulary size and is never written to disk. It
        // uses the same options as the edited llama cases, so V fits the tensor shape given to
        // output.weight below.
        return build_tiny_model(w, tiny_options("llama")).n_vocab;
    }();
    // Adds one case made from the plain tiny model of `arch` plus one edit. The edit runs inside
    // model_file, before this call returns, so lambdas that capture locals by reference are fine
    // here.
    auto edited = [&](const std::string &what, const char *arch, bool runs,
                      std::function<void(GgufWriter &)> edit) {
        // The list grows by one with each call, so its size serves as a unique number: 49 + 4 + 2
        // + 3 + 1 cases come before, which makes the first name edit59 and the next edit60. Code
        // that adds a case without growing the list would break this.
        std::string name = "edit" + std::to_string(cases.size());
        cases.push_back({what, model_file(name, tiny_options(arch), edit), runs});
    };
    edited("unreadable output.weight", "llama", false,
           [&](GgufWriter &w) { put_tensor(w, "output.weight", 6, {64, V}); });
    edited("unreadable q bias", "qwen2", false, [](GgufWriter &w) { put_tensor(w, "blk.1.attn_q.bias", 12, {256}); });
    edited("unreadable k bias", "qwen2", false, [](GgufWriter &w) { put_tensor(w, "blk.0.attn_k.bias", 6, {32}); });
    edited("unreadable attention norm", "llama", false,
           [](GgufWriter &w) { put_tensor(w, "blk.0.attn_norm.weight", 12, {256}); });
    edited("unreadable q norm", "qwen3", false,
           [](GgufWriter &w) { put_tensor(w, "blk.1.attn_q_norm.weight", 12, {256}); });
    edited("unreadable post norm", "gemma3", false,
           [](GgufWriter &w) { put_tensor(w, "blk.2.post_attention_norm.weight", 12, {256}); });
    edited("unreadable gemma4 K", "gemma4", false,
           [](GgufWriter &w) { put_tensor(w, "blk.1.attn_k.weight", 6, {64, 64}); });
    edited("unreadable gemma4 V", "gemma4", false,
           [](GgufWriter &w) { put_tensor(w, "blk.0.attn_v.weight", 6, {64, 32}); });
    edited("unreadable rope_freqs", "llama", false, [](GgufWriter &w) { put_tensor(w, "rope_freqs.weight", 6, {8}); });
    edited("rope scaling yarn", "llama", false, [](GgufWriter &w) {
        w.kv_str("llama.rope.scaling.type", "yarn");
        w.kv_f32("llama.rope.scaling.factor", 4.0f);
    });
    edited("rope scaling longrope", "phi3", false, [](GgufWriter &w) { w.kv_str("phi3.rope.scaling.type", "longrope"); });
    edited("linear rope scaling without a factor", "gemma3", false,
           [](GgufWriter &w) { w.kv_str("gemma3.rope.scaling.type", "linear"); });
    edited("linear rope scaling factor 0", "llama", false, [](GgufWriter &w) {
        w.kv_str("llama.rope.scaling.type", "linear");
        w.kv_f32("llama.rope.scaling.factor", 0.0f);
    });
    // Comparisons with NaN are false, so a test like "factor <= 0" would let this value pass. The
    // case holds both sides to a check that also turns NaN away.
    edited("linear rope scaling factor NaN", "qwen3", false, [](GgufWriter &w) {
        w.kv_str("qwen3.rope.scaling.type", "linear");
        w.kv_f32("qwen3.rope.scaling.factor", NAN);
    });
    // Infinity is greater than 0, so a check for a positive factor is not enough; it must be
    // finite too. The value is stored as f64, where the other factors here are f32.
    edited("linear rope scaling factor infinite", "gemma3", false, [](GgufWriter &w) {
        w.kv_str("gemma3.rope.scaling.type", "linear");
        w.kv_f64("gemma3.rope.scaling.factor", INFINITY);
    });
    edited("rope scaling type not a string", "smollm3", false,
           [](GgufWriter &w) { put_kv_u32(w, "smollm3.rope.scaling.type", 1); });
    // The type key alone is no reason to refuse: "none" needs no factor, and linear scaling with a
    // usable factor runs as well.
    edited("rope scaling none", "llama", true, [](GgufWriter &w) { w.kv_str("llama.rope.scaling.type", "none"); });
    edited("linear rope scaling factor 2", "qwen2", true, [](GgufWriter &w) {
        w.kv_str("qwen2.rope.scaling.type", "linear");
        w.kv_f32("qwen2.rope.scaling.factor", 2.0f);
    });
    // Loading does not depend on a usable context length. A length of 0 matters only when a state
    // is asked for with the default size; the state tests show that an explicit size still works
    // on such a model.
    edited("context length 0", "llama", true, [](GgufWriter &w) { put_kv_u32(w, "llama.context_length", 0); });
    edited("context length 0 (gemma3)", "gemma3", true,
           [](GgufWriter &w) { put_kv_u32(w, "gemma3.context_length", 0); });
    return cases;
}

}  // namespace

TEST(LoadAndCheck, AgreeOnEveryFile) {
    for (const FileCase &c : all_cases()) {
        SCOPED_TRACE(c.what);
        // The checker runs as a separate process, while the loader below runs inside the test.
        // With -q, the verdict is taken from the exit status, where 0 means that the file runs.
        const RunResult r = run_program({program_path("orvex_check"), "-q", c.path});
        llama_model m;
        testing::internal::CaptureStderr();
        const int rc = llama_load(&m, c.path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        // Called whether or not the load succeeded, so llama_load must leave the model fit for
        // release even when it refuses the file. Releasing here, before the assertions, also means
        // that a fatal one cannot leak the model.
        llama_free(&m);
        // Any other status is no verdict. Without this line, a checker that failed to run would
        // count as a plain refusal and pass for every file expected not to run. The assertion is
        // fatal, so the remaining files are skipped.
        ASSERT_TRUE(r.status >= 0 && r.status <= 3) << r.out << r.err;
        EXPECT_EQ(r.status == 0, rc == 0) << "orvex_check: " << r.out << "llama_load: " << err;
        EXPECT_EQ(r.status == 0, c.runs) << r.out << r.err;
        EXPECT_EQ(rc == 0, c.runs) << err;
    }
}

// The checker's own lines for the rope scaling it refuses, in both modes.
TEST(LoadAndCheck, RopeScalingLines) {
    struct Case {
        const char *what;
        std::function<void(GgufWriter &)> edit;
        const char *quiet;   // the one-line verdict
        const char *report;  // the report's rope line
        int status;
    };
    // The factors -0.5 and 8 are exact in f32, so the printed text does not hang on rounding.
    // Refused files expect status 1.
    const Case cases[] = {
        {"yarn", [](GgufWriter &w) { w.kv_str("llama.rope.scaling.type", "yarn"); },
         "NO rope.scaling.type=yarn (orvex computes linear scaling or none)\n",
         "rope scaling  yarn   <-- orvex computes linear scaling or none\n", 1},
        {"not a string", [](GgufWriter &w) { put_kv_u32(w, "llama.rope.scaling.type", 3); },
         "NO rope.scaling.type is not a string\n", "rope scaling  (not a string)   <-- not a scaling orvex knows\n", 1},
        {"no factor", [](GgufWriter &w) { w.kv_str("llama.rope.scaling.type", "linear"); },
         "NO rope.scaling=linear without a factor\n", "rope scaling  linear   <-- without a factor\n", 1},
        {"negative factor",
         [](GgufWriter &w) {
             w.kv_str("llama.rope.scaling.type", "linear");
             w.kv_f32("llama.rope.scaling.factor", -0.5f);
         },
         "NO rope.scaling.factor=-0.5 (not a finite positive number)\n",
         "rope scaling  linear, factor -0.5   <-- not a finite positive number\n", 1},
        {"linear 8",
         [](GgufWriter &w) {
             w.kv_str("llama.rope.scaling.type", "linear");
             w.kv_f32("llama.rope.scaling.factor", 8.0f);
         },
         "OK llama orvex tiny llama\n", "rope scaling  linear, factor 8\n", 0},
        {"none", [](GgufWriter &w) { w.kv_str("llama.rope.scaling.type", "none"); }, "OK llama orvex tiny llama\n",
         "rope scaling  none\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The label becomes part of the file name, so two rows should not share one.
        const std::string path = model_file(std::string("rope-") + c.what, tiny_options("llama"), c.edit);
        const RunResult q = run_program({program_path("orvex_check"), "-q", path});
        EXPECT_EQ(q.status, c.status);
        // The quiet output is compared whole: one extra line or a missing newline fails the case.
        EXPECT_EQ(q.out, c.quiet);
        const RunResult r = run_program({program_path("orvex_check"), path});
        EXPECT_EQ(r.status, c.status);
        // The neighbouring lines are part of the searched text, so the rope line must stand
        // directly between the architecture and gguf lines. The text stops after "v3, " because
        // the rest of that line is not under test.
        EXPECT_NE(r.out.find(std::string("architecture  llama\n") + c.report + "gguf          v3, "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.status ? "\nVERDICT  orvex CANNOT run this file.\n"
                                      : "\nVERDICT  orvex can run this file.\n"),
                  std::string::npos)
            << r.out;
    }
    // Without the key the report has no rope line at all.
    const RunResult plain = run_program({program_path("orvex_check"), model_file("rope-plain", tiny_options("llama"))});
    // An explicit "none" does print a rope line, as the table above expects, so the report tells
    // it from a missing key although both files run.
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.find("rope scaling"), std::string::npos) << plain.out;
}
