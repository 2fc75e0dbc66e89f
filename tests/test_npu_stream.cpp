// The register command stream: golden streams of four task shapes derived
// by hand from the register table, the worked values, capacities and
// refusals, the tuning switches, the batch-axis and window helpers and the
// weight-address patch. Every stream is built in a child process with a
// clean environment, since the switches are cached at their first lookup.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/job.h"
#include "npu/regcmd.h"
#include "support/testutil.h"

using namespace orvex_test;

// Every switch of the modules job and regcmd; children start with all unset.
static const char *const k_switches[] = {
    "ORVEX_M_AXIS",       "ORVEX_CBUF_W1_BANK",  "ORVEX_CBUF_W0_END",   "ORVEX_CBUF_W0_DATA", "ORVEX_CBUF_WINDOW",
    "ORVEX_FP16_WINDOW",  "ORVEX_CNA_1098",      "ORVEX_WIDE8",         "ORVEX_W4_NO_DPU",    "ORVEX_W4_F16DPU",
    "ORVEX_W4_RDMA_MASK", "ORVEX_W4_BITPAT",     "ORVEX_W4_PAIRED",     "ORVEX_W4_301C",      "ORVEX_OUT_OFF",
    "ORVEX_DPU_4030",     "ORVEX_DPU_4038",      "ORVEX_DPU_406C",      "ORVEX_DPU_4070",     "ORVEX_DPU_40B8",
    "ORVEX_VENDOR_STREAM", "ORVEX_VENDOR_TRAILER", "ORVEX_VENDOR_MERGE", "ORVEX_MERGE_UNITS", "ORVEX_OVERRIDE",
    "ORVEX_COEF_C",       "ORVEX_COEF_ELEMS",    "ORVEX_NO_LIFT",       "ORVEX_ACC_A",        "ORVEX_NO_KALIGN",
    "ORVEX_A8_STRIDE1",   "ORVEX_ENTRY_ATOMICS", "ORVEX_A_LAYOUT",      "ORVEX_A_GRAN",       "ORVEX_NPU_PLAIN",
};

static EnvList clean_env(const EnvList &extra = {}) {
    return unset_env(std::vector<const char *>(std::begin(k_switches), std::end(k_switches)), extra);
}

// Runs the current test again in a fresh process with a clean environment
// plus `extra`; the body after this line runs only there.
#define RUN_IN_CHILD(...) ORVEX_RERUN_IN_CHILD(clean_env(__VA_ARGS__))

// ---------------------------------------------------------------------------
// Descriptors

static orvex_mm_desc make_desc(uint32_t m, uint32_t k, uint32_t n, uint32_t wtype, uint32_t atype) {
    orvex_mm_desc d;
    memset(&d, 0, sizeof d);
    d.shape = {m, k, n, wtype, atype};
    d.in_scale = d.w_scale = d.out_scale = 1.0f;
    return d;
}

// A weight slice as staging describes it: scales 1, zero points 128, 128
// and 0, wide outputs.
static orvex_mm_desc staging_desc(uint32_t k, uint32_t n, uint32_t wtype, uint32_t cbuf_window) {
    orvex_mm_desc d = make_desc(1, k, n, wtype, wtype == 1 ? 2 : 0);
    d.in_zero = 128;
    d.coef_zero = 128;
    d.out_zero = 0;
    d.cbuf_window = cbuf_window;
    d.wide_out = 1;
    return d;
}

// Golden A: int8 slice from staging, m 1, k 904, n 1001.
static orvex_mm_desc desc_a() {
    orvex_mm_desc d = staging_desc(904, 1001, 0, 0);
    d.in_addr = 0x1000a000;
    d.w_addr = 0x2000b000;
    d.out_addr = 0x3000c000;
    d.coef_addr = 0x4000d000;
    return d;
}

// Golden B: int4 on the wide axis, m 4, k 1001, n 70, CBUF window 1.
static orvex_mm_desc desc_b() {
    orvex_mm_desc d = staging_desc(1001, 70, 1, 1);
    d.shape.m = 4;
    d.in_addr = 0x11110000;
    d.w_addr = 0x22220000;
    d.out_addr = 0x33330000;
    d.coef_addr = 0x44440000;
    return d;
}

// Golden C: an fp16 unit product, m 2, k 100, n 64.
static orvex_mm_desc desc_c() {
    orvex_mm_desc d = make_desc(2, 100, 64, 2, 2);
    d.wide_out = 1;
    d.in_addr = 0x0a000000;
    d.w_addr = 0x0b000040;
    d.out_addr = 0x0c000080;
    d.coef_addr = 0x0d0000c0;
    return d;
}

// Golden D: int8 with the output stage on, m 3, k 64, n 32, scales
// 0.75 x 0.5 / 1.25 (0.3), output zero point 5.
static orvex_mm_desc desc_d() {
    orvex_mm_desc d = make_desc(3, 64, 32, 0, 0);
    d.in_scale = 0.75f;
    d.w_scale = 0.5f;
    d.out_scale = 1.25f;
    d.in_zero = 128;
    d.coef_zero = 128;
    d.out_zero = 5;
    d.in_addr = 0x00100000;
    d.w_addr = 0x00200000;
    d.out_addr = 0x00300000;
    d.coef_addr = 0x00400000;
    return d;
}

// ---------------------------------------------------------------------------
// Golden streams, word by word from the register table (unit'value'register).
//
// A: K_eff 912 (904 up to 16), E 15 (57 groups of 16, 4 per entry), WB 913824
// (1002 rows x 912), PK 912, high axis with W = H = 1, window 0 (end 7, data
// 0x1000), stage bits all set, coefficient table of 126 groups (closing word
// at 80 x 126 = 0x2760).
// B: K_eff 1008 (1001 up to 8), E 32 (126 groups of 8), E' 128, WB 35280
// (35 row pairs x 1008), N2 70, PK 504, wide axis W 4 H 1, window 1 bank 7
// (end 0x10e, data 0x2c001c00), 9 coefficient groups (0x2d0).
// C: K_eff 104, E 4 (13 groups of 8), WB 13312 (32 row pairs x 104 x 4),
// PK 208, high axis W 1 H 2, flat windows, 0x40b8 = 16 + 3 - 32 wrapped,
// 8 coefficient groups (0x280).
// D: K_eff 64, E 1, WB 2048, PK 64, high axis W 1 H 3, no stage bits:
// offset 5 - 128, ratio 0.3 (bits 0x3e99999a: mantissa 0x4ccd, shift 16),
// 0x40b8 = m, 4 coefficient groups (0x140).
static const uint64_t k_golden_int8[] = {
    0x0201'0000000e'1004,  // CNA  0x1004
    0x0801'0000000e'3004,  // CORE 0x3004
    0x0201'00000007'1038,  // CNA  0x1038 window end
    0x1001'0000000e'4004,  // DPU  0x4004
    0x2001'0000000e'5004,  // RDMA 0x5004
    0x0201'00000000'100c,  // CNA  0x100c types
    0x0201'00000fff'1010,  // CNA  0x1010
    0x0201'00000009'1014,  // CNA  0x1014
    0x0201'40000404'1018,  // CNA  0x1018
    0x0201'000df1a0'101c,  // CNA  0x101c weight bytes
    0x0201'00000390'1020,  // CNA  0x1020 row pitch
    0x0201'000003e9'1024,  // CNA  0x1024 N2 - 1
    0x0201'000f038f'1028,  // CNA  0x1028 K_eff - 1 | E'H << 16
    0x0201'00000000'102c,  // CNA  0x102c (W-1) << 16 | (H-1)
    0x0201'07200000'1030,  // CNA  0x1030
    0x0201'00000000'1034,  // CNA  0x1034 WH - 1
    0x0201'00000007'1038,  // CNA  0x1038 window end again
    0x0201'000f0000'103c,  // CNA  0x103c
    0x0201'10000000'1040,  // CNA  0x1040 window data
    0x0201'0001000f'1044,  // CNA  0x1044 E' | W << 16
    0x0201'0000000b'1048,  // CNA  0x1048
    0x0201'00010001'104c,  // CNA  0x104c
    0x0201'00010001'1050,  // CNA  0x1050
    0x0201'00000000'1054,  // CNA  0x1054
    0x0201'00000000'1058,  // CNA  0x1058
    0x0201'00000000'105c,  // CNA  0x105c
    0x0201'00000000'1060,  // CNA  0x1060
    0x0201'00000000'1064,  // CNA  0x1064
    0x0201'00000000'1068,  // CNA  0x1068
    0x0201'00000000'106c,  // CNA  0x106c
    0x0201'00000000'1070,  // CNA  0x1070
    0x0201'00000000'1074,  // CNA  0x1074
    0x0201'00000000'1078,  // CNA  0x1078
    0x0201'0000038f'107c,  // CNA  0x107c K_eff - 1
    0x0201'00000000'1080,  // CNA  0x1080
    0x0201'00000000'1084,  // CNA  0x1084
    0x0201'1000a000'1088,  // CNA  0x1088 input
    0x0201'000f000f'108c,  // CNA  0x108c
    0x0201'00000004'1090,  // CNA  0x1090
    0x0201'00000001'1094,  // CNA  0x1094
    0x0201'00000004'1098,  // CNA  0x1098
    0x0201'00000000'109c,  // CNA  0x109c
    0x0201'00000000'1100,  // CNA  0x1100
    0x0201'00000000'1104,  // CNA  0x1104
    0x0201'2000b000'1110,  // CNA  0x1110 weights
    0x0201'00000000'1140,  // CNA  0x1140
    0x0201'00000000'1144,  // CNA  0x1144
    0x0201'00000000'118c,  // CNA  0x118c
    0x0801'10000001'3018,  // CORE 0x3018
    0x0801'00000000'301c,  // CORE 0x301c
    0x0801'000003e8'3020,  // CORE 0x3020
    0x0801'00000000'3024,  // CORE 0x3024
    0x1001'40000004'400c,  // DPU  0x400c
    0x1001'a0000002'4010,  // DPU  0x4010
    0x1001'00000000'4014,  // DPU  0x4014
    0x1001'3000c000'4018,  // DPU  0x4018 output
    0x1001'00000001'401c,  // DPU  0x401c
    0x1001'00000000'4020,  // DPU  0x4020
    0x1001'00000000'4024,  // DPU  0x4024
    0x1001'00000000'4028,  // DPU  0x4028
    0x1001'000003e8'402c,  // DPU  0x402c n - 1
    0x1001'03e80310'4030,  // DPU  0x4030
    0x1001'00000000'4034,  // DPU  0x4034
    0x1001'00000053'4038,  // DPU  0x4038
    0x1001'00000000'403c,  // DPU  0x403c
    0x1001'00000002'4044,  // DPU  0x4044
    0x1001'80000000'4048,  // DPU  0x4048
    0x1001'7fffffff'404c,  // DPU  0x404c
    0x1001'00023333'4050,  // DPU  0x4050
    0x1001'80000000'4058,  // DPU  0x4058
    0x1001'7fffffff'405c,  // DPU  0x405c
    0x1001'00000903'4060,  // DPU  0x4060
    0x1001'80000000'406c,  // DPU  0x406c
    0x1001'7fffffff'4070,  // DPU  0x4070
    0x1001'80000000'4074,  // DPU  0x4074
    0x1001'7fffffff'4078,  // DPU  0x4078
    0x1001'010041c1'407c,  // DPU  0x407c
    0x1001'00000000'4080,  // DPU  0x4080
    0x1001'00000001'4084,  // DPU  0x4084
    0x1001'80000000'4088,  // DPU  0x4088
    0x1001'7fffffff'408c,  // DPU  0x408c
    0x1001'00000000'4090,  // DPU  0x4090
    0x1001'00000000'4094,  // DPU  0x4094
    0x1001'00000000'409c,  // DPU  0x409c
    0x1001'80000000'40a4,  // DPU  0x40a4
    0x1001'7fffffff'40a8,  // DPU  0x40a8
    0x1001'00000000'40ac,  // DPU  0x40ac output offset
    0x1001'00000001'40b0,  // DPU  0x40b0 requantisation mantissa
    0x1001'00000000'40b4,  // DPU  0x40b4 requantisation shift
    0x1001'00000003'40b8,  // DPU  0x40b8
    0x1001'00000000'40bc,  // DPU  0x40bc
    0x1001'04440100'40c0,  // DPU  0x40c0
    0x1001'00000000'40c8,  // DPU  0x40c8
    0x1001'00000000'40cc,  // DPU  0x40cc
    0x1001'0040ffff'40d0,  // DPU  0x40d0
    0x1001'00000000'4100,  // DPU  0x4100
    0x1001'00000000'4104,  // DPU  0x4104
    0x1001'00000000'4108,  // DPU  0x4108
    0x1001'00000000'410c,  // DPU  0x410c
    0x1001'00000000'4110,  // DPU  0x4110
    0x1001'00000000'4114,  // DPU  0x4114
    0x1001'00000000'4118,  // DPU  0x4118
    0x1001'00000000'411c,  // DPU  0x411c
    0x1001'00000000'4120,  // DPU  0x4120
    0x1001'00000000'4130,  // DPU  0x4130
    0x1001'00000000'4140,  // DPU  0x4140
    0x1001'00000000'4144,  // DPU  0x4144
    0x1001'00000000'4148,  // DPU  0x4148
    0x1001'00000000'414c,  // DPU  0x414c
    0x1001'00000000'4150,  // DPU  0x4150
    0x1001'00000000'4154,  // DPU  0x4154
    0x1001'00000000'4160,  // DPU  0x4160
    0x1001'00000000'4170,  // DPU  0x4170
    0x1001'00000000'4174,  // DPU  0x4174
    0x1001'00000000'4184,  // DPU  0x4184
    0x1001'00000000'4188,  // DPU  0x4188
    0x1001'00000000'418c,  // DPU  0x418c
    0x1001'00000000'4190,  // DPU  0x4190
    0x1001'00000000'4194,  // DPU  0x4194
    0x2001'00000000'500c,  // RDMA 0x500c
    0x2001'00000000'5010,  // RDMA 0x5010 m - 1
    0x2001'000003e8'5014,  // RDMA 0x5014 n - 1
    0x2001'00000000'5018,  // RDMA 0x5018
    0x2001'00000710'501c,  // RDMA 0x501c
    0x2001'4000d000'5020,  // RDMA 0x5020 coefficients
    0x2001'4000f760'5024,  // RDMA 0x5024 closing word
    0x2001'00000000'5028,  // RDMA 0x5028
    0x2001'00000000'502c,  // RDMA 0x502c
    0x2001'00000000'5030,  // RDMA 0x5030
    0x2001'00000041'5034,  // RDMA 0x5034
    0x2001'00000000'5038,  // RDMA 0x5038
    0x2001'00000000'5040,  // RDMA 0x5040
    0x2001'40000010'5044,  // RDMA 0x5044
    0x2001'00000000'5048,  // RDMA 0x5048
    0x2001'00000000'504c,  // RDMA 0x504c
    0x2001'00000000'5064,  // RDMA 0x5064
    0x2001'00000000'506c,  // RDMA 0x506c
    0x2001'00000000'5078,  // RDMA 0x5078
    0x2001'00000000'507c,  // RDMA 0x507c
    0x0201'0000001d'1008,  // CNA  0x1008 enable
    0x0801'0000001d'3008,  // CORE 0x3008 enable
    0x1001'0000001d'4008,  // DPU  0x4008 enable
    0x2001'0000001d'5008,  // RDMA 0x5008 enable
};

