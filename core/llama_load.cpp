// Loading a GGUF language model: hyper-parameters of the seven
// architectures, the switches the forward passes read, the tokenizer, and
// every tensor the passes use bound by name and checked against the shapes
// the passes will read.
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/llama.h"
#include "core/tokenizer.h"

// Turns an open GGUF file into a llama_model in one forward pass: keys first, then the widths and
// switches derived from them, the tokenizer, the global tensors and finally the layers in
// ascending order. llama_load drives this and hands each layer to bind_layer, which looks tensors
// up by name and ends in check_layer. Later steps trust ranges settled by earlier ones, so the
// order of the checks matters. Once the file is open, a refusal leaves through fail, which
// releases whatever was acquired and empties the record. Split tensors are views that share the
// source tensor's bytes.
static const char *const k_archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};

// The widest vector the passes handle: activation lengths and context
// positions are 32-bit signed.
static const uint64_t k_max_width = INT32_MAX;

// The state that llama_free and fail can work on: null pointers and no open file. Loading starts
// from it, so a key that is absent leaves its field at 0.
static void empty_model(llama_model *m) {
    memset(m, 0, sizeof *m);
    // Descriptor 0 is a real one, so the zeroed field needs a value that names no file.
    m->file.fd = -1;
}

// Works at any stage of loading because pointers not yet filled are still null. It returns -1 so
// that a failing step can end with a single return.
static int fail(llama_model *m) {
    llama_free(m);
    return -1;
}

// Accepts a partly loaded model as well as a whole one, and ends with the empty state, so a second
// call finds nothing left to release. The record must have been emptied or loaded before; stray
// bytes would be taken for pointers.
void llama_free(llama_model *m) {
    if (!m) return;
    free(m->layers);
    if (m->tokenizer) tokenizer_free(m->tokenizer);
    // An open file always has its mapping; a zeroed record holds none and
    // its descriptor 0 is not ours to close.
    if (m->file.map) gguf_close(&m->file);
    empty_model(m);
}

// A tensor the model cannot do without.
static const gguf_tensor_info *need(llama_model *m, const char *name) {
    const gguf_tensor_info *t = gguf_tensor(&m->file, name);
    if (!t) {
        fprintf(stderr, "llama: the file has no tensor %s\n", name);
        return NULL;
    }
    // A tensor can be listed in the file and still have no readable size; 0 bytes marks a type
    // whose layout is not known here.
    if (t->nbytes == 0) {
        fprintf(stderr, "llama: %s is %s, which this build cannot read\n", name, ggml_type_name(t->type));
        return NULL;
    }
    return t;
}

// An optional tensor: *out is NULL when the file has none. One the file has
// but this build cannot read refuses the model (0 after its line): the passes
// would otherwise run without it and compute something else.
static int optional(llama_model *m, const char *name, const gguf_tensor_info **out) {
    const gguf_tensor_info *t = gguf_tensor(&m->file, name);
    *out = NULL;
    // Absence counts as success; the caller tells it apart by the NULL in *out.
    if (!t) return 1;
    if (t->nbytes == 0) {
        fprintf(stderr, "llama: %s is %s, which this build cannot read\n", name, ggml_type_name(t->type));
        return 0;
    }
    *out = t;
    return 1;
}

// Rows of a tensor: the product of its extents after the first (UINT64_MAX
// when it does not fit, which no check accepts).
static uint64_t rows_of(const gguf_tensor_info *t) {
    uint64_t r = 1;
    for (int d = 1; d < 4; d++) {
        // The division tests for overflow before the multiplication could wrap. An extent of 0
        // skips it, avoiding a division by zero, and makes the product 0. Extents of 64, 10, 3 and
        // 1 give 30 rows.
        if (t->extent[d] && r > UINT64_MAX / t->extent[d]) return UINT64_MAX;
        r *= t->extent[d];
    }
    return r;
}

