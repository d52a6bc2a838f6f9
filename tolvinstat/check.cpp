/*
 * Checks a tolvind settings file and reports what the daemon will make of it. scan_lines first
 * reads the raw lines and records where each known key is first given and how its value was
 * written, along with lines that do not split, unknown or repeated keys, and "# uci:" origin
 * marks. read_settings_from then fills the values the daemon will use. The check_* steps compare
 * the two and test ranges, the time window, probe targets, programs and paths. Each step appends
 * to one file-wide Check through find. check_settings resets that state, runs the steps in a fixed
 * order, sorts the findings by line and writes them as text or JSON, optionally also to syslog.
 */
#include "tolvinstat/check.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "probe/echo.h"
#include "rules/host_list.h"
#include "rules/window.h"
#include "rules/settings.h"
#include "stats/link_stats.h"
#include "tolvinstat/json_text.h"

namespace {

// Capacity of Check::findings: once it is full, find drops each new finding, so the earliest
// findings stand.
constexpr unsigned FINDINGS_MAX = 64;
// Messages show this in whole seconds (3000 / 1000 = 3).
constexpr int RESOLVE_MSEC = 3000;          // an address that takes longer does not resolve now
// unknown_key starts its search at CLOSE_EDITS + 1 = 4, so only a known key at most 3 edits away
// is suggested.
constexpr unsigned CLOSE_EDITS = 3;         // a key this near a known one was meant as it

struct Finding {
    unsigned line;                          // 0: of the file as a whole
    // vsnprintf truncates a longer message to 319 characters plus the terminator.
    char text[320];
};

// A setting written from OpenWrt's /etc/config/tolvind: the comment before
// it names its section and option ("# uci: tolvind.wan.failnum"), and its
// findings are told by that name.
constexpr unsigned ORIGINS_MAX = 128;
// Matched only at the very start of the raw line, before blanks are skipped; an indented mark
// falls through to the comment test and is skipped like any comment.
constexpr const char* ORIGIN_MARK = "# uci: ";

// A name after an origin mark, and the finding line it is told for: 0 for the first mark, the line
// after the mark for every later one.
struct Origin {
    unsigned line;
    char name[80];
};

// Check holds every piece of state one run needs; check_settings resets it with Check{} so that a
// key_line of 0 means "not in the file".
struct Check {
    Finding findings[FINDINGS_MAX];
    unsigned count;
    Origin origins[ORIGINS_MAX];            // origins[0]: of the file as a whole (line 0)
    unsigned origin_count;
    unsigned key_line[SETTINGS_KEY_COUNT];  // the line each known key is first given on, 0 if not
    // The value is truncated to 23 characters here, so check_numbers compares at most that much of
    // what was written.
    char written[SETTINGS_KEY_COUNT][24];   // the start of that line's value, for numbers
    // Filled by read_settings_from only after scan_lines, so the line facts and the values read
    // come from two separate passes over the file.
    ModuleSettings settings;                // what the daemon will use
};

// One global instance shared by every function below, so one check runs at a time.
Check check;
// A line longer than this buffer arrives through fgets in pieces; scan_lines gives each piece the
// number of the line it belongs to.
char line[SETTINGS_LINE_BYTES];

// The format attribute makes the compiler check the arguments against the format (parameter 2,
// variadic from 3).
__attribute__((format(printf, 2, 3))) void find(unsigned at, const char* format, ...)
{
    if (check.count == FINDINGS_MAX)
        return;
    Finding& f = check.findings[check.count++];
    f.line = at;
    va_list args;
    va_start(args, format);
    vsnprintf(f.text, sizeof f.text, format, args);
    va_end(args);
}

// Case-insensitive linear search of settings_keys, returning -1 when nothing matches, so
// "mod_tolvin_hosts" finds MOD_TOLVIN_HOSTS.
int key_index(const char* key)
{
    for (size_t k = 0; k < SETTINGS_KEY_COUNT; ++k) {
        if (strcasecmp(settings_keys[k].key, key) == 0)
            return int(k);
    }
    return -1;
}

// A key of the file without its blanks, for "a blank makes it another key".
void trimmed(const char* key, char* out, size_t size)
{
    // Skips leading blanks. The copy then truncates to size - 1, and the loop below strips
    // trailing blanks.
    while (isspace(static_cast<unsigned char>(*key)))
        ++key;
    snprintf(out, size, "%s", key);
    for (size_t n = strlen(out); n > 0 && isspace(static_cast<unsigned char>(out[n - 1]));)
        out[--n] = '\0';
}

// Tells apart a known key spoiled by blanks around it and a key that is only close to a known one,
// or to none.
void unknown_key(unsigned at, const char* key)
{
    // A key longer than 63 characters is compared in truncated form.
    char bare[64];
    trimmed(key, bare, sizeof bare);
    // A difference from the trimmed copy means blanks were there; "MOD_TOLVIN_HOSTS " trims to a
    // known key and gets the blank message.
    if (strcmp(bare, key) != 0 && key_index(bare) != -1) {
        find(at, "\"%.64s\" is not a key tolvind knows: the blanks around %s make it another one", key, bare);
        return;
    }
    const char* closest = nullptr;
    unsigned best = CLOSE_EDITS + 1;
    for (const SettingKey& known : settings_keys) {
        const unsigned edits = edit_distance(bare, known.key);
        // Strictly smaller only, so on a tie the key that comes earlier in settings_keys is
        // suggested.
        if (edits < best) {
            best = edits;
            closest = known.key;
        }
    }
    // closest stays null when no known key lies within CLOSE_EDITS.
    if (closest != nullptr)
        find(at, "%.64s is not a key tolvind knows: did you mean %s?", key, closest);
    else
        find(at, "%.64s is not a key tolvind knows", key);
}

// Every line of the file: what the reader skips, keys it does not know and
// keys given again.
void scan_lines(FILE* file)
{
    unsigned number = 0;
    bool continued = false;                  // the piece before ended without a line feed
    while (fgets(line, sizeof line, file) != nullptr) {
        const bool whole = strchr(line, '\n') != nullptr;
        // A continuation piece reuses the current number. For example, a line three buffers long
        // yields three pieces, all with the same number.
        const unsigned at = continued ? number : ++number;
        continued = !whole;
        const char* c = line;
        while (*c == ' ' || *c == '\t')
            ++c;
        const size_t mark = strlen(ORIGIN_MARK);
        // Marks beyond ORIGINS_MAX fall through and are skipped below as comments, since they
        // begin with '#'.
        if (strncmp(line, ORIGIN_MARK, mark) == 0 && check.origin_count < ORIGINS_MAX) {
            // The first names the file's section; every later one the
            // setting on the next line.
            Origin& o = check.origins[check.origin_count];
            // The name is the text after the mark up to the line end, truncated to 79 characters.
            snprintf(o.name, sizeof o.name, "%.*s", int(strcspn(line + mark, "\r\n")), line + mark);
            o.line = check.origin_count++ == 0 ? 0 : at + 1;
            continue;
        }
        if (*c == '\0' || *c == '\n' || *c == '\r' || *c == '#')
            continue;                        // blank, or a comment
        // Up to 47 characters of the line without its line end, used only to show the skipped line
        // in the finding.
        char text[48];
        const size_t shown = strcspn(line, "\r\n");
        memcpy(text, line, shown < sizeof text - 1 ? shown : sizeof text - 1);
        text[shown < sizeof text - 1 ? shown : sizeof text - 1] = '\0';
        const char* key = nullptr;
        const char* value = nullptr;
        if (!settings_split_line(line, &key, &value)) {
            find(at, "\"%s\" is not key=value: tolvind skips this line", text);
            continue;
        }
        const int k = key_index(key);
        if (k == -1) {
            unknown_key(at, key);
        } else if (check.key_line[k] != 0) {
            find(at, "%s is given again: tolvind takes the first, on line %u", settings_keys[k].key,
                 check.key_line[k]);
        } else {
            check.key_line[k] = at;
            // Kept only for the first occurrence, matching the line recorded in key_line.
            snprintf(check.written[k], sizeof check.written[k], "%s", value);
        }
    }
}

// The text the daemon uses: its own default where the setting is empty.
const char* field_text(size_t k)
{
    // The restart service is recognized by its field offset rather than by key name. An empty
    // value is shown as RESTART_SERVICE_DEFAULT, the value the daemon falls back to.
    const char* text = settings_text(check.settings, k);
    if (text[0] == '\0' && settings_keys[k].offset == offsetof(ModuleSettings, restart_service))
        return RESTART_SERVICE_DEFAULT;
    return text;
}

uint32_t field_number(size_t k)
{
    return settings_number(check.settings, k);
}

// Numbers read other than written, or beyond what the key can mean.
void check_numbers()
{
    // Only number keys that the file actually gives are checked; defaults are not.
    for (size_t k = 0; k < SETTINGS_KEY_COUNT; ++k) {
        if (settings_keys[k].kind != SETTING_UINT || check.key_line[k] == 0)
            continue;
        const char* written = check.written[k];
        const uint32_t read = field_number(k);
        char canonical[16];
        // The canonical decimal form of the value read. Written text that differs from it in
        // anything other than leading zeros, such as a sign, a unit or other digits, is reported
        // with the value actually read.
        snprintf(canonical, sizeof canonical, "%" PRIu32, read);
        const char* digits = written;
        // Keeps the last digit, so "000" compares as "0" and "010" as "10".
        while (*digits == '0' && digits[1] >= '0' && digits[1] <= '9')
            ++digits;                        // 010 is 10 as written
        const char* key = settings_keys[k].key;
        if (strcmp(digits, canonical) != 0) {
            find(check.key_line[k], "%s=\"%s\" is read as %s", key, written, canonical);
            // A misread number gets only this finding; the range checks below are skipped for it.
            continue;
        }
        if ((strcmp(key, "MOD_TOLVIN_PINGSIZE") == 0 || strcmp(key, "MOD_TOLVIN_PINGSIZE2") == 0) &&
            read > ECHO_PAYLOAD_MAX)
            find(check.key_line[k], "%s=%" PRIu32 " is beyond the largest echo payload, %" PRIu32, key, read,
                 ECHO_PAYLOAD_MAX);
        if (strcmp(key, "MOD_TOLVIN_DEGRNUM") == 0 && read > QUALITY_PROBES_MAX)
            find(check.key_line[k], "%s=%" PRIu32 " is beyond the %" PRIu32 " probes tolvind judges: it judges "
                 "%" PRIu32, key, read, QUALITY_PROBES_MAX, QUALITY_PROBES_MAX);
        // The message shows avail_keep_seconds, the value actually used in place of one outside
        // 1..AVAIL_KEEP_LONGEST_SECONDS.
        if (strcmp(key, "MOD_TOLVIN_AVAILKEEPINT") == 0 && (read == 0 || read > AVAIL_KEEP_LONGEST_SECONDS))
            find(check.key_line[k], "%s=%" PRIu32 " is not within 1 and %" PRIu32 " seconds: tolvind takes %" PRIu32,
                 key, read, AVAIL_KEEP_LONGEST_SECONDS, avail_keep_seconds(check.settings));
        // HISTORY acts as a flag, so any value above 1 means the same as 1.
        if (strcmp(key, "MOD_TOLVIN_HISTORY") == 0 && read > 1)
            find(check.key_line[k], "%s=%" PRIu32 " is read as 1: the history is kept (0 keeps none)", key, read);
        if (strcmp(key, "MOD_TOLVIN_SHORTTERM") == 0 && read > LINK_SAMPLES)
            find(check.key_line[k], "%s=%" PRIu32 " is beyond the %" PRIu32 " probes the block keeps", key, read,
                 LINK_SAMPLES);
    }
}

// Callers pass only names from settings_keys. The result is 0 when the key is not in the file, and
// such a finding is then told as one of the file as a whole.
unsigned line_of(const char* key)
{
    return check.key_line[key_index(key)];
}

// The availability file's copy: used, and where it can be written.
void check_keep()
{
    const ModuleSettings& s = check.settings;
    const char* path = s.avail_keep;
    // An empty path means no copy is kept, so there is nothing to check.
    if (path[0] == '\0')
        return;
    const unsigned at = line_of("MOD_TOLVIN_AVAILKEEP");
    if (s.expose_avail == 0 && s.history == 0) {
        find(at, "MOD_TOLVIN_AVAILKEEP is not used: MOD_TOLVIN_EXPOSEAVAIL and MOD_TOLVIN_HISTORY are 0, tolvind keeps "
                 "no availability and no history");
        return;
    }
    // The copy is truncated to 255 characters; the original path still drives the checks below.
    char folder[256];
    snprintf(folder, sizeof folder, "%s", path);
    char* slash = strrchr(folder, '/');
    // The path must start with '/' and end in a file name after its last slash: "/tmp/avail/"
    // fails on slash[1] and "avail" fails on path[0].
    if (path[0] != '/' || slash == nullptr || slash[1] == '\0') {
        find(at, "MOD_TOLVIN_AVAILKEEP \"%.64s\" is no absolute path of a file", path);
        return;
    }
    *(slash == folder ? slash + 1 : slash) = '\0';
    // access tests the folder with the real user of this process.
    if (access(folder, W_OK) != 0)
        find(at, "there is no folder %.64s that tolvind can write: the copy of the %s is not kept", folder,
             s.expose_avail == 0 ? "history" : s.history == 0 ? "availability file" : "availability file and history");
}

// The quality's recovery thresholds within its degraded ones, and the event
// program there to run.
void check_quality()
{
    const ModuleSettings& s = check.settings;
    const char* pairs[2][2] = {{"MOD_TOLVIN_RECOVLOSS", "MOD_TOLVIN_DEGRLOSS"},
                               {"MOD_TOLVIN_RECOVRTT", "MOD_TOLVIN_DEGRRTT"}};
    // Index 0 holds the recovery value and index 1 the degraded one, in the same order as the key
    // names in pairs.
    const uint32_t values[2][2] = {{s.recov_loss, s.degr_loss}, {s.recov_rtt, s.degr_rtt}};
    for (int i = 0; i < 2; ++i) {
        // Only checked when a degraded threshold is set (non-zero). For example, RECOVLOSS=5 with
        // DEGRLOSS=5 is reported, while RECOVLOSS=4 is not.
        if (values[i][1] != 0 && values[i][0] >= values[i][1])
            find(line_of(pairs[i][0]), "%s=%" PRIu32 " is not below %s=%" PRIu32 ": a degraded line is never "
                 "restored on it", pairs[i][0], values[i][0], pairs[i][1], values[i][1]);
    }
    const char* program = s.event_command;
    if (program[0] == '\0')
        return;
    // At most one of the three program findings is made, in the order: relative path, missing
    // file, not executable.
    if (program[0] != '/')
        find(line_of("MOD_TOLVIN_EVENTCMD"), "MOD_TOLVIN_EVENTCMD \"%.64s\" is no absolute path: tolvind looks "
             "it up along its own PATH", program);
    else if (access(program, F_OK) != 0)
        find(line_of("MOD_TOLVIN_EVENTCMD"), "there is no program %.64s: no change of the line reaches the "
             "router", program);
    else if (access(program, X_OK) != 0)
        find(line_of("MOD_TOLVIN_EVENTCMD"), "%.64s is not executable: no change of the line reaches the router",
             program);
}

void check_window()
{
    const ModuleSettings& s = check.settings;
    // Times are minutes since midnight, and -1 means not a time of day; the message below formats
    // them back as hh:mm.
    const int32_t start = parse_time_of_day(s.start_time), stop = parse_time_of_day(s.stop_time);
    if (s.start_time[0] != '\0' && start == -1)
        find(line_of("MOD_TOLVIN_STARTTIME"), "MOD_TOLVIN_STARTTIME=\"%.32s\" is not a time of day (hh:mm)",
             s.start_time);
    if (s.stop_time[0] != '\0' && stop == -1)
        find(line_of("MOD_TOLVIN_STOPTIME"), "MOD_TOLVIN_STOPTIME=\"%.32s\" is not a time of day (hh:mm)",
             s.stop_time);
    // For example, 08:00 for both ends gives 480 == 480, shown as "08:00".
    if (start != -1 && start == stop)
        find(line_of("MOD_TOLVIN_STOPTIME"),
             "the monitoring window starts as it stops (%02d:%02d): it is (almost) never open; set neither "
             "for monitoring all day", start / 60, start % 60);
    else if ((start == -1) != (stop == -1))
        find(line_of(start == -1 ? "MOD_TOLVIN_STOPTIME" : "MOD_TOLVIN_STARTTIME"),
             "only one end of the monitoring window is a time of day: set both, or neither for all day");
}

// getaddrinfo in a child of its own, so that a resolver that does not answer
// costs at most RESOLVE_MSEC. 0, an EAI_ code, or 1 for out of time.
int resolve(const char* host, int* family)
{
    int fds[2];
    // Without a pipe, nothing is resolved and the result is EAI_SYSTEM.
    if (pipe(fds) != 0)
        return EAI_SYSTEM;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        addrinfo hints = {};
        // Only the first answer's family is sent back, so the socket type just narrows the list.
        hints.ai_socktype = SOCK_RAW;
        addrinfo* found = nullptr;
        int answer[2] = {getaddrinfo(host, nullptr, &hints, &found), 0};
        if (answer[0] == 0)
            answer[1] = found->ai_family;
        // Sends the status and family as two ints in one write, which the parent reads back whole.
        ssize_t ignored = write(fds[1], answer, sizeof answer);
        (void)ignored;
        // _exit leaves the child without running exit handlers or flushing stdio buffers copied
        // from the parent.
        _exit(0);
    }
    close(fds[1]);
    int answer[2] = {EAI_SYSTEM, 0};
    pollfd ready = {fds[0], POLLIN, 0};
    // Waits at most RESOLVE_MSEC for the child's answer.
    bool in_time = child > 0 && poll(&ready, 1, RESOLVE_MSEC) == 1;
    // A short read is treated as a system error rather than as an answer.
    if (in_time && read(fds[0], answer, sizeof answer) != ssize_t(sizeof answer))
        answer[0] = EAI_SYSTEM;
    if (child > 0) {
        // The child is killed whether or not it has answered, then reaped, so it never outlives
        // the call.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(fds[0]);
    *family = answer[1];
    return in_time ? answer[0] : 1;
}

int numeric_family(const char* text)
{
    // Big enough for either address form; only the return values are used.
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text, bytes) == 1)
        return AF_INET;
    if (inet_pton(AF_INET6, text, bytes) == 1)
        return AF_INET6;
    return 0;
}