static const uint64_t k_golden_int4_wide[] = {
    0x0201'0000000e'1004,  // CNA  0x1004
    0x0801'0000000e'3004,  // CORE 0x3004
    0x0201'0000010e'1038,  // CNA  0x1038 window end
    0x1001'0000000e'4004,  // DPU  0x4004
    0x2001'0000000e'5004,  // RDMA 0x5004
    0x0201'20600120'100c,  // CNA  0x100c types
    0x0201'00000fff'1010,  // CNA  0x1010
    0x0201'00000009'1014,  // CNA  0x1014
    0x0201'4000040b'1018,  // CNA  0x1018
    0x0201'000089d0'101c,  // CNA  0x101c weight bytes
    0x0201'000001f8'1020,  // CNA  0x1020 row pitch
    0x0201'00000045'1024,  // CNA  0x1024 N2 - 1
    0x0201'008003ef'1028,  // CNA  0x1028 K_eff - 1 | E'H << 16
    0x0201'00030000'102c,  // CNA  0x102c (W-1) << 16 | (H-1)
    0x0201'01f80003'1030,  // CNA  0x1030
    0x0201'00000003'1034,  // CNA  0x1034 WH - 1
    0x0201'0000010e'1038,  // CNA  0x1038 window end again
    0x0201'00801c00'103c,  // CNA  0x103c
    0x0201'2c001c00'1040,  // CNA  0x1040 window data
    0x0201'00040080'1044,  // CNA  0x1044 E' | W << 16
    0x0201'0000000b'1048,  // CNA  0x1048
    0x0201'00010001'104c,  // CNA  0x104c
    0x0201'00010001'1050,  // CNA  0x1050
    0x0201'00000000'1054,  // CNA  0x1054
    0x0201'00000000'1058,  // CNA  0x1058
    0x0201'00000000'105c,  // CNA  0x105c
    0x0201'00000000'1060,  // CNA  0x1060
    0x0201'00000000'1064,  // CNA  0x1064
    0x0201'00000000'1068,  // CNA  0x1068
    0x0201'00000000'106c,  // CNA  0x106c
    0x0201'00000000'1070,  // CNA  0x1070
    0x0201'00000000'1074,  // CNA  0x1074
    0x0201'00030000'1078,  // CNA  0x1078
    0x0201'000003ef'107c,  // CNA  0x107c K_eff - 1
    0x0201'00000000'1080,  // CNA  0x1080
    0x0201'00000000'1084,  // CNA  0x1084
    0x0201'11110000'1088,  // CNA  0x1088 input
    0x0201'000f000f'108c,  // CNA  0x108c
    0x0201'00000010'1090,  // CNA  0x1090
    0x0201'00000004'1094,  // CNA  0x1094
    0x0201'00000004'1098,  // CNA  0x1098
    0x0201'00000000'109c,  // CNA  0x109c
    0x0201'00000000'1100,  // CNA  0x1100
    0x0201'00000000'1104,  // CNA  0x1104
    0x0201'22220000'1110,  // CNA  0x1110 weights
    0x0201'00000000'1140,  // CNA  0x1140
    0x0201'00000000'1144,  // CNA  0x1144
    0x0201'00030003'118c,  // CNA  0x118c
    0x0401'00000000'2810,  // 0401 0x2810
    0x0401'00000000'2814,  // 0401 0x2814
    0x0401'1c000000'2818,  // 0401 0x2818
    0x0401'00000000'281c,  // 0401 0x281c
    0x0401'00000038'2820,  // 0401 0x2820
    0x0801'10000200'3018,  // CORE 0x3018
    0x0801'00000003'301c,  // CORE 0x301c
    0x0801'00000045'3020,  // CORE 0x3020
    0x0801'00000000'3024,  // CORE 0x3024
    0x1001'40000004'400c,  // DPU  0x400c
    0x1001'a0000002'4010,  // DPU  0x4010
    0x1001'00000000'4014,  // DPU  0x4014
    0x1001'33330000'4018,  // DPU  0x4018 output
    0x1001'00000004'401c,  // DPU  0x401c
    0x1001'00000003'4020,  // DPU  0x4020
    0x1001'00000000'4024,  // DPU  0x4024
    0x1001'00000000'4028,  // DPU  0x4028
    0x1001'00000045'402c,  // DPU  0x402c n - 1
    0x1001'00450310'4030,  // DPU  0x4030
    0x1001'00000003'4034,  // DPU  0x4034
    0x1001'00000053'4038,  // DPU  0x4038
    0x1001'00000000'403c,  // DPU  0x403c
    0x1001'00000002'4044,  // DPU  0x4044
    0x1001'80000000'4048,  // DPU  0x4048
    0x1001'7fffffff'404c,  // DPU  0x404c
    0x1001'00023333'4050,  // DPU  0x4050
    0x1001'80000000'4058,  // DPU  0x4058
    0x1001'7fffffff'405c,  // DPU  0x405c
    0x1001'00000903'4060,  // DPU  0x4060
    0x1001'80000000'406c,  // DPU  0x406c
    0x1001'7fffffff'4070,  // DPU  0x4070
    0x1001'80000000'4074,  // DPU  0x4074
    0x1001'7fffffff'4078,  // DPU  0x4078
    0x1001'010041c1'407c,  // DPU  0x407c
    0x1001'00000000'4080,  // DPU  0x4080
    0x1001'00000001'4084,  // DPU  0x4084
    0x1001'80000000'4088,  // DPU  0x4088
    0x1001'7fffffff'408c,  // DPU  0x408c
    0x1001'00000000'4090,  // DPU  0x4090
    0x1001'00000000'4094,  // DPU  0x4094
    0x1001'00000000'409c,  // DPU  0x409c
    0x1001'80000000'40a4,  // DPU  0x40a4
    0x1001'7fffffff'40a8,  // DPU  0x40a8
    0x1001'00000000'40ac,  // DPU  0x40ac output offset
    0x1001'00000001'40b0,  // DPU  0x40b0 requantisation mantissa
    0x1001'00000000'40b4,  // DPU  0x40b4 requantisation shift
    0x1001'0000000c'40b8,  // DPU  0x40b8
    0x1001'00000000'40bc,  // DPU  0x40bc
    0x1001'04440100'40c0,  // DPU  0x40c0
    0x1001'00000000'40c8,  // DPU  0x40c8
    0x1001'00000000'40cc,  // DPU  0x40cc
    0x1001'0040ffff'40d0,  // DPU  0x40d0
    0x1001'00000000'4100,  // DPU  0x4100
    0x1001'00000000'4104,  // DPU  0x4104
    0x1001'00000000'4108,  // DPU  0x4108
    0x1001'00000000'410c,  // DPU  0x410c
    0x1001'00000000'4110,  // DPU  0x4110
    0x1001'00000000'4114,  // DPU  0x4114
    0x1001'00000000'4118,  // DPU  0x4118
    0x1001'00000000'411c,  // DPU  0x411c
    0x1001'00000000'4120,  // DPU  0x4120
    0x1001'00000000'4130,  // DPU  0x4130
    0x1001'00000000'4140,  // DPU  0x4140
    0x1001'00000000'4144,  // DPU  0x4144
    0x1001'00000000'4148,  // DPU  0x4148
    0x1001'00000000'414c,  // DPU  0x414c
    0x1001'00000000'4150,  // DPU  0x4150
    0x1001'00000000'4154,  // DPU  0x4154
    0x1001'00000000'4160,  // DPU  0x4160
    0x1001'00000000'4170,  // DPU  0x4170
    0x1001'00000000'4174,  // DPU  0x4174
    0x1001'00000000'4184,  // DPU  0x4184
    0x1001'00000000'4188,  // DPU  0x4188
    0x1001'00000000'418c,  // DPU  0x418c
    0x1001'00000000'4190,  // DPU  0x4190
    0x1001'00000000'4194,  // DPU  0x4194
    0x2001'00000000'500c,  // RDMA 0x500c
    0x2001'00000003'5010,  // RDMA 0x5010 m - 1
    0x2001'00000045'5014,  // RDMA 0x5014 n - 1
    0x2001'00000000'5018,  // RDMA 0x5018
    0x2001'00000710'501c,  // RDMA 0x501c
    0x2001'44440000'5020,  // RDMA 0x5020 coefficients
    0x2001'444402d0'5024,  // RDMA 0x5024 closing word
    0x2001'00000000'5028,  // RDMA 0x5028
    0x2001'00000000'502c,  // RDMA 0x502c
    0x2001'00000000'5030,  // RDMA 0x5030
    0x2001'00000041'5034,  // RDMA 0x5034
    0x2001'00000000'5038,  // RDMA 0x5038
    0x2001'00000000'5040,  // RDMA 0x5040
    0x2001'40000010'5044,  // RDMA 0x5044
    0x2001'00000000'5048,  // RDMA 0x5048
    0x2001'00000000'504c,  // RDMA 0x504c
    0x2001'00000000'5064,  // RDMA 0x5064
    0x2001'00000000'506c,  // RDMA 0x506c
    0x2001'00000000'5078,  // RDMA 0x5078
    0x2001'00000000'507c,  // RDMA 0x507c
    0x0201'0000001d'1008,  // CNA  0x1008 enable
    0x0801'0000001d'3008,  // CORE 0x3008 enable
    0x1001'0000001d'4008,  // DPU  0x4008 enable
    0x2001'0000001d'5008,  // RDMA 0x5008 enable
};

