// The accelerator model's stream and table checks: every register of a
// stream the runtime's emitter writes is decoded and cross-checked, so a
// stream with one register broken fails its job and the reason names that
// register; the coefficient table is checked entry by entry; the streams the
// emitter writes for every task form, under the stream switches and through
// the developer hooks, pass or fail by the same rules; a violation in strict
// mode ends the process.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npusim/sim_run.h"

using namespace orvex_test;
using namespace sim_test;

// ---------------------------------------------------------------------------
// Broken streams: one register or one table entry changed in a good stream

enum Edit {
    E_NONE,       // the stream as built: passes
    E_XOR,        // value of the `occ`-th word of `reg` ^= x
    E_SET,        // value of that word = x
    E_INSERT,     // a word (unit u, reg, x) before the enable words
    E_DROP,       // the word removed
    E_DUP,        // the word written again before the enable words
    E_ENABLES,    // the CORE and DPU enable words swapped
    E_SWAP,       // the `occ`-th word of `reg` and the first word of register x swapped
    E_COEF32,     // the table's u32 at byte `reg` = x
    E_COEF16,     // the table's u16 at byte `reg` = x
};

// One row of the table: the task to build, the one edit made to it, and the text its failure must
// contain. The meaning of reg and x depends on the edit, so a row can only be read together with
// its edit kind.
struct Broken {
    const char *name;
    orvex_mm_shape shape;
    // CBUF window the task is built for, 0 for the first and 1 for the second. It goes to
    // small_task, so the stream is emitted for that window before the edit is made.
    uint32_t cbuf;
    Edit edit;
    // A register address for the stream edits, matched against the low 16 bits of a word. For
    // E_COEF32 and E_COEF16 it is a byte offset into the coefficient table, and E_NONE and
    // E_ENABLES ignore it.
    uint32_t reg;
    // Counted from zero, so 1 picks the second 0x1038 of a stream. Only E_XOR, E_SET and E_SWAP
    // use it; E_DROP and E_DUP take the first match.
    int occ;
    // The new value for E_SET and the table edits, the mask for E_XOR, the value of the inserted
    // word for E_INSERT, and a second register address for E_SWAP.
    uint32_t x;
    uint32_t unit;  // E_INSERT
    const char *why;  // in the failure's reason; NULL: the job passes
};

// Forms: int8, int4, fp16 with one row; batches on the high (int8) and
// wide (int4) axes; fp16 batches as the fp16 unit's groups have them.
static const orvex_mm_shape I8 = {1, 64, 40, 0, 0}, I4 = {1, 64, 32, 1, 2}, F16 = {1, 64, 32, 2, 2},
                            I8B = {4, 64, 40, 0, 0}, I4B = {4, 64, 32, 1, 2}, F16B = {4, 64, 32, 2, 2};

