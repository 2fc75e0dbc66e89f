// Process-wide switch for progress, refusal and report notes.
#pragma once

#include <stdint.h>

// 1 while progress notes print (the start value), 0 after orvex_diag_quiet(1).
int32_t orvex_diag(void);
void orvex_diag_quiet(int quiet);
