/*
 * Keeps one line setting for the whole process, a device name and/or a numeric source address,
 * that every probe socket is bound to, along with flags that record which failures have already
 * been logged. make_line parses the settings, either into the line in force or into a scratch
 * copy. line_socket opens a socket and hands it to line_bind. After each send, line_sent decides
 * whether the line still works. Warnings are logged only when a failure begins, so a line that
 * stays down across cycles is reported once, and a notice follows when a send goes through again.
 */
#include "probe/line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "host/host.h"

namespace {

// The line every probe goes over, when one is set; what went wrong with it
// is said once per change.
struct ProbeLine {
    // Holds the name together with its terminating NUL; make_line refuses any name that would not
    // fit.
    char iface[IFNAMSIZ];                    // "" for any device
    sockaddr_storage source;                 // family AF_UNSPEC for any source
    socklen_t source_bytes;
    char source_text[INET6_ADDRSTRLEN];
    char name[128];                          // as the log names it
    // Set only by line_failed and cleared only by line_sent after a send that went; a make_line
    // into the line in force also resets it.
    bool failing;                            // warned, not yet working again
    // Once set, it stays set until make_line replaces the line. line_sent does not clear it, so a
    // family mismatch is told once per setting.
    bool family_warned;
    bool socket_failing;                     // no socket to be had: said
};

// Zero-initialised, so the device is empty and the family is AF_UNSPEC (0). The line stays unset
// until probe_set_line fills it.
ProbeLine line = {};

bool line_is_set()
{
    // A line counts as set when either part is present. An empty device with no source means
    // probes go unbound.
    return line.iface[0] != '\0' || line.source.ss_family != AF_UNSPEC;
}

void line_failed(const char* reason)
{
    // Only the first failure after a working period is logged; later ones just keep the flag set.
    if (!line.failing)
        host_log(LOG_WARNING, "can not probe over %s: %s", line.name, reason);
    line.failing = true;
}

} // namespace

// The device is bound first, then the source. A failure of either goes through line_failed, which
// also gates the "again" notice in line_sent.
bool line_bind(int fd, int family, const char* target)
{
    if (line.iface[0] != '\0'
        && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, line.iface, socklen_t(strlen(line.iface))) == -1) {
        line_failed(strerror(errno));
        return false;
    }
    if (line.source.ss_family == AF_UNSPEC)
        return true;
    // A source of one family cannot bind a socket of the other, for example an IPv4 source with an
    // IPv6 target. This case has its own flag instead of line_failed, so it never triggers the
    // recovery notice.
    if (line.source.ss_family != family) {
        if (!line.family_warned)
            host_log(LOG_WARNING, "can not probe %s from source address %s: not of its family", target,
                     line.source_text);
        line.family_warned = true;
        return false;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&line.source), line.source_bytes) == -1) {
        line_failed(strerror(errno));
        return false;
    }
    return true;
}

int line_socket(int family, int type, const char* target)
{
    int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // socket() returning -1 never passes this test. A descriptor too high for select() is closed
    // and reported as EMFILE, so the error path below logs it like any other lack of sockets.
    if (fd >= FD_SETSIZE) {
        close(fd);                           // select() cannot watch it: descriptors leak somewhere
        fd = -1;
        errno = EMFILE;
    }
    if (fd == -1) {
        if (!line.socket_failing)
            host_log(LOG_ERR, "can not open socket: %s", strerror(errno));
        line.socket_failing = true;
        return -1;
    }
    // Clearing the flag after a success re-arms the error message for the next time sockets run
    // out.
    line.socket_failing = false;
    // A socket that cannot go over the line is closed here, so the caller receives only -1 or a
    // bound descriptor.
    if (!line_bind(fd, family, target)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool line_is_bound()
{
    return line_is_set();
}

bool line_sent(int error)
{
    // Without a line, send errors are not the line's concern, and the failing flag is left alone.
    if (!line_is_set())
        return true;
    // A device that went away and came back under its name is another
    // device: the socket is bound anew.
    if (error != 0) {
        // Any nonzero errno counts as the line failing while one is set; the caller then drops the
        // socket.
        line_failed(strerror(error));
        return false;
    }
    // The notice is logged only when a warning preceded it, which pairs one notice with each
    // warning.
    if (line.failing)
        host_log(LOG_NOTICE, "probing over %s again", line.name);
    line.failing = false;
    return true;
}

namespace {

// The line the settings name, into `into`; false, said, when they name none.
bool make_line(const char* iface, const char* source_address, ProbeLine& into)
{
    // The whole struct is reset, flags included, so each new setting re-arms every once-only
    // message.
    into = ProbeLine{};
    into.source.ss_family = AF_UNSPEC;
    // IFNAMSIZ counts the terminating NUL, so the longest accepted name is one byte shorter than
    // the array.
    if (strlen(iface) >= sizeof into.iface) {
        host_log(LOG_ERR, "can not use interface %s: a name has at most %u bytes", iface,
                 unsigned(sizeof into.iface - 1));
        return false;
    }
    memcpy(into.iface, iface, strlen(iface) + 1);
    if (source_address[0] != '\0') {
        // Both views alias the same storage. IPv4 is tried first, so text that parses as IPv4
        // never becomes IPv6. The port stays 0 from the reset.
        auto* v4 = reinterpret_cast<sockaddr_in*>(&into.source);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&into.source);
        if (inet_pton(AF_INET, source_address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            into.source_bytes = sizeof(sockaddr_in);
        } else if (inet_pton(AF_INET6, source_address, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            into.source_bytes = sizeof(sockaddr_in6);
        } else {
            host_log(LOG_ERR, "can not use source address %s: not a numeric IPv4 or IPv6 address",
                     source_address);
            return false;
        }
        snprintf(into.source_text, sizeof into.source_text, "%s", source_address);
    }
    // The name is used only in log lines, for example "interface wan" when no source address is
    // given. With neither part set the line is unset and this name is never logged.
    if (into.iface[0] != '\0' && source_address[0] != '\0')
        snprintf(into.name, sizeof into.name, "interface %s from source address %s", iface, source_address);
    else if (into.iface[0] != '\0')
        snprintf(into.name, sizeof into.name, "interface %s", iface);
    else
        snprintf(into.name, sizeof into.name, "source address %s", source_address);
    return true;
}

} // namespace

bool probe_set_line(const char* iface, const char* source_address)
{
    // The earlier line and its once-only flags are dropped even when this returns false.
    return make_line(iface, source_address, line);
}

int probe_line_usable(const char* iface, const char* source_address)
{
    // Parsing goes into a local copy, so the line in force and its flags are untouched.
    ProbeLine candidate;
    if (!make_line(iface, source_address, candidate))
        return EINVAL;
    if (candidate.iface[0] == '\0' && candidate.source.ss_family == AF_UNSPEC)
        return 0;
    // A socket of the source's family (IPv4 without one), bound as the probes' are.
    const int family = candidate.source.ss_family != AF_UNSPEC ? candidate.source.ss_family : AF_INET;
    // A plain datagram socket, blocking, is enough to test the same two binding steps in the same
    // order as line_bind.
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return errno;
    int error = 0;
    if (candidate.iface[0] != '\0'
        && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, candidate.iface, socklen_t(strlen(candidate.iface))) == -1)
        error = errno;
    // The source is bound only if the device step succeeded, so the first errno is the one
    // returned.
    if (error == 0 && candidate.source.ss_family != AF_UNSPEC
        && bind(fd, reinterpret_cast<const sockaddr*>(&candidate.source), candidate.source_bytes) == -1)
        error = errno;
    close(fd);
    return error;
}
