// Test-only GGUF writer and block quantisers. Written straight from the
// container layout and the public ggml block layouts; it shares no code with
// the reader or the kernels, so each checks the other.
#include "gguf_writer.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace orvex_test {

// ---------------------------------------------------------------------------
// Half and bfloat16

static uint32_t float_bits(float f) {
    uint32_t b;
    // Copying the bytes is the defined way to get at the bits; a pointer cast would break the
    // aliasing rules.
    memcpy(&b, &f, 4);
    return b;
}

static float bits_float(uint32_t b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}

// Rounds to the nearest half, ties to even, working on the bits alone so the result doesn't depend
// on the FPU's rounding mode.
uint16_t f32_to_f16(float f) {
    const uint32_t b = float_bits(f);
    const uint16_t sign = (uint16_t)((b >> 16) & 0x8000u);
    const uint32_t exp = (b >> 23) & 0xffu;
    const uint32_t man = b & 0x7fffffu;
    if (exp == 255) {
        if (man == 0) return (uint16_t)(sign | 0x7c00u);
        // Keep the top payload bits and force the quiet bit so it stays NaN.
        return (uint16_t)(sign | 0x7c00u | 0x200u | (man >> 13));
    }
    // f32 zero or subnormal: far below half's smallest subnormal (2^-24).
    if (exp == 0) return sign;
    // The value is m * 2^(exp - 150) with a 24-bit m.
    const uint32_t m = man | 0x800000u;
    const int he = (int)exp - 127 + 15;  // biased half exponent if normal
    // 65536 is 2^16, so he is 31 and it becomes infinity here; values just below it get there
    // through the carry further down.
    if (he >= 31) return (uint16_t)(sign | 0x7c00u);
    // A normal half is r * 2^(he - 25) with an 11-bit r; a subnormal one is
    // r * 2^-24. Either way r = m >> shift, rounded to nearest even.
    const int shift = he >= 1 ? 13 : 14 - he;
    if (shift > 24) return sign;  // below half the smallest subnormal
    uint32_t r = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // 2^-25 has shift 24, r 0 and a remainder exactly halfway, so it goes to the even 0; anything
    // above it up to 2^-24 becomes 1, the smallest subnormal.
    if (rem > halfway || (rem == halfway && (r & 1))) r++;
    // r still holds its leading 0x400 bit, which is why the exponent goes in as he - 1 and r is
    // added, not masked: 1.0 has he 15 and r 0x400, giving (14 << 10) + 0x400 = 0x3c00.
    if (he >= 1) {
        // r is 0x400..0x800; a carry to 0x800 moves into the next binade
        // (and into infinity from the top one).
        return (uint16_t)(sign | (uint32_t)(((he - 1) << 10) + (int)r));
    }
    // Subnormal; r == 0x400 is exactly the smallest normal.
    return (uint16_t)(sign | r);
}

float f16_to_f32(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    const uint32_t man = h & 0x3ffu;
    if (exp == 0) {
        // Zero or subnormal: man * 2^-24, exact in f32.
        const float v = (float)man * (1.0f / 16777216.0f);
        // Negating the float, not an integer, keeps the sign of -0.
        return (h & 0x8000u) ? -v : v;
    }
    // Infinity has a zero mantissa and stays infinity; a NaN keeps its payload in the top mantissa
    // bits.
    if (exp == 31) return bits_float(sign | 0x7f800000u | (man << 13));
    // 112 is the difference of the biases, 127 - 15: 0x3c00 has exponent 15, which becomes 127, so
    // the result is 1.0.
    return bits_float(sign | ((exp + 112) << 23) | (man << 13));
}

uint16_t f32_to_bf16(float f) {
    const uint32_t b = float_bits(f);
    if ((b & 0x7f800000u) == 0x7f800000u && (b & 0x7fffffu) != 0) {
        // Plain rounding could carry a NaN's mantissa away, and truncation could leave it zero;
        // setting the quiet bit prevents both.
        return (uint16_t)((b >> 16) | 0x40u);  // quiet NaN, never infinity
    }
    // Ties go to even because the lowest kept bit is added in: 0x3f808000 becomes 0x3f80ffff and
    // keeps 0x3f80, while 0x3f818000 becomes 0x3f820000 and gives 0x3f82. The largest finite float
    // carries into infinity.
    const uint32_t rounded = b + 0x7fffu + ((b >> 16) & 1u);
    return (uint16_t)(rounded >> 16);
}