// The family of an address or name that the daemon will probe, 0 when it
// does not resolve now (said, under `key`).
int family_now(const char* key, const char* address)
{
    // Literal addresses never go to the resolver.
    int family = numeric_family(address);
    if (family != 0)
        return family;
    const int status = resolve(address, &family);
    if (status == 1)
        find(line_of(key), "%s \"%.64s\" does not resolve within %d s now", key, address, RESOLVE_MSEC / 1000);
    else if (status != 0)
        find(line_of(key), "%s \"%.64s\" does not resolve now: %s", key, address, gai_strerror(status));
    // A host that does not resolve gets family 0, which check_addresses then leaves out of its
    // family comparison.
    return status == 0 ? family : 0;
}

// The far hosts, how many must answer, and the addresses they replace.
void check_hosts(const HostList& hosts, int* families)
{
    const ModuleSettings& s = check.settings;
    const unsigned at = line_of("MOD_TOLVIN_HOSTS");
    // given counts every name written, count only those kept after the cap and the refusals.
    if (hosts.given > HOSTS_MAX)
        find(at, "MOD_TOLVIN_HOSTS names %u hosts: tolvind probes the first %u", hosts.given, HOSTS_MAX);
    // With HOSTS given, the two single addresses are ignored; the finding goes on the line of the
    // first one that is set.
    if (s.address[0][0] != '\0' || s.address[1][0] != '\0')
        find(line_of(s.address[0][0] != '\0' ? "MOD_TOLVIN_IPADDR" : "MOD_TOLVIN_IPADDR2"),
             "MOD_TOLVIN_IPADDR and MOD_TOLVIN_IPADDR2 are not used: MOD_TOLVIN_HOSTS names the hosts probed");
    // The message shows host_list_reliability, the value used in place of one outside 1..count.
    if (s.reliability > hosts.count || s.reliability == 0)
        find(line_of("MOD_TOLVIN_RELIABILITY"), "MOD_TOLVIN_RELIABILITY=%" PRIu32 " is not within 1 and the %u "
             "hosts of MOD_TOLVIN_HOSTS: tolvind takes %" PRIu32, s.reliability, hosts.count,
             host_list_reliability(s, hosts));
    // Each refused name is an at/length slice of s.hosts, shown up to 64 characters.
    for (uint32_t i = 0; i < hosts.left_out; ++i)
        find(at, "MOD_TOLVIN_HOSTS: \"%.*s\" is no host tolvind can probe: %s; tolvind leaves it out",
             int(hosts.refused[i].length < 64 ? hosts.refused[i].length : 64), s.hosts + hosts.refused[i].at,
             hosts.refused[i].reason);
    if (hosts.count == 0)
        find(at, "MOD_TOLVIN_HOSTS names no host tolvind can probe: tolvind does not start");
    // families is indexed like hosts.names, so check_addresses can pair each family with its host.
    for (uint32_t i = 0; i < hosts.count; ++i) {
        char host[HOST_NAME_BYTES];
        host_list_host(hosts, i, host);
        families[i] = family_now("MOD_TOLVIN_HOSTS", host);
    }
}

