// The line's past as the daemon keeps it and every reader reads it: an
// outage journal and rows of what each minute, hour and day saw, in one file
// of fixed layout beside the availability file (the daemon maps it and
// updates it in place; a copy on persistent storage is the same bytes).
// Native byte order: the byte-order word tells a file from another kind of
// router. A change is bracketed by the change counters, as the host figures'
// are: a reader takes a copy whose two agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr uint32_t HISTORY_MAGIC = 0x746c6873;      // "tlhs", most significant byte first
inline constexpr uint32_t HISTORY_VERSION = 1;
inline constexpr uint32_t HISTORY_BYTE_ORDER = 0x01020304;

// Rows kept: a minute's for 48 hours, an hour's for 90 days, a day's for
// three years (and a day); the newest outages.
enum HistoryLevelKind { HISTORY_MINUTE = 0, HISTORY_HOUR = 1, HISTORY_DAY = 2, HISTORY_LEVELS = 3 };
inline constexpr uint32_t HISTORY_CAPACITY[HISTORY_LEVELS] = {2880, 2160, 1096};
inline constexpr uint32_t HISTORY_OUTAGES = 1024;
inline constexpr const char* HISTORY_LEVEL_NAMES[HISTORY_LEVELS] = {"minute", "hour", "day"};
// A minute's round-trip times kept for its median: beyond them every other
// one of the sorted times is kept, so the median stays within a rank or two.
inline constexpr uint32_t HISTORY_MINUTE_SAMPLES = 512;
// Medians of the rows a longer row is made of: 60 minutes an hour, 25 hours
// a day at most (a change of summer time), more after a step of the clock.
inline constexpr uint32_t HISTORY_PARTS = 64;

// What one row saw. Times on the wall clock for people; seconds counted on
// the monotonic clock.
struct HistoryRow {
    uint32_t start;             // its first moment, seconds since the epoch
    uint32_t probes;            // samples, unanswered ones included
    uint32_t answered;
    int32_t rtt_min_usec;       // -1 none
    int32_t rtt_median_usec;    // a minute's from its samples, a longer row's from its parts' (below)
    int32_t rtt_max_usec;
    int32_t jitter_usec;        // mean, -1 none
    uint32_t monitored_seconds;
    uint32_t available_seconds;
};
static_assert(sizeof(HistoryRow) == 36);

enum OutageKind : uint8_t { OUTAGE_FAILED = 0, OUTAGE_LOST = 1, OUTAGE_DEGRADED = 2, OUTAGE_KINDS = 3 };
inline constexpr const char* OUTAGE_KIND_NAMES[OUTAGE_KINDS] = {"failed", "lost", "degraded"};
// What was done in an outage.
enum OutageAction : uint8_t { OUTAGE_RESTART = 1, OUTAGE_REBOOT = 2, OUTAGE_EVENT = 4 };
inline constexpr const char* OUTAGE_ACTION_NAMES[3] = {"restart", "reboot", "event"};
enum OutageFlag : uint8_t { OUTAGE_ONGOING = 1, OUTAGE_CLOSED_AT_STOP = 2 };

struct HistoryOutage {
    uint32_t start;             // wall clock: the first unanswered cycle, or the change to degraded
    uint32_t end;               // wall clock; 0 while ongoing
    uint32_t seconds;           // its length, monotonic (while ongoing: up to the newest cycle)
    uint8_t kind;               // OutageKind
    uint8_t actions;            // OutageAction bits
    uint8_t flags;              // OutageFlag bits
    uint8_t reserved;
};
static_assert(sizeof(HistoryOutage) == 16);

// One kind of row: its ring (the open row the newest), and what the open
// row's median and jitter are made of.
struct HistoryLevel {
    uint32_t count;             // rows kept, the open one included
    uint32_t newest;            // the open row's index
    uint32_t ends;              // when the open row ends (wall clock)
    uint32_t jitter_count;      // the open row's jitters
    uint64_t jitter_sum_usec;
    uint32_t part_count;        // a longer row's closed parts: their medians, by answered probes
    uint32_t reserved;
    int32_t part_median_usec[HISTORY_PARTS];
    uint32_t part_weight[HISTORY_PARTS];
};
static_assert(sizeof(HistoryLevel) == 32 + 8 * HISTORY_PARTS);

