// The one-token forward pass. The pass is compared over several positions
// with a double-precision reference written here from the model equations
// (naive loops over weights decoded by the test's own dequantiser), on tiny
// models of every architecture; the row kernels are checked bit for bit
// against scalar formulas where their order is fixed and within a tolerance
// of double precision where it is not; pooled and inline runs, the cache
// layouts and the switches run in fresh processes; positions, tokens and
// broken model records that the pass must refuse leave the state alone.
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernels.h"
#include "core/llama.h"
#include "core/llama_forward.h"
#include "core/pool.h"
#include "npu/device.h"
#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

// ---------------------------------------------------------------------------
// Fixtures.

struct Loaded {
    llama_model m{};
    llama_state *s = nullptr;
    ModelLayout lay;
    bool ok = false;
    ~Loaded() {
        llama_state_free(s);
        llama_free(&m);
    }
};

std::string write_model(const ModelOptions &o, ModelLayout *lay, GgufWriter *edit = nullptr) {
    static int seq = 0;
    char name[64];
    snprintf(name, sizeof name, "f%d-%s.gguf", ++seq, o.arch.c_str());
    GgufWriter w;
    GgufWriter &use = edit ? *edit : w;
    if (!edit) *lay = build_tiny_model(use, o);
    return write_temp(name, use.bytes());
}

