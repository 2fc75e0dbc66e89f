// orvex_check end to end: the built program on GGUF fixtures written by the
// test writer, whisper.cpp and broken files, and the command-line rules.
// Standard output, standard error and the exit status are compared exactly.
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/revision.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"
#include "support/whisper_writer.h"

using namespace orvex_test;

namespace {

// The expected texts are written out here as literals instead of being taken from the program, so
// a changed word, space or line break there fails the comparison. This one is expected on standard
// error, with nothing on standard output and status 2.
const char *const kUsage =
    "usage: orvex_check [-q] MODEL.gguf\n"
    "  Reads the file, not the name, and says whether orvex can run it.\n"
    "  -q  one line: OK or the first reason it is not\n"
    "  exit 0 runnable as a chat model, 1 readable but not runnable,\n"
    "       2 not a gguf, 3 runnable but not as a chat model\n";

// It has no newline of its own because report() adds one after the architecture line. The -q
// answers word the same list differently, in parentheses and as literals in the cases, so a newly
// supported architecture means editing both forms.
const char *const kArchHint = "   <-- orvex builds llama, qwen2, qwen3, gemma3, gemma4, phi3 and smollm3";
// The leading newline leaves a blank line before the verdict, since the tensor type lines, or the
// bare "tensor types" heading when there are none, already end in one.
const char *const kCan = "\nVERDICT  orvex can run this file.\n";
const char *const kCannot = "\nVERDICT  orvex CANNOT run this file.\n";
// Unlike the other verdicts this one has no leading newline, because it is the whole of standard
// output for a whisper file.
const char *const kWhisper =
    "VERDICT  this is a WHISPER model, in whisper.cpp's own container.\n"
    "         orvex reads it: orvex_whisper FILE --transcribe --audio clip.wav\n";
// The blank first line stays even when nothing is printed before it. Only a tokenizer complaint
// can come first, as the "tok-first" case shows.
const char *const kVision =
    "\nVERDICT  this is a VISION TOWER (an mmproj), not a chat model.\n"
    "         It is the second half of a multimodal download and orvex\n"
    "         reads it: pass it with --mmproj beside the language half,\n"
    "         or `orvex_clip` if it carries a text tower too.\n";

std::string check_path() { return program_path("orvex_check"); }

// Replaces every "{P}" with the fixture's path.
std::string subst(const std::string &s, const std::string &path) {
    // The scan goes left to right and resumes after each placeholder (p = q + 3), so text that
    // came from the path is never searched again. With the path "/t/a", "{P}.none" becomes
    // "/t/a.none"; a string without a placeholder comes back whole through the last substr.
    std::string out;
    size_t p = 0;
    for (;;) {
        size_t q = s.find("{P}", p);
        if (q == std::string::npos) break;
        out += s.substr(p, q - p) + path;
        p = q + 3;
    }
    return out + s.substr(p);
}

// The length comes from the std::string, so zero bytes inside it survive, provided the string
// itself was built with an explicit length.
std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A model header: architecture (none when empty), name (none when empty) and
// a BPE tokenizer with merges.
GgufWriter chat_model(const std::string &arch, const std::string &name = "") {
    GgufWriter w;
    if (!arch.empty()) w.kv_str("general.architecture", arch);
    if (!name.empty()) w.kv_str("general.name", name);
    // A model name together with merges satisfies the tokenizer check, so a case built on this
    // header is judged by its architecture, name or tensors alone.
    w.kv_str("tokenizer.ggml.model", "gpt2");
    w.kv_arr_str("tokenizer.ggml.merges", {"a b", "ab c"});
    return w;
}

// One tensor of the given type: readable ones with real blocks, others as a
// bare info (the reader gives them no bytes).
void add_tensor(GgufWriter *w, const std::string &name, uint32_t type) {
    // A result of 0 marks a type the helper has no block layout for. Such a tensor is declared
    // with 32 elements and no data, which is enough for the program to list its type.
    const uint32_t be = block_elems(type);
    if (be == 0) {
        w->tensor_raw(name, type, {32}, {});
        return;
    }
    // A type with one element per block gets 32 values; a block type gets exactly one block, so
    // the tensor's length is a whole number of blocks.
    std::vector<float> v(be == 1 ? 32 : be);
    // The values cycle from -0.75 to 0.75 in steps of 0.25. The cast to int has to come before the
    // subtraction: i is unsigned, so at i = 0 the term 0 - 3 would wrap to a huge number instead
    // of giving -3.
    for (size_t i = 0; i < v.size(); i++) v[i] = 0.25f * (float)((int)(i % 7) - 3);
    w->tensor(name, type, {(uint64_t)v.size()}, v.data());
}

// The writer is taken by value, so the caller's header stays without the new tensors and can serve
// several cases. Numbering restarts at "t.0" in each call.
GgufWriter with_types(GgufWriter w, const std::vector<uint32_t> &types) {
    for (size_t i = 0; i < types.size(); i++) add_tensor(&w, "t." + std::to_string(i), types[i]);
    return w;
}

// The report of a file that opens and is not a vision tower.
std::string report(const std::string &name, const std::string &arch_line, const std::string &gguf_line,
                   const std::string &type_lines, bool can) {
    // The flag `can` picks only the closing verdict. The caller has to add kArchHint to the
    // architecture line itself and end each type line with a newline. "{P}" stays in the text
    // until run_cases() fills it in.
    return "file          {P}\nname          " + name + "\narchitecture  " + arch_line + "\ngguf          " +
           gguf_line + "\ntensor types\n" + type_lines + (can ? kCan : kCannot);
}

struct Case {
    // The label goes into the temporary file's name as well as the failure trace, so it should
    // hold no slash, and a distinct label keeps fixtures apart.
    std::string label;
    std::vector<uint8_t> file;       // the fixture's bytes
    std::vector<std::string> args;   // "{P}" is the fixture's path
    std::string out, err;            // "{P}" likewise
    int status;
};

// Expectations are used instead of assertions, so a failing case does not stop the ones after it,
// and the trace tells which label a failure belongs to.
void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = write_temp("check-" + c.label, c.file);
        std::vector<std::string> argv = {check_path()};
        // Arguments keep the order given in the case, since several cases depend on where "-q" or
        // "--version" stands. Substitution also allows "{P}.none", a path beside the fixture that
        // was not written.
        for (const std::string &a : c.args) argv.push_back(subst(a, path));
        RunResult r = run_program(argv);
        // The signal is checked apart from the status, so a crash shows up as a crash and not
        // merely as an unexpected exit code.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, subst(c.out, path));
        EXPECT_EQ(r.err, subst(c.err, path));
    }
}

}  // namespace