static const uint64_t k_golden_fp16[] = {
    0x0201'0000000e'1004,  // CNA  0x1004
    0x0801'0000000e'3004,  // CORE 0x3004
    0x0201'00000007'1038,  // CNA  0x1038 window end
    0x1001'0000000e'4004,  // DPU  0x4004
    0x2001'0000000e'5004,  // RDMA 0x5004
    0x0201'20200120'100c,  // CNA  0x100c types
    0x0201'00000fff'1010,  // CNA  0x1010
    0x0201'00000009'1014,  // CNA  0x1014
    0x0201'40000404'1018,  // CNA  0x1018
    0x0201'00003400'101c,  // CNA  0x101c weight bytes
    0x0201'000000d0'1020,  // CNA  0x1020 row pitch
    0x0201'0000003f'1024,  // CNA  0x1024 N2 - 1
    0x0201'00080067'1028,  // CNA  0x1028 K_eff - 1 | E'H << 16
    0x0201'00000001'102c,  // CNA  0x102c (W-1) << 16 | (H-1)
    0x0201'00d00000'1030,  // CNA  0x1030
    0x0201'00000001'1034,  // CNA  0x1034 WH - 1
    0x0201'00000007'1038,  // CNA  0x1038 window end again
    0x0201'00040000'103c,  // CNA  0x103c
    0x0201'10000000'1040,  // CNA  0x1040 window data
    0x0201'00010004'1044,  // CNA  0x1044 E' | W << 16
    0x0201'0000000b'1048,  // CNA  0x1048
    0x0201'00010001'104c,  // CNA  0x104c
    0x0201'00010001'1050,  // CNA  0x1050
    0x0201'00000000'1054,  // CNA  0x1054
    0x0201'00000000'1058,  // CNA  0x1058
    0x0201'00000000'105c,  // CNA  0x105c
    0x0201'00000000'1060,  // CNA  0x1060
    0x0201'00000000'1064,  // CNA  0x1064
    0x0201'00000000'1068,  // CNA  0x1068
    0x0201'00000000'106c,  // CNA  0x106c
    0x0201'00000000'1070,  // CNA  0x1070
    0x0201'00000000'1074,  // CNA  0x1074
    0x0201'00000001'1078,  // CNA  0x1078
    0x0201'00000067'107c,  // CNA  0x107c K_eff - 1
    0x0201'00000000'1080,  // CNA  0x1080
    0x0201'00000000'1084,  // CNA  0x1084
    0x0201'0a000000'1088,  // CNA  0x1088 input
    0x0201'000f000f'108c,  // CNA  0x108c
    0x0201'0000000c'1090,  // CNA  0x1090
    0x0201'00000001'1094,  // CNA  0x1094
    0x0201'00000004'1098,  // CNA  0x1098
    0x0201'00000000'109c,  // CNA  0x109c
    0x0201'00000000'1100,  // CNA  0x1100
    0x0201'00000000'1104,  // CNA  0x1104
    0x0201'0b000040'1110,  // CNA  0x1110 weights
    0x0201'00000000'1140,  // CNA  0x1140
    0x0201'00000000'1144,  // CNA  0x1144
    0x0201'00000000'118c,  // CNA  0x118c
    0x0401'00000000'2810,  // 0401 0x2810
    0x0401'00000000'2814,  // 0401 0x2814
    0x0401'00000000'2818,  // 0401 0x2818
    0x0401'00000000'281c,  // 0401 0x281c
    0x0401'00000000'2820,  // 0401 0x2820
    0x0801'10000200'3018,  // CORE 0x3018
    0x0801'00010000'301c,  // CORE 0x301c
    0x0801'0000003f'3020,  // CORE 0x3020
    0x0801'00000000'3024,  // CORE 0x3024
    0x1001'40000004'400c,  // DPU  0x400c
    0x1001'a0000002'4010,  // DPU  0x4010
    0x1001'00000000'4014,  // DPU  0x4014
    0x1001'0c000080'4018,  // DPU  0x4018 output
    0x1001'00000001'401c,  // DPU  0x401c
    0x1001'00000000'4020,  // DPU  0x4020
    0x1001'00000001'4024,  // DPU  0x4024
    0x1001'0000000f'4028,  // DPU  0x4028
    0x1001'0000003f'402c,  // DPU  0x402c n - 1
    0x1001'003f0310'4030,  // DPU  0x4030
    0x1001'00010000'4034,  // DPU  0x4034
    0x1001'00000053'4038,  // DPU  0x4038
    0x1001'00000000'403c,  // DPU  0x403c
    0x1001'00000002'4044,  // DPU  0x4044
    0x1001'80000000'4048,  // DPU  0x4048
    0x1001'7fffffff'404c,  // DPU  0x404c
    0x1001'00023333'4050,  // DPU  0x4050
    0x1001'80000000'4058,  // DPU  0x4058
    0x1001'7fffffff'405c,  // DPU  0x405c
    0x1001'00000903'4060,  // DPU  0x4060
    0x1001'80000000'406c,  // DPU  0x406c
    0x1001'7fffffff'4070,  // DPU  0x4070
    0x1001'80000000'4074,  // DPU  0x4074
    0x1001'7fffffff'4078,  // DPU  0x4078
    0x1001'010041c1'407c,  // DPU  0x407c
    0x1001'00000000'4080,  // DPU  0x4080
    0x1001'00000001'4084,  // DPU  0x4084
    0x1001'80000000'4088,  // DPU  0x4088
    0x1001'7fffffff'408c,  // DPU  0x408c
    0x1001'00000000'4090,  // DPU  0x4090
    0x1001'00000000'4094,  // DPU  0x4094
    0x1001'00000000'409c,  // DPU  0x409c
    0x1001'80000000'40a4,  // DPU  0x40a4
    0x1001'7fffffff'40a8,  // DPU  0x40a8
    0x1001'00000000'40ac,  // DPU  0x40ac output offset
    0x1001'00000001'40b0,  // DPU  0x40b0 requantisation mantissa
    0x1001'00000000'40b4,  // DPU  0x40b4 requantisation shift
    0x1001'fffffff3'40b8,  // DPU  0x40b8
    0x1001'00000000'40bc,  // DPU  0x40bc
    0x1001'04440100'40c0,  // DPU  0x40c0
    0x1001'00000000'40c8,  // DPU  0x40c8
    0x1001'00000000'40cc,  // DPU  0x40cc
    0x1001'0040ffff'40d0,  // DPU  0x40d0
    0x1001'00000000'4100,  // DPU  0x4100
    0x1001'00000000'4104,  // DPU  0x4104
    0x1001'00000000'4108,  // DPU  0x4108
    0x1001'00000000'410c,  // DPU  0x410c
    0x1001'00000000'4110,  // DPU  0x4110
    0x1001'00000000'4114,  // DPU  0x4114
    0x1001'00000000'4118,  // DPU  0x4118
    0x1001'00000000'411c,  // DPU  0x411c
    0x1001'00000000'4120,  // DPU  0x4120
    0x1001'00000000'4130,  // DPU  0x4130
    0x1001'00000000'4140,  // DPU  0x4140
    0x1001'00000000'4144,  // DPU  0x4144
    0x1001'00000000'4148,  // DPU  0x4148
    0x1001'00000000'414c,  // DPU  0x414c
    0x1001'00000000'4150,  // DPU  0x4150
    0x1001'00000000'4154,  // DPU  0x4154
    0x1001'00000000'4160,  // DPU  0x4160
    0x1001'00000000'4170,  // DPU  0x4170
    0x1001'00000000'4174,  // DPU  0x4174
    0x1001'00000000'4184,  // DPU  0x4184
    0x1001'00000000'4188,  // DPU  0x4188
    0x1001'00000000'418c,  // DPU  0x418c
    0x1001'00000000'4190,  // DPU  0x4190
    0x1001'00000000'4194,  // DPU  0x4194
    0x2001'00000000'500c,  // RDMA 0x500c
    0x2001'00000001'5010,  // RDMA 0x5010 m - 1
    0x2001'0000003f'5014,  // RDMA 0x5014 n - 1
    0x2001'00000000'5018,  // RDMA 0x5018
    0x2001'00000710'501c,  // RDMA 0x501c
    0x2001'0d0000c0'5020,  // RDMA 0x5020 coefficients
    0x2001'0d000340'5024,  // RDMA 0x5024 closing word
    0x2001'00000000'5028,  // RDMA 0x5028
    0x2001'00000000'502c,  // RDMA 0x502c
    0x2001'00000000'5030,  // RDMA 0x5030
    0x2001'00000041'5034,  // RDMA 0x5034
    0x2001'00000000'5038,  // RDMA 0x5038
    0x2001'00000000'5040,  // RDMA 0x5040
    0x2001'40000010'5044,  // RDMA 0x5044
    0x2001'00000000'5048,  // RDMA 0x5048
    0x2001'00000000'504c,  // RDMA 0x504c
    0x2001'00000000'5064,  // RDMA 0x5064
    0x2001'00000000'506c,  // RDMA 0x506c
    0x2001'00000000'5078,  // RDMA 0x5078
    0x2001'00000000'507c,  // RDMA 0x507c
    0x0201'0000001d'1008,  // CNA  0x1008 enable
    0x0801'0000001d'3008,  // CORE 0x3008 enable
    0x1001'0000001d'4008,  // DPU  0x4008 enable
    0x2001'0000001d'5008,  // RDMA 0x5008 enable
};

