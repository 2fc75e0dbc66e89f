// The weight cache: a second run reads back exactly what the first wrote
// and never quantises; any header field that differs (width, stamp, group,
// fit, midrise, symmetric, clip) rebuilds the file; a reordered run goes
// out of step and leaves the file alone; a short write removes the file;
// paths and stamps that do not fit mean no cache; the switches that turn
// the cache off.
//
// The cache state is one per process and most switches are read at its
// first use, so every run is a child process (CacheChild.Run) that builds
// a list of tensors and dumps what it got. A run over different weight
// values of the same shapes that still yields the first run's codes has
// read them from the cache.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gguf.h"
#include "core/pool.h"
#include "npu/npuquant.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

// ---------------------------------------------------------------------------
// Helpers

struct Weight {
    std::vector<uint8_t> bytes;
    gguf_tensor_info info;
};

struct Shape { const char *name; uint32_t type; uint64_t k; uint64_t rows; };

// The tensors a run may build, by letter.
static const Shape kShapes[] = {
    {"blk.0.attn_q.weight", TT_Q8_0, 64, 16},
    {"blk.0.ffn_up.weight", TT_Q4_1, 96, 9},
    {"blk.1.attn_k.weight", TT_F32, 35, 7},
    {"output.weight", TT_F16, 128, 5},
};

static std::unique_ptr<Weight> make_weight(const Shape &s, uint64_t seed) {
    auto w = std::make_unique<Weight>();
    std::vector<float> v(s.k * s.rows);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &f : v) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        f = (float)((double)(x >> 11) / (double)(1ull << 53) * 4.0 - 2.0);
    }
    w->bytes = quantize(s.type, v.data(), v.size());
    memset(&w->info, 0, sizeof w->info);
    snprintf(w->info.name, sizeof w->info.name, "%s", s.name);
    w->info.n_dims = 2;
    w->info.extent[0] = s.k;
    w->info.extent[1] = s.rows;
    w->info.extent[2] = w->info.extent[3] = 1;
    w->info.type = s.type;
    w->info.data = w->bytes.data();
    w->info.nbytes = w->bytes.size();
    return w;
}

static std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

static bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What a tensor holds, as bytes: width, group, shape, codes, scales, sums.
static std::vector<uint8_t> tensor_bytes(const npu_tensor *t) {
    std::vector<uint8_t> b;
    auto add = [&](const void *p, size_t n) {
        b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
    };
    add(&t->int4, 4);
    add(&t->group, 8);
    add(&t->rows, 8);
    add(&t->k, 8);
    const uint64_t groups = t->group ? t->k / t->group : 1;
    add(t->codes, t->rows * npu_q_stride_t(t));
    add(t->scales, t->rows * groups * 4);
    add(t->row_sums, t->rows * 4);
    return b;
}

// One run: builds the tensors named by ORVEX_TEST_ORDER (letters into
// kShapes) over values from ORVEX_TEST_SEED, each dump to
// ORVEX_TEST_DUMP.<letter>, and prints "letter:rc:error" per tensor.
TEST(CacheChild, Run) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    orvex_threads_start(3);
    if (const char *fs = getenv("ORVEX_TEST_FSIZE")) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = (rlim_t)atoll(fs);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
    }
    if (const char *h = getenv("ORVEX_TEST_HANDED"))
        orvex_wcache_use(h, getenv("ORVEX_TEST_HANDED_STAMP"));
    const std::string order = getenv("ORVEX_TEST_ORDER");
    const uint64_t seed = strtoull(getenv("ORVEX_TEST_SEED"), nullptr, 10);
    const char *dump = getenv("ORVEX_TEST_DUMP");
    std::string out;
    for (char c : order) {
        if (c == '|') {  // hand the choice back to the environment
            orvex_wcache_use(nullptr, nullptr);
            continue;
        }
        const Shape &s = kShapes[c - 'A'];
        auto w = make_weight(s, seed * 10 + (uint64_t)(c - 'A'));
        npu_tensor t;
        int rc = npu_tensor_build(&t, &w->info);
        out += std::string(1, c) + ":" + std::to_string(rc) + ":" +
               (t.quant_error == 0.0 ? "0" : "e") + " ";
        if (rc == 0 && dump) {
            std::vector<uint8_t> b = tensor_bytes(&t);
            std::string p = std::string(dump) + "." + c;
            FILE *f = fopen(p.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
            fclose(f);
        }
        npu_tensor_free(&t);
    }
    if (getenv("ORVEX_TEST_RELEASE")) orvex_wcache_use(nullptr, nullptr);
    printf("RUN %s\n", out.c_str());
}