// Each name is tried in both output modes because they are worded separately: a missing model name
// is "-" with -q but "(unnamed)" in the report. The fixtures hold no tensors, which does not
// prevent an OK.
TEST(OrvexCheck, Architectures) {
    std::vector<Case> cases;
    for (const char *a : {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"}) {
        const std::string arch = a;
        cases.push_back({"arch-" + arch, chat_model(arch).bytes(), {"-q", "{P}"}, "OK " + arch + " -\n", "", 0});
        cases.push_back({"arch-report-" + arch, chat_model(arch).bytes(), {"{P}"},
                         report("(unnamed)", arch, "v3, 0 tensors", "", true), "", 0});
    }
    // Near misses are not supported: the comparison is exact.
    for (const char *a : {"mamba", "Llama", "llama ", "qwen", "gemma", "clip2", "llama2"}) {
        const std::string arch = a;
        // The fixture is named "m", yet a refusal with -q gives only the reason and not the name.
        // The architecture is echoed unchanged, so "llama " with its trailing blank puts two
        // spaces before the parenthesis.
        cases.push_back({"unsup-q-" + arch, chat_model(arch, "m").bytes(), {"-q", "{P}"},
                         "NO arch=" + arch +
                             " (orvex builds llama, qwen2, qwen3, gemma3, gemma4, phi3 and smollm3)\n",
                         "", 1});
        cases.push_back({"unsup-" + arch, chat_model(arch, "m").bytes(), {"{P}"},
                         report("m", arch + kArchHint, "v3, 0 tensors", "", false), "", 1});
    }
    // Missing, or stored as another type: empty.
    GgufWriter not_str;
    // Both keys exist but hold integers, and they must read as if absent. There is no tokenizer
    // key here either, which on its own raises no complaint.
    not_str.kv_u32("general.architecture", 1);
    not_str.kv_u32("general.name", 2);
    for (const auto &[label, file] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
             {"missing", chat_model("").bytes()}, {"not-a-string", not_str.bytes()}}) {
        // With -q an absent architecture leaves nothing after "arch=", while the report below
        // prints "(missing)" in its place.
        cases.push_back({"arch-" + label + "-q", file, {"-q", "{P}"},
                         "NO arch= (orvex builds llama, qwen2, qwen3, gemma3, gemma4, phi3 and smollm3)\n", "", 1});
        cases.push_back({"arch-" + label, file, {"{P}"},
                         report("(unnamed)", std::string("(missing)") + kArchHint, "v3, 0 tensors", "", false), "",
                         1});
    }
    // An architecture is read up to 63 bytes.
    const std::string long_arch = "llama" + std::string(70, 'x');
    // The stored value is 5 + 70 = 75 bytes long, so the expected text is "llama" followed by 58
    // of the x's.
    cases.push_back({"arch-long", chat_model(long_arch).bytes(), {"-q", "{P}"},
                     "NO arch=" + long_arch.substr(0, 63) +
                         " (orvex builds llama, qwen2, qwen3, gemma3, gemma4, phi3 and smollm3)\n",
                     "", 1});
    // The first of two architecture records counts.
    GgufWriter twice = chat_model("qwen3");
    // The later record names an unsupported architecture on purpose: if the last one counted, the
    // answer would be NO with status 1 instead of OK.
    twice.kv_str("general.architecture", "mamba");
    cases.push_back({"arch-twice", twice.bytes(), {"-q", "{P}"}, "OK qwen3 -\n", "", 0});
    run_cases(cases);
}