// A view of rows [first_row, first_row + rows) of src.
static int subtensor(gguf_tensor_info *dst, const gguf_tensor_info *src, uint64_t first_row, uint64_t rows,
                     const char *suffix) {
    if (!src) return -1;
    uint64_t total = rows_of(src);
    // The bytes must divide evenly among the rows, or the row offset below would land inside a
    // row. A total of 0 is refused before it can become a divisor.
    if (total == 0 || total == UINT64_MAX || src->nbytes % total != 0) return -1;
    // Comparing with what remains keeps first_row + rows from wrapping. With 30 rows in all, 10
    // rows from row 20 pass and 11 do not.
    if (first_row > total || rows > total - first_row) return -1;
    uint64_t row_bytes = src->nbytes / total;
    *dst = *src;
    // Leaves room in 80 bytes for the dot, the suffix and the closing NUL: with "gate" the source
    // name keeps 74 characters, and 74 + 1 + 4 + 1 is 80. The source name is cut rather than the
    // suffix, which tells the views of one tensor apart.
    int keep = 78 - (int)strlen(suffix);
    snprintf(dst->name, sizeof dst->name, "%.*s.%s", keep < 0 ? 0 : keep, src->name, suffix);
    // The view is flattened to two dimensions, so rows_of gives exactly this count whatever the
    // shape of the source.
    dst->extent[1] = rows;
    dst->extent[2] = 1;
    dst->extent[3] = 1;
    // No bytes are copied, so the view is good only as long as the source's data stays mapped.
    dst->data = (const uint8_t *)src->data + first_row * row_bytes;
    dst->nbytes = rows * row_bytes;
    return 0;
}

// Rows must hold whole blocks of the tensor's type to be addressed one by
// one.
static int whole_blocks(const gguf_tensor_info *t) {
    // The type comes from the file and is bounded before it indexes the traits table. An unknown
    // type gets 0 and fails like a bad width. With blocks of 32 values, a row of 4096 passes and
    // one of 4100 does not.
    uint32_t be = t->type < GGML_TYPE_COUNT ? g_traits[t->type].block_elems : 0;
    if (be && t->extent[0] % be == 0) return 1;
    fprintf(stderr, "llama: %s has rows of %llu values, not whole %s blocks\n", t->name,
            (unsigned long long)t->extent[0], ggml_type_name(t->type));
    return 0;
}

// A weight the passes multiply with a vector of `cols` floats into `rows`
// outputs (at_least: any number of rows from `rows` up, for tables indexed
// by token).
static int check_mat(const gguf_tensor_info *t, uint64_t cols, uint64_t rows, int at_least) {
    if (!whole_blocks(t)) return 0;
    uint64_t r = rows_of(t);
    // Extent 0 is the length of a row, so it is matched with the input width and the row count
    // with the outputs. With at_least, a table of 32064 rows serves a vocabulary of 32000; without
    // it the same table is refused.
    if (t->extent[0] == cols && (at_least ? r >= rows : r == rows)) return 1;
    fprintf(stderr, "llama: %s is %llu x %llu, the model needs %llu x %s%llu\n", t->name,
            (unsigned long long)t->extent[0], (unsigned long long)r, (unsigned long long)cols,
            at_least ? "at least " : "", (unsigned long long)rows);
    return 0;
}

// A gain or factor row of n values (row 0 is read).
static int check_vec(const gguf_tensor_info *t, uint64_t n) {
    if (!whole_blocks(t)) return 0;
    if (t->extent[0] == n) return 1;
    fprintf(stderr, "llama: %s holds rows of %llu values, the model needs %llu\n", t->name,
            (unsigned long long)t->extent[0], (unsigned long long)n);
    return 0;
}

// Takes 64 bits so that a product of two 32-bit values can be judged before it is narrowed.
static int in_range(const char *what, uint64_t v) {
    if (v <= k_max_width) return 1;
    fprintf(stderr, "llama: %s of %llu is out of range\n", what, (unsigned long long)v);
    return 0;
}

// Turns the reader's 0 for success into a truth value. Callers either test it or rely on the value
// already in *out standing when the key is absent.
static int get_u32(const gguf_file *f, const char *arch, const char *suffix, uint32_t *out) {
    char key[128];
    snprintf(key, sizeof key, "%s.%s", arch, suffix);
    return gguf_get_u32(f, key, out) == 0;
}

// Callers store the default in *out first and ignore the result, so a failed read has to leave
// that default standing.
static int get_f32(const gguf_file *f, const char *arch, const char *suffix, float *out) {
    char key[128];
    snprintf(key, sizeof key, "%s.%s", arch, suffix);
    return gguf_get_f32(f, key, out) == 0;
}

// Gives the record itself, for keys that may hold one value per layer instead of a single number.
static const gguf_kv *find_key(const gguf_file *f, const char *arch, const char *suffix) {
    char key[128];
    snprintf(key, sizeof key, "%s.%s", arch, suffix);
    return gguf_find(f, key);
}

