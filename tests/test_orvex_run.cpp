// orvex_run end to end: the built program on generated models, run as a
// real process. Standard output, standard error and the exit status are
// checked; timings in the reports are matched by pattern, never compared.
// The scripted model (tests/support/scripted_model.h) has a known greedy
// continuation, so the generated text is checked exactly.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "core/revision.h"
#include "core/tokenizer.h"
#include "support/model_writer.h"
#include "support/scripted_model.h"
#include "support/testutil.h"
#include "support/text_match.h"

using namespace orvex_test;

namespace {

const char *const kUsage =
    "usage: orvex_run MODEL.gguf [options]\n"
    "  -p TEXT       the prompt (default: a short one)\n"
    "  -f FILE       read the prompt from a file\n"
    "  --chat        wrap the prompt in the chat template the file asks for\n"
    "  --sys TEXT    the system message, with --chat\n"
    "  -n N          how many tokens to generate (default 64)\n"
    "  -c N          context, in tokens (default: the model's training context)\n"
    "  -t N          threads (default: one per online cpu)\n"
    "  --temp T      sample at temperature T instead of greedy\n"
    "  --top-p P     nucleus cutoff, with --temp\n"
    "  --seed S      the sampler seed\n"
    "  --tokens      print the tokenization and stop\n"
    "  --logits N    print the top N logits after the prompt and stop\n"
    "  --info        print what the file says about the model and stop\n"
    "  --no-bos      do not prepend the begin-of-text token\n"
    "  --bos         prepend it even if the file says not to\n"
    "  --show-special  print control tokens instead of hiding them\n"
    "  --ignore-eos  keep going past end-of-generation, for a longer diff\n"
    "  --spec K      speculate K tokens a pass (1..5; greedy only, text identical)\n"
    "  --repeat N     run the same prompt N times in ONE process, so a rate\n"
    "                 question does not pay for N model loads. The cache is\n"
    "                 reset between them and each is separated by a marker\n"
    "                 line on stdout.\n"
    "  -i, --interactive  a conversation: the model and the NPU tensors stay\n"
    "                 staged, so every turn after the first costs a token and\n"
    "                 not the twenty seconds staging takes\n"
    "  --hold-secs N  after generating, stay alive N seconds with the model\n"
    "                 still mapped and the NPU still open, so an idle session\n"
    "                 can be measured from outside\n"
    "  -q            do not echo the prompt\n";

const char *const kBos = "<|begin_of_text|>";
const char *const kPrompt = "The capital of France is";
const char *const kSentence = " Paris. It is the capital and the largest city of France.";

// The pattern (support/text_match.h) of the final report of a run that
// generated `gen` tokens from `prompt` prompt tokens (negative: any count).
std::string report_re(int prompt, int gen) {
    const std::string p = prompt < 0 ? "{#}" : std::to_string(prompt);
    const std::string g = gen < 0 ? "{#}" : std::to_string(gen);
    return "\n\n[load {#} ms | prompt " + p + " tok in {#} ms, {.} tok/s | gen " + g +
           " tok in {#} ms, {.} tok/s | peak {#} MB]\n";
}
const char *const kHalfRe = "[first {#} tok {.} tok/s, last {#} tok {.} tok/s{-}]\n";

bool full_match(const std::string &s, const std::string &pattern) { return text_like(s, pattern); }

// Literal text (none of the tests' texts holds a placeholder).
std::string lit(const std::string &s) { return s; }

// Standard error without the progress notes ("orvex: " lines).
std::string errors_only(const std::string &err) {
    std::string out;
    size_t p = 0;
    while (p < err.size()) {
        size_t q = err.find('\n', p);
        size_t e = q == std::string::npos ? err.size() : q + 1;
        std::string line = err.substr(p, e - p);
        if (line.rfind("orvex: ", 0) != 0) out += line;
        p = e;
    }
    return out;
}

RunResult run(const std::vector<std::string> &args, const EnvList &env = {}, const std::string &input = "") {
    std::vector<std::string> argv = {program_path("orvex_run")};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvList e = env;
    e.push_back({"ORVEX_THREADS", "2"});
    return run_program(argv, e, input);
}

// ---------------------------------------------------------------- fixtures

struct Script {
    std::string path;
    ScriptedModel m;
};

// Each fixture is written once per test binary, under its name.
const Script &script_model(const std::string &name, const ScriptOptions &o) {
    static std::map<std::string, Script> made;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    Script &s = made[name];
    s.path = temp_dir() + "/" + name;
    EXPECT_TRUE(write_scripted_model(s.path, o, &s.m)) << name;
    return s;
}

const Script &sentence() { return script_model("sentence.gguf", ScriptOptions()); }

const std::string &random_model() {
    static std::string path;
    if (path.empty()) {
        path = temp_dir() + "/random.gguf";
        ModelOptions o = tiny_options("llama");
        o.seed = 5;
        EXPECT_TRUE(write_tiny_model(path, o));
    }
    return path;
}

// A llama model whose vocabulary also holds `extra` (to pick a chat format).
std::string format_model(const std::string &name, const std::vector<std::string> &extra) {
    std::string path = temp_dir() + "/" + name;
    ModelOptions o = tiny_options("llama");
    o.extra_tokens = extra;
    EXPECT_TRUE(write_tiny_model(path, o));
    return path;
}

// Prompt tokens of `text` in the model's own tokenizer.
int prompt_tokens(const std::string &model, const char *text, int add_bos) {
    llama_model m;
    if (llama_load(&m, model.c_str()) != 0) return -1;
    int32_t ids[8192];
    int n = tokenizer_encode(m.tokenizer, text, add_bos, ids, 8192);
    llama_free(&m);
    return n;
}

bool file_exists(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f) fclose(f);
    return f != nullptr;
}

}  // namespace

// The matcher the report checks rely on.
TEST(OrvexRunTextLike, Placeholders) {
    struct Case {
        const char *text, *pattern;
        bool like;
    };
    const Case cases[] = {
        {"gen 12 tok", "gen {#} tok", true},      {"gen  tok", "gen {#} tok", false},
        {"gen 1.5 tok", "gen {#} tok", false},    {"1.50 tok/s", "{.} tok/s", true},
        {"abc]\n", "abc{-}]\n", true},            {"abc, cpu 5 MHz]\n", "abc{-}]\n", true},
        {"abc\n]\n", "abc{-}]\n", false},         {"exact", "exact", true},
        {"exact!", "exact", false},               {"exac", "exact", false},
        {"[12]", "[{#}]", true},                  {"a{#}b", "a{#}b", false},
        {"7 7", "{#} {#}", true},                 {"", "{-}", true},
    };
    for (const Case &c : cases) EXPECT_EQ(text_like(c.text, c.pattern), c.like) << c.text << " ~ " << c.pattern;
}

