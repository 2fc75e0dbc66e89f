// GGUF container reader.
#include "core/gguf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Indexed by ggml_type; rows without a name are types the system cannot read.
const ggml_type_traits g_traits[GGML_TYPE_COUNT] = {
    {"f32", 1, 4},  // 0
    {"f16", 1, 2},  // 1
    {"q4_0", 32, 18},  // 2
    {"q4_1", 32, 20},  // 3
    {NULL, 0, 0},  // 4
    {NULL, 0, 0},  // 5
    {NULL, 0, 0},  // 6
    {NULL, 0, 0},  // 7
    {"q8_0", 32, 34},  // 8
    {NULL, 0, 0},  // 9
    {NULL, 0, 0},  // 10
    {NULL, 0, 0},  // 11
    {NULL, 0, 0},  // 12
    {NULL, 0, 0},  // 13
    {"q6_K", 256, 210},  // 14
    {NULL, 0, 0},  // 15
    {NULL, 0, 0},  // 16
    {NULL, 0, 0},  // 17
    {NULL, 0, 0},  // 18
    {NULL, 0, 0},  // 19
    {NULL, 0, 0},  // 20
    {NULL, 0, 0},  // 21
    {NULL, 0, 0},  // 22
    {NULL, 0, 0},  // 23
    {NULL, 0, 0},  // 24
    {NULL, 0, 0},  // 25
    {NULL, 0, 0},  // 26
    {NULL, 0, 0},  // 27
    {NULL, 0, 0},  // 28
    {NULL, 0, 0},  // 29
    {"bf16", 1, 2},  // 30
};

const char *ggml_type_name(uint32_t type) {
    // The range test must come first, as it guards the table lookup after it.
    if (type >= GGML_TYPE_COUNT || !g_traits[type].name) return "unsupported";
    return g_traits[type].name;
}

// Sizes of the scalar value types; 0 for string and array.
static uint64_t scalar_size(uint32_t t) {
    switch (t) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
    // rd_value handles strings and string arrays separately and refuses nested arrays, so it does
    // not divide by this 0.
    default: return 0;
    }
}

// A bounded little-endian cursor over the mapping.
struct cursor {
    const uint8_t *base;
    uint64_t size;
    // Never exceeds size, because every advance is checked against the bytes left; has relies on
    // this for its subtraction.
    uint64_t pos;
};

// Compares with the bytes left and not pos + n, which could wrap. With size 100 and pos 90, n = 10
// passes and 11 fails, and so does 2^64 - 1, although pos + n would wrap to 89.
static bool has(const cursor *c, uint64_t n) { return n <= c->size - c->pos; }

// Copies bytes, because values in the file need not be aligned. On failure neither out nor the
// position changes.
static bool rd(cursor *c, void *out, uint64_t n) {
    if (!has(c, n)) return false;
    memcpy(out, c->base + c->pos, n);
    c->pos += n;
    return true;
}

static bool rd_u32(cursor *c, uint32_t *v) { return rd(c, v, 4); }
static bool rd_u64(cursor *c, uint64_t *v) { return rd(c, v, 8); }

// Reads one scalar of type t into the 64-bit slot.
static bool rd_scalar(cursor *c, uint32_t t, gguf_kv *kv) {
    uint8_t b[8];
    if (!rd(c, b, scalar_size(t))) return false;
    switch (t) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_BOOL: kv->scalar.u64 = b[0]; break;
    // Signed types are sign-extended to 64 bits, so an int8 of -1 is stored as -1 and not 255.
    case GGUF_TYPE_INT8: kv->scalar.i64 = (int8_t)b[0]; break;
    case GGUF_TYPE_UINT16: { uint16_t v; memcpy(&v, b, 2); kv->scalar.u64 = v; break; }
    case GGUF_TYPE_INT16: { int16_t v; memcpy(&v, b, 2); kv->scalar.i64 = v; break; }
    case GGUF_TYPE_UINT32: { uint32_t v; memcpy(&v, b, 4); kv->scalar.u64 = v; break; }
    case GGUF_TYPE_INT32: { int32_t v; memcpy(&v, b, 4); kv->scalar.i64 = v; break; }
    // Widened to double, so readers find both float types in f64.
    case GGUF_TYPE_FLOAT32: { float v; memcpy(&v, b, 4); kv->scalar.f64 = v; break; }
    case GGUF_TYPE_UINT64: memcpy(&kv->scalar.u64, b, 8); break;
    case GGUF_TYPE_INT64: memcpy(&kv->scalar.i64, b, 8); break;
    case GGUF_TYPE_FLOAT64: memcpy(&kv->scalar.f64, b, 8); break;
    }
    return true;
}

