/*
 * Reads what the daemon publishes into a Snapshot without ever writing to it. snapshot_read finds
 * the statistics segment by its key, checks its size, attaches it read-only and has snapshot_block
 * copy it twice, into the snapshot and a file-scope scratch block, until both copies agree; it
 * then detaches at once. Only with a good block does it go on to the ring window, the
 * availability, verdict and host-figure files and the history, which history_settle closes and
 * history_summarize condenses. Every call shares the same scratch block and history buffer.
 */
#include "tolvinstat/snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// Each attempt costs two full copies of the block and, with a writer attached, possibly a pause.
constexpr int SNAPSHOT_ATTEMPTS = 50;
constexpr int AVAILABILITY_ATTEMPTS = 20;
// Time for a writer pre-empted half way through a record to finish it.
constexpr useconds_t HALF_WRITTEN_PAUSE_USEC = 2000;

LinkStats scratch;    // the second copy of every snapshot
HistoryFile history_scratch;

// ENOENT means no segment under the key yet; permission errors are told apart from every other
// failure.
SnapshotStatus status_of(int error)
{
    if (error == ENOENT)
        return SNAPSHOT_NO_SEGMENT;
    return error == EACCES || error == EPERM ? SNAPSHOT_DENIED : SNAPSHOT_FAILED;
}

// The availability file read whole; a rewrite caught half way is read again.
// False when there is no file or it never held a whole record.
bool read_availability(const char* path, AvailabilityRecord* record)
{
    // Each attempt opens the file again, so a rewrite that replaced the file is seen; a missing
    // file ends the loop at once.
    for (int attempt = 0; attempt < AVAILABILITY_ATTEMPTS; ++attempt) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            return false;
        char text[256];
        // At most 255 bytes, leaving room for the terminator; a longer file is cut there and may
        // fail to parse.
        ssize_t length = read(fd, text, sizeof text - 1);
        close(fd);
        if (length >= 0) {
            text[length] = '\0';
            if (parse_availability(text, record))
                return true;
        }
        // About 1 ms between attempts, so 20 failed parses give up after roughly 20 ms.
        usleep(1000);
    }
    return false;
}

} // namespace

void history_settle(HistoryFile& file, bool running)
{
    // Only a history left without a running daemon is changed, and only when it holds outages.
    if (running || file.outage_count == 0)
        return;
    HistoryOutage& newest = file.outages[file.outage_newest];
    if ((newest.flags & OUTAGE_ONGOING) == 0)
        return;
    // The outage ends when the history was last saved; a negative save time clamps to 0.
    newest.end = file.saved_time < 0 ? 0 : uint32_t(file.saved_time);
    newest.flags = uint8_t((newest.flags & ~OUTAGE_ONGOING) | OUTAGE_CLOSED_AT_STOP);
    // Closing the outage here adds it to its kind's totals, as the code does for no outage still
    // ongoing.
    file.outages_total[newest.kind] += 1;
    file.outage_seconds_total[newest.kind] += newest.seconds;
}

void history_summarize(const HistoryFile& file, HistorySummary* summary)
{
    // The 24-hour figures come from minute rows, the 7- and 30-day ones from hour rows, the year
    // from day rows.
    constexpr int LEVEL[PERIODS] = {HISTORY_MINUTE, HISTORY_HOUR, HISTORY_HOUR, HISTORY_DAY};
    constexpr uint64_t SECONDS[PERIODS] = {86400, 7 * 86400, 30 * 86400, 365 * 86400};
    for (int p = 0; p < PERIODS; ++p)
        summary->periods[p] = history_period(file, LEVEL[p], SECONDS[p]);
    for (int kind = 0; kind < OUTAGE_KINDS; ++kind) {
        summary->outages_total[kind] = file.outages_total[kind];
        summary->outage_seconds_total[kind] = file.outage_seconds_total[kind];
    }
    // At most RECENT_OUTAGES, fewer when the file holds fewer outages.
    summary->recent_count = file.outage_count < RECENT_OUTAGES ? file.outage_count : RECENT_OUTAGES;
    for (uint32_t k = 0; k < summary->recent_count; ++k)
        summary->recent[k] = history_outage(file, k);
    // Each calendar month of the day rows (by local time), newest first.
    summary->month_count = 0;
    for (uint32_t k = 0; k < file.levels[HISTORY_DAY].count; ++k) {
        const HistoryRow& row = history_row(file, HISTORY_DAY, k);
        const time_t start = row.start;
        tm local;
        localtime_r(&start, &local);
        HistoryMonth* month = nullptr;
        // Linear search of the months gathered so far, matching year and month of the row's local
        // start time.
        for (uint32_t m = 0; m < summary->month_count && month == nullptr; ++m) {
            if (summary->months[m].year == local.tm_year + 1900 && summary->months[m].month == local.tm_mon + 1)
                month = &summary->months[m];
        }
        if (month == nullptr) {
            // Once HISTORY_MONTHS months are held, a row of yet another month is skipped; rows of
            // months already held still count.
            if (summary->month_count == HISTORY_MONTHS)
                continue;
            month = &summary->months[summary->month_count++];
            *month = {local.tm_year + 1900, local.tm_mon + 1, {0, 0}};
        }
        month->figures.monitored_seconds += row.monitored_seconds;
        month->figures.available_seconds += row.available_seconds;
    }
}

bool snapshot_history(const Snapshot& snapshot, const char* path, HistoryFile* out)
{
    if (path == nullptr || !history_read(path, out))
        return false;
    // A daemon counts as running when any process besides this reader holds the segment.
    history_settle(*out, snapshot.attachments > 0);
    return true;
}

