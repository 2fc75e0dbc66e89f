// The GGUF container reader: every refusal with its exact message and an
// empty record afterwards, the getters' type rules, alignment, tensor names,
// shapes and bounds, release of the record, and sweeps of truncated and
// corrupted files. Fixtures come from the test writer, which shares no code
// with the reader.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gguf.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

// Sanitizer reports must not vanish into the capture file while fd 2 is
// redirected, so they go to a copy of the original standard error.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

// Points sanitizer reports at a private copy of descriptor 2, once per process. The copy is left
// open for good, so it has to be made before the first redirect of fd 2 and before a caller counts
// open descriptors.
static void keep_sanitizer_reports() {
    static bool done = false;
    if (done) return;
    done = true;
    // The symbol is weak, so its address is null when no sanitizer runtime is linked in, and
    // calling it then would jump to address 0.
    if (&__sanitizer_set_report_fd) {
        // The lower bound of 3 keeps the copy clear of the standard descriptors even if one of
        // them happens to be closed.
        int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) __sanitizer_set_report_fd((void *)(intptr_t)fd);
    }
}

// ---------------------------------------------------------------------------
// Helpers

struct Opened {
    int rc = 0;
    std::string err;     // everything written to fd 2 during the call
    // 1 after a successful open, since the record keeps its descriptor, and 0 after a refusal.
    int fd_delta = 0;    // open descriptors after minus before
};

// Runs gguf_open with fd 2 redirected to a file.
static Opened open_captured(gguf_file *f, const std::string &path) {
    // Has to come before the dup2 below, or the copy would refer to the capture file. It also
    // comes before the descriptor count, so the extra descriptor of the first call does not show
    // up in fd_delta.
    keep_sanitizer_reports();
    Opened o;
    const std::string cap_path = temp_dir() + "/stderr.capture";
    // The same capture file serves every call. O_TRUNC drops the text of the previous call, which
    // would otherwise mix into this one's message.
    int cap = open(cap_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(cap, 0);
    int saved = fcntl(2, F_DUPFD_CLOEXEC, 0);
    EXPECT_GE(saved, 0);
    // Counted with cap and saved already open. Both are still open at the second count, so they
    // cancel out and only what gguf_open leaves behind remains.
    const int before = open_fd_count();
    // Text already buffered in stderr belongs to the original descriptor and must leave before fd
    // 2 changes.
    fflush(stderr);
    dup2(cap, 2);
    o.rc = gguf_open(f, path.c_str());
    // Pushes anything the reader left in the stdio buffer into the capture file while fd 2 still
    // leads there.
    fflush(stderr);
    dup2(saved, 2);
    // Must be taken before saved is closed, otherwise the result would be one too low.
    o.fd_delta = open_fd_count() - before;
    close(saved);
    char buf[4096];
    // Descriptor 2 was a duplicate of cap and shared its file offset, which now stands after the
    // written message. Without the rewind the read would return nothing.
    lseek(cap, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(cap, buf, sizeof buf)) > 0) o.err.append(buf, (size_t)n);
    close(cap);
    return o;
}

// The tests use the returned path, while check_attempt builds the path itself from temp_dir() and
// the name, so files must keep landing directly in that directory.
static std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes) {
    return write_temp(name, bytes);
}

