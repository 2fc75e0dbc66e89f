// Test helpers for runs against the accelerator model: one matmul task
// built with the runtime's own packers, coefficient builder and stream
// emitter on buffers of a device, a naive double-precision reference, and
// the model's log.
#pragma once

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "npu/device.h"
#include "npu/job.h"
#include "npu/regcmd.h"

namespace sim_test {

struct Task {
    orvex_mm_desc desc = {};
    orvex_bo in = {}, w = {}, out = {}, coef = {}, cmd = {};
    uint64_t words = 0;
    uint64_t out_words = 0;
    int wide = 0;
    // Host operands: int8 codes (value + 128), int4 nibbles (low four bits)
    // or floats that are exact halves.
    std::vector<uint8_t> a8, w8;
    std::vector<float> af, wf;
};

// Random operands for a shape; floats are multiples of 1/16 in [-4, 4)
// (exact as halves).
inline void fill_random(Task *t, std::mt19937 *rng) {
    const orvex_mm_shape &s = t->desc.shape;
    size_t na = (size_t)s.m * s.k, nw = (size_t)s.n * s.k;
    if (s.wtype == 0) {
        t->a8.resize(na);
        t->w8.resize(nw);
        for (auto &v : t->a8) v = (uint8_t)((*rng)() & 0xff);
        for (auto &v : t->w8) v = (uint8_t)((*rng)() & 0xff);
    } else {
        t->af.resize(na);
        for (auto &v : t->af) v = (float)((int)((*rng)() % 128) - 64) / 16.0f;
        if (s.wtype == 1) {
            t->w8.resize(nw);
            for (auto &v : t->w8) v = (uint8_t)((*rng)() & 15);
        } else {
            t->wf.resize(nw);
            for (auto &v : t->wf) v = (float)((int)((*rng)() % 128) - 64) / 16.0f;
        }
    }
}

// The naive product, result (row i, channel c) at i x n + c.
inline std::vector<double> reference(const Task *t) {
    const orvex_mm_shape &s = t->desc.shape;
    std::vector<double> y((size_t)s.m * s.n, 0.0);
    for (uint32_t i = 0; i < s.m; i++)
        for (uint32_t c = 0; c < s.n; c++) {
            double sum = 0;
            for (uint32_t j = 0; j < s.k; j++) {
                size_t ai = (size_t)i * s.k + j, wi = (size_t)c * s.k + j;
                if (s.wtype == 0) {
                    sum += (double)((int)t->a8[ai] - 128) * (double)((int)t->w8[wi] - 128);
                } else if (s.wtype == 1) {
                    int q = t->w8[wi] & 15;
                    sum += (double)t->af[ai] * (double)(q >= 8 ? q - 16 : q);
                } else {
                    sum += (double)t->af[ai] * (double)t->wf[wi];
                }
            }
            y[(size_t)i * s.n + c] = sum;
        }
    return y;
}

// Allocates the five buffers, packs the operands, builds the table and the
// stream, and hands every buffer back to the device. 0 or the failing step's
// code (a negative errno, or -1000 for an empty stream).
inline int build(orvex_dev *dev, Task *t) {
    orvex_mm_desc &d = t->desc;
    const orvex_mm_shape *s = &d.shape;
    t->wide = s->m >= 2 && s->wtype != 2 ? orvex_m_axis_wide_for(s->wtype == 1 ? 1 : 0) : 0;
    uint64_t in_bytes = s->wtype == 0 ? orvex_input_bytes(s)
                        : s->wtype == 1 ? orvex_input_f16_bytes(s)
                                        : (uint64_t)s->m * orvex_k_eff(s) * 2;
    uint64_t blocks = (s->n + 31) / 32;
    t->out_words = s->m >= 2 && s->wtype != 2 ? 32ull * s->m * blocks : (uint64_t)s->m * s->n;
    int rc;
    if ((rc = orvex_bo_alloc(dev, in_bytes + 4096, &t->in))) return rc;
    if ((rc = orvex_bo_alloc(dev, orvex_weight_bytes(s) + 4096, &t->w))) return rc;
    if ((rc = orvex_bo_alloc(dev, t->out_words * 4 + 4096, &t->out))) return rc;
    d.in_scale = d.w_scale = d.out_scale = 1.0f;
    d.in_zero = s->wtype == 2 ? 0 : 128;
    d.coef_zero = s->wtype == 2 ? 0 : 128;
    d.wide_out = 1;
    if ((rc = orvex_bo_alloc(dev, orvex_coef_bytes(&d), &t->coef))) return rc;
    if ((rc = orvex_bo_alloc(dev, 4096, &t->cmd))) return rc;
    d.in_addr = (uint32_t)t->in.npu_addr;
    d.w_addr = (uint32_t)t->w.npu_addr;
    d.out_addr = (uint32_t)t->out.npu_addr;
    d.coef_addr = (uint32_t)t->coef.npu_addr;

    if (s->wtype == 0) {
        orvex_pack_input(s, t->a8.data(), t->in.map, t->in.size, 128);
    } else if (s->wtype == 1) {
        orvex_pack_input_f16(s, t->af.data(), t->in.map, t->in.size);
    } else {
        // The fp16 unit's input: m rows of k halves one after the other.
        uint16_t *h = (uint16_t *)t->in.map;
        memset(h, 0, t->in.size);
        for (size_t i = 0; i < t->af.size(); i++) h[i] = orvex_float_to_half(t->af[i]);
    }
    if (s->wtype == 2) {
        orvex_pack_weights_f16(s, t->wf.data(), t->w.map, orvex_weight_bytes(s), 2);
    } else {
        memset(t->w.map, 0, t->w.size);
        orvex_pack_weights_rows(s, t->w8.data(), t->w.map, 0, s->n);
    }
    std::vector<int32_t> zero(s->n, 0);
    orvex_build_coefs(&d, zero.data(), zero.data(), t->coef.map);
    t->words = orvex_emit_job(&d, (uint64_t *)t->cmd.map, 512);
    if (!t->words) return -1000;
    for (orvex_bo *b : {&t->in, &t->w, &t->out, &t->coef, &t->cmd})
        if ((rc = orvex_bo_fini(dev, b))) return rc;
    return 0;
}

inline void release(orvex_dev *dev, Task *t) {
    for (orvex_bo *b : {&t->in, &t->w, &t->out, &t->coef, &t->cmd}) orvex_bo_free(dev, b);
}

// The job of one task: inputs, weights and table in, the output out.
struct Job {
    orvex_task task;
    uint32_t in[3];
    uint32_t out[1];
    orvex_job_desc desc;
};

inline void make_job(const Task *t, Job *j) {
    j->task = {(uint32_t)t->cmd.npu_addr, (uint32_t)t->words};
    j->in[0] = t->in.handle;
    j->in[1] = t->w.handle;
    j->in[2] = t->coef.handle;
    j->out[0] = t->out.handle;
    j->desc = {&j->task, 1, j->in, 3, j->out, 1};
}

// Result (row i, channel c) of a finished task, read from its CPU mapping.
inline double result(const Task *t, uint32_t i, uint32_t c) {
    const orvex_mm_shape &s = t->desc.shape;
    uint64_t pos = s.m >= 2 && s.wtype != 2 ? orvex_acc_index(i, c, s.m, t->wide) : (uint64_t)i * s.n + c;
    const uint8_t *p = (const uint8_t *)t->out.map + 4 * pos;
    if (s.wtype == 0) {
        int32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    float f;
    memcpy(&f, p, 4);
    return f;
}

// The whole log file.
inline std::string read_log(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The time field every log line ends with (" t=" and CLOCK_MONOTONIC
// microseconds): its value, or -1 when the line has none.
inline long long log_time(const std::string &line) {
    size_t p = line.rfind(" t=");
    if (p == std::string::npos || p + 3 >= line.size()) return -1;
    long long v = 0;
    for (size_t i = p + 3; i < line.size(); i++) {
        if (line[i] < '0' || line[i] > '9') return -1;
        v = v * 10 + (line[i] - '0');
    }
    return v;
}

// A line without its time field.
inline std::string log_untimed(const std::string &line) {
    return log_time(line) < 0 ? line : line.substr(0, line.rfind(" t="));
}

// Lines of `log` that begin with `prefix`, with their time fields
// (log_time) or without them (the default).
inline std::vector<std::string> log_lines(const std::string &log, const std::string &prefix, bool timed = false) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < log.size()) {
        size_t q = log.find('\n', p);
        if (q == std::string::npos) q = log.size();
        std::string line = log.substr(p, q - p);
        if (line.rfind(prefix, 0) == 0) out.push_back(timed ? line : log_untimed(line));
        p = q + 1;
    }
    return out;
}

}  // namespace sim_test