// ---------------------------------------------------------------- command line

TEST(OrvexRunCommandLine, WrongLinesPrintTheUsage) {
    const std::string m = sentence().path;
    const std::vector<std::vector<std::string>> cases = {
        {},                                  // no model
        {"-n", "5"},                         // only options
        {m, "-n"},                           // a value missing at the end
        {m, "-p"},
        {m, "--cache-at"},
        {m, "--bogus"},                      // not an option
        {m, "-"},
        {m, m},                              // a second model path
        {m, "other.gguf", "-n", "3"},
        {m, "--image"},
        {m, "--mmproj"},
        {m, "--spec"},                       // their values missing
        {m, "--batch-probe"},
        {"--bogus", "--version"},            // the first fault wins
    };
    for (const auto &args : cases) {
        std::string line;
        for (const auto &a : args) line += a + " ";
        RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, kUsage) << line;
    }
}

TEST(OrvexRunCommandLine, VersionAnywhere) {
    const std::string want = std::string(orvex_revision()) + "\n";
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--version"}, {sentence().path, "--version"}, {"-n", "3", "--version", "--bogus"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");
    }
}

TEST(OrvexRunCommandLine, FailuresAfterTheCommandLine) {
    const std::string m = sentence().path;
    const int n_prompt = prompt_tokens(m, kPrompt, -1);
    ASSERT_GT(n_prompt, 1);
    struct Case {
        std::vector<std::string> args;
        std::string err;  // without the progress notes
    };
    const std::vector<Case> cases = {
        {{temp_dir() + "/absent.gguf"}, ""},  // the loader says why
        {{m, "-f", temp_dir() + "/absent.txt"}, temp_dir() + "/absent.txt: No such file or directory\n"},
        {{m, "-f", temp_dir()}, temp_dir() + ": Is a directory\n"},
        {{m, "--no-bos", "-p", ""}, "orvex_run: the prompt is empty\n"},
        {{m, "-c", std::to_string(n_prompt)}, "orvex_run: the prompt is longer than the context\n"},
        {{m, "-c", std::to_string(n_prompt + 3), "-n", "3"},
         "orvex_run: the prompt fits the " + std::to_string(n_prompt + 3) +
             " token context, but not with 3 tokens to generate after it\n"},
        // A budget near the int range: the sum does not wrap round.
        {{m, "-n", "2147483647"},
         "orvex_run: the prompt fits the 256 token context, but not with 2147483647 tokens to generate after "
         "it\n"},
        {{m, "-n", "99999999999"},
         "orvex_run: the prompt fits the 256 token context, but not with 2147483647 tokens to generate after "
         "it\n"},
        {{m, "-c", "-1", "-n", "300"},
         "orvex_run: the prompt fits the 256 token context, but not with 300 tokens to generate after it\n"},
    };
    for (const Case &c : cases) {
        RunResult r = run(c.args);
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        EXPECT_EQ(r.status, 1) << line;
        if (c.err.empty()) EXPECT_NE(r.err, "") << line;
        else EXPECT_EQ(errors_only(r.err), c.err) << line;
        // A failure returns at once: no report.
        EXPECT_EQ(r.out.find("[load"), std::string::npos) << line;
    }
    // The prompt does not fit the id buffer.
    std::string big;
    for (int i = 0; i < 9000; i++) big += "x";
    RunResult r = run({m, "-p", big});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errors_only(r.err), "orvex_run: the prompt did not tokenize\n");
}

