// The register command stream of one matmul task, and the developer hooks
// that replace, merge into or override it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "npu/job.h"
#include "npu/regcmd.h"

// ---------------------------------------------------------------------------
// Command words

// The emitter's state while one stream is written. count = capacity + 1
// marks an overflow.
struct orvex_regstream {
    uint64_t *words;
    uint64_t capacity;
    uint64_t count;
};

static uint64_t make_word(uint32_t unit, uint32_t reg, uint32_t value) {
    return (uint64_t)(unit & 0xffff) << 48 | (uint64_t)value << 16 | (reg & 0xffff);
}

static uint32_t word_reg(uint64_t w) { return (uint32_t)(w & 0xffff); }
static uint32_t word_unit(uint64_t w) { return (uint32_t)(w >> 48); }

static uint64_t with_value(uint64_t w, uint32_t value) {
    return (w & ~(0xffffffffull << 16)) | (uint64_t)value << 16;
}

// Register addresses that carry a task's own addresses.
enum {
    REG_IN_ADDR = 0x1088,
    REG_W_ADDR = 0x1110,
    REG_OUT_ADDR = 0x4018,
    REG_COEF_ADDR = 0x5020,
    REG_COEF_END = 0x5024,
    REG_CNA_ENABLE = 0x1008,
};

static const uint32_t ENABLE = 0x1d;

// The coefficient table's closing word: after ceil(n / 8) blocks of 64 bytes
// and the 8 x ceil(n / 8) scale halves.
static uint32_t coef_end_addr(const orvex_mm_desc *d) {
    uint64_t n = d->shape.n;
    return (uint32_t)(d->coef_addr + ((n + 7) / 8 * 8) * 2 + (n + 7) / 8 * 64);
}

// ---------------------------------------------------------------------------
// Switches

static const char *sw(const char *name) { return orvex_job_env(name); }

static bool sw_present(const char *name) { return sw(name) != nullptr; }

// strtoul with any base when set, else `def`; the low 32 bits.
static uint32_t sw_u32(const char *name, uint32_t def) {
    const char *v = sw(name);
    return v ? (uint32_t)strtoul(v, nullptr, 0) : def;
}

static bool sw_equals(const char *name, const char *text) {
    const char *v = sw(name);
    return v && strcmp(v, text) == 0;
}

int32_t orvex_cbuf_window(void) {
    const char *v = sw("ORVEX_CBUF_WINDOW");
    return v ? (int32_t)strtol(v, nullptr, 10) : 0;
}

int32_t orvex_m_axis_wide_for(int32_t dflt) {
    const char *v = sw("ORVEX_M_AXIS");
    if (v && (v[0] == 'H' || v[0] == 'h')) return 0;
    if (v && (v[0] == 'W' || v[0] == 'w')) return 1;
    return dflt;
}

int32_t orvex_w4_paired(const orvex_mm_shape *shape) {
    return shape && shape->wtype == 1 && sw_present("ORVEX_W4_PAIRED") ? 1 : 0;
}

// ---------------------------------------------------------------------------
// ORVEX_OVERRIDE: register=value entries (strtoul base 0 both), separated by
// runs of commas and spaces. The first malformed entry or other separator
// ends the list; later matches win.

static uint32_t override_value(uint32_t reg, uint32_t value) {
    const char *p = sw("ORVEX_OVERRIDE");
    if (!p) return value;
    for (;;) {
        while (*p == ',' || *p == ' ') p++;
        if (!*p) break;
        char *end;
        unsigned long r = strtoul(p, &end, 0);
        if (end == p || *end != '=') break;
        p = end + 1;
        unsigned long v = strtoul(p, &end, 0);
        if (end == p) break;
        if (r == reg) value = (uint32_t)v;
        p = end;
        if (*p && *p != ',' && *p != ' ') break;
    }
    return value;
}

static void emit(orvex_regstream *rs, uint32_t unit, uint32_t reg, uint32_t value) {
    if (rs->count < rs->capacity) {
        rs->words[rs->count] = make_word(unit, reg, override_value(reg, value));
        rs->count++;
    } else {
        rs->count = rs->capacity + 1;
    }
}

// ---------------------------------------------------------------------------
// Reference streams

static uint64_t load_le64(const uint8_t *b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | b[i];
    return v;
}

