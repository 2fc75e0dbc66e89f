// Writes a language model of realistic size for the benchmarks, streamed to
// a file: random blocks with finite scales in the given shape and type, a
// tied output head, a plain byte-level vocabulary; a llama model, or a qwen2
// one with its q, k and v biases.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace orvex_bench {

struct Shape {
    uint32_t n_embd, n_layer, n_head, n_head_kv, n_ff, n_vocab;
    const char *arch = "llama";  // "llama" or "qwen2" (q, k and v biases)
};

// ---------------------------------------------------------------------------
// A streaming GGUF writer: header, keys, tensor infos, then the data,
// generated block by block.

struct Out {
    FILE *f;
    bool ok = true;
    void bytes(const void *p, size_t n) { ok = ok && fwrite(p, 1, n, f) == n; }
    void u32(uint32_t v) { bytes(&v, 4); }
    void u64(uint64_t v) { bytes(&v, 8); }
    void f32(float v) { bytes(&v, 4); }
    void str(const std::string &s) {
        u64(s.size());
        bytes(s.data(), s.size());
    }
    void kv_u32(const std::string &k, uint32_t v) {
        str(k);
        u32(4);
        u32(v);
    }
    void kv_f32(const std::string &k, float v) {
        str(k);
        u32(6);
        f32(v);
    }
    void kv_str(const std::string &k, const std::string &v) {
        str(k);
        u32(8);
        str(v);
    }
};

struct TensorPlan {
    std::string name;
    uint32_t type;  // 0 f32, 2 q4_0, 8 q8_0
    uint64_t cols, rows;
    uint64_t offset, bytes;
};

uint64_t type_bytes(uint32_t type, uint64_t n) {
    if (type == 0) return n * 4;
    if (type == 2) return n / 32 * 18;
    return n / 32 * 34;
}

uint16_t f16_bits(float f) {
    // Normal halves only (the scales below are well inside the range).
    uint32_t b;
    memcpy(&b, &f, 4);
    const uint32_t sign = (b >> 16) & 0x8000u;
    const int32_t e = (int32_t)((b >> 23) & 0xff) - 127 + 15;
    const uint32_t mant = (b >> 13) & 0x3ffu;
    if (e <= 0) return (uint16_t)sign;
    return (uint16_t)(sign | ((uint32_t)e << 10) | mant);
}

struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// Fills `bytes` of quantised rows of `cols` (or f32 norms of 1).
void fill(std::vector<uint8_t> &buf, const TensorPlan &t, Rng *rng) {
    buf.resize((size_t)t.bytes);
    uint8_t *p = buf.data();
    if (t.type == 0) {
        for (uint64_t i = 0; i < t.cols * t.rows; i++) {
            const float v = 1.0f + (float)(rng->next() % 1000) * 1e-4f;
            memcpy(p + 4 * i, &v, 4);
        }
        return;
    }
    const size_t bb = t.type == 2 ? 18 : 34;
    const float spread = t.type == 2 ? 4.6f : 73.0f;  // spread of the codes
    const uint16_t d = f16_bits(1.0f / (spread * sqrtf((float)t.cols)));
    const uint64_t blocks = t.cols * t.rows / 32;
    for (uint64_t b = 0; b < blocks; b++) {
        uint8_t *blk = p + b * bb;
        memcpy(blk, &d, 2);
        for (size_t i = 2; i < bb; i += 8) {
            const uint64_t r = rng->next();
            memcpy(blk + i, &r, bb - i < 8 ? bb - i : 8);
        }
        if (t.type == 8)
            for (size_t i = 2; i < bb; i++)
                if (blk[i] == 0x80) blk[i] = 0x81;  // codes in -127..127
    }
}

