/*
 * Compares a whole text with a pattern by walking both in step and recursing at a placeholder,
 * which is tried at its longest run first and then at shorter ones until the rest of the pattern
 * fits.
 */
#include "support/text_match.h"

#include <string.h>

namespace orvex_test {

static bool in_class(char kind, char c) {
    if (kind == '#') return c >= '0' && c <= '9';
    if (kind == '.') return (c >= '0' && c <= '9') || c == '.';
    return c != '\n';
}

static bool match_at(const char *s, const char *p) {
    for (;;) {
        if (p[0] == '{' && (p[1] == '#' || p[1] == '.' || p[1] == '-') && p[2] == '}') {
            const char kind = p[1];
            size_t run = 0;
            while (s[run] && in_class(kind, s[run])) run++;
            const size_t least = kind == '-' ? 0 : 1;
            // k runs from run down to least: 3, 2, 1 for three digits, while run 0 with least 1
            // tries nothing.
            for (size_t k = run + 1; k-- > least;)
                if (match_at(s + k, p + 3)) return true;
            return false;
        }
        if (*p == 0) return *s == 0;
        if (*s != *p) return false;
        s++;
        p++;
    }
}

bool text_like(const std::string &text, const std::string &pattern) {
    // The texts hold no NUL bytes; a text that does never matches.
    if (strlen(text.c_str()) != text.size()) return false;
    return match_at(text.c_str(), pattern.c_str());
}

}  // namespace orvex_test
