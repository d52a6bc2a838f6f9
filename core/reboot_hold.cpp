/*
 * Decides whether a reboot for a lost line may be made now, from a one-record file kept across
 * boots and shared by lines. reboot_hold_begin sets the hold, the line and the path.
 * reboot_hold_permits then reads the record, counts this outage's reboots, and either allows the
 * reboot or starts a hold whose end reboot_hold_ended reports on the monotonic clock.
 * reboot_hold_made writes the record just before a reboot, and reboot_hold_line_works resets its
 * count once the line is back.
 */
#include "core/reboot_hold.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "host/host.h"
#include "rules/instance.h"
#include "rules/settings.h"

namespace {

constexpr uint64_t NSEC_PER_SECOND = 1000000000u;

struct Hold {
    uint32_t base_seconds;      // 0: no hold
    const char* line;
    const char* path;
    uint32_t reboots;           // what the reboot about to be made counts for its outage
    bool held;                  // a reboot waits...
    uint64_t ends_nsec;         // ...until then
    bool worked;                // the line has worked since its latest reboot was decided
    bool damage_told;
};

// Until reboot_hold_begin runs, base_seconds 0 lets every reboot through and writes nothing.
Hold hold = {0, "", REBOOT_HOLD_PATH, 1, false, 0, false, false};

// The record, or none: false without one (missing, unreadable, damaged:
// the latter two said once).
bool read_record(RebootRecord* record)
{
    const int fd = open(hold.path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        const int error = errno;
        // A missing file is the plain no-record case and stays silent. Other open errors and
        // damaged contents share one flag, so only the first of them is logged.
        if (error != ENOENT && !hold.damage_told) {
            host_log(LOG_ERR, "Can not read %s: %s", hold.path, strerror(error));
            hold.damage_told = true;
        }
        return false;
    }
    char text[128];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    // A read error (-1) or an empty file leaves an empty text, which takes the damaged-record
    // path.
    text[length > 0 ? length : 0] = '\0';
    if (length > 0 && reboot_record_parse(text, record))
        return true;
    if (!hold.damage_told)
        host_log(LOG_ERR, "Can not use %s: it is not a record of a reboot; taken as none", hold.path);
    hold.damage_told = true;
    return false;
}

// Where the record is written: its path, or what a link there names (a
// router whose /var is in memory keeps the record on flash so).
void record_target(char (&target)[256])
{
    char link[128];
    const ssize_t length = readlink(hold.path, link, sizeof link - 1);
    if (length <= 0) {
        snprintf(target, sizeof target, "%s", hold.path);
        return;
    }
    // A relative link is resolved against the record path's folder: path a/rec with link rec.dat
    // gives a/rec.dat. An absolute link is used as it is.
    link[length] = '\0';
    const char* slash = strrchr(hold.path, '/');
    if (link[0] == '/' || slash == nullptr)
        snprintf(target, sizeof target, "%s", link);
    else
        snprintf(target, sizeof target, "%.*s/%s", int(slash - hold.path), hold.path, link);
}

// Through a file beside it, renamed over it: the record is the old one or
// the new one, never half of either.
void write_record(const RebootRecord& record)
{
    char text[128], target[256], temporary[272], directory[256];
    const size_t length = reboot_record_format(text, sizeof text, record);
    record_target(target);
    snprintf(temporary, sizeof temporary, "%s.new", target);
    snprintf(directory, sizeof directory, "%s", target);
    if (char* slash = strrchr(directory, '/'); slash != nullptr && slash != directory) {
        *slash = '\0';
        mkdir(directory, 0755);     // the daemon's folder, where nothing made it yet
    }
    int error = 0;
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        error = errno;
    } else {
        const ssize_t written = write(fd, text, length);
        if (written != ssize_t(length))
            error = written < 0 ? errno : ENOSPC;
        else if (fsync(fd) != 0)
            error = errno;
        // Nothing is renamed unless the whole text was written and fsync succeeded; a short write
        // with no errno is reported as ENOSPC.
        close(fd);
    }
    if (error == 0 && rename(temporary, target) != 0)
        error = errno;
    if (error != 0) {
        host_log(LOG_ERR, "Can not write %s: %s", target, strerror(error));
        unlink(temporary);
    }
}

// "KEY" and decimal digits up to `max`, then a line feed, at `text`, which
// moves past them; false for anything else.
bool number_line(const char*& text, const char* key, uint64_t max, uint64_t* value)
{
    const size_t key_length = strlen(key);
    if (strncmp(text, key, key_length) != 0)
        return false;
    const char* c = text + key_length;
    const char* digits = c;
    uint64_t number = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        // The check comes before the multiply. With max 100 and digits 101, after reading 10 the
        // test 10 > (100-1)/10 = 9 refuses the number.
        if (number > (max - uint64_t(*c - '0')) / 10)
            return false;
        number = number * 10 + uint64_t(*c - '0');
    }
    if (c == digits || *c != '\n')
        return false;
    text = c + 1;
    *value = number;
    return true;
}