TEST(OrvexRunCommandLine, PromptFileWinsOverDashP) {
    const Script &s = sentence();
    const std::string file = write_temp("prompt.txt", std::string("Hello there"));
    RunResult a = run({s.path, "-p", "ignored words", "-f", file, "--tokens"});
    RunResult b = run({s.path, "-p", "Hello there", "--tokens"});
    RunResult c = run({s.path, "-f", file, "-n", "0"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_TRUE(full_match(c.out, lit(std::string(kBos) + "Hello there") + report_re(-1, 0))) << c.out;
    // The last -p counts.
    RunResult d = run({s.path, "-p", "first", "-p", "Hello there", "--tokens"});
    EXPECT_EQ(d.out, b.out);
}

TEST(OrvexRunCommandLine, TokensListing) {
    const Script &s = sentence();
    llama_model m;
    ASSERT_EQ(llama_load(&m, s.path.c_str()), 0);
    for (const auto &bos : std::vector<std::pair<std::string, int>>{{"", -1}, {"--no-bos", 0}, {"--bos", 1}}) {
        int32_t ids[64];
        const int n = tokenizer_encode(m.tokenizer, kPrompt, bos.second, ids, 64);
        ASSERT_GT(n, 0);
        std::string want = std::to_string(n) + " tokens\n";
        for (int i = 0; i < n; i++) {
            char head[32];
            snprintf(head, sizeof head, "%5d  %6d  '", i, ids[i]);
            uint32_t len;
            const char *p = tokenizer_decode(m.tokenizer, ids[i], &len);
            want += head + std::string(p, len) + "'\n";
        }
        std::vector<std::string> args = {s.path, "--tokens"};
        if (!bos.first.empty()) args.push_back(bos.first);
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want) << bos.first;
        EXPECT_EQ(errors_only(r.err), "");
    }
    llama_free(&m);
}

TEST(OrvexRunCommandLine, SystemMessageDefaultsPerChatFormat) {
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::vector<std::string> args;
        std::string prompt;  // the echo of the wrapped prompt
    };
    const std::string user = "Name a city.";
    const std::vector<Case> cases = {
        {"llama3.gguf", {}, {},
         "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nYou are a helpful assistant.<|eot_id|>"
         "<|start_header_id|>user<|end_header_id|>\n\nName a city.<|eot_id|>"
         "<|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"llama3.gguf", {}, {"--sys", "Be brief."},
         "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
         "<|start_header_id|>user<|end_header_id|>\n\nName a city.<|eot_id|>"
         "<|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"chatml.gguf", {"<|im_start|>", "<|im_end|>"}, {},
         "<|begin_of_text|><|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
         "<|im_start|>user\nName a city.<|im_end|>\n<|im_start|>assistant\n"},
        {"phi3.gguf", {"<|end|>", "<|assistant|>"}, {},
         "<|begin_of_text|><|user|>\nName a city.<|end|>\n<|assistant|>\n"},
        {"phi3.gguf", {"<|end|>", "<|assistant|>"}, {"--sys", "Be brief."},
         "<|begin_of_text|><|system|>\nBe brief.<|end|>\n<|user|>\nName a city.<|end|>\n<|assistant|>\n"},
        {"gemma.gguf", {"<start_of_turn>", "<end_of_turn>"}, {},
         "<|begin_of_text|><start_of_turn>user\nName a city.<end_of_turn>\n<start_of_turn>model\n"},
    };
    for (const Case &c : cases) {
        const std::string path = format_model(c.name, c.extra);
        std::vector<std::string> args = {path, "--chat", "-p", user, "-n", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_TRUE(full_match(r.out, lit(c.prompt) + report_re(-1, 0))) << c.name << "\n" << r.out;
    }
}

TEST(OrvexRunCommandLine, InfoLines) {
    struct Case {
        std::string name;
        ModelOptions o;
        std::string tail;  // tok_embd .. output lines
    };
    ModelOptions plain = tiny_options("llama");
    ModelOptions tied = tiny_options("llama");
    tied.tied_output = true;
    tied.rope_freqs = true;
    tied.type = TT_Q8_0;
    tied.n_ctx = 4096;
    std::vector<Case> cases = {
        {"plain.gguf", plain, "rope_base   10000\ntok_embd    f32\nattn_q[0]   f32\noutput      f32\n"},
        {"tied.gguf", tied,
         "rope_base   10000  (with a rope_freqs table)\ntok_embd    q8_0\nattn_q[0]   q8_0\n"
         "output      q8_0  (tied to the embedding)\n"},
    };
    for (const Case &c : cases) {
        const std::string path = temp_dir() + "/" + c.name;
        GgufWriter w;
        ModelLayout lay = build_tiny_model(w, c.o);
        ASSERT_TRUE(w.write(path));
        char head[512];
        snprintf(head, sizeof head,
                 "file        %s\ngguf        v3, %zu tensors, %zu keys\nn_embd      %u\nn_layer     %u\n"
                 "n_head      %u  (kv %u, head_dim %u)\nn_ff        %u\nn_vocab     %u\nn_ctx_train %u\n"
                 "rms_eps     1e-06\n",
                 path.c_str(), w.tensors.size(), w.kvs.size(), c.o.n_embd, c.o.n_layer, c.o.n_head, c.o.n_head_kv,
                 c.o.n_embd / c.o.n_head, c.o.n_ff, lay.n_vocab, c.o.n_ctx);
        RunResult r = run({path, "--info", "--hold-secs", "30"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(full_match(r.out, lit(head) + lit(c.tail) + "load        {#} ms\n")) << r.out;
        EXPECT_EQ(errors_only(r.err), "");
    }
}

TEST(OrvexRunCommandLine, CacheOptionsNeedANameThatFits) {
    // A derived cache name that would be cut fails instead of naming another
    // file; an explicit --cache-at of any length is taken as it is.
    std::string dir = temp_dir() + "/";
    while (dir.size() < 1010) dir += "d";
    std::string name = dir + "/model.gguf";  // 1021 bytes: with ".wcache" over 1023
    RunResult r = run({name, "--cache"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvex_run: the weight cache beside " + name +
                         " would need a name longer than 1023 bytes; name it with --cache-at\n");
    RunResult e = run({name, "--cache-at", ""});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, r.err);
    // With a name that fits, the run goes on (the cache itself is not used yet).
    RunResult ok = run({sentence().path, "--cache", "-n", "2"});
    EXPECT_EQ(ok.status, 0);
}

// ---------------------------------------------------------------- logits

TEST(OrvexRunLogits, TopListMatchesTheDump) {
    const std::string m = random_model();
    const std::string dump = temp_dir() + "/logits.bin";
    RunResult r = run({m, "--logits", "12", "-q"}, {{"ORVEX_LOGIT_DUMP", dump}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<float> v = read_floats(dump);
    ASSERT_FALSE(v.empty());
    char msg[512];
    snprintf(msg, sizeof msg, "logits: wrote %zu floats to %s\n", v.size(), dump.c_str());
    EXPECT_EQ(errors_only(r.err), msg);

    llama_model model;
    ASSERT_EQ(llama_load(&model, m.c_str()), 0);
    ASSERT_EQ(v.size(), model.n_vocab);
    int32_t ids[64];
    const int n = tokenizer_encode(model.tokenizer, kPrompt, -1, ids, 64);
    // The oracle: ids by descending logit (no ties in a random model).
    std::vector<int> order(v.size());
    for (size_t i = 0; i < v.size(); i++) order[i] = (int)i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return v[a] > v[b]; });
    std::string want = "\n--- top 12 after " + std::to_string(n) + " prompt tokens ---\n";
    for (int i = 0; i < 12; i++) {
        char line[96];
        snprintf(line, sizeof line, "%2d  %6d  %12.6f  '", i, order[i], v[order[i]]);
        uint32_t len;
        const char *p = tokenizer_decode(model.tokenizer, order[i], &len);
        want += line + std::string(p, len) + "'\n";
    }
    EXPECT_EQ(r.out, want);
    llama_free(&model);
}

TEST(OrvexRunLogits, TiesAndMoreThanTheVocabulary) {
    // The scripted model's logits are all 0 but one: the order of the ties
    // is the selection sort's, and asking for more than the vocabulary
    // lists every id once.
    const Script &s = sentence();
    const std::string dump = temp_dir() + "/ties.bin";
    RunResult r = run({s.path, "--logits", "100000", "-q"}, {{"ORVEX_LOGIT_DUMP", dump}});
    ASSERT_EQ(r.status, 0);
    std::vector<float> v = read_floats(dump);
    ASSERT_EQ(v.size(), s.m.layout.n_vocab);
    // The selection sort as the listing defines it, on a copy.
    std::vector<float> val = v;
    std::vector<int> id(v.size());
    for (size_t i = 0; i < v.size(); i++) id[i] = (int)i;
    for (size_t i = 0; i < v.size(); i++) {
        size_t best = i;
        for (size_t j = i + 1; j < v.size(); j++)
            if (val[j] > val[best]) best = j;
        std::swap(val[i], val[best]);
        std::swap(id[i], id[best]);
    }
    EXPECT_EQ(id[0], s.m.script[0]);
    std::vector<int> got;
    size_t p = r.out.find("prompt tokens ---\n");
    ASSERT_NE(p, std::string::npos);
    std::string head = r.out.substr(0, p);
    EXPECT_NE(head.find("--- top " + std::to_string(v.size()) + " after "), std::string::npos);
    // Each entry: "%2d  %6d  %12.6f  '" then the piece (which may hold a
    // newline) and "'\n".
    for (size_t q = p + 18; q < r.out.size();) {
        int rank = -1, tok = -1, used = 0;
        float logit = 0;
        if (sscanf(r.out.c_str() + q, "%d %d %f  '%n", &rank, &tok, &logit, &used) != 3 || used == 0) break;
        EXPECT_EQ(rank, (int)got.size());
        got.push_back(tok);
        const size_t end = r.out.find("'\n", q + used);
        if (end == std::string::npos) break;
        q = end + 2;
    }
    EXPECT_EQ(got, id);
}

TEST(OrvexRunLogits, DumpToAMissingDirectoryIsSilent) {
    const std::string dump = temp_dir() + "/no/such/dir/logits.bin";
    RunResult r = run({sentence().path, "-n", "3"}, {{"ORVEX_LOGIT_DUMP", dump}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(errors_only(r.err), "");
    EXPECT_FALSE(file_exists(dump));
}

TEST(OrvexRunLogits, DumpAfterEveryPrefill) {
    const std::string dump = temp_dir() + "/every.bin";
    RunResult r = run({sentence().path, "-n", "2", "--repeat", "2"}, {{"ORVEX_LOGIT_DUMP", dump}});
    EXPECT_EQ(r.status, 0);
    char msg[512];
    snprintf(msg, sizeof msg, "logits: wrote %u floats to %s\n", sentence().m.layout.n_vocab, dump.c_str());
    EXPECT_EQ(errors_only(r.err), std::string(msg) + msg);
}

// ---------------------------------------------------------------- generation

TEST(OrvexRunGeneration, ScriptedTextThenEndOfGeneration) {
    const Script &s = sentence();
    ASSERT_EQ(s.m.text, kSentence);
    RunResult r = run({s.path});
    EXPECT_EQ(r.status, 0);
    // Thirteen pieces, then the end token stops the loop unshown.
    EXPECT_TRUE(full_match(r.out, lit(std::string(kBos) + kPrompt + kSentence) + report_re(-1, 13))) << r.out;
    EXPECT_EQ(errors_only(r.err), "");
    RunResult q = run({s.path, "-q"});
    EXPECT_TRUE(full_match(q.out, lit(kSentence) + report_re(-1, 13))) << q.out;
}

TEST(OrvexRunGeneration, BudgetHalfwayAndIgnoreEos) {
    const Script &s = sentence();
    struct Case {
        std::vector<std::string> args;
        std::string text;
        int gen;
        bool half;            // the first/last line
        std::string eos_line;
    };
    const std::string again = " Paris. It is";
    const std::vector<Case> cases = {
        {{"-n", "1"}, " Paris", 1, false, ""},
        {{"-n", "5"}, " Paris. It is the", 5, false, ""},
        {{"-n", "7"}, " Paris. It is the capital and", 7, false, ""},
        {{"-n", "8"}, " Paris. It is the capital and the", 8, true, ""},
        {{"-n", "0"}, "", 0, false, ""},
        {{"-n", "-3"}, "", 0, false, ""},
        {{"--ignore-eos", "-n", "18"}, std::string(kSentence) + again, 18, true,
         "[the model reached its own end at token 14; the other 4 are --ignore-eos continuing a finished turn]\n"},
        {{"--ignore-eos", "--show-special", "-n", "15"}, std::string(kSentence) + "<|end_of_text|> Paris", 15, true,
         "[the model reached its own end at token 14; the other 1 are --ignore-eos continuing a finished turn]\n"},
        {{"--ignore-eos", "-n", "13"}, kSentence, 13, true, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {s.path, "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        std::string re = lit(c.text) + report_re(-1, c.gen) + (c.half ? kHalfRe : "") + lit(c.eos_line);
        EXPECT_TRUE(full_match(r.out, re)) << c.args.back() << "\n" << r.out;
    }
}

TEST(OrvexRunGeneration, HeaderPiecesAreHidden) {
    ScriptOptions o;
    o.pieces = {" Hi", "<|start_header_id|>", "assistant", "<|end_header_id|>", "\n\n", "Hello", "."};
    const Script &s = script_model("header.gguf", o);
    RunResult r = run({s.path, "-q"});
    EXPECT_TRUE(full_match(r.out, lit(" Hi\n\nHello.") + report_re(-1, 7))) << r.out;
    RunResult sp = run({s.path, "-q", "--show-special"});
    EXPECT_TRUE(full_match(sp.out, lit(" Hi<|start_header_id|>assistant<|end_header_id|>\n\nHello.") +
                                       report_re(-1, 7)))
        << sp.out;

    // Nine pieces after a start header and no end: the first eight show
    // when the ninth arrives, then the ninth; a budget that ends inside the
    // hold shows none of them.
    ScriptOptions nine;
    nine.pieces = {"<|start_header_id|>", "a", "b", "c", "d", "e", "f", "g", "h", "i", "!"};
    const Script &n = script_model("nine.gguf", nine);
    struct Cut {
        int budget;
        std::string shown;
        bool half;  // a held piece takes no halfway mark
    };
    const std::vector<Cut> cuts = {{1, "", false}, {5, "", false}, {9, "", false}, {10, "abcdefghi", true},
                                   {11, "abcdefghi!", true}};
    for (const Cut &c : cuts) {
        RunResult x = run({n.path, "-q", "-n", std::to_string(c.budget)});
        EXPECT_TRUE(full_match(x.out, lit(c.shown) + report_re(-1, c.budget) + (c.half ? kHalfRe : "")))
            << c.budget << "\n" << x.out;
    }

    // The held text stays within 1024 bytes: a fourth piece of 300 bytes
    // ends the hold.
    ScriptOptions wide;
    const std::string a(300, 'a'), b(300, 'b'), c(300, 'c'), d(300, 'd');
    wide.pieces = {"<|start_header_id|>", a, b, c, d, "<|end_header_id|>", "z"};
    const Script &w = script_model("wide.gguf", wide);
    RunResult w4 = run({w.path, "-q", "-n", "4"});
    EXPECT_TRUE(full_match(w4.out, report_re(-1, 4))) << w4.out;
    RunResult w7 = run({w.path, "-q", "-n", "7"});
    // The end header after the hold ended is an ordinary control token.
    EXPECT_TRUE(full_match(w7.out, lit(a + b + c + d + "z") + report_re(-1, 7))) << w7.out.size();

    // A control token inside a hold is held by count and shown by nothing.
    ScriptOptions ctl;
    ctl.pieces = {"<|start_header_id|>", "x", "<|begin_of_text|>", "y", "z", "1", "2", "3", "4", "5", "6"};
    ctl.end_with_eos = false;
    const Script &cm = script_model("ctl.gguf", ctl);
    RunResult cr = run({cm.path, "-q", "-n", "11"});
    EXPECT_TRUE(full_match(cr.out, lit("xyz123456") + report_re(-1, 11) + kHalfRe)) << cr.out;
}

TEST(OrvexRunGeneration, SamplingWithAFixedSeedRepeats) {
    ScriptOptions o;
    o.logit = 3.0f;  // leaves room for other tokens at temperature 1
    const Script &s = script_model("soft.gguf", o);
    auto text = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args = {s.path, "-q", "--ignore-eos", "--temp", "1", "-n", "24"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        size_t p = r.out.find("\n\n[load");
        EXPECT_NE(p, std::string::npos);
        return r.out.substr(0, p);
    };
    const std::string a = text({"--seed", "42"});
    EXPECT_EQ(a, text({"--seed", "42"}));
    EXPECT_EQ(a, text({"--seed", "0x2a"}));  // base 0
    EXPECT_NE(a, std::string(kSentence).substr(0, a.size()));  // it did sample
    // The sampler's state carries from one repeat to the next.
    RunResult r = run({s.path, "-q", "--ignore-eos", "--temp", "1", "-n", "24", "--seed", "42", "--repeat", "2"});
    EXPECT_EQ(r.out.substr(0, a.size()), a);
}

TEST(OrvexRunGeneration, RepeatGivesIdenticalRuns) {
    const Script &s = sentence();
    RunResult r = run({s.path, "--repeat", "3"});
    EXPECT_EQ(r.status, 0);
    const std::string run_re = lit(std::string(kBos) + kPrompt + kSentence) + report_re(-1, 13);
    EXPECT_TRUE(full_match(r.out, run_re + "\n--- orvex repeat 2 ---\n" + run_re + "\n--- orvex repeat 3 ---\n" +
                                      run_re))
        << r.out;
    RunResult one = run({s.path, "--repeat", "0", "-n", "2"});
    EXPECT_TRUE(full_match(one.out, lit(std::string(kBos) + kPrompt + " Paris.") + report_re(-1, 2))) << one.out;
}

TEST(OrvexRunGeneration, HoldAfterTheRun) {
    RunResult r = run({sentence().path, "-q", "-n", "2", "--hold-secs", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(full_match(r.out, lit(" Paris.") + report_re(-1, 2) +
                                      lit("[holding 1 s with the model resident]\n[hold done]\n")))
        << r.out;
}

// ---------------------------------------------------------------- interactive

namespace {

struct Turn {
    int tok, pos, ctx;
};

// Splits interactive output at its turn reports ("\n[%d tok, %.1f tok/s,
// %d/%d context]\n") into the text before each and the reports' numbers.
std::vector<Turn> turns_of(const std::string &out, std::vector<std::string> *texts) {
    std::vector<Turn> v;
    size_t last = 0;
    for (size_t at = out.find("\n[", 0); at != std::string::npos; at = out.find("\n[", at + 1)) {
        Turn t;
        double r;
        int used = 0;
        // (A newline in a scanf format would also take the next ones.)
        if (sscanf(out.c_str() + at + 1, "[%d tok, %lf tok/s, %d/%d context]%n", &t.tok, &r, &t.pos, &t.ctx,
                   &used) != 4 ||
            used == 0 || out.compare(at + 1 + used, 1, "\n") != 0)
            continue;
        if (texts) texts->push_back(out.substr(last, at - last));
        v.push_back(t);
        last = at + 1 + used + 1;
        at = last - 1;
    }
    return v;
}

}  // namespace

TEST(OrvexRunInteractive, TurnsEmptyLinesAndExit) {
    const Script &s = sentence();
    RunResult r = run({s.path, "-i"}, {}, "Hello\n\nWhat next?\n/exit\nnever read\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(errors_only(r.err), "");
    std::vector<std::string> texts;
    std::vector<Turn> t = turns_of(r.out, &texts);
    ASSERT_EQ(t.size(), 2u) << r.out;
    EXPECT_EQ(texts[0], std::string("\n> ") + kSentence);
    // The empty line asks again.
    EXPECT_EQ(texts[1], std::string("\n> \n> ") + kSentence);
    EXPECT_EQ(t[0].tok, 13);
    EXPECT_EQ(t[1].tok, 13);
    EXPECT_EQ(t[0].ctx, 256);
    EXPECT_GT(t[1].pos, t[0].pos + 13);  // the cache keeps the first turn
    EXPECT_TRUE(r.out.size() >= 3 && r.out.compare(r.out.size() - 3, 3, "\n> ") == 0);
}

TEST(OrvexRunInteractive, FirstTurnFromThePromptAndEndOfInput) {
    const Script &s = sentence();
    RunResult r = run({s.path, "-i", "-p", "Hello", "-n", "3"}, {}, "");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> texts;
    std::vector<Turn> t = turns_of(r.out, &texts);
    ASSERT_EQ(t.size(), 1u) << r.out;
    EXPECT_EQ(texts[0], " Paris. It");
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "\n> \n");  // end of input prints a newline

    // The same first turn typed in: same position, same text.
    RunResult typed = run({s.path, "-i", "-n", "3"}, {}, "Hello\n");
    std::vector<Turn> t2 = turns_of(typed.out, nullptr);
    ASSERT_EQ(t2.size(), 1u);
    EXPECT_EQ(t2[0].pos, t[0].pos);

    // /quit at the first question: nothing is generated.
    RunResult q = run({s.path, "-i"}, {}, "/quit\n");
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, "\n> ");
    // A last line without a newline is still a turn.
    RunResult nl = run({s.path, "-i", "-n", "2"}, {}, "Hello");
    EXPECT_EQ(turns_of(nl.out, nullptr).size(), 1u);
}

TEST(OrvexRunInteractive, FullContextEndsTheConversation) {
    const Script &s = sentence();
    RunResult a = run({s.path, "-i", "-n", "13"}, {}, "Hello\n/exit\n");
    std::vector<Turn> t = turns_of(a.out, nullptr);
    ASSERT_EQ(t.size(), 1u);
    // A context one position past the first turn: the second does not fit.
    const int ctx = t[0].pos + 1;
    RunResult b = run({s.path, "-i", "-n", "13", "-c", std::to_string(ctx)}, {}, "Hello\nMore\nnever\n");
    EXPECT_EQ(b.status, 0);
    std::vector<std::string> texts;
    std::vector<Turn> tb = turns_of(b.out, &texts);
    ASSERT_EQ(tb.size(), 1u) << b.out;
    EXPECT_EQ(tb[0].pos, t[0].pos);
    const std::string full = "\n> \n[the " + std::to_string(ctx) + " token context is full -- /quit and start again]\n";
    EXPECT_EQ(b.out.substr(b.out.size() - full.size()), full);
}

TEST(OrvexRunInteractive, ALongLineIsOneTurn) {
    const Script &s = sentence();
    std::string line;
    while (line.size() < 6000) line += "the ";
    RunResult r = run({s.path, "-i", "-n", "2", "-c", "4096"}, {}, line + "\n/exit\n");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> texts;
    std::vector<Turn> t = turns_of(r.out, &texts);
    ASSERT_EQ(t.size(), 1u) << r.out.substr(0, 400);
    EXPECT_EQ(texts[0], "\n>  Paris.");
    EXPECT_GT(t[0].pos, 1000);
}

TEST(OrvexRunInteractive, ContextDefaultsToAtMost4096) {
    ScriptOptions o;
    o.n_ctx = 32768;
    const Script &s = script_model("long.gguf", o);
    RunResult r = run({s.path, "-i", "-n", "2"}, {}, "Hello\n");
    std::vector<Turn> t = turns_of(r.out, nullptr);
    ASSERT_EQ(t.size(), 1u) << r.out;
    EXPECT_EQ(t[0].ctx, 4096);
    RunResult c = run({s.path, "-i", "-n", "2", "-c", "100"}, {}, "Hello\n");
    t = turns_of(c.out, nullptr);
    ASSERT_EQ(t.size(), 1u) << c.out;
    EXPECT_EQ(t[0].ctx, 100);
}

// ---------------------------------------------------------------- batched prefill and speculation

namespace {

const char *const kArchs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};

const std::string &arch_model(const char *arch) {
    static std::map<std::string, std::string> made;
    auto it = made.find(arch);
    if (it != made.end()) return it->second;
    std::string &path = made[arch];
    path = temp_dir() + "/arch-" + std::string(arch) + ".gguf";
    ModelOptions o = tiny_options(arch, !strcmp(arch, "smollm3") ? 4 : 0);
    o.type = TT_Q8_0;
    o.seed = 21;
    EXPECT_TRUE(write_tiny_model(path, o)) << arch;
    return path;
}

// The generated text of a run: its standard output before the report.
std::string generated_text(const RunResult &r) {
    const size_t p = r.out.find("\n\n[load");
    return p == std::string::npos ? r.out : r.out.substr(0, p);
}

// The notes of standard error that start with `head`.
std::vector<std::string> notes_with(const std::string &err, const std::string &head) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p < err.size()) {
        size_t q = err.find('\n', p);
        size_t e = q == std::string::npos ? err.size() : q + 1;
        std::string line = err.substr(p, e - p);
        if (line.rfind(head, 0) == 0) v.push_back(line);
        p = e;
    }
    return v;
}

std::string long_prompt(int words) {
    std::string s;
    const char *w[] = {"the", "capital", "of", "france", "is", "paris", "and", "rome", "city", "river"};
    for (int i = 0; i < words; i++) s += std::string(i ? " " : "") + w[(i * 7 + i / 3) % 10];
    return s;
}

}  // namespace

// On every architecture, batched prefill gives the tokens of one-token
// prefill: a short prompt, one longer than a chunk (so several batches and
// a single step at the end), and one whose length plus the budget is the
// context less one. Speculation gives the same tokens again.
TEST(OrvexRunPrefill, BatchedGivesTheTokensOfOneTokenPrefill) {
    for (const char *arch : kArchs) {
        const std::string &m = arch_model(arch);
        const std::string lp = long_prompt(41);
        const int n_long = prompt_tokens(m, lp.c_str(), -1);
        ASSERT_GT(n_long, 12) << arch;
        struct Case {
            std::vector<std::string> args;
            EnvList env;
        };
        const std::vector<Case> cases = {
            {{"-p", kPrompt, "-n", "12"}, {}},
            {{"-p", lp, "-n", "10"}, {{"ORVEX_PREFILL_CHUNK", "6"}, {"ORVEX_PREFILL_ONECHUNK", "0"}}},
            {{"-p", lp, "-n", "10"}, {{"ORVEX_PREFILL_CHUNK", "0"}}},
            {{"-p", lp, "-n", "9", "-c", std::to_string(n_long + 10)}, {}},
        };
        for (const Case &c : cases) {
            std::vector<std::string> args = {m, "--ignore-eos"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            std::string line = std::string(arch);
            for (const auto &a : c.args) line += " " + a;
            RunResult batched = run(args, c.env);
            EnvList one_env = c.env;
            one_env.push_back({"ORVEX_NO_BATCH_PREFILL", "1"});
            RunResult one = run(args, one_env);
            ASSERT_EQ(batched.status, 0) << line << batched.err;
            ASSERT_EQ(one.status, 0) << line << one.err;
            EXPECT_EQ(generated_text(batched), generated_text(one)) << line;
            EXPECT_EQ(notes_with(batched.err, "orvex: prompt batched").size(), 1u) << line << batched.err;
            EXPECT_EQ(notes_with(one.err, "orvex: prompt a token at a time (ORVEX_NO_BATCH_PREFILL)\n").size(), 1u)
                << line;
            std::vector<std::string> sargs = args;
            sargs.insert(sargs.end(), {"--spec", "3"});
            RunResult spec = run(sargs, c.env);
            ASSERT_EQ(spec.status, 0) << line << spec.err;
            EXPECT_EQ(generated_text(spec), generated_text(one)) << line;
            EXPECT_NE(spec.out.find("\n[spec k=3: "), std::string::npos) << line;
        }
    }
}

// The prefill notes: the widths, the one-chunk decisions and the
// single-step reasons.
TEST(OrvexRunPrefill, Notes) {
    const std::string &m = arch_model("llama");
    const std::string lp = long_prompt(41);
    const int n = prompt_tokens(m, lp.c_str(), -1);
    ASSERT_GT(n, 12);
    // Chunks of 6: the widths of every batch and the single last step.
    RunResult six = run({m, "-p", lp, "-n", "1"}, {{"ORVEX_PREFILL_CHUNK", "6"}, {"ORVEX_PREFILL_ONECHUNK", "0"}});
    const int full = n / 6, rest = n % 6;
    std::string widths = std::to_string(full) + "x6";
    int done = full * 6;
    if (rest >= 2) {
        widths += "+1x" + std::to_string(rest & ~1);
        done += rest & ~1;
    }
    const std::string note = done == n ? "orvex: prompt batched, " + std::to_string(n) + " tokens in chunks of 6 (widths " + widths + ")\n"
                                       : "orvex: prompt batched for " + std::to_string(done) + " of " + std::to_string(n) +
                                             " tokens, the rest a token at a time (widths " + widths + ")\n";
    EXPECT_EQ(notes_with(six.err, "orvex: prompt "), std::vector<std::string>{note}) << six.err;
    // An odd chunk is not a width the hardware batches.
    RunResult odd = run({m, "-p", lp, "-n", "1"}, {{"ORVEX_PREFILL_CHUNK", "7"}, {"ORVEX_PREFILL_ONECHUNK", "0"}});
    EXPECT_EQ(notes_with(odd.err, "orvex: ORVEX_PREFILL_CHUNK=").size(), 1u) << odd.err;
    EXPECT_NE(odd.err.find("orvex: ORVEX_PREFILL_CHUNK=7 is not a width this hardware can batch; using 6\n"),
              std::string::npos);
    // The whole prompt in one chunk under the ceiling, or kept at the
    // chunk when its even width would be 2 mod 4.
    RunResult whole = run({m, "-p", lp, "-n", "1"}, {{"ORVEX_PREFILL_CHUNK", "4"}});
    if (n % 4 <= 1)
        EXPECT_NE(whole.err.find("so it goes in one chunk\n"), std::string::npos) << whole.err;
    else
        EXPECT_NE(whole.err.find("which is 2 mod 4 and costs about 7% a token here; keeping the 4 chunk\n"),
                  std::string::npos)
            << whole.err;
    // A chunk above the ceiling is capped.
    RunResult big = run({m, "-p", lp, "-n", "1"}, {{"ORVEX_PREFILL_CHUNK", "100000"}});
    EXPECT_NE(big.err.find("orvex: a chunk of 100000 would cross this model's surface ceiling; capped to "),
              std::string::npos)
        << big.err;
    // One token; the switch by presence, "0" included; -q: no notes.
    RunResult one = run({m, "--bos", "-p", "", "-n", "1"});  // the begin-of-text token alone
    ASSERT_EQ(prompt_tokens(m, "", 1), 1);
    EXPECT_EQ(notes_with(one.err, "orvex: prompt "),
              std::vector<std::string>{"orvex: prompt a token at a time (it is one token)\n"});
    RunResult zero = run({m, "-p", lp, "-n", "1"}, {{"ORVEX_NO_BATCH_PREFILL", "0"}});
    EXPECT_EQ(notes_with(zero.err, "orvex: prompt "),
              std::vector<std::string>{"orvex: prompt a token at a time (ORVEX_NO_BATCH_PREFILL)\n"});
    RunResult quiet = run({m, "-p", lp, "-n", "1", "-q"});
    EXPECT_TRUE(notes_with(quiet.err, "orvex: prompt ").empty()) << quiet.err;
    // A refused model goes a token at a time and says why.
    RunResult pm = run({m, "-p", lp, "-n", "3", "--spec", "2"}, {{"ORVEX_KV_POSMAJOR", "1"}});
    EXPECT_EQ(notes_with(pm.err, "orvex: prompt "),
              std::vector<std::string>{"orvex: prompt a token at a time -- this model is not batched: a position major KV cache\n"});
    EXPECT_NE(pm.err.find("orvex: --spec off, the batched forward refuses this model (a position major KV cache)\n"),
              std::string::npos);
    EXPECT_EQ(pm.out.find("[spec k="), std::string::npos);
    // --spec with --temp: the greedy-only line, then sampling.
    RunResult t = run({m, "-p", kPrompt, "-n", "3", "--spec", "2", "--temp", "0.7"});
    EXPECT_EQ(t.status, 0);
    EXPECT_NE(t.err.find("orvex: --spec is greedy only and --temp was given; not speculating\n"), std::string::npos);
    // ORVEX_SPEC is the default of --spec; the option wins.
    RunResult env = run({m, "-p", kPrompt, "-n", "4", "-q"}, {{"ORVEX_SPEC", "2"}});
    EXPECT_NE(env.out.find("\n[spec k=2: "), std::string::npos) << env.out;
    RunResult off = run({m, "-p", kPrompt, "-n", "4", "-q", "--spec", "0"}, {{"ORVEX_SPEC", "2"}});
    EXPECT_EQ(off.out.find("[spec"), std::string::npos) << off.out;
}

// The note on a chunk the hardware cannot batch names where the width came
// from: the user's ORVEX_PREFILL_CHUNK only when it is the width kept, else
// the model's ceiling (above the user's value, or above the default) or the
// one-chunk rule (in place of the user's value, or of the default).
TEST(OrvexRunPrefill, OddWidthNoteNamesItsSource) {
    const std::string &m = arch_model("llama");
    // A prompt whose whole length is 1 mod 4, so that its one chunk is odd,
    // and longer than the default chunk of 80, which the rule then replaces.
    std::string odd;
    int n = 0;
    for (int words = 60; words < 120 && !(n > 80 && n % 4 == 1); words++) {
        odd = long_prompt(words);
        n = prompt_tokens(m, odd.c_str(), -1);
    }
    ASSERT_EQ(n % 4, 1) << n;
    ASSERT_GT(n, 80);
    // A model whose widest K slice (ORVEX_NPU_KMAX=0: a whole row) is 2064
    // wide: its ceiling is 163840 / 2064 = 79, under the default 80.
    static std::string wide;
    if (wide.empty()) {
        wide = temp_dir() + "/wide-ff.gguf";
        ModelOptions o = tiny_options("llama");
        o.n_ff = 2064;
        ASSERT_TRUE(write_tiny_model(wide, o));
    }
    const std::string lp = long_prompt(41);
    const std::string one = "orvex: one chunk of the whole prompt (" + std::to_string(n) +
                            ") is not a width this hardware can batch; using " + std::to_string(n - 1) + "\n";
    struct Case {
        const char *what;
        std::string model, prompt;
        EnvList env;
        std::string want;
    } cases[] = {
        {"the user's value kept", m, lp, {{"ORVEX_PREFILL_CHUNK", "7"}, {"ORVEX_PREFILL_ONECHUNK", "0"}},
         "orvex: ORVEX_PREFILL_CHUNK=7 is not a width this hardware can batch; using 6\n"},
        {"one chunk in place of the user's value", m, odd, {{"ORVEX_PREFILL_CHUNK", "4"}}, one},
        {"one chunk in place of the default", m, odd, {}, one},
        // ORVEX_NPU_KMAX=61 slices the 64-wide rows at 61: 163840 / 61 = 2685.
        {"the ceiling above the user's value", m, lp, {{"ORVEX_PREFILL_CHUNK", "100000"}, {"ORVEX_NPU_KMAX", "61"}},
         "orvex: this model's ceiling (2685) is not a width this hardware can batch; using 2684\n"},
        {"the ceiling under the default", wide, lp, {{"ORVEX_NPU_KMAX", "0"}},
         "orvex: this model's ceiling (79) is not a width this hardware can batch; using 78\n"},
    };
    for (const Case &c : cases) {
        RunResult r = run({c.model, "-p", c.prompt, "-n", "1"}, c.env);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        std::vector<std::string> notes;
        for (const std::string &l : notes_with(r.err, "orvex: "))
            if (l.find(" is not a width this hardware can batch; using ") != std::string::npos) notes.push_back(l);
        EXPECT_EQ(notes, std::vector<std::string>{c.want}) << c.what << "\n" << r.err;
    }
}

// Speculation in a conversation: every turn's text and the cache position
// after it are those of plain decoding.
TEST(OrvexRunPrefill, SpeculationInAConversation) {
    const Script &s = sentence();
    const std::string input = "Paris. It is the capital\nthe largest city of France.\nParis. It\n/exit\n";
    RunResult plain = run({s.path, "-i", "-n", "20"}, {}, input);
    RunResult spec = run({s.path, "-i", "-n", "20", "--spec", "5"}, {}, input);
    RunResult budget = run({s.path, "-i", "-n", "5", "--spec", "5"}, {}, input);
    RunResult budget_plain = run({s.path, "-i", "-n", "5"}, {}, input);
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(spec.status, 0);
    std::vector<std::string> tp, ts, tb, tbp;
    std::vector<Turn> a = turns_of(plain.out, &tp), b = turns_of(spec.out, &ts);
    std::vector<Turn> c = turns_of(budget.out, &tb), d = turns_of(budget_plain.out, &tbp);
    ASSERT_EQ(a.size(), 3u) << plain.out;
    ASSERT_EQ(b.size(), 3u) << spec.out;
    ASSERT_EQ(c.size(), 3u);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(ts, tp);
    EXPECT_EQ(tb, tbp);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(b[i].pos, a[i].pos) << i;
        EXPECT_EQ(b[i].tok, a[i].tok) << i;
        EXPECT_EQ(c[i].pos, d[i].pos) << i;
    }
}

// ORVEX_STAGES (the flag rule): the halfway table of the first half, then
// the final tables at release with every token stage listed; the prompt's
// batched rows in their own table.
TEST(OrvexRunStages, HalfwayAndFinalTables) {
    const std::string &m = arch_model("llama");
    const std::string lp = long_prompt(20);
    RunResult r = run({m, "-p", lp, "-n", "8", "--ignore-eos"}, {{"ORVEX_STAGES", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t first = r.err.find("\n--- the first 4 tokens ---\n");
    const size_t last = r.err.find("--- and the last 4, whose table is at the end ---\n");
    ASSERT_NE(first, std::string::npos) << r.err;
    ASSERT_NE(last, std::string::npos) << r.err;
    const std::string half = r.err.substr(first, last - first), end = r.err.substr(last);
    for (int part = 0; part < 2; part++) {
        const std::string &t = part == 0 ? half : end;
        EXPECT_NE(t.find("orvex batched stages: "), std::string::npos) << t;
        const size_t tok = t.find("orvex stages: ");
        ASSERT_NE(tok, std::string::npos) << t;
        const std::string table = t.substr(tok);
        const char *names[] = {"token embedding", "attn rmsnorm", "q k v",    "rope + kv copy", "attention",
                               "o proj",          "residual",     "ffn rmsnorm", "gate + up",  "silu * up",
                               "down",            "final rmsnorm", "output head", "quantising x"};
        for (const char *n : names) EXPECT_NE(table.find("  " + std::string(n) + " "), std::string::npos) << n;
        // The token table covers the generation only: three tokens fed in
        // the first half, five in the second (the fourth token is fed after
        // the mark, and the last one too).
        EXPECT_EQ(table.rfind(part == 0 ? "orvex stages: 3 tokens, " : "orvex stages: 5 tokens, ", 0), 0u)
            << table;
    }
    // Every line of the token table: 14 stages and the quantising line.
    const std::string table = end.substr(end.find("orvex stages: "));
    size_t lines = 0;
    for (char ch : table) lines += ch == '\n';
    EXPECT_EQ(lines, 16u) << table;
    // "0" is off under the flag rule; -q drops the halfway table.
    RunResult off = run({m, "-p", lp, "-n", "8"}, {{"ORVEX_STAGES", "0"}});
    EXPECT_EQ(off.err.find("stages"), std::string::npos) << off.err;
    RunResult q = run({m, "-p", lp, "-n", "8", "-q"}, {{"ORVEX_STAGES", "1"}});
    EXPECT_EQ(q.err.find("--- the first"), std::string::npos);
    EXPECT_NE(q.err.find("orvex stages: "), std::string::npos);
    // A budget of 1: the halfway tables come after the first token.
    RunResult one = run({m, "-p", lp, "-n", "1"}, {{"ORVEX_STAGES", "1"}});
    EXPECT_NE(one.err.find("\n--- the first 1 tokens ---\n"), std::string::npos) << one.err;
    EXPECT_NE(one.err.find("--- and the last 0, whose table is at the end ---\n"), std::string::npos);
}

// --batch-probe without an NPU: its line, status 0, no report and no hold.
TEST(OrvexRunStages, BatchProbeWithoutAnEngine) {
    RunResult r = run({sentence().path, "--batch-probe", "8", "--hold-secs", "30"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(errors_only(r.err), "");
    EXPECT_NE(r.err.find("orvex: no NPU staged; nothing to batch\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[load"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[holding"), std::string::npos);
}
