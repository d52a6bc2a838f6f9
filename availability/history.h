// The line's past (rules/history_file.h): its outages, and rows of what each
// minute, hour and day saw, kept beside the availability file and updated as
// the line goes. The file is mapped shared and changed in place, so that a
// cycle costs no system call; a copy on persistent storage is written whole
// and seldom (at the ledger copy's interval, at a stop, before a reboot) and
// read back at a start that finds the live file missing or older.
// Durations come from the monotonic clock, points in time from the wall
// clock: a step of the wall clock ends the open rows and adds or removes no
// second.
#pragma once

#include <cstdint>
#include <ctime>

#include "rules/history_file.h"

// Starts keeping the history in `live_path` (made when missing) with its
// copy at `copy_path` ("" none) every `copy_seconds`, at `now` and `now_nsec`
// (the run's beginning, as the ledger's). A damaged or foreign file is said,
// set aside and a fresh history begun; a file that cannot be made is said
// and the history kept in memory, the file tried again each minute.
// Whether the time before the first cycle counts as available, as the
// ledger counts it: not (the line is available from its first success on),
// from the start where the first cycle succeeds (a new ledger, or none), or
// as the time before did (a continuation).
enum HistoryStart { HISTORY_FROM_FIRST_SUCCESS, HISTORY_FROM_START, HISTORY_CONTINUED };
void history_open(const char* live_path, const char* copy_path, uint32_t copy_seconds, time_t now,
                  uint64_t now_nsec, HistoryStart start = HISTORY_FROM_START);
bool history_kept();

// The copy (the settings read again): where and how often.
void history_keep(const char* copy_path, uint32_t copy_seconds, uint64_t now_nsec);

// A sample of the line, as the statistics block records it: its round-trip
// time and jitter, -1 for none. It goes into the rows at the cycle's end.
void history_sample(int32_t rtt_usec, int32_t jitter_usec);

// After an active cycle, with the streak of failed cycles (as the ledger
// takes it): the time since the one before counted into the rows (available
// where the line was), the rows that ended closed, the cycle's samples added,
// an ongoing outage's length brought up to now, and the copy written when due.
void history_cycle(uint32_t failure_streak, time_t now, uint64_t now_nsec);

// The daily window is closed: the time until the next cycle is not monitored.
void history_idle(uint64_t now_nsec);

// The journal. An outage opens at `start` (wall) / `start_nsec`
// (monotonic); a failed one that goes on to lost becomes lost; each action
// is noted on the newest outage; the ongoing one ends at `now`.
void history_outage_open(OutageKind kind, time_t start, uint64_t start_nsec);
void history_outage_lost(time_t start, uint64_t start_nsec);
void history_outage_action(OutageAction action);
void history_outage_end(time_t now, uint64_t now_nsec);

// The daemon stops (SIGTERM, SIGINT: `ends` an ongoing outage, closed and
// marked so) or is about to reboot the router (the outage stays ongoing: the
// next start closes it at this moment, and a refused reboot goes on with
// it): the time accounted and the copy written.
void history_stop(time_t now, uint64_t now_nsec, bool ends);

// The history no longer kept (a changed setting): unmapped, the file left.
void history_close();

// What is kept now, for tests.
const HistoryFile* history_file();
