// The build's revision identifier, shared by every program's --version.
#pragma once

const char *orvex_revision(void);
