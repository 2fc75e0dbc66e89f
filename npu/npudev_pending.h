// Entry points of the engine's batched products and of the deferred read,
// as the weight pool and the routing call them. Until they are built into
// this tree, npudev_pending.cpp answers every call with a refusal, so each
// batched product runs on the CPU.
#pragma once

#include <stdint.h>

struct orvex_npu;
struct orvex_act;

int orvex_npu_matmul(orvex_npu *e, int slot, const float *X, unsigned M, float *Y);
int orvex_npu_matmul_defer(orvex_npu *e, int slot, const float *X, unsigned M, float *Y);
int orvex_npu_matmul_same(orvex_npu *e, int slot, const float *X, unsigned M, float *Y);
int orvex_npu_matmul_same_defer(orvex_npu *e, int slot, const float *X, unsigned M, float *Y);
int orvex_npu_reuse_on(void);
void orvex_npu_reuse_stats(orvex_npu *e, uint64_t *reused, uint64_t *packed, uint64_t *reasons);
int orvex_npu_flush(orvex_npu *e);
