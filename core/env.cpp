/*
 * Reads settings from environment variables, as on/off switches or as numbers. The plain readers
 * call getenv every time; the read-once ones look at the caller's slot first and go to a plain
 * reader only while it is negative, then store and return the answer.
 */
#include "core/env.h"

#include <stdlib.h>

int orvex_env_flag(const char *name, int def) {
    const char *v = getenv(name);
    if (!v) return def;
    if (!*v || *v == '0') return 0;
    return 1;
}

int orvex_env_first_byte(const char *name) {
    const char *v = getenv(name);
    return v && *v != '0';
}

int orvex_env_first_byte_def(const char *name, int def) {
    const char *v = getenv(name);
    if (!v) return def;
    return *v != '0';
}

int orvex_env_present(const char *name) { return getenv(name) != nullptr; }

int orvex_env_long(const char *name, int base, long *out) {
    const char *v = getenv(name);
    if (!v || !*v) return 0;
    char *end = nullptr;
    long x = strtol(v, &end, base);
    // end stays at v when nothing converts. Trailing text is accepted: "12abc" in base 10 gives
    // 12.
    if (end == v) return 0;
    *out = x;
    return 1;
}

int orvex_env_ulong(const char *name, int base, unsigned long *out) {
    const char *v = getenv(name);
    if (!v || !*v) return 0;
    char *end = nullptr;
    unsigned long x = strtoul(v, &end, base);
    if (end == v) return 0;
    *out = x;
    return 1;
}

int orvex_env_double(const char *name, double *out) {
    const char *v = getenv(name);
    if (!v || !*v) return 0;
    char *end = nullptr;
    double x = strtod(v, &end);
    if (end == v) return 0;
    *out = x;
    return 1;
}

int orvex_env_flag_once(int32_t *slot, const char *name, int def) {
    int32_t v = orvex_once_get_i32(slot);
    if (v < 0) {
        // Folded to 0 or 1, because a negative def stored unchanged would leave the slot looking
        // unread.
        v = orvex_env_flag(name, def) ? 1 : 0;
        orvex_once_set_i32(slot, v);
    }
    return v;
}

int orvex_env_first_byte_once(int32_t *slot, const char *name, int def) {
    int32_t v = orvex_once_get_i32(slot);
    if (v < 0) {
        v = orvex_env_first_byte_def(name, def) ? 1 : 0;
        orvex_once_set_i32(slot, v);
    }
    return v;
}

int orvex_env_present_once(int32_t *slot, const char *name) {
    int32_t v = orvex_once_get_i32(slot);
    if (v < 0) {
        v = orvex_env_present(name);
        orvex_once_set_i32(slot, v);
    }
    return v;
}