TEST(OrvexCheck, TokenizerWithoutMergesOrScores) {
    // For `merges`, 0 leaves the key out, 1 stores a string array and 2 stores an integer under
    // the same key. A nonzero `scores` adds a float array. The single type 0 tensor makes f32_line
    // the whole type table for these fixtures.
    auto tok = [](const std::string &arch, const std::string &model, int merges, int scores) {
        GgufWriter w;
        w.kv_str("general.architecture", arch);
        w.kv_str("general.name", "tok");
        w.kv_str("tokenizer.ggml.model", model);
        w.kv_arr_str("tokenizer.ggml.tokens", {"a", "b"});
        if (merges == 1) w.kv_arr_str("tokenizer.ggml.merges", {"a b"});
        if (merges == 2) w.kv_u32("tokenizer.ggml.merges", 0);  // any type counts
        if (scores) w.kv_arr_f32("tokenizer.ggml.scores", {0.0f, -1.0f});
        return with_types(w, {0});
    };
    const std::string f32_line = "  f32        type 0        1 tensors   orvex reads this\n";
    // This line is printed ahead of the "file" line, which is why the cases put it in front of
    // report() and not inside it.
    const std::string problem = "tokenizer     llama   <-- neither merges nor piece scores\n";
    // A complaint needs a nonempty tokenizer model with neither merges nor scores; either of the
    // two is enough to silence it. With -q only the first reason is printed, in the order
    // architecture, tokenizer, tensor type, while the full report shows the tokenizer line and the
    // architecture hint together.
    std::vector<Case> cases = {
        {"tok-none-q", tok("llama", "llama", 0, 0).bytes(), {"-q", "{P}"},
         "NO tokenizer=llama (orvex's is BPE, with a merge table)\n", "", 1},
        {"tok-none", tok("llama", "llama", 0, 0).bytes(), {"{P}"},
         problem + report("tok", "llama", "v3, 1 tensors", f32_line, false), "", 1},
        {"tok-scores", tok("llama", "llama", 0, 1).bytes(), {"-q", "{P}"}, "OK llama tok\n", "", 0},
        {"tok-merges", tok("llama", "gpt2", 1, 0).bytes(), {"{P}"},
         report("tok", "llama", "v3, 1 tensors", f32_line, true), "", 0},
        {"tok-merges-any-type", tok("qwen2", "gpt2", 2, 0).bytes(), {"-q", "{P}"}, "OK qwen2 tok\n", "", 0},
        // No tokenizer model at all, or an empty one: nothing to complain about.
        {"tok-empty-model", tok("llama", "", 0, 0).bytes(), {"-q", "{P}"}, "OK llama tok\n", "", 0},
        // An unsupported architecture is the first reason.
        {"tok-and-arch-q", tok("mamba", "llama", 0, 0).bytes(), {"-q", "{P}"},
         "NO arch=mamba (orvex builds llama, qwen2, qwen3, gemma3, gemma4, phi3 and smollm3)\n", "", 1},
        {"tok-and-arch", tok("mamba", "llama", 0, 0).bytes(), {"{P}"},
         problem + report("tok", std::string("mamba") + kArchHint, "v3, 1 tensors", f32_line, false), "", 1},
        // The tokenizer comes before a tensor type.
        {"tok-and-type-q", with_types(tok("llama", "llama", 0, 0), {6}).bytes(), {"-q", "{P}"},
         "NO tokenizer=llama (orvex's is BPE, with a merge table)\n", "", 1},
    };
    // Here the model key is absent altogether, where "tok-empty-model" stores an empty string.
    // Both must pass.
    GgufWriter no_model;
    no_model.kv_str("general.architecture", "phi3");
    cases.push_back({"tok-no-model", no_model.bytes(), {"-q", "{P}"}, "OK phi3 -\n", "", 0});
    run_cases(cases);
}

