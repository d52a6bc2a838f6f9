// How often the router may be rebooted for a lost line: at most once a hold
// (MOD_TOLVIN_REBOOTHOLD), across boots and across the router's lines, each
// further reboot of one outage after twice the hold before it, up to a day.
// The latest reboot is kept in a small record on persistent storage, written
// once a reboot: its time on the wall clock (the only clock a boot keeps),
// how many reboots the outage has cost since its line last worked, and the
// line it was made for. A hold under way ends on the monotonic clock,
// whatever the wall clock does meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "rules/layout.h"

struct RebootRecord {
    int64_t time;               // of the latest reboot, seconds since the epoch
    uint32_t reboots;           // of the outage since its line last worked, 1 or more
    char line[16];              // the instance it was made for, "" the default
};

// The record's text: "time=...", "reboots=...", "line=..." lines.
size_t reboot_record_format(char* text, size_t size, const RebootRecord& record);
// A whole record from its text; false for anything else.
bool reboot_record_parse(const char* text, RebootRecord* record);

// The hold after the `reboots`-th reboot of one outage: `hold_seconds`,
// doubled for each further one, up to a day (or the hold, if longer).
uint32_t reboot_hold_seconds(uint32_t hold_seconds, uint32_t reboots);

// The hold of this daemon's line `line`: `hold_seconds` (0: none, every lost
// line reboots and nothing is kept), its record at `path`.
void reboot_hold_begin(uint32_t hold_seconds, const char* line, const char* path = REBOOT_HOLD_PATH);

// Another hold from the settings read again; the record, a hold under way
// and the outage's count stay.
void reboot_hold_set(uint32_t hold_seconds);

// A reboot for the lost line is wanted now. True when it may be made; false
// when the hold stops it, said once (until when), its end kept. A record
// stamped ahead of `now` (a clock not yet set after a boot) counts as a
// reboot just made; an unreadable or damaged one, said once, as none.
bool reboot_hold_permits(time_t now, uint64_t now_nsec);

// Whether a reboot held before has reached the end of its hold: it is to be
// made now. True once.
bool reboot_hold_ended(uint64_t now_nsec);

// A reboot is made now: the record says so, before it.
void reboot_hold_made(time_t now);

// The line works (its first success, or re-established): a held reboot is
// dropped, and the line's next outage starts again from the settings' hold.
// Costs nothing while the line keeps working.
void reboot_hold_line_works();