// An empty record: every field zero, fd -1.
static ::testing::AssertionResult is_empty(const gguf_file &f) {
    // Empty is -1 and not 0, because 0 is a valid descriptor. The first field that is not empty
    // ends the check and is named in the failure text.
    if (f.fd != -1) return ::testing::AssertionFailure() << "fd " << f.fd;
    if (f.map) return ::testing::AssertionFailure() << "map set";
    if (f.size) return ::testing::AssertionFailure() << "size " << f.size;
    if (f.version) return ::testing::AssertionFailure() << "version " << f.version;
    if (f.kv) return ::testing::AssertionFailure() << "kv set";
    if (f.n_kv) return ::testing::AssertionFailure() << "n_kv " << f.n_kv;
    if (f.tensors) return ::testing::AssertionFailure() << "tensors set";
    if (f.n_tensors) return ::testing::AssertionFailure() << "n_tensors " << f.n_tensors;
    if (f.data) return ::testing::AssertionFailure() << "data set";
    if (f.alignment) return ::testing::AssertionFailure() << "alignment " << f.alignment;
    return ::testing::AssertionSuccess();
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
// check_attempt therefore tests the final newline separately.
static int count_lines(const std::string &s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Writes the lowest byte first by shifting, so the output does not depend on the host's byte
// order. For example 0x46554747 becomes 47 47 55 46, the letters GGUF.
static void put_u32(std::vector<uint8_t> *b, uint32_t v) {
    for (int i = 0; i < 4; i++) b->push_back((uint8_t)(v >> (8 * i)));
}

static void put_u64(std::vector<uint8_t> *b, uint64_t v) {
    for (int i = 0; i < 8; i++) b->push_back((uint8_t)(v >> (8 * i)));
}

// Builds the fixed 24-byte file header: 4 bytes magic, 4 bytes version, then two 8-byte counts
// with tensors before records. Nothing is checked, so tests can pass counts that the rest of the
// file does not back up.
static std::vector<uint8_t> header(uint32_t magic, uint32_t version, uint64_t n_tensors, uint64_t n_kv) {
    std::vector<uint8_t> b;
    put_u32(&b, magic);
    put_u32(&b, version);
    put_u64(&b, n_tensors);
    put_u64(&b, n_kv);
    return b;
}

static const uint32_t k_magic = 0x46554747u;

// Divides and multiplies instead of masking bits, so it also works for alignments that are not
// powers of two, such as 7, 48 and 100. With v = 57 and a = 48 it gives 104 / 48 * 48 = 96. The
// alignment must not be 0 and v + a - 1 must fit in 64 bits.
static uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// End of the tensor infos of a writer's file, counted from the container
// layout.
static uint64_t infos_end(const GgufWriter &w) {
    // Starts after the header. A record takes an 8-byte key length, the key, a 4-byte type and its
    // value; a tensor takes an 8-byte name length, the name, a 4-byte dimension count, 8 bytes per
    // dimension, a 4-byte type and an 8-byte offset. One u32 record with key "k" ends at 24 + 8 +
    // 1 + 4 + 4 = 41.
    uint64_t n = 24;
    for (const auto &kv : w.kvs) n += 8 + kv.key.size() + 4 + kv.value.size();
    for (const auto &t : w.tensors) n += 8 + t.name.size() + 4 + 8 * t.dims.size() + 4 + 8;
    return n;
}

static std::vector<float> ramp(size_t n, float scale = 0.25f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = scale * (float)((int)(i % 23) - 11);
    return v;
}

// A file with many key types, arrays of strings and numbers, and tensors of
// every readable type plus one the system cannot read.
static GgufWriter rich_writer(uint32_t version) {
    GgufWriter w;
    w.version = version;
    w.kv_str("general.architecture", "llama");
    // The record tells the reader the alignment and w.alignment tells the writer. Both must hold
    // the same number, or the tensor data would not lie where the reader looks for it.
    w.kv_u32("general.alignment", 64);
    w.alignment = 64;
    w.kv_u8("t.u8", 200);
    w.kv_i8("t.i8", -7);
    w.kv_u16("t.u16", 60000);
    w.kv_i16("t.i16", -30000);
    w.kv_u32("t.u32", 4000000000u);
    w.kv_i32("t.i32", -2000000000);
    w.kv_f32("t.f32", 1.5f);
    w.kv_bool("t.bool", 1);
    w.kv_u64("t.u64", 0x123456789abcdef0ull);
    w.kv_i64("t.i64", -1234567890123ll);
    w.kv_f64("t.f64", -2.25);
    w.kv_str("t.empty", "");
    // Elements of different lengths, among them an empty one and one with a two-byte UTF-8
    // character, so the reader has to step through the length prefixes to find where the array
    // ends.
    w.kv_arr_str("tokenizer.ggml.tokens", {"<s>", "", "hello", "w\xc3\xb6rld", std::string(40, 'x')});
    w.kv_arr_f32("tokenizer.ggml.scores", {0.0f, -1.0f, 2.5f, -3.75f, 4.0f});
    w.kv_arr_i32("tokenizer.ggml.token_type", {1, 3, 1, 1, 6});
    const uint8_t bytes[3] = {1, 2, 255};
    w.kv_arr("t.arr_u8", GT_UINT8, bytes, 3);
    // The first element does not fit in 32 bits, so elements read at the wrong width would not
    // compare equal.
    const uint64_t wide[2] = {1ull << 40, 7};
    w.kv_arr("t.arr_u64", GT_UINT64, wide, 2);
    w.kv_arr_str("t.arr_empty", {});
    w.kv_str("t.last", "end");
    w.tensor("w.f32", TT_F32, {4, 2}, ramp(8).data());
    w.tensor("w.f16", TT_F16, {8}, ramp(8).data());
    w.tensor("w.bf16", TT_BF16, {3}, ramp(3).data());
    w.tensor("w.q4_0", TT_Q4_0, {32, 2}, ramp(64).data());
    w.tensor("w.q4_1", TT_Q4_1, {32}, ramp(32).data());
    w.tensor("w.q8_0", TT_Q8_0, {32}, ramp(32).data());
    // No dimensions means one element, here a single 4-byte float.
    w.tensor("w.scalar", TT_F32, {}, ramp(1).data());
    // Only an info entry with a fixed offset of 0 and no data of its own. The reader has to accept
    // the unknown type and report 0 bytes for it.
    w.tensor_info_at("w.unknown", 6, {5, 3}, 0);
    // Must stay the last tensor with data. Its 256 elements form one 210-byte block that ends the
    // file, and EveryTruncation relies on this: a file even one byte shorter has to be refused.
    w.tensor("w.q6_K", TT_Q6_K, {256}, ramp(256).data());
    return w;
}

// ---------------------------------------------------------------------------
// Refusals: exact message, empty record, no descriptor left open

struct BadCase {
    // Label for the failure trace only.
    const char *name;
    std::vector<uint8_t> bytes;
    std::string message;  // "%P" stands for the path
};

// The path is known only once the file is written, so the table holds a placeholder. Just the
// first "%P" is replaced, and a message without one comes back unchanged.
static std::string with_path(const std::string &m, const std::string &path) {
    std::string out = m;
    size_t p = out.find("%P");
    if (p != std::string::npos) out.replace(p, 2, path);
    return out;
}

// A one-record file: header plus the record key "k" of the given type and
// raw value bytes, without padding.
static std::vector<uint8_t> one_kv(uint32_t type, const std::vector<uint8_t> &value, const std::string &key = "k") {
    // With key "k" and a 4-byte value the result is 41 bytes long. If padding stayed behind the
    // record, a length that runs too far could land in it and the file would no longer be short.
    GgufWriter w;
    w.kv_raw(key, type, value);
    std::vector<uint8_t> b = w.bytes();
    // The writer pads the (empty) data area; the record must end the file.
    b.resize(24 + 8 + key.size() + 4 + value.size());
    return b;
}

// Used mostly as the length prefix of a string, which need not match the bytes that follow it.
static std::vector<uint8_t> u64_bytes(uint64_t v) {
    std::vector<uint8_t> b;
    put_u64(&b, v);
    return b;
}

// Takes the first part by value and appends to that copy, so calls can be nested to assemble a
// payload.
static std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 12 bytes that open an array value: a 4-byte element type, then an 8-byte element count. The
// elements themselves are added with cat.
static std::vector<uint8_t> arr_header(uint32_t et, uint64_t count) {
    std::vector<uint8_t> b;
    put_u32(&b, et);
    put_u64(&b, count);
    return b;
}

static std::vector<uint8_t> one_tensor(uint32_t type, const std::vector<uint64_t> &dims, uint64_t offset,
                                       size_t data_bytes, const std::string &name = "w") {
    // Builds a file with one tensor info and exactly data_bytes zero bytes of data area, whether
    // or not these agree with the shape. The data area starts at a multiple of 32, the default
    // alignment. For name "w" with one dimension the infos end at 57, the data starts at 64, and
    // 16 data bytes give an 80-byte file.
    GgufWriter w;
    w.tensor_info_at(name, type, dims, offset);
    std::vector<uint8_t> b = w.bytes();
    b.resize(align_up(infos_end(w), 32) + data_bytes, 0);
    return b;
}

static std::vector<BadCase> bad_cases() {
    std::vector<BadCase> v;
    const std::string bad_k = "gguf: bad value for key k\n";
    v.push_back({"empty file", {}, "gguf: %P is not a gguf file\n"});
    {
        // One byte short of the header, with the right magic, so the size has to be tested before
        // the magic for this message to appear.
        auto b = header(k_magic, 3, 0, 0);
        b.pop_back();
        v.push_back({"23 bytes", b, "gguf: %P is not a gguf file\n"});
    }
    {
        // Differs from the right magic in the lowest byte only and is padded to 32 bytes, so
        // nothing else is wrong with the file.
        auto b = header(0x46554746u, 3, 0, 0);
        b.resize(32, 0);
        v.push_back({"bad magic", b, "gguf: bad magic in %P\n"});
    }
    // Exactly long enough to pass the size check, so the magic is what gets refused.
    v.push_back({"bad magic 24 zero bytes", std::vector<uint8_t>(24, 0), "gguf: bad magic in %P\n"});
    v.push_back({"version 1", header(k_magic, 1, 0, 0), "gguf: version 1 is not supported\n"});
    v.push_back({"version 0", header(k_magic, 0, 0, 0), "gguf: version 0 is not supported\n"});
    v.push_back({"version 4", header(k_magic, 4, 0, 0), "gguf: version 4 is not supported\n"});
    // The largest value shows that the version is printed as an unsigned number and not as -1.
    v.push_back({"version max", header(k_magic, 0xffffffffu, 0, 0), "gguf: version 4294967295 is not supported\n"});
    // One above the cap of 100000. The file holds nothing after the header, so the count has to be
    // refused before any entry is read.
    v.push_back({"tensor count 100001", header(k_magic, 3, 100001, 0), "gguf: header out of range\n"});
    v.push_back({"kv count 100001", header(k_magic, 3, 0, 100001), "gguf: header out of range\n"});
    v.push_back({"kv count 2^63", header(k_magic, 2, 0, 1ull << 63), "gguf: header out of range\n"});
    v.push_back({"tensor count max", header(k_magic, 3, UINT64_MAX, 1), "gguf: header out of range\n"});
    // Value types and payloads.
    v.push_back({"value type 13", one_kv(13, {0, 0, 0, 0}), bad_k});
    v.push_back({"value type max", one_kv(0xffffffffu, {0, 0, 0, 0}), bad_k});
    // The length says 5 and only 4 bytes are left.
    v.push_back({"string past end", one_kv(GT_STRING, cat(u64_bytes(5), {'a', 'b', 'c', 'd'})), bad_k});
    // A check that adds this length to the current position would wrap around and pass. The length
    // must be compared with the bytes that remain.
    v.push_back({"string huge length", one_kv(GT_STRING, cat(u64_bytes(UINT64_MAX), {'a'})), bad_k});
    v.push_back({"string length cut", one_kv(GT_STRING, {3, 0, 0, 0}), bad_k});
    v.push_back({"string length missing", one_kv(GT_STRING, {}), bad_k});
    // The inner array is well formed and empty, so the nesting alone is the reason for refusal.
    v.push_back({"array of arrays", one_kv(GT_ARRAY, cat(arr_header(GT_ARRAY, 1), arr_header(GT_UINT8, 0))), bad_k});
    v.push_back({"array element type 13", one_kv(GT_ARRAY, cat(arr_header(13, 1), {0, 0, 0, 0})), bad_k});
    // The count is 0, so no element would ever be read. The element type still has to be refused.
    v.push_back({"array element type max", one_kv(GT_ARRAY, arr_header(0xffffffffu, 0)), bad_k});
    v.push_back({"array header: no element type", one_kv(GT_ARRAY, {4, 0}), bad_k});
    v.push_back({"array header: count cut", one_kv(GT_ARRAY, {4, 0, 0, 0, 1, 0, 0}), bad_k});
    // Three 4-byte elements need 12 bytes and 11 are present.
    v.push_back({"array u32 payload short", one_kv(GT_ARRAY, cat(arr_header(GT_UINT32, 3), std::vector<uint8_t>(11, 0))), bad_k});
    // Counts whose byte size wraps to 0 or to a small number.
    v.push_back({"array u32 count wraps", one_kv(GT_ARRAY, cat(arr_header(GT_UINT32, 1ull << 62), std::vector<uint8_t>(8, 0))), bad_k});
    // (2^61 + 1) * 8 is 2^64 + 8, which wraps to 8, exactly the number of payload bytes present. A
    // reader that multiplies without an overflow check would accept this file.
    v.push_back({"array u64 count wraps", one_kv(GT_ARRAY, cat(arr_header(GT_UINT64, (1ull << 61) + 1), std::vector<uint8_t>(8, 0))), bad_k});
    v.push_back({"array f64 count max", one_kv(GT_ARRAY, cat(arr_header(GT_FLOAT64, UINT64_MAX), std::vector<uint8_t>(16, 0))), bad_k});
    // The first element "a" is complete. The second claims 2 bytes with only one left, so each
    // element needs its own bounds check.
    v.push_back({"string array element past end",
                 one_kv(GT_ARRAY, cat(cat(arr_header(GT_STRING, 2), cat(u64_bytes(1), {'a'})), cat(u64_bytes(2), {'b'}))), bad_k});
    v.push_back({"string array element length cut",
                 one_kv(GT_ARRAY, cat(cat(arr_header(GT_STRING, 2), cat(u64_bytes(1), {'a'})), {1, 0, 0})), bad_k});
    // Two valid empty strings follow, then the file ends. The walk has to stop at the end of the
    // data and not rely on the count.
    v.push_back({"string array count too big",
                 one_kv(GT_ARRAY, cat(arr_header(GT_STRING, UINT64_MAX), cat(u64_bytes(0), u64_bytes(0)))), bad_k});
    // The length is 2^64 - 4, so adding it to a position inside the file would wrap to a smaller
    // position.
    v.push_back({"string array huge element",
                 one_kv(GT_ARRAY, cat(arr_header(GT_STRING, 1), cat(u64_bytes(UINT64_MAX - 3), {'a', 'b'}))), bad_k});
    // The message names the key of the bad record, not an earlier one.
    {
        // The first record is good and the second has an unknown type with no value, so a stale or
        // fixed key in the message would show.
        GgufWriter w;
        w.kv_u32("first", 1);
        w.kv_raw("second.key", 42, {});
        auto b = w.bytes();
        v.push_back({"second record bad", b, "gguf: bad value for key second.key\n"});
    }
    // Control bytes of a name from the file are shown as '?', so a message
    // stays one line.
    v.push_back({"key with newline", one_kv(99, {}, "bad\nkey\x7f\x1b"), "gguf: bad value for key bad?key??\n"});
    // The newline and the escape byte each become '?', while the printable rest of the terminal
    // sequence stays. The five dimensions are only there to provoke a message that contains the
    // name.
    v.push_back({"tensor name with newline", one_tensor(TT_F32, {1, 1, 1, 1, 1}, 0, 4, "a\n\x1b[1mb"),
                 "gguf: a??[1mb has 5 dims\n"});
    // Two floats need 8 bytes and the data area has 4.
    v.push_back({"tensor name with tab, past end", one_tensor(TT_F32, {2}, 0, 4, "t\tw"),
                 "gguf: t?w runs past the end of the file\n"});
    v.push_back({"tensor name with CR, block", one_tensor(TT_Q8_0, {31}, 0, 34, "q\r"),
                 "gguf: q?: 31 elements is not a multiple of the q8_0 block\n"});
    // Tensors.
    v.push_back({"5 dims", one_tensor(TT_F32, {1, 1, 1, 1, 1}, 0, 4, "blk.0.w"), "gguf: blk.0.w has 5 dims\n"});
    {
        // The dimension count is refused before any extent is read.
        GgufWriter w;
        w.tensor_info_at("big", TT_F32, {}, 0);
        auto b = w.bytes();
        // The count follows the 24-byte header, the 8-byte name length and the 3 name bytes, so it
        // sits at offset 35. The four bytes are set to 0xff and the file ends at 39, so reading
        // even one extent would fail without a message.
        const size_t at = 24 + 8 + 3;  // the dimension count
        b[at] = 0xff; b[at + 1] = 0xff; b[at + 2] = 0xff; b[at + 3] = 0xff;
        b.resize(at + 4);
        v.push_back({"dims max, file cut after", b, "gguf: big has 4294967295 dims\n"});
    }
    // 48 elements are one and a half blocks of 32.
    v.push_back({"q4_0 48 elements", one_tensor(TT_Q4_0, {48}, 0, 64, "tok"),
                 "gguf: tok: 48 elements is not a multiple of the q4_0 block\n"});
    // 32 * 17 is 544, or two blocks of 256 and 32 left over. There is no data at all, so this
    // message also shows that the block check comes before the bounds check.
    v.push_back({"q6_K 512+32 elements", one_tensor(TT_Q6_K, {32, 17}, 0, 0, "o"),
                 "gguf: o: 544 elements is not a multiple of the q6_K block\n"});
    // A tensor without dimensions has one element, which cannot fill a block of 32.
    v.push_back({"q8_0 zero dims", one_tensor(TT_Q8_0, {}, 0, 34, "s"),
                 "gguf: s: 1 elements is not a multiple of the q8_0 block\n"});
    // The data area would start at 24 rounded up to 32, which is past the end of this file. Even a
    // file with no tensors has to reach its data start.
    v.push_back({"header only, 24 bytes", header(k_magic, 3, 0, 0), "gguf: data offset past the end of the file\n"});
    {
        auto b = header(k_magic, 3, 0, 0);
        b.resize(31, 0);
        v.push_back({"header in 31 bytes", b, "gguf: data offset past the end of the file\n"});
    }
    {
        // Header and record end at 57, which rounds up to 4096, so a file of 4095 bytes is one
        // byte short.
        GgufWriter w;
        w.kv_u32("general.alignment", 4096);
        auto b = w.bytes();
        b.resize(4095, 0);
        v.push_back({"alignment 4096, file 4095", b, "gguf: data offset past the end of the file\n"});
    }
    // Four floats need 16 bytes and 15 are present.
    v.push_back({"tensor one byte past end", one_tensor(TT_F32, {4}, 0, 15, "w.x"),
                 "gguf: w.x runs past the end of the file\n"});
    v.push_back({"tensor offset past end", one_tensor(TT_F32, {1}, 100, 16, "w.x"),
                 "gguf: w.x runs past the end of the file\n"});
    // The offset is 2^64 - 4, so offset plus 16 bytes wraps to 12, which would fit in the 64-byte
    // area. The bounds check must not form that sum unguarded.
    v.push_back({"tensor offset wraps with size", one_tensor(TT_F32, {4}, UINT64_MAX - 3, 64, "w.x"),
                 "gguf: w.x runs past the end of the file\n"});
    // A type the reader cannot size counts as 0 bytes, but its offset still has to lie within the
    // 64 data bytes or exactly at their end.
    v.push_back({"unreadable type, offset past end", one_tensor(6, {4}, 65, 64, "w.u"),
                 "gguf: w.u runs past the end of the file\n"});
    {
        // A good tensor first, then the bad one: the message names the latter.
        GgufWriter w;
        std::vector<uint8_t> four(16, 1);
        w.tensor_raw("ok", TT_F32, {4}, four);
        // Eight 2-byte elements at offset 1 end at byte 17 of a 16-byte data area.
        w.tensor_info_at("bad", TT_F16, {8}, 1);
        auto b = w.bytes();
        v.push_back({"second tensor past end", b, "gguf: bad runs past the end of the file\n"});
    }
    return v;
}

TEST(GgufRefuse, EachMessageExactlyAndRecordEmpty) {
    int i = 0;
    for (const BadCase &c : bad_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file("bad" + std::to_string(i++) + ".gguf", c.bytes);
        gguf_file f;
        // The fill pattern makes every field non-zero and non-empty, so is_empty passes only if
        // the failed open really reset the whole record.
        memset(&f, 0xa5, sizeof f);  // the record is zeroed before anything
        Opened o = open_captured(&f, path);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, with_path(c.message, path));
        EXPECT_TRUE(is_empty(f));
        EXPECT_EQ(o.fd_delta, 0);
        gguf_close(&f);  // harmless on a failed open
        EXPECT_TRUE(is_empty(f));
        // Lookups on the emptied record must return null and not follow the arrays of the failed
        // open.
        EXPECT_EQ(gguf_find(&f, "k"), nullptr);
        EXPECT_EQ(gguf_tensor(&f, "w"), nullptr);
    }
}

// Files cut inside a key length, key, value type, scalar, or a tensor info
// field fail without a message.
TEST(GgufRefuse, SilentCuts) {
    struct Cut { const char *name; std::vector<uint8_t> bytes; };
    std::vector<Cut> cuts;
    {
        // One record is announced, but only 4 of the 8 bytes of its key length exist.
        auto b = header(k_magic, 3, 0, 1);
        b.resize(28, 0);
        cuts.push_back({"key length cut", b});
    }
    {
        auto b = header(k_magic, 3, 0, 1);
        put_u64(&b, 10);
        b.insert(b.end(), {'a', 'b', 'c'});
        cuts.push_back({"key past end", b});
    }
    {
        auto b = header(k_magic, 3, 0, 1);
        put_u64(&b, UINT64_MAX);
        b.insert(b.end(), {'a', 'b', 'c'});
        cuts.push_back({"key length max", b});
    }
    {
        // This file ends right after the 4-byte type, so dropping 4 bytes removes the type and
        // dropping 1 leaves it cut.
        auto b = one_kv(GT_UINT32, {});
        cuts.push_back({"value type missing", std::vector<uint8_t>(b.begin(), b.end() - 4)});
        cuts.push_back({"value type cut", std::vector<uint8_t>(b.begin(), b.end() - 1)});
    }
    const uint32_t scalars[] = {GT_UINT8, GT_INT8, GT_UINT16, GT_INT16, GT_UINT32, GT_INT32,
                                GT_FLOAT32, GT_BOOL, GT_UINT64, GT_INT64, GT_FLOAT64};
    // Byte widths that match the scalars array entry by entry. Both arrays and the limit of 11 in
    // the loop have to change together.
    const size_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 8, 8, 8};
    // Each value is one byte short; for the one-byte types that means no value at all.
    for (int k = 0; k < 11; k++)
        cuts.push_back({"scalar cut", one_kv(scalars[k], std::vector<uint8_t>(sizes[k] - 1, 0))});
    {
        // kv count at the cap with one record present: not a header error.
        auto b = header(k_magic, 3, 100000, 100000);
        cuts.push_back({"counts at cap, records missing", b});
    }
    {
        GgufWriter w;
        w.tensor_info_at("tensor.name", TT_F32, {2, 3}, 0);
        auto full = w.bytes();
        const size_t infos = infos_end(w);
        // Field offsets worked out by hand: name length at 24, dimension count at 43, extents at
        // 47, type at 63 and data offset at 67. The 11 is the length of "tensor.name" and has to
        // follow it.
        const size_t name_at = 24, dims_at = name_at + 8 + 11, ext_at = dims_at + 4, type_at = ext_at + 16,
                     off_at = type_at + 4;
        // One cut inside each field in turn, at 27, 37, 45, 59, 64 and 74. The fourth falls into
        // the second extent, after a complete first one.
        const size_t ends[] = {name_at + 3, name_at + 8 + 5, dims_at + 2, ext_at + 12, type_at + 1, off_at + 7};
        for (size_t e : ends) cuts.push_back({"tensor info cut", std::vector<uint8_t>(full.begin(), full.begin() + e)});
        // Ties the hand-made offsets to infos_end: the last field ends at 75 by both counts.
        EXPECT_EQ(off_at + 8, infos);
    }
    int i = 0;
    for (const Cut &c : cuts) {
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(i));
        const std::string path = write_file("cut" + std::to_string(i++) + ".gguf", c.bytes);
        // Left uninitialised, so the record is empty afterwards only if gguf_open sets its fields
        // before the first failure.
        gguf_file f;
        Opened o = open_captured(&f, path);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(is_empty(f));
        EXPECT_EQ(o.fd_delta, 0);
    }
}

