// The stage tables of the forward passes (ORVEX_STAGES), the batch probe
// behind orvex_run's --batch-probe, and the fused half softmax's self-test.
#pragma once

#include <stdint.h>

#include "core/llama.h"

// Zeroes the token path's stage times, its token count and the activation
// time; the batched timers stay.
void llama_stages_reset(void);
// Both tables on standard error, when stage timing is on and anything was
// timed.
void llama_stages_report(void);
// Milliseconds spent staging weights for the NPU, over the whole process (a
// running total: callers take differences).
double llama_stage_ms(void);

// Checks, for a list of batch widths (ORVEX_PROBE_WIDTHS, at most `cap`
// unless the list is given), that the engine's batched product gives the
// rows of its one-row product on every staged tensor of the state's pool,
// and times both. Tables on standard output, refusals on standard error.
// 0 when at least one width was measured, else -1.
int llama_batch_probe(llama_state *state, const llama_model *model, unsigned cap);

// Agreement of a value with its reference: within 1e-3 relative, or 1e-3
// absolute when |r| <= 1e-3.
int llama_probe_agrees(float y, float r);
// The probe's test sequence into n floats.
void llama_probe_fill(float *x, uint64_t n);

// The fused float-to-half softmax of NPU attention against softmax_scaled
// truncated to halves, over a table of sizes in both arms of
// ORVEX_FAST_SOFTMAX (set and removed here): the number of sizes that
// differ (one line each on standard error), 1 when its buffers cannot be
// had.
int orvex_softmax_half_selftest(void);
// A float to a half by truncation (the NPU's conversion).
uint16_t llama_half_truncate(float f);
