// The text decoder against a double-precision model written from its
// equations (tests/support/whisper_ref), the step's refusals and its cache,
// and greedy transcription on a crafted model whose choice at each
// position is known in advance: the end marker, the caps, ties.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pool.h"
#include "speech/whisper.h"
#include "support/testutil.h"
#include "support/whisper_ref.h"
#include "support/whisper_writer.h"

using namespace orvex_test;

namespace {

double max_err(const float *got, const std::vector<double> &want) {
    double e = 0;
    for (size_t i = 0; i < want.size(); i++) {
        const double d = fabs((double)got[i] - want[i]) / (1.0 + fabs(want[i]));
        if (!(d <= e)) e = d;
    }
    return e;
}

// The step's tolerance against the double model: float sums of at most
// 1500 terms through two layers; the measured worst case is near 1e-6.
const double kStepTol = 2e-5;

// Two layers 20 wide with 2 heads (head width 10: an 8-wide step and a
// tail in the float kernels).
WhisperHeader dec_header() {
    WhisperHeader h;
    h.audio_width = h.text_width = 20;
    h.audio_heads = h.text_heads = 2;
    h.text_layers = 2;
    return h;
}

struct Opened {
    whisper_model m;
    explicit Opened(const WhisperWriter &w, const std::string &name) {
        const std::string p = temp_dir() + "/" + name;
        EXPECT_TRUE(w.write(p));
        EXPECT_EQ(orvex_whisper_open(&m, p.c_str()), 0) << orvex_whisper_why_not(&m);
    }
    ~Opened() { orvex_whisper_close(&m); }
};

std::vector<float> enc_for(const whisper_model *m, uint64_t seed = 9) {
    return whisper_random_values(seed, (size_t)m->audio_positions * m->text_width, -1.5f, 1.5f);
}

}  // namespace

TEST(WhisperDecoder, StepsAgainstDoubleReference) {
    const WhisperWriter w = whisper_random_model(dec_header(), 21);
    Opened o(w, "dec.bin");
    const WhisperRef ref(w);
    const std::vector<float> enc = enc_for(&o.m);
    whisper_decoder *d = orvex_whisper_decoder_new(&o.m, enc.data());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->width, 20);
    EXPECT_EQ(d->head_dim, 10);
    EXPECT_EQ(d->ff_width, 80);
    EXPECT_EQ(d->cross_len, 1500);
    EXPECT_EQ(d->layers, 2);
    WhisperRefDecoder rd(&ref, enc);
    const int tokens[] = {50257, 50362, 17, 40000, 17, 51863};
    double worst = 0;
    for (int pos = 0; pos < 6; pos++) {
        SCOPED_TRACE(pos);
        const float *l = orvex_whisper_step(d, tokens[pos], pos);
        ASSERT_NE(l, nullptr);
        const std::vector<double> want = rd.step(tokens[pos], pos);
        const double e = max_err(l, want);
        EXPECT_LT(e, kStepTol);
        worst = std::max(worst, e);
    }
    printf("decoder: largest error %.3g\n", worst);
    orvex_whisper_decoder_free(d);
}

