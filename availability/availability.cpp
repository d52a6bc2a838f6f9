/*
 * Keeps the availability record in a locked live file that is rewritten in place after each cycle,
 * and optionally in a copy on persistent storage that is written whole. availability_open locks or
 * creates the live file and reads the record into the shared `record`. availability_restore may
 * then replace it with the copy, and availability_begin sets up `run`. availability_update then
 * accounts each cycle through availability_account and rewrites the live file.
 * availability_keep_due and availability_flush decide when the copy is written, comparing against
 * `keep.written` so an unchanged record is not rewritten.
 */
#include "availability/availability.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "host/host.h"

namespace {

// Null until availability_open succeeds and again after availability_close; write_copy writes
// nothing while it is null.
FILE* file = nullptr;
const char* file_path = AVAILABILITY_PATH;
// When set, availability_restore takes a readable copy whatever its times, since the live record
// is only zeros.
bool file_created;               // the live file was missing at the open
AvailabilityRecord record = {};
AvailabilityRun run = {};

constexpr size_t PATH_BYTES = 320;

// The copy on persistent storage: where, how often, and when next; what it
// holds, and whether its writes fail (said once until one works again).
struct Keep {
    char path[256];              // "" none
    uint64_t interval_nsec;
    uint64_t due_nsec;
    // The record last written to the copy, or read from it by availability_restore; keep_due
    // writes only when the live record differs from it.
    AvailabilityRecord written;
    // While set, each due time writes again even with an unchanged record, and the error is not
    // logged again.
    bool failing;
};
Keep keep = {};

bool same(const AvailabilityRecord& a, const AvailabilityRecord& b)
{
    return a.start_time == b.start_time && a.elapsed == b.elapsed && a.monitored == b.monitored
        && a.available == b.available;
}

void write_copy()
{
    if (keep.path[0] == '\0' || file == nullptr)
        return;
    // availability_write_whole returns the errno of the failed step, or 0.
    if (const int error = availability_write_whole(keep.path, record)) {
        if (!keep.failing)
            host_log(LOG_ERR, "Can not write the copy of data about availability to \"%s\": %s", keep.path,
                     strerror(error));
        keep.failing = true;
        return;
    }
    keep.failing = false;
    keep.written = record;
}

// Seconds from `from` to `now`; a clock set back gives 0, never a wrap.
unsigned long seconds_since(long from, time_t now)
{
    // From 1000 to a now of 1030 gives 30; a now of 990 gives 0.
    return now > from ? static_cast<unsigned long>(now - from) : 0;
}

// A new file that holds a record of zeros from the moment it appears, never
// nothing: written beside, then linked into place (never over another's).
// Null, with errno, when it cannot be made.
FILE* create_whole(const char* path)
{
    char temporary[PATH_BYTES + 8];
    // snprintf returns the length it wanted, so a result that fills the buffer means the name was
    // cut short.
    if (snprintf(temporary, sizeof temporary, "%s.new", path) >= int(sizeof temporary)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // O_TRUNC clears a leftover ".new" from an earlier interrupted attempt.
    const int fd = open(temporary, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd == -1)
        return nullptr;
    char text[LEDGER_TEXT_BYTES];
    const int length = format_availability(text, AvailabilityRecord{});
    if (const int failed = write_all(fd, text, size_t(length)))
        host_log(LOG_ERR, "Can not write data about availability to \"%s\": %s", path, strerror(failed));
    // link() fails with EEXIST when a file appeared at `path` meanwhile; that case skips the
    // rename, so the other file is never replaced.
    int linked = link(temporary, path);
    // A file system without links (FAT) renames it into place instead.
    if (linked != 0 && errno != EEXIST)
        linked = rename(temporary, path);
    // Saved before unlink() can overwrite errno.
    const int error = errno;
    unlink(temporary);
    // The descriptor still refers to the file now named `path`, so the stream works on it after
    // the temporary name is gone.
    FILE* stream = linked == 0 ? fdopen(fd, "r+") : nullptr;
    if (stream == nullptr) {
        close(fd);
        errno = linked == 0 ? errno : error;
    }
    return stream;
}

bool lock(FILE* stream)
{
    // LOCK_NB makes a second instance fail at once instead of blocking; the lock lasts as long as
    // the descriptor.
    return flock(fileno(stream), LOCK_EX | LOCK_NB) == 0;
}

} // namespace

bool availability_open(const char* directory, const char* path, const char* parent)
{
    file_path = path;
    record = {};
    file_created = false;
    file = fopen(path, "r+e");
    if (file != nullptr) {
        if (!lock(file)) {
            host_log(LOG_ERR,
                     "Can not get exclusive access to file \"%s\" (an instance alread running?): %s",
                     path, strerror(errno));
            fclose(file);
            file = nullptr;
            return false;
        }
        errno = 0;
        // Four numbers on four lines; a short read keeps the fields already parsed.
        int read = fscanf(file, "%ld\n%lu\n%lu\n%lu", &record.start_time, &record.elapsed,
                          &record.monitored, &record.available);
        if (read < 4) {
            host_log(LOG_ERR, "Can not read data about availability from \"%s\": %s", path,
                     strerror(errno));
            // The numbers read stand; the rest stay 0.
        }
        return true;
    }
    if (errno != ENOENT) {
        host_log(LOG_ERR,
                 "Can not open file \"%s\" with data about availability for reading/writing: %s",
                 path, strerror(errno));
        return false;
    }
    // Failures here are only logged; create_whole then reports whether the file could still be
    // made.
    if (parent != nullptr && mkdir(parent, 0766) != 0 && errno != EEXIST)
        host_log(LOG_ERR, "Can not create folder \"%s\" for data about availability: %s", parent,
                 strerror(errno));
    if (mkdir(directory, 0766) != 0 && errno != EEXIST)
        host_log(LOG_ERR, "Can not create folder \"%s\" for data about availability: %s", directory,
                 strerror(errno));
    file = create_whole(path);
    if (file == nullptr) {
        host_log(LOG_ERR, "Can not create file \"%s\" for data about availability: %s", path,
                 strerror(errno));
        return false;
    }
    if (!lock(file)) {
        host_log(LOG_ERR, "Can not lock file \"%s\": %s", path, strerror(errno));
        fclose(file);
        file = nullptr;
        return false;
    }
    file_created = true;
    return true;
}

void availability_setup(AvailabilityRecord& rec, AvailabilityRun& r, bool continuation, time_t now,
                        uint64_t now_nsec)
{
    // The totals read from the file are the base; this run's monotonic seconds are added on top of
    // them.
    r.base_monitored = rec.monitored;
    r.avail_total = rec.available;
    r.run_start_nsec = now_nsec;
    r.fresh = rec.elapsed == 0;
    r.open = false;
    r.open_since = 0;
    // A start_time of 0 marks a new record, which begins now.
    if (rec.start_time == 0)
        rec.start_time = now;
    if (continuation) {
        // Continue from the previous run's last write, the gap counting as
        // monitored and available.
        const unsigned long gap = seconds_since(rec.start_time + long(rec.elapsed), now);
        r.base_monitored += gap;
        r.open = true;
        r.open_since = -int64_t(gap);
    }
}

void availability_account(AvailabilityRecord& rec, AvailabilityRun& r, uint32_t failure_streak,
                          time_t now, uint64_t now_nsec)
{
    // Whole seconds on the monotonic clock since availability_setup, so wall-clock steps do not
    // change them.
    const int64_t run_seconds = now_nsec > r.run_start_nsec ? int64_t((now_nsec - r.run_start_nsec) / 1000000000u) : 0;
    if (failure_streak > 0) {
        // The line is out (or was until a fail-over probe saved this cycle):
        // an open period is closed and banked.
        if (r.open) {
            // Subtracting a negative open_since also banks the continuation gap.
            r.avail_total += static_cast<unsigned long>(run_seconds - r.open_since);
            rec.available = r.avail_total;
            r.open = false;
        }
    } else {
        if (!r.open) {
            // The first success of a new record counts from the start.
            r.open = true;
            // An existing record counts only from this cycle, so time since the last failed cycle
            // stays unavailable.
            r.open_since = r.fresh ? 0 : run_seconds;
        }
        rec.available = r.avail_total + static_cast<unsigned long>(run_seconds - r.open_since);
    }
    r.fresh = false;
    // Elapsed follows the wall clock, while monitored follows the monotonic clock.
    rec.elapsed = seconds_since(rec.start_time, now);
    rec.monitored = r.base_monitored + static_cast<unsigned long>(run_seconds);
}

void availability_begin(bool continuation, time_t now, uint64_t now_nsec)
{
    availability_setup(record, run, continuation, now, now_nsec);
}

void availability_update(uint32_t failure_streak, time_t now, uint64_t now_nsec)
{
    availability_account(record, run, failure_streak, now, now_nsec);
    availability_write(file, file_path, record);
}

const AvailabilityRecord& availability_record()
{
    return record;
}

void availability_keep(const char* path, uint32_t interval_seconds, uint64_t now_nsec)
{
    // A new path forgets what was written to the old one, so the first due time writes the new
    // copy.
    const bool changed = strcmp(keep.path, path) != 0;
    snprintf(keep.path, sizeof keep.path, "%s", path);
    keep.interval_nsec = uint64_t(interval_seconds) * 1000000000u;
    keep.due_nsec = now_nsec + keep.interval_nsec;
    if (changed) {
        keep.written = {};
        keep.failing = false;
    }
}

bool availability_restore(const char* path)
{
    FILE* stream = fopen(path, "re");
    if (stream == nullptr) {
        if (errno != ENOENT)
            host_log(LOG_ERR, "Can not read the copy of data about availability \"%s\": %s; not used", path,
                     strerror(errno));
        return false;
    }
    char text[LEDGER_TEXT_BYTES + 1];
    // One byte is kept back for the terminator that parse_availability needs.
    const size_t length = fread(text, 1, sizeof text - 1, stream);
    text[length] = '\0';
    fclose(stream);
    AvailabilityRecord copy;
    // A parsed copy with no positive start_time counts as damaged.
    if (!parse_availability(text, &copy) || copy.start_time <= 0) {
        host_log(LOG_ERR, "Can not read the copy of data about availability \"%s\": it is damaged; not used", path);
        return false;
    }
    // Set even when the live file wins, so keep_due writes the copy only once the record has moved
    // on from it.
    keep.written = copy;
    // The live file is the newer where it holds the later last write.
    if (!file_created && record.start_time + long(record.elapsed) >= copy.start_time + long(copy.elapsed))
        return false;
    record = copy;
    if (file != nullptr)
        availability_write(file, file_path, record);
    return true;
}

void availability_keep_due(uint64_t now_nsec)
{
    if (keep.path[0] == '\0' || now_nsec < keep.due_nsec)
        return;
    // Advanced even when nothing is written, so an unchanged record is checked once per interval.
    keep.due_nsec = now_nsec + keep.interval_nsec;
    // An unchanged record (a window closed all day) is not written again.
    if (!same(record, keep.written) || keep.failing)
        write_copy();
}

void availability_flush(uint32_t failure_streak, time_t now, uint64_t now_nsec)
{
    // Without a copy the live file is already current after each update, so a stop adds nothing.
    if (file == nullptr || keep.path[0] == '\0')
        return;
    availability_update(failure_streak, now, now_nsec);
    write_copy();
    keep.due_nsec = now_nsec + keep.interval_nsec;
}

void availability_close()
{
    if (file != nullptr)
        fclose(file);
    file = nullptr;
}

int availability_write_whole(const char* path, const AvailabilityRecord& rec)
{
    char text[LEDGER_TEXT_BYTES];
    const int length = format_availability(text, rec);
    return write_whole(path, text, size_t(length));
}

int write_all(int fd, const void* bytes, size_t length)
{
    for (size_t done = 0; done < length;) {
        const ssize_t written = write(fd, static_cast<const char*>(bytes) + done, length - done);
        if (written > 0)
            done += size_t(written);
        else if (written == 0)
            return ENOSPC;
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

int write_whole(const char* path, const void* bytes, size_t length)
{
    char temporary[PATH_BYTES + 8];
    if (snprintf(temporary, sizeof temporary, "%s.new", path) >= int(sizeof temporary))
        return ENAMETOOLONG;
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return errno;
    int error = write_all(fd, bytes, length);
    // The data reaches the device before the rename makes the name point at it.
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    // rename() replaces the old copy in one step, so a reader sees either the old copy or the new
    // one.
    if (error == 0 && rename(temporary, path) != 0)
        error = errno;
    if (error != 0) {
        // On any failure the old copy stays untouched and the temporary file goes.
        unlink(temporary);
        return error;
    }
    // The rename itself on the device: its folder flushed.
    char folder[PATH_BYTES];
    snprintf(folder, sizeof folder, "%s", path);
    char* slash = strrchr(folder, '/');
    if (slash != nullptr) {
        *(slash == folder ? slash + 1 : slash) = '\0';
        const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir != -1) {
            // Errors of the folder flush are ignored; the data is already in place.
            fsync(dir);
            close(dir);
        }
    }
    return 0;
}

void availability_write(FILE* stream, const char* path, const AvailabilityRecord& rec)
{
    char text[LEDGER_TEXT_BYTES];
    const int length = format_availability(text, rec);
    // Written over the start of the file in one call, past the stream's buffer.
    ssize_t written = pwrite(fileno(stream), text, size_t(length), 0);
    if (written != length) {
        // A short write sets no errno, so it is reported as ENOSPC.
        if (written >= 0)
            errno = ENOSPC;
        host_log(LOG_ERR, "Can not write data about availability to \"%s\": %s", path,
                 strerror(errno));
        return;
    }
    // Only now cut away what is left of a longer record.
    if (ftruncate(fileno(stream), off_t(length)) != 0)
        host_log(LOG_ERR, "Can not truncate file \"%s\" to zero length: %s", path, strerror(errno));
}
