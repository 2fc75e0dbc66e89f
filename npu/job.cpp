#include "npu/job.h"

static int32_t g_diag = 1;

int32_t orvex_diag(void) { return g_diag; }

void orvex_diag_quiet(int quiet) { g_diag = quiet ? 0 : 1; }
