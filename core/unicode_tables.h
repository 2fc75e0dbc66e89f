// Unicode 15.0 code point classes of the pre-tokenizer: sorted, disjoint,
// inclusive ranges {first, last}. The tables are generated from
// UnicodeData.txt by cmake/gen_unicode_tables.py into unicode_tables.cpp.
#pragma once

#include <stdint.h>

// Letters: general categories Lu, Ll, Lt, Lm, Lo.
extern const uint32_t g_letter_ranges[][2];
extern const uint32_t g_n_letter_ranges;
// Numbers: general categories Nd, Nl, No.
extern const uint32_t g_number_ranges[][2];
extern const uint32_t g_n_number_ranges;
