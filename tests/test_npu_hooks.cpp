// The register-stream developer hooks: the per-word override list, the
// merge of a reference stream, the replacement by a reference stream with
// its enable trailer, the reference stream's shape, their standard-output
// lines and the exit status 2 on an unreadable or empty reference. Each case
// builds its stream in a child process, which prints the words; the parent
// compares them with the stream of a child without hooks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/job.h"
#include "support/testutil.h"

using namespace orvex_test;

// Every switch of the modules job and regcmd; children start with all unset.
static const char *const k_switches[] = {
    "ORVEX_M_AXIS",       "ORVEX_CBUF_W1_BANK",  "ORVEX_CBUF_W0_END",   "ORVEX_CBUF_W0_DATA", "ORVEX_CBUF_WINDOW",
    "ORVEX_FP16_WINDOW",  "ORVEX_CNA_1098",      "ORVEX_WIDE8",         "ORVEX_W4_NO_DPU",    "ORVEX_W4_F16DPU",
    "ORVEX_W4_RDMA_MASK", "ORVEX_W4_BITPAT",     "ORVEX_W4_PAIRED",     "ORVEX_W4_301C",      "ORVEX_OUT_OFF",
    "ORVEX_DPU_4030",     "ORVEX_DPU_4038",      "ORVEX_DPU_406C",      "ORVEX_DPU_4070",     "ORVEX_DPU_40B8",
    "ORVEX_VENDOR_STREAM", "ORVEX_VENDOR_TRAILER", "ORVEX_VENDOR_MERGE", "ORVEX_MERGE_UNITS", "ORVEX_OVERRIDE",
    "ORVEX_COEF_C",       "ORVEX_COEF_ELEMS",    "ORVEX_NO_LIFT",       "ORVEX_ACC_A",        "ORVEX_NO_KALIGN",
    "ORVEX_A8_STRIDE1",   "ORVEX_ENTRY_ATOMICS", "ORVEX_A_LAYOUT",      "ORVEX_A_GRAN",       "ORVEX_NPU_PLAIN",
};

// Entries in extra are meant to take effect on top of the cleared list, so a test sets just the
// switches it is about and the rest stay unset, whatever the shell that started the tests had
// exported.
static EnvList clean_env(const EnvList &extra = {}) {
    return unset_env(std::vector<const char *>(std::begin(k_switches), std::end(k_switches)), extra);
}

// ---------------------------------------------------------------------------
// Words and reference files

static uint64_t word(uint32_t unit, uint32_t reg, uint32_t value) {
    // The unit sits in bits 48 to 63, the value in bits 16 to 47 and the register in the low 16,
    // so word(CNA, 0x1060, 5) is 0x0201000000051060. The casts to 64 bits must come before the
    // shifts. Nothing is masked, so reg has to stay below 0x10000 or it would run into the value.
    return (uint64_t)unit << 48 | (uint64_t)value << 16 | reg;
}
static uint32_t reg_of(uint64_t w) { return (uint32_t)(w & 0xffff); }
// The shift leaves the unit above bit 31, and the cast to 32 bits drops it.
static uint32_t value_of(uint64_t w) { return (uint32_t)(w >> 16); }

// The unit codes most of the cases use. The enum is unscoped so that the names pass straight into
// word() as integers.
enum { CNA = 0x0201, CORE = 0x0801, DPU = 0x1001, RDMA = 0x2001 };

// Each word is written low byte first whatever the host's byte order: 0x0201000000051060 becomes
// 60 10 05 00 00 00 01 02.
static std::vector<uint8_t> file_bytes(const std::vector<uint64_t> &words) {
    std::vector<uint8_t> b;
    for (uint64_t w : words)
        for (int i = 0; i < 8; i++) b.push_back((uint8_t)(w >> (8 * i)));
    return b;
}

// Returns the path, which the tests then pass to the child as the value of a hook variable.
static std::string write_words(const std::string &name, const std::vector<uint64_t> &words) {
    return write_temp(name, file_bytes(words));
}

// ---------------------------------------------------------------------------
// The child: builds one stream and prints its words.