bool load_into(Loaded *L, const std::string &path, int n_ctx) {
    testing::internal::CaptureStderr();
    int rc = llama_load(&L->m, path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    if (rc != 0) return false;
    L->s = llama_state_new(&L->m, n_ctx);
    EXPECT_NE(L->s, nullptr);
    L->ok = L->s != nullptr;
    return L->ok;
}

bool load(Loaded *L, const ModelOptions &o, int n_ctx = 64) {
    return load_into(L, write_model(o, &L->lay), n_ctx);
}

int32_t token_at(int p, uint32_t n_vocab) { return (int32_t)((7u * (uint32_t)p + 3u) % n_vocab); }

// ---------------------------------------------------------------------------
// The reference pass, in double precision, from the model equations.

struct Ref {
    const llama_model *m;
    int n_ctx;
    std::map<const void *, std::vector<double>> weights;
    // cache[layer][pos] = n_head_kv x layer head dim values
    std::vector<std::vector<std::vector<double>>> kc, vc;
    bool kv_round8 = false;  // cache rows rounded to 8 bits per row
    // Read from the file itself, not from the loader's record: the
    // architecture and the linear rope scaling factor (1 without one).
    std::string arch;
    double rope_scale = 1.0;
    // Layers that leave q and k unrotated: smollm3's every fourth (3, 7,
    // ...). Tests replace the rule to show that another one is caught.
    std::function<bool(size_t)> skips_rope;
    bool scale_window_layers = false;  // a wrong rule, for the same purpose

    Ref(const llama_model *model, int ctx) : m(model), n_ctx(ctx) {
        kc.assign(m->n_layer, std::vector<std::vector<double>>(ctx));
        vc.assign(m->n_layer, std::vector<std::vector<double>>(ctx));
        char a[64] = "llama";
        gguf_get_str(&m->file, "general.architecture", a, sizeof a);
        arch = a;
        char type[32] = "";
        gguf_get_str(&m->file, (arch + ".rope.scaling.type").c_str(), type, sizeof type);
        const gguf_kv *f = gguf_find(&m->file, (arch + ".rope.scaling.factor").c_str());
        if (!strcmp(type, "linear") && f) rope_scale = f->scalar.f64;
        const bool smollm3 = arch == "smollm3";
        skips_rope = [smollm3](size_t l) { return smollm3 && l % 4 == 3; };
    }

    static uint64_t rows(const gguf_tensor_info *t) { return t->extent[1] * t->extent[2] * t->extent[3]; }

    const std::vector<double> &w(const gguf_tensor_info *t) {
        auto it = weights.find(t);
        if (it != weights.end()) return it->second;
        size_t n = (size_t)(t->extent[0] * rows(t));
        std::vector<float> f = dequantize(t->type, t->data, n);
        std::vector<double> d(f.begin(), f.end());
        return weights[t] = d;
    }

    std::vector<double> matvec(const gguf_tensor_info *t, const std::vector<double> &x) {
        const std::vector<double> &W = w(t);
        size_t cols = (size_t)t->extent[0], R = (size_t)rows(t);
        EXPECT_EQ(cols, x.size()) << t->name;
        std::vector<double> y(R, 0.0);
        for (size_t r = 0; r < R; r++) {
            double s = 0;
            for (size_t c = 0; c < cols; c++) s += W[r * cols + c] * x[c];
            y[r] = s;
        }
        return y;
    }

    std::vector<double> row(const gguf_tensor_info *t, size_t r) {
        const std::vector<double> &W = w(t);
        size_t cols = (size_t)t->extent[0];
        return std::vector<double>(W.begin() + (ptrdiff_t)(r * cols), W.begin() + (ptrdiff_t)((r + 1) * cols));
    }

    std::vector<double> rmsnorm(const std::vector<double> &x, const gguf_tensor_info *g) {
        double ss = 0;
        for (double v : x) ss += v * v;
        double e = 1.0 / sqrt(ss / (double)x.size() + (double)m->rms_eps);
        std::vector<double> gw = row(g, 0), y(x.size());
        for (size_t i = 0; i < x.size(); i++) y[i] = x[i] * e * gw[i];
        return y;
    }

    void head_norm(std::vector<double> &v, size_t heads, size_t hd, const gguf_tensor_info *g) {
        std::vector<double> gw = g ? row(g, 0) : std::vector<double>(hd, 1.0);
        for (size_t h = 0; h < heads; h++) {
            double ss = 0;
            for (size_t i = 0; i < hd; i++) ss += v[h * hd + i] * v[h * hd + i];
            double e = 1.0 / sqrt(ss / (double)hd + (double)m->rms_eps);
            for (size_t i = 0; i < hd; i++) v[h * hd + i] *= e * gw[i];
        }
    }

    // Rotates heads of hd values at position pos (scaled positions are not
    // whole); the angles use the table's width tw, base and factors (pair j
    // of the table).
    void rotate(std::vector<double> &v, size_t heads, size_t hd, double pos, double base, size_t tw,
                const std::vector<double> *factors) {
        for (size_t h = 0; h < heads; h++) {
            double *x = &v[h * hd];
            for (size_t j = 0; j < hd / 2; j++) {
                double ang = pow(base, -2.0 * (double)j / (double)tw) * pos;
                if (factors) ang /= (*factors)[j];
                double c = cos(ang), s = sin(ang);
                size_t i0 = m->rope_neox ? j : 2 * j, i1 = m->rope_neox ? j + hd / 2 : 2 * j + 1;
                double x0 = x[i0], x1 = x[i1];
                x[i0] = x0 * c - x1 * s;
                x[i1] = x1 * c + x0 * s;
            }
        }
    }

    static double gelu(double a) { return 0.5 * a * (1.0 + tanh(sqrt(2.0 / M_PI) * (a + 0.044715 * a * a * a))); }
    static double silu(double a) { return a / (1.0 + exp(-a)); }

    static void round8(std::vector<double> &r, size_t off, size_t n) {
        // Rounds like the cache does: float values, scale amax / 127, half
        // away from zero (the result checked loosely, so double is fine).
        double amax = 0;
        for (size_t i = 0; i < n; i++) amax = std::max(amax, fabs((double)(float)r[off + i]));
        if (amax == 0) return;
        double sc = amax / 127.0;
        for (size_t i = 0; i < n; i++) {
            double t = (double)(float)r[off + i] / sc;
            r[off + i] = (t >= 0 ? floor(t + 0.5) : -floor(-t + 0.5)) * sc;
        }
    }

    // One position; embd (unscaled) replaces the token's row when given.
    std::vector<double> forward(int token, int pos, const std::vector<double> *embd = nullptr) {
        const size_t E = m->n_embd, nh = m->n_head, nkv = m->n_head_kv, P = m->n_embd_per_layer, L = m->n_layer;
        std::vector<double> x;
        if (embd) {
            x = *embd;
        } else {
            x = row(m->token_embd, (size_t)token);
            for (double &v : x) v *= (double)m->embd_scale;
        }
        std::vector<std::vector<double>> U(L);
        if (P) {
            std::vector<double> T = row(m->per_layer_token_embd, (size_t)token);
            std::vector<double> proj = matvec(m->per_layer_model_proj, x);
            std::vector<double> g = row(m->per_layer_proj_norm, 0);
            for (size_t l = 0; l < L; l++) {
                std::vector<double> u(proj.begin() + (ptrdiff_t)(l * P), proj.begin() + (ptrdiff_t)((l + 1) * P));
                for (double &v : u) v /= sqrt((double)E);
                double ss = 0;
                for (double v : u) ss += v * v;
                double e = 1.0 / sqrt(ss / (double)P + (double)m->rms_eps);
                for (size_t j = 0; j < P; j++) u[j] = (e * u[j] * g[j] + sqrt((double)P) * T[l * P + j]) / sqrt(2.0);
                U[l] = u;
            }
        }
        bool any_swa = false;
        for (size_t l = 0; l < L; l++) any_swa |= m->layers[l].is_swa != 0;
        const bool own_swa = any_swa && (m->rope_base_swa != m->rope_base || m->head_dim_swa != m->head_dim);
        std::vector<double> factors;
        if (m->rope_freqs) factors = row(m->rope_freqs, 0);

        for (size_t l = 0; l < L; l++) {
            const llama_layer *ly = &m->layers[l];
            const size_t hd = ly->head_dim;
            std::vector<double> xb = rmsnorm(x, ly->attn_norm);
            std::vector<double> q = matvec(ly->wq, xb), k, v;
            if (ly->wk) {
                k = matvec(ly->wk, xb);
                v = ly->wv ? matvec(ly->wv, xb) : k;
            } else {
                k.assign(nkv * hd, 0.0);
                v.assign(nkv * hd, 0.0);
            }
            if (ly->bq) {
                std::vector<double> b = row(ly->bq, 0);
                for (size_t i = 0; i < q.size(); i++) q[i] += b[i];
                if (ly->bk) {
                    b = row(ly->bk, 0);
                    for (size_t i = 0; i < k.size(); i++) k[i] += b[i];
                }
                if (ly->bv) {
                    b = row(ly->bv, 0);
                    for (size_t i = 0; i < v.size(); i++) v[i] += b[i];
                }
            }
            if (ly->q_norm) {
                head_norm(q, nh, hd, ly->q_norm);
                if (ly->wk) head_norm(k, nkv, hd, ly->k_norm);
            }
            if (m->v_norm && ly->wk) head_norm(v, nkv, hd, nullptr);
            // Full layers take their angles at position / factor; window
            // layers keep their own positions.
            const double at = ly->is_swa && !scale_window_layers ? (double)pos : (double)pos / rope_scale;
            if (skips_rope(l)) {
                // q and k go on unrotated.
            } else if (ly->is_swa && own_swa) {
                rotate(q, nh, hd, at, m->rope_base_swa, m->head_dim_swa, nullptr);
                rotate(k, nkv, hd, at, m->rope_base_swa, m->head_dim_swa, nullptr);
            } else {
                rotate(q, nh, hd, at, m->rope_base, m->head_dim, m->rope_freqs ? &factors : nullptr);
                rotate(k, nkv, hd, at, m->rope_base, m->head_dim, m->rope_freqs ? &factors : nullptr);
            }
            if (ly->wk) {
                if (kv_round8)
                    for (size_t h = 0; h < nkv; h++) {
                        round8(k, h * hd, hd);
                        round8(v, h * hd, hd);
                    }
                kc[l][(size_t)pos] = k;
                vc[l][(size_t)pos] = v;
            }
            const size_t src = ly->kv_src >= 0 ? (size_t)ly->kv_src : l;
            int first = 0;
            if (ly->is_swa && m->swa_window > 0) first = std::max(0, pos + 1 - m->swa_window);
            std::vector<double> att(nh * hd, 0.0);
            const size_t group = nh / nkv;
            for (size_t h = 0; h < nh; h++) {
                const size_t g = h / group;
                std::vector<double> sc;
                double mx = -INFINITY;
                for (int p = first; p <= pos; p++) {
                    const std::vector<double> &kr = kc[src][(size_t)p];
                    double d = 0;
                    for (size_t i = 0; i < hd; i++) d += q[h * hd + i] * kr[g * hd + i];
                    d *= (double)m->attn_scale;
                    sc.push_back(d);
                    mx = std::max(mx, d);
                }
                double sum = 0;
                for (double &s : sc) sum += (s = exp(s - mx));
                for (int p = first; p <= pos; p++) {
                    const std::vector<double> &vr = vc[src][(size_t)p];
                    double wgt = sc[(size_t)(p - first)] / sum;
                    for (size_t i = 0; i < hd; i++) att[h * hd + i] += wgt * vr[g * hd + i];
                }
            }
            std::vector<double> o = matvec(ly->wo, att);
            if (ly->post_attention_norm) o = rmsnorm(o, ly->post_attention_norm);
            for (size_t i = 0; i < E; i++) x[i] += o[i];
            xb = rmsnorm(x, ly->ffn_norm);
            std::vector<double> gt = matvec(ly->ffn_gate, xb), up = matvec(ly->ffn_up, xb);
            for (size_t i = 0; i < gt.size(); i++) gt[i] = (m->use_gelu ? gelu(gt[i]) : silu(gt[i])) * up[i];
            std::vector<double> d = matvec(ly->ffn_down, gt);
            if (ly->post_ffw_norm) d = rmsnorm(d, ly->post_ffw_norm);
            for (size_t i = 0; i < E; i++) x[i] += d[i];
            if (ly->inp_gate) {
                std::vector<double> g = matvec(ly->inp_gate, x);
                for (size_t j = 0; j < P; j++) g[j] = gelu(g[j]) * U[l][j];
                std::vector<double> pr = matvec(ly->proj, g);
                if (ly->post_norm) pr = rmsnorm(pr, ly->post_norm);
                for (size_t i = 0; i < E; i++) x[i] += pr[i];
            }
            if (ly->layer_output_scale) {
                double s = row(ly->layer_output_scale, 0)[0];
                for (double &v : x) v *= s;
            }
        }
        std::vector<double> xn = rmsnorm(x, m->output_norm);
        std::vector<double> logits = matvec(m->output, xn);
        logits.resize(m->n_vocab);
        if (m->final_logit_softcap > 0) {
            double c = m->final_logit_softcap;
            for (double &v : logits) v = c * tanh(v / c);
        }
        return logits;
    }
};

// Largest |a - b| relative to the reference's largest magnitude (at least 1).
double rel_diff(const float *a, const std::vector<double> &b) {
    double mx = 1.0, d = 0.0;
    for (size_t i = 0; i < b.size(); i++) {
        mx = std::max(mx, fabs(b[i]));
        d = std::max(d, fabs((double)a[i] - b[i]));
    }
    return d / mx;
}

struct ArchCase {
    const char *name;
    const char *arch;
    uint32_t type;
    double tol;  // largest difference relative to the largest logit
    int positions;
};

// Float weights: the pass computes in single precision against double, so
// a few parts in 1e6 of the logit scale after every layer. The q8_0 case
// also rounds every activation to 8 bits per block of 32.
const ArchCase k_arch_cases[] = {
    {"llama", "llama", TT_F32, 2e-5, 12},
    {"llama_f16", "llama", TT_F16, 2e-5, 6},
    {"llama_q8_0", "llama", TT_Q8_0, 5e-2, 6},
    {"smollm3", "smollm3", TT_F32, 2e-5, 6},
    {"smollm3_no_rope_layers", "smollm3", TT_F32, 2e-5, 18},
    {"smollm3_q4_1", "smollm3", TT_Q4_1, 5e-2, 6},
    {"qwen2_biases", "qwen2", TT_F32, 2e-5, 12},
    {"qwen3_qk_norm", "qwen3", TT_F32, 2e-5, 12},
    {"gemma3_window", "gemma3", TT_F32, 2e-5, 14},
    {"gemma3_rope_scaled", "gemma3", TT_F32, 2e-5, 20},
    {"gemma3_rope_scaled_shared_base", "gemma3", TT_F32, 2e-5, 20},
    {"llama_rope_scaled_factors", "llama", TT_F32, 2e-5, 12},
    {"qwen2_f16_biases", "qwen2", TT_F32, 2e-5, 6},
    {"qwen2_bf16_biases", "qwen2", TT_F32, 2e-5, 6},
    {"qwen2_q8_0_biases", "qwen2", TT_F32, 2e-5, 6},
    {"phi3_split", "phi3", TT_F32, 2e-5, 12},
    {"gemma4_shared_kv", "gemma4", TT_F32, 2e-5, 14},
};

void PrintTo(const ArchCase &c, std::ostream *os) { *os << c.name; }

// Fixture options of a case, from its name: "no_rope_layers" 8 layers (3
// and 7 unrotated), "rope_scaled" linear scaling 8, "shared_base" window
// layers with the full layers' base and width (one table without scaling).
ModelOptions arch_options(const ArchCase &c) {
    const std::string name = c.name;
    const bool has = [&](const char *w) { return name.find(w) != std::string::npos; }("no_rope_layers");
    ModelOptions o = tiny_options(c.arch, has ? 8 : 0);
    o.type = c.type;
    if (!strcmp(c.arch, "llama") || !strcmp(c.arch, "smollm3")) o.n_ff = 98;  // not a multiple of 4
    if (!strcmp(c.arch, "llama") && c.type == TT_F32) o.rope_freqs = true;
    if (name.find("rope_scaled") != std::string::npos) o.rope_scale_linear = 8.0f;
    if (name.find("f16_biases") != std::string::npos) o.bias_type = TT_F16;
    if (name.find("bf16_biases") != std::string::npos) o.bias_type = TT_BF16;
    if (name.find("q8_0_biases") != std::string::npos) o.bias_type = TT_Q8_0;
    if (name.find("shared_base") != std::string::npos) {
        o.rope_base = 10000.0f;
        o.rope_base_swa = 0.0f;
        o.n_layer = 8;
    }
    return o;
}

// Runs the pass and the reference over the case's positions; returns the
// worst relative difference.
double compare_with_reference(Loaded *L, int positions, bool round8 = false) {
    Ref ref(&L->m, L->s->n_ctx);
    ref.kv_round8 = round8;
    double worst = 0;
    for (int p = 0; p < positions; p++) {
        int32_t t = token_at(p, L->m.n_vocab);
        float *lg = llama_forward(L->s, t, p);
        EXPECT_NE(lg, nullptr) << "position " << p;
        if (!lg) return 1e9;
        EXPECT_EQ(L->s->n_past, p + 1);
        std::vector<double> want = ref.forward(t, p);
        worst = std::max(worst, rel_diff(lg, want));
    }
    return worst;
}

// FNV-1a over the bits of n floats.
uint64_t bits_hash(const float *v, size_t n, uint64_t h = 1469598103934665603ull) {
    const uint8_t *p = (const uint8_t *)v;
    for (size_t i = 0; i < n * sizeof(float); i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// The pass against the reference.

class ForwardArch : public testing::TestWithParam<ArchCase> {};

TEST_P(ForwardArch, MatchesDoubleReference) {
    const ArchCase &c = GetParam();
    Loaded L;
    ASSERT_TRUE(load(&L, arch_options(c)));
    // The loader's per-layer view agrees with what the writer made.
    const ModelOptions o = arch_options(c);
    for (uint32_t l = 0; l < L.m.n_layer; l++) {
        EXPECT_EQ(L.m.layers[l].is_swa, (uint32_t)L.lay.is_swa[l]) << l;
        EXPECT_EQ(L.m.layers[l].head_dim, L.lay.head_dims[l]) << l;
        if (o.biases) {
            EXPECT_EQ(L.m.layers[l].bq->type, o.bias_type) << l;
        }
    }
    double worst = compare_with_reference(&L, c.positions);
    EXPECT_LE(worst, c.tol) << c.name;
    char buf[32];
    snprintf(buf, sizeof buf, "%.3g", worst);
    RecordProperty("worst_rel_diff", buf);
}

INSTANTIATE_TEST_SUITE_P(Archs, ForwardArch, testing::ValuesIn(k_arch_cases),
                         [](const testing::TestParamInfo<ArchCase> &i) { return std::string(i.param.name); });

// The rope rules are what the reference checks: the pass agrees with the
// reference that follows them and is far from every reference that follows
// another rule, so a pass that skipped other layers, or ignored the
// scaling, or scaled the window layers too, fails MatchesDoubleReference.
namespace {

struct RefVariant {
    const char *what;
    std::function<void(Ref *)> set;
};

// Worst difference of the pass's logits (one row per position) from a
// reference with the variant applied.
double worst_against(const Loaded &L, const std::vector<std::vector<float>> &logits, const RefVariant &v) {
    Ref ref(&L.m, L.s->n_ctx);
    if (v.set) v.set(&ref);
    double worst = 0;
    for (size_t p = 0; p < logits.size(); p++)
        worst = std::max(worst, rel_diff(logits[p].data(), ref.forward(token_at((int)p, L.m.n_vocab), (int)p)));
    return worst;
}

std::vector<std::vector<float>> run_positions(Loaded *L, int positions) {
    std::vector<std::vector<float>> out;
    for (int p = 0; p < positions; p++) {
        float *lg = llama_forward(L->s, token_at(p, L->m.n_vocab), p);
        EXPECT_NE(lg, nullptr);
        if (!lg) break;
        out.emplace_back(lg, lg + L->m.n_vocab);
    }
    return out;
}

}  // namespace

TEST(ForwardRope, SmolLm3SkipsExactlyEveryFourthLayer) {
    Loaded L;
    ModelOptions o = tiny_options("smollm3", 8);
    ASSERT_TRUE(load(&L, o));
    const auto logits = run_positions(&L, 16);
    ASSERT_EQ(logits.size(), 16u);
    EXPECT_LE(worst_against(L, logits, {"3 and 7", nullptr}), 2e-5);
    auto rule = [](std::function<bool(size_t)> f) { return [f](Ref *r) { r->skips_rope = f; }; };
    const RefVariant wrong[] = {
        {"every layer rotated", rule([](size_t) { return false; })},
        {"layers 0 and 4", rule([](size_t l) { return l % 4 == 0; })},
        {"layers 2 and 6", rule([](size_t l) { return l % 4 == 2; })},
        {"layer 3 only", rule([](size_t l) { return l == 3; })},
        {"layer 7 only", rule([](size_t l) { return l == 7; })},
        {"every odd layer", rule([](size_t l) { return l % 2 == 1; })},
        {"3, 7 and 0", rule([](size_t l) { return l % 4 == 3 || l == 0; })},
    };
    for (const RefVariant &v : wrong) EXPECT_GT(worst_against(L, logits, v), 1e-3) << v.what;
}

TEST(ForwardRope, LinearScalingOnFullLayersOnly) {
    for (const bool shared_base : {false, true}) {
        SCOPED_TRACE(shared_base ? "window layers on the full layers' base" : "window layers on their own base");
        ModelOptions o = tiny_options("gemma3", 8);
        if (shared_base) {
            o.rope_base = 10000.0f;
            o.rope_base_swa = 0.0f;
        }
        Loaded plain, scaled;
        ASSERT_TRUE(load(&plain, o));
        o.rope_scale_linear = 8.0f;
        ASSERT_TRUE(load(&scaled, o));
        EXPECT_EQ(scaled.m.rope_scale, 8.0f);
        EXPECT_EQ(plain.m.rope_scale, 1.0f);
        const auto lp = run_positions(&plain, 20), ls = run_positions(&scaled, 20);
        ASSERT_EQ(lp.size(), 20u);
        ASSERT_EQ(ls.size(), 20u);
        // The same weights: only the positions of the full layers differ.
        double apart = 0;
        for (size_t p = 0; p < lp.size(); p++)
            apart = std::max(apart, rel_diff(ls[p].data(), std::vector<double>(lp[p].begin(), lp[p].end())));
        EXPECT_GT(apart, 1e-3);
        EXPECT_LE(worst_against(plain, lp, {"plain", nullptr}), 2e-5);
        EXPECT_LE(worst_against(scaled, ls, {"scaled", nullptr}), 2e-5);
        const RefVariant wrong[] = {
            {"factor ignored", [](Ref *r) { r->rope_scale = 1.0; }},
            {"window layers scaled too", [](Ref *r) { r->scale_window_layers = true; }},
            {"factor 4", [](Ref *r) { r->rope_scale = 4.0; }},
        };
        for (const RefVariant &v : wrong) EXPECT_GT(worst_against(scaled, ls, v), 1e-3) << v.what;
    }
}

// The same small model of every architecture gives the same logits, bit
// for bit, on every target: the constants below were computed on x86-64
// and the AArch64 build checks them under qemu. The pass pins its float
// orders and its exponentials; of what it takes from the C library, powf
// and sincosf (rope tables) and expf (tails of softmax and SiLU) give the
// same bits with the glibc of both targets on these inputs, but tanhf does
// not: the two round about 4 in 100000 inputs one ulp apart. Soft-capping
// puts every logit through tanhf, so a soft-capped model (gemma4's
// default) is compared on its logits rounded to 2^-10, and the same model
// without soft-capping bit for bit.
namespace {

struct HashCase {
    const char *name;
    const char *arch;
    uint32_t type;
    uint32_t n_layer;       // 0: the architecture's default
    float rope_scale;       // linear rope scaling, 0 = none
    bool softcap;           // keep the architecture's soft-capping
    uint64_t want;
};

const HashCase k_hash_cases[] = {
    {"llama", "llama", TT_F32, 0, 0, true, 0x341ce57179f4859aull},
    {"qwen2", "qwen2", TT_F32, 0, 0, true, 0xa214a9c0cc632eacull},
    {"qwen3", "qwen3", TT_F32, 0, 0, true, 0xc69558013d629c12ull},
    {"gemma3", "gemma3", TT_F32, 0, 0, true, 0x6d13a9bde1449e5bull},
    {"gemma4", "gemma4", TT_F32, 0, 0, false, 0x96b6d41e5de87dc2ull},
    {"gemma4_softcap", "gemma4", TT_F32, 0, 0, true, 0x366ba1642a5f46ecull},
    {"phi3", "phi3", TT_F32, 0, 0, true, 0x5d8e0aaf40780d28ull},
    {"smollm3", "smollm3", TT_F32, 8, 0, true, 0x7fba24f51fd8d6e5ull},
    {"gemma3_rope_scaled", "gemma3", TT_F32, 8, 8.0f, true, 0x68b209ec964a2c46ull},
    {"llama_q4_0", "llama", TT_Q4_0, 0, 0, true, 0x96dd9bb2b1696931ull},
    {"qwen3_q4_1", "qwen3", TT_Q4_1, 0, 0, true, 0xf190fc6307274375ull},
    {"phi3_q8_0", "phi3", TT_Q8_0, 0, 0, true, 0xae14cdc115021b71ull},
    {"gemma4_f16", "gemma4", TT_F16, 0, 0, false, 0x8a373b486f52ac7eull},
    {"smollm3_bf16", "smollm3", TT_BF16, 0, 0, true, 0x392d410e5a27596bull},
};

uint64_t logits_hash(const HashCase &c) {
    ModelOptions o = tiny_options(c.arch, c.n_layer);
    o.type = c.type;
    o.rope_scale_linear = c.rope_scale;
    if (!c.softcap) o.softcap = 0.0f;
    if (!strcmp(c.arch, "llama")) o.rope_freqs = true;
    Loaded L;
    if (!load(&L, o, 32)) return 0;
    uint64_t h = 1469598103934665603ull;
    std::vector<float> coarse(L.m.n_vocab);
    for (int p = 0; p < 12; p++) {
        const float *lg = llama_forward(L.s, token_at(p, L.m.n_vocab), p);
        if (!lg) return 0;
        if (L.m.final_logit_softcap > 0.0f) {
            for (uint32_t i = 0; i < L.m.n_vocab; i++) coarse[i] = roundf(lg[i] * 1024.0f) / 1024.0f;
            lg = coarse.data();
        }
        h = bits_hash(lg, L.m.n_vocab, h);
    }
    return h;
}

}  // namespace

TEST(CrossTarget, LogitsOfEveryArchitecture) {
    for (const HashCase &c : k_hash_cases) {
        const uint64_t got = logits_hash(c);
        EXPECT_EQ(got, c.want) << c.name << ": 0x" << std::hex << got;
    }
}

// The fixtures really exercise what the cases are named for.
TEST(Forward, FixturesCoverTheOptionalSteps) {
    Loaded g4, g3, q2, q3, p3;
    ASSERT_TRUE(load(&g4, tiny_options("gemma4")));
    ASSERT_TRUE(load(&g3, tiny_options("gemma3")));
    ASSERT_TRUE(load(&q2, tiny_options("qwen2")));
    ASSERT_TRUE(load(&q3, tiny_options("qwen3")));
    ASSERT_TRUE(load(&p3, tiny_options("phi3")));
    bool shared = false, no_v = false, swa = false, gate = false, scale = false;
    for (uint32_t l = 0; l < g4.m.n_layer; l++) {
        const llama_layer &ly = g4.m.layers[l];
        shared |= !ly.wk && ly.kv_src >= 0;
        no_v |= ly.wk && !ly.wv;
        swa |= ly.is_swa && ly.head_dim < g4.m.head_dim;
        gate |= ly.inp_gate != nullptr;
        scale |= ly.layer_output_scale != nullptr;
    }
    EXPECT_TRUE(shared && no_v && swa && gate && scale);
    EXPECT_GT(g4.m.n_embd_per_layer, 0u);
    EXPECT_GT(g4.m.final_logit_softcap, 0.0f);
    EXPECT_TRUE(g4.m.v_norm);
    EXPECT_NE(g4.m.rope_base_swa, g4.m.rope_base);
    EXPECT_TRUE(g3.m.use_gelu);
    EXPECT_NE(g3.m.embd_scale, 1.0f);
    EXPECT_TRUE(g3.m.layers[0].is_swa);
    EXPECT_FALSE(g3.m.layers[5].is_swa);
    EXPECT_NE(q2.m.layers[0].bq, nullptr);
    EXPECT_NE(q3.m.layers[0].q_norm, nullptr);
    EXPECT_EQ(p3.m.layers[0].wq, &p3.m.layers[0].split[0]);
}

// ---------------------------------------------------------------------------
// Row kernels, bit for bit where their order is fixed.

namespace {

// The fast exponential as a scalar, written from its definition.
float exp4_ref(float t) {
    if (t < -88.0f) t = -88.0f;
    if (t > 88.0f) t = 88.0f;
    const int n = (int)roundf(t * 1.442695f);  // halves away from zero
    const float nf = (float)n;
    const float r = t - nf * 0.6933594f - nf * -0.00021219444f;
    const float p =
        0.5f + r * (0.16666666f + r * (0.041665796f + r * (0.008333452f + r * (0.0013981999f + r * 0.00019875691f))));
    const float e = r + p * (r * r) + 1.0f;
    uint32_t bits = (uint32_t)(n + 127) << 23;
    float two_n;
    memcpy(&two_n, &bits, 4);
    return e * two_n;
}

float silu_fast_ref(float a, float b) { return a / (1.0f + exp4_ref(-a)) * b; }
float silu_exact_ref(float a, float b) { return (1.0f / (expf(-a) + 1.0f)) * a * b; }
float gelu_fast_ref(float a, float b) {
    return a / (1.0f + exp4_ref(-1.5957692f * (a + 0.044715f * (a * a * a)))) * b;
}
float gelu_exact_ref(float a, float b) {
    return a * 0.5f * (1.0f + tanhf(0.7978846f * (a + 0.044715f * (a * a * a)))) * b;
}

// The fast softmax: groups of 8 through exp4 into two four-lane sums, the
// rest through expf one by one, then times 1 / total.
std::vector<float> softmax_fast_ref(const std::vector<float> &v, float s) {
    const size_t n = v.size(), n8 = n / 8 * 8;
    float m = v[0];
    for (float x : v) m = std::max(m, x);
    const float f = s * m;
    std::vector<float> e(n);
    float acc[8] = {0};
    for (size_t i = 0; i < n8; i++) {
        e[i] = exp4_ref(s * v[i] - f);
        acc[i % 8] = acc[i % 8] + e[i];
    }
    float lane[4];
    for (int u = 0; u < 4; u++) lane[u] = acc[u] + acc[u + 4];
    float total = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (size_t i = n8; i < n; i++) {
        e[i] = expf(s * v[i] - f);
        total = total + e[i];
    }
    const float inv = 1.0f / total;
    for (float &x : e) x = x * inv;
    return e;
}

std::vector<float> softmax_exact_ref(const std::vector<float> &v, float s) {
    float m = v[0];
    for (float x : v) m = std::max(m, x);
    std::vector<float> e(v.size());
    float sum = 0;
    for (size_t i = 0; i < v.size(); i++) {
        e[i] = expf(s * v[i] - s * m);
        sum = sum + e[i];
    }
    for (float &x : e) x = x / sum;
    return e;
}

bool same_bits(float a, float b) { return memcmp(&a, &b, 4) == 0; }

// Arguments t of the exponential where t x 1.442695 lies exactly halfway
// between two integers, so that the rounding direction matters.
std::vector<float> exp_ties() {
    std::vector<float> out;
    for (int k = -120; k <= 120; k++) {
        // Scan the floats around (k + 0.5) / 1.442695.
        float t = (float)(((double)k + 0.5) / 1.442695);
        for (int i = 0; i < 200; i++) t = nextafterf(t, -INFINITY);
        for (int i = 0; i < 400; i++, t = nextafterf(t, INFINITY)) {
            const float y = t * 1.442695f;
            if (fabsf(y - truncf(y)) == 0.5f && fabsf(t) <= 88.0f) {
                out.push_back(t);
                break;
            }
        }
    }
    return out;
}

// Gate inputs: spread values, the clamp region, ties and tiny values.
std::vector<float> gate_inputs(size_t n, uint64_t seed) {
    std::vector<float> a(n);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    std::vector<float> ties = exp_ties();
    for (size_t i = 0; i < n; i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        const float u = (float)((s >> 11) * (1.0 / 9007199254740992.0)) * 2.0f - 1.0f;
        switch (i % 6) {
        case 0: a[i] = u * 8.0f; break;
        case 1: a[i] = u * 120.0f; break;         // past the clamp
        case 2: a[i] = ties.empty() ? u : -ties[i % ties.size()]; break;
        case 3: a[i] = u * 1e-3f; break;
        default: a[i] = u * 3.0f; break;
        }
    }
    return a;
}

bool exact_switches_unset() {
    for (const char *e : {"ORVEX_EXACT_SILU", "ORVEX_EXACT_GELU", "ORVEX_EXACT_SOFTMAX", "ORVEX_CPU_PLAIN"})
        if (getenv(e)) return false;
    return true;
}

}  // namespace

TEST(ForwardKernels, TiesExist) {
    // The tie search finds halfway arguments (both signs), so the rounding
    // rule is exercised below.
    std::vector<float> t = exp_ties();
    ASSERT_GT(t.size(), 20u);
    bool neg = false, pos = false;
    for (float x : t) (x < 0 ? neg : pos) = true;
    EXPECT_TRUE(neg && pos);
}

TEST(ForwardKernels, GatedActivationsFastAndTailBits) {
    if (!exact_switches_unset()) GTEST_SKIP() << "an exact switch is set";
    for (int gelu = 0; gelu < 2; gelu++) {
        for (size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 63u, 98u, 257u}) {
            std::vector<float> a = gate_inputs(n, n + 17 * (size_t)gelu), b = gate_inputs(n, n + 99);
            std::vector<float> got = a;
            if (gelu) gelu_mul(got.data(), b.data(), (int)n);
            else silu_mul(got.data(), b.data(), (int)n);
            const size_t fast = n / 4 * 4;
            for (size_t i = 0; i < n; i++) {
                float want = i < fast ? (gelu ? gelu_fast_ref(a[i], b[i]) : silu_fast_ref(a[i], b[i]))
                                      : (gelu ? gelu_exact_ref(a[i], b[i]) : silu_exact_ref(a[i], b[i]));
                ASSERT_TRUE(same_bits(got[i], want)) << (gelu ? "gelu" : "silu") << " n=" << n << " i=" << i
                                                     << " a=" << a[i] << " got " << got[i] << " want " << want;
            }
        }
    }
}

TEST(ForwardKernels, FastActivationsCloseToTheFunction) {
    if (!exact_switches_unset()) GTEST_SKIP() << "an exact switch is set";
    const size_t n = 4000;
    std::vector<float> a(n), one(n, 1.0f);
    for (size_t i = 0; i < n; i++) a[i] = -20.0f + 40.0f * (float)i / (float)n;
    for (int gelu = 0; gelu < 2; gelu++) {
        std::vector<float> got = a;
        if (gelu) gelu_mul(got.data(), one.data(), (int)n);
        else silu_mul(got.data(), one.data(), (int)n);
        double worst = 0;
        for (size_t i = 0; i < n; i++) {
            const double x = a[i];
            const double want = gelu ? 0.5 * x * (1.0 + tanh(sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)))
                                     : x / (1.0 + exp(-x));
            worst = std::max(worst, fabs(got[i] - want) / std::max(1.0, fabs(want)));
        }
        EXPECT_LT(worst, 2e-6) << (gelu ? "gelu" : "silu");
    }
}

TEST(ForwardKernels, PooledActivationRangesMatchTheWholeRun) {
    // Any split of a run, also one that cuts a group of four, gives the
    // whole run's bits.
    const uint32_t n = 98;
    std::vector<float> a = gate_inputs(n, 5), b = gate_inputs(n, 6);
    for (int gelu = 0; gelu < 2; gelu++) {
        std::vector<float> whole = a, split = a;
        act_mul_job w{whole.data(), b.data(), n, gelu};
        act_mul_rows(&w, 0, n);
        act_mul_job j{split.data(), b.data(), n, gelu};
        const size_t cuts[] = {0, 5, 13, 33, 64, 97, 98};
        for (size_t c = 0; c + 1 < sizeof cuts / sizeof cuts[0]; c++) act_mul_rows(&j, cuts[c], cuts[c + 1] - cuts[c]);
        EXPECT_EQ(memcmp(whole.data(), split.data(), n * 4), 0) << gelu;
        // A range past the run is clipped.
        act_mul_rows(&j, 90, 1000);
        act_mul_rows(&j, 200, 4);
    }
}

TEST(ForwardKernels, SoftmaxBitsAndSums) {
    if (!exact_switches_unset()) GTEST_SKIP() << "an exact switch is set";
    std::vector<float> ties = exp_ties();
    for (size_t n : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 100u, 1000u}) {
        for (float s : {1.0f, 0.125f, 30.0f}) {
            std::vector<float> v = gate_inputs(n, n * 3 + (size_t)s);
            // Some elements at the halfway arguments (relative to a max of 0).
            if (n >= 8) {
                v[0] = 0.0f;
                for (size_t i = 1; i < n && i < ties.size(); i += 3)
                    if (ties[i] < 0) v[i] = ties[i] / s;
            }
            std::vector<float> got = v;
            softmax_scaled(got.data(), (int)n, s);
            std::vector<float> want = n > 7 ? softmax_fast_ref(v, s) : softmax_exact_ref(v, s);
            double sum = 0;
            for (size_t i = 0; i < n; i++) {
                ASSERT_TRUE(same_bits(got[i], want[i])) << "n=" << n << " s=" << s << " i=" << i;
                sum += got[i];
            }
            EXPECT_NEAR(sum, 1.0, 1e-5) << n;
        }
    }
    // One position is exactly 1, whatever its value; no position does nothing.
    for (float x : {0.0f, -1e30f, 5e3f, 1e-20f}) {
        float v = x;
        softmax_scaled(&v, 1, 0.7f);
        EXPECT_EQ(v, 1.0f) << x;
    }
    float untouched = 3.0f;
    softmax_scaled(&untouched, 0, 1.0f);
    EXPECT_EQ(untouched, 3.0f);
}