float bf16_to_f32(uint16_t h) {
    return bits_float((uint32_t)h << 16);
}

// ---------------------------------------------------------------------------
// Type sizes

uint32_t block_elems(uint32_t type) {
    // 0 marks a type this code can't encode; callers test for it before dividing. A new type needs
    // a case here, in block_bytes and in the switches of quantize and dequantize.
    switch (type) {
    case TT_F32: case TT_F16: case TT_BF16: return 1;
    case TT_Q4_0: case TT_Q4_1: case TT_Q8_0: return 32;
    case TT_Q6_K: return 256;
    default: return 0;
    }
}

// A block is its 2-byte scale plus its codes: Q4_0 is 2 + 16, Q4_1 has a second half for the
// minimum, Q8_0 is 2 + 32, and Q6_K is 128 low-nibble bytes + 64 high-bit bytes + 16 group scales
// + 2.
uint32_t block_bytes(uint32_t type) {
    switch (type) {
    case TT_F32: return 4;
    case TT_F16: case TT_BF16: return 2;
    case TT_Q4_0: return 18;
    case TT_Q4_1: return 20;
    case TT_Q8_0: return 34;
    case TT_Q6_K: return 210;
    default: return 0;
    }
}

size_t type_bytes(uint32_t type, size_t n) {
    const uint32_t be = block_elems(type);
    if (be == 0) return 0;
    // Counts whole blocks and drops a remainder: 64 elements of Q8_0 take 68 bytes, but 40 give
    // just 34. quantize turns such lengths away before it gets here.
    return n / be * block_bytes(type);
}

// ---------------------------------------------------------------------------
// Quantisers

static void put_u16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v & 0xff);
    p[1] = (uint8_t)(v >> 8);
}