// Refused steps return NULL and leave the cache as it was: the next good
// step still matches the reference. A position may be fed again.
TEST(WhisperDecoder, StepRefusalsAndTheCache) {
    WhisperHeader h = dec_header();
    h.text_layers = 1;
    h.text_positions = 5;
    const WhisperWriter w = whisper_random_model(h, 22);
    Opened o(w, "dec5.bin");
    const WhisperRef ref(w);
    const std::vector<float> enc = enc_for(&o.m);
    whisper_decoder *d = orvex_whisper_decoder_new(&o.m, enc.data());
    ASSERT_NE(d, nullptr);
    WhisperRefDecoder rd(&ref, enc);
    struct Bad {
        int token, pos;
    };
    auto refused = [&](std::initializer_list<Bad> bad) {
        for (const Bad &b : bad) EXPECT_EQ(orvex_whisper_step(d, b.token, b.pos), nullptr) << b.token << " " << b.pos;
    };
    // Nothing filled yet: only position 0 goes.
    refused({{5, 1}, {5, 4}, {5, -1}, {-1, 0}, {51864, 0}, {1 << 30, 0}, {5, 5}});
    for (int pos = 0; pos < 5; pos++) {
        SCOPED_TRACE(pos);
        refused({{7, pos + 1}, {7, pos + 2}, {-5, pos}, {51864, pos}, {7, 5}, {7, 1000}});
        const int tok = 100 + 37 * pos;
        const float *l = orvex_whisper_step(d, tok, pos);
        ASSERT_NE(l, nullptr);
        EXPECT_LT(max_err(l, rd.step(tok, pos)), kStepTol);
    }
    // T - 1 worked; T does not.
    refused({{7, 5}, {7, 6}});
    // Feeding position 2 again makes 3 the next one.
    ASSERT_NE(orvex_whisper_step(d, 9, 2), nullptr);
    refused({{7, 4}});
    const float *l = orvex_whisper_step(d, 11, 3);
    ASSERT_NE(l, nullptr);
    rd.step(9, 2);
    EXPECT_LT(max_err(l, rd.step(11, 3)), kStepTol);
    orvex_whisper_decoder_free(d);
    EXPECT_EQ(orvex_whisper_step(nullptr, 0, 0), nullptr);
    orvex_whisper_decoder_free(nullptr);
}