TEST(GgufRefuse, MissingFileAndDirectory) {
    gguf_file f;
    const std::string missing = temp_dir() + "/no-such-file.gguf";
    Opened o = open_captured(&f, missing);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, "gguf: open " + missing + ": " + strerror(ENOENT) + "\n");
    EXPECT_TRUE(is_empty(f));
    EXPECT_EQ(o.fd_delta, 0);

    // A directory opens read-only but is no file to map: whichever check
    // refuses it, one line and a clean record.
    const std::string dir = temp_dir() + "/a-directory";
    // The result is ignored because the directory may already exist; the stat below catches a real
    // failure.
    mkdir(dir.c_str(), 0700);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    o = open_captured(&f, dir);
    EXPECT_EQ(o.rc, -1);
    // The size reported for a directory depends on the file system. A small one fails the 24-byte
    // size check, a larger one gets as far as mmap, which refuses it with ENODEV.
    if (st.st_size < 24)
        EXPECT_EQ(o.err, "gguf: " + dir + " is not a gguf file\n");
    else
        EXPECT_EQ(o.err, std::string("gguf: mmap: ") + strerror(ENODEV) + "\n");
    EXPECT_TRUE(is_empty(f));
    EXPECT_EQ(o.fd_delta, 0);
}

// Element-count and byte-size products that do not fit in 64 bits refuse the
// file (a wrapped product could otherwise pass the bounds check).
TEST(GgufRefuse, ProductOverflow) {
    struct Case { const char *name; uint32_t type; std::vector<uint64_t> dims; };
    // Worked examples: 2^32 * 2^32 wraps to 0 elements, (2^63 + 16) * 2 wraps to 32 elements, and
    // 2^62 floats of 4 bytes wrap to 0 bytes. Each of these would look like a small tensor that
    // fits the 64 data bytes.
    const Case cases[] = {
        {"extents wrap to 0", TT_F32, {1ull << 32, 1ull << 32}},
        {"extents wrap to 0, q4_0", TT_Q4_0, {1ull << 32, 1ull << 32}},
        {"extents wrap to 32", TT_F32, {(1ull << 63) + 16, 2}},
        {"four extents wrap", TT_F16, {1ull << 16, 1ull << 16, 1ull << 16, 1ull << 16}},
        {"extents wrap, unreadable type", 6, {1ull << 33, 1ull << 33}},
        {"f32 bytes wrap to 0", TT_F32, {1ull << 62}},
        {"f16 bytes wrap to 0", TT_F16, {1ull << 63}},
        {"bf16 bytes wrap to 2", TT_BF16, {(1ull << 63) + 1}},
        {"q6_K bytes wrap", TT_Q6_K, {256, 1ull << 55}},
        {"q8_0 bytes wrap", TT_Q8_0, {32, 1ull << 58}},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file("ovf" + std::to_string(i++) + ".gguf", one_tensor(c.type, c.dims, 0, 64, "huge"));
        gguf_file f;
        Opened o = open_captured(&f, path);
        EXPECT_EQ(o.rc, -1);
        // The wording is left open because more than one check may refuse such a file. It only has
        // to be a single line that begins with the tensor's name.
        EXPECT_EQ(count_lines(o.err), 1) << o.err;
        EXPECT_EQ(o.err.rfind("gguf: huge", 0), 0u) << o.err;
        EXPECT_TRUE(is_empty(f));
        EXPECT_EQ(o.fd_delta, 0);
    }
}

