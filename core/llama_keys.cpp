// Language-model keys that the loader and the model checker must judge
// alike: the rope scaling a file asks for. Reads only the GGUF records, so
// the checker can use it without loading a model.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "core/llama.h"

llama_rope_scaling llama_rope_scaling_of(const gguf_file *f, const char *arch) {
    llama_rope_scaling r;
    memset(&r, 0, sizeof r);
    r.factor = 1.0f;
    char key[128];
    snprintf(key, sizeof key, "%s.rope.scaling.type", arch);
    const gguf_kv *type = gguf_find(f, key);
    if (!type) return r;
    if (type->type != GGUF_TYPE_STRING) {
        r.status = LLAMA_ROPE_SCALING_NOT_TEXT;
        return r;
    }
    gguf_get_str(f, key, r.type, sizeof r.type);
    for (char *c = r.type; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f) *c = '?';
    // A text cut to fit is none of the names, even when its start is one.
    const int whole = type->str_len < sizeof r.type && strlen(r.type) == type->str_len;
    if (whole && !strcmp(r.type, "none")) return r;
    if (!whole || strcmp(r.type, "linear") != 0) {
        r.status = LLAMA_ROPE_SCALING_UNKNOWN;
        return r;
    }
    snprintf(key, sizeof key, "%s.rope.scaling.factor", arch);
    float factor;
    if (gguf_get_f32(f, key, &factor) != 0) {
        r.status = LLAMA_ROPE_SCALING_NO_FACTOR;
        return r;
    }
    r.factor = factor;
    if (!isfinite(factor) || !(factor > 0.0f)) r.status = LLAMA_ROPE_SCALING_BAD_FACTOR;
    return r;
}
