// The weight cache: one file per model holding the quantised codes, scales
// and row sums of every tensor in the order they were built, behind a
// header that names the quantiser's settings and a stamp of the model. A
// later run with the same model and settings reads the records instead of
// quantising. Also the bounded reader the side files go through.
//
// File layout (little-endian, no padding):
//   header (88 bytes): "OVKQ", u32 1, u32 3, u32 weight bits (4 or 8),
//     u64 group width | NPU_WC_ flag bits, 64-byte zero-filled stamp;
//   per tensor: 80-byte zero-filled name, u64 rows, u64 K, u64 groups per
//     row, rows x stride codes, rows x groups f32 scales, rows i32 row sums.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "npu/npuquant.h"
#include "npu/npuquant_internal.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "cache records are written as the memory image of little-endian arrays");

#define WC_PATH_MAX 512
#define WC_STAMP_MAX 64
#define WC_RECORD_HEAD 104

// The process's one cache choice and the file acting on it.
struct npu_wcache {
    FILE *f;              // open cache file, or NULL
    int writing;          // 1 while f is being written, 0 while it is read
    int tried;            // the current choice has been acted on
    int handed;           // a path from orvex_wcache_use is in force
    int path_long;        // the handed path did not fit its field
    int stamp_long;       // the handed stamp did not fit its field
    char path[WC_PATH_MAX];
    char stamp[WC_STAMP_MAX];
};

static npu_wcache g_wcache;
// Builds that keep out of the cache altogether (orvex_wcache_bypass).
static int g_bypass;

uint64_t npu_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

void npu_put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

int npu_mul_u64(uint64_t n, uint64_t m, uint64_t *out) {
    uint64_t r;
    if (__builtin_mul_overflow(n, m, &r)) return -1;
    *out = r;
    return 0;
}

// Copies text into a field of cap bytes; 1 when it had to be cut.
static int copy_field(char *dst, size_t cap, const char *src) {
    if (!src) src = "";
    size_t n = strlen(src);
    int cut = n >= cap;
    if (cut) n = cap - 1;
    memcpy(dst, src, n);
    memset(dst + n, 0, cap - n);
    return cut;
}

// ---- side files ----

int npu_side_open(npu_side_file *s, const char *path) {
    s->f = nullptr;
    s->size = 0;
    s->pos = 0;
    if (!path || !*path) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close(fd);
        return -1;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return -1;
    }
    s->f = f;
    s->size = (uint64_t)st.st_size;
    return 0;
}

void npu_side_close(npu_side_file *s) {
    if (s->f) fclose(s->f);
    s->f = nullptr;
}

uint64_t npu_side_left(const npu_side_file *s) { return s->pos < s->size ? s->size - s->pos : 0; }

int npu_side_read(npu_side_file *s, void *dst, uint64_t n) {
    if (!s->f || n > npu_side_left(s)) return -1;
    if (n == 0) return 0;
    size_t got = fread(dst, 1, (size_t)n, s->f);
    s->pos += got;
    return got == n ? 0 : -1;
}

int npu_side_skip(npu_side_file *s, uint64_t n) {
    if (!s->f || n > npu_side_left(s)) return -1;
    if (n == 0) return 0;
    if (fseeko(s->f, (off_t)(s->pos + n), SEEK_SET) != 0) return -1;
    s->pos += n;
    return 0;
}

int npu_side_u64(npu_side_file *s, uint64_t *v) {
    uint8_t b[8];
    if (npu_side_read(s, b, 8) != 0) return -1;
    *v = npu_le64(b);
    return 0;
}

// ---- the cache ----

static void wcache_close(void) {
    if (!g_wcache.f) return;
    int bad = fclose(g_wcache.f) != 0;
    g_wcache.f = nullptr;
    if (bad && g_wcache.writing) {
        fprintf(stderr, "orvex: the weight cache could not be written; removing it\n");
        unlink(g_wcache.path);
    }
    g_wcache.writing = 0;
}