static EnvList clean_env(const EnvList &extra) {
    static const char *names[] = {
        "ORVEX_NPU_W4", "ORVEX_NPU_W4V", "ORVEX_NPU_W4_ONLY", "ORVEX_NPU_INT8_LAYERS",
        "ORVEX_NPU_W4_GROUP", "ORVEX_NPU_W4_GROUP_FIT", "ORVEX_NPU_W4_SYM", "ORVEX_NPU_W4_CLIP",
        "ORVEX_NPU_W4_MIDRISE", "ORVEX_NPU_RMS", "ORVEX_NPU_AWQ", "ORVEX_NPU_AWQ_MAP",
        "ORVEX_NPU_AWQ_LAYERS", "ORVEX_NPU_AWQ_ONLY", "ORVEX_AWQ_STATS", "ORVEX_W4_FILE",
        "ORVEX_NPU_CACHE", "ORVEX_NPU_CACHE_STAMP", "ORVEX_CALIB", "ORVEX_NPU_A16",
        "ORVEX_TEST_FSIZE", "ORVEX_TEST_HANDED", "ORVEX_TEST_HANDED_STAMP", "ORVEX_TEST_DUMP",
        "ORVEX_TEST_RELEASE", "ORVEX_THREADS"};
    EnvList e;
    for (const char *n : names) e.push_back({n, ORVEX_UNSET});
    // The error is measured, so a tensor read from the cache shows as one
    // with no error.
    for (auto &q : e)
        if (q.first == "ORVEX_NPU_RMS") q.second = "1";
    for (const auto &p : extra) {
        bool found = false;
        for (auto &q : e)
            if (q.first == p.first) {
                q.second = p.second;
                found = true;
            }
        if (!found) e.push_back(p);
    }
    return e;
}

struct Outcome {
    RunResult r;
    std::string line;  // the RUN line without its prefix
};

static Outcome run(const std::string &order, int seed, const EnvList &env) {
    EnvList e = env;
    e.push_back({"ORVEX_TEST_ORDER", order});
    e.push_back({"ORVEX_TEST_SEED", std::to_string(seed)});
    Outcome out;
    out.r = run_self("CacheChild.Run", clean_env(e));
    EXPECT_EQ(out.r.status, 0) << out.r.out << out.r.err;
    size_t p = out.r.out.find("RUN ");
    if (p != std::string::npos) out.line = out.r.out.substr(p + 4, out.r.out.find('\n', p) - p - 4);
    return out;
}

static std::string dump_of(const std::string &prefix, char c) {
    std::vector<uint8_t> b = read_file(prefix + "." + c);
    return std::string(b.begin(), b.end());
}

static std::string msg_reading(const std::string &p) { return "orvex: weight cache " + p + ", reading\n"; }
static std::string msg_writing(const std::string &p) { return "orvex: weight cache " + p + ", writing\n"; }
static std::string msg_rebuild(const std::string &p) {
    return "orvex: weight cache " + p + " does not match this model or this quantiser, rebuilding\n";
}
static std::string msg_step(const std::string &name) {
    return "orvex: weight cache is out of step at " + name + ", ignoring the rest of it\n";
}
static const std::string kRemoved = "orvex: the weight cache could not be written; removing it\n";

static std::string all_ok(const std::string &order, bool zero_err) {
    std::string s;
    for (char c : order) s += std::string(1, c) + ":0:" + (zero_err ? "0" : "e") + " ";
    return s;
}

// ---------------------------------------------------------------------------
// Round trip