static const uint64_t k_golden_int8_requant[] = {
    0x0201'0000000e'1004,  // CNA  0x1004
    0x0801'0000000e'3004,  // CORE 0x3004
    0x0201'00000007'1038,  // CNA  0x1038 window end
    0x1001'0000000e'4004,  // DPU  0x4004
    0x2001'0000000e'5004,  // RDMA 0x5004
    0x0201'00000000'100c,  // CNA  0x100c types
    0x0201'00000fff'1010,  // CNA  0x1010
    0x0201'00000009'1014,  // CNA  0x1014
    0x0201'40000404'1018,  // CNA  0x1018
    0x0201'00000800'101c,  // CNA  0x101c weight bytes
    0x0201'00000040'1020,  // CNA  0x1020 row pitch
    0x0201'0000001f'1024,  // CNA  0x1024 N2 - 1
    0x0201'0003003f'1028,  // CNA  0x1028 K_eff - 1 | E'H << 16
    0x0201'00000002'102c,  // CNA  0x102c (W-1) << 16 | (H-1)
    0x0201'00800000'1030,  // CNA  0x1030
    0x0201'00000002'1034,  // CNA  0x1034 WH - 1
    0x0201'00000007'1038,  // CNA  0x1038 window end again
    0x0201'00010000'103c,  // CNA  0x103c
    0x0201'10000000'1040,  // CNA  0x1040 window data
    0x0201'00010001'1044,  // CNA  0x1044 E' | W << 16
    0x0201'0000000b'1048,  // CNA  0x1048
    0x0201'00010001'104c,  // CNA  0x104c
    0x0201'00010001'1050,  // CNA  0x1050
    0x0201'00000000'1054,  // CNA  0x1054
    0x0201'00000000'1058,  // CNA  0x1058
    0x0201'00000000'105c,  // CNA  0x105c
    0x0201'00000000'1060,  // CNA  0x1060
    0x0201'00000000'1064,  // CNA  0x1064
    0x0201'00000000'1068,  // CNA  0x1068
    0x0201'00000000'106c,  // CNA  0x106c
    0x0201'00000000'1070,  // CNA  0x1070
    0x0201'00000000'1074,  // CNA  0x1074
    0x0201'00000002'1078,  // CNA  0x1078
    0x0201'0000003f'107c,  // CNA  0x107c K_eff - 1
    0x0201'00000000'1080,  // CNA  0x1080
    0x0201'00000000'1084,  // CNA  0x1084
    0x0201'00100000'1088,  // CNA  0x1088 input
    0x0201'000f000f'108c,  // CNA  0x108c
    0x0201'00000004'1090,  // CNA  0x1090
    0x0201'00000003'1094,  // CNA  0x1094
    0x0201'00000004'1098,  // CNA  0x1098
    0x0201'00000000'109c,  // CNA  0x109c
    0x0201'00000000'1100,  // CNA  0x1100
    0x0201'00000000'1104,  // CNA  0x1104
    0x0201'00200000'1110,  // CNA  0x1110 weights
    0x0201'00000000'1140,  // CNA  0x1140
    0x0201'00000000'1144,  // CNA  0x1144
    0x0201'00000002'118c,  // CNA  0x118c
    0x0801'10000001'3018,  // CORE 0x3018
    0x0801'00020000'301c,  // CORE 0x301c
    0x0801'0000001f'3020,  // CORE 0x3020
    0x0801'00000000'3024,  // CORE 0x3024
    0x1001'40000004'400c,  // DPU  0x400c
    0x1001'00000000'4010,  // DPU  0x4010
    0x1001'00000000'4014,  // DPU  0x4014
    0x1001'00300000'4018,  // DPU  0x4018 output
    0x1001'00000003'401c,  // DPU  0x401c
    0x1001'00000000'4020,  // DPU  0x4020
    0x1001'00000002'4024,  // DPU  0x4024
    0x1001'00000000'4028,  // DPU  0x4028
    0x1001'0000001f'402c,  // DPU  0x402c n - 1
    0x1001'001f0710'4030,  // DPU  0x4030
    0x1001'00020000'4034,  // DPU  0x4034
    0x1001'00120080'4038,  // DPU  0x4038
    0x1001'00000000'403c,  // DPU  0x403c
    0x1001'00000001'4044,  // DPU  0x4044
    0x1001'80000000'4048,  // DPU  0x4048
    0x1001'7fffffff'404c,  // DPU  0x404c
    0x1001'80011111'4050,  // DPU  0x4050
    0x1001'80000000'4058,  // DPU  0x4058
    0x1001'7fffffff'405c,  // DPU  0x405c
    0x1001'00000903'4060,  // DPU  0x4060
    0x1001'80000000'406c,  // DPU  0x406c
    0x1001'7fffffff'4070,  // DPU  0x4070
    0x1001'80000000'4074,  // DPU  0x4074
    0x1001'7fffffff'4078,  // DPU  0x4078
    0x1001'010041c1'407c,  // DPU  0x407c
    0x1001'00000000'4080,  // DPU  0x4080
    0x1001'00000001'4084,  // DPU  0x4084
    0x1001'80000000'4088,  // DPU  0x4088
    0x1001'7fffffff'408c,  // DPU  0x408c
    0x1001'00000000'4090,  // DPU  0x4090
    0x1001'00000000'4094,  // DPU  0x4094
    0x1001'00000000'409c,  // DPU  0x409c
    0x1001'80000000'40a4,  // DPU  0x40a4
    0x1001'7fffffff'40a8,  // DPU  0x40a8
    0x1001'ffffff85'40ac,  // DPU  0x40ac output offset
    0x1001'00004ccd'40b0,  // DPU  0x40b0 requantisation mantissa
    0x1001'00000010'40b4,  // DPU  0x40b4 requantisation shift
    0x1001'00000003'40b8,  // DPU  0x40b8
    0x1001'00000000'40bc,  // DPU  0x40bc
    0x1001'04440100'40c0,  // DPU  0x40c0
    0x1001'00000000'40c8,  // DPU  0x40c8
    0x1001'00000000'40cc,  // DPU  0x40cc
    0x1001'0040ffff'40d0,  // DPU  0x40d0
    0x1001'00000000'4100,  // DPU  0x4100
    0x1001'00000000'4104,  // DPU  0x4104
    0x1001'00000000'4108,  // DPU  0x4108
    0x1001'00000000'410c,  // DPU  0x410c
    0x1001'00000000'4110,  // DPU  0x4110
    0x1001'00000000'4114,  // DPU  0x4114
    0x1001'00000000'4118,  // DPU  0x4118
    0x1001'00000000'411c,  // DPU  0x411c
    0x1001'00000000'4120,  // DPU  0x4120
    0x1001'00000000'4130,  // DPU  0x4130
    0x1001'00000000'4140,  // DPU  0x4140
    0x1001'00000000'4144,  // DPU  0x4144
    0x1001'00000000'4148,  // DPU  0x4148
    0x1001'00000000'414c,  // DPU  0x414c
    0x1001'00000000'4150,  // DPU  0x4150
    0x1001'00000000'4154,  // DPU  0x4154
    0x1001'00000000'4160,  // DPU  0x4160
    0x1001'00000000'4170,  // DPU  0x4170
    0x1001'00000000'4174,  // DPU  0x4174
    0x1001'00000000'4184,  // DPU  0x4184
    0x1001'00000000'4188,  // DPU  0x4188
    0x1001'00000000'418c,  // DPU  0x418c
    0x1001'00000000'4190,  // DPU  0x4190
    0x1001'00000000'4194,  // DPU  0x4194
    0x2001'00000000'500c,  // RDMA 0x500c
    0x2001'00000002'5010,  // RDMA 0x5010 m - 1
    0x2001'0000001f'5014,  // RDMA 0x5014 n - 1
    0x2001'00000000'5018,  // RDMA 0x5018
    0x2001'00000710'501c,  // RDMA 0x501c
    0x2001'00400000'5020,  // RDMA 0x5020 coefficients
    0x2001'00400140'5024,  // RDMA 0x5024 closing word
    0x2001'00000000'5028,  // RDMA 0x5028
    0x2001'00000000'502c,  // RDMA 0x502c
    0x2001'00000000'5030,  // RDMA 0x5030
    0x2001'00000041'5034,  // RDMA 0x5034
    0x2001'00000000'5038,  // RDMA 0x5038
    0x2001'00000000'5040,  // RDMA 0x5040
    0x2001'40000010'5044,  // RDMA 0x5044
    0x2001'00000000'5048,  // RDMA 0x5048
    0x2001'00000000'504c,  // RDMA 0x504c
    0x2001'00000000'5064,  // RDMA 0x5064
    0x2001'00000000'506c,  // RDMA 0x506c
    0x2001'00000000'5078,  // RDMA 0x5078
    0x2001'00000000'507c,  // RDMA 0x507c
    0x0201'0000001d'1008,  // CNA  0x1008 enable
    0x0801'0000001d'3008,  // CORE 0x3008 enable
    0x1001'0000001d'4008,  // DPU  0x4008 enable
    0x2001'0000001d'5008,  // RDMA 0x5008 enable
};

static const uint64_t k_enables[] = {
    0x0201'0000001d'1008,  // CNA  0x1008 enable
    0x0801'0000001d'3008,  // CORE 0x3008 enable
    0x1001'0000001d'4008,  // DPU  0x4008 enable
    0x2001'0000001d'5008,  // RDMA 0x5008 enable
};

// ---------------------------------------------------------------------------
// Helpers

static const uint64_t GUARD = 0x5a5a5a5a5a5a5a5aull;

static const char *unit_name(uint32_t u) {
    switch (u) {
    case 0x0201: return "CNA";
    case 0x0401: return "0x0401";
    case 0x0801: return "CORE";
    case 0x1001: return "DPU";
    case 0x2001: return "RDMA";
    default: return "?";
    }
}

