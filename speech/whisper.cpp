// whisper.cpp's ggml model container: header, mel filter bank, vocabulary
// and tensor records, read in place from a read-only mapping. Every tensor
// the encoder and decoder need is bound by name with a shape check.
#include "speech/whisper.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <unordered_map>

#include "core/env.h"
#include "core/pool.h"
#include "npu/job.h"
#include "npu/npupool.h"

// The magic (4 bytes) and 13 four-byte values come to 4 + 13 x 4 = 56, which is also where the
// filter bank starts.
#define HEADER_BYTES 56

static void set_why(whisper_model *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A text longer than m->why is cut to fit, so a very long path can push the reason out of the
// message.
static void set_why(whisper_model *m, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(m->why, sizeof m->why, fmt, ap);
    va_end(ap);
}

// Records one missing or mis-shaped tensor; the 25th and later are dropped
// and not counted.
static void miss(whisper_model *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void miss(whisper_model *m, const char *fmt, ...) {
    // The test comes before the write, so n_missing stays a valid index into misses and stops
    // growing at the limit.
    if (m->n_missing >= WHISPER_MISS_MAX) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(m->misses[m->n_missing], WHISPER_MISS_LEN, fmt, ap);
    va_end(ap);
    m->n_missing++;
}

// Put together byte by byte because records in the file follow each other without padding and p
// can have any alignment. Bytes 6c 6d 67 67 give 0x67676d6c on a host of either byte order.
static int32_t rd_i32(const uint8_t *p) {
    uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    return (int32_t)v;
}

// Used for lengths and extents: a value with the top bit set becomes a huge size that the checks
// against the bytes left refuse, not a negative number that slips under them.
static uint32_t rd_u32(const uint8_t *p) { return (uint32_t)rd_i32(p); }

// Overwrites without freeing. fd becomes -1 because 0 is a valid descriptor and the close path
// closes whatever is 0 or more.
static void clear(whisper_model *m) {
    memset(m, 0, sizeof *m);
    m->fd = -1;
}

// The markers of the two vocabulary layouts. English-only models have
// 51864 entries; the multilingual ones 51865, and newer ones more: the extra
// entries are language markers placed before the task markers, so sot and
// eot stay where 51865 has them and no-timestamps moves up with them.
#define VOCAB_MULTILINGUAL 51865

static int32_t is_multilingual(int32_t n_vocab) { return n_vocab >= VOCAB_MULTILINGUAL; }

// 51864 entries give 50362, 51865 give 50363, and 51866, with one more language marker, give
// 50364.
static int32_t marker_no_timestamps(int32_t n_vocab) {
    return is_multilingual(n_vocab) ? 50363 + (n_vocab - VOCAB_MULTILINGUAL) : 50362;
}

// The quantised ggml types a whisper.cpp file may hold, with their
// public block sizes: enough to name them and to walk over their records.
struct quant_type {
    // Data size is elements / block_elems x block_bytes: 64 elements of q4_0 are 2 blocks of 18
    // bytes, 36 in all.
    int32_t type;
    const char *name;
    uint32_t block_elems;
    uint32_t block_bytes;
};

static const quant_type k_quant_types[] = {
    {2, "q4_0", 32, 18},   {3, "q4_1", 32, 20},   {6, "q5_0", 32, 22},   {7, "q5_1", 32, 24},
    {8, "q8_0", 32, 34},   {9, "q8_1", 32, 36},   {10, "q2_K", 256, 84}, {11, "q3_K", 256, 110},
    {12, "q4_K", 256, 144}, {13, "q5_K", 256, 176}, {14, "q6_K", 256, 210},
};

// NULL means that the byte size of such a tensor cannot be worked out, so the table walk has to
// stop at it.
static const quant_type *quant_of(int32_t type) {
    for (const quant_type &q : k_quant_types)
        if (q.type == type) return &q;
    return NULL;
}

// Remembers a tensor type other than f32 and f16, once per type, in the
// order first seen.
static void note_other_type(whisper_model *m, int32_t type) {
    for (uint32_t i = 0; i < m->n_other_types; i++)
        if (m->other_types[i] == type) return;
    // Types past the limit are dropped, but by then n_other_types is above 0, which is what makes
    // the open refuse the file.
    if (m->n_other_types < WHISPER_OTHER_TYPES_MAX) m->other_types[m->n_other_types++] = type;
}

// The failure text of a file holding tensors of other types: their names
// (or numbers, for types this does not know), then what this build reads.
static void set_why_other_types(whisper_model *m, const char *path) {
    char types[96];
    size_t len = 0;
    int named = 0;
    types[0] = 0;
    for (uint32_t i = 0; i < m->n_other_types; i++) {
        const quant_type *q = quant_of(m->other_types[i]);
        // One recognised type is enough to call the file quantised, even when the list also holds
        // types known by number alone.
        named |= q != NULL;
        char one[24];
        if (q) snprintf(one, sizeof one, "%s", q->name);
        else snprintf(one, sizeof one, "type %d", (int)m->other_types[i]);
        const int n = snprintf(types + len, sizeof types - len, "%s%s", i ? ", " : "", one);
        // snprintf has already stored as much as fits, with its NUL, so stopping here leaves a cut
        // but printable list. Going on would make len pass the end of the buffer.
        if (n < 0 || (size_t)n >= sizeof types - len) break;
        len += (size_t)n;
    }
    if (named)
        set_why(m, "%s is quantised (%s tensors): this build reads only f32 and f16 whisper files", path, types);
    else
        set_why(m, "%s holds tensors of %s: this build reads only f32 and f16 whisper files", path, types);
}

// Header values with their bounds, checked in file order.
struct header_bound {
    // A member pointer lets one loop check every field, and name is what the refusal prints.
    const char *name;
    int32_t whisper_model::*field;
    int32_t max;
};

// Same order as the first ten entries of the header array in orvex_whisper_open, so the value
// reported is the first bad one in the file.
static const header_bound k_bounds[] = {
    {"n_vocab", &whisper_model::n_vocab, WHISPER_MAX_VOCAB},
    {"audio_positions", &whisper_model::audio_positions, WHISPER_MAX_POSITIONS},
    {"audio_width", &whisper_model::audio_width, WHISPER_MAX_WIDTH},
    {"audio_heads", &whisper_model::audio_heads, WHISPER_MAX_HEADS},
    {"audio_layers", &whisper_model::audio_layers, WHISPER_MAX_LAYERS},
    {"text_positions", &whisper_model::text_positions, WHISPER_MAX_POSITIONS},
    {"text_width", &whisper_model::text_width, WHISPER_MAX_WIDTH},
    {"text_heads", &whisper_model::text_heads, WHISPER_MAX_HEADS},
    {"text_layers", &whisper_model::text_layers, WHISPER_MAX_LAYERS},
    {"n_mels", &whisper_model::n_mels, WHISPER_MAX_MELS},
};

// The header values the rest of the system relies on. 0, or -1 with the
// failure text.
static int check_header(whisper_model *m, const char *path) {
    // These bounds must hold before anything is allocated or looped over: the layer counts and
    // n_vocab size arrays later, and the widths are cast to unsigned.
    for (const header_bound &b : k_bounds) {
        const int32_t v = m->*b.field;
        if (v < 1 || v > b.max) {
            set_why(m, "%s: the header's %s is %d, outside 1 to %d", path, b.name, (int)v, (int)b.max);
            return -1;
        }
    }
    // n_mels has passed its bound by now, so equality bounds mel_bands as well.
    if (m->mel_bands != m->n_mels) {
        set_why(m, "%s: the filter bank has %d bands but the encoder takes %d", path, (int)m->mel_bands,
                (int)m->n_mels);
        return -1;
    }
    if (m->fft_bins > WHISPER_WINDOW) {
        set_why(m, "%s: the filter bank has %d columns, more than the %d bins of a frame", path,
                (int)m->fft_bins, WHISPER_WINDOW);
        return -1;
    }
    if (m->audio_positions != WHISPER_AUDIO_POSITIONS) {
        set_why(m, "%s: the encoder has %d positions; the %d spectrogram frames make %d", path,
                (int)m->audio_positions, WHISPER_FRAMES, WHISPER_AUDIO_POSITIONS);
        return -1;
    }
    if (m->audio_width != m->text_width) {
        set_why(m, "%s: the encoder is %d wide and the decoder %d; this needs them equal", path,
                (int)m->audio_width, (int)m->text_width);
        return -1;
    }
    const int32_t no_ts = marker_no_timestamps(m->n_vocab);
    // For a multilingual count the gap to the marker is fixed at 51865 - 50363 = 1502, so this can
    // refuse only English-only counts, those of 50362 or less. It keeps the marker a valid index
    // into token_text.
    if (m->n_vocab <= no_ts) {
        set_why(m, "%s: a vocabulary of %d does not reach the no-timestamps marker %d", path,
                (int)m->n_vocab, (int)no_ts);
        return -1;
    }
    return 0;
}

// Appends one tensor record; -1 when memory ran out.
static int add_tensor(whisper_model *m, const gguf_tensor_info *t, uint64_t *cap) {
    // Room grows 64, 128, 256 and so on. realloc may move the array, so pointers to its elements
    // must not be taken until the walk is over; bind_all takes them afterwards. When realloc
    // fails, the old array still belongs to m and is freed on close.
    if (m->n_tensors == *cap) {
        const uint64_t ncap = *cap ? *cap * 2 : 64;
        void *p = realloc(m->tensors, (size_t)ncap * sizeof *m->tensors);
        if (!p) return -1;
        m->tensors = (gguf_tensor_info *)p;
        *cap = ncap;
    }
    m->tensors[m->n_tensors++] = *t;
    return 0;
}

// The model owns block only after a return of 0; on -1 the caller still has to free it.
static int add_copy(whisper_model *m, void *block, uint64_t *cap) {
    if (m->n_copies == *cap) {
        const uint64_t ncap = *cap ? *cap * 2 : 16;
        void *p = realloc(m->copies, (size_t)ncap * sizeof *m->copies);
        if (!p) return -1;
        m->copies = (void **)p;
        *cap = ncap;
    }
    m->copies[m->n_copies++] = block;
    return 0;
}

// Walks the tensor records from pos to the end of the file. A bad or cut
// record ends the table. A record of a quantised type is indexed (its data
// is never read) and listed as a miss; one of a type whose size this does
// not know ends the table with a miss. -1 only when memory ran out.
static int read_tensors(whisper_model *m, uint64_t pos) {
    const uint8_t *base = (const uint8_t *)m->map;
    const uint64_t size = m->size;
    uint64_t cap = 0, copy_cap = 0;
    // A stored record moves pos on by at least 17 bytes (12 of head, one extent, one name byte),
    // so the walk ends even when tensors hold no data.
    while (pos < size && m->n_tensors < WHISPER_MAX_TENSORS) {
        // The bounds are written as size - pos, not pos + n, because pos never passes size and the
        // subtraction therefore cannot wrap, whatever lengths the file claims.
        if (size - pos < 12) break;
        const int32_t n_dims = rd_i32(base + pos);
        const int32_t name_len = rd_i32(base + pos + 4);
        const int32_t type = rd_i32(base + pos + 8);
        uint64_t p = pos + 12;
        if (n_dims < 1 || n_dims > 4) break;
        // The upper limit leaves one byte of t.name for the terminating NUL.
        if (name_len < 1 || name_len > GGUF_NAME_MAX - 1) break;
        if (size - p < 4 * (uint64_t)n_dims) break;
        gguf_tensor_info t;
        memset(&t, 0, sizeof t);
        t.n_dims = (uint32_t)n_dims;
        uint64_t count = 1;
        // An overflow is remembered, not acted on at once, so that the name and type are still
        // read and a foreign type gets noted before the walk stops.
        int overflow = 0;
        for (int d = 0; d < 4; d++) {
            // Extents past n_dims are 1, so code that multiplies or reads all four gets the right
            // size.
            t.extent[d] = 1;
            if (d < n_dims) {
                t.extent[d] = rd_u32(base + p + 4 * (uint64_t)d);
                if (__builtin_mul_overflow(count, t.extent[d], &count)) overflow = 1;
            }
        }
        p += 4 * (uint64_t)n_dims;
        if (size - p < (uint64_t)name_len) break;
        memcpy(t.name, base + p, (size_t)name_len);
        t.name[name_len] = 0;
        p += (uint64_t)name_len;
        const int plain = type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
        const quant_type *q = plain ? NULL : quant_of(type);
        if (!plain) {
            note_other_type(m, type);
            // Without a block size, or with rows that are not whole blocks, the end of the data is
            // unknown and so is the start of the next record. The walk stops here and the later
            // tensors turn up as misses when they are bound.
            if (!q || t.extent[0] % q->block_elems != 0) {
                miss(m, "type %d, not f32 (0) or f16 (1): %s", (int)type, t.name);
                break;
            }
        }
        uint64_t nbytes = 0;
        if (overflow) break;
        // The first extent is a multiple of block_elems, so count is too and the division is
        // exact.
        if (q) {
            if (__builtin_mul_overflow(count / q->block_elems, (uint64_t)q->block_bytes, &nbytes)) break;
        } else if (__builtin_mul_overflow(count, (uint64_t)(type == GGML_TYPE_F32 ? 4 : 2), &nbytes)) {
            break;
        }
        // From here on the whole data range is known to lie inside the mapping.
        if (nbytes > size - p) break;
        t.type = (uint32_t)type;
        t.offset = 0;
        t.nbytes = nbytes;
        t.data = base + p;
        if (q) miss(m, "%s is %s, not f32 or f16", t.name, q->name);
        // Data starts right after a name of any length, so it can fall on any byte. At file offset
        // 1004 it is used in place; at 1001 it is copied to a malloc block, which is aligned for
        // floats. Quantised data is not copied since it is not read.
        if (plain && nbytes && ((uintptr_t)t.data & 3u)) {
            void *block = malloc((size_t)nbytes);
            if (!block) return -1;
            memcpy(block, t.data, (size_t)nbytes);
            if (add_copy(m, block, &copy_cap) != 0) {
                free(block);
                return -1;
            }
            t.data = block;
        }
        // If this fails, a copied block is already listed in m->copies, so closing the model frees
        // it.
        if (add_tensor(m, &t, &cap) != 0) return -1;
        // The next record follows the data directly, with no padding.
        pos = p + nbytes;
    }
    return 0;
}

// Keys view the names inside m->tensors and values point at its elements, so an index is valid
// only while that array neither moves nor is freed.
typedef std::unordered_map<std::string_view, const gguf_tensor_info *> tensor_index;

// Product of all extents but the last; saturates so that an overflow never
// matches an expected size.
static uint64_t inner_size(const gguf_tensor_info *t) {
    // A one-dimensional tensor gives 1, so a bias of 512 values counts as inner 1, outer 512.
    // Extents 3, 80, 512 give inner 240.
    uint64_t v = 1;
    for (uint32_t d = 0; d + 1 < t->n_dims; d++)
        if (__builtin_mul_overflow(v, t->extent[d], &v)) return UINT64_MAX;
    return v;
}

// SHAPE_CONV turns off the row-length check: a 3 x 80 x 512 kernel has the expected inner size 240
// but rows of 3.
enum { SHAPE_PLAIN = 0, SHAPE_CONV = 1 };

// Binds one name. inner and outer are the expected sizes (0: unchecked).
// Matrices other than the convolution weights must also have rows of the
// expected inner size, since the kernels take the first extent as the row
// length.
static const gguf_tensor_info *find(whisper_model *m, const tensor_index &idx, const char *name,
                                    uint64_t inner, uint64_t outer, int shape) {
    auto it = idx.find(std::string_view(name));
    if (it == idx.end()) {
        miss(m, "%s", name);
        return NULL;
    }
    const gguf_tensor_info *t = it->second;
    // A quantised tensor is already listed by the table walk.
    if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) return NULL;
    const uint64_t in = inner_size(t);
    const uint64_t out = t->extent[t->n_dims - 1];
    if ((inner && in != inner) || (outer && out != outer)) {
        miss(m, "%s is %llux%llu, wanted %llux%llu", name, (unsigned long long)in, (unsigned long long)out,
             (unsigned long long)inner, (unsigned long long)outer);
        return NULL;
    }
    // Vectors are left out (inner 1), since their first extent is their length. For a matrix this
    // catches an equal product with another split, such as 2 x 256 x 512 where rows of 512 are
    // wanted.
    if (shape == SHAPE_PLAIN && inner > 1 && t->extent[0] != inner) {
        miss(m, "%s has rows of %llu, wanted %llu", name, (unsigned long long)t->extent[0],
             (unsigned long long)inner);
        return NULL;
    }
    return t;
}

// Sizes are in multiples of the model width, so one table serves every model. At width 512,
// mlp.0.weight (1, 4) must have rows of 512 and 2048 of them, and mlp.2.weight (4, 1) rows of 2048
// and 512 of them.
struct layer_ref {
    const gguf_tensor_info *whisper_layer::*ref;
    const char *suffix;
    int cross;      // decoder only
    int inner_w;    // expected inner in widths (0: a vector, inner 1)
    int outer_w;    // expected outer in widths
};

// The key matrices have no bias entry, unlike query, value and out, so a bias for them in the file
// is neither bound nor missed.
static const layer_ref k_layer_refs[] = {
    {&whisper_layer::attn_ln_w, "attn_ln.weight", 0, 0, 1},
    {&whisper_layer::attn_ln_b, "attn_ln.bias", 0, 0, 1},
    {&whisper_layer::q_w, "attn.query.weight", 0, 1, 1},
    {&whisper_layer::q_b, "attn.query.bias", 0, 0, 1},
    {&whisper_layer::k_w, "attn.key.weight", 0, 1, 1},
    {&whisper_layer::v_w, "attn.value.weight", 0, 1, 1},
    {&whisper_layer::v_b, "attn.value.bias", 0, 0, 1},
    {&whisper_layer::o_w, "attn.out.weight", 0, 1, 1},
    {&whisper_layer::o_b, "attn.out.bias", 0, 0, 1},
    {&whisper_layer::cross_ln_w, "cross_attn_ln.weight", 1, 0, 1},
    {&whisper_layer::cross_ln_b, "cross_attn_ln.bias", 1, 0, 1},
    {&whisper_layer::cross_q_w, "cross_attn.query.weight", 1, 1, 1},
    {&whisper_layer::cross_q_b, "cross_attn.query.bias", 1, 0, 1},
    {&whisper_layer::cross_k_w, "cross_attn.key.weight", 1, 1, 1},
    {&whisper_layer::cross_v_w, "cross_attn.value.weight", 1, 1, 1},
    {&whisper_layer::cross_v_b, "cross_attn.value.bias", 1, 0, 1},
    {&whisper_layer::cross_o_w, "cross_attn.out.weight", 1, 1, 1},
    {&whisper_layer::cross_o_b, "cross_attn.out.bias", 1, 0, 1},
    {&whisper_layer::mlp_ln_w, "mlp_ln.weight", 0, 0, 1},
    {&whisper_layer::mlp_ln_b, "mlp_ln.bias", 0, 0, 1},
    {&whisper_layer::mlp0_w, "mlp.0.weight", 0, 1, 4},
    {&whisper_layer::mlp0_b, "mlp.0.bias", 0, 0, 4},
    {&whisper_layer::mlp2_w, "mlp.2.weight", 0, 4, 1},
    {&whisper_layer::mlp2_b, "mlp.2.bias", 0, 0, 1},
};

static void bind_layer(whisper_model *m, const tensor_index &idx, whisper_layer *l, const char *prefix,
                       int layer, int decoder, uint64_t w) {
    char name[GGUF_NAME_MAX];
    for (const layer_ref &r : k_layer_refs) {
        // The cross-attention references of an encoder layer stay NULL, as calloc left them, and
        // are not counted as misses.
        if (r.cross && !decoder) continue;
        // Gives names such as decoder.blocks.3.attn.query.weight.
        snprintf(name, sizeof name, "%s.blocks.%d.%s", prefix, layer, r.suffix);
        const uint64_t inner = r.inner_w ? (uint64_t)r.inner_w * w : 1;
        // A failed lookup stores NULL here and goes on, so that one open lists as many problems as
        // the miss table holds.
        l->*r.ref = find(m, idx, name, inner, (uint64_t)r.outer_w * w, SHAPE_PLAIN);
    }
}

// Must run after read_tensors, when m->tensors no longer moves, and after both layer arrays exist.
// The index dies on return, but the bound pointers lead into m->tensors and live until close.
static void bind_all(whisper_model *m) {
    tensor_index idx;
    idx.reserve((size_t)m->n_tensors);
    // emplace keeps the entry already there, so of two records with the same name the first in the
    // file is bound.
    for (uint64_t i = 0; i < m->n_tensors; i++) idx.emplace(std::string_view(m->tensors[i].name), &m->tensors[i]);
    const uint64_t aw = (uint64_t)m->audio_width, tw = (uint64_t)m->text_width;
    m->conv1_w = find(m, idx, "encoder.conv1.weight", 3 * (uint64_t)m->n_mels, aw, SHAPE_CONV);
    m->conv1_b = find(m, idx, "encoder.conv1.bias", 1, aw, SHAPE_PLAIN);
    m->conv2_w = find(m, idx, "encoder.conv2.weight", 3 * aw, aw, SHAPE_CONV);
    m->conv2_b = find(m, idx, "encoder.conv2.bias", 1, aw, SHAPE_PLAIN);
    m->audio_pos = find(m, idx, "encoder.positional_embedding", aw, (uint64_t)m->audio_positions, SHAPE_PLAIN);
    m->ln_post_w = find(m, idx, "encoder.ln_post.weight", 1, aw, SHAPE_PLAIN);
    m->ln_post_b = find(m, idx, "encoder.ln_post.bias", 1, aw, SHAPE_PLAIN);
    m->text_pos = find(m, idx, "decoder.positional_embedding", tw, (uint64_t)m->text_positions, SHAPE_PLAIN);
    m->token_embd = find(m, idx, "decoder.token_embedding.weight", tw, (uint64_t)m->n_vocab, SHAPE_PLAIN);
    m->ln_w = find(m, idx, "decoder.ln.weight", 1, tw, SHAPE_PLAIN);
    m->ln_b = find(m, idx, "decoder.ln.bias", 1, tw, SHAPE_PLAIN);
    for (int i = 0; i < m->audio_layers; i++) bind_layer(m, idx, &m->enc_layers[i], "encoder", i, 0, aw);
    for (int i = 0; i < m->text_layers; i++) bind_layer(m, idx, &m->dec_layers[i], "decoder", i, 1, tw);
}

// Built from the open descriptor, so it describes the file being read even if another has since
// taken its path. Size, modification time and three header values tell one model file from the
// next. A stamp that does not fit returns -1, because a cut one could match another file.
int orvex_whisper_stamp(const whisper_model *m, char *buf, size_t size) {
    struct stat st;
    if (!m || !buf || size == 0 || m->fd < 0 || fstat(m->fd, &st) != 0) return -1;
    const int n = snprintf(buf, size, "%llu:%llu.%09ld:%d:%d:%d", (unsigned long long)st.st_size,
                           (unsigned long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec, (int)m->audio_width,
                           (int)m->audio_layers, (int)m->n_vocab);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

// Encoder layers whose matrices are staged at open; later ones are staged
// on first use.
#define UPFRONT_LAYERS 63

// Opens the encoder's weight pool with its own int8 engine and stages the
// layers' matrices up front. Without an engine the model stays on the CPU.
static void stage_on_npu(whisper_model *m, const char *path) {
    // 12 entries per layer of both stacks plus 8: 6 encoder and 6 decoder layers make 152.
    const uint64_t cap = ((uint64_t)m->audio_layers + (uint64_t)m->text_layers) * 12 + 8;
    // The widest matrices are the two of the MLP, with 4 x width outputs in one and 4 x width
    // inputs in the other.
    const uint64_t kn = 4 * (uint64_t)m->audio_width;
    m->pool = (orvex_pool *)calloc(1, sizeof *m->pool);
    // The range tests stand before the init call because cap and kn are narrowed to unsigned and
    // int there.
    const int ok = m->pool && kn <= INT32_MAX && cap <= UINT32_MAX &&
                   orvex_pool_init(m->pool, (unsigned)cap, (int)kn, (int)kn, 0) == 0 && m->pool->engine;
    if (!ok) {
        if (m->pool) orvex_pool_fini(m->pool);
        free(m->pool);
        // With pool NULL and npu_on still 0, closing skips the pool. The caller is not told, since
        // running on the CPU is not a failed open.
        m->pool = NULL;
        if (orvex_diag()) fprintf(stderr, "orvex: the whisper encoder stays on the CPU\n");
        return;
    }
    m->npu_on = 1;
    // The encoder's tensors never take the process's cache choice, which
    // names the language model's file.
    m->pool->own_cache = 1;
    char pathbuf[512], stamp[64];
    const char *cache = orvex_cache_path(path, pathbuf, sizeof pathbuf);
    // Without a stamp a cache could not be tied to this model file, so none is used.
    if (cache && orvex_whisper_stamp(m, stamp, sizeof stamp) != 0) cache = NULL;
    const int layers = m->audio_layers < UPFRONT_LAYERS ? m->audio_layers : UPFRONT_LAYERS;
    const gguf_tensor_info **list = (const gguf_tensor_info **)calloc((size_t)layers * 6 + 1, sizeof *list);
    if (!list) return;  // every tensor is then staged on first use
    unsigned n = 0;
    for (int i = 0; i < layers; i++) {
        const whisper_layer *l = &m->enc_layers[i];
        // None of these is NULL, because the open gets here only when no tensor was missed. Biases
        // and norm weights are not staged.
        const gguf_tensor_info *six[6] = {l->q_w, l->k_w, l->v_w, l->o_w, l->mlp0_w, l->mlp2_w};
        for (const gguf_tensor_info *t : six) list[n++] = t;
    }
    (void)orvex_pool_stage_all(m->pool, list, n, cache, cache ? stamp : NULL);
    free(list);
}

// Any earlier content of m is overwritten, so an open model must be closed first. A failure
// releases nothing here: what was read stays for orvex_whisper_describe and orvex_whisper_why_not,
// and the caller must still call orvex_whisper_close.
int orvex_whisper_open(whisper_model *m, const char *path) {
    clear(m);
    if (!path) {
        set_why(m, "(null) will not open");
        return -1;
    }
    struct stat st;
    m->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (m->fd < 0 || fstat(m->fd, &st) != 0 || st.st_size < 0) {
        set_why(m, "%s will not open", path);
        return -1;
    }
    m->size = (uint64_t)st.st_size;
    // mmap refuses a length of 0, so an empty file is left unmapped and fails at the magic, which
    // then reads as 0.
    if (m->size > 0) {
        if (m->size > (uint64_t)SIZE_MAX) {
            set_why(m, "%s will not map", path);
            return -1;
        }
        void *p = mmap(NULL, (size_t)m->size, PROT_READ, MAP_PRIVATE, m->fd, 0);
        if (p == MAP_FAILED) {
            set_why(m, "%s will not map", path);
            return -1;
        }
        m->map = p;
    }
    const uint8_t *base = (const uint8_t *)m->map;
    const uint64_t size = m->size;

    const uint32_t magic = size >= 4 ? rd_u32(base) : 0;
    if (magic != WHISPER_MAGIC) {
        set_why(m, "%s is not a whisper.cpp model: the magic is 0x%08x, not 0x67676d6c", path, (unsigned)magic);
        return -1;
    }

    // Set before the values are checked, so that a refused header can still be printed.
    m->read_to = WHISPER_READ_HEADER;
    int32_t *const header[13] = {
        &m->n_vocab, &m->audio_positions, &m->audio_width, &m->audio_heads, &m->audio_layers,
        &m->text_positions, &m->text_width, &m->text_heads, &m->text_layers, &m->n_mels,
        &m->file_type, &m->mel_bands, &m->fft_bins,
    };
    // Each value is read only if the file reaches it; in a short file the rest keep the 0 from
    // clear.
    for (int i = 0; i < 13; i++) {
        const uint64_t off = 4 + 4 * (uint64_t)i;
        if (size >= off + 4) *header[i] = rd_i32(base + off);
    }
    // check_header has no lower bound for these two, and the size of the bank is computed from
    // them, so they must be positive here.
    if (size < HEADER_BYTES || m->mel_bands <= 0 || m->fft_bins <= 0) {
        set_why(m, "%s: the header is short", path);
        return -1;
    }
    if (check_header(m, path) != 0) return -1;

    // The filter bank, then the token count.
    const uint64_t bank_bytes = (uint64_t)m->mel_bands * (uint64_t)m->fft_bins * 4;
    // The first test must come first, or the subtraction in the second could wrap. With 80 bands
    // and 201 bins the bank is 64320 bytes and the token count sits at offset 64376.
    if (bank_bytes > size - HEADER_BYTES || size - HEADER_BYTES - bank_bytes < 4) {
        set_why(m, "%s: no vocabulary", path);
        return -1;
    }
    // Points into the mapping, so it is valid until close. Offset 56 is a multiple of 4, which
    // keeps the floats aligned.
    m->filters = (const float *)(base + HEADER_BYTES);
    uint64_t pos = HEADER_BYTES + bank_bytes;
    m->vocab_in_file = rd_i32(base + pos);
    pos += 4;
    if (m->vocab_in_file <= 0) {
        set_why(m, "%s: no vocabulary", path);
        return -1;
    }

    // Sized by the header's n_vocab, not by the count in the file, which may be smaller or larger.
    // Ids without a text stay NULL.
    m->token_text = (char **)calloc((size_t)m->n_vocab, sizeof *m->token_text);
    if (!m->token_text) return -1;
    for (int32_t i = 0; i < m->vocab_in_file; i++) {
        // A cut entry ends the list without failing the open; the tensor walk then starts at that
        // position.
        if (size - pos < 4) break;
        const uint32_t len = rd_u32(base + pos);
        if (size - pos - 4 < len) break;
        // Entries past n_vocab are still stepped over, because pos has to end up at the first
        // tensor record.
        if (i < m->n_vocab) {
            char *s = (char *)malloc((size_t)len + 1);
            if (!s) return -1;
            memcpy(s, base + pos + 4, len);
            s[len] = 0;
            m->token_text[i] = s;
        }
        pos += 4 + (uint64_t)len;
    }

    m->multilingual = is_multilingual(m->n_vocab);
    // English-only models get eot 50256 and sot 50257; multilingual ones are one higher, 50257 and
    // 50258.
    m->eot = 50256 + m->multilingual;
    m->sot = 50257 + m->multilingual;
    m->no_timestamps = marker_no_timestamps(m->n_vocab);
    m->read_to = WHISPER_READ_VOCABULARY;

    if (read_tensors(m, pos) != 0) return -1;

    // check_header has made both counts at least 1, and calloc makes every reference NULL until it
    // is bound.
    m->enc_layers = (whisper_layer *)calloc((size_t)m->audio_layers, sizeof *m->enc_layers);
    m->dec_layers = (whisper_layer *)calloc((size_t)m->text_layers, sizeof *m->dec_layers);
    if (!m->enc_layers || !m->dec_layers) return -1;
    bind_all(m);
    m->read_to = WHISPER_READ_TENSORS;

    orvex_threads_start(0);

    // Comes before the missing-tensor check because quantised tensors are counted as misses too,
    // and the text naming their type tells the user more.
    if (m->n_other_types != 0) {
        set_why_other_types(m, path);
        return -1;
    }
    if (m->n_missing != 0) {
        set_why(m, "%u of the model's tensors are not in this file under the names this reads",
                (unsigned)m->n_missing);
        return -1;
    }

    // Left until the tensors are complete, since staging reads the bound layer matrices.
    if (orvex_env_flag("ORVEX_NPU", 0)) stage_on_npu(m, path);

    m->why[0] = 0;
    return 0;
}

// Takes a model in any state orvex_whisper_open leaves behind, failed or not. The pool goes first,
// while the tensors, copies and mapping it was given still exist. The final clear makes a second
// close do nothing.
void orvex_whisper_close(whisper_model *m) {
    if (!m) return;
    if (m->pool) {
        if (m->npu_on && orvex_diag()) orvex_pool_report(m->pool, stderr);
        orvex_pool_fini(m->pool);
        free(m->pool);
        m->pool = NULL;
    }
    if (m->token_text) {
        for (int32_t i = 0; i < m->n_vocab; i++) free(m->token_text[i]);
        free(m->token_text);
    }
    for (uint64_t i = 0; i < m->n_copies; i++) free(m->copies[i]);
    free(m->copies);
    free(m->tensors);
    free(m->enc_layers);
    free(m->dec_layers);
    if (m->map) munmap((void *)m->map, (size_t)m->size);
    if (m->fd >= 0) close(m->fd);
    clear(m);
}

// The text lies inside the model and is gone after close. NULL does not prove that the open
// succeeded, since running out of memory returns -1 without a text; go by the return value.
const char *orvex_whisper_why_not(const whisper_model *m) {
    if (!m || !m->why[0]) return NULL;
    return m->why;
}

void orvex_whisper_describe(const whisper_model *m, FILE *out) {
    if (!m || !out) return;
    // After a refusal, what was read, and no verdict on what was not.
    fprintf(out, "whisper model\n");
    // The stages are compared in reading order, so each return leaves out the values that the open
    // did not get to.
    if (m->read_to < WHISPER_READ_HEADER) return;
    fprintf(out, "  audio        %d wide, %d heads, %d layers, %d positions\n", (int)m->audio_width,
            (int)m->audio_heads, (int)m->audio_layers, (int)m->audio_positions);
    fprintf(out, "  text         %d wide, %d heads, %d layers, %d positions\n", (int)m->text_width,
            (int)m->text_heads, (int)m->text_layers, (int)m->text_positions);
    fprintf(out, "  mel          %d bands over %d fft bins\n", (int)m->mel_bands, (int)m->fft_bins);
    if (m->read_to < WHISPER_READ_VOCABULARY) return;
    fprintf(out, "  vocabulary   %d, %d in the file, %s\n", (int)m->n_vocab, (int)m->vocab_in_file,
            m->multilingual ? "multilingual" : "English only");
    fprintf(out, "  markers      sot %d, eot %d, no timestamps %d\n", (int)m->sot, (int)m->eot,
            (int)m->no_timestamps);
    if (m->read_to < WHISPER_READ_TENSORS) return;
    fprintf(out, "  tensors      %llu\n", (unsigned long long)m->n_tensors);
    if (m->n_missing == 0) {
        fprintf(out, "  complete     every tensor this needs is here\n");
    } else {
        // The count stops at the size of the miss table, so a file lacking more tensors than that
        // shows the limit.
        fprintf(out, "  MISSING      %u:\n", (unsigned)m->n_missing);
        for (uint32_t i = 0; i < m->n_missing && i < WHISPER_MISS_MAX; i++) fprintf(out, "    %s\n", m->misses[i]);
    }
}

// An id out of range and one without a text in the file both give an empty string, not NULL. Other
// results belong to the model and end with it.
const char *orvex_whisper_token(const whisper_model *m, int id) {
    if (!m || !m->token_text || id < 0 || id >= m->n_vocab) return "";
    const char *s = m->token_text[id];
    return s ? s : "";
}
