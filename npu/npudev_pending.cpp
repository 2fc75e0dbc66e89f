// Refusing stand-ins for the engine's products (see npudev_pending.h).
#include "npu/npudev_pending.h"

#include <stdlib.h>

// The four products return -1 and leave Y untouched, so callers must compute it themselves; the
// flush returns 0 because no read is ever left pending here.
int orvex_npu_matmul(orvex_npu *, int, const float *, unsigned, float *) { return -1; }
int orvex_npu_matmul_defer(orvex_npu *, int, const float *, unsigned, float *) { return -1; }
int orvex_npu_matmul_same(orvex_npu *, int, const float *, unsigned, float *) { return -1; }
int orvex_npu_matmul_same_defer(orvex_npu *, int, const float *, unsigned, float *) { return -1; }
// Unset, empty or "1" means on; a value that starts with '0', even "01", means off.
int orvex_npu_reuse_on(void) {
    const char *e = getenv("ORVEX_NPU_REUSE");
    return !(e && e[0] == '0');
}
void orvex_npu_reuse_stats(orvex_npu *, uint64_t *reused, uint64_t *packed, uint64_t *reasons) {
    if (reused) *reused = 0;
    if (packed) *packed = 0;
    if (reasons)
        for (int i = 0; i < 5; i++) reasons[i] = 0;
}
int orvex_npu_flush(orvex_npu *) { return 0; }