TEST(OrvexCheck, TensorTypes) {
    // Callers pass the columns already padded, to at least 10, 3 and 6 characters, so the expected
    // spacing is visible in the cases and does not rest on a width format like the program's. The
    // name and type number are left-aligned and the count right-aligned.
    auto line = [](const char *name, const char *num, const char *count, bool reads) {
        char buf[160];
        snprintf(buf, sizeof buf, "  %s type %s %s tensors   %s\n", name, num, count,
                 reads ? "orvex reads this" : "NOT one orvex reads");
        return std::string(buf);
    };
    const GgufWriter base = chat_model("llama", "types");
    // In "readable" type 8 occurs three times and type 0 twice, with five others once each, which
    // adds up to the 10 tensors; rows follow first appearance, so 8 comes before 0. In
    // "first-unreadable-q" type 12 is named although 6 is smaller, and its count of 3 covers the
    // whole file. The type 4000000000 does not fit a signed 32-bit integer, so it would print as
    // negative if handled as one.
    std::vector<Case> cases = {
        // Every readable type, listed in first-seen order (not by number).
        {"readable", with_types(base, {8, 0, 8, 1, 30, 14, 0, 2, 3, 8}).bytes(), {"{P}"},
         report("types", "llama", "v3, 10 tensors",
                line("q8_0      ", "8  ", "     3", true) + line("f32       ", "0  ", "     2", true) +
                    line("f16       ", "1  ", "     1", true) + line("bf16      ", "30 ", "     1", true) +
                    line("q6_K      ", "14 ", "     1", true) + line("q4_0      ", "2  ", "     1", true) +
                    line("q4_1      ", "3  ", "     1", true),
                true),
         "", 0},
        {"readable-q", with_types(base, {8, 0, 14}).bytes(), {"-q", "{P}"}, "OK llama types\n", "", 0},
        // Unreadable types take ggml's names; nameless ones print as "?".
        {"unreadable", with_types(base, {0, 6, 40, 6, 4, 5, 23, 15, 24, 29, 7, 16}).bytes(), {"{P}"},
         report("types", "llama", "v3, 12 tensors",
                line("f32       ", "0  ", "     1", true) + line("q5_0      ", "6  ", "     2", false) +
                    line("?         ", "40 ", "     1", false) + line("?         ", "4  ", "     1", false) +
                    line("?         ", "5  ", "     1", false) + line("iq4_xs    ", "23 ", "     1", false) +
                    line("q8_K      ", "15 ", "     1", false) + line("?         ", "24 ", "     1", false) +
                    line("?         ", "29 ", "     1", false) + line("q5_1      ", "7  ", "     1", false) +
                    line("iq2_xxs   ", "16 ", "     1", false),
                false),
         "", 1},
        {"q5_0-q", with_types(base, {0, 6, 6}).bytes(), {"-q", "{P}"}, "NO type 6 (q5_0) in 2 tensors\n", "", 1},
        {"type40-q", with_types(base, {40, 0}).bytes(), {"-q", "{P}"}, "NO type 40 in 1 tensors\n", "", 1},
        // The first unreadable type in first-seen order is named.
        {"first-unreadable-q", with_types(base, {0, 12, 6, 6, 12, 12}).bytes(), {"-q", "{P}"},
         "NO type 12 (q4_K) in 3 tensors\n", "", 1},
        {"type4-q", with_types(base, {4}).bytes(), {"-q", "{P}"}, "NO type 4 in 1 tensors\n", "", 1},
        {"huge-type-q", with_types(base, {4000000000u}).bytes(), {"-q", "{P}"},
         "NO type 4000000000 in 1 tensors\n", "", 1},
        {"huge-type", with_types(base, {4000000000u}).bytes(), {"{P}"},
         report("types", "llama", "v3, 1 tensors", line("?         ", "4000000000", "     1", false), false), "",
         1},
        // No tensors at all.
        {"no-tensors", chat_model("gemma3").bytes(), {"{P}"},
         report("(unnamed)", "gemma3", "v3, 0 tensors", "", true), "", 0},
        {"no-tensors-unsupported", chat_model("rwkv").bytes(), {"{P}"},
         report("(unnamed)", std::string("rwkv") + kArchHint, "v3, 0 tensors", "", false), "", 1},
    };
    // Container version 2 is reported as such.
    GgufWriter v2 = with_types(chat_model("llama"), {0});
    // The version has to be set before bytes() builds the file. Version 2 is accepted and shown as
    // "v2", in contrast to version 1, which FilesThatDoNotOpen expects to be refused.
    v2.version = 2;
    cases.push_back({"version2", v2.bytes(), {"{P}"},
                     report("(unnamed)", "llama", "v2, 1 tensors", line("f32       ", "0  ", "     1", true), true),
                     "", 0});
    // A count wider than six digits widens its field.
    GgufWriter many = chat_model("llama");
    // The count 1000 has four digits and so takes two leading blanks in the six-wide column. The
    // tensors can be added without data because type 6 is one the reader gives no bytes.
    for (int i = 0; i < 1000; i++) many.tensor_raw("m." + std::to_string(i), 6, {32}, {});
    cases.push_back({"thousand", many.bytes(), {"{P}"},
                     report("(unnamed)", "llama", "v3, 1000 tensors", line("q5_0      ", "6  ", "  1000", false),
                            false),
                     "", 1});
    run_cases(cases);
}

