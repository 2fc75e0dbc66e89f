// Accelerator device layer and the crash note.
#pragma once

#include <stdint.h>

// Records the current step as the crash breadcrumb. `what` is kept by
// pointer and must live for the rest of the process (a literal, as a rule).
void orvex_note(const char *what, uint64_t a, uint64_t b);

// Installs the fatal-signal handler that prints the crash note, once per
// process, unless ORVEX_NO_CRASH_NOTE is set (to anything, even empty).
void orvex_note_install(void);