static std::string word_text(uint64_t w) {
    char b[80];
    snprintf(b, sizeof b, "%s 0x%04x = 0x%08x", unit_name((uint32_t)(w >> 48)), (unsigned)(w & 0xffff),
             (unsigned)(w >> 16));
    return b;
}

struct Built {
    uint64_t count = 0;
    std::vector<uint64_t> words;  // capacity + 8 guard words
};

// Builds the stream of `d` with capacity `cap`; the eight words past the
// capacity must keep their guard value.
static Built build(const orvex_mm_desc &d, uint64_t cap = 512) {
    Built b;
    b.words.assign(cap + 8, GUARD);
    b.count = orvex_emit_job(&d, b.words.data(), cap);
    for (uint64_t i = cap; i < cap + 8; i++) EXPECT_EQ(b.words[i], GUARD) << "written past the capacity at " << i;
    return b;
}

// The value of the first word of `unit` and register `reg`.
static bool find_reg(const Built &b, uint32_t unit, uint32_t reg, uint32_t *value) {
    for (uint64_t i = 0; i < b.count; i++) {
        uint64_t w = b.words[i];
        if ((w >> 48) == unit && (w & 0xffff) == reg) {
            *value = (uint32_t)(w >> 16);
            return true;
        }
    }
    return false;
}

static int count_unit(const Built &b, uint32_t unit) {
    int c = 0;
    for (uint64_t i = 0; i < b.count; i++) c += (b.words[i] >> 48) == unit;
    return c;
}

#define EXPECT_REG(b, unit, reg, want)                                                         \
    do {                                                                                       \
        uint32_t v_ = 0;                                                                       \
        bool found_ = find_reg((b), (unit), (reg), &v_);                                       \
        EXPECT_TRUE(found_) << unit_name(unit) << " register 0x" << std::hex << (reg) << " missing"; \
        if (found_) {                                                                          \
            EXPECT_EQ(v_, (uint32_t)(want)) << unit_name(unit) << " register 0x" << std::hex << (reg); \
        }                                                                                      \
    } while (0)

enum { CNA = 0x0201, U0401 = 0x0401, CORE = 0x0801, DPU = 0x1001, RDMA = 0x2001 };

// ---------------------------------------------------------------------------
// Golden streams

static void expect_golden(const Built &b, const uint64_t *want, size_t n) {
    ASSERT_EQ(b.count, n);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(b.words[i], want[i]) << "word " << i << ": got " << word_text(b.words[i]) << ", want "
                                       << word_text(want[i]);
    for (size_t i = n; i < b.words.size(); i++) EXPECT_EQ(b.words[i], GUARD) << "word " << i << " written";
}

TEST(StreamGolden, HandDerivedStreams) {
    RUN_IN_CHILD();
    struct Case {
        const char *name;
        orvex_mm_desc desc;
        const uint64_t *want;
        size_t n;
    };
    const Case cases[] = {
        {"int8 slice", desc_a(), k_golden_int8, sizeof k_golden_int8 / 8},
        {"int4 wide, window 1", desc_b(), k_golden_int4_wide, sizeof k_golden_int4_wide / 8},
        {"fp16 m 2", desc_c(), k_golden_fp16, sizeof k_golden_fp16 / 8},
        {"int8 output stage", desc_d(), k_golden_int8_requant, sizeof k_golden_int8_requant / 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.n, c.desc.shape.wtype == 0 ? (size_t)ORVEX_STREAM_WORDS_INT8 : (size_t)ORVEX_STREAM_WORDS_WIDE);
        expect_golden(build(c.desc), c.want, c.n);
        // The same stream in a buffer of exactly its length, and again.
        expect_golden(build(c.desc, c.n), c.want, c.n);
        expect_golden(build(c.desc, 1000), c.want, c.n);
    }
}

// Each register sits in the unit its address belongs to, the enable words
// come last, and the unit 0x0401 words appear only for int4 and fp16.
TEST(StreamGolden, UnitsFollowAddresses) {
    for (const uint64_t *g : {k_golden_int8, k_golden_int4_wide, k_golden_fp16, k_golden_int8_requant}) {
        size_t n = g == k_golden_int4_wide || g == k_golden_fp16 ? 148 : 143;
        static const uint32_t unit_of_digit[] = {0, CNA, U0401, CORE, DPU, RDMA};
        for (size_t i = 0; i < n; i++) {
            uint32_t reg = (uint32_t)(g[i] & 0xffff);
            ASSERT_GE(reg >> 12, 1u);
            ASSERT_LE(reg >> 12, 5u);
            EXPECT_EQ(g[i] >> 48, unit_of_digit[reg >> 12]) << word_text(g[i]);
        }
        for (int j = 0; j < 4; j++) EXPECT_EQ(g[n - 4 + j], k_enables[j]);
    }
}

// ---------------------------------------------------------------------------
// Worked values

TEST(StreamValues, StagingSlicesFirstAndLastWords) {
    RUN_IN_CHILD();
    struct Case {
        uint32_t wtype;
        uint64_t words;
        int unit0401;
    };
    for (const Case &c : {Case{0, 143, 0}, Case{1, 148, 5}, Case{2, 148, 5}}) {
        SCOPED_TRACE(c.wtype);
        orvex_mm_desc d = staging_desc(4096, 8192, c.wtype, 0);
        if (c.wtype == 2) d.shape.atype = 2;
        Built b = build(d);
        ASSERT_EQ(b.count, c.words);
        EXPECT_EQ(b.words[0], 0x02010000000e1004ull);
        for (int j = 0; j < 4; j++) EXPECT_EQ(b.words[c.words - 4 + j], k_enables[j]);
        EXPECT_EQ(count_unit(b, U0401), c.unit0401);
    }
}

TEST(StreamValues, WindowOne) {
    RUN_IN_CHILD();
    for (uint32_t wtype : {0u, 1u}) {
        SCOPED_TRACE(wtype);
        Built b = build(staging_desc(4096, 1024, wtype, 1));
        uint32_t n1038 = 0;
        for (uint64_t i = 0; i < b.count; i++)
            if ((b.words[i] & 0xffff) == 0x1038) {
                EXPECT_EQ(b.words[i] >> 16 & 0xffffffff, 0x10eu);
                n1038++;
            }
        EXPECT_EQ(n1038, 2u);
        EXPECT_REG(b, CNA, 0x1018, 0x4000040b);
        uint32_t v = 0;
        ASSERT_TRUE(find_reg(b, CNA, 0x103c, &v));
        EXPECT_EQ(v & 0xffff, 0x1c00u);
        EXPECT_REG(b, CNA, 0x1040, 0x2c001c00);
        if (wtype == 1) {
            EXPECT_REG(b, U0401, 0x2818, 0x1c000000);
            EXPECT_REG(b, U0401, 0x2820, 0x38);
        }
    }
    // Only the value 1 selects the second window.
    Built b2 = build(staging_desc(4096, 1024, 1, 2));
    EXPECT_REG(b2, CNA, 0x1038, 7);
    EXPECT_REG(b2, CNA, 0x1018, 0x40000404);
    EXPECT_REG(b2, CNA, 0x1040, 0x10000000);
    EXPECT_REG(b2, U0401, 0x2818, 0);
    EXPECT_REG(b2, U0401, 0x2820, 0);
}

// More than 4096 input entries on one line: the big-line bits.
TEST(StreamValues, BigLines) {
    RUN_IN_CHILD();
    struct Case {
        uint32_t m, cw;
        uint32_t v1018, v1040, v103c;
    };
    // int4, k 16384: 512 entries a row; 8 rows wide make 4096, 9 make 4608.
    const Case cases[] = {
        {8, 0, 0x40000404, 0x10000000, 4096u << 16},
        {9, 0, 0x40000505, 0x14000000, 4608u << 16},
        {9, 1, 0x4000050c, 0x30001c00, 4608u << 16 | 0x1c00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.m);
        orvex_mm_desc d = staging_desc(16384, 64, 1, c.cw);
        d.shape.m = c.m;
        Built b = build(d);
        ASSERT_EQ(b.count, 148u);
        EXPECT_REG(b, CNA, 0x1018, c.v1018);
        EXPECT_REG(b, CNA, 0x1040, c.v1040);
        EXPECT_REG(b, CNA, 0x103c, c.v103c);
        EXPECT_REG(b, CNA, 0x1028, 16383u | (c.m * 512) << 16);
        EXPECT_REG(b, CNA, 0x1044, c.m * 512 | c.m << 16);
    }
}

TEST(StreamValues, Fp16OneRow) {
    RUN_IN_CHILD();
    orvex_mm_desc d = make_desc(1, 64, 64, 2, 2);
    d.wide_out = 1;
    Built b = build(d);
    ASSERT_EQ(b.count, 148u);
    EXPECT_REG(b, DPU, 0x40b8, 3);
    EXPECT_REG(b, DPU, 0x4028, 15);
    EXPECT_REG(b, CNA, 0x1094, 1);
    EXPECT_REG(b, CNA, 0x118c, 0);
    EXPECT_REG(b, DPU, 0x401c, 1);
    EXPECT_REG(b, DPU, 0x4020, 0);
    // Two rows wrap DPU 0x40b8 below zero: 16 + 3 - 32.
    d.shape.m = 2;
    Built b2 = build(d);
    EXPECT_REG(b2, DPU, 0x40b8, 0xfffffff3u);
    d.shape.m = 4;
    Built b4 = build(d);
    EXPECT_REG(b4, DPU, 0x40b8, 16u + 3u - 64u);
}

// ---------------------------------------------------------------------------
// Requantisation

// An int8 task with the output stage on whose scale ratio has the bits `r`.
static orvex_mm_desc ratio_desc(uint32_t r) {
    orvex_mm_desc d = make_desc(1, 64, 32, 0, 0);
    memcpy(&d.in_scale, &r, 4);
    d.in_zero = d.coef_zero = 128;
    return d;
}

TEST(StreamRequant, WorkedRatios) {
    RUN_IN_CHILD();
    struct Case {
        uint32_t bits;
        uint32_t mant, shift;
    };
    const Case cases[] = {
        {0x3f800000, 0x4000, 14},  // 1.0
        {0x3f7fff00, 0x4000, 14},  // just under 1.0: the rounding carries to 1.0
        {0x3f7fffff, 0x4000, 14},
        {0x3f7ffeff, 0x7fff, 15},  // no carry: below the half
        {0x3f7ffe00, 0x7fff, 15},
        {0x3fffff00, 0x4000, 13},  // just under 2.0, odd exponent
        {0x3f800100, 0x4001, 14},  // 1 + 2^-15 rounds up
        {0x3f8000ff, 0x4000, 14},  // 1 + a little less rounds down
        {0x3f000000, 0x4000, 15},  // 0.5
        {0x3e99999a, 0x4ccd, 16},  // 0.3
        {0x40490fdb, 0x6488, 13},  // pi
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bits);
        Built b = build(ratio_desc(c.bits));
        EXPECT_REG(b, DPU, 0x40ac, 0xffffff80u);  // out_zero 0 - 128
        EXPECT_REG(b, DPU, 0x40b0, c.mant);
        EXPECT_REG(b, DPU, 0x40b4, c.shift);
    }
    // The product first, then the division, in single precision.
    orvex_mm_desc d = desc_d();
    Built b = build(d);
    EXPECT_REG(b, DPU, 0x40b0, 0x4ccd);
    EXPECT_REG(b, DPU, 0x40b4, 16);
}