TEST(ForwardKernels, SoftmaxCloseToTheFunction) {
    for (size_t n : {8u, 64u, 1000u}) {
        std::vector<float> v = gate_inputs(n, n);
        std::vector<float> got = v;
        softmax_scaled(got.data(), (int)n, 0.25f);
        double m = -INFINITY, sum = 0;
        for (float x : v) m = std::max(m, 0.25 * x);
        for (float x : v) sum += exp(0.25 * x - m);
        for (size_t i = 0; i < n; i++) EXPECT_NEAR(got[i], exp(0.25 * v[i] - m) / sum, 1e-6) << i;
    }
}

TEST(ForwardKernels, RopeTableAndBothPairings) {
    const uint32_t hd = 16;
    float factors[hd / 2];
    for (uint32_t i = 0; i < hd / 2; i++) factors[i] = 1.0f + 0.5f * (float)i;
    for (int pos : {0, 1, 7, 300}) {
        for (int with_f = 0; with_f < 2; with_f++) {
            float table[hd];
            rope_table(table, hd, pos, with_f ? factors : nullptr, 10000.0f);
            for (uint32_t i = 0; i < hd / 2; i++) {
                // The formula in single precision, bit for bit.
                float ang = powf(10000.0f, (float)i * -2.0f / (float)hd) * (float)pos;
                if (with_f) ang = ang / factors[i];
                float sn, cs;
                sincosf(ang, &sn, &cs);
                EXPECT_TRUE(same_bits(table[2 * i], cs) && same_bits(table[2 * i + 1], sn)) << pos << " " << i;
                // And close to the double-precision rotation angle.
                double a = pow(10000.0, -2.0 * i / hd) * pos / (with_f ? factors[i] : 1.0);
                EXPECT_NEAR(table[2 * i], cos(a), 2e-4) << pos << " " << i;
                EXPECT_NEAR(table[2 * i + 1], sin(a), 2e-4) << pos << " " << i;
            }
            for (int neox = 0; neox < 2; neox++) {
                const uint32_t heads = 3;
                std::vector<float> v = gate_inputs(heads * hd, (uint64_t)(pos + 3 * neox + 11 * with_f));
                std::vector<float> got = v;
                rope(got.data(), heads, hd, table, neox);
                for (uint32_t h = 0; h < heads; h++) {
                    for (uint32_t j = 0; j < hd / 2; j++) {
                        const uint32_t i0 = h * hd + (neox ? j : 2 * j), i1 = h * hd + (neox ? j + hd / 2 : 2 * j + 1);
                        const float c = table[2 * j], s = table[2 * j + 1];
                        EXPECT_TRUE(same_bits(got[i0], v[i0] * c - v[i1] * s)) << neox << " " << j;
                        EXPECT_TRUE(same_bits(got[i1], v[i1] * c + v[i0] * s)) << neox << " " << j;
                    }
                }
                if (pos == 0) {
                    EXPECT_EQ(memcmp(got.data(), v.data(), v.size() * 4), 0);
                }
            }
        }
    }
}

