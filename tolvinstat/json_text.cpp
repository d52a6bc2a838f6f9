/*
 * Writes a C string to `out` as a quoted JSON string, escaping quotes, backslashes and bytes below
 * 0x20 and copying all other bytes unchanged.
 */
#include "tolvinstat/json_text.h"

void json_text(FILE* out, const char* text)
{
    fputc('"', out);
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\')
            fprintf(out, "\\%c", *c);
        else if (*c < 0x20)
            fprintf(out, "\\u%04x", *c);
        else
            fputc(*c, out);
    }
    fputc('"', out);
}
