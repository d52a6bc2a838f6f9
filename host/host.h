// The daemon's only contact with the host's clocks, system log, sleep,
// readiness wait, process table and reboot. The daemon links host/host.cpp;
// unit tests link the stand-in beside it (fake_host.h), so that the logic runs against controlled clocks,
// scripted waits and a recorded log.
#pragma once

#include <cstdint>
#include <ctime>

// Wall-clock seconds since the epoch, as time() gives them.
time_t host_time();

// Nanoseconds of a clock that only goes forward (CLOCK_MONOTONIC): for
// deadlines and round-trip times, never for dates.
uint64_t host_monotonic_nsec();

// Waits until `fd` is readable or `wait_usec` microseconds have passed
// (0: a poll). 1 readable, 0 time up, -1 error (an interrupted wait too).
// Never reads back a time from the call: the caller keeps its own deadline.
int host_wait_readable(int fd, uint64_t wait_usec);

// The same for up to 32 descriptors at once: bit i of *ready set for each
// readable fds[i]. 1 some readable, 0 time up, -1 error.
int host_wait_any_readable(const int* fds, uint32_t count, uint64_t wait_usec, uint32_t* ready);

// The same, each fds[i] also watched for writing where bit i of `writing`
// is set: bit i of *readable and of *writable set for each ready so.
int host_wait_any(const int* fds, uint32_t count, uint32_t writing, uint64_t wait_usec, uint32_t* readable,
                  uint32_t* writable);

// Sleeps for whole seconds.
void host_sleep(unsigned seconds);

// The signals the daemon takes between cycles: held back from the start
// (so that none cuts a cycle or a running tool short) and awaited in its
// sleeps. SIGHUP always; SIGTERM and SIGINT with `stops` (else they end the
// process at once, as by default).
void host_hold_signals(bool stops);

// Sleeps `sleep_nsec` on the monotonic clock, or until a held signal comes:
// 0 when the time is up, else the signal's number and *left_nsec the time
// not slept.
int host_sleep_or_signal(uint64_t sleep_nsec, uint64_t* left_nsec);

// Ends the process by `signal`'s default action, as if it had never been held.
[[noreturn]] void host_end_by_signal(int signal);

// One line to the system log at the given priority.
void host_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether `pid` (> 0) names a process that is running: it exists and has not
// ended (a zombie waiting for its parent has ended).
bool host_process_alive(int32_t pid);

// sync() then reboot(RB_AUTOBOOT). Returns only when the reboot was refused.
void host_reboot();