TEST(OrvexCheck, AtMost64DistinctTypes) {
    // 70 distinct unreadable types, then a second tensor of the first and of
    // the 70th: only the first 64 types are kept and counted.
    GgufWriter w = chat_model("llama");
    std::vector<uint32_t> types;
    // This gives types 100 to 169 in ascending order, so the 64 kept are 100 to 163.
    for (uint32_t t = 100; t < 170; t++) types.push_back(t);
    // Type 100 already has a row, so this tensor raises its count to 2. Type 169 was the 70th to
    // appear and has no row, so neither of its tensors is counted in the table.
    types.push_back(100);
    types.push_back(169);
    w = with_types(w, types);
    std::string lines;
    // The rows add up to 65 tensors (63 times 1, plus 2), while the header line still says 72: the
    // limit applies to the type table and not to the tensor total.
    for (uint32_t t = 100; t < 164; t++) {
        char buf[128];
        // The padding can be fixed text because the type numbers all have three digits and the
        // counts one.
        snprintf(buf, sizeof buf, "  ?          type %u      %u tensors   NOT one orvex reads\n", t, t == 100 ? 2u : 1u);
        lines += buf;
    }
    run_cases({
        {"cap", w.bytes(), {"{P}"}, report("(unnamed)", "llama", "v3, 72 tensors", lines, false), "", 1},
        {"cap-q", w.bytes(), {"-q", "{P}"}, "NO type 100 in 2 tensors\n", "", 1},
    });
}