// Table offsets follow from groups of eight channels, 64 bytes each: eight u32 bias terms, eight
// u16 offsets at byte 32, eight u16 constants at byte 48. Channel 34 is lane 2 of group 4, hence
// 64 * 4 + 4 * 2. With n = 40 the five groups end at 320, the scale halves of 2 bytes follow, and
// the closing word sits at 320 + 80 = 400 = 80 * 5. With n = 3 the table is padded to eight lanes,
// so lanes 3 to 7 can be broken too.
static const Broken k_broken[] = {
    {"int8 as built", I8, 0, E_NONE, 0, 0, 0, 0, NULL},
    {"int8 second window as built", I8, 1, E_NONE, 0, 0, 0, 0, NULL},
    {"int4 as built", I4, 1, E_NONE, 0, 0, 0, 0, NULL},
    {"fp16 as built", F16, 0, E_NONE, 0, 0, 0, 0, NULL},
    {"int8 batch as built", I8B, 1, E_NONE, 0, 0, 0, 0, NULL},
    {"int4 batch as built", I4B, 0, E_NONE, 0, 0, 0, 0, NULL},
    {"fp16 batch as built", F16B, 1, E_NONE, 0, 0, 0, 0, NULL},
    // The carriers of m, n, K, N2 and the weight bytes.
    {"core mode", I8, 0, E_SET, 0x3018, 0, 0x10000200, 0, "CORE 0x3018 = 0x10000200, but"},
    {"core mode int4", I4, 0, E_SET, 0x3018, 0, 0x10000001, 0, "CORE 0x3018 = 0x10000001, but"},
    {"core rows", I8B, 0, E_XOR, 0x301c, 0, 1 << 16, 0, "CORE 0x301c = "},
    {"core rows int4 wide", I4B, 0, E_XOR, 0x301c, 0, 1, 0, "CORE 0x301c = "},
    {"core n", I8, 0, E_XOR, 0x3020, 0, 2, 0, "CORE 0x3020 = "},
    {"dpu rows", I8B, 0, E_XOR, 0x4024, 0, 1, 0, "DPU 0x4024 = "},
    {"dpu n field of 0x4030", I8, 0, E_XOR, 0x4030, 0, 1 << 16, 0, "DPU 0x4030 = "},
    {"dpu geometry", I8B, 0, E_XOR, 0x4034, 0, 1 << 16, 0, "DPU 0x4034 = "},
    {"dpu geometry int4 wide", I4B, 0, E_XOR, 0x4034, 0, 1, 0, "DPU 0x4034 = "},
    {"dpu 0x40b8", I8, 0, E_SET, 0x40b8, 0, 1, 0, "DPU 0x40b8 = 0x1, but"},
    {"dpu 0x40b8 int4 of m", I4, 0, E_SET, 0x40b8, 0, 1, 0, "DPU 0x40b8 = 0x1, but 3m"},
    {"dpu 0x40b8 int4 batch of m", I4B, 0, E_SET, 0x40b8, 0, 4, 0, "DPU 0x40b8 = 0x4, but 3m"},
    {"dpu 0x40b8 fp16", F16B, 0, E_XOR, 0x40b8, 0, 4, 0, "DPU 0x40b8 = "},
    {"cna bank word", I8, 0, E_XOR, 0x1018, 0, 1, 0, "CNA 0x1018 = "},
    {"cna weight bytes", I8, 0, E_XOR, 0x101c, 0, 64, 0, "CNA 0x101c = "},
    {"cna row pitch", I8, 0, E_XOR, 0x1020, 0, 1, 0, "CNA 0x1020 = "},
    {"cna N2", I8, 0, E_XOR, 0x1024, 0, 2, 0, "CNA 0x1024 = "},
    {"cna entries of 0x1028", I8B, 0, E_XOR, 0x1028, 0, 1 << 16, 0, "CNA 0x1028 = "},
    {"cna K of 0x1028", I8, 0, E_XOR, 0x1028, 0, 16, 0, "CNA 0x1028 = "},
    {"cna axis", I8B, 0, E_SET, 0x102c, 0, 3 << 16, 0, "CNA 0x102c = 0x30000, but"},
    {"cna pitch of 0x1030", I8, 0, E_XOR, 0x1030, 0, 1 << 16, 0, "CNA 0x1030 = "},
    {"cna width of 0x1030", I4B, 0, E_XOR, 0x1030, 0, 1, 0, "CNA 0x1030 = "},
    {"cna surface", I8B, 0, E_XOR, 0x1034, 0, 1, 0, "CNA 0x1034 = "},
    {"cna entries", I8, 0, E_XOR, 0x1044, 0, 1, 0, "CNA 0x1044 = "},
    {"cna width of 0x1044", I4B, 0, E_XOR, 0x1044, 0, 1 << 16, 0, "CNA 0x1044 = "},
    {"cna 0x1078", I8B, 0, E_XOR, 0x1078, 0, 1, 0, "CNA 0x1078 = "},
    {"cna 0x1090", I8B, 0, E_XOR, 0x1090, 0, 4, 0, "CNA 0x1090 = "},
    {"cna 0x1090 fp16", F16, 0, E_XOR, 0x1090, 0, 2, 0, "CNA 0x1090 = "},
    {"cna 0x1094 fp16 flat", F16B, 0, E_SET, 0x1094, 0, 4, 0, "CNA 0x1094 = 0x4, but"},
    {"cna 0x1098", I8B, 0, E_XOR, 0x1098, 0, 4, 0, "CNA 0x1098 = "},
    {"cna 0x118c", I8B, 0, E_XOR, 0x118c, 0, 1, 0, "CNA 0x118c = "},
    {"cna weight type", I8, 0, E_SET, 0x100c, 0, 0x400000, 0, "CNA 0x100c = 0x400000 names no weight type"},
    {"int4 without fp16 activations", I4, 0, E_XOR, 0x100c, 0, 1u << 29, 0, "CNA 0x100c = 0x600120"},
    {"rdma n", I8, 0, E_XOR, 0x5014, 0, 1, 0, "RDMA 0x5014 = "},
    {"rdma batch rows", I8B, 0, E_SET, 0x5010, 0, 0, 0, "CNA 0x1028 = "},
    {"rdma 0x5034", I8, 0, E_SET, 0x5034, 0, 0x4000004c, 0, "RDMA 0x5034 = 0x4000004c, but"},
    {"rdma 0x501c", I4, 0, E_SET, 0x501c, 0, 0, 0, "RDMA 0x501c = 0x0, but"},
    {"rdma table end", I8, 0, E_XOR, 0x5024, 0, 0x40, 0, "RDMA 0x5024 = "},
    {"dpu flat window fp16", F16, 0, E_SET, 0x401c, 0, 0, 0, "DPU 0x401c = 0x0, but"},
    {"dpu 0x4028 fp16", F16, 0, E_SET, 0x4028, 0, 0, 0, "DPU 0x4028 = 0x0, but"},
    {"a constant register", I8, 0, E_SET, 0x1014, 0, 3, 0, "CNA 0x1014 = 0x3, but"},
    {"a constant dpu register", I8, 0, E_XOR, 0x40c0, 0, 1, 0, "DPU 0x40c0 = "},
    // The batched emission with the staged width 1 left in place of M.
    {"batch: core rows of width 1", I8B, 0, E_SET, 0x301c, 0, 0, 0, "CORE 0x301c = 0x0, but"},
    {"batch: 0x40b8 of width 1", I8B, 0, E_SET, 0x40b8, 0, 3, 0, "DPU 0x40b8 = 0x3, but"},
    {"batch: dpu rows of width 1", I8B, 0, E_SET, 0x4024, 0, 0, 0, "DPU 0x4024 = 0x0, but"},
    {"batch int4: core of width 1", I4B, 0, E_SET, 0x301c, 0, 0, 0, "CORE 0x301c = 0x0, but"},
    {"batch int4: entries of width 1", I4B, 0, E_XOR, 0x1044, 0, 3 << 16, 0, "CNA 0x1044 = "},
    // CBUF windows.
    {"second 0x1038", I8, 0, E_XOR, 0x1038, 1, 1, 0, "CNA 0x1038 = "},
    {"0x1038 of the other window", I8, 0, E_SET, 0x1038, 0, 0x10e, 0, "CNA 0x1018 = "},
    {"0x1038 of no window", I8, 0, E_SET, 0x1038, 0, 0x20, 0, "CNA 0x1038 = 0x20 is neither CBUF window"},
    {"0x103c bank", I8, 1, E_XOR, 0x103c, 0, 0x400, 0, "CNA 0x103c = "},
    {"0x103c entries", I8, 0, E_XOR, 0x103c, 0, 1 << 16, 0, "CNA 0x103c = "},
    {"0x1040 data", I8, 0, E_XOR, 0x1040, 0, 1 << 16, 0, "CNA 0x1040 = "},
    {"0x1040 second window", I8, 1, E_XOR, 0x1040, 0, 1, 0, "CNA 0x1040 = "},
    {"0x2818 bank", I4, 1, E_XOR, 0x2818, 0, 1 << 26, 0, "0x0401 0x2818 = "},
    {"0x2820 bank", I4, 1, E_SET, 0x2820, 0, 0, 0, "0x0401 0x2820 = 0x0, but"},
    // Output stages other than the raw pass-through.
    {"stage 0x4010", I8, 0, E_SET, 0x4010, 0, 0, 0, "DPU 0x4010 = 0x0, but the raw 32-bit output stage"},
    {"stage 0x4030 low part", I8, 0, E_XOR, 0x4030, 0, 0x400, 0, "DPU 0x4030 = "},
    {"stage 0x4038", I4, 0, E_SET, 0x4038, 0, 0x120080, 0, "DPU 0x4038 = 0x120080, but the raw"},
    {"stage 0x4044", F16, 0, E_SET, 0x4044, 0, 1, 0, "DPU 0x4044 = 0x1, but the raw"},
    {"stage 0x4050", I8, 0, E_SET, 0x4050, 0, 0x80011111, 0, "DPU 0x4050 = 0x80011111, but the raw"},
    {"stage 0x40ac", I8, 0, E_SET, 0x40ac, 0, 5, 0, "DPU 0x40ac = 0x5, but the raw"},
    {"stage 0x40b0", I8, 0, E_SET, 0x40b0, 0, 0x4000, 0, "DPU 0x40b0 = 0x4000, but the raw"},
    {"stage 0x40b4", I8, 0, E_SET, 0x40b4, 0, 14, 0, "DPU 0x40b4 = 0xe, but the raw"},
    {"clamp 0x406c", I8, 0, E_SET, 0x406c, 0, 0x80000001, 0, "DPU 0x406c = 0x80000001, but the raw 32-bit output stage, the only one modelled gives"},
    {"clamp 0x4070", I4, 0, E_SET, 0x4070, 0, 0x7ffffffe, 0, "DPU 0x4070 = 0x7ffffffe, but the raw 32-bit output stage, the only one modelled gives"},
    // The order of the stream table.
    {"two registers swapped", I8, 0, E_SWAP, 0x1100, 0, 0x1110, 0, "CNA 0x1110 (word 42) stands where the stream table has CNA 0x1100: registers out of order"},
    {"two units swapped", I4, 0, E_SWAP, 0x4004, 0, 0x5004, 0, "RDMA 0x5004 (word 3) stands where the stream table has DPU 0x4004"},
    {"second 0x1038 moved", I8B, 0, E_SWAP, 0x1038, 1, 0x103c, 0, "CNA 0x103c (word 16) stands where the stream table has CNA 0x1038"},
    {"last two dpu registers swapped", F16, 0, E_SWAP, 0x4194, 0, 0x4190, 0, "DPU 0x4194 (word"},
    // Words the stream table does not have, twice, or missing.
    {"an undescribed register", I8, 0, E_INSERT, 0x10f0, 0, 0, 0x0201, "CNA 0x10f0 (word"},
    {"unit 0x0401 in an int8 stream", I8, 0, E_INSERT, 0x2810, 0, 0, 0x0401, "0x0401 0x2810 (word"},
    {"a register written twice", I8, 0, E_DUP, 0x1014, 0, 0, 0, "CNA 0x1014 is written 2 times"},
    {"a register missing", I8, 0, E_DROP, 0x1048, 0, 0, 0, "CNA 0x1048 is never written"},
    {"a 0x0401 register missing", I4, 0, E_DROP, 0x281c, 0, 0, 0, "0x0401 0x281c is never written"},
    {"enables out of order", I8, 0, E_ENABLES, 0, 0, 0, 0, "enable words of CNA, CORE, DPU and RDMA"},
    // The coefficient table (without ORVEX_NO_LIFT the first table of the
    // process carries the lift, 128 for unit scales).
    {"table as built n 3", {1, 32, 3, 0, 0}, 0, E_NONE, 0, 0, 0, 0, NULL},
    {"bias of a channel", I8, 0, E_COEF32, 4 * 3, 0, 129, 0, "channel 3: bias term 129"},
    {"bias of a later group", I8, 0, E_COEF32, 64 * 4 + 4 * 2, 0, 0, 0, "channel 34: bias term 0"},
    {"bias of a padded lane", {1, 32, 3, 0, 0}, 0, E_COEF32, 4 * 5, 0, 0, 0, "padded lane 5: bias term 0"},
    {"coefficient offset int8", I8, 0, E_COEF16, 32 + 2 * 1, 0, 0xff80, 0, "channel 1: coefficient offset -128"},
    {"coefficient offset int4", I4, 0, E_COEF16, 32 + 2 * 7, 0, 0, 0, "int4 weights want -128"},
    {"coefficient offset fp16", F16, 0, E_COEF16, 64 + 32, 0, 0, 0, "fp16 weights want 128"},
    {"constant", I8, 0, E_COEF16, 48 + 2 * 2, 0, 17, 0, "channel 2: constant 17"},
    {"scale half", I8, 0, E_COEF16, 64 * 5 + 2 * 9, 0, 0x3c01, 0, "scale half of channel 9"},
    {"padded scale half", {1, 32, 3, 0, 0}, 0, E_COEF16, 64 + 2 * 6, 0, 0, 0, "scale half of padded lane 6"},
    {"closing word", I8, 0, E_COEF32, 80 * 5, 0, 0x1005, 0, "closing word"},
};