static uint16_t get_u16(const uint8_t *p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

static int clamp_int(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Largest finite half, used to keep a scale from turning into infinity.
static const float k_half_max = 65504.0f;

static float clamp_scale(float d) {
    // Both signs matter, as the Q4_0 scale and the Q4_1 minimum can be negative.
    if (d > k_half_max) return k_half_max;
    if (d < -k_half_max) return -k_half_max;
    return d;
}

// The element of largest magnitude, with its sign (first one on ties).
static float max_by_abs(const float *x, size_t n) {
    float best = 0.0f;
    for (size_t i = 0; i < n; i++) {
        // A NaN compares false and is passed over; a block of zeros returns 0, which callers treat
        // as a zero scale.
        if (fabsf(x[i]) > fabsf(best)) best = x[i];
    }
    return best;
}

static void quantize_q8_0_block(const float *x, uint8_t *out) {
    float amax = 0.0f;
    for (int i = 0; i < 32; i++) amax = fmaxf(amax, fabsf(x[i]));
    const uint16_t dh = f32_to_f16(clamp_scale(amax / 127.0f));
    // Codes are computed with the scale as read back from its half, the one a decoder will
    // multiply by, not with the unrounded float.
    const float d = f16_to_f32(dh);
    put_u16(out, dh);
    for (int i = 0; i < 32; i++) {
        // The scale is 0 for an all-zero block and also when it is too small for a half; dividing
        // by it must be avoided. The clamp catches a code pushed past 127 when the half rounded
        // down.
        const int q = d == 0.0f ? 0 : clamp_int((int)lrintf(x[i] / d), -128, 127);
        out[2 + i] = (uint8_t)(int8_t)q;
    }
}

static void quantize_q4_0_block(const float *x, uint8_t *out) {
    // The extreme value maps to -8, so the whole range -8..7 is used.
    const float mx = max_by_abs(x, 32);
    // With an extreme of 4.0 the scale is -0.5: 4.0 gets -8 and is stored as 0, while -4.0 would
    // need +8, is clamped to 15 and decodes to -3.5.
    const uint16_t dh = mx == 0.0f ? 0 : f32_to_f16(clamp_scale(mx / -8.0f));
    const float d = f16_to_f32(dh);
    put_u16(out, dh);
    uint8_t q[32];
    for (int i = 0; i < 32; i++) {
        // Codes are stored with 8 added, so 8 stands for zero.
        q[i] = (uint8_t)(d == 0.0f ? 8 : clamp_int((int)lrintf(x[i] / d) + 8, 0, 15));
    }
    // The low nibbles hold elements 0..15 and the high nibbles 16..31; neighbours don't share a
    // byte.
    for (int j = 0; j < 16; j++) out[2 + j] = (uint8_t)(q[j] | (q[j + 16] << 4));
}

static void quantize_q4_1_block(const float *x, uint8_t *out) {
    float lo = x[0], hi = x[0];
    for (int i = 1; i < 32; i++) {
        lo = fminf(lo, x[i]);
        hi = fmaxf(hi, x[i]);
    }
    // The 16 codes span lo to hi in 15 steps: lo -1 and hi 14 give d 1 and m -1, so 3 gets code 4
    // and decodes to 4 * 1 - 1.
    const uint16_t dh = f32_to_f16(clamp_scale((hi - lo) / 15.0f));
    const uint16_t mh = f32_to_f16(clamp_scale(lo));
    const float d = f16_to_f32(dh);
    const float m = f16_to_f32(mh);
    put_u16(out, dh);
    put_u16(out + 2, mh);
    uint8_t q[32];
    for (int i = 0; i < 32; i++) {
        // A block of equal values has d 0, and its zero codes decode to m. Subtracting the rounded
        // m, not lo, lets the codes absorb part of its rounding error.
        q[i] = (uint8_t)(d == 0.0f ? 0 : clamp_int((int)lrintf((x[i] - m) / d), 0, 15));
    }
    for (int j = 0; j < 16; j++) out[4 + j] = (uint8_t)(q[j] | (q[j + 16] << 4));
}

static void quantize_q6_k_block(const float *x, uint8_t *out) {
    uint8_t *ql = out;
    uint8_t *qh = out + 128;
    uint8_t *scales = out + 192;
    // The scatter at the end ORs into ql and qh, so they must start at zero.
    memset(out, 0, 210);

    // Each group of 16 consecutive elements gets a float scale that maps its
    // extreme value to -32; the 16 scales are then stored as signed bytes of
    // a common super-block scale d.
    float group_scale[16];
    float scale_amax = 0.0f;
    for (int g = 0; g < 16; g++) {
        // The sign is kept: an extreme of +3.2 gives a scale of -0.1, which still maps it to -32.
        group_scale[g] = max_by_abs(x + 16 * g, 16) / -32.0f;
        scale_amax = fmaxf(scale_amax, fabsf(group_scale[g]));
    }
    const uint16_t dh = f32_to_f16(clamp_scale(scale_amax / 127.0f));
    const float d = f16_to_f32(dh);
    put_u16(out + 208, dh);

    uint8_t q[256];
    for (int g = 0; g < 16; g++) {
        // The group with the largest scale gets about +127 or -127. A group far smaller than that
        // can round to 0, and its elements then all decode to zero.
        const int sc = d == 0.0f ? 0 : clamp_int((int)lrintf(group_scale[g] / d), -128, 127);
        scales[g] = (uint8_t)(int8_t)sc;
        // This is the product the decoder forms, so the rounding of both d and sc is already in it
        // when the codes are chosen.
        const float eff = d * (float)sc;
        for (int i = 16 * g; i < 16 * g + 16; i++) {
            q[i] = (uint8_t)(eff == 0.0f ? 32 : clamp_int((int)lrintf(x[i] / eff) + 32, 0, 63));
        }
    }

    // Scatter the 6-bit values into the two halves of 128 elements.
    for (int i = 0; i < 256; i++) {
        const int h = i / 128;
        const int s = (i % 128) / 32;
        const int l = i % 32;
        // Quarters 0 and 1 of a half use the low nibbles of 64 bytes, quarters 2 and 3 the high
        // ones. Element 170 has h 1, s 1, l 10: its low four bits go to the low nibble of ql[106]
        // and its top two to bits 2..3 of qh[42].
        const int li = 64 * h + l + ((s & 1) ? 32 : 0);
        const int nib_shift = s >= 2 ? 4 : 0;
        ql[li] |= (uint8_t)((q[i] & 0x0f) << nib_shift);
        qh[32 * h + l] |= (uint8_t)((q[i] >> 4) << (2 * s));
    }
}

// Encodes n elements as consecutive blocks over the flat array. An unknown type or a partial last
// block gives an empty vector, not an error, so callers have to check the size. Rows must be whole
// blocks long, or blocks run across them.
std::vector<uint8_t> quantize(uint32_t type, const float *x, size_t n) {
    std::vector<uint8_t> out;
    const uint32_t be = block_elems(type);
    if (be == 0 || n % be != 0) return out;
    out.resize(type_bytes(type, n));
    const size_t nb = n / be;
    const uint32_t bb = block_bytes(type);
    for (size_t b = 0; b < nb; b++) {
        const float *xb = x + b * be;
        uint8_t *ob = out.data() + b * bb;
        switch (type) {
        case TT_F32: memcpy(ob, xb, 4); break;
        case TT_F16: put_u16(ob, f32_to_f16(*xb)); break;
        case TT_BF16: put_u16(ob, f32_to_bf16(*xb)); break;
        case TT_Q8_0: quantize_q8_0_block(xb, ob); break;
        case TT_Q4_0: quantize_q4_0_block(xb, ob); break;
        case TT_Q4_1: quantize_q4_1_block(xb, ob); break;
        case TT_Q6_K: quantize_q6_k_block(xb, ob); break;
        default: break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reference decoder: one element at a time, straight from the block layouts.

static float decode_q8_0(const uint8_t *blk, int j) {
    const float d = f16_to_f32(get_u16(blk));
    // The byte goes through int8_t to get its sign back; 0xff is -1, not 255.
    const int q = (int8_t)blk[2 + j];
    return d * (float)q;
}

static float decode_q4_0(const uint8_t *blk, int j) {
    const float d = f16_to_f32(get_u16(blk));
    const uint8_t byte = blk[2 + (j % 16)];
    const int q = j < 16 ? (byte & 0x0f) : (byte >> 4);
    return d * (float)(q - 8);
}

static float decode_q4_1(const uint8_t *blk, int j) {
    const float d = f16_to_f32(get_u16(blk));
    const float m = f16_to_f32(get_u16(blk + 2));
    const uint8_t byte = blk[4 + (j % 16)];
    const int q = j < 16 ? (byte & 0x0f) : (byte >> 4);
    return d * (float)q + m;
}

static float decode_q6_k(const uint8_t *blk, int i) {
    const uint8_t *ql = blk;
    const uint8_t *qh = blk + 128;
    const int8_t *scales = (const int8_t *)(blk + 192);
    const float d = f16_to_f32(get_u16(blk + 208));
    const int h = i / 128;       // half
    const int s = (i % 128) / 32;
    const int l = i % 32;
    // Undoes the scatter of quantize_q6_k_block with the quarters spelled out: 0 and 2 lie in the
    // first 32 bytes of their half, 1 and 3 in the next 32.
    const uint8_t lbyte = (s == 0 || s == 2) ? ql[64 * h + l] : ql[64 * h + 32 + l];
    const int low = (s == 0 || s == 1) ? (lbyte & 0x0f) : (lbyte >> 4);
    const int high = (qh[32 * h + l] >> (2 * s)) & 3;
    const int q = low | (high << 4);
    // The index comes to i / 16: element 170 gives 8 * 1 + 0 + 2 * 1 = 10.
    const int scale = scales[8 * h + l / 16 + 2 * s];
    return d * (float)scale * (float)(q - 32);
}

// Inverse of quantize with the same refusals. data must hold type_bytes(type, n) bytes.
std::vector<float> dequantize(uint32_t type, const void *data, size_t n) {
    std::vector<float> out;
    const uint32_t be = block_elems(type);
    if (be == 0 || n % be != 0) return out;
    out.resize(n);
    const uint8_t *p = (const uint8_t *)data;
    const uint32_t bb = block_bytes(type);
    for (size_t i = 0; i < n; i++) {
        // The block is found afresh for each element and its header decoded again, which is slow
        // but carries no state from one element to the next.
        const uint8_t *blk = p + (i / be) * bb;
        const int j = (int)(i % be);
        float v = 0.0f;
        switch (type) {
        case TT_F32: memcpy(&v, blk, 4); break;
        case TT_F16: v = f16_to_f32(get_u16(blk)); break;
        case TT_BF16: v = bf16_to_f32(get_u16(blk)); break;
        case TT_Q8_0: v = decode_q8_0(blk, j); break;
        case TT_Q4_0: v = decode_q4_0(blk, j); break;
        case TT_Q4_1: v = decode_q4_1(blk, j); break;
        case TT_Q6_K: v = decode_q6_k(blk, j); break;
        default: break;
        }
        out[i] = v;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Writer

static void append(std::vector<uint8_t> *out, const void *p, size_t n) {
    const uint8_t *b = (const uint8_t *)p;
    out->insert(out->end(), b, b + n);
}

static void append_u32(std::vector<uint8_t> *out, uint32_t v) {
    // Low byte first whatever the host, as GGUF files are little-endian.
    for (int i = 0; i < 4; i++) out->push_back((uint8_t)(v >> (8 * i)));
}

static void append_u64(std::vector<uint8_t> *out, uint64_t v) {
    for (int i = 0; i < 8; i++) out->push_back((uint8_t)(v >> (8 * i)));
}

static void append_str(std::vector<uint8_t> *out, const std::string &s) {
    // GGUF strings have a 64-bit length in front and no terminator, so embedded zero bytes
    // survive.
    append_u64(out, (uint64_t)s.size());
    append(out, s.data(), s.size());
}

// Size in bytes of a scalar value type; 0 for strings, arrays and unknown
// numbers.
static size_t scalar_size(uint32_t t) {
    switch (t) {
    case GT_UINT8: case GT_INT8: case GT_BOOL: return 1;
    case GT_UINT16: case GT_INT16: return 2;
    case GT_UINT32: case GT_INT32: case GT_FLOAT32: return 4;
    case GT_UINT64: case GT_INT64: case GT_FLOAT64: return 8;
    default: return 0;
    }
}

static void add_scalar(GgufWriter *w, const std::string &key, uint32_t type, uint64_t bits) {
    GgufWriter::Kv kv;
    kv.key = key;
    kv.type = type;
    const size_t n = scalar_size(type);
    // Takes the low n bytes of bits; the callers below pass signed values as their two's
    // complement, so -1 as int8 is the single byte 0xff. Keys aren't checked for duplicates:
    // setting one twice writes two entries.
    for (size_t i = 0; i < n; i++) kv.value.push_back((uint8_t)(bits >> (8 * i)));
    w->kvs.push_back(kv);
}

void GgufWriter::kv_u8(const std::string &key, uint8_t v) { add_scalar(this, key, GT_UINT8, v); }
void GgufWriter::kv_i8(const std::string &key, int8_t v) { add_scalar(this, key, GT_INT8, (uint8_t)v); }
void GgufWriter::kv_u16(const std::string &key, uint16_t v) { add_scalar(this, key, GT_UINT16, v); }
void GgufWriter::kv_i16(const std::string &key, int16_t v) { add_scalar(this, key, GT_INT16, (uint16_t)v); }
void GgufWriter::kv_u32(const std::string &key, uint32_t v) { add_scalar(this, key, GT_UINT32, v); }
void GgufWriter::kv_i32(const std::string &key, int32_t v) { add_scalar(this, key, GT_INT32, (uint32_t)v); }
void GgufWriter::kv_f32(const std::string &key, float v) { add_scalar(this, key, GT_FLOAT32, float_bits(v)); }
// The byte is stored as given, so a test can write a bool that is neither 0 nor 1.
void GgufWriter::kv_bool(const std::string &key, uint8_t raw) { add_scalar(this, key, GT_BOOL, raw); }
void GgufWriter::kv_u64(const std::string &key, uint64_t v) { add_scalar(this, key, GT_UINT64, v); }
void GgufWriter::kv_i64(const std::string &key, int64_t v) { add_scalar(this, key, GT_INT64, (uint64_t)v); }

void GgufWriter::kv_f64(const std::string &key, double v) {
    uint64_t b;
    memcpy(&b, &v, 8);
    add_scalar(this, key, GT_FLOAT64, b);
}

void GgufWriter::kv_str(const std::string &key, const std::string &v) {
    Kv kv;
    kv.key = key;
    kv.type = GT_STRING;
    append_str(&kv.value, v);
    kvs.push_back(kv);
}

// Element bytes are taken for scalar element types only; for any other
// element type just the array header is written (for malformed files).
void GgufWriter::kv_arr(const std::string &key, uint32_t elem_type, const void *elems, uint64_t count) {
    Kv kv;
    kv.key = key;
    kv.type = GT_ARRAY;
    append_u32(&kv.value, elem_type);
    append_u64(&kv.value, count);
    const size_t es = scalar_size(elem_type);
    // count is already in the header, so a null elems leaves an array that promises more than it
    // holds. The bytes are copied as they lie, with no change of byte order.
    if (es != 0 && elems != nullptr) append(&kv.value, elems, (size_t)count * es);
    kvs.push_back(kv);
}

void GgufWriter::kv_arr_str(const std::string &key, const std::vector<std::string> &v) {
    Kv kv;
    kv.key = key;
    kv.type = GT_ARRAY;
    append_u32(&kv.value, GT_STRING);
    append_u64(&kv.value, (uint64_t)v.size());
    for (const std::string &s : v) append_str(&kv.value, s);
    kvs.push_back(kv);
}

void GgufWriter::kv_arr_u32(const std::string &key, const std::vector<uint32_t> &v) {
    // The elements are serialised low byte first here because kv_arr copies its input verbatim.
    std::vector<uint8_t> b;
    for (uint32_t x : v) append_u32(&b, x);
    kv_arr(key, GT_UINT32, b.data(), v.size());
}

void GgufWriter::kv_arr_i32(const std::string &key, const std::vector<int32_t> &v) {
    std::vector<uint8_t> b;
    for (int32_t x : v) append_u32(&b, (uint32_t)x);
    kv_arr(key, GT_INT32, b.data(), v.size());
}

void GgufWriter::kv_arr_f32(const std::string &key, const std::vector<float> &v) {
    std::vector<uint8_t> b;
    for (float x : v) append_u32(&b, float_bits(x));
    kv_arr(key, GT_FLOAT32, b.data(), v.size());
}

// Nothing checks that value fits type; bytes() writes both as they are.
void GgufWriter::kv_raw(const std::string &key, uint32_t type, const std::vector<uint8_t> &value) {
    Kv kv;
    kv.key = key;
    kv.type = type;
    kv.value = value;
    kvs.push_back(kv);
}

static uint64_t align_up(uint64_t v, uint64_t a) {
    // An alignment of 0 would divide by zero below, so 0 and 1 both mean no padding. Any other
    // number works, not just powers of two: 33 aligned to 32 gives 64.
    if (a <= 1) return v;
    const uint64_t r = v % a;
    return r == 0 ? v : v + (a - r);
}

// Offset for the next tensor with data of its own: just past the last such
// tensor, rounded up to the alignment.
static uint64_t next_data_offset(const GgufWriter *w, size_t upto) {
    uint64_t end = 0;
    for (size_t i = 0; i < upto; i++) {
        const GgufWriter::Tensor &t = w->tensors[i];
        if (t.explicit_offset) continue;
        // With alignment 32, tensors of 100 and 40 bytes lie at 0 and 128, the second ends at 168,
        // and the next offset is 192.
        end = align_up(end, w->alignment) + t.data.size();
    }
    return align_up(end, w->alignment);
}

void GgufWriter::tensor(const std::string &name, uint32_t type, const std::vector<uint64_t> &dims,
                        const float *values) {
    // Empty dims leave n at 1, a single element.
    uint64_t n = 1;
    for (uint64_t e : dims) n *= e;
    // If quantize refuses the type or length, the tensor is still added, with its dims but no
    // data.
    tensor_raw(name, type, dims, quantize(type, values, (size_t)n));
}

void GgufWriter::tensor_raw(const std::string &name, uint32_t type, const std::vector<uint64_t> &dims,
                            const std::vector<uint8_t> &bytes) {
    Tensor t;
    t.name = name;
    t.type = type;
    t.dims = dims;
    t.explicit_offset = false;
    // bytes() doesn't read this offset for tensors with their own data; it holds for the alignment
    // at the time of the call. The size of bytes isn't compared with type and dims either.
    t.offset = next_data_offset(this, tensors.size());
    t.data = bytes;
    tensors.push_back(t);
}

void GgufWriter::tensor_info_at(const std::string &name, uint32_t type, const std::vector<uint64_t> &dims,
                                uint64_t offset) {
    Tensor t;
    t.name = name;
    t.type = type;
    t.dims = dims;
    // Adds an info entry without data. It takes no room and doesn't move other tensors, and its
    // offset reaches the file unchanged, so it may overlap another tensor or point past the end.
    t.explicit_offset = true;
    t.offset = offset;
    tensors.push_back(t);
}

// Offsets are laid out again here from the current alignment, so changing
// `alignment` after adding tensors still gives a consistent file.
std::vector<uint8_t> GgufWriter::bytes() const {
    std::vector<uint8_t> out;
    // Stored low byte first, this is the four letters GGUF.
    append_u32(&out, 0x46554747u);
    append_u32(&out, version);
    // Both counts come before the entries and include tensors with an explicit offset.
    append_u64(&out, (uint64_t)tensors.size());
    append_u64(&out, (uint64_t)kvs.size());

    for (const Kv &kv : kvs) {
        append_str(&out, kv.key);
        append_u32(&out, kv.type);
        append(&out, kv.value.data(), kv.value.size());
    }

    // The infos stand before the data in the file, so the offsets have to be known first. They
    // count from the start of the data section, not of the file.
    std::vector<uint64_t> offsets(tensors.size());
    uint64_t data_end = 0;
    for (size_t i = 0; i < tensors.size(); i++) {
        const Tensor &t = tensors[i];
        if (t.explicit_offset) {
            offsets[i] = t.offset;
        } else {
            offsets[i] = align_up(data_end, alignment);
            // data_end stops at the last byte of data, so the file has no padding after the last
            // tensor.
            data_end = offsets[i] + t.data.size();
        }
    }

    for (size_t i = 0; i < tensors.size(); i++) {
        const Tensor &t = tensors[i];
        append_str(&out, t.name);
        append_u32(&out, (uint32_t)t.dims.size());
        for (uint64_t e : t.dims) append_u64(&out, e);
        append_u32(&out, t.type);
        append_u64(&out, offsets[i]);
    }

    // A header of 165 bytes puts the data at 192 with alignment 32. The alignment itself isn't
    // written here: a reader learns of an unusual one from a general.alignment key that the caller
    // has to add.
    const size_t data_start = (size_t)align_up(out.size(), alignment);
    // Growing with zeros fills the gap after the header and those between tensors, so the same
    // writer state gives the same bytes.
    out.resize(data_start + (size_t)data_end, 0);
    for (size_t i = 0; i < tensors.size(); i++) {
        const Tensor &t = tensors[i];
        // Explicit offsets are skipped because they may lie outside the buffer.
        if (t.explicit_offset || t.data.empty()) continue;
        memcpy(out.data() + data_start + offsets[i], t.data.data(), t.data.size());
    }
    return out;
}

bool GgufWriter::write(const std::string &path) const {
    const std::vector<uint8_t> b = bytes();
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    // Buffered data may not reach the disk until the close, so its result counts too. It runs even
    // after a short write, so the handle isn't leaked; a partial file can remain when false is
    // returned.
    const bool closed = fclose(f) == 0;
    return ok && closed;
}

}  // namespace orvex_test