TEST(OrvexCheck, Names) {
    // 200 bytes is well past the 127 that are printed. The "name-127" case sits exactly on the
    // limit and must come out uncut, so the two together pin the boundary.
    const std::string long_name(200, 'n');
    // The bytes c3 a9 are one accented letter in UTF-8, and they must pass through unchanged. What
    // follows each pair, a "t" or a blank, is not a hex digit; one that was would be absorbed into
    // the escape.
    std::string utf8_name = "Llama \xc3\xa9t\xc3\xa9 3B";
    std::vector<Case> cases = {
        {"name-long-q", chat_model("llama", long_name).bytes(), {"-q", "{P}"},
         "OK llama " + long_name.substr(0, 127) + "\n", "", 0},
        {"name-long", chat_model("llama", long_name).bytes(), {"{P}"},
         report(long_name.substr(0, 127), "llama", "v3, 0 tensors", "", true), "", 0},
        {"name-127", chat_model("llama", long_name.substr(0, 127)).bytes(), {"-q", "{P}"},
         "OK llama " + long_name.substr(0, 127) + "\n", "", 0},
        {"name-utf8", chat_model("qwen3", utf8_name).bytes(), {"-q", "{P}"}, "OK qwen3 " + utf8_name + "\n", "", 0},
        {"name-missing", chat_model("qwen3").bytes(), {"-q", "{P}"}, "OK qwen3 -\n", "", 0},
    };
    run_cases(cases);
}

TEST(OrvexCheck, VisionTower) {
    // The architecture "clip" is enough by itself: the file has no vision flag. It also holds a
    // type 6 tensor, which would make a chat model fail with status 1, yet the expected status is
    // 3.
    GgufWriter clip;
    clip.kv_str("general.architecture", "clip");
    clip.kv_bool("clip.has_text_encoder", 1);
    clip = with_types(clip, {0, 6});  // its types do not matter
    GgufWriter flag_false = chat_model("llama", "proj");
    // The flag counts by being present, not by its value: 0 still makes a tower, even though the
    // architecture is a supported one.
    flag_false.kv_bool("clip.has_vision_encoder", 0);
    GgufWriter flag_u32 = chat_model("mamba");
    // An integer flag works like a bool. The tower verdict also replaces the complaint about
    // "mamba", so no architecture line is expected.
    flag_u32.kv_u32("clip.has_vision_encoder", 7);
    // A tokenizer problem still prints first outside one-line mode.
    GgufWriter with_tok;
    with_tok.kv_str("general.architecture", "clip");
    // This model name comes without merges or scores, which triggers the complaint. With -q the
    // same file gives only the VISION-TOWER line.
    with_tok.kv_str("tokenizer.ggml.model", "bert");
    // A flag that is not an integer or bool does not make a tower.
    GgufWriter flag_str = chat_model("llama", "s");
    // With its flag ignored the file is judged as an ordinary llama model, so it must answer OK
    // with status 0. The float flag below is ignored the same way, even at 1.0.
    flag_str.kv_str("clip.has_vision_encoder", "true");
    GgufWriter flag_f32 = chat_model("llama", "f");
    flag_f32.kv_f32("clip.has_vision_encoder", 1.0f);
    run_cases({
        {"clip-q", clip.bytes(), {"-q", "{P}"}, "VISION-TOWER {P}\n", "", 3},
        {"clip", clip.bytes(), {"{P}"}, kVision, "", 3},
        {"flag-false-q", flag_false.bytes(), {"{P}", "-q"}, "VISION-TOWER {P}\n", "", 3},
        {"flag-false", flag_false.bytes(), {"{P}"}, kVision, "", 3},
        {"flag-u32", flag_u32.bytes(), {"{P}"}, kVision, "", 3},
        {"tok-first", with_tok.bytes(), {"{P}"},
         std::string("tokenizer     bert   <-- neither merges nor piece scores\n") + kVision, "", 3},
        {"tok-q", with_tok.bytes(), {"-q", "{P}"}, "VISION-TOWER {P}\n", "", 3},
        {"flag-string", flag_str.bytes(), {"-q", "{P}"}, "OK llama s\n", "", 0},
        {"flag-f32", flag_f32.bytes(), {"-q", "{P}"}, "OK llama f\n", "", 0},
    });
}

// A small whisper.cpp model with its matrices in a quantised type.
static std::vector<uint8_t> quantised_whisper(int32_t type) {
    WhisperHeader h;
    // q8_0 and q5_1 pack 32 elements to a block, so matrix rows of this width fill whole blocks.
    h.audio_width = h.text_width = 32;
    return WhisperWriter::model(h, 20, type).bytes();
}