// Finds the occurrence of a register counted from zero, or NULL if there are fewer. The unit in
// the top 16 bits is not compared, so the address alone has to identify the register.
static uint64_t *nth_word(uint64_t *w, uint64_t count, uint32_t reg, int occ) {
    // The address test comes first in the condition, so occ is decremented on matching words only.
    // With occ = 1 the first match lowers it to 0 and the second one is returned.
    for (uint64_t i = 0; i < count; i++)
        if ((w[i] & 0xffff) == reg && occ-- == 0) return &w[i];
    return NULL;
}

// A word holds the unit in bits 48 to 63, the value in bits 16 to 47 and the register in bits 0 to
// 15. Only the middle field is replaced: 0x0201000000091014 with v = 3 becomes 0x0201000000031014.
// The cast to 64 bits before the shift keeps the upper half of v.
static uint64_t with_value(uint64_t w, uint32_t v) { return (w & ~(0xffffffffull << 16)) | (uint64_t)v << 16; }

// Applies one edit to a built task; the job's word count is returned.
static uint32_t apply(const Broken &bc, Task *t) {
    // The edits go straight into the CPU mappings of the stream and the table. The caller has to
    // hand both buffers back with orvex_bo_fini before it submits, or the device would run the
    // task as it was before the edit.
    uint64_t *w = (uint64_t *)t->cmd.map;
    // A local copy of the count: t->words keeps the number of words as built, and only the
    // returned value reflects an inserted or dropped word.
    uint64_t n = t->words;
    uint8_t *coef = (uint8_t *)t->coef.map;
    switch (bc.edit) {
    case E_NONE: break;
    case E_XOR:
    case E_SET: {
        uint64_t *p = nth_word(w, n, bc.reg, bc.occ);
        // A row that names a register its stream lacks is reported here and the stream stays as it
        // was. ASSERT_TRUE cannot be used because it returns without a value, which only a void
        // function allows.
        EXPECT_TRUE(p) << bc.name;
        if (!p) break;
        // The cast drops the unit, which the shift leaves above bit 31. An XOR with a nonzero mask
        // gives a wrong value whatever the emitter wrote, so such a row needs no knowledge of the
        // right one; E_SET serves where an exact wrong value is wanted.
        uint32_t v = (uint32_t)(*p >> 16);
        *p = with_value(*p, bc.edit == E_XOR ? v ^ bc.x : bc.x);
        break;
    }
    case E_INSERT:
    case E_DUP: {
        // For E_INSERT the word is put together from the row's own unit, value and register. For
        // E_DUP it is then replaced by a full copy of the first word of that register, so the
        // value is the right one and the repetition is the only thing wrong.
        uint64_t word = (uint64_t)bc.unit << 48 | (uint64_t)bc.x << 16 | bc.reg;
        if (bc.edit == E_DUP) word = *nth_word(w, n, bc.reg, 0);
        // Opens a gap in front of the four enable words, which must stay last or the job would
        // fail for its ending instead. With n = 143, words 139 to 142 move to 140 to 143, the new
        // word goes to 139 and the count becomes 144. The ranges overlap, so memmove is needed.
        memmove(w + n - 3, w + n - 4, 4 * 8);
        w[n - 4] = word;
        n++;
        break;
    }
    case E_DROP: {
        uint64_t *p = nth_word(w, n, bc.reg, 0);
        EXPECT_TRUE(p) << bc.name;
        if (!p) break;
        // Closes the gap by moving the words behind p down one place: for p at index 10 of 143
        // that is 132 words. The old last word remains in the buffer, and lowering n keeps it out
        // of the job.
        memmove(p, p + 1, (size_t)(w + n - p - 1) * 8);
        n--;
        break;
    }
    case E_SWAP: {
        // Whole words are exchanged, so each register keeps its unit and value and only the order
        // is wrong. Here x is the address of the second register, not a value.
        uint64_t *p = nth_word(w, n, bc.reg, bc.occ), *q = nth_word(w, n, bc.x, 0);
        EXPECT_TRUE(p && q) << bc.name;
        if (!p || !q) break;
        uint64_t x = *p;
        *p = *q;
        *q = x;
        break;
    }
    case E_ENABLES: {
        // The last four words are the enables of CNA, CORE, DPU and RDMA, so n - 3 is CORE and n -
        // 2 is DPU.
        uint64_t x = w[n - 3];
        w[n - 3] = w[n - 2];
        w[n - 2] = x;
        break;
    }
    case E_COEF32: memcpy(coef + bc.reg, &bc.x, 4); break;
    case E_COEF16: {
        // Narrowed first so that exactly two bytes are copied and the neighbouring entry keeps its
        // value. An x of 0xff80 is read back as -128 in the failure's reason.
        uint16_t h = (uint16_t)bc.x;
        memcpy(coef + bc.reg, &h, 2);
        break;
    }
    }
    return (uint32_t)n;
}