// Reads the value of one record. Returns 0, -1 for a value cut off without
// a message, or -2 for a bad value (the caller names the key).
static int rd_value(cursor *c, gguf_kv *kv) {
    if (!rd_u32(c, &kv->type)) return -1;
    uint32_t t = kv->type;
    if (t > GGUF_TYPE_FLOAT64) return -2;
    if (t == GGUF_TYPE_STRING) {
        uint64_t len;
        if (!rd_u64(c, &len) || !has(c, len)) return -2;
        // Points into the mapping: the string has no terminating NUL, must be used with str_len,
        // and is valid only until the file is released.
        kv->str = (const char *)(c->base + c->pos);
        kv->str_len = len;
        c->pos += len;
        return 0;
    }
    if (t == GGUF_TYPE_ARRAY) {
        uint32_t et;
        uint64_t count;
        if (!rd_u32(c, &et) || !rd_u64(c, &count)) return -2;
        if (et > GGUF_TYPE_FLOAT64 || et == GGUF_TYPE_ARRAY) return -2;
        kv->arr_type = et;
        kv->arr_count = count;
        kv->arr_data = c->base + c->pos;
        if (et == GGUF_TYPE_STRING) {
            // Strings differ in length, so they are walked one by one to check them and find the
            // end of the array. An inflated count ends in failure at the end of the file, since
            // each entry takes at least its 8 length bytes.
            for (uint64_t i = 0; i < count; i++) {
                uint64_t len;
                if (!rd_u64(c, &len) || !has(c, len)) return -2;
                c->pos += len;
            }
        } else {
            uint64_t es = scalar_size(et);
            // Dividing the bytes left avoids overflow in count * es. With 10 bytes left and 4-byte
            // elements, 2 fit and 3 are refused.
            if (count > (c->size - c->pos) / es) return -2;
            c->pos += count * es;
        }
        return 0;
    }
    return rd_scalar(c, t, kv) ? 0 : -1;
}

// Names in messages come from the file: control bytes are shown as '?' so
// that a message stays one line. Only used on copies the record is about to
// free.
static void make_printable(char *s) {
    for (; *s; s++)
        if ((unsigned char)*s < 0x20 || *s == 0x7f) *s = '?';
}

static void clear(gguf_file *f) {
    memset(f, 0, sizeof *f);
    f->fd = -1;
}

// Releases whatever a record holds. A record holds a file only while it has
// a mapping, so a zeroed record (fd 0) never closes descriptor 0.
static void release(gguf_file *f) {
    if (f->kv) {
        // n_kv counts only records whose key was allocated, so this is also right after an open
        // that stopped halfway.
        for (uint64_t i = 0; i < f->n_kv; i++) free(f->kv[i].key);
        free(f->kv);
    }
    free(f->tensors);
    if (f->map) {
        munmap((void *)f->map, f->size);
        if (f->fd >= 0) close(f->fd);
    }
    // Resets the pointers too, so a second gguf_close on the same record frees nothing twice.
    clear(f);
}

// fd is passed only while the record does not yet own it. Later failures pass -1, since release
// has then closed the descriptor already.
static int fail_open(gguf_file *f, int fd) {
    release(f);
    if (fd >= 0) close(fd);
    return -1;
}