// Descriptors by number: 0 an int8 slice as staging makes it (m 1, k 904,
// n 1001), 1 an int4 slice (k 1001, n 70, window 1) batched four rows wide.
static orvex_mm_desc child_desc(int which) {
    // Fields not set below stay zero because of the memset. The four addresses of a descriptor
    // differ from each other and from those of the other one, so a test can tell from a word's
    // value which address was put there.
    orvex_mm_desc d;
    memset(&d, 0, sizeof d);
    d.in_scale = d.w_scale = d.out_scale = 1.0f;
    d.in_zero = d.coef_zero = 128;
    d.wide_out = 1;
    if (which == 1) {
        d.shape = {4, 1001, 70, 1, 2};
        d.cbuf_window = 1;
        d.in_addr = 0x11110000;
        d.w_addr = 0x22220000;
        d.out_addr = 0x33330000;
        d.coef_addr = 0x44440000;
    } else {
        d.shape = {1, 904, 1001, 0, 0};
        d.in_addr = 0x1000a000;
        d.w_addr = 0x2000b000;
        d.out_addr = 0x3000c000;
        d.coef_addr = 0x4000d000;
    }
    return d;
}

// run_emit parses exactly this format, the count in decimal and the words in hex, so the two must
// change together.
static void print_stream(const uint64_t *words, uint64_t count) {
    printf("COUNT %llu\n", (unsigned long long)count);
    for (uint64_t i = 0; i < count; i++) printf("W %016llx\n", (unsigned long long)words[i]);
}

// ORVEX_T_DESC picks the descriptor, ORVEX_T_CAP the capacity (512);
// ORVEX_T_MODE "twice" builds a second stream after replacing the merge file
// with the one named by ORVEX_T_NEXT, "shape" reads the reference shape.
TEST(HooksChild, Emit) {
    // In an ordinary run of the test program this case skips itself. It does its work only when
    // run_emit starts the program again with this one test selected.
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    const char *mode = getenv("ORVEX_T_MODE");
    if (mode && !strcmp(mode, "shape")) {
        // Recognisable start values: if the call leaves its outputs alone they are printed
        // unchanged, as 57005, 48879 and 65261.
        uint32_t k = 0xdead, n = 0xbeef;
        uint64_t wb = 0xfeed;
        int32_t r = orvex_vendor_stream_shape(&k, &n, &wb);
        printf("SHAPE %d %u %u %llu\n", r, k, n, (unsigned long long)wb);
        // Null outputs must be accepted, and the return value must be the same as with real ones.
        printf("NULLS %d\n", orvex_vendor_stream_shape(nullptr, nullptr, nullptr));
        return;
    }
    const char *dv = getenv("ORVEX_T_DESC");
    const char *cv = getenv("ORVEX_T_CAP");
    orvex_mm_desc d = child_desc(dv ? atoi(dv) : 0);
    uint64_t cap = cv ? strtoull(cv, nullptr, 10) : 512;
    // The buffer is one word longer than the capacity passed on, so data() points at real storage
    // even for a capacity of 0.
    std::vector<uint64_t> words(cap + 1, 0);
    uint64_t n = orvex_emit_job(&d, words.data(), cap);
    print_stream(words.data(), n);
    if (mode && !strcmp(mode, "twice")) {
        // The rename puts the second reference under the path the hook already knows, so the
        // environment does not change between the two streams. This mode needs both variables set.
        ASSERT_EQ(rename(getenv("ORVEX_T_NEXT"), getenv("ORVEX_VENDOR_MERGE")), 0);
        n = orvex_emit_job(&d, words.data(), cap);
        print_stream(words.data(), n);
    }
}

// What the parent recovers from one child. The status starts at -1 so that a result never filled
// in cannot pass for a clean exit.
struct Emitted {
    int status = -1;
    std::vector<uint64_t> counts;             // one per stream built
    std::vector<uint64_t> words;              // the last stream's words
    std::vector<std::string> lines;           // the hooks' standard-output lines
    std::string err;
};

// Starts this program again as a child with the given hooks and sorts its standard output by line
// prefix. The hook variables come from env; the descriptor, capacity and mode travel in the
// ORVEX_T_ variables that HooksChild.Emit reads.
static Emitted run_emit(const EnvList &env, int desc = 0, uint64_t cap = 512, const char *mode = nullptr) {
    EnvList e = env;
    e.push_back({"ORVEX_T_DESC", std::to_string(desc)});
    e.push_back({"ORVEX_T_CAP", std::to_string(cap)});
    // Without a mode the variable is explicitly unset, so a value left in the parent's own
    // environment cannot select one.
    e.push_back({"ORVEX_T_MODE", mode ? mode : ORVEX_UNSET});
    RunResult r = run_self("HooksChild.Emit", clean_env(e));
    Emitted out;
    out.status = r.status;
    out.err = r.err;
    size_t p = 0;
    while (p < r.out.size()) {
        size_t q = r.out.find('\n', p);
        // A last line without a newline still counts as a line.
        if (q == std::string::npos) q = r.out.size();
        std::string line = r.out.substr(p, q - p);
        p = q + 1;
        if (line.rfind("COUNT ", 0) == 0) {
            out.counts.push_back(strtoull(line.c_str() + 6, nullptr, 10));
            // Each COUNT starts a new stream, so after "twice" counts has two entries while words
            // holds only the second stream.
            out.words.clear();
        } else if (line.rfind("W ", 0) == 0) {
            out.words.push_back(strtoull(line.c_str() + 2, nullptr, 16));
        } else if (line.rfind("REGISTER STREAM: ", 0) == 0 || line.rfind("MERGE: ", 0) == 0 ||
                   line.rfind("  + ", 0) == 0 || line.rfind("SHAPE ", 0) == 0 || line.rfind("NULLS ", 0) == 0) {
            // Lines with other prefixes, such as the test framework's own progress output, are
            // dropped. A hook message with a new prefix has to be added to the condition above, or
            // the checks on lines will not see it.
            out.lines.push_back(line);
        }
    }
    return out;
}