struct HistoryFile {
    uint32_t magic;             // HISTORY_MAGIC
    uint32_t version;           // HISTORY_VERSION
    uint32_t byte_order;        // HISTORY_BYTE_ORDER as written
    uint32_t size;              // sizeof(HistoryFile)
    uint32_t changes_begun;     // counted up before each change
    uint32_t checksum;          // CRC-32 of the file with this field 0; 0 while the daemon updates it
    int64_t saved_time;         // the newest accounting (wall clock); what "older" compares
    uint64_t outages_total[OUTAGE_KINDS];          // ended outages, by kind, since the history began
    uint64_t outage_seconds_total[OUTAGE_KINDS];   // their lengths
    int64_t begun_time;         // when the history began (wall clock)
    uint32_t outage_count;      // in the journal
    uint32_t outage_newest;
    uint32_t minute_sample_count;   // the open minute's round-trip times
    uint32_t minute_stride;         // each kept time stands for this many (1, 2, 4 ...)
    uint32_t minute_skipped;        // answered probes since the last one kept
    uint32_t reserved;
    HistoryLevel levels[HISTORY_LEVELS];
    int32_t minute_samples_usec[HISTORY_MINUTE_SAMPLES];
    HistoryOutage outages[HISTORY_OUTAGES];
    HistoryRow minutes[2880];
    HistoryRow hours[2160];
    HistoryRow days[1096];
    uint32_t changes_done;      // set to changes_begun after each change
    uint32_t padding;
};
static_assert(offsetof(HistoryFile, levels) == 112 && offsetof(HistoryFile, minutes) % 4 == 0);
static_assert(sizeof(HistoryFile) < 256 * 1024, "a line's history, and its copy, under 256 KiB");

// The rows of one kind.
inline HistoryRow* history_rows(HistoryFile& file, int level)
{
    return level == HISTORY_MINUTE ? file.minutes : level == HISTORY_HOUR ? file.hours : file.days;
}
inline const HistoryRow* history_rows(const HistoryFile& file, int level)
{
    return level == HISTORY_MINUTE ? file.minutes : level == HISTORY_HOUR ? file.hours : file.days;
}
// The k-th newest row of a kind (0 the open one), k < count.
inline const HistoryRow& history_row(const HistoryFile& file, int level, uint32_t k)
{
    const uint32_t capacity = HISTORY_CAPACITY[level];
    return history_rows(file, level)[(file.levels[level].newest + capacity - k) % capacity];
}
// The k-th newest outage, k < outage_count.
inline const HistoryOutage& history_outage(const HistoryFile& file, uint32_t k)
{
    return file.outages[(file.outage_newest + HISTORY_OUTAGES - k) % HISTORY_OUTAGES];
}

// An empty history begun at `now`.
void history_file_init(HistoryFile& file, time_t now);

// Why a file's bytes are no history this program can use: null when they
// are one; else "it is of an unknown format", "it is truncated", "it is of a
// newer version", "it is damaged". `sealed`: its checksum must hold (a copy,
// written whole; the live file is changed in place and carries none).
const char* history_file_problem(const void* bytes, size_t length, bool sealed);

// CRC-32 (IEEE 802.3) of the file with its checksum field taken as 0.
uint32_t history_file_checksum(const HistoryFile& file);

// The copy's path beside the ledger's copy at `ledger_copy`: its name's
// ".availability" made ".history", else ".history" added. False when it
// does not fit.
bool history_copy_path(char* out, size_t size, const char* ledger_copy);

// The availability of a period of monitoring: the newest `seconds` of it,
// taken from the rows of `level` (the oldest row counted in proportion).
struct HistoryPeriod {
    uint64_t monitored_seconds;
    uint64_t available_seconds;
};
HistoryPeriod history_period(const HistoryFile& file, int level, uint64_t seconds);

// A reader's copy of the live file at `path`: copied until the change
// counters agree and whole (a writer pre-empted half way is waited for),
// then checked. False when there is none or it is no history.
bool history_read(const char* path, HistoryFile* out);

// The lower weighted median of `count` values: the least value by which
// half of the whole weight is reached. -1 without weight.
int32_t history_weighted_median(int32_t* values, uint32_t* weights, uint32_t count);