// Reads up to `max` whole words of the file `path`, the reference named by
// the switch `var`. A file that cannot be opened or holds no whole word ends
// the process with exit status 2.
static uint64_t read_reference(const char *var, const char *path, uint64_t *dst, uint64_t max) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "%s: cannot open %s\n", var, path);
        exit(2);
    }
    uint64_t n = 0;
    uint8_t b[8];
    while (n < max && fread(b, 1, 8, f) == 8) dst[n++] = load_le64(b);
    fclose(f);
    if (n == 0) {
        fprintf(stderr, "%s: %s is empty\n", var, path);
        exit(2);
    }
    return n;
}

// The reference stream of ORVEX_VENDOR_STREAM in place of the built one:
// the number of words read into `words` (at most `cap`, cap > 0), with the
// enable trailer when ORVEX_VENDOR_TRAILER is set and it fits; 0 when the
// variable is unset.
static uint64_t vendor_stream_load(uint64_t *words, uint64_t cap) {
    const char *path = sw("ORVEX_VENDOR_STREAM");
    if (!path) return 0;
    uint64_t n = read_reference("ORVEX_VENDOR_STREAM", path, words, cap);
    printf("REGISTER STREAM: the vendor's own, %zu entries from %s\n", (size_t)n, path);
    if (sw_present("ORVEX_VENDOR_TRAILER") && n + 3 <= cap) {
        words[n++] = make_word(ORVEX_UNIT_CNA, 0x1008, ENABLE);
        words[n++] = make_word(ORVEX_UNIT_CORE, 0x3008, ENABLE);
        words[n++] = make_word(ORVEX_UNIT_DPU, 0x4008, ENABLE);
        printf("  + the 0x1d enable trailer, three units\n");
    }
    return n;
}

// Gives a reference stream this task's operand and coefficient addresses
// (matched by register alone, whatever the unit).
static void patch_task_addresses(uint64_t *words, uint64_t count, const orvex_mm_desc *d) {
    for (uint64_t i = 0; i < count; i++) {
        switch (word_reg(words[i])) {
        case REG_IN_ADDR: words[i] = with_value(words[i], d->in_addr); break;
        case REG_W_ADDR: words[i] = with_value(words[i], d->w_addr); break;
        case REG_OUT_ADDR: words[i] = with_value(words[i], d->out_addr); break;
        case REG_COEF_ADDR: words[i] = with_value(words[i], d->coef_addr); break;
        case REG_COEF_END: words[i] = with_value(words[i], coef_end_addr(d)); break;
        default: break;
        }
    }
}

static bool is_address_reg(uint32_t reg) {
    return reg == REG_IN_ADDR || reg == REG_W_ADDR || reg == REG_OUT_ADDR || reg == REG_COEF_ADDR ||
           reg == REG_COEF_END;
}

#define MERGE_MAX_WORDS 512

// Merges the registers of the ORVEX_VENDOR_MERGE reference into the stream
// of `count` words: a register the stream holds takes the reference word
// whole (its first occurrence); a new one is inserted ahead of the CNA enable
// word while the stream has room. The task's addresses stay. Returns the new
// count; `count` when the variable is unset.
static uint64_t merge_vendor_values(uint64_t *words, uint64_t count, uint64_t cap) {
    const char *path = sw("ORVEX_VENDOR_MERGE");
    if (!path) return count;
    uint64_t ref[MERGE_MAX_WORDS];
    uint64_t nref = read_reference("ORVEX_VENDOR_MERGE", path, ref, MERGE_MAX_WORDS);

    uint64_t at = count;
    for (uint64_t i = 0; i < count; i++) {
        if (word_reg(words[i]) == REG_CNA_ENABLE) {
            at = i;
            break;
        }
    }
    const char *units = sw("ORVEX_MERGE_UNITS");
    if (units) printf("MERGE: units %s only\n", units);

    size_t applied = 0, inserted = 0;
    for (uint64_t j = 0; j < nref; j++) {
        uint64_t w = ref[j];
        uint32_t reg = word_reg(w);
        if (units && !strchr(units, '0' + (int)(reg >> 12))) continue;
        if (is_address_reg(reg)) continue;
        uint64_t i = 0;
        while (i < count && word_reg(words[i]) != reg) i++;
        if (i < count) {
            if (words[i] != w) applied++;
            words[i] = w;
        } else if (count < cap) {
            memmove(words + at + 1, words + at, (size_t)(count - at) * sizeof *words);
            words[at++] = w;
            count++;
            inserted++;
        }
    }
    printf("MERGE: %zu vendor values applied, %zu registers inserted, %zu entries out\n", applied, inserted,
           (size_t)count);
    return count;
}

