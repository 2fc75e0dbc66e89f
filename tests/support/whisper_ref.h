// A double-precision speech model for the tests: the encoder and the
// decoder written out from their equations with naive loops, reading the
// tensor values straight from a WhisperWriter (f16 decoded by the test
// writer's own conversion), apart from the production code.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "support/whisper_writer.h"

namespace orvex_test {

// A complete model for header h with seeded random values: layer-norm
// weights near 1, biases small, matrices scaled by 1 / sqrt(inputs) so that
// activations stay near 1, positions in -0.5 to 0.5. Matrices in wtype.
WhisperWriter whisper_random_model(const WhisperHeader &h, uint64_t seed, int32_t wtype = 1);

// Replaces the values of one tensor (same type and dims). False when there
// is no tensor of that name or the count differs.
bool whisper_set_values(WhisperWriter *w, const std::string &name, const std::vector<float> &values);

// Seeded values in lo to hi.
std::vector<float> whisper_random_values(uint64_t seed, size_t n, float lo, float hi);

struct WhisperRef {
    WhisperHeader h;
    std::map<std::string, std::vector<double>> t;  // every tensor's values, file order

    explicit WhisperRef(const WhisperWriter &w);
    const std::vector<double> &at(const std::string &name) const;

    // The encoder on a spectrogram of n_mels x 3000 (band-major): 1500 x
    // audio_width, position-major. stop 1: the first convolution after its
    // GELU (first 1500 rows); stop 2: the second plus the positions.
    std::vector<double> encode(const std::vector<float> &mel, int stop = 0) const;
};

// GELU in double, tanh form.
double whisper_ref_gelu(double x);

// The decoder's state for one encoder output (audio_positions x text_width).
struct WhisperRefDecoder {
    const WhisperRef *m;
    std::vector<std::vector<double>> ck, cv;  // per layer, A x W
    std::vector<std::vector<double>> sk, sv;  // per layer, T x W
    WhisperRefDecoder(const WhisperRef *model, const std::vector<float> &enc);
    // The logits after feeding token at pos (positions in order from 0).
    std::vector<double> step(int token, int pos);
};

}  // namespace orvex_test