void check_addresses()
{
    const ModuleSettings& s = check.settings;
    const char* keys[2] = {"MOD_TOLVIN_IPADDR", "MOD_TOLVIN_IPADDR2"};
    HostList hosts;
    host_list_parse(s.hosts, &hosts);
    // Defaults to the two single addresses; replaced by the host names when HOSTS is used.
    const char* probed[HOSTS_MAX] = {s.address[0], s.address[1]};
    int families[HOSTS_MAX] = {};
    uint32_t targets = 2;
    // HOSTS counts as used once it names anything, even if every name was refused, in which case
    // targets becomes 0.
    if (hosts.given > 0) {
        check_hosts(hosts, families);
        targets = hosts.count;
        for (uint32_t i = 0; i < hosts.count; ++i)
            probed[i] = hosts.names[i];
    } else {
        if (s.address[0][0] == '\0')
            find(line_of(keys[0]), "no first address (MOD_TOLVIN_IPADDR): tolvind probes nothing");
        for (int t = 0; t < 2; ++t) {
            if (s.address[t][0] != '\0')
                families[t] = family_now(keys[t], s.address[t]);
        }
    }
    if (s.iface[0] != '\0') {
        // IF_NAMESIZE includes the terminating NUL, so a name may have at most IF_NAMESIZE - 1
        // bytes.
        if (strlen(s.iface) > IF_NAMESIZE - 1)
            find(line_of("MOD_TOLVIN_IFACE"), "MOD_TOLVIN_IFACE \"%.64s\" is longer than %d bytes: tolvind "
                 "refuses it", s.iface, IF_NAMESIZE - 1);
        else if (if_nametoindex(s.iface) == 0)
            find(line_of("MOD_TOLVIN_IFACE"), "there is no interface %s now: probes over it go without reply "
                 "until it is there (a line between redials?)", s.iface);
    }
    if (s.source_address[0] != '\0') {
        // Only a numeric source address is accepted, so its family needs no resolving.
        const int family = numeric_family(s.source_address);
        if (family == 0)
            find(line_of("MOD_TOLVIN_SRCADDR"), "MOD_TOLVIN_SRCADDR \"%.64s\" is not a numeric IPv4 or IPv6 "
                 "address: tolvind refuses it", s.source_address);
        for (uint32_t t = 0; t < targets && family != 0; ++t) {
            // Targets that did not resolve (family 0) are skipped.
            if (families[t] != 0 && families[t] != family) {
                find(line_of("MOD_TOLVIN_SRCADDR"), "source address %s is not of the family of %.64s: its probes "
                     "go without reply", s.source_address, probed[t]);
                break;                       // once is enough
            }
        }
    }
}