// The stream of a descriptor without any hook.
static std::vector<uint64_t> baseline(int desc = 0) {
    // Kept for the life of the process, so each descriptor costs one hook-free child however many
    // tests compare against it.
    static std::map<int, std::vector<uint64_t>> kept;
    auto it = kept.find(desc);
    if (it != kept.end()) return it->second;
    Emitted e = run_emit({}, desc);
    // The function returns a value, so it has to use EXPECT: the ASSERT macros can only be used
    // where a plain return is allowed.
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(e.lines.empty());
    EXPECT_EQ(e.counts.size(), 1u);
    // These lengths are relied on elsewhere: the merge cases with capacities 143 and 144 are a
    // full stream and one with a single free place.
    EXPECT_EQ(e.words.size(), desc == 1 ? 148u : 143u);
    kept[desc] = e.words;
    return e.words;
}

// Finds the first word with this register, whatever its unit, and returns the size of the stream
// if there is none. Callers that index with the result directly need a register that the baseline
// contains.
static size_t index_of(const std::vector<uint64_t> &s, uint32_t reg) {
    for (size_t i = 0; i < s.size(); i++)
        if (reg_of(s[i]) == reg) return i;
    return s.size();
}

static void expect_words(const std::vector<uint64_t> &got, const std::vector<uint64_t> &want) {
    // The sizes must agree before the loop, which indexes both vectors. A failure here leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "word " << i << std::hex << ": got " << got[i] << ", want " << want[i];
}

// ---------------------------------------------------------------------------
// Override list

TEST(HooksOverride, ParsingRules) {
    // Each list is tried in a child of its own. The expected stream is the baseline with the
    // listed values put in, so a word changed by mistake shows up as well as one that was missed.
    struct Case {
        const char *list;
        std::map<uint32_t, uint32_t> values;  // register -> value in every word of it
    };
    // Entries are taken from left to right up to the first malformed one; those before it stay in
    // force and those after it are ignored. Runs of commas and spaces between entries are skipped.
    // 4116 and octal 010024 are both 0x1014. 0x11014 must match nothing, which it would not if the
    // number were cut to its low 16 bits.
    const Case cases[] = {
        {"0x1014=3, 0x4084=0x2", {{0x1014, 3}, {0x4084, 2}}},
        {"0x1014=3;0x4084=0x2", {{0x1014, 3}}},         // another separator ends the list
        {"0x1014=3,0x1014=5", {{0x1014, 5}}},           // the later entry wins
        {"0x1014=3,0x1014=5;0x1014=9", {{0x1014, 5}}},
        {" ,, 0x1014=3 , ,0x4084=2 ,,", {{0x1014, 3}, {0x4084, 2}}},
        {"0x1014 =3,0x4084=2", {}},                     // no "=" after the number
        {"=3,0x4084=2", {}},                            // no number before the "="
        {"0x1014=,0x4084=2", {}},                       // no number after it
        {"0x1014", {}},
        {"0x1014=3,junk,0x4084=2", {{0x1014, 3}}},
        {"0x1014=3\t0x4084=2", {{0x1014, 3}}},
        {"4116=7", {{0x1014, 7}}},                      // decimal
        {"010024=7", {{0x1014, 7}}},                    // octal
        {"0x1014=0x1ffffffff", {{0x1014, 0xffffffff}}},  // the low 32 bits
        {"0x11014=3", {}},                              // not a register of the stream
        {"0x1038=0x99", {{0x1038, 0x99}}},              // both words of the register
        {"0x4018=0x12345678,0x1008=0x1f", {{0x4018, 0x12345678}, {0x1008, 0x1f}}},
        {"", {}},
    };
    std::vector<uint64_t> base = baseline();
    ASSERT_EQ(base.size(), 143u);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("ORVEX_OVERRIDE=") + c.list);
        Emitted e = run_emit({{"ORVEX_OVERRIDE", c.list}});
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_TRUE(e.lines.empty());
        std::vector<uint64_t> want = base;
        // Every word with a listed register gets the new value, not just the first, because 0x1038
        // occurs twice in the stream. The unit is kept.
        for (uint64_t &w : want) {
            auto it = c.values.find(reg_of(w));
            if (it != c.values.end()) w = word((uint32_t)(w >> 48), reg_of(w), it->second);
        }
        expect_words(e.words, want);
    }
}