// Against a double-precision reference: the ratio's binary fraction rounded
// half up to 15 bits, as mantissa / 2^shift.
TEST(StreamRequant, MatchesReference) {
    RUN_IN_CHILD();
    std::mt19937 rng(1234);
    for (int i = 0; i < 3000; i++) {
        uint32_t exp = 100 + rng() % 60;
        uint32_t bits = exp << 23 | (rng() & 0x7fffff);
        if (i % 7 == 0) bits |= 0x1ff;       // near the rounding edge
        if (i % 11 == 0) bits |= 0x7fff00;   // near the next power of two
        float ratio;
        memcpy(&ratio, &bits, 4);
        int ex;
        double fr = frexp((double)ratio, &ex);  // ratio = fr x 2^ex, fr in [0.5, 1)
        uint32_t mant = (uint32_t)floor(fr * 32768.0 + 0.5);
        uint32_t shift = (uint32_t)(15 - ex);
        if (mant == 0x8000) mant = 0x4000, shift--;
        Built b = build(ratio_desc(bits));
        uint32_t got_m = 0, got_s = 0;
        ASSERT_TRUE(find_reg(b, DPU, 0x40b0, &got_m));
        ASSERT_TRUE(find_reg(b, DPU, 0x40b4, &got_s));
        ASSERT_EQ(got_m, mant) << std::hex << bits;
        ASSERT_EQ(got_s, shift) << std::hex << bits;
        ASSERT_GE(got_m, 0x4000u);
        ASSERT_LE(got_m, 0x7fffu);
        EXPECT_LE(fabs(ldexp((double)got_m, -(int)got_s) - ratio), ldexp((double)ratio, -15));
    }
}

// ---------------------------------------------------------------------------
// Capacity and refusals

TEST(StreamCapacity, TooSmallReturnsZero) {
    RUN_IN_CHILD();
    orvex_mm_desc a = desc_a();
    for (uint64_t cap : {0ull, 1ull, 100ull, 142ull}) {
        SCOPED_TRACE(cap);
        Built b = build(a, cap);
        EXPECT_EQ(b.count, 0u);
        // The words that fitted are written and stay.
        for (uint64_t i = 0; i < cap; i++) EXPECT_EQ(b.words[i], k_golden_int8[i]) << i;
    }
    EXPECT_EQ(build(a, 143).count, 143u);
    EXPECT_EQ(build(a, 512).count, 143u);
    orvex_mm_desc bd = desc_b();
    EXPECT_EQ(build(bd, 147).count, 0u);
    EXPECT_EQ(build(bd, 148).count, 148u);
    EXPECT_EQ(orvex_emit_job(&a, nullptr, 0), 0u);
    EXPECT_EQ(orvex_emit_job(&a, nullptr, 512), 0u);
    uint64_t w[4];
    EXPECT_EQ(orvex_emit_job(nullptr, w, 4), 0u);
}

struct FitCase {
    uint32_t m, k, n, wtype, atype;
    bool paired;  // run with ORVEX_W4_PAIRED set
    uint64_t want;
};

static const FitCase k_fit_cases[] = {
    {1, 904, 1001, 0, 0, false, 143},
    {0, 904, 1001, 0, 0, false, 0},       // no rows
    {1, 0, 1001, 0, 0, false, 0},         // no inputs
    {1, 904, 0, 0, 0, false, 0},          // no outputs
    {1, 64, 32, 3, 0, false, 0},          // unknown weight type
    {1, 64, 32, 0, 3, false, 0},          // unknown activation type
    {1, 65536, 16, 1, 2, false, 148},     // K_eff 65536
    {1, 65537, 16, 1, 2, false, 0},       // K_eff 65544
    {1, 64, 65536, 1, 2, false, 148},     // n 65536
    {1, 64, 65537, 1, 2, false, 0},
    {1, 32752, 2, 0, 0, false, 143},      // int8 pitch 2 x 32752 = 65504
    {1, 32753, 2, 0, 0, false, 0},        // K_eff 32768: pitch 65536
    {1, 32760, 2, 2, 2, false, 148},      // fp16 pitch 65520
    {1, 32761, 2, 2, 2, false, 0},        // K_eff 32768: pitch 65536
    {65535, 64, 2, 0, 0, false, 143},     // high: E' x H = 65535
    {65536, 64, 2, 0, 0, false, 0},       // 65536
    {4095, 1024, 2, 0, 0, false, 143},    // 16 entries x 4095 = 65520
    {4096, 1024, 2, 0, 0, false, 0},      // 65536
    {31, 65536, 2, 1, 2, false, 148},     // wide: 2048 entries x 31 = 63488
    {32, 65536, 2, 1, 2, false, 0},       // 65536
    {65535, 8, 2, 1, 2, false, 148},      // wide: W 65535, E' 65535
    {65536, 8, 2, 1, 2, false, 0},
    {1, 64, 32768, 1, 2, true, 148},      // paired: 2n - 1 = 65535
    {1, 64, 32769, 1, 2, true, 0},
    {1, 64, 65536, 0, 0, true, 143},      // pairing is for int4 only
    {1, 64, 40000, 2, 2, true, 148},
};