TEST(ForwardKernels, NormsAndSoftcapBits) {
    // Norm weights as a real (f32 and q8_0) tensor from a tiny model file.
    ModelOptions o = tiny_options("qwen3");
    o.n_embd = 320;  // longer than one piece of the norm reader
    o.n_head = 4;
    o.n_head_kv = 2;
    Loaded L;
    ASSERT_TRUE(load(&L, o));
    const gguf_tensor_info *w = L.m.layers[0].attn_norm;
    const uint32_t n = L.m.n_embd;
    std::vector<float> g = dequantize(w->type, w->data, n);
    std::vector<float> src = gate_inputs(n, 1), dst(n);
    rmsnorm(dst.data(), src.data(), w, n, 1e-6f);
    float ss = 0;
    for (float x : src) ss = ss + x * x;
    const float sc = 1.0f / sqrtf(ss / (float)n + 1e-6f);
    for (uint32_t i = 0; i < n; i++) ASSERT_TRUE(same_bits(dst[i], src[i] * sc * g[i])) << i;
    std::vector<float> inplace = src;
    rmsnorm(inplace.data(), inplace.data(), w, n, 1e-6f);
    EXPECT_EQ(memcmp(inplace.data(), dst.data(), n * 4), 0);

    const gguf_tensor_info *qn = L.m.layers[0].q_norm;
    const uint32_t hd = L.m.head_dim, heads = L.m.n_head;
    std::vector<float> gq = dequantize(qn->type, qn->data, hd);
    for (int weighted = 0; weighted < 2; weighted++) {
        std::vector<float> v = gate_inputs(heads * hd, 2 + (uint64_t)weighted), got = v;
        qk_norm(got.data(), heads, hd, weighted ? qn : nullptr, 1e-6f);
        for (uint32_t h = 0; h < heads; h++) {
            float s = 0;
            for (uint32_t i = 0; i < hd; i++) s = s + v[h * hd + i] * v[h * hd + i];
            const float e = 1.0f / sqrtf(s / (float)hd + 1e-6f);
            for (uint32_t i = 0; i < hd; i++) {
                const float want = weighted ? e * v[h * hd + i] * gq[i] : e * v[h * hd + i];
                ASSERT_TRUE(same_bits(got[h * hd + i], want)) << weighted << " " << h << " " << i;
            }
        }
    }

    std::vector<float> lg = gate_inputs(50, 3), keep = lg;
    softcap_logits(lg.data(), 50, 0.0f);
    EXPECT_EQ(memcmp(lg.data(), keep.data(), 50 * 4), 0);
    softcap_logits(lg.data(), 50, -2.0f);
    EXPECT_EQ(memcmp(lg.data(), keep.data(), 50 * 4), 0);
    softcap_logits(lg.data(), 50, 5.0f);
    for (int i = 0; i < 50; i++) {
        EXPECT_TRUE(same_bits(lg[i], 5.0f * tanhf(keep[i] / 5.0f))) << i;
        // Inside (-c, c); in single precision tanh reaches 1 far out, so
        // strictly inside only for logits within a few c.
        EXPECT_LE(fabsf(lg[i]), 5.0f);
        if (fabsf(keep[i]) <= 25.0f) {
            EXPECT_LT(fabsf(lg[i]), 5.0f) << keep[i];
        }
    }
    softcap_job sj{keep.data(), 5.0f};
    softcap_rows(&sj, 10, 20);
    for (int i = 10; i < 30; i++) EXPECT_TRUE(same_bits(keep[i], lg[i]));
}