void snapshot_read(Snapshot& snapshot, int key_project, uint32_t short_term, const char* availability_path,
                   const char* verdict_path, const char* host_stats_path, const char* history_path)
{
    // Every flag is reset first, so a Snapshot reused for read after read carries nothing over
    // from the last one.
    snapshot.now = time(nullptr);
    snapshot.has_history = false;
    snapshot.attachments = 0;
    snapshot.has_availability = false;
    snapshot.has_verdict = false;
    snapshot.has_hosts = false;
    snapshot.error = 0;
    // The segment is looked up afresh each time: it appears with the
    // daemon's first start and may be removed and made anew.
    key_t key = ftok(LINK_STATS_KEY_PATH, key_project);
    // Size 0 and no flags only look up an existing segment; nothing is ever created.
    int id = key == -1 ? -1 : shmget(key, 0, 0);
    shmid_ds info;
    // IPC_STAT gives the segment size and the attachment count used below.
    if (id == -1 || shmctl(id, IPC_STAT, &info) == -1) {
        snapshot.error = errno;
        snapshot.status = status_of(errno);
        return;
    }
    // A segment too small to hold a LinkStats is never attached, so the copy cannot read past its
    // end.
    if (info.shm_segsz < sizeof(LinkStats)) {
        snapshot.status = SNAPSHOT_NOT_THE_BLOCK;
        return;
    }
    // Counted before this reader attaches.
    snapshot.attachments = uint32_t(info.shm_nattch);
    void* address = shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) {
        snapshot.error = errno;
        snapshot.status = status_of(errno);
        return;
    }
    // With nobody else attached, a half-written block is final, so snapshot_block accepts it
    // rather than waiting.
    bool agreed = snapshot_block(static_cast<const LinkStats*>(address), &snapshot.block, &scratch, short_term,
                                 snapshot.attachments > 0, SNAPSHOT_ATTEMPTS);
    // Detached right after copying; everything below works on the private copy.
    shmdt(address);
    // A block that never settled is reported before the tag is checked, since its tag may be half
    // written.
    if (!agreed)
        snapshot.status = SNAPSHOT_CHANGING;
    else if (snapshot.block.tag != LINK_STATS_TAG)
        snapshot.status = SNAPSHOT_NOT_THE_BLOCK;
    else
        snapshot.status = SNAPSHOT_OK;
    if (snapshot.status != SNAPSHOT_OK)
        return;
    snapshot.window = link_window_from_ring(snapshot.block, short_term);
    if (availability_path != nullptr)
        snapshot.has_availability = read_availability(availability_path, &snapshot.availability);
    // A verdict left by a daemon that has ended, or by the one before a
    // restart, is no verdict.
    if (verdict_path != nullptr && snapshot.attachments > 0 && verdict_read(verdict_path, &snapshot.verdict))
        snapshot.has_verdict = kill(snapshot.verdict.pid, 0) == 0 || errno == EPERM;
    // The running daemon's, or, where none runs, the figures of the one that
    // left the block (they count its replies).
    if (host_stats_path != nullptr && host_stats_read(host_stats_path, &snapshot.hosts))
        snapshot.has_hosts = snapshot.attachments > 0 ? kill(snapshot.hosts.pid, 0) == 0 || errno == EPERM
                                                      : snapshot.hosts.rtt_count == snapshot.block.replies;
    // The history is read only after a good block, because history_settle needs the attachment
    // count.
    if (snapshot_history(snapshot, history_path, &history_scratch)) {
        history_summarize(history_scratch, &snapshot.history);
        snapshot.has_history = true;
    }
}

const char* snapshot_line_state(const Snapshot& snapshot)
{
    // Without a current verdict the line's state is always "unknown".
    return snapshot.has_verdict ? VERDICT_STATE_NAMES[snapshot.verdict.state] : "unknown";
}

const char* snapshot_problem(const Snapshot& snapshot)
{
    switch (snapshot.status) {
    case SNAPSHOT_OK:
        return "";
    case SNAPSHOT_NO_SEGMENT:
        return "no statistics: tolvind has not run since boot";
    case SNAPSHOT_DENIED:
        return "permission denied: the statistics belong to the user tolvind runs as";
    case SNAPSHOT_NOT_THE_BLOCK:
        return "the segment under tolvind's key is not its statistics block";
    case SNAPSHOT_CHANGING:
        return "the statistics kept changing while being read; try again";
    // Any other error falls through to the system's message for the saved errno.
    case SNAPSHOT_FAILED:
        break;
    }
    return strerror(snapshot.error);
}

void copy_block(LinkStats* to, const volatile LinkStats* from)
{
    // The volatile qualifier is cast away so memcpy can copy the shared block in one go.
    memcpy(to, const_cast<const LinkStats*>(from), sizeof(LinkStats));
}

bool snapshot_block(const volatile LinkStats* shared, LinkStats* out, LinkStats* scratch_copy, uint32_t short_term,
                    bool writer_attached, int attempts, BlockCopy copy)
{
    for (int i = 0; i < attempts; ++i) {
        copy(out, shared);
        copy(scratch_copy, shared);
        // Copies that differ mean a write was under way; the next attempt starts at once, without
        // a pause.
        if (memcmp(out, scratch_copy, sizeof(LinkStats)) != 0)
            continue;
        // Another program's segment is told apart by its tag, not read again.
        if (!writer_attached || out->tag != LINK_STATS_TAG || link_stats_whole(*out, short_term))
            return true;
        // No pause after the last attempt: with 50 attempts at most 49 pauses of 2 ms, about 98 ms
        // in all.
        if (i + 1 < attempts)
            usleep(HALF_WRITTEN_PAUSE_USEC);
    }
    return false;
}

