// GGUF container reader: maps a model file read-only and indexes its
// key/value records and tensor infos in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

// GGUF value types of keys and array elements.
enum gguf_type : uint32_t {
    GGUF_TYPE_UINT8 = 0,
    GGUF_TYPE_INT8 = 1,
    GGUF_TYPE_UINT16 = 2,
    GGUF_TYPE_INT16 = 3,
    GGUF_TYPE_UINT32 = 4,
    GGUF_TYPE_INT32 = 5,
    GGUF_TYPE_FLOAT32 = 6,
    GGUF_TYPE_BOOL = 7,
    GGUF_TYPE_STRING = 8,
    GGUF_TYPE_ARRAY = 9,
    GGUF_TYPE_UINT64 = 10,
    GGUF_TYPE_INT64 = 11,
    GGUF_TYPE_FLOAT64 = 12,
};

// ggml tensor types the system reads (the public ggml numbers).
enum ggml_type : uint32_t {
    GGML_TYPE_F32 = 0,
    GGML_TYPE_F16 = 1,
    GGML_TYPE_Q4_0 = 2,
    GGML_TYPE_Q4_1 = 3,
    GGML_TYPE_Q8_0 = 8,
    GGML_TYPE_Q6_K = 14,
    GGML_TYPE_BF16 = 30,
};

#define GGML_TYPE_COUNT 31
#define GGUF_MAX_COUNT 100000
#define GGUF_NAME_MAX 80

struct ggml_type_traits {
    const char *name;    // NULL for a type the system cannot read
    uint32_t block_elems;
    uint32_t block_bytes;
};

extern const ggml_type_traits g_traits[GGML_TYPE_COUNT];

struct gguf_kv {
    char *key;           // heap copy, NUL-terminated
    uint32_t type;       // gguf_type
    union {
        uint64_t u64;    // unsigned types zero-extended, bool as its raw byte
        int64_t i64;     // signed types sign-extended
        double f64;      // float32 and float64
    } scalar;
    const char *str;     // string: first byte in the mapping, not terminated
    uint64_t str_len;
    uint32_t arr_type;   // array: element gguf_type
    uint64_t arr_count;
    const void *arr_data; // array: first element in the mapping, file layout
};

struct gguf_tensor_info {
    char name[GGUF_NAME_MAX]; // first 79 bytes of the name, NUL-terminated
    uint32_t n_dims;
    uint64_t extent[4];       // extent[0] is the row length; unused ones are 1
    uint32_t type;            // ggml_type
    uint64_t offset;          // from the start of the data area
    const void *data;         // first byte inside the mapping
    uint64_t nbytes;          // 0 when the type has no traits row
};

struct gguf_file {
    int32_t fd;               // -1 when the record holds no file
    const void *map;          // read-only private mapping of the whole file
    uint64_t size;
    uint32_t version;
    gguf_kv *kv;
    uint64_t n_kv;
    gguf_tensor_info *tensors;
    uint64_t n_tensors;
    const void *data;         // start of the tensor data area
    uint64_t alignment;
};

int gguf_open(gguf_file *file, const char *path);
void gguf_close(gguf_file *file);

const gguf_kv *gguf_find(const gguf_file *file, const char *key);
int gguf_get_u32(const gguf_file *file, const char *key, uint32_t *out);
int gguf_get_f32(const gguf_file *file, const char *key, float *out);
int gguf_get_str(const gguf_file *file, const char *key, char *buf, size_t cap);
const gguf_tensor_info *gguf_tensor(const gguf_file *file, const char *name);

// Traits name of a ggml type, or "unsupported".
const char *ggml_type_name(uint32_t type);
