// Test-only writers of small mmproj vision towers (each projector, with the
// optional tensors on or off, any readable weight type) and of picture
// files (PNG, BMP and JPEG through stb_image_write, GIF written by hand).
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace orvex_test {

enum : int { VPROJ_MLP = 1, VPROJ_IDEFICS3 = 2, VPROJ_CLIP = 3 };

struct VisionSpec {
    uint32_t image_size = 16;
    uint32_t patch_size = 8;
    uint32_t width = 32;        // E
    uint32_t ffn = 64;          // F
    uint32_t heads = 2;
    uint32_t layers = 1;
    uint32_t proj_dim = 0;      // written only when non-zero
    int projector = VPROJ_MLP;
    uint32_t scale_factor = 0;  // idefics3 key, written only when non-zero
    uint32_t mm0_out = 48;      // mlp: mm.0's output width
    uint32_t mm2_out = 40;      // mlp: mm.2's output width
    bool mm2 = true;            // mlp: a second layer
    bool class_embd = false;
    bool patch_bias = true;
    bool pre_ln = true;
    bool post_ln = true;
    bool layer_biases = true;   // every optional bias of the blocks
    bool proj_biases = true;    // mm.0 / mm.2 / fc biases
    bool ffn_down_is_input = false;  // the ffn input stored as ffn_down
    int use_gelu = 1;           // -1: no key
    float eps = 1e-5f;          // written unless eps_key is false
    bool eps_key = true;
    std::vector<float> mean{0.5f, 0.25f, 0.75f};  // empty: no key
    std::vector<float> std{0.5f, 0.125f, 2.0f};
    uint32_t wtype = TT_F32;    // matrices
    uint32_t vtype = TT_F32;    // biases, norms, class and position rows
    uint32_t seed = 1;
};

// The values a tower holds, as stored (after the type's rounding), by
// tensor name, with their extents.
struct VisionValues {
    std::map<std::string, std::vector<float>> v;
    std::map<std::string, std::vector<uint64_t>> dims;
    bool has(const std::string &n) const { return v.count(n) != 0; }
    const std::vector<float> &at(const std::string &n) const { return v.at(n); }
};

// A tower file as a writer, which tests may still edit.
GgufWriter vision_tower_writer(const VisionSpec &spec, VisionValues *values = nullptr);
// Writes it into temp_dir() under `name` and returns the path.
std::string write_vision_tower(const std::string &name, const VisionSpec &spec, VisionValues *values = nullptr);

// Edits of a writer's records.
void drop_tensor(GgufWriter *w, const std::string &name);
void drop_kv(GgufWriter *w, const std::string &key);
bool has_tensor(const GgufWriter &w, const std::string &name);

// Pictures: `px` holds h rows of w pixels of `comp` interleaved bytes.
bool write_png(const std::string &path, int w, int h, int comp, const std::vector<uint8_t> &px);
bool write_bmp(const std::string &path, int w, int h, int comp, const std::vector<uint8_t> &px);
bool write_jpg(const std::string &path, int w, int h, int comp, const std::vector<uint8_t> &px, int quality);
// A GIF89a of one frame; px is RGB (comp 3) with at most 256 colours.
std::vector<uint8_t> gif_bytes(int w, int h, const std::vector<uint8_t> &rgb);
bool write_gif(const std::string &path, int w, int h, const std::vector<uint8_t> &rgb);

// A deterministic test picture: pixel bytes from a small integer hash.
std::vector<uint8_t> test_pixels(int w, int h, int comp, uint32_t seed);

}  // namespace orvex_test