TEST(WeightCache, SecondRunReadsWhatTheFirstWrote) {
    struct Mode { const char *what; EnvList env; };
    const Mode modes[] = {
        {"8-bit", {}},
        {"4-bit groups", {{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_GROUP", "32"}}},
        {"4-bit midrise", {{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_MIDRISE", "1"}}},
        {"4-bit clip", {{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_CLIP", "1"}, {"ORVEX_NPU_W4_GROUP", "16"}}},
    };
    int n = 0;
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        const std::string dir = temp_dir();
        const std::string path = dir + "/rt" + std::to_string(n) + ".wq";
        const std::string d1 = dir + "/rt" + std::to_string(n) + "a";
        const std::string d2 = dir + "/rt" + std::to_string(n) + "b";
        const std::string d3 = dir + "/rt" + std::to_string(n) + "c";
        n++;
        EnvList e = m.env;
        e.push_back({"ORVEX_NPU_CACHE", path});
        e.push_back({"ORVEX_NPU_CACHE_STAMP", "123:456"});
        e.push_back({"ORVEX_NPU_RMS", "1"});
        EnvList e1 = e, e2 = e;
        e1.push_back({"ORVEX_TEST_DUMP", d1});
        e2.push_back({"ORVEX_TEST_DUMP", d2});
        Outcome w = run("ABCD", 1, e1);
        EXPECT_EQ(w.r.err, msg_writing(path));
        EXPECT_EQ(w.line, all_ok("ABCD", false));
        const std::vector<uint8_t> file = read_file(path);
        ASSERT_GT(file.size(), (size_t)NPU_WCACHE_HEADER);
        EXPECT_EQ(memcmp(file.data(), "OVKQ", 4), 0);

        // Other values, same shapes: the codes still come from the cache,
        // and a tensor read from the cache has no measured error.
        Outcome r = run("ABCD", 2, e2);
        EXPECT_EQ(r.r.err, msg_reading(path));
        EXPECT_EQ(r.line, all_ok("ABCD", true));
        for (char c : std::string("ABCD")) {
            EXPECT_FALSE(dump_of(d1, c).empty());
            EXPECT_EQ(dump_of(d1, c), dump_of(d2, c)) << c;
        }
        EXPECT_EQ(read_file(path), file) << "reading leaves the file alone";

        // Without the cache those values quantise to other codes.
        EnvList e3 = m.env;
        e3.push_back({"ORVEX_TEST_DUMP", d3});
        Outcome q = run("ABCD", 2, e3);
        EXPECT_EQ(q.r.err, "");
        for (char c : std::string("ABCD")) EXPECT_NE(dump_of(d1, c), dump_of(d3, c)) << c;

        // A run that builds fewer tensors reads the matching prefix.
        Outcome p = run("AB", 2, e2);
        EXPECT_EQ(p.r.err, msg_reading(path));
        EXPECT_EQ(p.line, all_ok("AB", true));
    }
}

TEST(WeightCache, FileLayout) {
    const std::string path = temp_dir() + "/layout.wq";
    Outcome w = run("C", 1, {{"ORVEX_NPU_CACHE", path},
                         {"ORVEX_NPU_CACHE_STAMP", "st"},
                         {"ORVEX_NPU_W4", "1"},
                         {"ORVEX_NPU_W4_GROUP_FIT", "1"}});
    const std::vector<uint8_t> f = read_file(path);
    // Header, then one record: 80 + 24 bytes, 7 x 18 codes, 7 x 5 scales
    // (group 7 fitted into K 35), 7 row sums.
    ASSERT_EQ(f.size(), 88u + 104 + 7 * 18 + 7 * 5 * 4 + 7 * 4);
    auto u32 = [&](size_t o) { return f[o] | f[o + 1] << 8 | f[o + 2] << 16 | (uint32_t)f[o + 3] << 24; };
    auto u64 = [&](size_t o) { return (uint64_t)u32(o) | (uint64_t)u32(o + 4) << 32; };
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "OVKQ");
    EXPECT_EQ(u32(4), 1u);
    EXPECT_EQ(u32(8), 3u);
    EXPECT_EQ(u32(12), 4u);
    EXPECT_EQ(u64(16), 7u | 1ull << 61 | 1ull << 62);
    EXPECT_EQ(std::string((const char *)&f[24]), "st");
    for (size_t i = 26; i < 88; i++) EXPECT_EQ(f[i], 0) << i;
    EXPECT_EQ(std::string((const char *)&f[88]), "blk.1.attn_k.weight");
    for (size_t i = 88 + 19; i < 168; i++) EXPECT_EQ(f[i], 0) << i;
    EXPECT_EQ(u64(168), 7u);
    EXPECT_EQ(u64(176), 35u);
    EXPECT_EQ(u64(184), 5u);
}

// ---------------------------------------------------------------------------
// Header mismatches

TEST(WeightCache, HeaderMismatchRebuilds) {
    const std::string dir = temp_dir();
    const EnvList base = {{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_GROUP", "32"},
                          {"ORVEX_NPU_CACHE_STAMP", "100:200"}};
    const std::string master = dir + "/master.wq";
    {
        EnvList e = base;
        e.push_back({"ORVEX_NPU_CACHE", master});
        Outcome w = run("AB", 1, e);
        EXPECT_EQ(w.r.err, msg_writing(master));
    }
    const std::vector<uint8_t> written = read_file(master);
    struct Case { const char *what; EnvList change; bool matches; };
    const Case cases[] = {
        {"same", {}, true},
        {"width", {{"ORVEX_NPU_W4", ORVEX_UNSET}}, false},
        {"stamp", {{"ORVEX_NPU_CACHE_STAMP", "100:201"}}, false},
        {"no stamp", {{"ORVEX_NPU_CACHE_STAMP", ORVEX_UNSET}}, false},
        {"group", {{"ORVEX_NPU_W4_GROUP", "16"}}, false},
        // Fitting 32 into K 64 still gives 32: only the flag differs.
        {"fit", {{"ORVEX_NPU_W4_GROUP_FIT", "1"}}, false},
        {"midrise", {{"ORVEX_NPU_W4_MIDRISE", "1"}}, false},
        {"symmetric", {{"ORVEX_NPU_W4_SYM", "1"}}, false},
        {"clip", {{"ORVEX_NPU_W4_CLIP", "1"}}, false},
        {"packing", {{"ORVEX_NPU_W4", ORVEX_UNSET}, {"ORVEX_NPU_W4V", "1"}}, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/mm" + std::to_string(n++) + ".wq";
        write_temp(path.substr(dir.size() + 1), written);
        EnvList e = base;
        for (const auto &p : c.change)
            for (auto &q : e)
                if (q.first == p.first) q.second = p.second;
        for (const auto &p : c.change) {
            bool found = false;
            for (auto &q : e) found |= q.first == p.first;
            if (!found) e.push_back(p);
        }
        e.push_back({"ORVEX_NPU_CACHE", path});
        Outcome r = run("AB", 2, e);
        if (c.matches) {
            EXPECT_EQ(r.r.err, msg_reading(path));
            EXPECT_EQ(r.line, all_ok("AB", true));
            EXPECT_EQ(read_file(path), written);
        } else {
            EXPECT_EQ(r.r.err, msg_rebuild(path) + msg_writing(path));
            EXPECT_NE(read_file(path), written);
            // The rebuilt file matches its own settings.
            Outcome again = run("AB", 3, e);
            EXPECT_EQ(again.r.err, msg_reading(path));
        }
    }
}

TEST(WeightCache, ShortOrForeignFilesRebuild) {
    const std::string dir = temp_dir();
    const std::vector<std::vector<uint8_t>> files = {
        {}, {'O', 'V', 'K', 'Q'}, std::vector<uint8_t>(87, 0), std::vector<uint8_t>(200, 0x41)};
    int n = 0;
    for (const auto &bytes : files) {
        SCOPED_TRACE(bytes.size());
        const std::string path = write_temp("short" + std::to_string(n++) + ".wq", bytes);
        Outcome r = run("A", 1, {{"ORVEX_NPU_CACHE", path}});
        EXPECT_EQ(r.r.err, msg_rebuild(path) + msg_writing(path));
        EXPECT_EQ(r.line, all_ok("A", false));
    }
}

// ---------------------------------------------------------------------------
// Out of step

TEST(WeightCache, ReorderGoesOutOfStep) {
    const std::string dir = temp_dir();
    // 8-bit: the header holds the first tensor's K, so the reordered run
    // keeps A first. 4-bit groups of 32: the header is the same whichever
    // tensor comes first.
    struct Case { const char *what; EnvList env; std::string order; const char *step_at; };
    const Case cases[] = {
        {"8-bit", {}, "ACBD", "blk.1.attn_k.weight"},
        {"4-bit", {{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_GROUP", "32"}}, "BACD",
         "blk.0.ffn_up.weight"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/order" + std::to_string(n) + ".wq";
        const std::string fresh = dir + "/fresh" + std::to_string(n);
        const std::string got = dir + "/got" + std::to_string(n);
        n++;
        EnvList e = c.env;
        e.push_back({"ORVEX_NPU_CACHE", path});
        run("ABCD", 1, e);
        const std::vector<uint8_t> file = read_file(path);
        // The fresh quantisation of the second run's values.
        EnvList ef = c.env;
        ef.push_back({"ORVEX_TEST_DUMP", fresh});
        run(c.order, 2, ef);

        EnvList e2 = e;
        e2.push_back({"ORVEX_TEST_DUMP", got});
        Outcome r = run(c.order, 2, e2);
        EXPECT_EQ(r.r.err, msg_reading(path) + msg_step(c.step_at));
        std::string want;
        for (char t : c.order)
            want += std::string(1, t) + ":0:" + (t == c.order[0] && t == 'A' ? "0 " : "e ");
        EXPECT_EQ(r.line, want);
        for (char t : c.order) {
            if (t == 'A' && c.order[0] == 'A') continue;  // read before the step
            EXPECT_EQ(dump_of(got, t), dump_of(fresh, t)) << t;
        }
        EXPECT_EQ(read_file(path), file) << "the file on disk is not touched";
    }

    // A run with more tensors than the file: the extra ones quantise.
    const std::string two = dir + "/two.wq";
    run("AB", 1, {{"ORVEX_NPU_CACHE", two}});
    Outcome more = run("ABCD", 2, {{"ORVEX_NPU_CACHE", two}});
    EXPECT_EQ(more.r.err, msg_reading(two));
    EXPECT_EQ(more.line, "A:0:0 B:0:0 C:0:e D:0:e ");
}

TEST(WeightCache, DamagedRecords) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/good.wq";
    run("ABCD", 1, {{"ORVEX_NPU_CACHE", path}});
    const std::vector<uint8_t> good = read_file(path);
    const size_t rec_a = 104 + 16 * 64 + 16 * 4 + 16 * 4;  // record A's size
    const size_t b_at = NPU_WCACHE_HEADER + rec_a;
    struct Case { const char *what; std::vector<uint8_t> bytes; std::string err_tail; std::string line; };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b = good;  // a row sum of B that its codes do not add up to
        b[b_at + 104 + 9 * 96 + 9 * 4] ^= 1;
        cases.push_back({"row sum", b, msg_step("blk.0.ffn_up.weight"), "A:0:0 B:0:e C:0:e D:0:e "});
    }
    {
        std::vector<uint8_t> b = good;  // a code of -128
        b[b_at + 104 + 5] = 0x80;
        cases.push_back({"code -128", b, msg_step("blk.0.ffn_up.weight"), "A:0:0 B:0:e C:0:e D:0:e "});
    }
    {
        std::vector<uint8_t> b = good;  // B's K field
        b[b_at + 88] ^= 2;
        cases.push_back({"shape", b, msg_step("blk.0.ffn_up.weight"), "A:0:0 B:0:e C:0:e D:0:e "});
    }
    {
        std::vector<uint8_t> b = good;  // B's name, one byte past its end
        b[b_at + 19] = 'x';
        cases.push_back({"name", b, msg_step("blk.0.ffn_up.weight"), "A:0:0 B:0:e C:0:e D:0:e "});
    }
    {
        std::vector<uint8_t> b(good.begin(), good.begin() + b_at + 104 + 10);  // cut inside B
        cases.push_back({"cut", b, "", "A:0:0 B:0:e C:0:e D:0:e "});
    }
    {
        std::vector<uint8_t> b(good.begin(), good.begin() + b_at + 50);  // cut inside B's head
        cases.push_back({"cut head", b, "", "A:0:0 B:0:e C:0:e D:0:e "});
    }
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = write_temp("dmg" + std::to_string(n++) + ".wq", c.bytes);
        Outcome r = run("ABCD", 2, {{"ORVEX_NPU_CACHE", p}, {"ORVEX_NPU_RMS", "1"}});
        EXPECT_EQ(r.r.err, msg_reading(p) + c.err_tail);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(read_file(p), c.bytes);
    }
}

// ---------------------------------------------------------------------------
// Write failures

TEST(WeightCache, ShortWriteRemovesTheFile) {
    const std::string dir = temp_dir();
    struct Case { const char *limit; std::string err_tail; };
    // Header 88 bytes; record A 1256, record B 1040 bytes.
    const Case cases[] = {
        {"300", kRemoved},   // the first record does not fit
        {"2000", kRemoved},  // the second one does not
        {"50", ""},          // not even the header: no cache, no message
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        const std::string path = dir + "/full" + std::to_string(n++) + ".wq";
        Outcome r = run("ABCD", 1, {{"ORVEX_NPU_CACHE", path}, {"ORVEX_TEST_FSIZE", c.limit}});
        EXPECT_EQ(r.line, all_ok("ABCD", false));
        if (c.err_tail.empty()) EXPECT_EQ(r.r.err, "");
        else EXPECT_EQ(r.r.err, msg_writing(path) + c.err_tail);
        EXPECT_FALSE(exists(path));
    }
}

TEST(WeightCache, UnwritablePath) {
    const std::string dir = temp_dir();
    const std::string nodir = dir + "/no/such/dir/x.wq";
    Outcome r = run("ABCD", 1, {{"ORVEX_NPU_CACHE", nodir}});
    EXPECT_EQ(r.r.err, "orvex: cannot write the weight cache " + nodir + "\n");
    EXPECT_EQ(r.line, all_ok("ABCD", false));
    // A directory is neither read nor written.
    Outcome d = run("A", 1, {{"ORVEX_NPU_CACHE", dir}});
    EXPECT_EQ(d.r.err, "orvex: cannot write the weight cache " + dir + "\n");
}

// ---------------------------------------------------------------------------
// Choices: handed paths, the environment, and what turns the cache off

TEST(WeightCache, HandedPath) {
    const std::string dir = temp_dir();
    const std::string tower = dir + "/tower.wq", text = dir + "/text.wq";
    const EnvList hand = {{"ORVEX_TEST_HANDED", tower}, {"ORVEX_TEST_HANDED_STAMP", "t1"},
                          {"ORVEX_TEST_RELEASE", "1"}, {"ORVEX_NPU_RMS", "1"}};
    Outcome w = run("AB", 1, hand);
    EXPECT_EQ(w.r.err, msg_writing(tower));
    Outcome r = run("AB", 2, hand);
    EXPECT_EQ(r.r.err, msg_reading(tower));
    EXPECT_EQ(r.line, all_ok("AB", true));

    // The handed choice ends at (NULL, NULL); the environment decides the
    // rest of the run.
    EnvList both = hand;
    both.push_back({"ORVEX_NPU_CACHE", text});
    Outcome m = run("AB|CD", 2, both);
    EXPECT_EQ(m.r.err, msg_reading(tower) + msg_writing(text));
    EXPECT_EQ(m.line, "A:0:0 B:0:0 C:0:e D:0:e ");
    Outcome m2 = run("CD", 3, {{"ORVEX_NPU_CACHE", text}, {"ORVEX_NPU_RMS", "1"}});
    EXPECT_EQ(m2.r.err, msg_reading(text));
    EXPECT_EQ(m2.line, all_ok("CD", true));

    // A handed stamp is part of the header.
    EnvList other = hand;
    other[1].second = "t2";
    Outcome s = run("AB", 2, other);
    EXPECT_EQ(s.r.err, msg_rebuild(tower) + msg_writing(tower));
}

TEST(WeightCache, TooLongMeansNoCache) {
    const std::string dir = temp_dir();
    const std::string long_path = dir + "/" + std::string(600, 'p');
    // A path of exactly 511 bytes, through directories of legal name length.
    std::string sub = dir;
    while (511 - sub.size() - 1 > 200) {
        sub += "/" + std::string(200, 'd');
        mkdir(sub.c_str(), 0755);
    }
    const std::string fits_path = sub + "/" + std::string(511 - sub.size() - 1, 'q');
    const std::string path = dir + "/stamp.wq";
    const std::string path_msg = "orvex: weight cache path longer than 511 bytes, not using a cache\n";
    const std::string stamp_msg = "orvex: weight cache stamp longer than 63 bytes, not using a cache\n";
    struct Case { const char *what; EnvList env; std::string err; std::string file; };
    const Case cases[] = {
        {"env path", {{"ORVEX_NPU_CACHE", long_path}}, path_msg, ""},
        {"handed path", {{"ORVEX_TEST_HANDED", long_path}}, path_msg, ""},
        {"env stamp", {{"ORVEX_NPU_CACHE", path}, {"ORVEX_NPU_CACHE_STAMP", std::string(70, 's')}},
         stamp_msg, path},
        {"handed stamp", {{"ORVEX_TEST_HANDED", path}, {"ORVEX_TEST_HANDED_STAMP", std::string(64, 's')}},
         stamp_msg, path},
        {"stamp of 63", {{"ORVEX_NPU_CACHE", path}, {"ORVEX_NPU_CACHE_STAMP", std::string(63, 's')}},
         msg_writing(path), ""},
        {"path of 511", {{"ORVEX_NPU_CACHE", fits_path}}, msg_writing(fits_path), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        Outcome r = run("AB", 1, c.env);
        EXPECT_EQ(r.r.err, c.err);
        EXPECT_EQ(r.line, all_ok("AB", false));
        if (!c.file.empty()) {
            EXPECT_FALSE(exists(c.file));
        }
        // A cut path must not have named some other file either.
        EXPECT_FALSE(exists(long_path.substr(0, 511)));
    }
    EXPECT_TRUE(exists(fits_path));
}

TEST(WeightCache, SwitchesThatTurnItOff) {
    const std::string dir = temp_dir();
    const std::string mixed =
        "orvex: the weight cache is off -- this model mixes widths and the cache header describes one\n";
    std::vector<uint8_t> stats;
    for (const Shape &s : kShapes) {
        std::vector<uint8_t> rec(80, 0);
        memcpy(rec.data(), s.name, strlen(s.name));
        for (int i = 0; i < 8; i++) rec.push_back((uint8_t)(s.k >> (8 * i)));
        for (uint64_t j = 0; j < s.k; j++) {
            double v = 1.0 + (double)j;
            uint8_t b[8];
            memcpy(b, &v, 8);
            rec.insert(rec.end(), b, b + 8);
        }
        stats.insert(stats.end(), rec.begin(), rec.end());
    }
    const std::string stats_path = write_temp("all.awq", stats);
    struct Case { const char *what; EnvList env; std::string err; };
    const std::string w4miss = "w4file: %s NOT in the file, using the built-in quantiser\n";
    std::string w4err;
    for (const char *n : {"blk.0.attn_q.weight", "blk.0.ffn_up.weight"}) {
        char buf[200];
        snprintf(buf, sizeof buf, w4miss.c_str(), n);
        w4err += buf;
    }
    const Case cases[] = {
        {"int8 layers", {{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_INT8_LAYERS", "0"}}, mixed},
        {"w4 only", {{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_ONLY", "ffn"}}, mixed},
        {"int8 layers, 8-bit", {{"ORVEX_NPU_INT8_LAYERS", "0-9"}}, mixed},
        {"w4 file", {{"ORVEX_W4_FILE", dir + "/none.bin"}}, w4err},
        {"awq", {{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_AWQ", "0.5"}, {"ORVEX_AWQ_STATS", stats_path}}, ""},
        {"empty path", {{"ORVEX_NPU_CACHE", ""}}, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/off" + std::to_string(n++) + ".wq";
        EnvList e = c.env;
        bool has_path = false;
        for (const auto &p : e) has_path |= p.first == "ORVEX_NPU_CACHE";
        if (!has_path) e.push_back({"ORVEX_NPU_CACHE", path});
        Outcome r = run("AB", 1, e);
        EXPECT_EQ(r.r.err, c.err);
        EXPECT_EQ(r.line, all_ok("AB", false));
        EXPECT_FALSE(exists(path));
    }
}

// A declined AWQ tensor reads the cache and appends to one being
// written; a tensor with factors does neither.
TEST(WeightCache, AwqAndTheCache) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/awq.wq";
    std::vector<uint8_t> stats(80, 0);
    memcpy(stats.data(), kShapes[1].name, strlen(kShapes[1].name));
    for (int i = 0; i < 8; i++) stats.push_back((uint8_t)(kShapes[1].k >> (8 * i)));
    for (uint64_t j = 0; j < kShapes[1].k; j++) {
        double v = 0.5 + (double)(j % 5);
        uint8_t b[8];
        memcpy(b, &v, 8);
        stats.insert(stats.end(), b, b + 8);
    }
    const std::string sp = write_temp("b.awq", stats);
    // Only B has statistics: A (plain) opens the cache, B carries factors
    // and is left out, C is declined and written.
    const EnvList e = {{"ORVEX_NPU_CACHE", path}, {"ORVEX_NPU_W4", "1"},
                       {"ORVEX_NPU_AWQ_MAP", "ffn=0.5,attn_k=0.5"}, {"ORVEX_AWQ_STATS", sp}};
    Outcome w = run("ABC", 1, e);
    EXPECT_NE(w.r.err.find(msg_writing(path)), std::string::npos) << w.r.err;
    const std::vector<uint8_t> f = read_file(path);
    const size_t rec_a = 104 + 16 * 32 + 16 * 4 + 16 * 4;
    const size_t rec_c = 104 + 7 * 18 + 7 * 4 + 7 * 4;
    ASSERT_EQ(f.size(), 88 + rec_a + rec_c);
    EXPECT_EQ(std::string((const char *)&f[88 + rec_a]), "blk.1.attn_k.weight");

    // The declined tensor reads its record back: a second run stays in step
    // past it and reads every later tensor (D) from the cache too.
    const std::string path2 = dir + "/awq2.wq";
    EnvList e1 = {{"ORVEX_NPU_CACHE", path2}, {"ORVEX_NPU_W4", "1"},
                  {"ORVEX_NPU_AWQ_MAP", "ffn=0.5,attn_k=0.5"}, {"ORVEX_AWQ_STATS", sp}};
    EnvList e2 = e1;
    const std::string d1 = dir + "/first", d2 = dir + "/second";
    e1.push_back({"ORVEX_TEST_DUMP", d1});
    e2.push_back({"ORVEX_TEST_DUMP", d2});
    Outcome first = run("ABCD", 1, e1);
    EXPECT_NE(first.r.err.find(msg_writing(path2)), std::string::npos) << first.r.err;
    const std::vector<uint8_t> written = read_file(path2);
    Outcome second = run("ABCD", 1, e2);
    EXPECT_NE(second.r.err.find(msg_reading(path2)), std::string::npos) << second.r.err;
    EXPECT_EQ(second.r.err.find("out of step"), std::string::npos) << second.r.err;
    EXPECT_EQ(read_file(path2), written);
    // A tensor read from the cache has no measured error: all but B (its
    // factors keep it out of the cache) came from the file.
    EXPECT_EQ(first.line, all_ok("ABCD", false));
    EXPECT_EQ(second.line, "A:0:0 B:0:e C:0:0 D:0:0 ");
    for (char c : std::string("ABCD")) EXPECT_EQ(dump_of(d2, c), dump_of(d1, c)) << c;
}