TEST(OrvexCheck, FilesThatDoNotOpen) {
    // "lmgg" is how whisper.cpp's magic number appears in little-endian byte order. The explicit
    // length of 32 (8 header bytes and 24 of filler) keeps the zero bytes; without it the string
    // would end after its first byte.
    const std::string whisper = "lmgg" + std::string("\x01\x00\x00\x00\x80\x00\x00\x00junk junk junk junk junk", 32);
    // A value type above 12: the reader refuses it.
    GgufWriter bad_value = chat_model("llama");
    bad_value.kv_raw("bad.key", 13, {0, 0, 0, 0});
    std::vector<uint8_t> gguf_v1 = chat_model("llama").bytes();
    // Bytes 0 to 3 hold the magic and the little-endian version starts at byte 4, so changing this
    // one byte turns version 3 into version 1.
    gguf_v1[4] = 1;
    // The gguf reader runs first, so its error is on standard error even for a recognised whisper
    // file, which ends with status 3. For other files the outcome is status 2, and the mode
    // decides where the answer goes: -q prints NOT-A-GGUF on standard output, while the full mode
    // leaves that empty and adds a "cannot read" line to standard error.
    run_cases({
        {"whisper", bytes_of(whisper), {"{P}"}, kWhisper, "gguf: bad magic in {P}\n", 3},
        {"whisper-q", bytes_of(whisper), {"-q", "{P}"}, "WHISPER {P}\n", "gguf: bad magic in {P}\n", 3},
        // The checker judges the kind of file, not its tensor types: a
        // quantised whisper file is still a whisper file.
        {"whisper-q8_0", quantised_whisper(kWhisperQ8_0), {"{P}"}, kWhisper, "gguf: bad magic in {P}\n", 3},
        {"whisper-q5_1-q", quantised_whisper(kWhisperQ5_1), {"-q", "{P}"}, "WHISPER {P}\n", "gguf: bad magic in {P}\n", 3},
        // Too short for the reader, but the magic is there.
        {"whisper-short", bytes_of("lmgg"), {"-q", "{P}"}, "WHISPER {P}\n", "gguf: {P} is not a gguf file\n", 3},
        // Big-endian order of the same bytes is not the magic.
        {"whisper-swapped", bytes_of("ggml" + whisper.substr(4)), {"-q", "{P}"}, "NOT-A-GGUF {P}\n",
         "gguf: bad magic in {P}\n", 2},
        {"three-bytes", bytes_of("GGU"), {"{P}"}, "",
         "gguf: {P} is not a gguf file\norvex_check: cannot read {P} as a gguf\n", 2},
        {"three-bytes-q", bytes_of("GGU"), {"-q", "{P}"}, "NOT-A-GGUF {P}\n", "gguf: {P} is not a gguf file\n", 2},
        {"empty", {}, {"{P}"}, "", "gguf: {P} is not a gguf file\norvex_check: cannot read {P} as a gguf\n", 2},
        {"bad-value", bad_value.bytes(), {"{P}"}, "",
         "gguf: bad value for key bad.key\norvex_check: cannot read {P} as a gguf\n", 2},
        {"version1", gguf_v1, {"{P}"}, "", "gguf: version 1 is not supported\norvex_check: cannot read {P} as a gguf\n",
         2},
        {"missing", {}, {"{P}.none"}, "",
         "gguf: open {P}.none: No such file or directory\norvex_check: cannot read {P}.none as a gguf\n", 2},
        {"missing-q", {}, {"-q", "{P}.none"}, "NOT-A-GGUF {P}.none\n",
         "gguf: open {P}.none: No such file or directory\n", 2},
    });
}

TEST(OrvexCheck, DirectoryIsNotAGguf) {
    const std::string dir = temp_dir() + "/check-dir";
    // Without the directory the run would only repeat the missing-file case, so the test stops
    // here if it cannot be created.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    RunResult r = run_program({check_path(), dir});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string tail = "orvex_check: cannot read " + dir + " as a gguf\n";
    // This guards the subtraction below. If the output were shorter than the tail, the unsigned
    // difference would wrap and substr would throw.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    // What the reader says about a directory can depend on the platform, so only the start and the
    // end of the output are fixed. rfind with position 0 matches at the very beginning or not at
    // all.
    EXPECT_EQ(r.err.rfind("gguf: ", 0), 0u) << r.err;
}

