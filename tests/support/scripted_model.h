// Test-only language model with a known greedy continuation. Every block's
// attention and feed-forward matrices are zero, so the residual stream stays
// the token embedding; each embedding row is one-hot in the slot of its
// token, and the output matrix maps each slot to the token that follows it
// in a script. Greedy decoding then says the script, token by token, after
// any prompt whose last token is not itself part of the script.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/model_writer.h"

namespace orvex_test {

struct ScriptOptions {
    // What the model says, in order, as decoded text. Each entry becomes a
    // token of its own (so a repeated word is two tokens), except the names
    // of the vocabulary's specials ("<|begin_of_text|>", "<|end_of_text|>",
    // "<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"), which stand
    // for those tokens and may appear once each.
    std::vector<std::string> pieces = {" Paris", ".", " It", " is", " the", " capital", " and", " the",
                                       " largest", " city", " of", " France", "."};
    // The script ends with <|end_of_text|>; without it the model never
    // stops (after its last token it starts the script again).
    bool end_with_eos = true;
    uint32_t n_ctx = 256;      // the model's training context
    uint32_t n_layer = 2;
    uint32_t type = TT_F32;    // of the zero matrices
    uint32_t output_type = TT_F32;  // of the output matrix (F32 when its rows do not fit the blocks)
    float logit = 8.0f;        // the winning logit; every other one is 0
    bool file_adds_bos = true;  // false: the file says tokenizer.ggml.add_bos_token false
};

struct ScriptedModel {
    std::vector<int32_t> script;  // ids in the order the model emits them
    std::string text;             // the script's pieces without the specials
    int32_t bos = -1, eos = -1;
    int32_t start_header = -1, end_header = -1, eot = -1;
    ModelLayout layout;
};

// The chat server's script: "Yes, the \u20ac7 fix." with the euro sign
// spelled as three tokens of one byte each (E2, 82, AC), so that a stream
// has to carry a character across pieces and a budget can end inside it.
// never_stops: the variant without the end-of-text token. A training
// context of 16384 lets the server's tests choose any context.
extern const char kEuroScriptText[];
ScriptOptions euro_script_options(bool never_stops = false);

// Writes the model; false when the file cannot be written or the options
// ask for something the model cannot say (an unknown special, a special
// twice).
bool write_scripted_model(const std::string &path, const ScriptOptions &o, ScriptedModel *out);

// The token the model predicts after token t: the script's first token for
// a token outside the script, else the script's next token, and the first
// one again after the last.
int32_t scripted_next(const ScriptedModel &m, int32_t t);

}  // namespace orvex_test