// Runs the whole table in one process on one device. A broken job must fail alone: the rows after
// it are built, submitted and judged as if nothing had happened, so a failure that leaked into
// later jobs would show up there.
TEST(NpusimRegisters, EachBrokenRegisterFailsItsJobNamingIt) {
    // Strict mode has to be off, since the first broken row would otherwise end the process.
    // ORVEX_NO_LIFT is unset so that a value in the caller's environment cannot change the bias
    // terms of the tables.
    IN_MODEL({"NPUSIM_STRICT", "0"}, {"ORVEX_NO_LIFT", ORVEX_UNSET});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    // Mirrors the model's own job numbering, which starts at 1 and also counts failed jobs. It has
    // to go up once per submission, or the log search below looks for another row's line.
    uint64_t job_no = 0;
    unsigned seed = 100;
    for (const Broken &bc : k_broken) {
        SCOPED_TRACE(bc.name);
        Task t = small_task(dev, bc.shape, seed++, bc.cbuf);
        Job j;
        make_job(&t, &j);
        // Must follow make_job, which fills in the job from the unedited task. Without the new
        // count an inserted word would push the last enable word out of the job, and a dropped one
        // would leave a stale word at its end.
        j.task.count = apply(bc, &t);
        ASSERT_EQ(orvex_bo_fini(dev, &t.cmd), 0);
        ASSERT_EQ(orvex_bo_fini(dev, &t.coef), 0);
        // The submission itself succeeds even for a broken stream; the model's verdict arrives
        // through the wait on the output buffer.
        ASSERT_EQ(orvex_submit_jobs(dev, &j.desc, 1), 0);
        job_no++;
        int rc = orvex_bo_prep(dev, &t.out, 2000000000);
        // The text goes on past the number, so the search for job 1 does not also pick up jobs 10
        // or 100.
        auto fails = log_lines(child_log(), "fail job " + std::to_string(job_no) + " task 0: ");
        if (!bc.why) {
            EXPECT_EQ(rc, 0);
            // The streamed fails[0] is evaluated only when the comparison fails, that is when
            // there is at least one line, so an empty list is not indexed.
            EXPECT_EQ(fails.size(), 0u) << fails[0];
            // An accepted stream must also give the right numbers; otherwise checks that let
            // everything through would satisfy the rows without a reason.
            expect_product(&t);
        } else {
            EXPECT_EQ(rc, -EIO);
            ASSERT_EQ(fails.size(), 1u);
            // A substring search: a reason ending in "= " pins the register but not the value. The
            // register named need not be the edited one: clearing RDMA 0x5010 is reported at CNA
            // 0x1028, where the disagreement appears.
            EXPECT_NE(fails[0].find(bc.why), std::string::npos) << fails[0];
        }
        release(dev, &t);
    }
    orvex_close(dev);
    // Ties the two kinds of log line together: over the whole run there are as many violations as
    // failed jobs.
    EXPECT_EQ(log_lines(child_log(), "violation: ").size(), log_lines(child_log(), "fail job ").size());
}