int32_t orvex_vendor_stream_shape(uint32_t *out_k, uint32_t *out_n, uint64_t *out_wbytes) {
    const char *path = sw("ORVEX_VENDOR_STREAM");
    if (!path) return 0;
    uint64_t ref[MERGE_MAX_WORDS];
    uint64_t n = read_reference("ORVEX_VENDOR_STREAM", path, ref, MERGE_MAX_WORDS);
    uint32_t k = 0, n2 = 0, wb = 0;
    for (uint64_t i = 0; i < n; i++) {
        uint32_t v = (uint32_t)(ref[i] >> 16);
        switch (word_reg(ref[i])) {
        case 0x1028: k = v; break;
        case 0x1024: n2 = v; break;
        case 0x101c: wb = v; break;
        default: break;
        }
    }
    if (out_k) *out_k = 1 + (k & 0xffff);
    if (out_n) *out_n = 1 + (n2 & 0xffff);
    if (out_wbytes) *out_wbytes = wb;
    return 1;
}

int32_t orvex_patch_weight_addr(uint64_t *words, uint64_t count, uint32_t addr) {
    if (!words) return 0;
    int32_t done = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (word_unit(words[i]) == ORVEX_UNIT_CNA && word_reg(words[i]) == REG_W_ADDR) {
            words[i] = with_value(words[i], addr);
            if (done < INT32_MAX) done++;
        }
    }
    return done;
}

// ---------------------------------------------------------------------------
// The stream

// Requantisation of the output stage: the ratio as a 15-bit mantissa
// (0x4000 | 14 fraction bits, rounded half up) and a right shift.
static void requant(float ratio, uint32_t *mant, uint32_t *shift) {
    uint32_t r;
    memcpy(&r, &ratio, 4);
    uint32_t e = r >> 23;
    uint32_t f = (r >> 9) & 0x3fff;
    if (r & 0x100) f++;
    if (f == 0x4000) {  // the rounding carried into the next power of two
        *mant = 0x4000;
        *shift = 0x8c - e;
    } else {
        *mant = f | 0x4000;
        *shift = 0x8d - e;
    }
}

// Largest value of a 16-bit register field.
static const uint64_t FIELD16 = 0xffff;