void format_local(char (&text)[32], int64_t when)
{
    const time_t t = time_t(when);
    tm local;
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof text, "%F %T", &local) == 0)
        snprintf(text, sizeof text, "%" PRId64, when);
}

} // namespace

size_t reboot_record_format(char* text, size_t size, const RebootRecord& record)
{
    const int length = snprintf(text, size, "time=%" PRId64 "\nreboots=%" PRIu32 "\nline=%s\n", record.time,
                                record.reboots, record.line);
    // Returns the length actually in `text`: when snprintf truncated, its would-be length is
    // clipped to size - 1.
    return length < 0 ? 0 : size_t(length) < size ? size_t(length) : size - 1;
}

bool reboot_record_parse(const char* text, RebootRecord* record)
{
    RebootRecord r = {};
    uint64_t time = 0, reboots = 0;
    if (!number_line(text, "time=", INT64_MAX, &time) || time == 0
        || !number_line(text, "reboots=", UINT32_MAX, &reboots) || reboots == 0 || strncmp(text, "line=", 5) != 0)
        return false;
    const char* line = text + 5;
    const size_t length = strcspn(line, "\n");
    // The line value must be followed by exactly one line feed and then the end of the text, and
    // must fit in r.line with room left for the terminator that zeroing r supplies.
    if (line[length] != '\n' || line[length + 1] != '\0' || length >= sizeof r.line)
        return false;
    memcpy(r.line, line, length);
    if (r.line[0] != '\0' && !instance_name_valid(r.line))
        return false;
    r.time = int64_t(time);
    r.reboots = uint32_t(reboots);
    *record = r;
    return true;
}

uint32_t reboot_hold_seconds(uint32_t hold_seconds, uint32_t reboots)
{
    const uint32_t longest = hold_seconds > REBOOT_HOLD_LONGEST_SECONDS ? hold_seconds : REBOOT_HOLD_LONGEST_SECONDS;
    uint64_t seconds = hold_seconds;
    // Doubles once per reboot after the first, stopping at the longest: a hold of 600 with 3
    // reboots gives 600, 1200, 2400, if the longest is at least 2400.
    for (uint32_t n = 1; n < reboots && seconds < longest; ++n)
        seconds *= 2;
    return seconds < longest ? uint32_t(seconds) : longest;
}

void reboot_hold_begin(uint32_t hold_seconds, const char* line, const char* path)
{
    hold = {hold_seconds, line, path, 1, false, 0, false, false};
}

void reboot_hold_set(uint32_t hold_seconds)
{
    hold.base_seconds = hold_seconds;
}

bool reboot_hold_permits(time_t now, uint64_t now_nsec)
{
    if (hold.base_seconds == 0)
        return true;
    // Each request starts over: clearing worked lets the next reboot_hold_line_works act again,
    // and the count is 1 unless the record is this line's.
    hold.worked = false;
    hold.reboots = 1;
    RebootRecord record;
    if (!read_record(&record))
        return true;
    // Its own outage doubles its wait; another line's reboot holds this one
    // for the settings' hold.
    const bool own = strcmp(record.line, hold.line) == 0;
    const uint32_t wait_seconds = reboot_hold_seconds(hold.base_seconds, own ? record.reboots : 1);
    if (own)
        hold.reboots = record.reboots < UINT32_MAX ? record.reboots + 1 : UINT32_MAX;
    // A record stamped ahead of now counts as 0 s elapsed. Example: this line's record with 2
    // reboots, made 300 s ago under a 600 s hold, gives a 1200 s wait and 900 s left.
    const uint64_t since = now > record.time ? uint64_t(now - record.time) : 0;
    if (since >= wait_seconds)
        return true;
    const uint64_t left = wait_seconds - since;
    hold.held = true;
    hold.ends_nsec = now_nsec + left * NSEC_PER_SECOND;
    char until[32], latest[32];
    format_local(until, int64_t(now) + int64_t(left));
    format_local(latest, record.time);
    host_log(LOG_WARNING, "reboot for the lost line held until %s: %" PRIu32 " s after the latest reboot for "
             "a lost line, at %s", until, wait_seconds, latest);
    return false;
}

bool reboot_hold_ended(uint64_t now_nsec)
{
    if (!hold.held || now_nsec < hold.ends_nsec)
        return false;
    hold.held = false;
    return true;
}

void reboot_hold_made(time_t now)
{
    if (hold.base_seconds == 0)
        return;
    // The count written is the one reboot_hold_permits last set.
    RebootRecord record = {int64_t(now), hold.reboots, {}};
    snprintf(record.line, sizeof record.line, "%s", hold.line);
    write_record(record);
}

void reboot_hold_line_works()
{
    if (hold.worked)
        return;
    hold.worked = true;
    hold.held = false;
    RebootRecord record;
    if (hold.base_seconds == 0 || !read_record(&record) || strcmp(record.line, hold.line) != 0
        || record.reboots == 1)
        return;
    record.reboots = 1;
    write_record(record);
}
