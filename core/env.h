// Environment switches. Three rules, each switch naming its own:
//  - flag rule (orvex_env_flag): unset gives the default, an empty value or
//    one whose first byte is '0' gives 0, anything else 1;
//  - first-byte rule (orvex_env_first_byte): set and not beginning with '0'
//    is on, the empty value counting as on;
//  - presence rule (orvex_env_present): on whenever the variable exists.
// A switch read once keeps its first value for the life of the process.
//
// Read-once switches live in process-wide slots whose initial value means
// "not read yet" (-1 for integers, a negative value for reals). The first
// read may happen on several threads at once; each stores the same value,
// so the slots are loaded and stored with relaxed atomics through the
// orvex_once_* helpers below, which keeps those first reads free of data
// races without any locking.
#pragma once

#include <stdint.h>

int orvex_env_flag(const char *name, int def);
// Unset gives 0; callers with another default test orvex_env_present first
// or use orvex_env_first_byte_def.
int orvex_env_first_byte(const char *name);
int orvex_env_first_byte_def(const char *name, int def);
int orvex_env_present(const char *name);

// Numbers. Each returns 1 and stores the value when the variable is set,
// not empty and at least one character converts; otherwise 0 and `out` is
// left alone. The conversion is the C library's (strtol, strtoul, strtod)
// with its saturation on overflow; what to do with out-of-range values is
// the caller's rule.
int orvex_env_long(const char *name, int base, long *out);
int orvex_env_ulong(const char *name, int base, unsigned long *out);
int orvex_env_double(const char *name, double *out);

// Relaxed loads and stores of read-once slots.
static inline int32_t orvex_once_get_i32(const int32_t *slot) {
    return __atomic_load_n(slot, __ATOMIC_RELAXED);
}
static inline void orvex_once_set_i32(int32_t *slot, int32_t v) {
    __atomic_store_n(slot, v, __ATOMIC_RELAXED);
}
static inline int64_t orvex_once_get_i64(const int64_t *slot) {
    return __atomic_load_n(slot, __ATOMIC_RELAXED);
}
static inline void orvex_once_set_i64(int64_t *slot, int64_t v) {
    __atomic_store_n(slot, v, __ATOMIC_RELAXED);
}
static inline double orvex_once_get_f64(const double *slot) {
    double v;
    __atomic_load(slot, &v, __ATOMIC_RELAXED);
    return v;
}
static inline void orvex_once_set_f64(double *slot, double v) {
    __atomic_store(slot, &v, __ATOMIC_RELAXED);
}

// The three rules, read once into `slot` (initially -1).
int orvex_env_flag_once(int32_t *slot, const char *name, int def);
int orvex_env_first_byte_once(int32_t *slot, const char *name, int def);
int orvex_env_present_once(int32_t *slot, const char *name);