// In strict mode (the default) the first violation ends the process with
// its reason; nothing after it runs.
TEST(NpusimRegisters, StrictModeEndsTheProcess) {
    // IN_MODEL does not fit here because it expects the child to exit with 0, while this child has
    // to die with the violation status. The test therefore plays both roles itself.
    if (in_child()) {
        orvex_dev *dev = orvex_open(NULL);
        ASSERT_TRUE(dev);
        // The batch of four rows matters: 0x301c = 0 is the value for a single row, so the same
        // edit needs a task with more rows to be a violation.
        Task t = small_task(dev, I8B, 7);
        Job j;
        make_job(&t, &j);
        uint64_t *p = nth_word((uint64_t *)t.cmd.map, t.words, 0x301c, 0);
        ASSERT_TRUE(p);
        *p = with_value(*p, 0);
        ASSERT_EQ(orvex_bo_fini(dev, &t.cmd), 0);
        orvex_submit_jobs(dev, &j.desc, 1);
        // Marker for the parent, which requires that it is missing from the child's output.
        printf("STILL RUNNING\n");
        return;
    }
    // No variables are passed, so strict mode is tested as the default and not as something
    // switched on.
    std::string log;
    RunResult r = run_model_child({}, &log);
    EXPECT_EQ(r.status, k_violation_status) << r.out << r.err;
    EXPECT_NE(r.err.find("npusim: contract violation: job 1 task 0 on dev 0: CORE 0x301c = 0x0, but"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("STILL RUNNING"), std::string::npos) << r.out;
    EXPECT_EQ(log_lines(log, "violation: job 1 task 0").size(), 1u) << log;
}

// ---------------------------------------------------------------------------
// The emitter's streams for every form and a table of shapes

struct FormCase {
    uint32_t wtype;
    std::vector<uint32_t> ms;
    std::vector<uint32_t> ks, ns;
};

// Runs every combination of m, K and n in both CBUF windows on one open device, so windows and
// shapes alternate between neighbouring jobs. Each task gets its own seed, counted up from the
// given one.
static void form_products(const FormCase &fc, unsigned seed) {
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    for (uint32_t m : fc.ms)
        for (uint32_t k : fc.ks)
            for (uint32_t n : fc.ns)
                for (uint32_t cbuf : {0u, 1u}) {
                    // int8 weights go with activation type 0, the other two weight types with type
                    // 2.
                    orvex_mm_shape s = {m, k, n, fc.wtype, fc.wtype == 0 ? 0u : 2u};
                    SCOPED_TRACE(testing::Message() << "wtype " << fc.wtype << " m " << m << " k " << k << " n " << n
                                                    << " window " << cbuf);
                    Task t = small_task(dev, s, seed++, cbuf);
                    ASSERT_EQ(run_task(dev, &t), 0);
                    expect_product(&t);
                    release(dev, &t);
                }
    orvex_close(dev);
    // The products alone would not show a complaint the model only logged, so the log must be free
    // of both kinds of line.
    EXPECT_EQ(log_lines(child_log(), "fail ").size(), 0u);
    EXPECT_EQ(log_lines(child_log(), "violation").size(), 0u);
}

TEST(NpusimForms, Int8OneRowAndBatches) {
    IN_MODEL();
    // 4 x 4 x 5 shapes in two windows make 160 jobs. K of 1 and 20 and n of 3 and 33 are not
    // multiples of the group sizes, which exercises the padding; the batches are even because an
    // odd int8 batch is refused.
    form_products({0, {1, 2, 4, 8}, {1, 20, 64, 200}, {1, 3, 8, 33, 64}}, 1000);
}

TEST(NpusimForms, Int8WideAxis) {
    IN_MODEL({"ORVEX_M_AXIS", "w"});
    form_products({0, {2, 6}, {16, 100}, {5, 40}}, 1100);
}

TEST(NpusimForms, Int4OneRowAndWideBatches) {
    IN_MODEL();
    form_products({1, {1, 2, 4, 8}, {32, 96, 256}, {16, 32, 48, 96}}, 1200);
}

TEST(NpusimForms, Int4HighAxis) {
    IN_MODEL({"ORVEX_M_AXIS", "h"});
    form_products({1, {2, 4}, {64}, {16, 48}}, 1300);
}

TEST(NpusimForms, Fp16Groups) {
    IN_MODEL();
    // Odd batches such as 3 and 5 are allowed here, unlike for int8, and n = 33 leaves one channel
    // beyond a full 32.
    form_products({2, {1, 2, 3, 5, 16}, {32, 40, 64, 96}, {32, 33, 48, 64}}, 1400);
}

// Streams under the stream switches: those whose values the stream table
// gives pass; output stages other than the raw one are refused, as is a
// value the developer hooks changed against the table.
struct SwitchCase {
    // Also the key by which the child finds its row, so names must be unique: the lookup keeps the
    // last match, and a repeated name would leave the earlier row untested.
    const char *name;
    EnvList env;
    orvex_mm_shape shape;
    uint32_t cbuf;
    const char *why;  // NULL: passes
};

// The type 1 rows show why the switch is needed. For K = 256 and one row, 0x1028 is 0x200ff: the
// low half is K - 1 and the high half counts 2 entries, where type 0 needs 4. The model expects
// 0x400ff until NPUSIM_ATYPE announces type 1, and with that switch set it refuses a type 0 stream
// in turn.
static const SwitchCase k_switches[] = {
    {"bank 5 of the second window", {{"ORVEX_CBUF_W1_BANK", "5"}}, {1, 64, 32, 1, 2}, 1, NULL},
    {"bank outside 1..13", {{"ORVEX_CBUF_W1_BANK", "14"}}, {1, 64, 32, 1, 2}, 1, NULL},
    {"first window end and data", {{"ORVEX_CBUF_W0_END", "9"}, {"ORVEX_CBUF_W0_DATA", "0x2000"}}, {2, 64, 40, 0, 0}, 0, NULL},
    {"CNA 0x1098", {{"ORVEX_CNA_1098", "12"}}, {4, 64, 40, 0, 0}, 0, NULL},
    {"DPU 0x40b8", {{"ORVEX_DPU_40B8", "0x77"}}, {1, 64, 40, 0, 0}, 0, NULL},
    {"DPU 0x406c and 0x4070 at their own values", {{"ORVEX_DPU_406C", "0x80000000"}, {"ORVEX_DPU_4070", "2147483647"}}, {1, 32, 8, 0, 0}, 0, NULL},
    {"DPU 0x406c switched", {{"ORVEX_DPU_406C", "0x80000001"}, {"ORVEX_DPU_4070", "0x7ffffffe"}}, {1, 32, 8, 0, 0}, 0,
     "DPU 0x406c = 0x80000001, but the raw 32-bit output stage, the only one modelled (ORVEX_DPU_406C is set) gives 0x80000000"},
    {"DPU 0x4070 switched", {{"ORVEX_DPU_4070", "0"}}, {2, 64, 32, 1, 2}, 0,
     "DPU 0x4070 = 0x0, but the raw 32-bit output stage, the only one modelled (ORVEX_DPU_4070 is set) gives 0x7fffffff"},
    // int8 activations of type 1 (32-channel atoms): no register tells them
    // from type 0, so only the model's own switch announces them.
    {"activation type 1 unannounced", {}, {1, 256, 40, 0, 1}, 0, "CNA 0x1028 = 0x200ff, but K_eff - 1 | E' x H << 16 gives 0x400ff"},
    {"activation type 1 batch unannounced", {}, {2, 256, 64, 0, 1}, 0, "CNA 0x1028 = 0x400ff, but"},
    {"activation type 1 announced", {{"NPUSIM_ATYPE", "1"}}, {1, 256, 40, 0, 1}, 0, NULL},
    {"activation type 1 batch announced", {{"NPUSIM_ATYPE", "1"}}, {2, 256, 64, 0, 1}, 0, NULL},
    {"activation type 0 under the type 1 switch", {{"NPUSIM_ATYPE", "1"}}, {2, 256, 64, 0, 0}, 0, "CNA 0x1028 = 0x800ff, but"},
    {"fp16 geometric window", {{"ORVEX_FP16_WINDOW", "geom"}}, {4, 64, 32, 2, 2}, 0, NULL},
    {"F16DPU bits", {{"ORVEX_W4_F16DPU", "3"}}, {2, 64, 32, 1, 2}, 0, NULL},
    {"int4 read mask", {{"ORVEX_W4_RDMA_MASK", "15"}}, {2, 64, 32, 1, 2}, 0, NULL},
    {"int4 bit pattern", {{"ORVEX_W4_BITPAT", "1"}}, {2, 64, 48, 1, 2}, 0, NULL},
    {"int4 bit pattern, paired", {{"ORVEX_W4_BITPAT", "1"}, {"ORVEX_W4_PAIRED", "1"}}, {1, 64, 32, 1, 2}, 0, NULL},
    {"int4 0x301c high", {{"ORVEX_W4_301C", "high"}, {"ORVEX_M_AXIS", "h"}}, {2, 64, 32, 1, 2}, 0, NULL},
    {"eight atoms an entry", {{"ORVEX_ENTRY_ATOMICS", "8"}}, {4, 200, 40, 0, 0}, 0, NULL},
    {"no K alignment", {{"ORVEX_NO_KALIGN", "1"}}, {1, 20, 8, 0, 0}, 0, NULL},
    {"no lift", {{"ORVEX_NO_LIFT", "1"}}, {2, 64, 40, 0, 0}, 0, NULL},
    {"coefficient constant", {{"ORVEX_COEF_C", "7"}}, {1, 64, 40, 0, 0}, 0, NULL},
    {"override to the table's own value", {{"ORVEX_OVERRIDE", "0x1014=9"}}, {1, 64, 40, 0, 0}, 0, NULL},
    {"int4 without output stage", {{"ORVEX_W4_NO_DPU", "1"}}, {1, 64, 32, 1, 2}, 0, "DPU 0x4010 = 0x0, but the raw"},
    {"fp16 without output stage", {{"ORVEX_W4_NO_DPU", "1"}}, {1, 64, 32, 2, 2}, 0, "DPU 0x4010 = 0x0, but the raw"},
    {"int8 narrow stage", {{"ORVEX_WIDE8", "0x3f"}}, {1, 64, 40, 0, 0}, 0, NULL},
    {"DPU 0x4038 switched", {{"ORVEX_DPU_4038", "0x120080"}}, {1, 64, 40, 0, 0}, 0, "DPU 0x4038 = 0x120080"},
    {"DPU 0x4030 switched", {{"ORVEX_DPU_4030", "0x710"}}, {1, 64, 40, 0, 0}, 0, "DPU 0x4030 = "},
    {"override of a constant", {{"ORVEX_OVERRIDE", "0x1014=3, 0x4084=0x2"}}, {1, 64, 40, 0, 0}, 0, "CNA 0x1014 = 0x3"},
    {"override of a carrier", {{"ORVEX_OVERRIDE", "0x3020=5"}}, {1, 64, 40, 0, 0}, 0, "CORE 0x3020 = 0x5"},
};

// Starts a fresh child for each row, because the switches are passed as environment variables and
// one row's setting must not reach the next. The parent only checks the exit status; the child
// makes the real comparisons.
TEST(NpusimRegisters, StreamSwitchesAndHooks) {
    if (in_child()) {
        const char *name = getenv("SWITCH_CASE");
        const SwitchCase *sc = NULL;
        for (const SwitchCase &c : k_switches)
            if (!strcmp(c.name, name)) sc = &c;
        ASSERT_TRUE(sc);
        orvex_dev *dev = orvex_open(NULL);
        ASSERT_TRUE(dev);
        Task t = small_task(dev, sc->shape, 77, sc->cbuf);
        int rc = run_task(dev, &t);
        // The child submits a single job, so its number is fixed at 1.
        auto fails = log_lines(child_log(), "fail job 1 task 0: ");
        if (!sc->why) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(fails.size(), 0u) << fails[0];
            expect_product(&t);
        } else {
            EXPECT_EQ(rc, -EIO);
            ASSERT_EQ(fails.size(), 1u);
            EXPECT_NE(fails[0].find(sc->why), std::string::npos) << fails[0];
        }
        release(dev, &t);
        orvex_close(dev);
        return;
    }
    for (const SwitchCase &sc : k_switches) {
        SCOPED_TRACE(sc.name);
        EnvList e = {{"SWITCH_CASE", sc.name}, {"NPUSIM_STRICT", "0"}};
        // The row's own variables follow the two common ones, and the row is handed over by name
        // because only strings can pass through the environment.
        for (const auto &p : sc.env) e.push_back(p);
        std::string log;
        RunResult r = run_model_child(e, &log);
        EXPECT_EQ(r.status, 0) << r.out << r.err << "\nlog:\n" << log;
    }
}