TEST(StreamCapacity, ValuesThatDoNotFitTheirFields) {
    if (!in_child()) {
        for (int paired = 0; paired < 2; paired++) {
            RunResult r = run_self(current_test(), clean_env({{"ORVEX_W4_PAIRED", paired ? "1" : ORVEX_UNSET}}));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    bool paired = getenv("ORVEX_W4_PAIRED") != nullptr;
    for (const FitCase &c : k_fit_cases) {
        if (c.paired != paired) continue;
        SCOPED_TRACE(testing::Message() << "m " << c.m << " k " << c.k << " n " << c.n << " wtype " << c.wtype
                                        << " atype " << c.atype);
        orvex_mm_desc d = staging_desc(c.k, c.n, c.wtype, 0);
        d.shape.m = c.m;
        d.shape.atype = c.atype;
        Built b = build(d);
        EXPECT_EQ(b.count, c.want);
        if (c.want == 0) {
            EXPECT_EQ(b.words[0], GUARD) << "a refused task writes nothing";
        }
    }
}

// ---------------------------------------------------------------------------
// Batch axis

struct AxisCase {
    const char *axis;   // ORVEX_M_AXIS, nullptr = unset
    const char *c301;   // ORVEX_W4_301C
    uint32_t wtype, m;
    bool wide;
    uint32_t v102c, v1034, v301c;
};

static const AxisCase k_axis_cases[] = {
    {nullptr, nullptr, 1, 4, true, 0x30000, 3, 3},
    {"h", nullptr, 1, 4, false, 3, 3, 3},            // int4 without BITPAT: m - 1 low
    {"h", "high", 1, 4, false, 3, 3, 0x30000},
    {"h", "HIGH", 1, 4, false, 3, 3, 3},             // an exact compare
    {"H", nullptr, 1, 4, false, 3, 3, 3},
    {nullptr, "high", 1, 4, true, 0x30000, 3, 3},    // the wide value comes first
    {nullptr, nullptr, 0, 4, false, 3, 3, 0x30000},  // int8 stays high
    {"w", nullptr, 0, 4, true, 0x30000, 3, 3},
    {"W", nullptr, 0, 4, true, 0x30000, 3, 3},
    {"wx", nullptr, 2, 3, true, 0x20000, 2, 2},      // first character only
    {"x", nullptr, 1, 4, true, 0x30000, 3, 3},       // neither: wide for int4 only
    {"x", nullptr, 0, 4, false, 3, 3, 0x30000},
    {"", nullptr, 1, 4, true, 0x30000, 3, 3},
    {nullptr, nullptr, 1, 1, false, 0, 0, 0},        // one row is never wide
    {"w", nullptr, 0, 1, false, 0, 0, 0},
};

TEST(StreamAxis, ChoiceAndRegisters) {
    if (!in_child()) {
        for (size_t i = 0; i < sizeof k_axis_cases / sizeof *k_axis_cases; i++) {
            const AxisCase &c = k_axis_cases[i];
            SCOPED_TRACE(testing::Message() << "case " << i);
            RunResult r = run_self(current_test(), clean_env({{"ORVEX_M_AXIS", c.axis ? c.axis : ORVEX_UNSET},
                                                              {"ORVEX_W4_301C", c.c301 ? c.c301 : ORVEX_UNSET},
                                                              {"ORVEX_T_CASE", std::to_string(i)}}));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    const AxisCase &c = k_axis_cases[atoi(getenv("ORVEX_T_CASE"))];
    orvex_mm_desc d = staging_desc(64, 32, c.wtype, 0);
    if (c.wtype == 2) d.shape.atype = 2;
    d.shape.m = c.m;
    Built b = build(d);
    ASSERT_NE(b.count, 0u);
    EXPECT_REG(b, CNA, 0x102c, c.v102c);
    EXPECT_REG(b, CNA, 0x1078, c.v102c);
    EXPECT_REG(b, CNA, 0x1034, c.v1034);
    EXPECT_REG(b, CORE, 0x301c, c.v301c);
    uint32_t W = c.wide ? c.m : 1, H = c.wide ? 1 : c.m;
    EXPECT_REG(b, CNA, 0x1044, (c.wtype == 0 ? 1 : 2) * W | W << 16);
    EXPECT_REG(b, DPU, 0x4024, c.wide ? H - 1 : c.m - 1);
    EXPECT_REG(b, DPU, 0x4034, c.wide ? (W - 1) | (H - 1) << 16 : (c.m - 1) << 16);
    EXPECT_REG(b, RDMA, 0x5010, c.m - 1);
    // The read-back's view agrees with the stream for m >= 2.
    if (c.m >= 2) {
        EXPECT_EQ(orvex_m_axis_wide_for(c.wtype == 1) != 0, c.wide);
    }
}

TEST(StreamAxis, WideForHelper) {
    struct Case {
        const char *axis;
        int32_t d0, d1, d7;
    };
    const Case cases[] = {
        {nullptr, 0, 1, 7}, {"h", 0, 0, 0}, {"Hx", 0, 0, 0}, {"w", 1, 1, 1}, {"W", 1, 1, 1},
        {"", 0, 1, 7},      {"x", 0, 1, 7}, {" w", 0, 1, 7},
    };
    if (!in_child()) {
        for (size_t i = 0; i < sizeof cases / sizeof *cases; i++) {
            RunResult r = run_self(current_test(), clean_env({{"ORVEX_M_AXIS", cases[i].axis ? cases[i].axis : ORVEX_UNSET},
                                                              {"ORVEX_T_CASE", std::to_string(i)}}));
            EXPECT_EQ(r.status, 0) << "case " << i << r.out << r.err;
        }
        return;
    }
    const Case &c = cases[atoi(getenv("ORVEX_T_CASE"))];
    EXPECT_EQ(orvex_m_axis_wide_for(0), c.d0);
    EXPECT_EQ(orvex_m_axis_wide_for(1), c.d1);
    EXPECT_EQ(orvex_m_axis_wide_for(7), c.d7);
}

// ---------------------------------------------------------------------------
// Tuning switches

enum {
    D_INT8,      // staging int8, m 1, k 64, n 32
    D_INT8_RAW,  // the same without wide outputs
    D_INT8_W1,   // window 1
    D_INT8_M3,   // three rows
    D_INT4,      // staging int4, m 1, k 64, n 32
    D_INT4_RAW,  // without wide outputs
    D_INT4_W1,
    D_INT4_M4,
    D_INT4_N70,
    D_FP16_M2,   // fp16, m 2, k 64, n 64
};

static orvex_mm_desc switch_desc(int which) {
    switch (which) {
    case D_INT8: return staging_desc(64, 32, 0, 0);
    case D_INT8_RAW: {
        orvex_mm_desc d = staging_desc(64, 32, 0, 0);
        d.wide_out = 0;
        return d;
    }
    case D_INT8_W1: return staging_desc(64, 32, 0, 1);
    case D_INT8_M3: {
        orvex_mm_desc d = staging_desc(64, 32, 0, 0);
        d.shape.m = 3;
        return d;
    }
    case D_INT4: return staging_desc(64, 32, 1, 0);
    case D_INT4_RAW: {
        orvex_mm_desc d = staging_desc(64, 32, 1, 0);
        d.wide_out = 0;
        return d;
    }
    case D_INT4_W1: return staging_desc(64, 32, 1, 1);
    case D_INT4_M4: {
        orvex_mm_desc d = staging_desc(64, 32, 1, 0);
        d.shape.m = 4;
        return d;
    }
    case D_INT4_N70: return staging_desc(64, 70, 1, 0);
    default: {
        orvex_mm_desc d = make_desc(2, 64, 64, 2, 2);
        d.wide_out = 1;
        return d;
    }
    }
}

struct RegWant {
    uint32_t unit, reg, value;
};

struct SwitchCase {
    EnvList env;
    int desc;
    std::vector<RegWant> want;
};

static std::vector<SwitchCase> switch_cases() {
    return {
        // Second-window bank.
        {{{"ORVEX_CBUF_W1_BANK", "3"}}, D_INT4_W1,
         {{CNA, 0x1038, 0x10a}, {CNA, 0x1018, 0x40000407}, {CNA, 0x103c, 0x20c00}, {CNA, 0x1040, 0x1c000c00},
          {U0401, 0x2818, 0x0c000000}, {U0401, 0x2820, 0x18}}},
        {{{"ORVEX_CBUF_W1_BANK", "13"}}, D_INT4_W1,
         {{CNA, 0x1038, 0x10e}, {CNA, 0x1018, 0x40000411}, {CNA, 0x1040, 0x44003400}, {U0401, 0x2818, 0x34000000},
          {U0401, 0x2820, 0x68}}},
        {{{"ORVEX_CBUF_W1_BANK", "1"}}, D_INT8_W1, {{CNA, 0x1038, 0x108}, {CNA, 0x1018, 0x40000405}, {CNA, 0x1040, 0x14000400}}},
        {{{"ORVEX_CBUF_W1_BANK", "0"}}, D_INT4_W1, {{CNA, 0x1018, 0x4000040b}, {CNA, 0x1038, 0x10e}}},
        {{{"ORVEX_CBUF_W1_BANK", "14"}}, D_INT4_W1, {{CNA, 0x1018, 0x4000040b}}},
        {{{"ORVEX_CBUF_W1_BANK", "0x3"}}, D_INT4_W1, {{CNA, 0x1018, 0x4000040b}}},  // base 10: 0
        {{{"ORVEX_CBUF_W1_BANK", "3"}}, D_INT8, {{CNA, 0x1038, 7}, {CNA, 0x1018, 0x40000404}, {CNA, 0x1040, 0x10000000}}},
        // First-window end and data.
        {{{"ORVEX_CBUF_W0_END", "9"}}, D_INT8, {{CNA, 0x1038, 9}}},
        {{{"ORVEX_CBUF_W0_END", "0xe"}}, D_INT8, {{CNA, 0x1038, 14}}},
        {{{"ORVEX_CBUF_W0_END", "15"}}, D_INT8, {{CNA, 0x1038, 7}}},
        {{{"ORVEX_CBUF_W0_END", "0"}}, D_INT8, {{CNA, 0x1038, 7}}},
        {{{"ORVEX_CBUF_W0_END", "9"}}, D_INT8_W1, {{CNA, 0x1038, 0x10e}}},
        {{{"ORVEX_CBUF_W0_DATA", "0x2000"}}, D_INT8, {{CNA, 0x1040, 0x20000000}}},
        {{{"ORVEX_CBUF_W0_DATA", "12288"}}, D_INT8, {{CNA, 0x1040, 0x30000000}}},
        {{{"ORVEX_CBUF_W0_DATA", "0x3001"}}, D_INT8, {{CNA, 0x1040, 0x10000000}}},
        {{{"ORVEX_CBUF_W0_DATA", "0"}}, D_INT8, {{CNA, 0x1040, 0x10000000}}},
        {{{"ORVEX_CBUF_W0_DATA", "1"}}, D_INT8, {{CNA, 0x1040, 0x10000}}},
        // The fp16 unit's window number is not the stream's business.
        {{{"ORVEX_CBUF_WINDOW", "1"}}, D_INT4, {{CNA, 0x1038, 7}, {U0401, 0x2818, 0}}},
        // fp16 window values.
        {{{"ORVEX_FP16_WINDOW", "geom"}}, D_FP16_M2,
         {{CNA, 0x1094, 2}, {CNA, 0x118c, 1}, {DPU, 0x401c, 2}, {DPU, 0x4020, 0}}},
        {{{"ORVEX_FP16_WINDOW", "GEOM"}}, D_FP16_M2, {{CNA, 0x1094, 1}, {CNA, 0x118c, 0}, {DPU, 0x401c, 1}}},
        {{{"ORVEX_FP16_WINDOW", "geom"}, {"ORVEX_W4_F16DPU", "1"}}, D_FP16_M2,
         {{CNA, 0x1094, 2}, {CNA, 0x118c, 1}, {DPU, 0x401c, 1}, {DPU, 0x4020, 0}}},
        // CNA 0x1098.
        {{{"ORVEX_CNA_1098", "0x10"}}, D_INT8, {{CNA, 0x1098, 0x10}}},
        {{{"ORVEX_CNA_1098", "7"}}, D_INT8_M3, {{CNA, 0x1098, 7}}},
        {{}, D_INT8_M3, {{CNA, 0x1098, 4}, {CNA, 0x1094, 3}, {DPU, 0x401c, 3}}},
        // Stage bits of int8 tasks without wide outputs.
        {{}, D_INT8_RAW,
         {{DPU, 0x4010, 0}, {DPU, 0x4030, 0x001f0710}, {DPU, 0x4038, 0x120080}, {DPU, 0x4044, 1},
          {DPU, 0x4050, 0x80011111}, {DPU, 0x40ac, 0xffffff80}, {DPU, 0x40b0, 0x4000}, {DPU, 0x40b4, 14},
          {DPU, 0x40b8, 1}}},
        {{{"ORVEX_WIDE8", "1"}}, D_INT8_RAW, {{DPU, 0x4010, 0xa0000002}, {DPU, 0x4030, 0x001f0710}, {DPU, 0x4044, 1}}},
        {{{"ORVEX_WIDE8", "2"}}, D_INT8_RAW, {{DPU, 0x4010, 0}, {DPU, 0x4030, 0x001f0310}}},
        {{{"ORVEX_WIDE8", "4"}}, D_INT8_RAW, {{DPU, 0x4038, 0x53}, {DPU, 0x4030, 0x001f0710}}},
        {{{"ORVEX_WIDE8", "010"}}, D_INT8_RAW, {{DPU, 0x4044, 2}, {DPU, 0x4038, 0x120080}}},
        {{{"ORVEX_WIDE8", "0x10"}}, D_INT8_RAW, {{DPU, 0x4050, 0x23333}, {DPU, 0x4044, 1}}},
        {{{"ORVEX_WIDE8", "0x20"}}, D_INT8_RAW,
         {{DPU, 0x4010, 0}, {DPU, 0x40ac, 0}, {DPU, 0x40b0, 1}, {DPU, 0x40b4, 0}}},
        {{{"ORVEX_WIDE8", "0x3f"}}, D_INT8_RAW,
         {{DPU, 0x4010, 0xa0000002}, {DPU, 0x4030, 0x001f0310}, {DPU, 0x4038, 0x53}, {DPU, 0x4044, 2},
          {DPU, 0x4050, 0x23333}, {DPU, 0x40ac, 0}, {DPU, 0x40b0, 1}, {DPU, 0x40b4, 0}, {DPU, 0x40b8, 1}}},
        {{{"ORVEX_WIDE8", "0"}}, D_INT8, {{DPU, 0x4010, 0xa0000002}, {DPU, 0x40b0, 1}}},
        // int4 and fp16 without stage bits (presence).
        {{{"ORVEX_W4_NO_DPU", "0"}}, D_INT4,
         {{DPU, 0x4010, 0}, {DPU, 0x4030, 0x001f0710}, {DPU, 0x4038, 0x120080}, {DPU, 0x4044, 1},
          {DPU, 0x4050, 0x80011111}, {DPU, 0x40ac, 0xffffff80}, {DPU, 0x40b0, 0x4000}, {DPU, 0x40b4, 14}}},
        {{{"ORVEX_W4_NO_DPU", ""}}, D_FP16_M2, {{DPU, 0x4010, 0}, {DPU, 0x4044, 1}}},
        {{{"ORVEX_W4_NO_DPU", "1"}}, D_INT8, {{DPU, 0x4010, 0xa0000002}}},
        // DPU 0x401c/0x4020 and 0x4028.
        {{{"ORVEX_M_AXIS", "w"}}, D_INT8_M3, {{DPU, 0x401c, 3}, {DPU, 0x4020, 2}, {DPU, 0x4028, 0}}},
        {{{"ORVEX_M_AXIS", "w"}, {"ORVEX_W4_F16DPU", "1"}}, D_INT8_M3, {{DPU, 0x401c, 1}, {DPU, 0x4020, 0}}},
        {{{"ORVEX_W4_F16DPU", "2"}}, D_INT8, {{DPU, 0x4028, 7}, {DPU, 0x401c, 1}}},
        {{{"ORVEX_W4_F16DPU", "0x3"}, {"ORVEX_M_AXIS", "w"}}, D_INT8_M3,
         {{DPU, 0x4028, 7}, {DPU, 0x401c, 1}, {DPU, 0x4020, 0}}},
        // int4 read mask.
        {{{"ORVEX_W4_RDMA_MASK", "0xf"}}, D_INT4,
         {{RDMA, 0x501c, 0}, {RDMA, 0x5034, 0x4000004c}, {RDMA, 0x5040, 1}, {RDMA, 0x5044, 0x280a1}}},
        {{{"ORVEX_W4_RDMA_MASK", "0xf"}, {"ORVEX_M_AXIS", "h"}}, D_INT4_M4, {{RDMA, 0x5040, 4}}},
        {{{"ORVEX_W4_RDMA_MASK", "4"}}, D_INT4_M4, {{RDMA, 0x5040, 1}, {RDMA, 0x501c, 0x710}}},  // wide: H 1
        {{{"ORVEX_W4_RDMA_MASK", "1"}}, D_INT4,
         {{RDMA, 0x501c, 0}, {RDMA, 0x5034, 0x41}, {RDMA, 0x5040, 0}, {RDMA, 0x5044, 0x40000010}}},
        {{{"ORVEX_W4_RDMA_MASK", "0xf"}}, D_INT8,
         {{RDMA, 0x501c, 0x710}, {RDMA, 0x5034, 0x41}, {RDMA, 0x5040, 0}, {RDMA, 0x5044, 0x40000010}}},
        // int4 bit patterns and pairing.
        {{{"ORVEX_W4_BITPAT", ""}, {"ORVEX_M_AXIS", "h"}}, D_INT4_M4,
         {{CORE, 0x3018, 0x10000001}, {CORE, 0x301c, 0x30000}, {CORE, 0x3020, 47}}},
        {{{"ORVEX_W4_BITPAT", "1"}}, D_INT4_N70, {{CORE, 0x3020, 143}}},  // 80 x 2 - 17
        {{{"ORVEX_W4_BITPAT", "1"}}, D_INT8, {{CORE, 0x3018, 0x10000001}, {CORE, 0x3020, 31}}},
        {{{"ORVEX_W4_BITPAT", "1"}}, D_FP16_M2, {{CORE, 0x3018, 0x10000200}, {CORE, 0x3020, 63}}},
        {{{"ORVEX_W4_PAIRED", "1"}}, D_INT4, {{CORE, 0x3020, 31}, {DPU, 0x4030, 0x003f0310}, {DPU, 0x40b8, 3}}},
        {{{"ORVEX_W4_PAIRED", "1"}}, D_INT4_RAW, {{DPU, 0x40b8, 3}}},
        {{}, D_INT4_RAW, {{DPU, 0x40b8, 1}}},
        {{{"ORVEX_W4_PAIRED", "1"}, {"ORVEX_W4_BITPAT", "1"}}, D_INT4, {{CORE, 0x3020, 63}, {CORE, 0x3018, 0x10000001}}},
        {{{"ORVEX_W4_PAIRED", "1"}}, D_INT8_RAW, {{DPU, 0x4030, 0x001f0710}, {DPU, 0x40b8, 1}}},
        // Output offset, DPU values.
        {{{"ORVEX_OUT_OFF", "-5"}}, D_INT8_RAW, {{DPU, 0x40ac, 0xfffffffb}}},
        {{{"ORVEX_OUT_OFF", "0x10"}}, D_INT8_RAW, {{DPU, 0x40ac, 0x10}}},
        {{{"ORVEX_OUT_OFF", "010"}}, D_INT8_RAW, {{DPU, 0x40ac, 8}}},
        {{{"ORVEX_OUT_OFF", "-5"}}, D_INT8, {{DPU, 0x40ac, 0}}},
        {{{"ORVEX_DPU_4030", "0x123"}}, D_INT8, {{DPU, 0x4030, 0x001f0123}}},
        {{{"ORVEX_DPU_4030", "0"}}, D_INT8_RAW, {{DPU, 0x4030, 0x001f0000}}},
        {{{"ORVEX_DPU_4038", "0x99"}}, D_INT8, {{DPU, 0x4038, 0x99}}},
        {{{"ORVEX_DPU_406C", "5"}}, D_INT8, {{DPU, 0x406c, 5}, {DPU, 0x4070, 0x7fffffff}}},
        {{{"ORVEX_DPU_4070", "0x0"}}, D_INT8, {{DPU, 0x4070, 0}, {DPU, 0x406c, 0x80000000}}},
        {{{"ORVEX_DPU_40B8", "7"}}, D_INT8, {{DPU, 0x40b8, 7}}},
        {{{"ORVEX_DPU_40B8", "0x10"}}, D_FP16_M2, {{DPU, 0x40b8, 0x10}}},
    };
}

TEST(StreamSwitches, EachSwitch) {
    std::vector<SwitchCase> cases = switch_cases();
    if (!in_child()) {
        for (size_t i = 0; i < cases.size(); i++) {
            EnvList env = cases[i].env;
            env.push_back({"ORVEX_T_CASE", std::to_string(i)});
            RunResult r = run_self(current_test(), clean_env(env));
            EXPECT_EQ(r.status, 0) << "case " << i << " (" << (cases[i].env.empty() ? "" : cases[i].env[0].first)
                                   << ")\n" << r.out << r.err;
        }
        return;
    }
    const SwitchCase &c = cases[atoi(getenv("ORVEX_T_CASE"))];
    orvex_mm_desc d = switch_desc(c.desc);
    Built b = build(d);
    ASSERT_EQ(b.count, d.shape.wtype == 0 ? 143u : 148u);
    for (const RegWant &w : c.want) EXPECT_REG(b, w.unit, w.reg, w.value);
    // Registers written twice carry the same value both times.
    uint32_t first = 0;
    ASSERT_TRUE(find_reg(b, CNA, 0x1038, &first));
    EXPECT_EQ(b.words[16] >> 16 & 0xffffffff, first);
}

// The stream reads its switches through the job module's cache: the first
// lookup decides, and the regcmd module's cache is not involved.
TEST(StreamSwitches, FirstLookupDecides) {
    RUN_IN_CHILD({{"ORVEX_M_AXIS", "h"}, {"ORVEX_DPU_406C", "5"}});
    orvex_mm_desc d = switch_desc(D_INT4_M4);
    Built b = build(d);
    EXPECT_REG(b, CNA, 0x102c, 3);
    EXPECT_REG(b, DPU, 0x406c, 5);
    setenv("ORVEX_M_AXIS", "w", 1);
    unsetenv("ORVEX_DPU_406C");
    setenv("ORVEX_DPU_4070", "9", 1);  // looked up (unset) at the first stream
    Built b2 = build(d);
    EXPECT_REG(b2, CNA, 0x102c, 3);
    EXPECT_REG(b2, DPU, 0x406c, 5);
    EXPECT_REG(b2, DPU, 0x4070, 0x7fffffff);
    EXPECT_EQ(orvex_m_axis_wide_for(1), 0);
    EXPECT_STREQ(orvex_job_env("ORVEX_M_AXIS"), "h");
    EXPECT_STREQ(orvex_regcmd_env("ORVEX_M_AXIS"), "w");
}

TEST(StreamSwitches, CbufWindow) {
    struct Case {
        const char *value;
        int32_t want;
    };
    const Case cases[] = {{nullptr, 0}, {"1", 1}, {"0", 0}, {"12abc", 12}, {"0x1", 0}, {"-2", -2}, {"", 0}};
    if (!in_child()) {
        for (size_t i = 0; i < sizeof cases / sizeof *cases; i++) {
            RunResult r = run_self(current_test(), clean_env({{"ORVEX_CBUF_WINDOW", cases[i].value ? cases[i].value : ORVEX_UNSET},
                                                              {"ORVEX_T_CASE", std::to_string(i)}}));
            EXPECT_EQ(r.status, 0) << "case " << i << r.out << r.err;
        }
        return;
    }
    const Case &c = cases[atoi(getenv("ORVEX_T_CASE"))];
    EXPECT_EQ(orvex_cbuf_window(), c.want);
    setenv("ORVEX_CBUF_WINDOW", "5", 1);
    EXPECT_EQ(orvex_cbuf_window(), c.want);
}

TEST(StreamSwitches, W4Paired) {
    if (!in_child()) {
        for (const char *v : {ORVEX_UNSET, "", "0", "1"}) {
            RunResult r = run_self(current_test(), clean_env({{"ORVEX_W4_PAIRED", v}}));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    bool set = getenv("ORVEX_W4_PAIRED") != nullptr;
    orvex_mm_shape s4 = {1, 64, 32, 1, 2}, s8 = {1, 64, 32, 0, 0}, s16 = {1, 64, 32, 2, 2};
    EXPECT_EQ(orvex_w4_paired(&s4), set ? 1 : 0);
    EXPECT_EQ(orvex_w4_paired(&s8), 0);
    EXPECT_EQ(orvex_w4_paired(&s16), 0);
    EXPECT_EQ(orvex_w4_paired(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Weight-address patch

TEST(StreamPatch, OnlyTheCnaWeightAddress) {
    std::vector<uint64_t> s(k_golden_int8, k_golden_int8 + 143);
    // Words of other units with register 0x1110 stay as they are.
    s.insert(s.begin() + 50, 0x1001'00000077'1110ull);
    s.insert(s.begin() + 60, 0x0801'00000088'1110ull);
    std::vector<uint64_t> before = s;
    EXPECT_EQ(orvex_patch_weight_addr(s.data(), s.size(), 0xabcd1234), 1);
    size_t changed = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == before[i]) continue;
        changed++;
        EXPECT_EQ(i, 44u);
        EXPECT_EQ(s[i], 0x0201'abcd1234'1110ull);
    }
    EXPECT_EQ(changed, 1u);
    // The same address again still counts as rewritten.
    EXPECT_EQ(orvex_patch_weight_addr(s.data(), s.size(), 0xabcd1234), 1);
    // Only the first `count` words are looked at.
    EXPECT_EQ(orvex_patch_weight_addr(s.data(), 44, 1), 0);
    EXPECT_EQ(s[44], 0x0201'abcd1234'1110ull);
    EXPECT_EQ(orvex_patch_weight_addr(s.data(), 45, 1), 1);
    EXPECT_EQ(s[44], 0x0201'00000001'1110ull);
    // Every CNA word of the register is rewritten.
    s.push_back(0x0201'00000000'1110ull);
    EXPECT_EQ(orvex_patch_weight_addr(s.data(), s.size(), 0xffffffff), 2);
    EXPECT_EQ(s.back(), 0x0201'ffffffff'1110ull);
    EXPECT_EQ(orvex_patch_weight_addr(nullptr, 10, 1), 0);
    EXPECT_EQ(orvex_patch_weight_addr(s.data(), 0, 1), 0);
}

// A stored stream patched to new weights equals one built for them.
TEST(StreamPatch, MatchesAFreshStream) {
    RUN_IN_CHILD();
    orvex_mm_desc d = desc_c();
    Built b = build(d);
    d.w_addr = 0x7654c000;
    Built fresh = build(d);
    ASSERT_EQ(orvex_patch_weight_addr(b.words.data(), b.count, d.w_addr), 1);
    ASSERT_EQ(b.count, fresh.count);
    for (uint64_t i = 0; i < b.count; i++) EXPECT_EQ(b.words[i], fresh.words[i]) << i;
}