// ---------------------------------------------------------------------------
// Positions, tokens and records the pass refuses.

namespace {

// Everything of a state that a pass writes.
struct Snapshot {
    int32_t n_past;
    const float *embd;
    std::vector<float> x, xb, xb2, logits, k, v, att, q;
    // Sizes from `shape` (the state's model when NULL).
    explicit Snapshot(const llama_state *s, const llama_model *shape = nullptr) {
        const llama_model *m = shape ? shape : s->model;
        n_past = s->n_past;
        embd = s->embd;
        x.assign(s->x, s->x + m->n_embd);
        xb.assign(s->xb, s->xb + std::max(m->n_embd, m->q_dim));
        xb2.assign(s->xb2, s->xb2 + m->n_embd);
        logits.assign(s->logits, s->logits + m->n_vocab);
        k.assign(s->k_cache, s->k_cache + s->kv_floats);
        v.assign(s->v_cache, s->v_cache + s->kv_floats);
        att.assign(s->att, s->att + (size_t)m->n_head * s->n_ctx);
        q.assign(s->q, s->q + m->q_dim);
    }
    bool operator==(const Snapshot &o) const {
        return n_past == o.n_past && embd == o.embd && x == o.x && xb == o.xb && xb2 == o.xb2 &&
               logits == o.logits && k == o.k && v == o.v && att == o.att && q == o.q;
    }
};

}  // namespace