// Extents with a zero among them multiply to 0, whatever the others are and
// in whichever order they come.
TEST(GgufOpen, ZeroExtentGivesNoElements) {
    // In {2^33, 2^33, 0} the product overflows before the zero is reached, so an overflow check
    // that works strictly from left to right would wrongly refuse it.
    const std::vector<uint64_t> shapes[] = {
        {0}, {4, 0}, {0, 1ull << 40, 1ull << 40}, {1ull << 33, 1ull << 33, 0}, {UINT64_MAX, UINT64_MAX, 0, UINT64_MAX},
    };
    int i = 0;
    for (const auto &dims : shapes) {
        SCOPED_TRACE(i);
        // 0 elements is a multiple of every block size, so block types must open as well. The
        // files carry no data, so the tensor sits exactly at the end.
        for (uint32_t type : {TT_F32, TT_Q4_0, TT_Q6_K}) {
            const std::string path = write_file("zero" + std::to_string(i++) + ".gguf", one_tensor(type, dims, 0, 0));
            gguf_file f;
            Opened o = open_captured(&f, path);
            ASSERT_EQ(o.rc, 0) << o.err;
            EXPECT_EQ(o.err, "");
            const gguf_tensor_info *t = gguf_tensor(&f, "w");
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->nbytes, 0u);
            EXPECT_EQ(t->n_dims, dims.size());
            // Extents beyond the stored dimensions read as 1, so callers can multiply all four
            // without looking at n_dims.
            for (size_t d = 0; d < 4; d++) EXPECT_EQ(t->extent[d], d < dims.size() ? dims[d] : 1u);
            gguf_close(&f);
        }
    }
}

// ---------------------------------------------------------------------------
// Opening good files

TEST(GgufOpen, PaddedHeaderOpensEmpty) {
    for (uint32_t version : {2u, 3u}) {
        auto b = header(k_magic, version, 0, 0);
        // 32 is the smallest size that opens with the default alignment. The data area then starts
        // at the end of the file and is empty.
        b.resize(32, 0);
        const std::string path = write_file("hdr32.gguf", b);
        gguf_file f;
        Opened o = open_captured(&f, path);
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.fd_delta, 1);  // the record's descriptor
        EXPECT_GE(f.fd, 0);
        EXPECT_NE(fcntl(f.fd, F_GETFD), -1);
        EXPECT_EQ(f.version, version);
        EXPECT_EQ(f.size, 32u);
        EXPECT_EQ(f.n_kv, 0u);
        EXPECT_EQ(f.n_tensors, 0u);
        EXPECT_NE(f.kv, nullptr);       // both arrays exist even when empty
        EXPECT_NE(f.tensors, nullptr);
        EXPECT_EQ(f.alignment, 32u);
        EXPECT_EQ((const uint8_t *)f.data, (const uint8_t *)f.map + 32);
        EXPECT_EQ(memcmp(f.map, b.data(), 32), 0);
        EXPECT_EQ(gguf_find(&f, ""), nullptr);
        EXPECT_EQ(gguf_tensor(&f, ""), nullptr);
        // Kept aside because gguf_close resets f.fd to -1, and the number is needed to see that
        // the descriptor itself is closed.
        const int fd = f.fd;
        gguf_close(&f);
        EXPECT_TRUE(is_empty(f));
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor is closed
        gguf_close(&f);                     // and a second close is harmless
        EXPECT_TRUE(is_empty(f));
    }
}