void orvex_wcache_use(const char *path, const char *stamp) {
    wcache_close();
    g_wcache.writing = 0;
    g_wcache.tried = 0;
    g_wcache.handed = path != nullptr;
    g_wcache.path_long = copy_field(g_wcache.path, sizeof g_wcache.path, path);
    g_wcache.stamp_long = copy_field(g_wcache.stamp, sizeof g_wcache.stamp, stamp);
}

int orvex_wcache_bypass(int on) {
    const int was = g_bypass;
    g_bypass = on != 0;
    return was;
}

static void wcache_header(uint8_t *h, uint32_t bits, uint64_t flags, const char *stamp) {
    memset(h, 0, NPU_WCACHE_HEADER);
    memcpy(h, "OVKQ", 4);
    put_le32(h + 4, 1);
    put_le32(h + 8, 3);
    put_le32(h + 12, bits);
    npu_put_le64(h + 16, flags);
    copy_field((char *)h + 24, 64, stamp);
}

// Opens path for reading when it is a regular file (never waiting on a
// pipe); NULL otherwise.
static FILE *open_read(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

// Creates or truncates path for writing when it is (or becomes) a regular
// file; NULL otherwise.
static FILE *open_write(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "wb");
    if (!f) close(fd);
    return f;
}

// Acts on the current cache choice once: opens the file for reading when
// its header matches this build's settings, else starts writing it anew.
static void wcache_act(const npu_tensor *t, uint64_t flags) {
    if (g_wcache.tried) return;
    g_wcache.tried = 1;
    if (!g_wcache.handed) {
        const char *p = getenv("ORVEX_NPU_CACHE");
        const char *s = getenv("ORVEX_NPU_CACHE_STAMP");
        if (!p) return;
        g_wcache.path_long = copy_field(g_wcache.path, sizeof g_wcache.path, p);
        g_wcache.stamp_long = copy_field(g_wcache.stamp, sizeof g_wcache.stamp, s);
    }
    if (!g_wcache.path[0]) return;
    if (getenv("ORVEX_NPU_INT8_LAYERS") || getenv("ORVEX_NPU_W4_ONLY")) {
        fprintf(stderr,
                "orvex: the weight cache is off -- this model mixes widths and the cache header "
                "describes one\n");
        return;
    }
    // A cut path would name another file and a cut stamp might match
    // another model: no cache rather than either.
    if (g_wcache.path_long) {
        fprintf(stderr, "orvex: weight cache path longer than %d bytes, not using a cache\n",
                WC_PATH_MAX - 1);
        return;
    }
    if (g_wcache.stamp_long) {
        fprintf(stderr, "orvex: weight cache stamp longer than %d bytes, not using a cache\n",
                WC_STAMP_MAX - 1);
        return;
    }
    uint64_t group = t->int4 ? t->group : t->k;
    if (group > NPU_WC_GROUP_MASK) return;
    uint8_t want[NPU_WCACHE_HEADER];
    wcache_header(want, t->int4 ? 4 : 8, group | flags, g_wcache.stamp);

    FILE *f = open_read(g_wcache.path);
    if (f) {
        uint8_t have[NPU_WCACHE_HEADER];
        size_t got = fread(have, 1, sizeof have, f);
        if (got == sizeof have && !memcmp(have, want, sizeof have)) {
            fprintf(stderr, "orvex: weight cache %s, reading\n", g_wcache.path);
            g_wcache.f = f;
            g_wcache.writing = 0;
            return;
        }
        fclose(f);
        fprintf(stderr,
                "orvex: weight cache %s does not match this model or this quantiser, rebuilding\n",
                g_wcache.path);
    }
    f = open_write(g_wcache.path);
    if (!f) {
        fprintf(stderr, "orvex: cannot write the weight cache %s\n", g_wcache.path);
        return;
    }
    if (fwrite(want, 1, sizeof want, f) != sizeof want || fflush(f) != 0) {
        fclose(f);
        unlink(g_wcache.path);
        return;
    }
    g_wcache.f = f;
    g_wcache.writing = 1;
    fprintf(stderr, "orvex: weight cache %s, writing\n", g_wcache.path);
}

static void out_of_step(const npu_tensor *t) {
    fprintf(stderr, "orvex: weight cache is out of step at %s, ignoring the rest of it\n",
            t->name);
    fclose(g_wcache.f);
    g_wcache.f = nullptr;
    g_wcache.writing = 0;
}