TEST(ForwardBounds, LastPositionRunsAndOutsideInputsTouchNothing) {
    const int n_ctx = 8;
    Loaded L;
    ASSERT_TRUE(load(&L, tiny_options("llama"), n_ctx));
    for (int p = 0; p < n_ctx; p++) ASSERT_NE(llama_forward(L.s, token_at(p, L.m.n_vocab), p), nullptr) << p;
    EXPECT_EQ(L.s->n_past, n_ctx);
    const int32_t rows = (int32_t)L.m.token_embd->extent[1];
    Snapshot before(L.s);
    struct Case {
        const char *what;
        int32_t token, pos;
    } cases[] = {
        {"pos = n_ctx", 1, n_ctx},       {"pos past n_ctx", 1, n_ctx + 100}, {"negative pos", 1, -1},
        {"most negative pos", 1, INT32_MIN}, {"negative token", -1, 0},      {"token = rows", rows, 0},
        {"largest token", INT32_MAX, 0},  {"most negative token", INT32_MIN, 3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(llama_forward(L.s, c.token, c.pos), nullptr) << c.what;
        EXPECT_TRUE(Snapshot(L.s) == before) << c.what;
        std::vector<float> row(L.m.n_embd, 0.5f);
        if (c.token == 1) {
            EXPECT_EQ(llama_forward_embd(L.s, row.data(), c.pos), nullptr) << c.what;
            EXPECT_TRUE(Snapshot(L.s) == before) << c.what << " (embedding row)";
        }
    }
    EXPECT_EQ(llama_forward(nullptr, 0, 0), nullptr);
    EXPECT_EQ(llama_forward_embd(L.s, nullptr, 0), nullptr);
    // The pass does not require pos = n_past: an earlier position runs again.
    EXPECT_NE(llama_forward(L.s, 2, 3), nullptr);
    EXPECT_EQ(L.s->n_past, 4);
}

TEST(ForwardBounds, TokensOfAPaddedEmbeddingTable) {
    // A token table with rows past the tokenizer's count: those tokens run;
    // with per-layer inputs the per-layer table bounds them too.
    for (const char *arch : {"llama", "gemma4"}) {
        ModelOptions o = tiny_options(arch);
        GgufWriter w;
        ModelLayout lay = build_tiny_model(w, o);
        const uint64_t V = lay.n_vocab, E = o.n_embd;
        put_tensor(w, "token_embd.weight", TT_F32, {E, V + 4}, 3);
        put_tensor(w, "output.weight", TT_F32, {E, V}, 4);
        Loaded L;
        ASSERT_TRUE(load_into(&L, write_model(o, &lay, &w), 16)) << arch;
        Snapshot before(L.s);
        float *r = llama_forward(L.s, (int32_t)V + 1, 0);
        if (o.n_embd_per_layer) {
            EXPECT_EQ(r, nullptr) << arch;
            EXPECT_TRUE(Snapshot(L.s) == before);
            EXPECT_NE(llama_forward(L.s, (int32_t)V - 1, 0), nullptr);
        } else {
            EXPECT_NE(r, nullptr) << arch;
        }
        EXPECT_EQ(llama_forward(L.s, (int32_t)V + 4, 1), nullptr) << arch;
    }
}

TEST(ForwardBounds, BrokenModelRecordsAreRefused) {
    // Records the loader would refuse, made by editing a loaded one: the
    // pass refuses them with one line instead of reading past a buffer.
    Loaded L;
    ModelOptions o = tiny_options("qwen3");
    ASSERT_TRUE(load(&L, o, 16));
    ASSERT_NE(llama_forward(L.s, 1, 0), nullptr);
    llama_model &m = L.m;
    const llama_model saved = m;
    const llama_layer saved0 = m.layers[0];
    struct Case {
        const char *what;
        void (*edit)(llama_model *);
    } cases[] = {
        {"no KV heads", [](llama_model *x) { x->n_head_kv = 0; }},
        {"uneven KV heads", [](llama_model *x) { x->n_head_kv = 3; }},
        {"layer head wider than the cache", [](llama_model *x) { x->layers[0].head_dim = 2 * x->head_dim; }},
        {"odd layer head", [](llama_model *x) { x->layers[0].head_dim = x->head_dim - 1; }},
        {"layer feed-forward wider than the buffers", [](llama_model *x) { x->layers[0].n_ff = x->n_ff + 4; }},
        {"query weight of another shape", [](llama_model *x) { x->layers[0].wq = x->layers[0].ffn_down; }},
        {"down weight of another shape", [](llama_model *x) { x->layers[0].ffn_down = x->layers[0].ffn_up; }},
        {"k norm of another width", [](llama_model *x) { x->layers[0].k_norm = x->layers[0].attn_norm; }},
        {"output head of the wrong width", [](llama_model *x) { x->output = x->layers[0].ffn_down; }},
        {"embedding of the wrong width", [](llama_model *x) { x->token_embd = x->layers[0].ffn_down; }},
        {"shared KV without a source", [](llama_model *x) {
             x->layers[1].wk = nullptr;
             x->layers[1].kv_src = 7;
         }},
        {"query width", [](llama_model *x) { x->q_dim += 2; }},
        {"sliding-window head wider than the head", [](llama_model *x) {
             x->layers[0].is_swa = 1;
             x->swa_window = 4;
             x->head_dim_swa = 2 * x->head_dim;
         }},
        {"per-layer inputs the state has no room for", [](llama_model *x) { x->n_embd_per_layer = 4; }},
    };
    for (const Case &c : cases) {
        const llama_layer saved1 = m.layers[1];
        Snapshot before(L.s);
        c.edit(&m);
        testing::internal::CaptureStderr();
        float *r = llama_forward(L.s, 1, 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr) << c.what;
        EXPECT_NE(err.find("llama: the forward pass cannot run this model: "), std::string::npos) << c.what << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(Snapshot(L.s, &saved) == before) << c.what;
        llama_layer *layers = m.layers;
        m = saved;
        m.layers = layers;
        m.layers[0] = saved0;
        m.layers[1] = saved1;
    }
    EXPECT_NE(llama_forward(L.s, 1, 1), nullptr);
}

TEST(ForwardBounds, ProductsNeverReadPastTheActivation) {
    Loaded L;
    ASSERT_TRUE(load(&L, tiny_options("llama")));
    const gguf_tensor_info *w = L.m.layers[0].ffn_gate;  // rows of n_embd
    const uint32_t rows = (uint32_t)w->extent[1];
    // An input shorter than the weight's rows, on the heap so that a read
    // past it is caught by the address sanitizer.
    const int32_t short_n = (int32_t)w->extent[0] - 8;
    float *in = (float *)malloc((size_t)short_n * sizeof(float));
    for (int32_t i = 0; i < short_n; i++) in[i] = 1.0f;
    std::vector<float> out(rows, 7.0f);
    ASSERT_EQ(orvex_act_set(&L.s->act, in, short_n), 0);
    matvec_again(L.s, w, out.data());
    for (float v : out) EXPECT_EQ(v, 0.0f);
    // No vector at all.
    std::fill(out.begin(), out.end(), 7.0f);
    ASSERT_NE(orvex_act_set(&L.s->act, in, L.s->act.cap + 1), 0);
    matvec_again(L.s, w, out.data());
    for (float v : out) EXPECT_EQ(v, 0.0f);
    free(in);
    // A pair of weights whose second one has other rows is not multiplied
    // with the first one's vector either.
    std::vector<float> x(L.m.n_embd, 0.25f), y1(rows), y2(L.m.n_embd, 7.0f);
    matvec_pair(L.s, x.data(), w, y1.data(), L.m.layers[0].ffn_down, y2.data(), nullptr, nullptr);
    for (float v : y2) EXPECT_EQ(v, 0.0f);
    double s = 0;
    for (float v : y1) s += fabs(v);
    EXPECT_GT(s, 0.0);
}

TEST(ForwardBounds, AttentionWithoutKvHeadsWritesZeros) {
    Loaded L;
    ASSERT_TRUE(load(&L, tiny_options("llama")));
    ASSERT_NE(llama_forward(L.s, 1, 0), nullptr);
    attn_job j{};
    j.state = L.s;
    j.pos = 0;
    j.head_dim = L.m.head_dim;
    j.stride = L.m.head_dim;
    j.q = L.s->q;
    j.scale = 1.0f;
    j.group = 0;
    j.n_kv = 0;
    attn_heads(&j, 0, L.m.n_head);
    for (uint32_t i = 0; i < L.m.q_dim; i++) EXPECT_EQ(L.s->xb[i], 0.0f);
}

// ---------------------------------------------------------------------------
// Attention ranges, shared caches and embedding rows.

TEST(ForwardAttention, SlidingWindowRange) {
    // One sliding-window layer of window W: position p attends exactly
    // max(0, p + 1 - W) ... p, so W positions once p >= W - 1.
    ModelOptions o = tiny_options("gemma3", 1);
    o.swa_window = 4;
    const int W = 4, n_ctx = 12;
    Loaded L;
    ASSERT_TRUE(load(&L, o, n_ctx));
    ASSERT_TRUE(L.m.layers[0].is_swa);
    for (int p = 0; p < n_ctx; p++) {
        for (size_t i = 0; i < (size_t)L.m.n_head * n_ctx; i++) L.s->att[i] = NAN;
        ASSERT_NE(llama_forward(L.s, token_at(p, L.m.n_vocab), p), nullptr);
        const int first = std::max(0, p + 1 - W);
        for (uint32_t h = 0; h < L.m.n_head; h++) {
            double sum = 0;
            for (int q = 0; q < n_ctx; q++) {
                const float a = L.s->att[(size_t)h * n_ctx + q];
                if (q >= first && q <= p) {
                    EXPECT_FALSE(isnan(a)) << p << " " << q;
                    sum += a;
                } else {
                    EXPECT_TRUE(isnan(a)) << "position " << p << " attended " << q;
                }
            }
            EXPECT_NEAR(sum, 1.0, 1e-5);
        }
    }
}

TEST(ForwardAttention, SharedKvLayersWriteNothing) {
    Loaded L;
    ASSERT_TRUE(load(&L, tiny_options("gemma4"), 16));
    const llama_model &m = L.m;
    const size_t HD = m.head_dim, C = (size_t)L.s->n_ctx, nkv = m.n_head_kv;
    const float sentinel = -12345.5f;
    for (int p = 0; p < 6; p++) {
        std::fill(L.s->k_cache, L.s->k_cache + L.s->kv_floats, sentinel);
        std::fill(L.s->v_cache, L.s->v_cache + L.s->kv_floats, sentinel);
        ASSERT_NE(llama_forward(L.s, token_at(p, m.n_vocab), p), nullptr);
        for (uint32_t l = 0; l < m.n_layer; l++) {
            const llama_layer &ly = m.layers[l];
            for (size_t h = 0; h < nkv; h++)
                for (size_t q = 0; q < C; q++)
                    for (size_t i = 0; i < HD; i++) {
                        const size_t at = ((l * nkv + h) * C + q) * HD + i;
                        const bool written = ly.wk && q == (size_t)p && i < ly.head_dim;
                        EXPECT_EQ(L.s->k_cache[at] != sentinel, written) << l << " " << h << " " << q << " " << i;
                        EXPECT_EQ(L.s->v_cache[at] != sentinel, written) << l << " " << h << " " << q << " " << i;
                    }
        }
    }
}

TEST(ForwardAttention, EmbeddingRowsEnterUnscaled) {
    // gemma3 scales token embeddings by sqrt(n_embd); a caller's row enters
    // as it is, and the next token uses its own embedding again.
    Loaded a, b;
    ASSERT_TRUE(load(&a, tiny_options("gemma3")));
    ASSERT_TRUE(load(&b, tiny_options("gemma3")));
    ASSERT_NE(a.m.embd_scale, 1.0f);
    const uint32_t E = a.m.n_embd;
    const int32_t t = 5;
    std::vector<float> row = dequantize(a.m.token_embd->type,
                                        (const uint8_t *)a.m.token_embd->data + (size_t)t * E * 4, E);
    std::vector<float> scaled(E);
    for (uint32_t i = 0; i < E; i++) scaled[i] = row[i] * a.m.embd_scale;
    float *la = llama_forward(a.s, t, 0);
    float *lb = llama_forward_embd(b.s, scaled.data(), 0);
    ASSERT_TRUE(la && lb);
    EXPECT_EQ(memcmp(la, lb, a.m.n_vocab * 4), 0);
    EXPECT_EQ(b.s->embd, nullptr);
    la = llama_forward(a.s, 9, 1);
    lb = llama_forward(b.s, 9, 1);
    EXPECT_EQ(memcmp(la, lb, a.m.n_vocab * 4), 0);
    // The unscaled row gives another result.
    Loaded c;
    ASSERT_TRUE(load(&c, tiny_options("gemma3")));
    float *lc = llama_forward_embd(c.s, row.data(), 0);
    ASSERT_NE(lc, nullptr);
    Ref ref(&c.m, c.s->n_ctx);
    std::vector<double> rd(row.begin(), row.end());
    EXPECT_LE(rel_diff(lc, ref.forward(0, 0, &rd)), 2e-5);
    la = llama_forward(a.s, t, 0);
    EXPECT_NE(memcmp(la, lc, a.m.n_vocab * 4), 0);
}

// ---------------------------------------------------------------------------
// Cases in fresh processes: the switches are read once per process.

namespace {

ModelOptions child_model(const char *arch) {
    ModelOptions o = tiny_options(arch);
    o.n_head = 8;
    o.n_head_kv = 2;
    o.n_ff = 98;  // not a multiple of 4: the pooled activation cuts groups
    if (!strcmp(arch, "gemma4")) {
        o.head_dim = 2 * o.n_embd / o.n_head;
        o.head_dim_swa = o.n_embd / o.n_head;
    }
    return o;
}

// Prints one line per position: "@p <pos> <hash of the logits' bits>", and
// with ORVEX_TEST_REF the worst difference from the reference.
void child_logits() {
    const char *arch = getenv("ORVEX_TEST_ARCH");
    ASSERT_NE(arch, nullptr);
    const int positions = 20;
    ModelOptions o = child_model(arch);
    if (const char *type = getenv("ORVEX_TEST_TYPE")) {
        if (!strcmp(type, "q8_0")) o.type = TT_Q8_0;
        else if (!strcmp(type, "q4_0")) o.type = TT_Q4_0;
        else ASSERT_STREQ(type, "f32");
    }
    Loaded L;
    ASSERT_TRUE(load(&L, o, 32));
    const char *ref_env = getenv("ORVEX_TEST_REF");
    uint64_t all = 1469598103934665603ull;
    Ref ref(&L.m, L.s->n_ctx), ref8(&L.m, L.s->n_ctx);
    ref8.kv_round8 = true;
    double worst = 0, worst8 = 0;
    for (int p = 0; p < positions; p++) {
        const int32_t t = token_at(p, L.m.n_vocab);
        float *lg = llama_forward(L.s, t, p);
        ASSERT_NE(lg, nullptr);
        printf("@p %d %016llx\n", p, (unsigned long long)bits_hash(lg, L.m.n_vocab));
        all = bits_hash(lg, L.m.n_vocab, all);
        if (ref_env) {
            worst = std::max(worst, rel_diff(lg, ref.forward(t, p)));
            worst8 = std::max(worst8, rel_diff(lg, ref8.forward(t, p)));
        }
    }
    printf("@threads %d\n", orvex_threads());
    printf("@all %016llx\n", (unsigned long long)all);
    if (ref_env) printf("@worst %.3g\n@worst8 %.3g\n", worst, worst8);
}

// A fatal signal after two passes names the last step.
void child_note() {
    orvex_note_install();
    Loaded L;
    ASSERT_TRUE(load(&L, tiny_options("llama"), 16));
    ASSERT_NE(llama_forward(L.s, 3, 0), nullptr);
    ASSERT_NE(llama_forward(L.s, 4, 5), nullptr);
    fflush(stdout);
    raise(SIGSEGV);
}

void child_stages() {
    Loaded L;
    ASSERT_TRUE(load(&L, tiny_options("gemma4"), 16));
    EXPECT_EQ(stage_on, -1);
    for (int p = 0; p < 3; p++) ASSERT_NE(llama_forward(L.s, token_at(p, L.m.n_vocab), p), nullptr);
    double sum = 0;
    bool nonneg = true;
    for (int i = 0; i < LLAMA_N_STAGES; i++) {
        sum += stage_ms[i];
        nonneg &= stage_ms[i] >= 0;
    }
    printf("@stage_on %d\n@stage_tok %u\n@nonneg %d\n@any %d\n@act %d\n", stage_on, stage_tok, nonneg ? 1 : 0,
           sum > 0 ? 1 : 0, act_ms >= 0 ? 1 : 0);
}

void child_dbg() {
    Loaded L;
    ASSERT_TRUE(load(&L, tiny_options("gemma4"), 16));
    ASSERT_NE(llama_forward(L.s, 3, 0), nullptr);
}

// With the exact switches every element takes the exact formula.
void child_exact() {
    const int plain = getenv("ORVEX_CPU_PLAIN") != nullptr;
    for (size_t n : {3u, 8u, 98u}) {
        std::vector<float> a = gate_inputs(n, n), b = gate_inputs(n, n + 1);
        std::vector<float> s = a, g = a;
        silu_mul(s.data(), b.data(), (int)n);
        gelu_mul(g.data(), b.data(), (int)n);
        for (size_t i = 0; i < n; i++) {
            EXPECT_TRUE(same_bits(s[i], silu_exact_ref(a[i], b[i]))) << n << " " << i;
            EXPECT_TRUE(same_bits(g[i], gelu_exact_ref(a[i], b[i]))) << n << " " << i;
        }
        std::vector<float> sm = a;
        softmax_scaled(sm.data(), (int)n, 0.5f);
        std::vector<float> want = softmax_exact_ref(a, 0.5f);
        for (size_t i = 0; i < n; i++) EXPECT_TRUE(same_bits(sm[i], want[i])) << n << " " << i;
    }
    printf("@plain %d\n", plain);
}

std::map<std::string, std::string> at_lines(const std::string &out) {
    std::map<std::string, std::string> m;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        if (e == std::string::npos) e = out.size();
        std::string line = out.substr(p, e - p);
        if (!line.empty() && line[0] == '@') {
            size_t sp = line.find(' ');
            if (sp == std::string::npos) sp = line.size();
            size_t sp2 = line.find(' ', sp + 1);
            std::string key = line.substr(1, sp - 1);
            if (key == "p" && sp2 != std::string::npos) {
                key += line.substr(sp, sp2 - sp);
                sp = sp2;
            }
            m[key] = sp < line.size() ? line.substr(sp + 1) : "";
        }
        p = e + 1;
    }
    return m;
}

EnvList fresh_env(const char *which, EnvList extra) {
    EnvList e = {{"ORVEX_TEST_CASE", which},       {"ORVEX_AFFINITY", "0"},
                 {"ORVEX_CPUS", ORVEX_UNSET},      {"ORVEX_POOL_CPUS", ORVEX_UNSET},
                 {"ORVEX_THREADS", ORVEX_UNSET},   {"ORVEX_POOL_DYNAMIC", ORVEX_UNSET},
                 {"ORVEX_ATTN_POOL", ORVEX_UNSET}, {"ORVEX_ACT_POOL", ORVEX_UNSET},
                 {"ORVEX_SOFTCAP_POOL", ORVEX_UNSET}, {"ORVEX_ATTN_POOL_MIN", ORVEX_UNSET},
                 {"ORVEX_ACT_POOL_MIN", ORVEX_UNSET}, {"ORVEX_KV_POSMAJOR", ORVEX_UNSET},
                 {"ORVEX_KV_BITS", ORVEX_UNSET},   {"ORVEX_STAGES", ORVEX_UNSET},
                 {"ORVEX_ATTN_PERHEAD", ORVEX_UNSET}, {"ORVEX_NO_CRASH_NOTE", ORVEX_UNSET}};
    for (auto &kv : extra) {
        bool replaced = false;
        for (auto &have : e)
            if (have.first == kv.first) {
                have.second = kv.second;
                replaced = true;
            }
        if (!replaced) e.push_back(kv);
    }
    return e;
}

RunResult fresh(const char *which, EnvList extra) {
    return run_self("ForwardChild.Run", fresh_env(which, std::move(extra)));
}

}  // namespace