// Every value of the rich file, both container versions, read back as the
// writer put it; tensors where the layout says they are.
TEST(GgufOpen, RichFileReadsBack) {
    for (uint32_t version : {2u, 3u}) {
        SCOPED_TRACE(version);
        const GgufWriter w = rich_writer(version);
        const std::vector<uint8_t> b = w.bytes();
        const std::string path = write_file("rich.gguf", b);
        gguf_file f;
        Opened o = open_captured(&f, path);
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(f.version, version);
        EXPECT_EQ(f.size, b.size());
        EXPECT_EQ(f.alignment, 64u);
        ASSERT_EQ(f.n_kv, w.kvs.size());
        ASSERT_EQ(f.n_tensors, w.tensors.size());
        const uint8_t *map = (const uint8_t *)f.map;
        // The expected data start comes from the writer's side of the layout, so it does not
        // repeat a result of the reader.
        const uint64_t start = align_up(infos_end(w), 64);
        EXPECT_EQ((const uint8_t *)f.data, map + start);

        // Records in file order, keys copied, values in place.
        for (size_t i = 0; i < w.kvs.size(); i++) {
            const gguf_kv &kv = f.kv[i];
            EXPECT_EQ(std::string(kv.key), w.kvs[i].key);
            EXPECT_EQ(kv.type, w.kvs[i].type);
            EXPECT_EQ(gguf_find(&f, w.kvs[i].key.c_str()), &kv);
            // The key must lie outside the mapping. In the file a key has a length but no
            // terminating zero, so a pointer into the map could not be used as a C string.
            EXPECT_TRUE(kv.key < (const char *)map || kv.key >= (const char *)map + f.size);
        }
        const gguf_kv *s = gguf_find(&f, "general.architecture");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->str_len, 5u);
        EXPECT_EQ(std::string(s->str, s->str_len), "llama");
        // String values, unlike keys, point into the mapping. They are not terminated there, have
        // to be used together with str_len, and become invalid after gguf_close.
        EXPECT_TRUE(s->str > (const char *)map && s->str + 5 <= (const char *)map + f.size);
        // Fields that do not belong to the record's type stay zero, so a caller who reads the
        // wrong one gets 0 or null and no leftover value.
        EXPECT_EQ(s->scalar.u64, 0u);
        EXPECT_EQ(s->arr_type, 0u);
        EXPECT_EQ(s->arr_count, 0u);
        EXPECT_EQ(s->arr_data, nullptr);
        EXPECT_EQ(gguf_find(&f, "t.empty")->str_len, 0u);

        EXPECT_EQ(gguf_find(&f, "t.u8")->scalar.u64, 200u);
        EXPECT_EQ(gguf_find(&f, "t.i8")->scalar.i64, -7);
        EXPECT_EQ(gguf_find(&f, "t.u16")->scalar.u64, 60000u);
        EXPECT_EQ(gguf_find(&f, "t.i16")->scalar.i64, -30000);
        EXPECT_EQ(gguf_find(&f, "t.u32")->scalar.u64, 4000000000u);
        EXPECT_EQ(gguf_find(&f, "t.i32")->scalar.i64, -2000000000);
        EXPECT_EQ(gguf_find(&f, "t.f32")->scalar.f64, 1.5);
        EXPECT_EQ(gguf_find(&f, "t.bool")->scalar.u64, 1u);
        EXPECT_EQ(gguf_find(&f, "t.u64")->scalar.u64, 0x123456789abcdef0ull);
        EXPECT_EQ(gguf_find(&f, "t.i64")->scalar.i64, -1234567890123ll);
        EXPECT_EQ(gguf_find(&f, "t.f64")->scalar.f64, -2.25);
        for (const char *k : {"t.u8", "t.i64", "t.f64"}) {
            const gguf_kv *kv = gguf_find(&f, k);
            EXPECT_EQ(kv->str, nullptr);
            EXPECT_EQ(kv->str_len, 0u);
            EXPECT_EQ(kv->arr_data, nullptr);
            EXPECT_EQ(kv->arr_count, 0u);
        }

        // Arrays: element type, count and the payload in file layout.
        for (const auto &wk : w.kvs) {
            if (wk.type != GT_ARRAY) continue;
            const gguf_kv *kv = gguf_find(&f, wk.key.c_str());
            ASSERT_NE(kv, nullptr);
            // The writer's raw value starts with the 4-byte element type and the 8-byte count, so
            // the elements begin at byte 12. memcpy avoids a misaligned read of the count at byte
            // 4.
            uint32_t et;
            uint64_t count;
            memcpy(&et, wk.value.data(), 4);
            memcpy(&count, wk.value.data() + 4, 8);
            EXPECT_EQ(kv->arr_type, et);
            EXPECT_EQ(kv->arr_count, count);
            EXPECT_EQ(kv->scalar.u64, 0u);
            EXPECT_EQ(kv->str, nullptr);
            const size_t payload = wk.value.size() - 12;
            // Holds for the empty array too: its payload is 0 bytes, yet the pointer has to be
            // set.
            ASSERT_NE(kv->arr_data, nullptr);
            EXPECT_TRUE((const uint8_t *)kv->arr_data >= map &&
                        (const uint8_t *)kv->arr_data + payload <= map + f.size);
            EXPECT_EQ(memcmp(kv->arr_data, wk.value.data() + 12, payload), 0) << wk.key;
        }
        const gguf_kv *toks = gguf_find(&f, "tokenizer.ggml.tokens");
        EXPECT_EQ(toks->arr_type, (uint32_t)GGUF_TYPE_STRING);
        EXPECT_EQ(toks->arr_count, 5u);

        // Tensors: shape, type, offset, size from the writer's own tables,
        // and the bytes where the data area plus offset says.
        for (size_t i = 0; i < w.tensors.size(); i++) {
            const auto &wt = w.tensors[i];
            SCOPED_TRACE(wt.name);
            const gguf_tensor_info *t = gguf_tensor(&f, wt.name.c_str());
            ASSERT_EQ(t, &f.tensors[i]);
            EXPECT_EQ(t->type, wt.type);
            EXPECT_EQ(t->n_dims, wt.dims.size());
            uint64_t n = 1;
            for (size_t d = 0; d < 4; d++) {
                const uint64_t e = d < wt.dims.size() ? wt.dims[d] : 1;
                EXPECT_EQ(t->extent[d], e);
                // Missing dimensions count as 1, so w.scalar ends up with one element and not
                // zero.
                n *= e;
            }
            EXPECT_EQ(t->nbytes, type_bytes(wt.type, n));
            EXPECT_EQ(t->data, map + start + t->offset);
            EXPECT_LE(start + t->offset + t->nbytes, f.size);
            // w.unknown has a fixed offset and no bytes of its own, so there is nothing to compare
            // for it.
            if (!wt.explicit_offset) {
                ASSERT_EQ(t->nbytes, wt.data.size());
                EXPECT_EQ(memcmp(t->data, wt.data.data(), wt.data.size()), 0);
                EXPECT_EQ(t->offset % 64, 0u);
            }
        }
        EXPECT_EQ(gguf_tensor(&f, "w.unknown")->nbytes, 0u);
        EXPECT_STREQ(ggml_type_name(gguf_tensor(&f, "w.unknown")->type), "unsupported");
        // The last tensor's bytes end the file.
        const gguf_tensor_info *last = gguf_tensor(&f, "w.q6_K");
        // Confirms the property that EveryTruncation depends on.
        EXPECT_EQ((const uint8_t *)last->data + last->nbytes, map + f.size);

        gguf_close(&f);
        EXPECT_TRUE(is_empty(f));
    }
}

// ---------------------------------------------------------------------------
// Getters

struct GetterFile {
    // Owns the mapping and descriptor from constructor to destructor. It should not be copied,
    // since both copies would release the same resources.
    gguf_file f;
    GetterFile() {
        // The order of the records matters: U32OnEveryType expects the first "dup" at index 16, so
        // new records belong after it.
        GgufWriter w;
        w.kv_u8("u8", 200);
        w.kv_i8("i8", -1);
        w.kv_u16("u16", 65535);
        w.kv_i16("i16", -2);
        w.kv_u32("u32", 0xdeadbeefu);
        w.kv_i32("i32", -3);
        w.kv_f32("f32", 0.1f);
        w.kv_bool("bool2", 2);
        w.kv_bool("bool255", 255);
        w.kv_u64("u64", (1ull << 32) + 5);
        w.kv_i64("i64", -5);
        w.kv_f64("f64", 0.1);
        w.kv_f64("f64big", 1e300);
        w.kv_str("str", "hello");
        w.kv_str("strempty", "");
        w.kv_arr_u32("arr", {1, 2});
        w.kv_u32("dup", 7);
        w.kv_u32("dup", 8);
        // The same key first as a float and then as an integer, to show that a lookup settles on
        // the first record by name before it looks at the type.
        w.kv_f32("dupf", 2.0f);
        w.kv_u32("dupf", 9);
        w.kv_str("dups", "one");
        w.kv_str("dups", "two");
        w.kv_u32("Case", 1);
        w.kv_u32("", 11);
        const std::string path = write_temp("getters.gguf", w.bytes());
        // EXPECT is used because the fatal ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(gguf_open(&f, path.c_str()), 0);
    }
    ~GetterFile() { gguf_close(&f); }
};