// Width in bytes of an integer array element (bools too when asked); 0 for
// element types that hold no integer.
static int int_width(uint32_t type, int bools) {
    // layer_array uses this to decide which arrays are accepted, and arr_int decodes them with
    // widths of its own. A type added here needs a case there too, or its elements would read as
    // 0.
    switch (type) {
    case GGUF_TYPE_BOOL: return bools ? 1 : 0;
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: return 1;
    case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: return 4;
    case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: return 8;
    default: return 0;
    }
}

// Element i of an integer array at the element's own width, sign-extended
// for the signed types (a uint64 above INT64_MAX reads as INT64_MAX). The
// caller has checked the element type with int_width and i < arr_count.
static int64_t arr_int(const gguf_kv *kv, uint64_t i) {
    const uint8_t *p = (const uint8_t *)kv->arr_data;
    switch (kv->arr_type) {
    case GGUF_TYPE_BOOL:
    case GGUF_TYPE_UINT8: return p[i];
    case GGUF_TYPE_INT8: return (int8_t)p[i];
    // The array's bytes need not be aligned for their element type, so wider elements are copied
    // out instead of being read through a cast pointer.
    case GGUF_TYPE_UINT16: { uint16_t v; memcpy(&v, p + 2 * i, 2); return v; }
    case GGUF_TYPE_INT16: { int16_t v; memcpy(&v, p + 2 * i, 2); return v; }
    case GGUF_TYPE_UINT32: { uint32_t v; memcpy(&v, p + 4 * i, 4); return v; }
    case GGUF_TYPE_INT32: { int32_t v; memcpy(&v, p + 4 * i, 4); return v; }
    case GGUF_TYPE_UINT64: {
        uint64_t v;
        memcpy(&v, p + 8 * i, 8);
        return v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v;
    }
    case GGUF_TYPE_INT64: { int64_t v; memcpy(&v, p + 8 * i, 8); return v; }
    default: return 0;
    }
}

// A usable per-layer array: an array of at least n integers (or bools when
// asked). Arrays of floats or strings count as absent.
static const gguf_kv *layer_array(const gguf_kv *kv, uint32_t n, int bools) {
    // A short array is refused here because the callers index it by layer without a further bound
    // check. A longer one is accepted and its tail ignored.
    if (!kv || kv->type != GGUF_TYPE_ARRAY || kv->arr_count < n) return NULL;
    return int_width(kv->arr_type, bools) ? kv : NULL;
}