// Maps the file and reads header, key records and tensor records in file order, then resolves the
// data pointers. Returns 0, or -1 with the record cleared and all it held released. Not every
// failure prints a message: truncated records and failed allocations are silent.
int gguf_open(gguf_file *f, const char *path) {
    clear(f);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "gguf: open %s: %s\n", path, strerror(errno));
        return -1;
    }
    struct stat st;
    // 24 bytes are the fixed header: two 32-bit and two 64-bit fields. This check is why the
    // header reads below ignore their results.
    if (fstat(fd, &st) != 0 || st.st_size < 24) {
        fprintf(stderr, "gguf: %s is not a gguf file\n", path);
        return fail_open(f, fd);
    }
    uint64_t size = (uint64_t)st.st_size;
    void *map = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        fprintf(stderr, "gguf: mmap: %s\n", strerror(errno));
        return fail_open(f, fd);
    }
    // From here the record owns the descriptor and the mapping.
    f->fd = fd;
    f->map = map;
    f->size = size;

    cursor c = {(const uint8_t *)map, size, 0};
    uint32_t magic, version;
    uint64_t n_tensors, n_kv;
    rd_u32(&c, &magic);
    if (magic != 0x46554747u) {
        fprintf(stderr, "gguf: bad magic in %s\n", path);
        return fail_open(f, -1);
    }
    rd_u32(&c, &version);
    if (version != 2 && version != 3) {
        fprintf(stderr, "gguf: version %u is not supported\n", version);
        return fail_open(f, -1);
    }
    f->version = version;
    rd_u64(&c, &n_tensors);
    rd_u64(&c, &n_kv);
    // Bounds the counts before they size the two allocations.
    if (n_tensors > GGUF_MAX_COUNT || n_kv > GGUF_MAX_COUNT) {
        fprintf(stderr, "gguf: header out of range\n");
        return fail_open(f, -1);
    }
    // At least one element is requested, so NULL can only mean failure. The zero fill matters as
    // well: the nbytes of a tensor with an unreadable type stays 0.
    f->kv = (gguf_kv *)calloc(n_kv ? n_kv : 1, sizeof(gguf_kv));
    f->tensors = (gguf_tensor_info *)calloc(n_tensors ? n_tensors : 1, sizeof(gguf_tensor_info));
    if (!f->kv || !f->tensors) return fail_open(f, -1);

    for (uint64_t i = 0; i < n_kv; i++) {
        gguf_kv *kv = &f->kv[i];
        uint64_t klen;
        // A key length that fits in the rest of the file also keeps klen + 1 from wrapping.
        if (!rd_u64(&c, &klen) || !has(&c, klen)) return fail_open(f, -1);
        kv->key = (char *)malloc(klen + 1);
        if (!kv->key) return fail_open(f, -1);
        f->n_kv = i + 1;  // the key copy is now owned by the record
        memcpy(kv->key, c.base + c.pos, klen);
        kv->key[klen] = 0;
        c.pos += klen;
        int r = rd_value(&c, kv);
        // Only -2 is reported with the key's name; a value cut off (-1) fails without a message.
        if (r == -2) {
            make_printable(kv->key);
            fprintf(stderr, "gguf: bad value for key %s\n", kv->key);
            return fail_open(f, -1);
        }
        if (r < 0) return fail_open(f, -1);
    }

    f->alignment = 32;
    const gguf_kv *al = gguf_find(f, "general.alignment");
    // A zero alignment, or one of another type, is ignored and leaves 32 in force; zero would
    // otherwise be a divisor below.
    if (al && al->type == GGUF_TYPE_UINT32 && al->scalar.u64 != 0) f->alignment = al->scalar.u64;

    for (uint64_t i = 0; i < n_tensors; i++) {
        gguf_tensor_info *t = &f->tensors[i];
        uint64_t nlen;
        if (!rd_u64(&c, &nlen) || !has(&c, nlen)) return fail_open(f, -1);
        // A long name is cut to fit, but the cursor still skips all nlen bytes. gguf_tensor
        // compares with the cut form, so the full name will not find it.
        uint64_t keep = nlen < GGUF_NAME_MAX - 1 ? nlen : GGUF_NAME_MAX - 1;
        memcpy(t->name, c.base + c.pos, keep);
        t->name[keep] = 0;
        c.pos += nlen;
        if (!rd_u32(&c, &t->n_dims)) return fail_open(f, -1);
        if (t->n_dims > 4) {
            make_printable(t->name);
            fprintf(stderr, "gguf: %s has %u dims\n", t->name, t->n_dims);
            return fail_open(f, -1);
        }
        // A zero extent makes the product 0 whatever the others are, so the
        // product only overflows when no extent is zero.
        uint64_t elems = 1;
        bool wrapped = false, zero = false;
        for (uint32_t d = 0; d < 4; d++) {
            // Unused dimensions become 1, so the product, and code reading all four extents, needs
            // no special case.
            t->extent[d] = 1;
            if (d < t->n_dims && !rd_u64(&c, &t->extent[d])) return fail_open(f, -1);
            if (t->extent[d] == 0) zero = true;
            else if (elems > UINT64_MAX / t->extent[d]) wrapped = true;
            elems *= t->extent[d];
        }
        if (!rd_u32(&c, &t->type) || !rd_u64(&c, &t->offset)) return fail_open(f, -1);
        if (wrapped && !zero) {
            make_printable(t->name);
            fprintf(stderr, "gguf: %s: element count out of range\n", t->name);
            return fail_open(f, -1);
        }
        // A type without a name is not an error here: the file still opens and the tensor keeps
        // nbytes 0, so only its offset is checked at the end.
        if (t->type < GGML_TYPE_COUNT && g_traits[t->type].name) {
            const ggml_type_traits *tr = &g_traits[t->type];
            if (elems % tr->block_elems != 0) {
                make_printable(t->name);
                fprintf(stderr, "gguf: %s: %llu elements is not a multiple of the %s block\n",
                        t->name, (unsigned long long)elems, tr->name);
                return fail_open(f, -1);
            }
            uint64_t blocks = elems / tr->block_elems;
            if (blocks > UINT64_MAX / tr->block_bytes) {
                make_printable(t->name);
                fprintf(stderr, "gguf: %s: size out of range\n", t->name);
                return fail_open(f, -1);
            }
            // For example, 64 elements of q4_0 are 2 blocks of 18 bytes, 36 in all.
            t->nbytes = blocks * tr->block_bytes;
        }
        f->n_tensors = i + 1;
    }

    uint64_t start = c.pos;
    uint64_t rem = start % f->alignment;
    // The padding is compared with the bytes left before it is added, so start cannot pass the
    // end. With alignment 32, a start of 100 has remainder 4 and moves by 28 to 128.
    if (rem && f->alignment - rem > size - start) {
        fprintf(stderr, "gguf: data offset past the end of the file\n");
        return fail_open(f, -1);
    }
    if (rem) start += f->alignment - rem;
    f->data = c.base + start;
    uint64_t room = size - start;
    // This needs a second pass because the data section begins after the last tensor record, and
    // offsets count from there.
    for (uint64_t i = 0; i < n_tensors; i++) {
        gguf_tensor_info *t = &f->tensors[i];
        // The offset is tested first so that room - offset cannot wrap. With room 100, offset 90
        // allows 10 bytes.
        if (t->offset > room || t->nbytes > room - t->offset) {
            make_printable(t->name);
            fprintf(stderr, "gguf: %s runs past the end of the file\n", t->name);
            return fail_open(f, -1);
        }
        t->data = c.base + start + t->offset;
    }
    return 0;
}

