// The availability ledger's record and its text, as the daemon writes it
// (the live file and its copy on persistent storage) and every reader reads
// it: four numbers, each followed by a line feed, and nothing else.
#pragma once

#include <cstddef>

struct AvailabilityRecord {
    long start_time;            // when monitoring began (seconds since the epoch)
    unsigned long elapsed;      // seconds from start_time to the last write
    unsigned long monitored;    // seconds monitored, summed over the runs
    unsigned long available;    // seconds of that with the line available
};

// Four numbers of at most 20 digits and a sign each, and their line feeds.
inline constexpr size_t LEDGER_TEXT_BYTES = 4 * 22;

// The record's text; its length.
int format_availability(char (&text)[LEDGER_TEXT_BYTES], const AvailabilityRecord& record);

// A whole record from its text; false for anything else (cut short, or a
// longer record's tail behind it).
bool parse_availability(const char* text, AvailabilityRecord* record);