// The section and option of OpenWrt's a finding of `line` (0: the file's)
// stands for, or null.
const char* origin_of(unsigned line)
{
    for (unsigned i = 0; i < check.origin_count; ++i) {
        if (check.origins[i].line == line)
            return check.origins[i].name;
    }
    return nullptr;
}

// "line 3: ", "tolvind.wan.failnum: " or nothing before a finding's text.
void where(char (&text)[96], const Finding& finding)
{
    if (const char* origin = origin_of(finding.line))
        snprintf(text, sizeof text, "%s: ", origin);
    else if (finding.line != 0)
        snprintf(text, sizeof text, "line %u: ", finding.line);
    else
        text[0] = '\0';
}

void report_text(FILE* out, const char* path)
{
    fprintf(out, "Settings as tolvind reads %s (* from the file):\n", path);
    for (size_t k = 0; k < SETTINGS_KEY_COUNT; ++k) {
        // Every known key is listed with the value the daemon will use; '*' marks those the file
        // gives.
        fprintf(out, "%c %s=", check.key_line[k] != 0 ? '*' : ' ', settings_keys[k].key);
        if (settings_keys[k].kind == SETTING_UINT)
            fprintf(out, "%" PRIu32 "\n", field_number(k));
        else
            fprintf(out, "\"%s\"\n", field_text(k));
    }
    if (check.count == 0) {
        fputs("No findings.\n", out);
        return;
    }
    // Findings come out in the sorted order set by check_settings.
    fprintf(out, "%u finding%s:\n", check.count, check.count == 1 ? "" : "s");
    for (unsigned i = 0; i < check.count; ++i) {
        char at[96];
        where(at, check.findings[i]);
        fprintf(out, "%s%s\n", at, check.findings[i].text);
    }
}

