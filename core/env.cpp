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

int orvex_env_present(const char *name) { return getenv(name) != nullptr; }