// The override is applied as words are written, so a merged word keeps the
// reference's value.
TEST(HooksOverride, MergedWordsKeepTheirValues) {
    std::vector<uint64_t> base = baseline();
    std::string ref = write_words("merge_1060.bin", {word(CNA, 0x1060, 5)});
    // 0x1060 is in both the override list and the reference and must end as the reference's 5.
    // 0x1064 is only in the list and shows that the override was active in the same run.
    Emitted e = run_emit({{"ORVEX_OVERRIDE", "0x1060=7,0x1064=8"}, {"ORVEX_VENDOR_MERGE", ref}});
    ASSERT_EQ(e.status, 0) << e.err;
    std::vector<uint64_t> want = base;
    want[index_of(want, 0x1060)] = word(CNA, 0x1060, 5);
    want[index_of(want, 0x1064)] = word(CNA, 0x1064, 8);
    expect_words(e.words, want);
}

// ---------------------------------------------------------------------------
// Merge

struct MergeCase {
    const char *name;
    std::vector<uint64_t> ref;
    // An empty string is not the same as unset: it sets the filter to no units at all, so nothing
    // is merged.
    const char *units;  // ORVEX_MERGE_UNITS, nullptr = unset
    uint64_t cap;
    // Expected: registers replaced by reference words, words inserted
    // before the CNA enable word (in order), and the counts.
    std::vector<uint64_t> replaced;
    std::vector<uint64_t> inserted;
    // Counts reference words that changed a word already in the stream, including one inserted
    // earlier by the same reference. Words equal to what is there and words for address registers
    // do not count. With 0x1060 given as 5 and then 6 the count is 2; with the new 0x10f0 given
    // twice, one is inserted and one applied.
    size_t applied;
};