TEST(GgufGet, U32OnEveryType) {
    GetterFile g;
    struct Case { const char *key; int rc; uint32_t value; };
    // Any integer or bool is accepted and cut to its low 32 bits: -1 gives 0xffffffff, -5 gives
    // 0xfffffffb and 2^32 + 5 gives 5. Floats, strings and arrays are refused, and names must
    // match exactly, including case and trailing spaces.
    const Case cases[] = {
        {"u8", 0, 200}, {"i8", 0, 0xffffffffu}, {"u16", 0, 65535}, {"i16", 0, 0xfffffffeu},
        {"u32", 0, 0xdeadbeefu}, {"i32", 0, 0xfffffffdu}, {"bool2", 0, 2}, {"bool255", 0, 255},
        {"u64", 0, 5}, {"i64", 0, 0xfffffffbu}, {"dup", 0, 7}, {"", 0, 11}, {"Case", 0, 1},
        {"f32", -1, 0}, {"f64", -1, 0}, {"str", -1, 0}, {"strempty", -1, 0}, {"arr", -1, 0},
        {"dupf", -1, 0},  // the first record is a float; the later u32 is not consulted
        {"missing", -1, 0}, {"case", -1, 0}, {"u3", -1, 0}, {"u32 ", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // A recognisable pattern, so a failed getter that still writes to the output is noticed.
        uint32_t out = 0x5a5a5a5au;
        EXPECT_EQ(gguf_get_u32(&g.f, c.key, &out), c.rc);
        EXPECT_EQ(out, c.rc == 0 ? c.value : 0x5a5a5a5au);
    }
    EXPECT_EQ(gguf_find(&g.f, "bool2")->scalar.u64, 2u);  // raw byte, not folded
    EXPECT_EQ(gguf_find(&g.f, "i8")->scalar.i64, -1);
    // "dup" is the seventeenth record written, so the lookup has to return the first of the two.
    EXPECT_EQ(gguf_find(&g.f, "dup"), &g.f.kv[16]);
}

TEST(GgufGet, F32) {
    GetterFile g;
    float out = 0;
    EXPECT_EQ(gguf_get_f32(&g.f, "f32", &out), 0);
    EXPECT_EQ(out, 0.1f);
    // The record stores the float widened to double, which is not the same number as the double
    // 0.1. Narrowing it again gives back exactly 0.1f.
    EXPECT_EQ(gguf_find(&g.f, "f32")->scalar.f64, (double)0.1f);
    EXPECT_EQ(gguf_get_f32(&g.f, "f64", &out), 0);
    EXPECT_EQ(out, (float)0.1);
    EXPECT_EQ(gguf_find(&g.f, "f64")->scalar.f64, 0.1);
    EXPECT_EQ(gguf_get_f32(&g.f, "f64big", &out), 0);
    // 1e300 is beyond the float range. The getter still reports success and the conversion yields
    // positive infinity.
    EXPECT_TRUE(isinf(out) && out > 0);
    EXPECT_EQ(gguf_get_f32(&g.f, "dupf", &out), 0);
    EXPECT_EQ(out, 2.0f);
    // Integers and bools are not converted to float, so a caller that accepts both has to try both
    // getters.
    for (const char *k : {"u8", "i8", "u16", "i16", "u32", "i32", "bool2", "u64", "i64", "str", "arr", "missing", "F32"}) {
        SCOPED_TRACE(k);
        out = 42.0f;
        EXPECT_EQ(gguf_get_f32(&g.f, k, &out), -1);
        EXPECT_EQ(out, 42.0f);
    }
}

TEST(GgufGet, Str) {
    GetterFile g;
    struct Case { const char *key; size_t cap; int rc; const char *want; };
    // The capacity includes the terminating zero: 6 holds all of "hello", 5 gives "hell" and 1
    // gives an empty string. Cutting is not an error, but capacity 0 is, since not even the
    // terminator fits.
    const Case cases[] = {
        {"str", 64, 0, "hello"}, {"str", 6, 0, "hello"}, {"str", 5, 0, "hell"}, {"str", 3, 0, "he"},
        {"str", 2, 0, "h"}, {"str", 1, 0, ""}, {"str", 0, -1, nullptr},
        {"strempty", 8, 0, ""}, {"strempty", 1, 0, ""}, {"strempty", 0, -1, nullptr},
        {"dups", 16, 0, "one"},
        {"u32", 16, -1, nullptr}, {"arr", 16, -1, nullptr}, {"f32", 16, -1, nullptr},
        {"missing", 16, -1, nullptr}, {"Str", 16, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " cap " + std::to_string(c.cap));
        char buf[80];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(gguf_get_str(&g.f, c.key, buf, c.cap), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(buf, c.want);
            // Bytes after the terminator must stay as they were, so the getter may not pad the
            // buffer the way strncpy does.
            for (size_t i = strlen(c.want) + 1; i < sizeof buf; i++) ASSERT_EQ(buf[i], '#') << i;
        } else {
            for (size_t i = 0; i < sizeof buf; i++) ASSERT_EQ(buf[i], '#') << i;
        }
    }
}

TEST(GgufGet, TypeNames) {
    struct Case { uint32_t type; const char *name; };
    const Case cases[] = {
        {0, "f32"}, {1, "f16"}, {2, "q4_0"}, {3, "q4_1"}, {8, "q8_0"}, {14, "q6_K"}, {30, "bf16"},
        {4, "unsupported"}, {6, "unsupported"}, {7, "unsupported"}, {12, "unsupported"}, {29, "unsupported"},
        {31, "unsupported"}, {1000, "unsupported"}, {UINT32_MAX, "unsupported"},
    };
    for (const Case &c : cases) EXPECT_STREQ(ggml_type_name(c.type), c.name) << c.type;
    // The traits table agrees with the public block sizes, row by row.
    for (uint32_t t = 0; t < GGML_TYPE_COUNT; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ(g_traits[t].block_elems, block_elems(t));
        EXPECT_EQ(g_traits[t].block_bytes, block_bytes(t));
        // A null name and a block size of 0 have to go together, so either one can tell that a row
        // is unsupported.
        EXPECT_EQ(g_traits[t].name == nullptr, block_elems(t) == 0);
    }
}

TEST(GgufGet, EmptyRecordFindsNothing) {
    gguf_file f;
    memset(&f, 0, sizeof f);
    // Set by hand because memset leaves 0, which is a real descriptor. Both arrays are null here,
    // so lookups have to stop at the zero counts.
    f.fd = -1;
    uint32_t u = 3;
    float x = 4;
    char buf[8] = "abc";
    EXPECT_EQ(gguf_find(&f, "k"), nullptr);
    EXPECT_EQ(gguf_tensor(&f, "w"), nullptr);
    EXPECT_EQ(gguf_get_u32(&f, "k", &u), -1);
    EXPECT_EQ(gguf_get_f32(&f, "k", &x), -1);
    EXPECT_EQ(gguf_get_str(&f, "k", buf, sizeof buf), -1);
    EXPECT_EQ(u, 3u);
    EXPECT_EQ(x, 4.0f);
    EXPECT_STREQ(buf, "abc");
}

// ---------------------------------------------------------------------------
// Alignment

TEST(GgufAlign, Rules) {
    struct Case {
        const char *name;
        int first;          // 0: none, 1: u32 record, 2: u64 record
        uint64_t first_value;
        bool second;        // a later u32 record of 128
        uint64_t expect;
    };
    // The first record with the key decides. If it is not a u32 or holds 0, the default of 32
    // applies and a later valid record of 128 is still ignored. Values that are not powers of two
    // are accepted.
    const Case cases[] = {
        {"default", 0, 0, false, 32},
        {"u32 48", 1, 48, false, 48},
        {"u32 64 then 128", 1, 64, true, 64},
        {"u32 0", 1, 0, false, 32},
        {"u32 0 then 128", 1, 0, true, 32},
        {"u64 64", 2, 64, false, 32},
        {"u64 then u32 128", 2, 64, true, 32},
        {"u32 1", 1, 1, false, 1},
        {"u32 7", 1, 7, false, 7},
        {"u32 100", 1, 100, false, 100},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GgufWriter w;
        w.kv_str("general.name", "x");
        if (c.first == 1) w.kv_u32("general.alignment", (uint32_t)c.first_value);
        if (c.first == 2) w.kv_u64("general.alignment", c.first_value);
        if (c.second) w.kv_u32("general.alignment", 128);
        // The writer uses the alignment the reader is expected to settle on, so a wrong choice by
        // the reader moves the data area and the byte comparison of the tensors fails.
        w.alignment = c.expect;
        std::vector<uint8_t> d(12, 0);
        for (int k = 0; k < 12; k++) d[k] = (uint8_t)(k + 1);
        w.tensor_raw("a", TT_F32, {3}, d);
        w.tensor_raw("b", TT_F32, {3}, d);
        const auto b = w.bytes();
        const std::string path = write_file("align" + std::to_string(i++) + ".gguf", b);
        gguf_file f;
        Opened o = open_captured(&f, path);
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(f.alignment, c.expect);
        const uint64_t start = (const uint8_t *)f.data - (const uint8_t *)f.map;
        EXPECT_EQ(start, align_up(infos_end(w), c.expect));
        EXPECT_EQ(start % c.expect, 0u);
        for (const char *n : {"a", "b"}) {
            const gguf_tensor_info *t = gguf_tensor(&f, n);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(memcmp(t->data, d.data(), 12), 0) << n;
        }
        gguf_close(&f);
    }
}

// A data start exactly at the end of the file is accepted; one byte short
// of the alignment is not.
TEST(GgufAlign, DataStartAtEndOfFile) {
    GgufWriter w;
    w.kv_u32("general.alignment", 48);
    w.alignment = 48;
    auto b = w.bytes();
    // The header and the one record end at 57, so the data start is 96 and the padded file is
    // meant to end right there.
    ASSERT_EQ(b.size() % 48, 0u);
    const std::string path = write_file("align-end.gguf", b);
    gguf_file f;
    Opened o = open_captured(&f, path);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ((const uint8_t *)f.data, (const uint8_t *)f.map + f.size);
    gguf_close(&f);

    // Now 95 bytes long, while the data start stays at 96.
    b.pop_back();
    o = open_captured(&f, write_file("align-short.gguf", b));
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, "gguf: data offset past the end of the file\n");
    EXPECT_TRUE(is_empty(f));
}

