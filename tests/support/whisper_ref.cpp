// The double-precision speech model of the tests.
#include "support/whisper_ref.h"

#include <math.h>
#include <string.h>

#include "support/gguf_writer.h"

namespace orvex_test {

namespace {

// The splitmix64 step. The constant is added first because the shifts and products alone would map
// 0 to 0.
uint64_t mix(uint64_t s) {
    s += 0x9e3779b97f4a7c15ull;
    s = (s ^ (s >> 30)) * 0xbf58476d1ce4e5b9ull;
    s = (s ^ (s >> 27)) * 0x94d049bb133111ebull;
    return s ^ (s >> 31);
}

// Xor, then multiply, byte by byte. The loop variable is unsigned so that bytes above 127 hash the
// same whether or not char is signed.
uint64_t name_hash(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

bool ends_with(const std::string &s, const std::string &t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Empty dims give 1, the empty product.
size_t count_of(const std::vector<uint32_t> &dims) {
    size_t n = 1;
    for (uint32_t d : dims) n *= d;
    return n;
}

// The variance divides by n, not n - 1. The 1e-5 under the root keeps a constant row finite: its
// deviations are 0, so the output is just b.
std::vector<double> layernorm(const double *x, int n, const std::vector<double> &w, const std::vector<double> &b) {
    double mean = 0;
    for (int i = 0; i < n; i++) mean += x[i];
    mean /= n;
    double var = 0;
    for (int i = 0; i < n; i++) var += (x[i] - mean) * (x[i] - mean);
    var /= n;
    std::vector<double> o(n);
    for (int i = 0; i < n; i++) o[i] = (x[i] - mean) / sqrt(var + 1e-5) * w[i] + b[i];
    return o;
}

// out[n] = sum over k of W[n][k] x[k] (+ b[n]); W in file order {K, N}.
std::vector<double> matvec(const std::vector<double> &W, const double *x, int K, int N,
                           const std::vector<double> *b) {
    std::vector<double> o(N);
    for (int n = 0; n < N; n++) {
        // Key projections and the final logits have no bias and pass null, so their sums start
        // from 0.
        double s = b ? (*b)[n] : 0.0;
        const double *row = &W[(size_t)n * K];
        for (int k = 0; k < K; k++) s += row[k] * x[k];
        o[n] = s;
    }
    return o;
}

// Attention of one query (head columns col..col+d) over rows 0..n-1.
void attend(const double *q, const std::vector<double> &K, const std::vector<double> &V, int n, int stride,
            int col, int d, double *out) {
    std::vector<double> s(n);
    // Lower than any score expected here, so the first row replaces it.
    double mx = -1e300;
    for (int j = 0; j < n; j++) {
        double v = 0;
        // stride is the full row width, so col picks one head's slice out of rows that hold all
        // heads side by side.
        for (int i = 0; i < d; i++) v += q[col + i] * K[(size_t)j * stride + col + i];
        s[j] = v / sqrt((double)d);
        if (s[j] > mx) mx = s[j];
    }
    double sum = 0;
    for (int j = 0; j < n; j++) {
        // Subtracting the maximum leaves the ratios unchanged and makes the largest exponent 0, so
        // exp cannot overflow. Scores 1000 and 999 become 1 and 0.368, and the weights 0.731 and
        // 0.269.
        s[j] = exp(s[j] - mx);
        sum += s[j];
    }
    // Clears only this head's columns, so calls for different heads can fill one output row in
    // turn, and a row may be reused without clearing it first.
    for (int i = 0; i < d; i++) out[col + i] = 0;
    for (int j = 0; j < n; j++)
        for (int i = 0; i < d; i++) out[col + i] += s[j] / sum * V[(size_t)j * stride + col + i];
}

}  // namespace

// Near 0 for large negative x and near x for large positive x, as the tanh goes to -1 or 1.
double whisper_ref_gelu(double x) {
    return 0.5 * x * (1.0 + tanh(sqrt(2.0 / 3.14159265358979323846) * (x + 0.044715 * x * x * x)));
}

std::vector<float> whisper_random_values(uint64_t seed, size_t n, float lo, float hi) {
    std::vector<float> v(n);
    uint64_t s = mix(seed);
    for (size_t i = 0; i < n; i++) {
        s = mix(s);
        // The shift leaves 53 bits, which a double holds exactly, and dividing by 2^53 gives a
        // value below 1. The cast to float can round that up to 1, so hi itself may appear.
        v[i] = lo + (hi - lo) * (float)((double)(s >> 11) / 9007199254740992.0);
    }
    return v;
}

// Encodes through a scratch writer, so the bytes get the same conversion as any tensor written
// with that type. Name and count are checked before anything changes; on false the model is as it
// was.
bool whisper_set_values(WhisperWriter *w, const std::string &name, const std::vector<float> &values) {
    WhisperTensor *t = w->find(name);
    if (!t || count_of(t->dims) != values.size()) return false;
    WhisperWriter tmp;
    tmp.tensor(name, t->type, t->dims, values);
    t->data = tmp.tensors[0].data;
    return true;
}

// Takes the tensor list and types from WhisperWriter::model, then replaces the values of each
// tensor according to its name.
WhisperWriter whisper_random_model(const WhisperHeader &h, uint64_t seed, int32_t wtype) {
    WhisperWriter w = WhisperWriter::model(h, -1, wtype);
    for (WhisperTensor &t : w.tensors) {
        const std::string &n = t.name;
        const size_t count = count_of(t.dims);
        // Seeding from the name makes a tensor's values independent of its place in the list.
        const uint64_t s = seed * 1000003u + name_hash(n);
        std::vector<float> v;
        // The suffix order matters: layer-norm weights must be caught here, or they would reach
        // the last branch and be centred on 0 instead of 1.
        if (ends_with(n, "ln.weight") || ends_with(n, "ln_post.weight")) {
            v = whisper_random_values(s, count, 0.7f, 1.3f);
        } else if (ends_with(n, "bias")) {
            v = whisper_random_values(s, count, -0.1f, 0.1f);
        } else if (ends_with(n, "positional_embedding")) {
            v = whisper_random_values(s, count, -0.5f, 0.5f);
        } else if (n == "decoder.token_embedding.weight") {
            v = whisper_random_values(s, count, -0.5f, 0.5f);
        } else {
            // Inputs: all dims but the last.
            size_t inputs = count / t.dims.back();
            // Uniform values within a have variance a * a / 3, about 0.96 / inputs, so a sum over
            // the inputs keeps roughly their scale. A matrix with 64 inputs gets a = 0.2125; a
            // convolution counts 3 times its input channels.
            const float a = (float)(1.7 / sqrt((double)inputs));
            v = whisper_random_values(s, count, -a, a);
        }
        whisper_set_values(&w, n, v);
    }
    return w;
}

// Widens every tensor to double once, keyed by name. Type 0 is read as 4-byte floats, and any
// other type as 2-byte halves, low byte first.
WhisperRef::WhisperRef(const WhisperWriter &w) : h(w.h) {
    for (const WhisperTensor &x : w.tensors) {
        const size_t n = count_of(x.dims);
        std::vector<double> v(n);
        for (size_t i = 0; i < n; i++) {
            if (x.type == 0) {
                float f;
                // memcpy avoids reading a float through a byte pointer that may not be aligned.
                memcpy(&f, &x.data[4 * i], 4);
                v[i] = f;
            } else {
                v[i] = f16_to_f32((uint16_t)(x.data[2 * i] | x.data[2 * i + 1] << 8));
            }
        }
        t[x.name] = v;
    }
}

// An unknown name gives a shared empty vector, static so that the reference stays valid. The
// callers here index the result without a size test, so the model must hold the tensors they name.
const std::vector<double> &WhisperRef::at(const std::string &name) const {
    static const std::vector<double> none;
    auto it = t.find(name);
    return it == t.end() ? none : it->second;
}

// Runs two convolutions, adds positions, then applies the blocks and a final norm. mel must hold
// n_mels * 3000 values, and the positional table at least 1500 rows, since both lengths are fixed
// here.
std::vector<double> WhisperRef::encode(const std::vector<float> &mel, int stop) const {
    const int w = h.audio_width, H = h.audio_heads, P = 1500, nm = h.n_mels, F = 3000;
    // w must be a multiple of H; otherwise the last columns belong to no head and stay 0 in the
    // attention output.
    const int d = w / H;
    // conv: in is ic rows of 3000 frames; W file dims {3, ic, oc}: element
    // (k, c, o) at k + 3 (c + ic o).
    auto conv = [&](const std::vector<double> &in, const std::string &wn, const std::string &bn, int ic, int oc,
                    int stride) {
        const std::vector<double> &W = at(wn), &B = at(bn);
        // Rounds up: stride 1 gives 3000 rows and stride 2 gives 3001 / 2 = 1500.
        const int R = (F + stride - 1) / stride;
        std::vector<double> out((size_t)R * oc);
        for (int i = 0; i < R; i++) {
            for (int o = 0; o < oc; o++) {
                double s = B[o];
                for (int c = 0; c < ic; c++) {
                    for (int k = 0; k < 3; k++) {
                        // The kernel is centred on i * stride. At i = 0, k = 0 the frame is -1,
                        // and skipping it equals padding with a zero.
                        const int f = i * stride + k - 1;
                        if (f < 0 || f >= F) continue;
                        s += W[(size_t)k + 3 * ((size_t)c + (size_t)ic * o)] * in[(size_t)c * F + f];
                    }
                }
                out[(size_t)i * oc + o] = s;
            }
        }
        return out;
    };
    std::vector<double> in(mel.begin(), mel.end());
    std::vector<double> c1 = conv(in, "encoder.conv1.weight", "encoder.conv1.bias", nm, w, 1);
    for (double &v : c1) v = whisper_ref_gelu(v);
    if (stop == 1) return std::vector<double>(c1.begin(), c1.begin() + (size_t)P * w);
    // conv reads channel by channel but writes position by position, so its output is transposed
    // before it is fed in again.
    std::vector<double> c1t((size_t)w * F);
    for (int f = 0; f < F; f++)
        for (int c = 0; c < w; c++) c1t[(size_t)c * F + f] = c1[(size_t)f * w + c];
    std::vector<double> x = conv(c1t, "encoder.conv2.weight", "encoder.conv2.bias", w, w, 2);
    for (double &v : x) v = whisper_ref_gelu(v);
    const std::vector<double> &pos = at("encoder.positional_embedding");
    for (size_t i = 0; i < (size_t)P * w; i++) x[i] += pos[i];
    if (stop == 2) return x;

    for (int li = 0; li < h.audio_layers; li++) {
        const std::string p = "encoder.blocks." + std::to_string(li) + ".";
        // Queries, keys and values of all rows are computed before any attention, because each row
        // attends to every other and x must still hold the block's input.
        std::vector<double> q((size_t)P * w), k((size_t)P * w), v((size_t)P * w), a((size_t)P * w);
        for (int r = 0; r < P; r++) {
            std::vector<double> xn = layernorm(&x[(size_t)r * w], w, at(p + "attn_ln.weight"), at(p + "attn_ln.bias"));
            std::vector<double> qr = matvec(at(p + "attn.query.weight"), xn.data(), w, w, &at(p + "attn.query.bias"));
            std::vector<double> kr = matvec(at(p + "attn.key.weight"), xn.data(), w, w, nullptr);
            std::vector<double> vr = matvec(at(p + "attn.value.weight"), xn.data(), w, w, &at(p + "attn.value.bias"));
            std::copy(qr.begin(), qr.end(), q.begin() + (size_t)r * w);
            std::copy(kr.begin(), kr.end(), k.begin() + (size_t)r * w);
            std::copy(vr.begin(), vr.end(), v.begin() + (size_t)r * w);
        }
        for (int r = 0; r < P; r++)
            for (int hh = 0; hh < H; hh++) attend(&q[(size_t)r * w], k, v, P, w, hh * d, d, &a[(size_t)r * w]);
        for (int r = 0; r < P; r++) {
            std::vector<double> o =
                matvec(at(p + "attn.out.weight"), &a[(size_t)r * w], w, w, &at(p + "attn.out.bias"));
            // Updating x in place is sound now: a is complete, and the rest of the block works on
            // one row at a time.
            for (int i = 0; i < w; i++) x[(size_t)r * w + i] += o[i];
            std::vector<double> xn = layernorm(&x[(size_t)r * w], w, at(p + "mlp_ln.weight"), at(p + "mlp_ln.bias"));
            std::vector<double> hid = matvec(at(p + "mlp.0.weight"), xn.data(), w, 4 * w, &at(p + "mlp.0.bias"));
            for (double &e : hid) e = whisper_ref_gelu(e);
            std::vector<double> y = matvec(at(p + "mlp.2.weight"), hid.data(), 4 * w, w, &at(p + "mlp.2.bias"));
            for (int i = 0; i < w; i++) x[(size_t)r * w + i] += y[i];
        }
    }
    std::vector<double> out((size_t)P * w);
    for (int r = 0; r < P; r++) {
        std::vector<double> o =
            layernorm(&x[(size_t)r * w], w, at("encoder.ln_post.weight"), at("encoder.ln_post.bias"));
        std::copy(o.begin(), o.end(), out.begin() + (size_t)r * w);
    }
    return out;
}

// Computes the cross-attention keys and values once, as they depend only on the encoder output.
// enc needs audio_positions rows of text_width values. The model is kept by pointer and must
// outlive the decoder.
WhisperRefDecoder::WhisperRefDecoder(const WhisperRef *model, const std::vector<float> &enc) : m(model) {
    const int W = m->h.text_width, A = m->h.audio_positions, T = m->h.text_positions;
    for (int li = 0; li < m->h.text_layers; li++) {
        const std::string p = "decoder.blocks." + std::to_string(li) + ".";
        std::vector<double> k((size_t)A * W), v((size_t)A * W), e(W);
        for (int r = 0; r < A; r++) {
            for (int i = 0; i < W; i++) e[i] = enc[(size_t)r * W + i];
            std::vector<double> kr = matvec(m->at(p + "cross_attn.key.weight"), e.data(), W, W, nullptr);
            std::vector<double> vr =
                matvec(m->at(p + "cross_attn.value.weight"), e.data(), W, W, &m->at(p + "cross_attn.value.bias"));
            std::copy(kr.begin(), kr.end(), k.begin() + (size_t)r * W);
            std::copy(vr.begin(), vr.end(), v.begin() + (size_t)r * W);
        }
        ck.push_back(k);
        cv.push_back(v);
        // Room for all text positions up front; step fills one row per call.
        sk.push_back(std::vector<double>((size_t)T * W));
        sv.push_back(std::vector<double>((size_t)T * W));
    }
}

// Feeds one token through all layers, leaving its self-attention key and value in the cache for
// later calls. token indexes the embedding rows and pos the positional rows, so both must be in
// range.
std::vector<double> WhisperRefDecoder::step(int token, int pos) {
    const int W = m->h.text_width, H = m->h.text_heads, d = W / H, A = m->h.audio_positions;
    const std::vector<double> &E = m->at("decoder.token_embedding.weight");
    const std::vector<double> &Pe = m->at("decoder.positional_embedding");
    std::vector<double> x(W);
    for (int i = 0; i < W; i++) x[i] = E[(size_t)token * W + i] + Pe[(size_t)pos * W + i];
    for (int li = 0; li < m->h.text_layers; li++) {
        const std::string p = "decoder.blocks." + std::to_string(li) + ".";
        std::vector<double> xn = layernorm(x.data(), W, m->at(p + "attn_ln.weight"), m->at(p + "attn_ln.bias"));
        std::vector<double> q = matvec(m->at(p + "attn.query.weight"), xn.data(), W, W, &m->at(p + "attn.query.bias"));
        std::vector<double> k = matvec(m->at(p + "attn.key.weight"), xn.data(), W, W, nullptr);
        std::vector<double> v = matvec(m->at(p + "attn.value.weight"), xn.data(), W, W, &m->at(p + "attn.value.bias"));
        // Stored before attending, so that the token sees itself. Feeding a position again
        // overwrites its row.
        std::copy(k.begin(), k.end(), sk[li].begin() + (size_t)pos * W);
        std::copy(v.begin(), v.end(), sv[li].begin() + (size_t)pos * W);
        std::vector<double> a(W);
        // pos + 1 rows: at pos 2 the query sees rows 0, 1 and 2, and later rows, still zero or
        // stale, stay out of the sum.
        for (int hh = 0; hh < H; hh++) attend(q.data(), sk[li], sv[li], pos + 1, W, hh * d, d, a.data());
        std::vector<double> o = matvec(m->at(p + "attn.out.weight"), a.data(), W, W, &m->at(p + "attn.out.bias"));
        for (int i = 0; i < W; i++) x[i] += o[i];

        xn = layernorm(x.data(), W, m->at(p + "cross_attn_ln.weight"), m->at(p + "cross_attn_ln.bias"));
        q = matvec(m->at(p + "cross_attn.query.weight"), xn.data(), W, W, &m->at(p + "cross_attn.query.bias"));
        // The cross caches were filled for the whole encoder output, so all A rows take part at
        // any pos.
        for (int hh = 0; hh < H; hh++) attend(q.data(), ck[li], cv[li], A, W, hh * d, d, a.data());
        o = matvec(m->at(p + "cross_attn.out.weight"), a.data(), W, W, &m->at(p + "cross_attn.out.bias"));
        for (int i = 0; i < W; i++) x[i] += o[i];

        xn = layernorm(x.data(), W, m->at(p + "mlp_ln.weight"), m->at(p + "mlp_ln.bias"));
        std::vector<double> hid = matvec(m->at(p + "mlp.0.weight"), xn.data(), W, 4 * W, &m->at(p + "mlp.0.bias"));
        for (double &e : hid) e = whisper_ref_gelu(e);
        o = matvec(m->at(p + "mlp.2.weight"), hid.data(), 4 * W, W, &m->at(p + "mlp.2.bias"));
        for (int i = 0; i < W; i++) x[i] += o[i];
    }
    std::vector<double> xn = layernorm(x.data(), W, m->at("decoder.ln.weight"), m->at("decoder.ln.bias"));
    // The token embedding doubles as the output matrix: each logit is the product of the final
    // state with that token's row.
    return matvec(E, xn.data(), W, m->h.n_vocab, nullptr);
}

}  // namespace orvex_test