void gguf_close(gguf_file *f) {
    if (!f) return;
    release(f);
}

const gguf_kv *gguf_find(const gguf_file *f, const char *key) {
    if (!f || !f->kv || !key) return NULL;
    // A linear search, so when a key occurs twice the first record wins.
    for (uint64_t i = 0; i < f->n_kv; i++)
        if (f->kv[i].key && strcmp(f->kv[i].key, key) == 0) return &f->kv[i];
    return NULL;
}

// Accepts any integer type or bool and keeps the low 32 bits: a 64-bit 2^32 + 5 gives 5, an int8
// of -1 gives 4294967295. On failure out is unchanged, so callers can preset a default.
int gguf_get_u32(const gguf_file *f, const char *key, uint32_t *out) {
    const gguf_kv *kv = gguf_find(f, key);
    if (!kv) return -1;
    switch (kv->type) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16:
    case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_BOOL: case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
        *out = (uint32_t)kv->scalar.u64;
        return 0;
    default:
        return -1;
    }
}

int gguf_get_f32(const gguf_file *f, const char *key, float *out) {
    const gguf_kv *kv = gguf_find(f, key);
    // Integer values are refused, not converted.
    if (!kv || (kv->type != GGUF_TYPE_FLOAT32 && kv->type != GGUF_TYPE_FLOAT64)) return -1;
    *out = (float)kv->scalar.f64;
    return 0;
}

int gguf_get_str(const gguf_file *f, const char *key, char *buf, size_t cap) {
    const gguf_kv *kv = gguf_find(f, key);
    // A cap of 0 is refused because cap - 1 would wrap and there is no room for the NUL.
    if (!kv || kv->type != GGUF_TYPE_STRING || cap == 0) return -1;
    // A longer string is cut without an error: with cap 8, 7 bytes and the NUL are stored and 0 is
    // returned.
    uint64_t n = kv->str_len < cap - 1 ? kv->str_len : cap - 1;
    memcpy(buf, kv->str, n);
    buf[n] = 0;
    return 0;
}

const gguf_tensor_info *gguf_tensor(const gguf_file *f, const char *name) {
    if (!f || !f->tensors || !name) return NULL;
    // Also linear with the first match winning; the pointer returned leads into the record's own
    // array and dies with gguf_close.
    for (uint64_t i = 0; i < f->n_tensors; i++)
        if (strcmp(f->tensors[i].name, name) == 0) return &f->tensors[i];
    return NULL;
}
