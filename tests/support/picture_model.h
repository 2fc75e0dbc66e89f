// Test-only multimodal pair with known continuations: a small language
// model whose attention carries earlier rows, and a vision tower of the
// same width whose rows say the picture's colour.
//
// The tower keeps its blocks at zero, so each output row is its patch's
// mean red and blue in two "colour" slots, plus a picture flag and a strong
// "last row" slot from the projector's bias.
//
// The model has two layers whose queries are zero, so every position
// attends evenly to itself and everything before it (whatever the rotary
// rules). Layer 0 tells each row how much plain text and how much
// begin-of-text came before it; its feed-forward turns a picture row's
// colour and that history into one of six "mode" features: red or blue,
// after words, after only the begin-of-text token, or first. Layer 1 brings
// the modes of all picture rows to every later position, where the mode
// outweighs a text token's faint own slot, so the greedy continuation after
// the prompt is the mode's script. Script tokens have strong slots of their
// own, so each script then goes on word by word and ends with the
// end-of-text token. A prompt without a (coloured) picture says the plain
// script; a prompt whose last row is a picture row says the "last" script.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/model_writer.h"

namespace orvex_test {

// Where the picture sat, as the model tells it.
enum PictureMode : int {
    PM_RED_AFTER_WORDS = 0,
    PM_RED_AFTER_BOS,
    PM_RED_FIRST,
    PM_BLUE_AFTER_WORDS,
    PM_BLUE_AFTER_BOS,
    PM_BLUE_FIRST,
    PM_PLAIN,        // no coloured picture in the context
    PM_LAST,         // the prompt's last row is a picture row
    PM_COUNT
};

struct PictureModelOptions {
    bool file_adds_bos = true;   // tokenizer.ggml.add_bos_token
    uint32_t n_ctx = 1024;       // training context
};

struct PictureModel {
    uint32_t n_embd = 0;
    int32_t bos = -1, eos = -1;
    std::string text[PM_COUNT];  // each mode's continuation up to the end token
    ModelLayout layout;
};

// Writes the language model; false when the file cannot be written.
bool write_picture_model(const std::string &path, const PictureModelOptions &o, PictureModel *out);

struct PictureTowerOptions {
    uint32_t width = 0;          // output width; 0: the model's
    uint32_t heads = 2;          // 3 makes a tower that opens but cannot run
};

// A tower for a picture model of n_embd: 16 x 16 pixels in patches of 8,
// so four rows per picture.
GgufWriter picture_tower_writer(uint32_t n_embd, const PictureTowerOptions &o = PictureTowerOptions());
bool write_picture_tower(const std::string &path, uint32_t n_embd,
                         const PictureTowerOptions &o = PictureTowerOptions());
// Rows per picture of that tower.
constexpr uint32_t k_picture_rows = 4;

// A 16 x 16 PNG of one colour.
bool write_solid_png(const std::string &path, uint8_t r, uint8_t g, uint8_t b);

}  // namespace orvex_test