TEST(ForwardChild, Run) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    struct Case {
        const char *name;
        void (*fn)();
    } cases[] = {{"logits", child_logits}, {"note", child_note}, {"stages", child_stages},
                 {"dbg", child_dbg},       {"exact", child_exact}};
    const char *which = getenv("ORVEX_TEST_CASE");
    for (const Case &c : cases)
        if (which && !strcmp(which, c.name)) {
            c.fn();
            fflush(stdout);
            return;
        }
    FAIL() << "no child case " << (which ? which : "(none)");
}

TEST(ForwardPool, PooledAndInlineGiveTheSameBits) {
    // Attention over heads, the gated activation in chunks of whole groups of
    // four (or static shares that cut them), soft-capping over the logits,
    // one head per group, and the position-major cache: all the same bits.
    struct Config {
        const char *what;
        EnvList env;
    };
    const std::vector<Config> configs = {
        {"one thread", {{"ORVEX_THREADS", "1"}}},
        {"pooled", {{"ORVEX_THREADS", "4"}, {"ORVEX_ATTN_POOL", "1"}, {"ORVEX_ACT_POOL", "1"},
                    {"ORVEX_SOFTCAP_POOL", "1"}}},
        {"inline on a pool", {{"ORVEX_THREADS", "4"}, {"ORVEX_ATTN_POOL", "0"}, {"ORVEX_ACT_POOL", "0"},
                              {"ORVEX_SOFTCAP_POOL", "0"}}},
        {"static shares", {{"ORVEX_THREADS", "3"}, {"ORVEX_POOL_DYNAMIC", "0"}, {"ORVEX_ATTN_POOL", "yes"},
                           {"ORVEX_ACT_POOL", "1"}, {"ORVEX_SOFTCAP_POOL", "1"}}},
        {"thresholds", {{"ORVEX_THREADS", "4"}, {"ORVEX_ATTN_POOL", ""}, {"ORVEX_ATTN_POOL_MIN", "5"},
                        {"ORVEX_ACT_POOL_MIN", "0"}}},
        {"one head a group", {{"ORVEX_THREADS", "4"}, {"ORVEX_ATTN_PERHEAD", "1"}, {"ORVEX_ATTN_POOL", "1"}}},
        {"position-major cache", {{"ORVEX_THREADS", "2"}, {"ORVEX_KV_POSMAJOR", "1"}, {"ORVEX_ATTN_POOL", "1"}}},
    };
    for (const char *arch : {"llama", "gemma4"}) {
        std::map<std::string, std::string> base;
        for (const Config &c : configs) {
            EnvList env = c.env;
            env.push_back({"ORVEX_TEST_ARCH", arch});
            RunResult r = fresh("logits", env);
            ASSERT_EQ(r.status, 0) << arch << " " << c.what << "\n" << r.out << r.err;
            std::map<std::string, std::string> got = at_lines(r.out);
            ASSERT_EQ(got.count("p 19"), 1u) << r.out;
            got.erase("threads");
            if (base.empty()) {
                base = got;
                continue;
            }
            EXPECT_EQ(got, base) << arch << ": " << c.what;
        }
    }
}

