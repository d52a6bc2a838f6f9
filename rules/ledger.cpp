#include "rules/ledger.h"

#include <cstdio>

int format_availability(char (&text)[LEDGER_TEXT_BYTES], const AvailabilityRecord& record)
{
    return snprintf(text, sizeof text, "%ld\n%lu\n%lu\n%lu\n", record.start_time, record.elapsed, record.monitored,
                    record.available);
}

bool parse_availability(const char* text, AvailabilityRecord* record)
{
    int consumed = 0;
    AvailabilityRecord parsed = {};
    if (sscanf(text, "%ld\n%lu\n%lu\n%lu\n%n", &parsed.start_time, &parsed.elapsed,
               &parsed.monitored, &parsed.available, &consumed) != 4)
        return false;
    // The daemon writes exactly four lines; anything after them is a
    // rewrite caught half way.
    if (consumed == 0 || text[consumed] != '\0' || text[consumed - 1] != '\n')
        return false;
    *record = parsed;
    return true;
}