// The tensors of a model of this shape: every matrix of the given type, the
// norms in f32; a separate output head of the given type when head_type is
// not 0 (else the token embedding is tied); q, k and v biases for qwen2.
// Offsets are laid out 32-byte aligned.
std::vector<TensorPlan> plan_model(const Shape &sh, uint32_t type, uint32_t head_type = 0) {
    const uint64_t E = sh.n_embd, hd = E / sh.n_head, kv = sh.n_head_kv * hd;
    const bool qwen2 = sh.arch && std::string(sh.arch) == "qwen2";
    std::vector<TensorPlan> ts;
    auto add = [&](const std::string &n, uint32_t ty, uint64_t c, uint64_t r) { ts.push_back({n, ty, c, r, 0, 0}); };
    add("token_embd.weight", type, E, sh.n_vocab);
    add("output_norm.weight", 0, E, 1);
    if (head_type) add("output.weight", head_type, E, sh.n_vocab);
    for (uint32_t l = 0; l < sh.n_layer; l++) {
        const std::string p = "blk." + std::to_string(l) + ".";
        add(p + "attn_norm.weight", 0, E, 1);
        add(p + "attn_q.weight", type, E, sh.n_head * hd);
        add(p + "attn_k.weight", type, E, kv);
        add(p + "attn_v.weight", type, E, kv);
        if (qwen2) {
            add(p + "attn_q.bias", 0, sh.n_head * hd, 1);
            add(p + "attn_k.bias", 0, kv, 1);
            add(p + "attn_v.bias", 0, kv, 1);
        }
        add(p + "attn_output.weight", type, sh.n_head * hd, E);
        add(p + "ffn_norm.weight", 0, E, 1);
        add(p + "ffn_gate.weight", type, E, sh.n_ff);
        add(p + "ffn_up.weight", type, E, sh.n_ff);
        add(p + "ffn_down.weight", type, sh.n_ff, E);
    }
    uint64_t off = 0;
    for (TensorPlan &t : ts) {
        t.offset = off;
        t.bytes = type_bytes(t.type, t.cols * t.rows);
        off = (off + t.bytes + 31) / 32 * 32;
    }
    return ts;
}

// Writes everything before the tensor data: the header, the shape's keys
// (rope base freq_base), the vocabulary (three controls, the byte pieces,
// then fillers) and the tensor infos, padded to the data's alignment.
void write_header(Out &o, const Shape &sh, float freq_base, const std::vector<TensorPlan> &ts) {
    const std::string arch = sh.arch ? sh.arch : "llama";
    o.bytes("GGUF", 4);
    o.u32(3);
    o.u64(ts.size());
    o.u64(11);
    o.kv_str("general.architecture", arch);
    o.kv_u32(arch + ".embedding_length", sh.n_embd);
    o.kv_u32(arch + ".block_count", sh.n_layer);
    o.kv_u32(arch + ".attention.head_count", sh.n_head);
    o.kv_u32(arch + ".attention.head_count_kv", sh.n_head_kv);
    o.kv_u32(arch + ".feed_forward_length", sh.n_ff);
    o.kv_u32(arch + ".context_length", 4096);
    o.kv_f32(arch + ".rope.freq_base", freq_base);
    o.kv_str("tokenizer.ggml.model", "llama");
    o.str("tokenizer.ggml.tokens");
    o.u32(9);
    o.u32(8);
    o.u64(sh.n_vocab);
    char buf[32];
    for (uint32_t i = 0; i < sh.n_vocab; i++) {
        if (i < 3) {
            const char *c[] = {"<unk>", "<s>", "</s>"};
            o.str(c[i]);
        } else if (i < 259) {
            snprintf(buf, sizeof buf, "<0x%02X>", i - 3);
            o.str(buf);
        } else {
            snprintf(buf, sizeof buf, "tok%u", i);
            o.str(buf);
        }
    }
    o.str("tokenizer.ggml.scores");
    o.u32(9);
    o.u32(6);
    o.u64(sh.n_vocab);
    for (uint32_t i = 0; i < sh.n_vocab; i++) o.f32(-(float)i);
    for (const TensorPlan &t : ts) {
        o.str(t.name);
        const bool vec = t.rows == 1;
        o.u32(vec ? 1 : 2);
        o.u64(t.cols);
        if (!vec) o.u64(t.rows);
        o.u32(t.type);
        o.u64(t.offset);
    }
    const long here = ftell(o.f);
    static const uint8_t zeros[32] = {0};
    o.bytes(zeros, (size_t)((32 - here % 32) % 32));
}

// Writes the model; returns the weight bytes one token reads, 0 on failure.
uint64_t write_model(const std::string &path, const Shape &sh, uint32_t type) {
    const bool qwen2 = sh.arch && std::string(sh.arch) == "qwen2";
    const std::vector<TensorPlan> ts = plan_model(sh, type);
    uint64_t total = 0;
    for (const TensorPlan &t : ts) total += t.bytes;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    Out o{f};
    write_header(o, sh, qwen2 ? 1000000.0f : 500000.0f, ts);
    static const uint8_t zeros[32] = {0};
    Rng rng{0x9E3779B97F4A7C15ull};
    std::vector<uint8_t> data;
    uint64_t at = 0;
    for (const TensorPlan &t : ts) {
        o.bytes(zeros, (size_t)(t.offset - at));
        fill(data, t, &rng);
        o.bytes(data.data(), data.size());
        at = t.offset + t.bytes;
    }
    const bool ok = o.ok && fclose(f) == 0;
    return ok ? total : 0;
}

}  // namespace orvex_bench