void report_json(FILE* out, const char* path)
{
    fputs("{\"file\":", out);
    json_text(out, path);
    fputs(",\"settings\":[", out);
    for (size_t k = 0; k < SETTINGS_KEY_COUNT; ++k) {
        // Key names are written as they are, without json_text; values, paths and texts go through
        // json_text.
        fprintf(out, "%s{\"key\":\"%s\",\"value\":", k == 0 ? "" : ",", settings_keys[k].key);
        if (settings_keys[k].kind == SETTING_UINT)
            fprintf(out, "%" PRIu32, field_number(k));
        else
            json_text(out, field_text(k));
        // A key that is not in the file gets "line": null.
        if (check.key_line[k] != 0)
            fprintf(out, ",\"line\":%u}", check.key_line[k]);
        else
            fputs(",\"line\":null}", out);
    }
    fputs("],\"findings\":[", out);
    for (unsigned i = 0; i < check.count; ++i) {
        fputs(i == 0 ? "{\"line\":" : ",{\"line\":", out);
        // A finding of the file as a whole gets "line": null, and "origin" only when an origin
        // names it.
        if (check.findings[i].line != 0)
            fprintf(out, "%u", check.findings[i].line);
        else
            fputs("null", out);
        if (const char* origin = origin_of(check.findings[i].line)) {
            fputs(",\"origin\":", out);
            json_text(out, origin);
        }
        fputs(",\"text\":", out);
        json_text(out, check.findings[i].text);
        fputc('}', out);
    }
    fputs("]}\n", out);
}

} // namespace