uint64_t orvex_emit_job(const orvex_mm_desc *desc, uint64_t *words, uint64_t cap) {
    if (!desc || !words || cap == 0) return 0;

    if (sw_present("ORVEX_VENDOR_STREAM")) {
        uint64_t n = vendor_stream_load(words, cap);
        patch_task_addresses(words, n, desc);
        return n;
    }

    const orvex_mm_shape *s = &desc->shape;
    const uint32_t m = s->m, k = s->k, n = s->n, wt = s->wtype;
    if (m == 0 || k == 0 || n == 0 || wt > 2 || s->atype > 2) return 0;

    // Quantities of the shape.
    const uint64_t keff = orvex_k_eff(s);
    const uint64_t E = orvex_entries_per_row(s);
    const uint64_t WB = orvex_weight_bytes(s);
    const uint64_t N2 = ((uint64_t)n + 1) & ~(uint64_t)1;
    const uint64_t PK = WB / N2;
    const bool wide = m >= 2 && orvex_m_axis_wide_for(wt == 1) != 0;
    const uint64_t H = wide ? 1 : m;
    const uint64_t W = wide ? m : 1;
    const uint64_t Ep = wide ? E * m : E;
    const bool big = Ep > 4096;
    const uint64_t pitch = wt == 1 || wt == 2 ? PK : 2 * PK;

    // Switches, read in one order for every stream.
    long bank_sw = 7;
    if (const char *v = sw("ORVEX_CBUF_W1_BANK")) bank_sw = strtol(v, nullptr, 10);
    const uint32_t w0_end = sw_u32("ORVEX_CBUF_W0_END", 7);
    const uint32_t w0_data = sw_u32("ORVEX_CBUF_W0_DATA", 0x1000);
    const bool geom = sw_equals("ORVEX_FP16_WINDOW", "geom");
    const char *cna_1098 = sw("ORVEX_CNA_1098");
    const uint32_t wide8 = sw_u32("ORVEX_WIDE8", 0);
    const bool no_dpu = sw_present("ORVEX_W4_NO_DPU");
    const uint32_t F = sw_u32("ORVEX_W4_F16DPU", 0);
    const uint32_t rdma_mask = sw_u32("ORVEX_W4_RDMA_MASK", 0);
    const bool bitpat_sw = sw_present("ORVEX_W4_BITPAT");
    const bool paired_sw = sw_present("ORVEX_W4_PAIRED");
    const bool H301 = sw_equals("ORVEX_W4_301C", "high");
    const char *out_off = sw("ORVEX_OUT_OFF");
    const char *dpu_4030 = sw("ORVEX_DPU_4030");
    const char *dpu_4038 = sw("ORVEX_DPU_4038");
    const uint32_t dpu_406c = sw_u32("ORVEX_DPU_406C", 0x80000000u);
    const uint32_t dpu_4070 = sw_u32("ORVEX_DPU_4070", 0x7fffffffu);
    const char *dpu_40b8 = sw("ORVEX_DPU_40B8");

    const bool BITPAT = wt == 1 && bitpat_sw;
    const bool PAIRED = wt == 1 && paired_sw;

    // Values that do not fit their register fields: CNA 0x1028 carries
    // K_eff - 1 and E' x H in 16 bits each, CNA 0x102c W - 1 and H - 1,
    // CNA 0x1044 W itself, CNA 0x1030 the weight pitch and DPU 0x4030 n - 1
    // (2n - 1 when paired) in their upper halves. Within these limits the
    // weight bytes stay below 2^32.
    if (keff > 65536 || n > 65536 || W > FIELD16 || H > 65536 || Ep * H > FIELD16) return 0;
    if (pitch > FIELD16) return 0;
    if (PAIRED && 2ull * n - 1 > FIELD16) return 0;

    const bool cw = desc->cbuf_window == 1;
    const uint32_t bank = bank_sw >= 1 && bank_sw <= 13 ? (uint32_t)bank_sw : 7;
    const uint32_t V38 = cw ? (bank + 7 < 14 ? bank + 7 : 14) | 0x100 : (w0_end >= 1 && w0_end <= 14 ? w0_end : 7);
    const uint32_t D40 = cw ? (bank * 0x400) | (bank * 0x400 + 0x1000) << 16
                            : (w0_data >= 1 && w0_data <= 0x3000 ? w0_data : 0x1000) << 16;
    const bool flat = wt == 2 && !geom;
    const bool flat1 = flat || (F & 1);
    const uint32_t S = wt == 0 ? (desc->wide_out ? 0x3f : wide8 & 0x3f) : (no_dpu ? 0 : 0x3f);
    const uint32_t R = wt == 1 ? rdma_mask & 0xf : 0;
    const uint32_t OFF = out_off ? (uint32_t)strtol(out_off, nullptr, 0) : (uint32_t)desc->out_zero - 128u;
    uint32_t mant, shift;
    requant((desc->in_scale * desc->w_scale) / desc->out_scale, &mant, &shift);

    // All register arithmetic below is unsigned 32-bit.
    const uint32_t k32 = (uint32_t)keff, m1 = m - 1, n1 = n - 1;
    const uint32_t w = (uint32_t)W, h = (uint32_t)H, e = (uint32_t)Ep;
    const uint32_t wb = (uint32_t)WB, pk = (uint32_t)PK;

    orvex_regstream rs = {words, cap, 0};
    orvex_regstream *r = &rs;
    const uint32_t CNA = ORVEX_UNIT_CNA, CORE = ORVEX_UNIT_CORE, DPU = ORVEX_UNIT_DPU, RDMA = ORVEX_UNIT_RDMA;

    emit(r, CNA, 0x1004, 0xe);
    emit(r, CORE, 0x3004, 0xe);
    emit(r, CNA, 0x1038, V38);
    emit(r, DPU, 0x4004, 0xe);
    emit(r, RDMA, 0x5004, 0xe);

    // CNA: input, weights and the convolution buffer.
    emit(r, CNA, 0x100c,
         (wt == 1 ? 0x600120u : wt == 2 ? 0x200120u : 0u) + (orvex_effective_adtype(s) == 2 ? 1u << 29 : 0u));
    emit(r, CNA, 0x1010, 0xfff);
    emit(r, CNA, 0x1014, 9);
    emit(r, CNA, 0x1018, 0x40000404u + (cw ? bank : 0) + (big ? 0x101 : 0));
    emit(r, CNA, 0x101c, wb);
    emit(r, CNA, 0x1020, pk);
    emit(r, CNA, 0x1024, (uint32_t)N2 - 1);
    emit(r, CNA, 0x1028, (k32 - 1) | (e * h) << 16);
    emit(r, CNA, 0x102c, (w - 1) << 16 | (h - 1));
    emit(r, CNA, 0x1030, (w - 1) | (uint32_t)pitch << 16);
    emit(r, CNA, 0x1034, w * h - 1);
    emit(r, CNA, 0x1038, V38);
    emit(r, CNA, 0x103c, (cw ? bank * 0x400 : 0) | e << 16);
    emit(r, CNA, 0x1040, D40 + (big ? 0x4000000u : 0));
    emit(r, CNA, 0x1044, e | w << 16);
    emit(r, CNA, 0x1048, 0xb);
    emit(r, CNA, 0x104c, 0x10001);
    emit(r, CNA, 0x1050, 0x10001);
    for (uint32_t a = 0x1054; a <= 0x1074; a += 4) emit(r, CNA, a, 0);
    emit(r, CNA, 0x1078, (w - 1) << 16 | (h - 1));
    emit(r, CNA, 0x107c, k32 - 1);
    emit(r, CNA, 0x1080, 0);
    emit(r, CNA, 0x1084, 0);
    emit(r, CNA, REG_IN_ADDR, desc->in_addr);
    emit(r, CNA, 0x108c, 0xf000f);
    emit(r, CNA, 0x1090, wt == 2 ? k >> 3 : w * 4);
    emit(r, CNA, 0x1094, flat ? 1 : w * h);
    emit(r, CNA, 0x1098, cna_1098 ? (uint32_t)strtoul(cna_1098, nullptr, 0) : (w * h + 3) & ~3u);
    emit(r, CNA, 0x109c, 0);
    emit(r, CNA, 0x1100, 0);
    emit(r, CNA, 0x1104, 0);
    emit(r, CNA, REG_W_ADDR, desc->w_addr);
    emit(r, CNA, 0x1140, 0);
    emit(r, CNA, 0x1144, 0);
    emit(r, CNA, 0x118c, flat ? 0 : wide ? (w - 1) | (w - 1) << 16 : (w - 1) << 16 | (h - 1));

    if (wt == 1 || wt == 2) {
        emit(r, ORVEX_UNIT_0401, 0x2810, 0);
        emit(r, ORVEX_UNIT_0401, 0x2814, 0);
        emit(r, ORVEX_UNIT_0401, 0x2818, cw ? bank << 26 : 0);
        emit(r, ORVEX_UNIT_0401, 0x281c, 0);
        emit(r, ORVEX_UNIT_0401, 0x2820, cw ? bank << 3 : 0);
    }

    // CORE: the output geometry.
    emit(r, CORE, 0x3018, (wt == 1 && !BITPAT) || wt == 2 ? 0x10000200u : 0x10000001u);
    emit(r, CORE, 0x301c,
         wide ? (w - 1) | (h - 1) << 16 : (wt == 1 && !BITPAT && !H301) ? m1 : m1 << 16);
    uint32_t v3020 = n1;
    if (BITPAT) v3020 = PAIRED ? 2 * n - 1 : n > 8 ? ((n + 15) & ~15u) * 2 - 17 : n1;
    emit(r, CORE, 0x3020, v3020);
    emit(r, CORE, 0x3024, 0);

    // DPU: the output stage.
    emit(r, DPU, 0x400c, 0x40000004);
    emit(r, DPU, 0x4010, S & 1 ? 0xa0000002u : 0);
    emit(r, DPU, 0x4014, 0);
    emit(r, DPU, REG_OUT_ADDR, desc->out_addr);
    emit(r, DPU, 0x401c, flat1 ? 1 : w * h);
    emit(r, DPU, 0x4020, flat1 ? 0 : w - 1);
    emit(r, DPU, 0x4024, wide ? h - 1 : m1);
    emit(r, DPU, 0x4028, wt == 2 || (F & 2) ? (n >> 2) - 1 : 0);
    emit(r, DPU, 0x402c, n1);
    emit(r, DPU, 0x4030,
         (PAIRED ? 2 * n - 1 : n1) << 16 |
             (dpu_4030 ? (uint32_t)strtoul(dpu_4030, nullptr, 0) : S & 2 ? 0x310u : 0x710u));
    emit(r, DPU, 0x4034, wide ? (w - 1) | (h - 1) << 16 : m1 << 16);
    emit(r, DPU, 0x4038, dpu_4038 ? (uint32_t)strtoul(dpu_4038, nullptr, 0) : S & 4 ? 0x53u : 0x120080u);
    emit(r, DPU, 0x403c, 0);
    emit(r, DPU, 0x4044, S & 8 ? 2 : 1);
    emit(r, DPU, 0x4048, 0x80000000u);
    emit(r, DPU, 0x404c, 0x7fffffff);
    emit(r, DPU, 0x4050, S & 16 ? 0x23333u : 0x80011111u);
    emit(r, DPU, 0x4058, 0x80000000u);
    emit(r, DPU, 0x405c, 0x7fffffff);
    emit(r, DPU, 0x4060, 0x903);
    emit(r, DPU, 0x406c, dpu_406c);
    emit(r, DPU, 0x4070, dpu_4070);
    emit(r, DPU, 0x4074, 0x80000000u);
    emit(r, DPU, 0x4078, 0x7fffffff);
    emit(r, DPU, 0x407c, 0x10041c1);
    emit(r, DPU, 0x4080, 0);
    emit(r, DPU, 0x4084, 1);
    emit(r, DPU, 0x4088, 0x80000000u);
    emit(r, DPU, 0x408c, 0x7fffffff);
    emit(r, DPU, 0x4090, 0);
    emit(r, DPU, 0x4094, 0);
    emit(r, DPU, 0x409c, 0);
    emit(r, DPU, 0x40a4, 0x80000000u);
    emit(r, DPU, 0x40a8, 0x7fffffff);
    emit(r, DPU, 0x40ac, S & 32 ? 0 : OFF);
    emit(r, DPU, 0x40b0, S & 32 ? 1 : mant);
    emit(r, DPU, 0x40b4, S & 32 ? 0 : shift);
    uint32_t v40b8;
    if (dpu_40b8) v40b8 = (uint32_t)strtoul(dpu_40b8, nullptr, 0);
    else if (wt == 2) v40b8 = (n >> 2) + 3 - ((n * m) >> 2);  // wraps below zero for m >= 2
    else if (desc->wide_out || PAIRED) v40b8 = 3 * m;
    else v40b8 = m;
    emit(r, DPU, 0x40b8, v40b8);
    emit(r, DPU, 0x40bc, 0);
    emit(r, DPU, 0x40c0, 0x4440100);
    emit(r, DPU, 0x40c8, 0);
    emit(r, DPU, 0x40cc, 0);
    emit(r, DPU, 0x40d0, 0x40ffff);
    for (uint32_t a = 0x4100; a <= 0x4120; a += 4) emit(r, DPU, a, 0);
    emit(r, DPU, 0x4130, 0);
    for (uint32_t a = 0x4140; a <= 0x4154; a += 4) emit(r, DPU, a, 0);
    emit(r, DPU, 0x4160, 0);
    emit(r, DPU, 0x4170, 0);
    emit(r, DPU, 0x4174, 0);
    for (uint32_t a = 0x4184; a <= 0x4194; a += 4) emit(r, DPU, a, 0);

    // RDMA: the coefficient table.
    emit(r, RDMA, 0x500c, 0);
    emit(r, RDMA, 0x5010, m1);
    emit(r, RDMA, 0x5014, n1);
    emit(r, RDMA, 0x5018, 0);
    emit(r, RDMA, 0x501c, R & 1 ? 0 : 0x710);
    emit(r, RDMA, REG_COEF_ADDR, desc->coef_addr);
    emit(r, RDMA, REG_COEF_END, coef_end_addr(desc));
    emit(r, RDMA, 0x5028, 0);
    emit(r, RDMA, 0x502c, 0);
    emit(r, RDMA, 0x5030, 0);
    emit(r, RDMA, 0x5034, R & 2 ? 0x4000004cu : 0x41u);
    emit(r, RDMA, 0x5038, 0);
    emit(r, RDMA, 0x5040, R & 4 ? h : 0);
    emit(r, RDMA, 0x5044, R & 8 ? 0x280a1u : 0x40000010u);
    emit(r, RDMA, 0x5048, 0);
    emit(r, RDMA, 0x504c, 0);
    emit(r, RDMA, 0x5064, 0);
    emit(r, RDMA, 0x506c, 0);
    emit(r, RDMA, 0x5078, 0);
    emit(r, RDMA, 0x507c, 0);

    // The enable words, last.
    emit(r, CNA, REG_CNA_ENABLE, ENABLE);
    emit(r, CORE, 0x3008, ENABLE);
    emit(r, DPU, 0x4008, ENABLE);
    emit(r, RDMA, 0x5008, ENABLE);

    if (rs.count > cap) return 0;
    return merge_vendor_values(words, rs.count, cap);
}
