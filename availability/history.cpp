#include "availability/history.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "availability/availability.h"
#include "host/host.h"

namespace {

constexpr uint64_t NSEC_PER_SECOND = 1000000000u;
constexpr size_t PATH_BYTES = 320;
constexpr uint32_t SAMPLES_A_CYCLE = 4;

HistoryFile* h = nullptr;        // the history: the live file's mapping, or memory while there is none
bool in_file;
char live_path[PATH_BYTES];
uint64_t file_retry_nsec;        // when the live file is tried again
bool file_failing;               // said once until it works

// The copy on persistent storage.
char copy_path[PATH_BYTES];
uint64_t copy_interval_nsec;
uint64_t copy_due_nsec;
uint32_t copy_changes;           // changes_begun when it was last written
bool copy_failing;

// This run's accounting: whole seconds since the run began, as the ledger
// counts them, and how many of them are in the rows.
uint64_t run_start_nsec;
uint64_t accounted_seconds;
time_t accounted_wall;           // the wall clock then
bool available;                  // an available period is open (the ledger's), since the cycle before
bool first_from_start;           // the first cycle, where it succeeds, counts from the start
uint64_t outage_start_nsec;      // of the ongoing outage, this run

int32_t cycle_rtt[SAMPLES_A_CYCLE], cycle_jitter[SAMPLES_A_CYCLE];
uint32_t cycle_samples;
int32_t scratch_median[HISTORY_PARTS + 1];
uint32_t scratch_weight[HISTORY_PARTS + 1];

void begin_change()
{
    __atomic_store_n(&h->changes_begun, h->changes_begun + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void end_change()
{
    __atomic_store_n(&h->changes_done, h->changes_begun, __ATOMIC_RELEASE);
}

uint32_t wall32(time_t t)
{
    return t < 0 ? 0 : uint64_t(t) > UINT32_MAX ? UINT32_MAX : uint32_t(t);
}

// The period of a row of `level` that holds `t`: minutes of the epoch, local
// hours and local days (midnight to midnight).
void period(int level, time_t t, time_t* start, time_t* end)
{
    if (level == HISTORY_MINUTE) {
        *start = t - ((t % 60) + 60) % 60;
        *end = *start + 60;
        return;
    }
    tm local;
    localtime_r(&t, &local);
    if (level == HISTORY_HOUR) {
        *start = t - (local.tm_min * 60 + local.tm_sec);
        *end = *start + 3600;
        return;
    }
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    tm next = local;
    *start = mktime(&local);
    next.tm_mday += 1;
    *end = mktime(&next);
    if (*start > t || *end <= t) {      // a zone without a midnight that day
        *start = t - ((t % 86400) + 86400) % 86400;
        *end = *start + 86400;
    }
}

HistoryRow& open_row(int level)
{
    return history_rows(*h, level)[h->levels[level].newest];
}

// The open rows' medians: a minute's from its round-trip times, a longer
// row's from its closed parts' and the open part's.
void refresh_medians()
{
    HistoryRow& minute = open_row(HISTORY_MINUTE);
    minute.rtt_median_usec = -1;
    if (h->minute_sample_count > 0) {
        int32_t* samples = h->minute_samples_usec;
        int32_t* middle = samples + (h->minute_sample_count - 1) / 2;
        std::nth_element(samples, middle, samples + h->minute_sample_count);
        minute.rtt_median_usec = *middle;
    }
    for (int level = HISTORY_HOUR; level < HISTORY_LEVELS; ++level) {
        const HistoryLevel& l = h->levels[level];
        const HistoryRow& part = open_row(level - 1);
        memcpy(scratch_median, l.part_median_usec, l.part_count * sizeof scratch_median[0]);
        memcpy(scratch_weight, l.part_weight, l.part_count * sizeof scratch_weight[0]);
        scratch_median[l.part_count] = part.rtt_median_usec;
        scratch_weight[l.part_count] = part.rtt_median_usec >= 0 ? part.answered : 0;
        open_row(level).rtt_median_usec = history_weighted_median(scratch_median, scratch_weight, l.part_count + 1);
    }
}

// The open row of `level` ends: its median goes into the longer row it is
// part of.
void close_row(int level)
{
    if (h->levels[level].count == 0 || level + 1 >= HISTORY_LEVELS)
        return;
    const HistoryRow& row = open_row(level);
    HistoryLevel& parent = h->levels[level + 1];
    if (row.rtt_median_usec >= 0 && parent.part_count < HISTORY_PARTS) {
        parent.part_median_usec[parent.part_count] = row.rtt_median_usec;
        parent.part_weight[parent.part_count] = row.answered;
        parent.part_count += 1;
    }
}

void start_row(int level, time_t at)
{
    HistoryLevel& l = h->levels[level];
    const uint32_t capacity = HISTORY_CAPACITY[level];
    time_t start, end;
    period(level, at, &start, &end);
    l.newest = (l.newest + 1) % capacity;
    l.count += l.count < capacity ? 1 : 0;
    history_rows(*h, level)[l.newest] = {wall32(start), 0, 0, -1, -1, -1, -1, 0, 0};
    l.ends = wall32(end);
    l.jitter_count = 0;
    l.jitter_sum_usec = 0;
    l.part_count = 0;
    if (level == HISTORY_MINUTE) {
        h->minute_sample_count = 0;
        h->minute_stride = 1;
        h->minute_skipped = 0;
    }
}

// The rows of every level that do not hold `t` end, and rows holding it open.
void roll_to(time_t t)
{
    const uint32_t at = wall32(t);
    for (int level = 0; level < HISTORY_LEVELS; ++level) {
        const HistoryLevel& l = h->levels[level];
        if (l.count > 0 && at >= open_row(level).start && at < l.ends)
            continue;
        close_row(level);
        start_row(level, t);
    }
}

void add_seconds(uint64_t seconds, bool counts)
{
    for (int level = 0; level < HISTORY_LEVELS; ++level) {
        HistoryRow& row = open_row(level);
        row.monitored_seconds += uint32_t(seconds);
        if (counts)
            row.available_seconds += uint32_t(seconds);
    }
}

// The seconds since the last accounting into the rows, each part into the
// minute it passed in by the wall clock; rows end as the wall clock leaves
// them, forward or back, but only seconds that passed are counted; as
// available where `counts`.
void account(time_t now, uint64_t now_nsec, bool counts)
{
    const uint64_t run_seconds = now_nsec > run_start_nsec ? (now_nsec - run_start_nsec) / NSEC_PER_SECOND : 0;
    uint64_t remaining = run_seconds > accounted_seconds ? run_seconds - accounted_seconds : 0;
    accounted_seconds = run_seconds > accounted_seconds ? run_seconds : accounted_seconds;
    time_t cursor = accounted_wall;
    for (;;) {
        const HistoryLevel& minute = h->levels[HISTORY_MINUTE];
        const time_t ends = minute.ends;
        if (now >= ends) {
            const uint64_t before = cursor < ends ? uint64_t(ends - cursor) : 0;
            const uint64_t part = remaining < before ? remaining : before;
            add_seconds(part, counts);
            remaining -= part;
            cursor = remaining > 0 ? ends : now;
            roll_to(cursor);
            continue;
        }
        if (now < time_t(open_row(HISTORY_MINUTE).start)) {      // set back
            roll_to(now);
            cursor = now;
        }
        add_seconds(remaining, counts);
        break;
    }
    accounted_wall = now;
}

void add_sample(int32_t rtt_usec, int32_t jitter_usec)
{
    for (int level = 0; level < HISTORY_LEVELS; ++level) {
        HistoryRow& row = open_row(level);
        HistoryLevel& l = h->levels[level];
        row.probes += 1;
        if (rtt_usec < 0)
            continue;
        row.answered += 1;
        row.rtt_min_usec = row.rtt_min_usec < 0 || rtt_usec < row.rtt_min_usec ? rtt_usec : row.rtt_min_usec;
        row.rtt_max_usec = rtt_usec > row.rtt_max_usec ? rtt_usec : row.rtt_max_usec;
        if (jitter_usec >= 0) {
            l.jitter_count += 1;
            l.jitter_sum_usec += uint64_t(jitter_usec);
            row.jitter_usec = int32_t(l.jitter_sum_usec / l.jitter_count);
        }
    }
    if (rtt_usec < 0)
        return;
    // Every stride-th time of the minute kept; a full buffer halved.
    if (++h->minute_skipped < h->minute_stride)
        return;
    h->minute_skipped = 0;
    if (h->minute_sample_count == HISTORY_MINUTE_SAMPLES) {
        int32_t* samples = h->minute_samples_usec;
        std::sort(samples, samples + HISTORY_MINUTE_SAMPLES);
        for (uint32_t k = 0; k < HISTORY_MINUTE_SAMPLES / 2; ++k)
            samples[k] = samples[2 * k + 1];
        h->minute_sample_count = HISTORY_MINUTE_SAMPLES / 2;
        h->minute_stride *= 2;
    }
    h->minute_samples_usec[h->minute_sample_count++] = rtt_usec;
}

HistoryOutage* ongoing()
{
    if (h == nullptr || h->outage_count == 0)
        return nullptr;
    HistoryOutage& newest = h->outages[h->outage_newest];
    return (newest.flags & OUTAGE_ONGOING) != 0 ? &newest : nullptr;
}

void end_outage(HistoryOutage& outage, time_t end, uint8_t flags)
{
    outage.end = wall32(end);
    outage.flags = uint8_t((outage.flags & ~OUTAGE_ONGOING) | flags);
    h->outages_total[outage.kind] += 1;
    h->outage_seconds_total[outage.kind] += outage.seconds;
}

uint32_t seconds_since(uint64_t start_nsec, uint64_t now_nsec)
{
    return now_nsec > start_nsec ? uint32_t((now_nsec - start_nsec) / NSEC_PER_SECOND) : 0;
}

// A file's bytes into `to` (sizeof(HistoryFile) of them); its length, or -1
// when it cannot be opened (errno).
long read_file(const char* path, HistoryFile* to)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    size_t length = 0;
    char extra;
    for (;;) {
        const ssize_t got = length < sizeof *to ? read(fd, reinterpret_cast<char*>(to) + length, sizeof *to - length)
                                                : read(fd, &extra, 1);
        if (got > 0 && length < sizeof *to)
            length += size_t(got);
        else if (got > 0)
            length += 1;
        if (got == 0 || (got < 0 && errno != EINTR) || length > sizeof *to)
            break;
    }
    close(fd);
    return long(length);
}

// A file this program cannot use: said, and renamed aside under a name no
// other file has, never over one.
void set_aside(const char* path, const char* problem, const char* outcome)
{
    char aside[PATH_BYTES + 16];
    bool moved = false;
    for (int n = 0; n < 100 && !moved; ++n) {
        snprintf(aside, sizeof aside, n == 0 ? "%s.bad" : "%s.bad%d", path, n);
        if (link(path, aside) == 0) {
            unlink(path);
            moved = true;
        } else if (errno != EEXIST) {
            // A file system without links (a FAT stick): renamed where no file is.
            struct stat info;
            moved = stat(aside, &info) != 0 && errno == ENOENT && rename(path, aside) == 0;
        }
    }
    if (moved)
        host_log(LOG_ERR, "Can not use the history \"%s\": %s; kept as \"%s\", %s", path, problem, aside, outcome);
    else
        host_log(LOG_ERR, "Can not use the history \"%s\": %s; %s", path, problem, outcome);
}

// The history at `path` into `to`: null when it is one this program can
// use, else why not ("" when there is none, or it cannot be read: said).
const char* load(const char* path, HistoryFile* to, bool sealed)
{
    const long length = read_file(path, to);
    if (length < 0) {
        if (errno != ENOENT)
            host_log(LOG_ERR, "Can not read the history \"%s\": %s; not used", path, strerror(errno));
        return "";
    }
    return history_file_problem(to, size_t(length), sealed);
}

HistoryFile* memory()
{
    void* mapped = mmap(nullptr, sizeof(HistoryFile), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<HistoryFile*>(mapped);
}

// The history in memory written to the live file and mapped from it; said
// once when it cannot be (a full or read-only file system).
void attach_file(uint64_t now_nsec)
{
    file_retry_nsec = now_nsec + 60 * NSEC_PER_SECOND;
    char temporary[PATH_BYTES + 8];
    snprintf(temporary, sizeof temporary, "%s.new", live_path);
    void* mapped = MAP_FAILED;
    int error = 0;
    int fd = open(temporary, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1 && errno == ENOENT) {
        // Its folders made as the ledger's are (without a ledger, nobody
        // else makes them).
        char folder[PATH_BYTES];
        for (const char* slash = strchr(live_path + 1, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
            snprintf(folder, sizeof folder, "%.*s", int(slash - live_path), live_path);
            mkdir(folder, 0755);
        }
        fd = open(temporary, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd == -1)
        error = errno;
    // Written, not only sized: every block of the file is there before it
    // is mapped, so that a full file system can never fault a store.
    if (fd != -1)
        error = write_all(fd, h, sizeof *h);
    if (error == 0)
        mapped = mmap(nullptr, sizeof *h, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (error == 0 && mapped == MAP_FAILED)
        error = errno;
    if (fd != -1)
        close(fd);
    if (error == 0 && rename(temporary, live_path) != 0)
        error = errno;
    if (error != 0) {
        if (mapped != MAP_FAILED)
            munmap(mapped, sizeof *h);
        unlink(temporary);
        if (!file_failing)
            host_log(LOG_ERR, "Can not write the history \"%s\": %s; kept in memory, tried again each minute",
                     live_path, strerror(error));
        file_failing = true;
        return;
    }
    if (file_failing)
        host_log(LOG_NOTICE, "history \"%s\" written again", live_path);
    file_failing = false;
    munmap(h, sizeof *h);
    h = static_cast<HistoryFile*>(mapped);
    in_file = true;
}

void write_copy()
{
    if (copy_path[0] == '\0')
        return;
    // Sealed while it is written (nothing else changes meanwhile); readers
    // of the live file never look at the seal.
    h->checksum = history_file_checksum(*h);
    const int error = write_whole(copy_path, h, sizeof *h);
    h->checksum = 0;
    if (error != 0) {
        if (!copy_failing)
            host_log(LOG_ERR, "Can not write the copy of the history to \"%s\": %s; tried again in the next interval",
                     copy_path, strerror(error));
        copy_failing = true;
        return;
    }
    copy_failing = false;
    copy_changes = h->changes_begun;
}

} // namespace

void history_open(const char* live, const char* copy, uint32_t copy_seconds, time_t now, uint64_t now_nsec,
                  HistoryStart start)
{
    history_close();
    h = memory();
    HistoryFile* other = h != nullptr ? memory() : nullptr;
    if (other == nullptr) {
        host_log(LOG_ERR, "Can not keep the history: %s", strerror(errno));
        if (h != nullptr)
            munmap(h, sizeof *h);
        h = nullptr;
        return;
    }
    snprintf(live_path, sizeof live_path, "%s", live);
    file_failing = false;
    history_keep(copy, copy_seconds, now_nsec);
    const char* live_problem = load(live_path, h, false);
    const char* copy_problem = copy_path[0] != '\0' ? load(copy_path, other, true) : "";
    // A boot emptied the live file, or left it older than the copy.
    const bool from_copy = copy_problem == nullptr && (live_problem != nullptr || other->saved_time > h->saved_time);
    if (from_copy)
        memcpy(h, other, sizeof *h);
    else if (live_problem != nullptr)
        history_file_init(*h, now);
    // What cannot be used is said and set aside, never overwritten.
    const char* outcome = from_copy ? "the copy goes on" : live_problem == nullptr ? "the live history goes on"
                                                                                   : "a fresh history begun";
    if (live_problem != nullptr && live_problem[0] != '\0')
        set_aside(live_path, live_problem, outcome);
    if (copy_problem != nullptr && copy_problem[0] != '\0')
        set_aside(copy_path, copy_problem, outcome);
    munmap(other, sizeof *other);
    copy_changes = h->changes_begun;
    h->checksum = 0;
    h->changes_done = h->changes_begun;
    // An outage the last run left ongoing ended with it (a crash, a stop).
    if (HistoryOutage* left = ongoing())
        end_outage(*left, h->saved_time, OUTAGE_CLOSED_AT_STOP);
    run_start_nsec = now_nsec;
    accounted_seconds = 0;
    accounted_wall = now;
    available = start == HISTORY_CONTINUED;
    first_from_start = start == HISTORY_FROM_START;
    cycle_samples = 0;
    roll_to(now);
    h->saved_time = now;
    in_file = false;
    attach_file(now_nsec);
}

bool history_kept()
{
    return h != nullptr;
}

void history_keep(const char* copy, uint32_t copy_seconds, uint64_t now_nsec)
{
    if (strcmp(copy_path, copy) != 0)
        copy_failing = false;
    snprintf(copy_path, sizeof copy_path, "%s", copy);
    copy_interval_nsec = uint64_t(copy_seconds) * NSEC_PER_SECOND;
    copy_due_nsec = now_nsec + copy_interval_nsec;
}

void history_sample(int32_t rtt_usec, int32_t jitter_usec)
{
    if (h == nullptr || cycle_samples == SAMPLES_A_CYCLE)
        return;
    cycle_rtt[cycle_samples] = rtt_usec;
    cycle_jitter[cycle_samples] = jitter_usec;
    cycle_samples += 1;
}

void history_cycle(uint32_t failure_streak, time_t now, uint64_t now_nsec)
{
    if (h == nullptr)
        return;
    begin_change();
    // As the ledger banks it: the time up to a failed cycle while a period
    // is open, up to a good one while it is; a new period opens at a good
    // cycle (the first one's from the start, for a new ledger).
    account(now, now_nsec, available || (first_from_start && failure_streak == 0));
    first_from_start = false;
    for (uint32_t k = 0; k < cycle_samples; ++k)
        add_sample(cycle_rtt[k], cycle_jitter[k]);
    cycle_samples = 0;
    refresh_medians();
    available = failure_streak == 0;
    if (HistoryOutage* outage = ongoing())
        outage->seconds = seconds_since(outage_start_nsec, now_nsec);
    h->saved_time = now;
    end_change();
    if (!in_file && now_nsec >= file_retry_nsec)
        attach_file(now_nsec);
    if (copy_path[0] != '\0' && now_nsec >= copy_due_nsec) {
        copy_due_nsec = now_nsec + copy_interval_nsec;
        if (h->changes_begun != copy_changes || copy_failing)
            write_copy();
    }
}

void history_idle(uint64_t now_nsec)
{
    if (h == nullptr)
        return;
    const uint64_t run_seconds = now_nsec > run_start_nsec ? (now_nsec - run_start_nsec) / NSEC_PER_SECOND : 0;
    accounted_seconds = run_seconds > accounted_seconds ? run_seconds : accounted_seconds;
    accounted_wall = host_time();
}

void history_outage_open(OutageKind kind, time_t start, uint64_t start_nsec)
{
    if (h == nullptr)
        return;
    const uint64_t now_nsec = host_monotonic_nsec();
    if (ongoing() != nullptr)
        history_outage_end(host_time(), now_nsec);
    begin_change();
    h->outage_newest = (h->outage_newest + 1) % HISTORY_OUTAGES;
    h->outage_count += h->outage_count < HISTORY_OUTAGES ? 1 : 0;
    h->outages[h->outage_newest] = {wall32(start), 0, seconds_since(start_nsec, now_nsec), uint8_t(kind), 0,
                                    OUTAGE_ONGOING, 0};
    outage_start_nsec = start_nsec;
    end_change();
}

void history_outage_lost(time_t start, uint64_t start_nsec)
{
    HistoryOutage* outage = ongoing();
    if (outage == nullptr || outage->kind == OUTAGE_DEGRADED) {
        history_outage_open(OUTAGE_LOST, start, start_nsec);
        return;
    }
    begin_change();
    outage->kind = OUTAGE_LOST;
    end_change();
}

void history_outage_action(OutageAction action)
{
    if (h == nullptr || h->outage_count == 0)
        return;
    begin_change();
    h->outages[h->outage_newest].actions |= action;
    end_change();
}

void history_outage_end(time_t now, uint64_t now_nsec)
{
    HistoryOutage* outage = ongoing();
    if (outage == nullptr)
        return;
    begin_change();
    outage->seconds = seconds_since(outage_start_nsec, now_nsec);
    end_outage(*outage, now, 0);
    end_change();
}

void history_stop(time_t now, uint64_t now_nsec, bool ends)
{
    if (h == nullptr)
        return;
    begin_change();
    account(now, now_nsec, available);
    h->saved_time = now;
    if (HistoryOutage* outage = ongoing()) {
        outage->seconds = seconds_since(outage_start_nsec, now_nsec);
        if (ends)
            end_outage(*outage, now, OUTAGE_CLOSED_AT_STOP);
    }
    end_change();
    write_copy();
    copy_due_nsec = now_nsec + copy_interval_nsec;
}

void history_close()
{
    if (h != nullptr)
        munmap(h, sizeof *h);
    h = nullptr;
    copy_path[0] = '\0';
}

const HistoryFile* history_file()
{
    return h;
}