// Case-insensitive Levenshtein distance kept in a single row: row[j] is the distance from a's
// first i characters to b's first j, and diagonal holds the previous row's row[j-1]. For example,
// "HOTS" against "HOSTS" gives 1. Any string over 40 characters, and any distance above 9, gives
// 9.
unsigned edit_distance(const char* a, const char* b)
{
    constexpr size_t LONGEST = 40;
    const size_t la = strlen(a), lb = strlen(b);
    if (la > LONGEST || lb > LONGEST)
        return 9;
    unsigned row[LONGEST + 1];
    for (size_t j = 0; j <= lb; ++j)
        row[j] = unsigned(j);
    for (size_t i = 1; i <= la; ++i) {
        unsigned diagonal = row[0];
        row[0] = unsigned(i);
        for (size_t j = 1; j <= lb; ++j) {
            const unsigned above = row[j];
            const bool same = toupper(static_cast<unsigned char>(a[i - 1])) ==
                              toupper(static_cast<unsigned char>(b[j - 1]));
            unsigned best = diagonal + (same ? 0 : 1);
            if (above + 1 < best)
                best = above + 1;
            if (row[j - 1] + 1 < best)
                best = row[j - 1] + 1;
            row[j] = best;
            diagonal = above;
        }
    }
    return row[lb] < 9 ? row[lb] : 9;
}

