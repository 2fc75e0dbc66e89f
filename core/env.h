// Environment switches. Three rules, each switch naming its own:
//  - flag rule (orvex_env_flag): unset gives the default, an empty value or
//    one whose first byte is '0' gives 0, anything else 1;
//  - first-byte rule (orvex_env_first_byte): set and not beginning with '0'
//    is on, the empty value counting as on;
//  - presence rule (orvex_env_present): on whenever the variable exists.
// A switch read once keeps its first value for the life of the process.
#pragma once

int orvex_env_flag(const char *name, int def);
// Unset gives 0; callers with another default test orvex_env_present first.
int orvex_env_first_byte(const char *name);
int orvex_env_present(const char *name);