// Bytes left in the open cache file after the current position.
static uint64_t wcache_left(void) {
    struct stat st;
    off_t at = ftello(g_wcache.f);
    if (at < 0 || fstat(fileno(g_wcache.f), &st) != 0 || st.st_size < at) return 0;
    return (uint64_t)(st.st_size - at);
}

// Codes that the quantiser could have written: 8-bit codes in -127..127,
// the pad nibble of an odd K zero, and each row sum equal to its codes'.
static int record_sound(const npu_tensor *t) {
    const uint64_t stride = npu_q_stride_t(t);
    for (uint64_t r = 0; r < t->rows; r++) {
        const int8_t *row = t->codes + r * stride;
        int64_t sum = 0;
        if (t->int4) {
            for (uint64_t c = 0; c < t->k; c++) {
                uint8_t b = (uint8_t)row[c / 2];
                sum += (c & 1) ? (int8_t)b >> 4 : (int8_t)(uint8_t)(b << 4) >> 4;
            }
            if ((t->k & 1) && ((uint8_t)row[stride - 1] >> 4) != 0) return 0;
        } else {
            for (uint64_t c = 0; c < t->k; c++) {
                if (row[c] == -128) return 0;
                sum += row[c];
            }
        }
        if ((int32_t)sum != t->row_sums[r]) return 0;
    }
    return 1;
}

int npu_wcache_read(npu_tensor *t, uint64_t flags) {
    if (g_bypass) return 0;
    wcache_act(t, flags);
    if (!g_wcache.f || g_wcache.writing) return 0;
    uint8_t head[WC_RECORD_HEAD];
    if (fread(head, 1, sizeof head, g_wcache.f) != sizeof head) return 0;
    const uint64_t groups = npu_q_groups(t);
    if (strncmp((const char *)head, t->name, 80) != 0 || npu_le64(head + 80) != t->rows ||
        npu_le64(head + 88) != t->k || npu_le64(head + 96) != groups) {
        out_of_step(t);
        return 0;
    }
    // The shape matches the tensor's, whose arrays were allocated for it,
    // so these products do not wrap.
    const uint64_t ncodes = t->rows * npu_q_stride_t(t);
    const uint64_t nscales = t->rows * groups * 4;
    const uint64_t nsums = t->rows * 4;
    if (ncodes + nscales + nsums > wcache_left()) return 0;
    if (fread(t->codes, 1, ncodes, g_wcache.f) != ncodes ||
        fread(t->scales, 1, nscales, g_wcache.f) != nscales ||
        fread(t->row_sums, 1, nsums, g_wcache.f) != nsums)
        return 0;
    if (!record_sound(t)) {
        out_of_step(t);
        return 0;
    }
    return 1;
}

void npu_wcache_append(const npu_tensor *t) {
    if (g_bypass || !g_wcache.f || !g_wcache.writing) return;
    uint8_t head[WC_RECORD_HEAD];
    const uint64_t groups = npu_q_groups(t);
    copy_field((char *)head, 80, t->name);
    npu_put_le64(head + 80, t->rows);
    npu_put_le64(head + 88, t->k);
    npu_put_le64(head + 96, groups);
    const uint64_t ncodes = t->rows * npu_q_stride_t(t);
    const uint64_t nscales = t->rows * groups * 4;
    const uint64_t nsums = t->rows * 4;
    FILE *f = g_wcache.f;
    // Each record is flushed as it is written so that a full disk or a
    // file-size limit shows here, not later at a close nobody checks.
    int ok = fwrite(head, 1, sizeof head, f) == sizeof head &&
             fwrite(t->codes, 1, ncodes, f) == ncodes &&
             fwrite(t->scales, 1, nscales, f) == nscales &&
             fwrite(t->row_sums, 1, nsums, f) == nsums && fflush(f) == 0;
    if (ok) return;
    fprintf(stderr, "orvex: the weight cache could not be written; removing it\n");
    fclose(f);
    g_wcache.f = nullptr;
    g_wcache.writing = 0;
    unlink(g_wcache.path);
}
