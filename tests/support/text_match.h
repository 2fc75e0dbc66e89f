// Matching program output against a pattern that is literal text except
// for three placeholders: "{#}" one or more digits, "{.}" one or more digits
// and points (a printed decimal), "{-}" any run of characters other than a
// newline, empty included. For report lines whose numbers are timings.
#pragma once

#include <string>

namespace orvex_test {

// True when the whole of `text` matches the whole of `pattern`.
bool text_like(const std::string &text, const std::string &pattern);

}  // namespace orvex_test