TEST(ForwardPool, ThreadCountsAndChunkModesGiveTheSameBits) {
    // The logits of 20 positions at 1, 2, 8 and all online threads, with
    // dynamic chunks and with static shares: every run gives the same bits,
    // and they are the bits the pass gave before q, k and v (and gate and
    // up) shared one pool job (the hashes, of all 20 positions' logits,
    // recorded then). The float, q8_0 and q4_0 row kernels; qwen2's biases
    // after the grouped product; gemma4's layers with two weights or one.
    struct Model {
        const char *arch, *type, *want;
    } models[] = {
        {"llama", "f32", "f3883f60da927a9d"},
        {"qwen2", "q8_0", "4d75c19c38943aa4"},
        {"llama", "q4_0", "0b147712d3481120"},
#if defined(__aarch64__)
        // gemma4's logits are not the same bits on the two targets (nor were
        // they before the grouping); each target keeps its own.
        {"gemma4", "f32", "b01fe5790263f75d"},
#else
        {"gemma4", "f32", "319d3cb51694be5a"},
#endif
    };
    const char *threads[] = {"1", "2", "8", ORVEX_UNSET};
    const char *modes[] = {ORVEX_UNSET, "0"};
    for (const Model &m : models) {
        std::map<std::string, std::string> base;
        for (const char *t : threads) {
            for (const char *mode : modes) {
                if (!strcmp(t, "1") && mode != modes[0]) continue;  // no pool: no chunks
                const std::string what = std::string(m.arch) + " " + m.type + " ORVEX_THREADS=" +
                                         (t == std::string(ORVEX_UNSET) ? "(all)" : t) +
                                         (mode == modes[0] ? " dynamic" : " static");
                RunResult r = fresh("logits", {{"ORVEX_TEST_ARCH", m.arch},
                                               {"ORVEX_TEST_TYPE", m.type},
                                               {"ORVEX_THREADS", t},
                                               {"ORVEX_POOL_DYNAMIC", mode}});
                ASSERT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
                std::map<std::string, std::string> got = at_lines(r.out);
                ASSERT_EQ(got.count("p 19"), 1u) << what << "\n" << r.out;
                EXPECT_EQ(got["all"], m.want) << what;
                got.erase("threads");
                if (base.empty()) base = got;
                else EXPECT_EQ(got, base) << what;
            }
        }
    }
}

TEST(ForwardPool, CacheLayoutsAndRoundingAgainstTheReference) {
    // The position-major layout with a narrower sliding-window head (each
    // head in its own row), and 8-bit rounded cache rows.
    for (const char *arch : {"gemma4", "llama"}) {
        RunResult pm = fresh("logits", {{"ORVEX_TEST_ARCH", arch}, {"ORVEX_TEST_REF", "1"},
                                        {"ORVEX_KV_POSMAJOR", "1"}, {"ORVEX_THREADS", "2"}});
        ASSERT_EQ(pm.status, 0) << pm.out << pm.err;
        EXPECT_LE(atof(at_lines(pm.out)["worst"].c_str()), 2e-5) << arch << pm.out;
        RunResult r8 = fresh("logits", {{"ORVEX_TEST_ARCH", arch}, {"ORVEX_TEST_REF", "1"}, {"ORVEX_KV_BITS", "8"}});
        ASSERT_EQ(r8.status, 0) << r8.out << r8.err;
        auto m = at_lines(r8.out);
        const double plain = atof(m["worst"].c_str()), rounded = atof(m["worst8"].c_str());
        EXPECT_LT(rounded, 2e-3) << arch << r8.out;
        EXPECT_LT(rounded * 4, plain) << arch << ": the rounded rows are not what the pass attended\n" << r8.out;
    }
}

TEST(ForwardNotes, CrashNoteNamesTheLastStep) {
    RunResult r = fresh("note", {});
    EXPECT_EQ(r.signal, SIGSEGV) << r.out << r.err;
    EXPECT_NE(r.err.find("orvex: died in output head (1, 5) sig=11\n"), std::string::npos) << r.err;
}

TEST(ForwardNotes, StageTimers) {
    RunResult on = fresh("stages", {{"ORVEX_STAGES", "1"}});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    auto m = at_lines(on.out);
    EXPECT_EQ(m["stage_on"], "1");
    EXPECT_EQ(m["stage_tok"], "3");
    EXPECT_EQ(m["nonneg"], "1");
    EXPECT_EQ(m["any"], "1");
    EXPECT_EQ(m["act"], "1");
    RunResult off = fresh("stages", {});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    m = at_lines(off.out);
    EXPECT_EQ(m["stage_on"], "0");
    EXPECT_EQ(m["stage_tok"], "0");
    EXPECT_EQ(m["any"], "0");
    const char *names[] = {"token embedding", "attn rmsnorm", "q k v",     "rope + kv copy", "attention",
                           "o proj",          "residual",     "ffn rmsnorm", "gate + up",    "silu * up",
                           "down",            "residual",     "final rmsnorm", "output head"};
    for (int i = 0; i < LLAMA_N_STAGES; i++) EXPECT_STREQ(stage_name[i], names[i]);
}

TEST(ForwardNotes, LayerLines) {
    RunResult r = fresh("dbg", {{"ORVEX_DBG_LAYERS", "1"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // gemma4's fixture: layer 0 a window layer of head 16, layer 4 a
    // full layer of head 32 sharing layer 2's cache.
    EXPECT_NE(r.err.find("  layer  0  swa=1 hd= 16 ff=   96 kv=-1  |x| = "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  layer  5  swa=0 hd= 32 ff=   96 kv= 3  |x| = "), std::string::npos) << r.err;
    RunResult quiet = fresh("dbg", {{"ORVEX_DBG_LAYERS", "0"}});
    EXPECT_EQ(quiet.err.find("  layer "), std::string::npos) << quiet.err;
}

TEST(ForwardNotes, ExactSwitches) {
    for (EnvList env : {EnvList{{"ORVEX_EXACT_SILU", "1"}, {"ORVEX_EXACT_GELU", "1"}, {"ORVEX_EXACT_SOFTMAX", "1"}},
                        EnvList{{"ORVEX_CPU_PLAIN", "1"}}}) {
        RunResult r = fresh("exact", env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}