TEST(HooksMerge, AppliedInsertedAndFiltered) {
    std::vector<uint64_t> base = baseline();
    // The first 512 words name an address register, which the merge leaves alone, so the result
    // shows a change only if the 513th word is read.
    std::vector<uint64_t> many(512, word(CNA, 0x1088, 1));
    many.push_back(word(CNA, 0x1060, 5));  // past the 512 words read
    // Words are matched by register alone, so a DPU word for 0x1060 replaces the CNA word, unit
    // included. The units filter goes by the register's leading hex digit: "14" lets 0x1060 and
    // 0x4084 through and holds back 0x5034. With capacity 144 and a baseline of 143 words, 0x10f0
    // takes the last place, 0x10f4 and 0x10f8 are dropped, and 0x1060 is still applied since a
    // replacement needs no room.
    const MergeCase cases[] = {
        {"an address only", {word(CNA, 0x1088, 0x5555)}, nullptr, 512, {}, {}, 0},
        {"one present, one new", {word(CNA, 0x1060, 5), word(CNA, 0x10f0, 9)}, nullptr, 512,
         {word(CNA, 0x1060, 5)}, {word(CNA, 0x10f0, 9)}, 1},
        {"an equal word", {word(CNA, 0x1014, 9)}, nullptr, 512, {word(CNA, 0x1014, 9)}, {}, 0},
        {"the task's addresses stay",
         {word(CNA, 0x1110, 1), word(DPU, 0x4018, 2), word(RDMA, 0x5020, 3), word(RDMA, 0x5024, 4),
          word(CNA, 0x1088, 5)},
         nullptr, 512, {}, {}, 0},
        {"the whole word, unit included", {word(DPU, 0x1060, 0)}, nullptr, 512, {word(DPU, 0x1060, 0)}, {}, 1},
        {"inserts keep the file's order",
         {word(CNA, 0x10f0, 1), word(DPU, 0x41f0, 2), word(CNA, 0x10f4, 3)}, nullptr, 512, {},
         {word(CNA, 0x10f0, 1), word(DPU, 0x41f0, 2), word(CNA, 0x10f4, 3)}, 0},
        {"a full stream drops new registers",
         {word(CNA, 0x10f0, 1), word(CNA, 0x10f4, 2), word(CNA, 0x10f8, 3), word(CNA, 0x1060, 5)}, nullptr, 144,
         {word(CNA, 0x1060, 5)}, {word(CNA, 0x10f0, 1)}, 1},
        {"a full stream from the start", {word(CNA, 0x10f0, 1), word(DPU, 0x4084, 2)}, nullptr, 143,
         {word(DPU, 0x4084, 2)}, {}, 1},
        {"a register twice", {word(CNA, 0x1060, 5), word(CNA, 0x1060, 6)}, nullptr, 512, {word(CNA, 0x1060, 6)}, {}, 2},
        {"a new register twice", {word(CNA, 0x10f0, 1), word(CNA, 0x10f0, 2)}, nullptr, 512, {},
         {word(CNA, 0x10f0, 2)}, 1},
        {"at most 512 words", many, nullptr, 512, {}, {}, 0},
        {"units 4",
         {word(CNA, 0x1060, 5), word(DPU, 0x4084, 2), word(RDMA, 0x5034, 0x4c), word(CORE, 0x30f0, 1)}, "4", 512,
         {word(DPU, 0x4084, 2)}, {}, 1},
        {"units 14",
         {word(CNA, 0x1060, 5), word(DPU, 0x4084, 2), word(RDMA, 0x5034, 7), word(CNA, 0x10f0, 1)}, "14", 512,
         {word(CNA, 0x1060, 5), word(DPU, 0x4084, 2)}, {word(CNA, 0x10f0, 1)}, 2},
        {"units 5", {word(CNA, 0x1060, 5), word(RDMA, 0x5034, 7)}, "5", 512, {word(RDMA, 0x5034, 7)}, {}, 1},
        {"units empty", {word(CNA, 0x1060, 5)}, "", 512, {}, {}, 0},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The same file name is rewritten for each case; the child has finished before the next
        // case overwrites it.
        std::string ref = write_words("merge.bin", c.ref);
        EnvList env = {{"ORVEX_VENDOR_MERGE", ref}};
        if (c.units) env.push_back({"ORVEX_MERGE_UNITS", c.units});
        Emitted e = run_emit(env, 0, c.cap);
        ASSERT_EQ(e.status, 0) << e.err;

        std::vector<uint64_t> want = base;
        for (uint64_t w : c.replaced) {
            size_t i = index_of(want, reg_of(w));
            if (i == want.size()) continue;  // an inserted register
            want[i] = w;
        }
        // New registers go in front of the CNA enable word 0x1008, not at the end, so the enable
        // words still come last.
        size_t at = index_of(want, 0x1008);
        want.insert(want.begin() + at, c.inserted.begin(), c.inserted.end());
        expect_words(e.words, want);

        // The units line comes first and only when the filter variable is set, even if it is
        // empty. The final number is the length after insertion: "units 14" gives 2 applied, 1
        // inserted and 144 entries out.
        std::vector<std::string> lines;
        if (c.units) lines.push_back(std::string("MERGE: units ") + c.units + " only");
        lines.push_back("MERGE: " + std::to_string(c.applied) + " vendor values applied, " +
                        std::to_string(c.inserted.size()) + " registers inserted, " + std::to_string(want.size()) +
                        " entries out");
        EXPECT_EQ(e.lines, lines);
    }
}

// The insertion point of a wider stream is its CNA enable word as well.
TEST(HooksMerge, Int4StreamInsertsBeforeTheEnableWords) {
    std::vector<uint64_t> base = baseline(1);
    ASSERT_EQ(base.size(), 148u);
    // The new register comes first in the file and the known one second, so the file's order does
    // not decide which word is inserted and which is replaced.
    std::string ref = write_words("merge4.bin", {word(0x0401, 0x2830, 1), word(0x0401, 0x2818, 0)});
    Emitted e = run_emit({{"ORVEX_VENDOR_MERGE", ref}}, 1);
    ASSERT_EQ(e.status, 0) << e.err;
    std::vector<uint64_t> want = base;
    want[index_of(want, 0x2818)] = word(0x0401, 0x2818, 0);
    // Position 144 of 148 is the first of the four words that end this stream. The replacement
    // above does not shift it, as it keeps the length.
    want.insert(want.begin() + 144, word(0x0401, 0x2830, 1));
    expect_words(e.words, want);
    ASSERT_EQ(e.lines.size(), 1u);
    EXPECT_EQ(e.lines[0], "MERGE: 1 vendor values applied, 1 registers inserted, 149 entries out");
}