int check_settings(const char* path, const Instance& instance, FILE* out, bool json, bool log)
{
    // The "e" flag opens the file close-on-exec, so children forked later do not inherit it.
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        fprintf(stderr, "tolvinstat: cannot read %s: %s\n", path, strerror(errno));
        if (log)
            syslog(LOG_WARNING, "cannot read settings file %s: %s", path, strerror(errno));
        // Returns before resetting check, so nothing is reported.
        return CHECK_UNREADABLE;
    }
    check = Check{};
    // scan_lines must come first: every line_of and key_line lookup after it relies on what it
    // recorded.
    scan_lines(file);
    fclose(file);
    read_settings_from(path, check.settings);
    // Findings are made in this order, and the stable sort below keeps that order among findings
    // on the same line.
    check_numbers();
    check_window();
    check_addresses();
    check_quality();
    check_keep();
    char other[INSTANCE_NAME_MAX + 1];
    if (instance_key_clash(instance, SETTINGS_DIR, other, sizeof other))
        find(0, "instance %s's statistics segment would be that of instance %s: tolvind refuses to start; "
             "rename one of them", instance.name, other);
    // In the order of the file, what concerns it as a whole last.
    for (unsigned i = 1; i < check.count; ++i) {
        const Finding moved = check.findings[i];
        const unsigned key = moved.line != 0 ? moved.line : ~0u;
        unsigned j = i;
        for (; j > 0 && (check.findings[j - 1].line != 0 ? check.findings[j - 1].line : ~0u) > key; --j)
            check.findings[j] = check.findings[j - 1];
        check.findings[j] = moved;
    }
    if (json)
        report_json(out, path);
    else
        report_text(out, path);
    // Each finding is logged with its origin name if it has one, otherwise with the path and line.
    for (unsigned i = 0; log && i < check.count; ++i) {
        const Finding& f = check.findings[i];
        if (const char* origin = origin_of(f.line))
            syslog(LOG_WARNING, "%s: %s", origin, f.text);
        else if (f.line != 0)
            syslog(LOG_WARNING, "%s, line %u: %s", path, f.line, f.text);
        else
            syslog(LOG_WARNING, "%s: %s", path, f.text);
    }
    // The result depends only on the number of findings; an unreadable file has already returned.
    return check.count == 0 ? CHECK_CLEAN : CHECK_FINDINGS;
}
