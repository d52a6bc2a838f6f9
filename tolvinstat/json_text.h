// A text as a JSON string, as every output of tolvinstat writes one: quotes
// and backslashes escaped, control characters as \u00XX.
#pragma once

#include <cstdio>

void json_text(FILE* out, const char* text);