TEST(WhisperDecoder, Refusals) {
    const WhisperWriter w = whisper_random_model(dec_header(), 23);
    Opened o(w, "decr.bin");
    const std::vector<float> enc = enc_for(&o.m);
    struct Case {
        const char *label;
        void (*edit)(whisper_model *);
    };
    const Case cases[] = {
        {"no heads", [](whisper_model *c) { c->text_heads = 0; }},
        {"negative heads", [](whisper_model *c) { c->text_heads = -1; }},
        {"heads do not divide the width", [](whisper_model *c) { c->text_heads = 3; }},
        {"more heads than width", [](whisper_model *c) { c->text_heads = 21; }},
        {"encoder of another width", [](whisper_model *c) { c->audio_width = 40; }},
        {"a miss recorded", [](whisper_model *c) { c->n_missing = 2; }},
        {"no token embedding", [](whisper_model *c) { c->token_embd = nullptr; }},
        {"no layer table", [](whisper_model *c) { c->dec_layers = nullptr; }},
        {"more positions than the table", [](whisper_model *c) { c->text_positions = 17; }},
        {"more tokens than the embedding", [](whisper_model *c) { c->n_vocab = 51865; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        whisper_model copy = o.m;
        c.edit(&copy);
        EXPECT_EQ(orvex_whisper_decoder_new(&copy, enc.data()), nullptr);
    }
    whisper_layer layers[2] = {o.m.dec_layers[0], o.m.dec_layers[1]};
    layers[1].cross_v_b = nullptr;
    whisper_model copy = o.m;
    copy.dec_layers = layers;
    EXPECT_EQ(orvex_whisper_decoder_new(&copy, enc.data()), nullptr);
    EXPECT_EQ(orvex_whisper_decoder_new(&o.m, nullptr), nullptr);
    EXPECT_EQ(orvex_whisper_decoder_new(nullptr, enc.data()), nullptr);
    int ids[4];
    EXPECT_EQ(orvex_whisper_transcribe(&copy, enc.data(), ids, 4), -1);

    // A file whose text width is not a multiple of its heads opens; no
    // decoder is made for it.
    WhisperHeader h = dec_header();
    h.text_heads = 3;
    Opened o3(WhisperWriter::model(h), "dec_h3.bin");
    EXPECT_EQ(orvex_whisper_decoder_new(&o3.m, enc.data()), nullptr);
    EXPECT_EQ(orvex_whisper_transcribe(&o3.m, enc.data(), ids, 4), -1);
}

// ---------------------------------------------------------------------------
// Greedy transcription on a crafted model. Every layer's weights and biases
// are zero, so each layer adds nothing and the final norm sees the token's
// embedding plus the position's. Position p's embedding is 1000 u_p with
// u_p = e_p - e_{p+T} (orthogonal, zero mean); token t's embedding is the
// sum of u_p over the positions p that choose t. After the norm the row is
// 2 u_p plus a trace of the fed token, so the logit of t is near 4 when p
// chooses t and near 0 otherwise: the choice at each position is a table.

struct Crafted {
    WhisperWriter w;
    // choose[p]: the tokens position p chooses (equal embeddings for all of
    // them at that position), for p from 1 to T - 1.
    static WhisperWriter make(int T, const std::map<int, std::vector<int>> &choose, int32_t n_vocab = 51864) {
        WhisperHeader h;
        h.n_vocab = n_vocab;
        h.audio_width = h.text_width = 2 * T;
        h.audio_heads = h.text_heads = 2;
        h.text_positions = T;
        h.text_layers = 1;
        WhisperWriter w = WhisperWriter::model(h);
        const int W = 2 * T;
        for (WhisperTensor &t : w.tensors) {
            if (t.name.rfind("decoder.", 0) != 0) continue;
            size_t n = 1;
            for (uint32_t d : t.dims) n *= d;
            std::vector<float> v(n, 0.0f);
            if (t.name == "decoder.ln.weight") v.assign(n, 1.0f);
            if (t.name == "decoder.positional_embedding") {
                for (int p = 0; p < T; p++) {
                    v[(size_t)p * W + p] = 1000.0f;
                    v[(size_t)p * W + p + T] = -1000.0f;
                }
            }
            if (t.name == "decoder.token_embedding.weight") {
                for (const auto &c : choose) {
                    for (int tok : c.second) {
                        v[(size_t)tok * W + c.first] += 1.0f;
                        v[(size_t)tok * W + c.first + T] -= 1.0f;
                    }
                }
            }
            whisper_set_values(&w, t.name, v);
        }
        return w;
    }
};

std::vector<int> transcribe(const whisper_model *m, int max, int *rc = nullptr) {
    std::vector<float> enc((size_t)m->audio_positions * m->text_width, 0.25f);
    std::vector<int> ids(max > 0 ? max + 8 : 8, -7);
    const int n = orvex_whisper_transcribe(m, enc.data(), ids.data(), max);
    if (rc) *rc = n;
    if (n < 0) return {};
    for (size_t i = n; i < ids.size(); i++) EXPECT_EQ(ids[i], -7) << "written past the count";
    ids.resize(n);
    return ids;
}

TEST(WhisperTranscribe, GreedyTable) {
    const int T = 16;
    // The first choice is made by the step at position 1 (no_timestamps),
    // choice i by the step at position i + 1.
    const int eot = 50256;
    struct Case {
        const char *label;
        std::map<int, std::vector<int>> choose;
        int max;
        std::vector<int> want;
    };
    std::map<int, std::vector<int>> all;  // a token at every position, no end
    std::vector<int> all_ids;
    for (int p = 1; p < T; p++) {
        all[p] = {1000 + p};
        if (p < T - 1) all_ids.push_back(1000 + p);
    }
    const Case cases[] = {
        {"eot first: empty", {{1, {eot}}}, 448, {}},
        {"hello then eot", {{1, {71}}, {2, {68}}, {3, {75}}, {4, {75}}, {5, {78}}, {6, {eot}}}, 448,
         {71, 68, 75, 75, 78}},
        {"max stops first", {{1, {71}}, {2, {68}}, {3, {75}}, {4, {75}}, {5, {78}}, {6, {eot}}}, 3, {71, 68, 75}},
        {"max 1", {{1, {71}}, {2, {68}}}, 1, {71}},
        {"max 0", {{1, {71}}}, 0, {}},
        {"max negative", {{1, {71}}}, -3, {}},
        {"eot at the last position is never stepped", all, 448, all_ids},
        {"the T - 2 cap", all, 1000, all_ids},
        {"max equal to the cap", all, T - 2, all_ids},
        {"max one below the cap", all, T - 3, std::vector<int>(all_ids.begin(), all_ids.end() - 1)},
        {"ties go to the lowest id", {{1, {900, 300, 600}}, {2, {51000, 12}}, {3, {eot, 50300}}}, 448, {300, 12}},
        {"a tie with eot below", {{1, {70}}, {2, {eot, 50999}}}, 448, {70}},
        {"a tie with eot above", {{1, {70}}, {2, {50100, eot}}, {3, {eot}}}, 448, {70, 50100}},
        {"nothing chosen: all logits zero, id 0", {}, 2, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Opened o(Crafted::make(T, c.choose), "crafted.bin");
        EXPECT_EQ(transcribe(&o.m, c.max), c.want);
    }
}

// The released text context: at most 446 tokens however large max is.
TEST(WhisperTranscribe, CapOf446AtT448) {
    if (under_emulator()) GTEST_SKIP() << "448 full-vocabulary steps are slow under the emulator";
    // The narrow scheme: position 1 chooses 71, and a fed 71 chooses 71 again
    // (its own embedding is all the norm sees where positions are zero).
    WhisperHeader h;
    h.audio_width = h.text_width = 8;
    h.audio_heads = h.text_heads = 2;
    h.text_positions = 448;
    WhisperWriter w = WhisperWriter::model(h);
    for (WhisperTensor &t : w.tensors) {
        if (t.name.rfind("decoder.", 0) != 0) continue;
        size_t n = 1;
        for (uint32_t d : t.dims) n *= d;
        std::vector<float> v(n, 0.0f);
        if (t.name == "decoder.ln.weight") v.assign(n, 1.0f);
        if (t.name == "decoder.positional_embedding") {
            v[8 + 0] = 1000.0f;
            v[8 + 4] = -1000.0f;
        }
        if (t.name == "decoder.token_embedding.weight") {
            v[71 * 8 + 0] = 1.0f;
            v[71 * 8 + 4] = -1.0f;
        }
        whisper_set_values(&w, t.name, v);
    }
    Opened o(w, "t448.bin");
    EXPECT_EQ(transcribe(&o.m, 10000), std::vector<int>(446, 71));
    EXPECT_EQ(transcribe(&o.m, 446), std::vector<int>(446, 71));
    EXPECT_EQ(transcribe(&o.m, 445), std::vector<int>(445, 71));
}

// Vocabularies of 51865 entries and more are multilingual.
TEST(WhisperTranscribe, MultilingualRefused) {
    WhisperHeader h = dec_header();
    h.text_layers = 1;
    int rc = 0;
    for (const int32_t n_vocab : {51865, 51866}) {
        SCOPED_TRACE(n_vocab);
        h.n_vocab = n_vocab;
        Opened o(whisper_random_model(h, 4), "multi.bin");
        ASSERT_EQ(o.m.multilingual, 1);
        transcribe(&o.m, 10, &rc);
        EXPECT_EQ(rc, -1);
        // The decoder itself works for such a model.
        const std::vector<float> enc = enc_for(&o.m);
        whisper_decoder *d = orvex_whisper_decoder_new(&o.m, enc.data());
        ASSERT_NE(d, nullptr);
        EXPECT_NE(orvex_whisper_step(d, o.m.sot, 0), nullptr);
        EXPECT_NE(orvex_whisper_step(d, o.m.no_timestamps, 1), nullptr);
        orvex_whisper_decoder_free(d);
    }
    // An English-only one of the same shape transcribes.
    h.n_vocab = 51864;
    Opened e(whisper_random_model(h, 4), "english.bin");
    transcribe(&e.m, 10, &rc);
    EXPECT_GE(rc, 0);
}

// The transcription's time goes to "the decoder" while the switch is on or
// unread.
TEST(WhisperTranscribe, DecoderStage) {
    if (in_child()) {
        Opened o(Crafted::make(8, {{1, {71}}, {2, {50256}}}), "stage.bin");
        const char *mode = getenv("ORVEX_TEST_MODE");
        if (strcmp(mode, "off") == 0) wstage_on = 0;
        ASSERT_EQ(transcribe(&o.m, 5), std::vector<int>{71});
        if (strcmp(mode, "off") == 0) {
            EXPECT_EQ(wstage_ms[WSTAGE_DECODER], 0.0);
        } else {
            EXPECT_GT(wstage_ms[WSTAGE_DECODER], 0.0);
        }
        return;
    }
    for (const char *mode : {"unread", "off"}) {
        SCOPED_TRACE(mode);
        RunResult r = run_self("WhisperTranscribe.DecoderStage", {{"ORVEX_TEST_MODE", mode}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}