// ---------------------------------------------------------------------------
// Tensors

TEST(GgufTensor, LongNamesAreCutTo79Bytes) {
    // Names on both sides of the limit: 100 and 80 bytes are cut to 79, while 78 is kept whole.
    // The letters of n100 vary, so a cut at the wrong place changes the text.
    std::string n100, n79, n80, n78;
    for (int i = 0; i < 100; i++) n100 += (char)('a' + i % 26);
    n79 = n100.substr(0, 79);
    n80 = std::string(80, 'Z');
    n78 = std::string(78, 'Y');
    GgufWriter w;
    // Type 6 has no known size, so these infos need no data behind them.
    w.tensor_info_at(n100, 6, {1}, 0);
    w.tensor_info_at(n80, 6, {1}, 0);
    w.tensor_info_at(n78, 6, {1}, 0);
    w.kv_u8("x", 1);
    const std::string path = write_file("names.gguf", w.bytes());
    gguf_file f;
    Opened o = open_captured(&f, path);
    ASSERT_EQ(o.rc, 0) << o.err;
    // The search text is not shortened, so a long name is not found under its full form. Callers
    // have to look it up by its first 79 bytes.
    EXPECT_EQ(gguf_tensor(&f, n100.c_str()), nullptr);
    EXPECT_EQ(gguf_tensor(&f, n100.substr(0, 80).c_str()), nullptr);
    EXPECT_EQ(gguf_tensor(&f, n79.c_str()), &f.tensors[0]);
    EXPECT_EQ(gguf_tensor(&f, n79.substr(0, 78).c_str()), nullptr);
    EXPECT_EQ(strlen(f.tensors[0].name), 79u);
    EXPECT_EQ(std::string(f.tensors[0].name), n79);
    EXPECT_EQ(gguf_tensor(&f, n80.c_str()), nullptr);
    EXPECT_EQ(gguf_tensor(&f, n80.substr(0, 79).c_str()), &f.tensors[1]);
    EXPECT_EQ(gguf_tensor(&f, n78.c_str()), &f.tensors[2]);
    EXPECT_EQ(strlen(f.tensors[2].name), 78u);
    gguf_close(&f);

    // The messages name the tensor by its stored name.
    GgufWriter w2;
    w2.tensor_info_at(n100, TT_Q4_0, {48}, 0);
    o = open_captured(&f, write_file("names-bad.gguf", w2.bytes()));
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, "gguf: " + n79 + ": 48 elements is not a multiple of the q4_0 block\n");
}

TEST(GgufTensor, ShapesAndSizes) {
    struct Case { const char *name; uint32_t type; std::vector<uint64_t> dims; uint64_t nbytes; };
    // Sizes are blocks times block bytes. For q4_0 with {64, 3} that is 192 / 32 = 6 blocks of 18
    // bytes; for q6_K with {8, 8, 2, 2} it is 256 / 256 = 1 block of 210 bytes.
    const Case cases[] = {
        {"zero dims f32", TT_F32, {}, 4},
        {"zero dims f16", TT_F16, {}, 2},
        {"one dim", TT_BF16, {7}, 14},
        {"two dims", TT_F32, {3, 2}, 24},
        {"three dims", TT_F16, {2, 3, 4}, 48},
        {"four dims", TT_F32, {1, 2, 1, 3}, 24},
        {"q4_0 rows", TT_Q4_0, {64, 3}, 6 * 18},
        {"q4_0 across rows", TT_Q4_0, {16, 2}, 18},  // a block may span rows
        {"q4_1", TT_Q4_1, {32, 2}, 40},
        {"q8_0", TT_Q8_0, {96}, 3 * 34},
        {"q6_K", TT_Q6_K, {256, 2}, 420},
        {"q6_K 4 dims", TT_Q6_K, {8, 8, 2, 2}, 210},
        {"unreadable 6", 6, {5, 5}, 0},
        {"unreadable 31", 31, {3}, 0},
        {"unreadable max", UINT32_MAX, {1, 2, 3, 4}, 0},
        {"unreadable 13 not a block multiple", 13, {7}, 0},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The data area is exactly as long as the expected size, so a reader that computes more
        // refuses the file, and one that computes less fails the end-of-file comparison below.
        const std::string path = write_file("shape" + std::to_string(i++) + ".gguf", one_tensor(c.type, c.dims, 0, c.nbytes));
        gguf_file f;
        Opened o = open_captured(&f, path);
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.err, "");
        const gguf_tensor_info *t = gguf_tensor(&f, "w");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->n_dims, c.dims.size());
        for (size_t d = 0; d < 4; d++) EXPECT_EQ(t->extent[d], d < c.dims.size() ? c.dims[d] : 1u);
        EXPECT_EQ(t->type, c.type);
        EXPECT_EQ(t->nbytes, c.nbytes);
        EXPECT_EQ(t->offset, 0u);
        EXPECT_EQ(t->data, f.data);
        EXPECT_EQ((const uint8_t *)t->data + t->nbytes, (const uint8_t *)f.map + f.size);
        gguf_close(&f);
    }
}

// Bytes ending exactly at the end of the file are accepted, one more byte is
// not; offsets need not be aligned; a size-0 tensor may sit at the very end.
TEST(GgufTensor, BoundsAtEndOfFile) {
    struct Case { const char *name; uint32_t type; std::vector<uint64_t> dims; uint64_t offset; bool ok; };
    // The data area has 16 bytes. Three floats at offset 4 end at 16 and pass, at offset 5 they
    // end at 17 and fail. A tensor of size 0 may sit at 16 but not at 17.
    const Case cases[] = {
        {"ends at end", TT_F32, {3}, 4, true},
        {"one byte more", TT_F32, {3}, 5, false},
        {"unaligned inside", TT_F16, {2}, 3, true},
        {"unaligned ends at end", TT_F16, {1}, 14, true},
        {"unaligned one more", TT_F16, {1}, 15, false},
        {"whole area", TT_F32, {4}, 0, true},
        {"one element more", TT_F32, {5}, 0, false},
        {"unreadable at end", 6, {9}, 16, true},
        {"unreadable past end", 6, {9}, 17, false},
        {"no elements at end", TT_F32, {0}, 16, true},
        {"no elements past end", TT_F32, {0}, 17, false},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GgufWriter w;
        std::vector<uint8_t> area(16);
        // Each byte has its own value, so data read from a wrong offset does not compare equal.
        for (int k = 0; k < 16; k++) area[k] = (uint8_t)(0xa0 + k);
        w.tensor_raw("area", TT_F32, {4}, area);
        w.tensor_info_at("probe", c.type, c.dims, c.offset);
        const auto b = w.bytes();
        // The file has to end with the 16 bytes of "area". Padding after them would let the cases
        // that are one byte too long pass.
        ASSERT_EQ(b.size(), align_up(infos_end(w), 32) + 16);
        const std::string path = write_file("bounds" + std::to_string(i++) + ".gguf", b);
        gguf_file f;
        Opened o = open_captured(&f, path);
        if (c.ok) {
            ASSERT_EQ(o.rc, 0) << o.err;
            EXPECT_EQ(o.err, "");
            const gguf_tensor_info *t = gguf_tensor(&f, "probe");
            EXPECT_EQ(t->offset, c.offset);
            EXPECT_EQ(t->data, (const uint8_t *)f.data + c.offset);
            if (t->nbytes) {
                EXPECT_EQ(memcmp(t->data, area.data() + c.offset, t->nbytes), 0);
            }
            gguf_close(&f);
        } else {
            EXPECT_EQ(o.rc, -1);
            EXPECT_EQ(o.err, "gguf: probe runs past the end of the file\n");
            EXPECT_TRUE(is_empty(f));
        }
    }
}