// Text that does not begin with a number reads as 0, and trailing text is ignored: "off" gives 0
// and "8k" gives 8. Values beyond 32 bits are held at the nearest limit instead of wrapping.
static int32_t env_int(const char *value) {
    long v = strtol(value, NULL, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// ORVEX_AWQ_STATS from a side file beside the model, unless already set.
static void awq_side_file(const char *path) {
    if (getenv("ORVEX_AWQ_STATS")) return;
    char p[1024];
    int n = snprintf(p, sizeof p, "%s.awq", path);
    // A path cut to fit would name some other file, so a name longer than 1023 bytes ends the
    // search.
    if (n < 0 || n > 1023) return;
    // Opened just to learn whether the file exists and can be read; its contents are not looked at
    // here.
    FILE *fp = fopen(p, "rb");
    if (!fp) return;
    fclose(fp);
    // The variable belongs to the process, so it stays set for later loads, which then return at
    // the first test.
    setenv("ORVEX_AWQ_STATS", p, 1);
    fprintf(stderr, "orvex: AWQ statistics found beside the model, %s\n", p);
}

// Checks the shapes of one bound layer against what the passes read.
static int check_layer(const llama_model *m, uint32_t l, const llama_layer *L) {
    // The products are formed in 64 bits. For example, 32 query heads and 8 key/value heads of 64
    // values give a query width of 2048 and a key/value width of 512.
    uint64_t hd = L->head_dim, qw = (uint64_t)m->n_head * hd, kvw = (uint64_t)m->n_head_kv * hd;
    uint64_t E = m->n_embd, P = m->n_embd_per_layer;
    if (!check_vec(L->attn_norm, E) || !check_mat(L->wq, E, qw, 0)) return 0;
    // A layer that borrows another layer's keys and values has no K weight of its own, so its K
    // and V shapes are not judged.
    if (L->wk && !check_mat(L->wk, E, kvw, 0)) return 0;
    if (L->wk && L->wv && !check_mat(L->wv, E, kvw, 0)) return 0;
    // The output weight runs the other way: it takes the joined heads and returns to the embedding
    // width.
    if (!check_mat(L->wo, qw, E, 0)) return 0;
    // Biases are read as row 0 of their tensor, whatever its readable type.
    if (L->bq && !check_vec(L->bq, qw)) return 0;
    if (L->bk && !check_vec(L->bk, kvw)) return 0;
    if (L->bv && !check_vec(L->bv, kvw)) return 0;
    // The query and key norms work on one head at a time, so their width is that of a head and not
    // of all heads together.
    if (L->q_norm && !check_vec(L->q_norm, hd)) return 0;
    if (L->wk && L->k_norm && !check_vec(L->k_norm, hd)) return 0;
    if (L->post_attention_norm && !check_vec(L->post_attention_norm, E)) return 0;
    if (L->post_ffw_norm && !check_vec(L->post_ffw_norm, E)) return 0;
    // The gate narrows to the per-layer input width and the projection widens back, so neither is
    // usable without the other, nor without that width in the model.
    if (L->inp_gate) {
        if (!P) {
            fprintf(stderr, "llama: layer %u has a per-layer input gate and the model no per-layer inputs\n", l);
            return 0;
        }
        if (!L->proj) {
            fprintf(stderr, "llama: layer %u has a per-layer input gate and no projection\n", l);
            return 0;
        }
        if (!check_mat(L->inp_gate, E, P, 0) || !check_mat(L->proj, P, E, 0)) return 0;
        if (L->post_norm && !check_vec(L->post_norm, E)) return 0;
    }
    if (!check_vec(L->ffn_norm, E)) return 0;
    // The width is the layer's own n_ff, which can differ from the model's when the file lists one
    // per layer.
    if (!check_mat(L->ffn_gate, E, L->n_ff, 0) || !check_mat(L->ffn_up, E, L->n_ff, 0)) return 0;
    return check_mat(L->ffn_down, L->n_ff, E, 0);
}

// Binds layer l; 0 on failure after its line.
static int bind_layer(llama_model *m, uint32_t l, int phi3, int gemma4, int smollm3, int32_t last_own[2]) {
    llama_layer *L = &m->layers[l];
    char name[96];
// Each use overwrites the one name buffer, so the result holds only until the next use. The suffix
// has to be a string literal, as it is pasted onto the format.
#define LNAME(suffix) (snprintf(name, sizeof name, "blk.%u." suffix, l), name)

    // Sliding-window flag.
    if (m->swa_pattern_kv) {
        // A per-layer list outranks the period, but a window of 0 turns the flag off even where
        // the list sets it.
        L->is_swa = m->swa_window != 0 && arr_int(m->swa_pattern_kv, l) != 0;
    } else if (m->swa_pattern > 0) {
        // The last layer of each period sees the full context. With a period of 6, layers 0 to 4
        // slide and layer 5 does not; with a period of 1 no layer slides.
        L->is_swa = (int64_t)(l % (uint32_t)m->swa_pattern) < (int64_t)m->swa_pattern - 1;
    }
    L->n_ff = m->n_ff;
    if (m->n_ff_kv) {
        int64_t v = arr_int(m->n_ff_kv, l);
        // An entry of 0 says nothing, and the layer keeps the model's width.
        if (v) L->n_ff = (uint32_t)v;  // range-checked when the model's n_ff was found
    }
    // -1 means that the layer uses keys and values of its own.
    L->kv_src = -1;
    L->head_dim = L->is_swa ? m->head_dim_swa : m->head_dim;
    // smollm3 leaves positions out of every fourth layer (3, 7, 11, ...).
    L->no_rope = smollm3 && (l + 1) % 4 == 0;

    if (!(L->attn_norm = need(m, LNAME("attn_norm.weight")))) return 0;
    if (phi3) {
        const gguf_tensor_info *qkv = need(m, LNAME("attn_qkv.weight"));
        if (!qkv) return 0;
        const gguf_tensor_info *up = need(m, LNAME("ffn_up.weight"));
        if (!up) return 0;
        // The fused tensor stacks Q, K and V by rows. With 32 query heads, 32 key/value heads and
        // 96 values a head, Q takes rows 0 to 3071, K starts at 3072 and V at 6144. The
        // feed-forward tensor likewise holds the gate rows first and the up rows after them.
        uint64_t hd = m->head_dim, qr = (uint64_t)m->n_head * hd, kr = (uint64_t)m->n_head_kv * hd;
        if (subtensor(&L->split[0], qkv, 0, qr, "q") || subtensor(&L->split[1], qkv, qr, kr, "k") ||
            subtensor(&L->split[2], qkv, qr + kr, kr, "v") || subtensor(&L->split[3], up, 0, L->n_ff, "gate") ||
            subtensor(&L->split[4], up, L->n_ff, L->n_ff, "up")) {
            fprintf(stderr, "llama: %s will not split into q k v and gate up\n", qkv->name);
            return 0;
        }
        // These point into the layer's own split array. A layer that is copied or moved would keep
        // pointing at the old place, so the layers array must stay where it was allocated.
        L->wq = &L->split[0];
        L->wk = &L->split[1];
        L->wv = &L->split[2];
        L->ffn_gate = &L->split[3];
        L->ffn_up = &L->split[4];
    } else if (gemma4) {
        if (!(L->wq = need(m, LNAME("attn_q.weight")))) return 0;
        if (!optional(m, LNAME("attn_k.weight"), &L->wk)) return 0;
        if (!optional(m, LNAME("attn_v.weight"), &L->wv)) return 0;
        // Window and full layers are tracked apart, since their head widths can differ and one
        // kind cannot read the other's keys.
        int kind = L->is_swa ? 1 : 0;
        if (L->wk) {
            last_own[kind] = (int32_t)l;
        } else if (last_own[kind] >= 0) {
            // Sharing goes to the nearest earlier layer of the same kind. If window layers 0 and 1
            // have a K and window layer 2 has none, layer 2 reads from layer 1.
            L->kv_src = last_own[kind];
        } else {
            fprintf(stderr, "llama: layer %u shares a %s KV and no earlier layer has one\n", l,
                    L->is_swa ? "window" : "full");
            return 0;
        }
    } else {
        if (!(L->wq = need(m, LNAME("attn_q.weight")))) return 0;
        if (!(L->wk = need(m, LNAME("attn_k.weight")))) return 0;
        if (!(L->wv = need(m, LNAME("attn_v.weight")))) return 0;
    }
    if (!(L->wo = need(m, LNAME("attn_output.weight")))) return 0;

    // Pairs each optional name with the field it fills, so that absence and unreadable types are
    // treated alike for all of them.
    struct {
        const char *suffix;
        const gguf_tensor_info **slot;
    } const opt[] = {
        {"attn_q.bias", &L->bq},
        {"attn_k.bias", &L->bk},
        {"attn_v.bias", &L->bv},
        {"attn_q_norm.weight", &L->q_norm},
        {"attn_k_norm.weight", &L->k_norm},
        {"post_attention_norm.weight", &L->post_attention_norm},
        {"post_ffw_norm.weight", &L->post_ffw_norm},
        {"inp_gate.weight", &L->inp_gate},
        {"proj.weight", &L->proj},
        {"post_norm.weight", &L->post_norm},
        {"layer_output_scale.weight", &L->layer_output_scale},
        {"rope_freqs.weight", &L->rope_freqs},
    };
    for (const auto &o : opt) {
        snprintf(name, sizeof name, "blk.%u.%s", l, o.suffix);
        if (!optional(m, name, o.slot)) return 0;
    }

    // The passes norm both or neither when the layer makes its own K. A layer with a shared KV has
    // no K to norm, so a query norm alone is accepted there.
    if (L->wk && (L->q_norm != NULL) != (L->k_norm != NULL)) {
        fprintf(stderr, "llama: layer %u norms one of q and k and not the other\n", l);
        return 0;
    }
    // Looked up directly and not through need, because here it is the presence of the tensor that
    // refuses the model.
    if (gguf_tensor(&m->file, LNAME("ffn_gate_inp.weight"))) {
        fprintf(stderr, "llama: layer %u is a mixture of experts, which this graph does not build\n", l);
        return 0;
    }
    if (!(L->ffn_norm = need(m, LNAME("ffn_norm.weight")))) return 0;
    // The phi3 branch has already set the gate and up weights from the fused tensor.
    if (!phi3) {
        if (!(L->ffn_gate = need(m, LNAME("ffn_gate.weight")))) return 0;
        if (!(L->ffn_up = need(m, LNAME("ffn_up.weight")))) return 0;
    }
    if (!(L->ffn_down = need(m, LNAME("ffn_down.weight")))) return 0;
#undef LNAME
    return check_layer(m, l, L);
}

// Returns 0 with a complete model, or -1 with an emptied record that needs no release. Whatever m
// held before is overwritten without being freed, so a loaded model must go through llama_free
// first.
int llama_load(llama_model *m, const char *path) {
    if (!m) return -1;
    empty_model(m);
    if (!path) {
        fprintf(stderr, "llama: no model path\n");
        return -1;
    }
    // The record is wiped directly here, so gguf_close is not called on a file that did not open.
    if (gguf_open(&m->file, path) != 0) {
        empty_model(m);
        return -1;
    }
    const gguf_file *f = &m->file;
    awq_side_file(path);

    char arch[64];
    // A file that names no architecture is read as llama, and its keys are then looked up under
    // that prefix.
    if (gguf_get_str(f, "general.architecture", arch, sizeof arch) != 0) strcpy(arch, "llama");
    int known = 0;
    for (const char *a : k_archs)
        if (!strcmp(arch, a)) known = 1;
    if (!known) {
        // The name comes from the file: control bytes are shown as '?' so
        // that the message stays one line.
        for (char *c = arch; *c; c++)
            if ((unsigned char)*c < 0x20 || *c == 0x7f) *c = '?';
        fprintf(stderr, "llama: architecture %s is not supported\n", arch);
        return fail(m);
    }
    const int phi3 = !strcmp(arch, "phi3");
    const int gemma3 = !strcmp(arch, "gemma3");
    const int gemma4 = !strcmp(arch, "gemma4");
    const int smollm3 = !strcmp(arch, "smollm3");

    // The results are ignored on purpose: a missing key leaves the 0 from empty_model, which the
    // shape test further down refuses.
    get_u32(f, arch, "embedding_length", &m->n_embd);
    get_u32(f, arch, "block_count", &m->n_layer);
    get_u32(f, arch, "attention.head_count", &m->n_head);
    // Without a count of its own, each query head gets its own key/value head.
    if (!get_u32(f, arch, "attention.head_count_kv", &m->n_head_kv)) m->n_head_kv = m->n_head;
    if (!get_u32(f, arch, "feed_forward_length", &m->n_ff)) {
        // The width may be a list with one entry per layer. The widest becomes the model's n_ff:
        // for 8192, 0 and 16384 it is 16384, and the middle layer takes that value as well.
        const gguf_kv *ff = layer_array(find_key(f, arch, "feed_forward_length"), m->n_layer, 0);
        if (ff) {
            uint32_t widest = 0;
            for (uint32_t l = 0; l < m->n_layer; l++) {
                int64_t v = arr_int(ff, l);
                // bind_layer narrows these entries to 32 bits without a test, so they are judged
                // here. The limit on n_ff below then bounds every entry through the widest one.
                if (v < 0 || v > (int64_t)UINT32_MAX) {
                    fprintf(stderr, "llama: the feed-forward width %lld of layer %u is out of range\n",
                            (long long)v, l);
                    return fail(m);
                }
                if ((uint32_t)v > widest) widest = (uint32_t)v;
            }
            m->n_ff_kv = ff;
            if (widest) m->n_ff = widest;
        }
    }
    // A context length of 0 says nothing, like a file without the key.
    if (!get_u32(f, arch, "context_length", &m->n_ctx_train) || m->n_ctx_train == 0) m->n_ctx_train = 2048;
    // The embedding is shared out among the heads when the file gives no rope width: 4096 over 32
    // heads is 128. The head count is tested here because the check for a missing count comes
    // later.
    if (!get_u32(f, arch, "rope.dimension_count", &m->head_dim)) m->head_dim = m->n_head ? m->n_embd / m->n_head : 0;
    m->rms_eps = 1e-5f;
    get_f32(f, arch, "attention.layer_norm_rms_epsilon", &m->rms_eps);
    m->rope_base = 10000.0f;
    get_f32(f, arch, "rope.freq_base", &m->rope_base);

    if (!m->n_embd || !m->n_layer || !m->n_head || !m->n_ff) {
        fprintf(stderr, "llama: the file is missing a shape key\n");
        return fail(m);
    }
    // Every layer needs tensors of its own, so a count above the number of tensors is false.
    // Refusing it here also bounds the layer array allocated below.
    if (m->n_layer > m->file.n_tensors) {
        fprintf(stderr, "llama: %u layers cannot fit in a file of %llu tensors\n", m->n_layer,
                (unsigned long long)m->file.n_tensors);
        return fail(m);
    }
    // The test for 0 comes first because it guards the remainder. 32 query heads over 8 key/value
    // heads pass, over 6 they do not.
    if (!m->n_head_kv || m->n_head % m->n_head_kv) {
        fprintf(stderr, "llama: %u query heads do not share %u key/value heads evenly\n", m->n_head, m->n_head_kv);
        return fail(m);
    }
    // Rotary positions turn values two at a time, so the width has to be even.
    if (m->head_dim % 2) {
        fprintf(stderr, "llama: an odd head dimension has no rope pairing\n");
        return fail(m);
    }
    uint32_t key_length = 0;
    // An explicit key length replaces the derived width: 2560 over 8 heads would give 320, but a
    // key length of 256 wins. An odd or zero one is ignored, which keeps the width even.
    if (get_u32(f, arch, "attention.key_length", &key_length) && key_length && key_length % 2 == 0)
        m->head_dim = key_length;
    if (!m->head_dim) {
        fprintf(stderr, "llama: the head dimension is 0\n");
        return fail(m);
    }
    // Both kinds of layer start with the same head width; only the gemma4 branch below may narrow
    // the window one.
    m->head_dim_swa = m->head_dim;
    uint64_t q_dim = (uint64_t)m->n_head * m->head_dim;
    if (!in_range("the query width", q_dim) ||
        !in_range("the key/value width", (uint64_t)m->n_head_kv * m->head_dim) ||
        !in_range("the embedding width", m->n_embd) || !in_range("the feed-forward width", m->n_ff))
        return fail(m);
    m->q_dim = (uint32_t)q_dim;
    // The usual attention scale, one over the root of the head width: 64 gives 0.125. The gemma4
    // branch replaces it with 1.
    m->attn_scale = 1.0f / sqrtf((float)m->head_dim);

    m->rope_neox = (!strcmp(arch, "llama") || !strcmp(arch, "smollm3")) ? 0 : 1;
    if (const char *e = getenv("ORVEX_ROPE_NEOX")) m->rope_neox = env_int(e);

    m->embd_scale = 1.0f;
    uint32_t u = 0;
    if (get_u32(f, arch, "attention.sliding_window", &u)) m->swa_window = (int32_t)u;
    m->swa_pattern = 6;
    if (get_u32(f, arch, "attention.sliding_window_pattern", &u)) m->swa_pattern = (int32_t)u;
    // When the key holds a list, the number read above fails and the period stays at 6, but
    // bind_layer prefers the list.
    m->swa_pattern_kv = layer_array(find_key(f, arch, "attention.sliding_window_pattern"), m->n_layer, 1);
    m->rope_base_swa = 10000.0f;
    get_f32(f, arch, "rope.freq_base_swa", &m->rope_base_swa);
    get_f32(f, arch, "final_logit_softcapping", &m->final_logit_softcap);
    // Without a window a period has no meaning, and clearing it keeps bind_layer from flagging
    // layers.
    if (m->swa_window == 0) m->swa_pattern = 0;
    // The environment outranks the file. Switching a window on for a model that had none also
    // needs a period, so the default returns.
    if (const char *e = getenv("ORVEX_SWA")) {
        m->swa_window = env_int(e);
        if (m->swa_window == 0) m->swa_pattern = 0;
        else if (m->swa_pattern == 0) m->swa_pattern = 6;
    }
    if (const char *e = getenv("ORVEX_SWA_PATTERN"))
        if (m->swa_window != 0) m->swa_pattern = env_int(e);
    // Also catches a file value above INT32_MAX, which turned negative when it was stored as a
    // signed number.
    if (m->swa_window < 0) {
        fprintf(stderr, "llama: a sliding window of %d positions is negative\n", m->swa_window);
        return fail(m);
    }
    if (m->swa_pattern < 0) {
        fprintf(stderr, "llama: a sliding-window period of %d layers is negative\n", m->swa_pattern);
        return fail(m);
    }

    const llama_rope_scaling rs = llama_rope_scaling_of(f, arch);
    switch (rs.status) {
    case LLAMA_ROPE_SCALING_OK: break;
    case LLAMA_ROPE_SCALING_UNKNOWN:
        fprintf(stderr, "llama: rope scaling %s is not one this build computes\n", rs.type);
        return fail(m);
    case LLAMA_ROPE_SCALING_NOT_TEXT:
        fprintf(stderr, "llama: the rope scaling type is not a string\n");
        return fail(m);
    case LLAMA_ROPE_SCALING_NO_FACTOR:
        fprintf(stderr, "llama: linear rope scaling without a factor\n");
        return fail(m);
    // Reached for a factor that is zero, negative, infinite or not a number.
    default:
        fprintf(stderr, "llama: a rope scaling factor of %g is not a finite positive number\n", (double)rs.factor);
        return fail(m);
    }
    // Stays 1 when the file asks for no scaling.
    m->rope_scale = rs.factor;

    if (gemma4) {
        m->attn_scale = 1.0f;
        get_u32(f, arch, "embedding_length_per_layer_input", &m->n_embd_per_layer);
        if (get_u32(f, arch, "attention.key_length_swa", &u) && u && u % 2 == 0) m->head_dim_swa = u;
        m->v_norm = 1;
        // q_dim and the range checks above were made with the full head width, so that width must
        // bound the window layers too.
        if (m->head_dim_swa > m->head_dim) {
            fprintf(stderr, "llama: the sliding-window head dimension %u is wider than the head dimension %u\n",
                    m->head_dim_swa, m->head_dim);
            return fail(m);
        }
        // One token's row holds the inputs of all layers side by side: 35 layers of 256 values
        // make 8960.
        if (!in_range("the per-layer input width", (uint64_t)m->n_layer * m->n_embd_per_layer)) return fail(m);
    }
    if (gemma3 || gemma4) {
        // Gemma scales its embeddings by the root of their width: 2304 gives 48.
        m->embd_scale = sqrtf((float)m->n_embd);
        m->use_gelu = 1;
    }

    const char *base = strrchr(path, '/');
    fprintf(stderr, "orvex: %s (%s, %u layers)\n", base ? base + 1 : path, arch, m->n_layer);

    m->tokenizer = tokenizer_from_gguf(f);
    if (!m->tokenizer) return fail(m);
    // The vocabulary size comes from the tokenizer, and the table shapes below are checked against
    // it.
    int nv = tokenizer_n_vocab(m->tokenizer);
    m->n_vocab = nv > 0 ? (uint32_t)nv : 0;

    // Global tensors.
    if (!(m->token_embd = need(m, "token_embd.weight"))) return fail(m);
    if (!(m->output_norm = need(m, "output_norm.weight"))) return fail(m);
    // Without an output head of its own the model scores with the token
    // embedding; one it has but this build cannot read refuses the model.
    if (!optional(m, "output.weight", &m->output)) return fail(m);
    // An alias and not a copy, so there is nothing extra to release.
    if (!m->output) m->output = m->token_embd;
    if (!optional(m, "rope_freqs.weight", &m->rope_freqs)) return fail(m);
    // The short factors are tried only when the file has no rope_freqs tensor; both fill the same
    // field and face the same width check.
    if (!m->rope_freqs && !optional(m, "rope_factors_short.weight", &m->rope_freqs)) return fail(m);
    const uint64_t E = m->n_embd, P = m->n_embd_per_layer;
    if (P) {
        if (!(m->per_layer_token_embd = need(m, "per_layer_token_embd.weight"))) return fail(m);
        if (!(m->per_layer_model_proj = need(m, "per_layer_model_proj.weight"))) return fail(m);
        if (!(m->per_layer_proj_norm = need(m, "per_layer_proj_norm.weight"))) return fail(m);
    }
    // The token table may have spare rows, but the head must match the vocabulary exactly. When
    // the table also serves as the head it has to pass both tests, so spare rows are refused
    // there.
    if (!check_mat(m->token_embd, E, m->n_vocab, 1) || !check_vec(m->output_norm, E) ||
        !check_mat(m->output, E, m->n_vocab, 0))
        return fail(m);
    // One factor for each rotated pair: a head of 128 values needs 64.
    if (m->rope_freqs && !check_vec(m->rope_freqs, m->head_dim / 2)) return fail(m);
    if (P && (!check_mat(m->per_layer_token_embd, m->n_layer * P, m->n_vocab, 1) ||
              !check_mat(m->per_layer_model_proj, E, m->n_layer * P, 0) || !check_vec(m->per_layer_proj_norm, P)))
        return fail(m);

    // Zeroed memory matters here: check_layer takes a null pointer to mean that the layer has no
    // such tensor.
    m->layers = (llama_layer *)calloc(m->n_layer, sizeof(llama_layer));
    if (!m->layers) return fail(m);
    int32_t last_own[2] = {-1, -1};  // the last layer with its own K: full, window
    for (uint32_t l = 0; l < m->n_layer; l++)
        if (!bind_layer(m, l, phi3, gemma4, smollm3, last_own)) return fail(m);
    return 0;
}