// A merged reference stream that inserts a register the table does not
// have, and a replaced stream without the RDMA enable word, fail as built
// streams would.
TEST(NpusimRegisters, MergedAndReplacedStreamsAreCheckedToo) {
    // The child is the same for both files: the parent chooses the hook through the environment
    // and passes the expected reason in WANT_WHY.
    if (in_child()) {
        orvex_dev *dev = orvex_open(NULL);
        ASSERT_TRUE(dev);
        // The hooks act while the stream is emitted, so building the task is enough to bring the
        // file's words into it; nothing is edited afterwards.
        Task t = small_task(dev, {1, 64, 40, 0, 0}, 78);
        EXPECT_EQ(run_task(dev, &t), -EIO);
        auto fails = log_lines(child_log(), "fail job 1 task 0: ");
        ASSERT_EQ(fails.size(), 1u);
        EXPECT_NE(fails[0].find(getenv("WANT_WHY")), std::string::npos) << fails[0];
        release(dev, &t);
        orvex_close(dev);
        return;
    }
    // A merge file: CNA 0x1060 (in the stream, 0) set to 1, and CNA 0x10f0.
    std::vector<uint8_t> merge;
    for (uint64_t w : {0x0201ull << 48 | 1ull << 16 | 0x1060, 0x0201ull << 48 | 0x10f0}) {
        // Writes the word with its lowest byte first, independent of the host's byte order. The
        // first word becomes 60 10 01 00 00 00 01 02: register 0x1060, value 1, unit 0x0201.
        for (int b = 0; b < 8; b++) merge.push_back((uint8_t)(w >> (8 * b)));
    }
    std::string mpath = write_temp("merge.bin", merge);
    // Both words of the file break the rules, but the reason expected is the changed value of
    // 0x1060, not the added register. Strict mode is off so that the child lives to read its own
    // log.
    RunResult r = run_model_child({{"NPUSIM_STRICT", "0"}, {"ORVEX_VENDOR_MERGE", mpath}, {"WANT_WHY", "CNA 0x1060 = 0x1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A reference stream of one word with the three-word trailer.
    std::vector<uint8_t> ref;
    uint64_t w = 0x0201ull << 48 | 0x1088;
    for (int b = 0; b < 8; b++) ref.push_back((uint8_t)(w >> (8 * b)));
    std::string rpath = write_temp("vendor.bin", ref);
    r = run_model_child({{"NPUSIM_STRICT", "0"},
                         {"ORVEX_VENDOR_STREAM", rpath},
                         {"ORVEX_VENDOR_TRAILER", "1"},
                         {"WANT_WHY", "enable words of CNA, CORE, DPU and RDMA"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
