/*
 * Returns the ORVEX_REVISION macro text, a literal callers never free.
 */
#include "core/revision.h"

#include "orvex_revision.h"

const char *orvex_revision(void) { return ORVEX_REVISION; }