// A trailing part of a word is not read.
TEST(HooksMerge, PartialLastWord) {
    std::vector<uint64_t> base = baseline();
    // One whole word and two more bytes, ten in total: the word must be applied and the rest
    // ignored without an error.
    std::vector<uint8_t> bytes = file_bytes({word(CNA, 0x1060, 5)});
    bytes.push_back(0x11);
    bytes.push_back(0x22);
    std::string ref = write_temp("merge_partial.bin", bytes);
    Emitted e = run_emit({{"ORVEX_VENDOR_MERGE", ref}});
    ASSERT_EQ(e.status, 0) << e.err;
    std::vector<uint64_t> want = base;
    want[index_of(want, 0x1060)] = word(CNA, 0x1060, 5);
    expect_words(e.words, want);
}

// The reference is read again for every stream.
TEST(HooksMerge, ReadAgainForEveryStream) {
    std::vector<uint64_t> base = baseline();
    std::string ref = write_words("merge_first.bin", {word(CNA, 0x1060, 5)});
    std::string next = write_words("merge_next.bin", {word(CNA, 0x1064, 6)});
    Emitted e = run_emit({{"ORVEX_VENDOR_MERGE", ref}, {"ORVEX_T_NEXT", next}}, 0, 512, "twice");
    ASSERT_EQ(e.status, 0) << e.err;
    ASSERT_EQ(e.counts.size(), 2u);
    // The expected second stream starts from the plain baseline: 0x1060, changed by the first
    // reference, must be back at its own value because the child builds the stream anew.
    std::vector<uint64_t> want = base;
    want[index_of(want, 0x1064)] = word(CNA, 0x1064, 6);
    expect_words(e.words, want);
    // One summary line for each of the two merges.
    EXPECT_EQ(e.lines.size(), 2u);
}

// A stream that did not fit is not merged: the reference is not even opened.
TEST(HooksMerge, NotAfterAnOverflow) {
    // Capacity 100 is too small for the 143 words, so the call returns 0. The missing file works
    // as a tripwire: an attempt to open it would end the child with status 2 instead of 0.
    Emitted e = run_emit({{"ORVEX_VENDOR_MERGE", temp_dir() + "/no-such-file"}}, 0, 100);
    EXPECT_EQ(e.status, 0) << e.err;
    ASSERT_EQ(e.counts.size(), 1u);
    EXPECT_EQ(e.counts[0], 0u);
    EXPECT_TRUE(e.lines.empty());
}

// ---------------------------------------------------------------------------
// Unreadable and empty references

TEST(HooksFiles, UnreadableOrEmptyEndsTheProcess) {
    std::string missing = temp_dir() + "/missing.bin";
    std::string empty = write_temp("empty.bin", std::vector<uint8_t>{});
    // Four bytes are less than one 8-byte word, so such a file is reported as empty just like one
    // of length zero.
    std::string four = write_temp("four.bin", std::vector<uint8_t>{1, 2, 3, 4});
    struct Case {
        const char *var;
        std::string path;
        std::string message;
    };
    // The messages are compared whole, so both the variable's name and the path must appear in
    // them. The directory case can be opened for reading but yields no words, which is why it is
    // expected under "is empty" and not under "cannot open".
    const Case cases[] = {
        {"ORVEX_VENDOR_STREAM", missing, "ORVEX_VENDOR_STREAM: cannot open " + missing + "\n"},
        {"ORVEX_VENDOR_STREAM", empty, "ORVEX_VENDOR_STREAM: " + empty + " is empty\n"},
        {"ORVEX_VENDOR_STREAM", four, "ORVEX_VENDOR_STREAM: " + four + " is empty\n"},
        {"ORVEX_VENDOR_STREAM", temp_dir(), "ORVEX_VENDOR_STREAM: " + temp_dir() + " is empty\n"},
        {"ORVEX_VENDOR_MERGE", missing, "ORVEX_VENDOR_MERGE: cannot open " + missing + "\n"},
        {"ORVEX_VENDOR_MERGE", empty, "ORVEX_VENDOR_MERGE: " + empty + " is empty\n"},
        {"ORVEX_VENDOR_MERGE", four, "ORVEX_VENDOR_MERGE: " + four + " is empty\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.path);
        Emitted e = run_emit({{c.var, c.path}});
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(e.err, c.message);
        // The process must end inside the call, before the child prints its COUNT line.
        EXPECT_TRUE(e.counts.empty());
        EXPECT_TRUE(e.lines.empty());
    }
    // The shape reader as well.
    Emitted s = run_emit({{"ORVEX_VENDOR_STREAM", four}}, 0, 512, "shape");
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.err, "ORVEX_VENDOR_STREAM: " + four + " is empty\n");
}

// ---------------------------------------------------------------------------
// Replacement

