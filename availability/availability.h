// The availability ledger: how long the line has been monitored and how long
// it was available, kept across restarts in a small locked text file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "rules/layout.h"
#include "rules/ledger.h"

// This run's bookkeeping beside the record. Within a run the counters grow
// by the time that passed, on the monotonic clock ("run seconds" since the
// run began): a step of the wall clock moves only the record's points in
// time (start_time and elapsed).
struct AvailabilityRun {
    unsigned long base_monitored;   // monitored as read at start, and the gap a continuation counts
    unsigned long avail_total;      // available seconds of all closed periods
    bool open;                      // an availability period is open...
    int64_t open_since;             // ...since this run second (before 0: in the gap)
    bool fresh;                     // the record was new: its first success counts from the start
    uint64_t run_start_nsec;        // monotonic, when the run began
};

// Opens and locks the file (creating its directory and the file when
// missing) and reads the record. False, with the reason logged, when the
// daemon cannot use it. `directory` and `path` default to the fixed ones;
// `parent`, when given, is made before `directory` (a named instance's).
bool availability_open(const char* directory = AVAILABILITY_DIR,
                       const char* path = AVAILABILITY_PATH, const char* parent = nullptr);

// Sets up this run at `now` (wall clock) and `now_nsec` (monotonic);
// `continuation` when started with -c: the time since the previous run's
// last write, by the wall clock, then counts as monitored and available.
void availability_begin(bool continuation, time_t now, uint64_t now_nsec);

// After an active probe cycle: accounts the time up to now with the streak
// of failed cycles, then rewrites the file.
void availability_update(uint32_t failure_streak, time_t now, uint64_t now_nsec);

const AvailabilityRecord& availability_record();

// The accounting alone, for a record and run held elsewhere.
void availability_setup(AvailabilityRecord& record, AvailabilityRun& run, bool continuation,
                        time_t now, uint64_t now_nsec);
void availability_account(AvailabilityRecord& record, AvailabilityRun& run,
                          uint32_t failure_streak, time_t now, uint64_t now_nsec);

// --- the copy on persistent storage (MOD_TOLVIN_AVAILKEEP) -------------------
// The live file sits where routers keep it in memory; the copy, in its
// format, sits on flash and is written whole and seldom: to a new file in
// its folder, flushed to the device and renamed over the old one, so that a
// power cut leaves the old copy or the new, never a torn one.

// Keeps the copy at `path` ("" none), written at most every
// `interval_seconds` (monotonic clock), the first `interval_seconds` after
// `now_nsec`.
void availability_keep(const char* path, uint32_t interval_seconds, uint64_t now_nsec);

// At start, after availability_open and before availability_begin: the
// counters go on from the copy at `path` where the live file was missing
// (a boot emptied it) or holds an older record (by start_time + elapsed).
// A copy that cannot be read or is damaged is said once and not used; none
// at all is said nothing. Whether the copy was taken.
bool availability_restore(const char* path);

// After an update: the copy, if its interval has passed and the record
// changed since it was last written.
void availability_keep_due(uint64_t now_nsec);

// The daemon stops (SIGTERM, SIGINT) or reboots the router, or keeps the
// ledger no longer: with a copy kept, the time up to now accounted, the
// live file and the copy written (without one, nothing, as ever).
void availability_flush(uint32_t failure_streak, time_t now, uint64_t now_nsec);

// The ledger no longer kept (a changed setting): the file closed and its
// lock released, as a stop leaves it.
void availability_close();

// Writes `record` whole to `path` through a new file beside it, flushed and
// renamed over it. 0, or the errno of the step that failed.
int availability_write_whole(const char* path, const AvailabilityRecord& record);
// The same for any `length` bytes (the history's copy).
int write_whole(const char* path, const void* bytes, size_t length);
// All `length` bytes to `fd`, however many calls it takes. 0, or the errno
// of the failure (ENOSPC where nothing more goes).
int write_all(int fd, const void* bytes, size_t length);

// Rewrites the file in place: the new numbers over the old ones in one
// write, then the file cut to their length, so that it holds four numbers at
// every moment. Failures are logged; the daemon goes on.
void availability_write(FILE* file, const char* path, const AvailabilityRecord& record);
