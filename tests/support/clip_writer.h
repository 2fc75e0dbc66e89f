// Test-only writer of small two-tower CLIP files: the text tower (keys,
// vocabulary and tensors under the public CLIP GGUF names) and, when asked,
// a CLIP-projector vision tower in the same file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/vision_writer.h"

namespace orvex_test {

struct ClipSpec {
    uint32_t width = 16;        // E
    uint32_t ffn = 22;          // F (n x F mod 4 is 2 for odd n)
    uint32_t heads = 2;
    uint32_t layers = 2;
    uint32_t context = 8;       // written unless context_key is false
    bool context_key = true;
    uint32_t projection = 12;   // written when non-zero (else the width)
    int use_gelu = 1;           // -1: no key
    float eps = 1e-5f;
    bool biases = true;         // every optional bias and post_ln.bias
    uint32_t wtype = TT_F32;    // matrices and embeddings
    uint32_t vtype = TT_F32;    // norms and biases
    bool vision = false;        // a vision half with a CLIP projector
    VisionSpec vspec;           // its shape; projector, proj_dim and use_gelu set from below
    int vision_projector = VPROJ_CLIP;
    uint32_t vision_proj = 0;   // its output width; 0: the text projection
    std::vector<std::string> vocab;  // empty: clip_test_vocab()
    uint32_t seed = 7;
};

// GPT-2's byte-to-unicode symbol of one byte, UTF-8 encoded.
std::string gpt2_byte_symbol(uint8_t b);

// A small byte-level vocabulary: the 256 byte symbols (ids 0..255), the
// same with "</w>" (256..511), a few merges that build "hello</w>",
// "world</w>" and "'t</w>", "<|startoftext|>" and "<|endoftext|>", and a duplicate of
// "a</w>" at the very end.
std::vector<std::string> clip_test_vocab();

// The writer, which tests may still edit; values (when given) receives
// every tensor as stored, by name.
GgufWriter clip_writer(const ClipSpec &spec, VisionValues *values = nullptr);
std::string write_clip(const std::string &name, const ClipSpec &spec, VisionValues *values = nullptr);

}  // namespace orvex_test