// A 100-word reference: assorted registers, including every address
// register (one of them in another unit) and a misplaced enable word.
static std::vector<uint64_t> reference_stream() {
    // The units run in blocks: CNA up to word 39, DPU up to 69, then RDMA. The filler registers
    // start at 0x1200, 0x4200 and 0x5200, clear of the address registers, so only the special
    // cases can be patched.
    std::vector<uint64_t> r;
    for (uint32_t i = 0; i < 100; i++) {
        uint32_t reg;
        uint32_t unit;
        switch (i) {
        case 3: unit = CNA, reg = 0x1088; break;
        case 10: unit = CNA, reg = 0x1110; break;
        case 11: unit = DPU, reg = 0x1110; break;
        case 40: unit = DPU, reg = 0x4018; break;
        case 70: unit = RDMA, reg = 0x5020; break;
        case 71: unit = RDMA, reg = 0x5024; break;
        case 80: unit = CNA, reg = 0x1008; break;
        default: unit = i < 40 ? CNA : i < 70 ? DPU : RDMA, reg = (i < 40 ? 0x1200 : i < 70 ? 0x4200 : 0x5200) + 4 * i;
        }
        // Each word gets its own value, using both the low and the high bits, so a shifted,
        // swapped or shortened word is noticed. Word 10, for example, holds 0x0300000a.
        r.push_back(word(unit, reg, 0x01000000u * (i % 7) + i));
    }
    return r;
}

// The reference with the addresses of child descriptor 0.
static std::vector<uint64_t> patched_reference(size_t count = 100) {
    std::vector<uint64_t> r = reference_stream();
    // Shortens the reference for the test with a small capacity. A count above 100 would add zero
    // words.
    r.resize(count);
    // Matching goes by register alone, so word 11, which has 0x1110 under the DPU unit, gets the
    // weight address too. The enable word at 80 keeps its odd value and its place.
    for (uint64_t &w : r) {
        uint32_t v = value_of(w);
        switch (reg_of(w)) {
        case 0x1088: v = 0x1000a000; break;
        case 0x1110: v = 0x2000b000; break;
        case 0x4018: v = 0x3000c000; break;
        case 0x5020: v = 0x4000d000; break;
        case 0x5024: v = 0x4000f760; break;  // 126 coefficient groups: 80 x 126 bytes on
        default: break;
        }
        w = word((uint32_t)(w >> 48), reg_of(w), v);
    }
    return r;
}

// The words expected after the reference when the trailer is on, in this order.
static std::vector<uint64_t> trailer() {
    return {word(CNA, 0x1008, 0x1d), word(CORE, 0x3008, 0x1d), word(DPU, 0x4008, 0x1d)};
}

