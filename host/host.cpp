#include "host/host.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/reboot.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

time_t host_time()
{
    return time(nullptr);
}

uint64_t host_monotonic_nsec()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

int host_wait_readable(int fd, uint64_t wait_usec)
{
    uint32_t ready = 0;
    const int result = host_wait_any_readable(&fd, 1, wait_usec, &ready);
    return result <= 0 ? result : ready != 0 ? 1 : 0;
}

int host_wait_any_readable(const int* fds, uint32_t count, uint64_t wait_usec, uint32_t* ready)
{
    uint32_t writable = 0;
    return host_wait_any(fds, count, 0, wait_usec, ready, &writable);
}

int host_wait_any(const int* fds, uint32_t count, uint32_t writing, uint64_t wait_usec, uint32_t* readable,
                  uint32_t* writable)
{
    // select() may or may not write the time left back into its timeout
    // (Linux's does, musl's and libfaketime's do not); this copy is thrown
    // away either way. The descriptors are below FD_SETSIZE (the probes see
    // to it).
    timeval timeout = {time_t(wait_usec / 1000000u), suseconds_t(wait_usec % 1000000u)};
    fd_set read_set, write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    int highest = -1;
    for (uint32_t i = 0; i < count; ++i) {
        FD_SET(fds[i], &read_set);
        if (writing & (1u << i))
            FD_SET(fds[i], &write_set);
        highest = fds[i] > highest ? fds[i] : highest;
    }
    *readable = *writable = 0;
    const int result = select(highest + 1, &read_set, writing != 0 ? &write_set : nullptr, nullptr, &timeout);
    if (result <= 0)
        return result < 0 ? -1 : 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (FD_ISSET(fds[i], &read_set))
            *readable |= 1u << i;
        if ((writing & (1u << i)) && FD_ISSET(fds[i], &write_set))
            *writable |= 1u << i;
    }
    return *readable != 0 || *writable != 0 ? 1 : 0;
}

void host_sleep(unsigned seconds)
{
    sleep(seconds);
}

namespace {

sigset_t held_signals;
sigset_t sleeping_mask;          // what is held back while the daemon sleeps
// The signal a sleep took: set by its handler, which runs only inside the
// sleep (held back everywhere else).
volatile sig_atomic_t taken_signal;

void take(int signal)
{
    taken_signal = signal;
}

} // namespace

void host_hold_signals(bool stops)
{
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    sigemptyset(&held_signals);
    sigaddset(&held_signals, SIGHUP);
    if (stops) {
        sigaddset(&held_signals, SIGTERM);
        sigaddset(&held_signals, SIGINT);
    }
    struct sigaction action = {};
    action.sa_handler = take;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    for (int signal : {SIGTERM, SIGINT}) {
        if (!stops)
            action.sa_handler = SIG_DFL;
        sigaction(signal, &action, nullptr);
    }
    sigprocmask(SIG_BLOCK, &held_signals, &sleeping_mask);
    if (!stops)
        sigprocmask(SIG_UNBLOCK, &stopping, nullptr);
    for (int signal : {SIGHUP, SIGTERM, SIGINT})
        sigdelset(&sleeping_mask, signal);
}

int host_sleep_or_signal(uint64_t sleep_nsec, uint64_t* left_nsec)
{
    // One call a sleep: ppoll lets the held signals through while it waits,
    // and only then.
    const uint64_t end_nsec = host_monotonic_nsec() + sleep_nsec;
    *left_nsec = 0;
    for (;;) {
        const uint64_t now_nsec = host_monotonic_nsec();
        // A sleep of 0 s yields, as one of the kernel's timer slack (50 us),
        // as sleep(0) always did: readers of the block copy it between two cycles.
        const uint64_t wait_nsec = end_nsec > now_nsec ? end_nsec - now_nsec : 1;
        const timespec wait = {time_t(wait_nsec / 1000000000u), long(wait_nsec % 1000000000u)};
        taken_signal = 0;
        const int result = ppoll(nullptr, 0, &wait, &sleeping_mask);
        if (taken_signal != 0) {
            const uint64_t after_nsec = host_monotonic_nsec();
            *left_nsec = end_nsec > after_nsec ? end_nsec - after_nsec : 0;
            return taken_signal;
        }
        // Interrupted otherwise (stopped and continued): sleep on.
        if (result == 0 || errno != EINTR || end_nsec <= host_monotonic_nsec())
            return 0;
    }
}

void host_end_by_signal(int signal)
{
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void host_log(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

bool host_process_alive(int32_t pid)
{
    if (pid <= 0)
        return false;                       // 0 and below name process groups
    if (kill(pid, 0) == -1 && errno != EPERM)
        return false;
    // It exists; a zombie is listed until its parent reaps it, but has ended.
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return true;                        // no /proc: existing is running
    char stat[512];
    ssize_t length = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (length <= 0)
        return true;
    stat[length] = '\0';
    // "pid (comm) S ...": the state follows the last ')', since comm may hold one.
    const char* end_of_name = strrchr(stat, ')');
    if (end_of_name == nullptr || end_of_name[1] != ' ')
        return true;
    char state = end_of_name[2];
    return state != 'Z' && state != 'X';
}

void host_reboot()
{
    sync();
    reboot(RB_AUTOBOOT);
}
