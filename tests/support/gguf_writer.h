// Test-only GGUF writer and ggml block quantisers, written from the public
// container format (not from the reader), so reader and writer check each
// other. Every fixture of the test suite is built with it.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include <string>
#include <vector>

namespace orvex_test {

// GGUF value type numbers and ggml tensor type numbers, kept apart from the
// production headers on purpose.
enum : uint32_t {
    GT_UINT8 = 0, GT_INT8 = 1, GT_UINT16 = 2, GT_INT16 = 3, GT_UINT32 = 4,
    GT_INT32 = 5, GT_FLOAT32 = 6, GT_BOOL = 7, GT_STRING = 8, GT_ARRAY = 9,
    GT_UINT64 = 10, GT_INT64 = 11, GT_FLOAT64 = 12,
};
enum : uint32_t {
    TT_F32 = 0, TT_F16 = 1, TT_Q4_0 = 2, TT_Q4_1 = 3, TT_Q8_0 = 8,
    TT_Q6_K = 14, TT_BF16 = 30,
};

// Half and bfloat16 conversions (round to nearest even).
uint16_t f32_to_f16(float f);
float f16_to_f32(uint16_t h);
uint16_t f32_to_bf16(float f);
float bf16_to_f32(uint16_t h);

// Elements per block and bytes per block of a readable tensor type; 0 for
// any other type.
uint32_t block_elems(uint32_t type);
uint32_t block_bytes(uint32_t type);
// Bytes of n elements of a type (n a multiple of its block).
size_t type_bytes(uint32_t type, size_t n);

// Quantise n floats (n a multiple of the block) into the type's blocks, and
// decode them back. Supported: f32, f16, bf16, q4_0, q4_1, q8_0, q6_K.
std::vector<uint8_t> quantize(uint32_t type, const float *x, size_t n);
std::vector<float> dequantize(uint32_t type, const void *data, size_t n);

struct GgufWriter {
    uint32_t version = 3;
    // Alignment used to pad the data area; the writer emits a
    // "general.alignment" key only when asked with kv_u32.
    uint64_t alignment = 32;

    // Scalars.
    void kv_u8(const std::string &key, uint8_t v);
    void kv_i8(const std::string &key, int8_t v);
    void kv_u16(const std::string &key, uint16_t v);
    void kv_i16(const std::string &key, int16_t v);
    void kv_u32(const std::string &key, uint32_t v);
    void kv_i32(const std::string &key, int32_t v);
    void kv_f32(const std::string &key, float v);
    void kv_bool(const std::string &key, uint8_t raw);
    void kv_str(const std::string &key, const std::string &v);
    void kv_u64(const std::string &key, uint64_t v);
    void kv_i64(const std::string &key, int64_t v);
    void kv_f64(const std::string &key, double v);
    // Arrays: elements of a scalar type packed in file layout, or strings.
    void kv_arr(const std::string &key, uint32_t elem_type, const void *elems, uint64_t count);
    void kv_arr_str(const std::string &key, const std::vector<std::string> &v);
    void kv_arr_u32(const std::string &key, const std::vector<uint32_t> &v);
    void kv_arr_i32(const std::string &key, const std::vector<int32_t> &v);
    void kv_arr_f32(const std::string &key, const std::vector<float> &v);
    // A record whose value bytes (everything after the u32 value type) are
    // given as they stand, for malformed files.
    void kv_raw(const std::string &key, uint32_t type, const std::vector<uint8_t> &value);

    // Tensors. dims are the extents in file order (row length first).
    // The data is placed at the next offset that is a multiple of the
    // alignment unless an explicit offset is given with tensor_raw_at.
    void tensor(const std::string &name, uint32_t type, const std::vector<uint64_t> &dims,
                const float *values);  // quantised from floats
    void tensor_raw(const std::string &name, uint32_t type, const std::vector<uint64_t> &dims,
                    const std::vector<uint8_t> &bytes);
    // A tensor info with an explicit data offset and no bytes of its own
    // (for malformed files; the data area is sized to hold what the other
    // tensors need).
    void tensor_info_at(const std::string &name, uint32_t type, const std::vector<uint64_t> &dims,
                        uint64_t offset);

    // The whole file.
    std::vector<uint8_t> bytes() const;
    // Writes bytes() to path; false on failure.
    bool write(const std::string &path) const;

    struct Kv { std::string key; uint32_t type; std::vector<uint8_t> value; };
    struct Tensor {
        std::string name; uint32_t type; std::vector<uint64_t> dims;
        bool explicit_offset; uint64_t offset; std::vector<uint8_t> data;
    };
    std::vector<Kv> kvs;
    std::vector<Tensor> tensors;
};

}  // namespace orvex_test