// The reference replaces the generated stream entirely, and only its address registers are
// rewritten. The cases vary what may follow it and which other hooks are set.
TEST(HooksReplace, HundredWordReference) {
    std::string ref = write_words("vendor.bin", reference_stream());
    const std::string line = "REGISTER STREAM: the vendor's own, 100 entries from " + ref;
    const std::string trailer_line = "  + the 0x1d enable trailer, three units";
    struct Case {
        const char *name;
        EnvList env;
        uint64_t cap;
        bool with_trailer;
    };
    // Being set is what turns the trailer on, so "" and "0" work like "1". It needs room for its
    // three words: 100 + 3 just fits in 103, while at 102 it is left out as a whole, with no
    // message, and the reference itself is still emitted.
    const Case cases[] = {
        {"plain", {}, 512, false},
        {"trailer", {{"ORVEX_VENDOR_TRAILER", ""}}, 512, true},
        {"trailer, set to 0", {{"ORVEX_VENDOR_TRAILER", "0"}}, 512, true},
        {"trailer just fits", {{"ORVEX_VENDOR_TRAILER", "1"}}, 103, true},
        {"trailer does not fit", {{"ORVEX_VENDOR_TRAILER", "1"}}, 102, false},
        // Neither the override nor the merge reaches a replaced stream; the
        // merge file does not exist and is never opened.
        {"no override, no merge",
         {{"ORVEX_OVERRIDE", "0x1004=1,0x4018=2"}, {"ORVEX_VENDOR_MERGE", temp_dir() + "/absent.bin"}}, 512, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EnvList env = c.env;
        env.push_back({"ORVEX_VENDOR_STREAM", ref});
        Emitted e = run_emit(env, 0, c.cap);
        ASSERT_EQ(e.status, 0) << e.err;
        std::vector<uint64_t> want = patched_reference();
        std::vector<std::string> lines = {line};
        if (c.with_trailer) {
            for (uint64_t w : trailer()) want.push_back(w);
            lines.push_back(trailer_line);
        }
        ASSERT_EQ(e.counts.size(), 1u);
        EXPECT_EQ(e.counts[0], want.size());
        expect_words(e.words, want);
        EXPECT_EQ(e.lines, lines);
    }
}

// At most `cap` words are read; the descriptor gives only its addresses.
TEST(HooksReplace, CapacityAndDescriptor) {
    std::string ref = write_words("vendor50.bin", reference_stream());
    // A capacity below the file's 100 words cuts the reference to its first 50 and does not fail.
    // The trailer is asked for but finds no room, so its line must be missing too.
    Emitted e = run_emit({{"ORVEX_VENDOR_STREAM", ref}, {"ORVEX_VENDOR_TRAILER", "1"}}, 0, 50);
    ASSERT_EQ(e.status, 0) << e.err;
    expect_words(e.words, patched_reference(50));
    EXPECT_EQ(e.lines, std::vector<std::string>{"REGISTER STREAM: the vendor's own, 50 entries from " + ref});

    // The int4 descriptor: other addresses, 9 coefficient groups.
    Emitted e1 = run_emit({{"ORVEX_VENDOR_STREAM", ref}}, 1);
    ASSERT_EQ(e1.status, 0) << e1.err;
    // The positions are those set in reference_stream. Word 71 is the coefficient address plus 80
    // bytes for each of the 9 groups: 0x44440000 + 720 = 0x444402d0.
    std::vector<uint64_t> want = reference_stream();
    want[3] = word(CNA, 0x1088, 0x11110000);
    want[10] = word(CNA, 0x1110, 0x22220000);
    want[11] = word(DPU, 0x1110, 0x22220000);
    want[40] = word(DPU, 0x4018, 0x33330000);
    want[70] = word(RDMA, 0x5020, 0x44440000);
    want[71] = word(RDMA, 0x5024, 0x444402d0);
    expect_words(e1.words, want);

    // A trailing part of a word is not read.
    std::vector<uint8_t> bytes = file_bytes(reference_stream());
    // The full reference is 800 bytes, so this adds three zero bytes, not enough for another word.
    bytes.resize(803);
    std::string cut = write_temp("vendor_cut.bin", bytes);
    Emitted e2 = run_emit({{"ORVEX_VENDOR_STREAM", cut}});
    ASSERT_EQ(e2.status, 0) << e2.err;
    expect_words(e2.words, patched_reference(100));
}

// ---------------------------------------------------------------------------
// Reference shape

TEST(HooksShape, LastValuesOfTheShapeRegisters) {
    // Without a reference the call returns 0 and leaves its outputs as they were, so the child's
    // start values come back in decimal.
    Emitted none = run_emit({}, 0, 512, "shape");
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.lines, (std::vector<std::string>{"SHAPE 0 57005 48879 65261", "NULLS 0"}));

    // Each shape register occurs twice or more, and the last one counts whatever its unit. 0x1028
    // ends as 0x000f038f, whose low half 911 gives k = 912; 0x1024 ends as 0x123403e9, whose low
    // half 1001 gives n = 1002; the high halves are ignored. 0x101c is taken whole: 0x000df1a0 is
    // 913824, which is 912 x 1002.
    std::vector<uint64_t> r = {word(CNA, 0x1028, 0x00050007), word(CNA, 0x1024, 0x11),
                               word(CNA, 0x101c, 0xffffffff), word(DPU, 0x1028, 0x000f038f),
                               word(CNA, 0x1024, 0x123403e9), word(CNA, 0x101c, 0x000df1a0)};
    std::string ref = write_words("shape.bin", r);
    Emitted e = run_emit({{"ORVEX_VENDOR_STREAM", ref}}, 0, 512, "shape");
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.lines, (std::vector<std::string>{"SHAPE 1 912 1002 913824", "NULLS 1"}));

    // Registers that do not occur count as 0; words past 512 are not read.
    std::vector<uint64_t> far(512, word(CNA, 0x1004, 0xe));
    // This is word 513. If it were read, k would be 6; as it is not, the three registers count as
    // 0, and since k and n are stored less one, the result is 1, 1 and 0.
    far.push_back(word(CNA, 0x1028, 5));
    std::string ref2 = write_words("shape_far.bin", far);
    Emitted e2 = run_emit({{"ORVEX_VENDOR_STREAM", ref2}}, 0, 512, "shape");
    ASSERT_EQ(e2.status, 0) << e2.err;
    EXPECT_EQ(e2.lines, (std::vector<std::string>{"SHAPE 1 1 1 0", "NULLS 1"}));
}