// Names of an opened file are kept byte for byte, control bytes included.
TEST(GgufTensor, ControlBytesInNamesKept) {
    GgufWriter w;
    // The literal is split because the b of "bytes" is a hex digit and would otherwise become part
    // of the \x01 escape.
    w.kv_u32("key\nwith\x01" "bytes", 5);
    w.tensor_raw("line\nname\x7f", TT_F32, {1}, {1, 2, 3, 4});
    gguf_file f;
    Opened o = open_captured(&f, write_file("ctl.gguf", w.bytes()));
    ASSERT_EQ(o.rc, 0) << o.err;
    uint32_t v = 0;
    EXPECT_EQ(gguf_get_u32(&f, "key\nwith\x01" "bytes", &v), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_NE(gguf_tensor(&f, "line\nname\x7f"), nullptr);
    gguf_close(&f);
}

TEST(GgufTensor, DuplicateNamesFindTheFirst) {
    GgufWriter w;
    // The two tensors differ in their first data byte, so the value read shows which one the
    // lookup picked.
    w.tensor_raw("same", TT_F32, {1}, {1, 0, 0, 0});
    w.tensor_raw("same", TT_F32, {1}, {2, 0, 0, 0});
    gguf_file f;
    ASSERT_EQ(open_captured(&f, write_file("dupt.gguf", w.bytes())).rc, 0);
    EXPECT_EQ(gguf_tensor(&f, "same"), &f.tensors[0]);
    EXPECT_EQ(*(const uint8_t *)gguf_tensor(&f, "same")->data, 1);
    EXPECT_EQ(gguf_tensor(&f, "Same"), nullptr);
    EXPECT_EQ(gguf_tensor(&f, "sam"), nullptr);
    gguf_close(&f);
}

// Both counts may reach the cap.
TEST(GgufOpen, CountsAtTheCap) {
    GgufWriter w;
    // The records share one key and their values wrap at 256. The last one, 99999, is stored as
    // 159, so the check below shows that the reader got to the final record.
    for (int i = 0; i < 100000; i++) w.kv_u8("k", (uint8_t)i);
    for (int i = 0; i < 100000; i++) w.tensor_info_at("t", 6, {}, 0);
    gguf_file f;
    Opened o = open_captured(&f, write_file("cap.gguf", w.bytes()));
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(f.n_kv, 100000u);
    EXPECT_EQ(f.n_tensors, 100000u);
    EXPECT_EQ(f.kv[99999].scalar.u64, (uint64_t)(99999 & 0xff));
    gguf_close(&f);
    EXPECT_TRUE(is_empty(f));
}

// ---------------------------------------------------------------------------
// Release

// A record that was only zeroed has fd 0; closing it must not close
// descriptor 0, which the reader never opened.
TEST(GgufClose, ZeroedRecordLeavesDescriptorZero) {
    const std::string marker = write_temp("fd0-marker", std::string("x"));
    // Saved at 3 or above, so the copy itself cannot land on descriptor 0.
    const int saved0 = fcntl(0, F_DUPFD_CLOEXEC, 3);  // may fail if 0 is closed
    const int m = open(marker.c_str(), O_RDONLY);
    ASSERT_GE(m, 0);
    // Puts a known file on descriptor 0, so a wrong close can be seen whatever standard input was
    // before.
    ASSERT_EQ(dup2(m, 0), 0);
    close(m);
    struct stat want, got;
    ASSERT_EQ(fstat(0, &want), 0);

    gguf_file f;
    memset(&f, 0, sizeof f);
    ASSERT_EQ(f.fd, 0);
    gguf_close(&f);
    EXPECT_TRUE(is_empty(f));
    gguf_close(&f);
    EXPECT_TRUE(is_empty(f));
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    ASSERT_EQ(fstat(0, &got), 0);
    // Comparing inode and device shows that descriptor 0 still leads to the same file, and not
    // just that some file is open there.
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_dev, want.st_dev);

    // A failed open into a zeroed record leaves descriptor 0 alone too.
    memset(&f, 0, sizeof f);
    Opened o = open_captured(&f, temp_dir() + "/missing");
    EXPECT_EQ(o.rc, -1);
    gguf_close(&f);
    ASSERT_EQ(fstat(0, &got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);

    // Gives the process its earlier standard input back for the tests that follow, or closes 0
    // again if there was none to save.
    if (saved0 >= 0) {
        dup2(saved0, 0);
        close(saved0);
    } else {
        close(0);
    }
}

TEST(GgufClose, OpenCloseCyclesLeakNothing) {
    const std::string path = write_file("cycle.gguf", rich_writer(3).bytes());
    const int before = open_fd_count();
    for (int i = 0; i < 50; i++) {
        gguf_file f;
        ASSERT_EQ(gguf_open(&f, path.c_str()), 0);
        gguf_close(&f);
        // The second close must see an empty record. If the old descriptor number were still
        // stored, it could close a descriptor that has since been given to someone else.
        gguf_close(&f);
    }
    EXPECT_EQ(open_fd_count(), before);
}

// ---------------------------------------------------------------------------
// Sweeps

// Checks one attempt: a clean success or a clean failure with at most one
// line on standard error.
static void check_attempt(const std::vector<uint8_t> &b, const std::string &path, int *rc) {
    // Here path is a bare file name inside temp_dir(), not a full path. The result comes back
    // through rc because the ASSERT macros need a function that returns void.
    write_file(path, b);
    gguf_file f;
    Opened o = open_captured(&f, temp_dir() + "/" + path);
    ASSERT_TRUE(o.rc == 0 || o.rc == -1);
    ASSERT_LE(count_lines(o.err), 1) << o.err;
    if (!o.err.empty()) {
        ASSERT_EQ(o.err.back(), '\n');
        ASSERT_EQ(o.err.rfind("gguf: ", 0), 0u) << o.err;
    }
    if (o.rc == 0) {
        ASSERT_EQ(o.err, "");
        ASSERT_EQ(o.fd_delta, 1);
        // Everything the record points at lies inside the mapping.
        const uint8_t *map = (const uint8_t *)f.map;
        // Adding up the bytes forces a read of each one, so a pointer to unmapped memory would
        // crash or be reported and not go unnoticed.
        uint64_t sum = 0;
        for (uint64_t i = 0; i < f.n_kv; i++) {
            const gguf_kv &kv = f.kv[i];
            if (kv.type == GGUF_TYPE_STRING) {
                // The length is compared with the space left after the pointer. Adding it to the
                // pointer first could overflow for a corrupted length.
                ASSERT_TRUE((const uint8_t *)kv.str >= map && kv.str_len <= f.size - ((const uint8_t *)kv.str - map));
                for (uint64_t k = 0; k < kv.str_len; k++) sum += (uint8_t)kv.str[k];
            }
        }
        for (uint64_t i = 0; i < f.n_tensors; i++) {
            const gguf_tensor_info &t = f.tensors[i];
            const uint8_t *d = (const uint8_t *)t.data;
            // Has to be checked before the loop below, which reads t.nbytes bytes.
            ASSERT_TRUE(d >= map && t.nbytes <= f.size - (uint64_t)(d - map));
            for (uint64_t k = 0; k < t.nbytes; k++) sum += d[k];
        }
        (void)sum;
        gguf_close(&f);
    } else {
        ASSERT_TRUE(is_empty(f));
        ASSERT_EQ(o.fd_delta, 0);
    }
    *rc = o.rc;
}

// Every prefix of a rich file, from 0 bytes to the whole: only the whole file
// opens (its last tensor ends the file), every cut fails cleanly.
TEST(GgufSweep, EveryTruncation) {
    for (uint32_t version : {2u, 3u}) {
        SCOPED_TRACE(version);
        const std::vector<uint8_t> full = rich_writer(version).bytes();
        // Runs up to and including the full length, so the one case that must open is part of the
        // sweep.
        for (size_t len = 0; len <= full.size(); len++) {
            SCOPED_TRACE(len);
            std::vector<uint8_t> cut(full.begin(), full.begin() + len);
            int rc = 0;
            check_attempt(cut, "sweep.gguf", &rc);
            // A fatal failure in check_attempt leaves only that function, and rc is then not set.
            // Stopping here also avoids a flood of follow-up failures.
            if (HasFatalFailure()) return;
            ASSERT_EQ(rc, len == full.size() ? 0 : -1);
        }
    }
}

// Every byte of the rich file replaced in turn by 0x00, 0x01, 0x80 and 0xff:
// each opens or fails cleanly.
TEST(GgufSweep, EveryByteCorrupted) {
    const std::vector<uint8_t> full = rich_writer(3).bytes();
    // Only the header, records and tensor infos are corrupted. What follows is padding and tensor
    // data.
    const size_t infos = infos_end(rich_writer(3));
    for (size_t pos = 0; pos < infos; pos++) {
        // As the top byte of a length or count 0x80 and 0xff make it enormous, while 0x00 and 0x01
        // tend to make it small.
        for (uint8_t v : {0x00, 0x01, 0x80, 0xff}) {
            SCOPED_TRACE(std::to_string(pos) + " = " + std::to_string(v));
            std::vector<uint8_t> b = full;
            b[pos] = v;
            int rc = 0;
            // The result code is not compared with anything, because some changes, such as another
            // scalar value, leave a file that opens normally. check_attempt makes the checks that
            // hold in both cases.
            check_attempt(b, "corrupt.gguf", &rc);
            if (HasFatalFailure()) return;
        }
    }
}