TEST(OrvexCheck, CommandLine) {
    const std::vector<uint8_t> good = chat_model("llama", "cl").bytes();
    // The expected text comes from the library's own function, so the test needs no edit when the
    // revision changes.
    const std::string rev = std::string(orvex_revision()) + "\n";
    const std::string good_report = report("cl", "llama", "v3, 0 tensors", "", true);
    // The fixture has the same bytes throughout, so differences come from the arguments alone.
    // Paths are counted before a file is opened: "two-paths-q" names a missing file yet gets only
    // the usage text. An unknown option such as "-x" is a path, so alone it fails to open, and
    // beside another path it is one too many.
    run_cases({
        {"plain", good, {"{P}"}, good_report, "", 0},
        {"q-after", good, {"{P}", "-q"}, "OK llama cl\n", "", 0},
        {"q-twice", good, {"-q", "{P}", "-q"}, "OK llama cl\n", "", 0},
        {"q-twice-before", good, {"-q", "-q", "{P}"}, "OK llama cl\n", "", 0},
        {"q-only", good, {"-q"}, "", kUsage, 2},
        {"q-q", good, {"-q", "-q"}, "", kUsage, 2},
        {"no-args", good, {}, "", kUsage, 2},
        // A second path is wrong, whatever the paths are.
        {"two-paths", good, {"{P}", "{P}"}, "", kUsage, 2},
        {"two-paths-q", good, {"-q", "{P}", "{P}.none"}, "", kUsage, 2},
        {"three-paths", good, {"{P}", "{P}", "{P}"}, "", kUsage, 2},
        // Only "-q" itself is the option; anything else is a path.
        {"dash-x", good, {"-x"}, "", "gguf: open -x: No such file or directory\norvex_check: cannot read -x as a gguf\n",
         2},
        {"dash-x-and-path", good, {"-x", "{P}"}, "", kUsage, 2},
        {"qq", good, {"-qq", "{P}"}, "", kUsage, 2},
        // "--version" counts only as the first argument.
        {"version", good, {"--version"}, rev, "", 0},
        {"version-then-more", good, {"--version", "{P}", "{P}"}, rev, "", 0},
        {"version-then-q", good, {"--version", "-q"}, rev, "", 0},
        {"version-second", good, {"-q", "--version"}, "NOT-A-GGUF --version\n",
         "gguf: open --version: No such file or directory\n", 2},
        {"version-after-path", good, {"{P}", "--version"}, "", kUsage, 2},
    });
}

TEST(OrvexCheck, RealTokenizerFiles) {
    const std::string dir = fixtures_dir();
    if (dir.empty()) GTEST_SKIP() << "no shared fixtures directory configured";
    struct stat st;
    // These files live outside the test tree, so their absence skips the test instead of failing
    // it.
    if (stat((dir + "/tokenizers").c_str(), &st) != 0) GTEST_SKIP() << "fixtures not found under " << dir;
    for (const char *f : {"llama3.gguf", "qwen3.gguf", "llama2.gguf", "gemma3.gguf"}) {
        SCOPED_TRACE(f);
        const std::string path = dir + "/tokenizers/" + f;
        // Skipping returns from the whole test, so files later in the list are not looked at once
        // one is missing.
        if (stat(path.c_str(), &st) != 0) GTEST_SKIP() << "fixture missing: " << path;
        RunResult q = run_program({check_path(), "-q", path});
        EXPECT_EQ(q.status, 0);
        // The names stored in these files are not repeated here, so only the "OK " prefix, the
        // single line and the empty standard error are checked.
        EXPECT_EQ(q.out.rfind("OK ", 0), 0u) << q.out;
        EXPECT_EQ(std::count(q.out.begin(), q.out.end(), '\n'), 1) << q.out;
        EXPECT_EQ(q.err, "");
        RunResult r = run_program({check_path(), path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("file          " + path + "\n", 0), 0u) << r.out;
        const std::string tail = kCan;
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        // Both the architecture hint and the tokenizer complaint contain this arrow, so its
        // absence shows that neither was printed.
        EXPECT_EQ(r.out.find("<--"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}
