/*
 * Implements the host interface against the one global `fake_host`, so tests drive time and events
 * by editing its fields. The clocks are plain fields: sleeps move both clocks, while readiness
 * waits take their length and result from the `waits` script and move only the monotonic clock.
 * Signals come from the `signals` queue during `host_sleep_or_signal`, log lines are formatted and
 * appended to `log`, and liveness comes from `processes_ending_at`. `fake_host_reset` clears all
 * of it and should come first in each test.
 */
#include "host/fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/host.h"

FakeHost fake_host;

void fake_host_reset(time_t now)
{
    fake_host = FakeHost{};
    fake_host.now = now;
    fake_host.monotonic_nsec = 1000000000000u;    // an arbitrary, large start
}

time_t host_time()
{
    return fake_host.now;
}

uint64_t host_monotonic_nsec()
{
    return fake_host.monotonic_nsec;
}

int host_wait_any_readable(const int* fds, uint32_t count, uint64_t wait_usec, uint32_t* ready)
{
    // Only fds[0] is waited on; a ready result marks every one of `count` descriptors readable
    // (count 3 gives 0b111), and from 32 on all bits are set, since a shift by 32 would be
    // undefined.
    const int result = host_wait_readable(fds[0], wait_usec);
    *ready = result > 0 ? (count >= 32 ? ~0u : (1u << count) - 1) : 0;
    return result;
}

int host_wait_any(const int* fds, uint32_t count, uint32_t writing, uint64_t wait_usec, uint32_t* readable,
                  uint32_t* writable)
{
    const int result = host_wait_any_readable(fds, count, wait_usec, readable);
    *writable = result > 0 ? writing : 0;
    return result;
}

int host_wait_readable(int, uint64_t wait_usec)
{
    fake_host.waits_asked_usec.push_back(wait_usec);
    // With the script empty, the wait lasts the whole time asked, converted to nanoseconds, and
    // reports time up.
    ScriptedWait wait = {wait_usec * 1000u, 0};
    if (!fake_host.waits.empty()) {
        wait = fake_host.waits.front();
        fake_host.waits.pop_front();
    }
    fake_host.monotonic_nsec += wait.lasts_nsec;
    return wait.result;
}

void host_sleep(unsigned seconds)
{
    fake_host.sleeps.push_back(seconds);
    fake_host.now += seconds;
    fake_host.monotonic_nsec += uint64_t(seconds) * 1000000000u;
}

void host_hold_signals(bool) {}

int host_sleep_or_signal(uint64_t sleep_nsec, uint64_t* left_nsec)
{
    *left_nsec = 0;
    // A signal comes only if it arrives strictly before the sleep ends: a 5 s sleep with a signal
    // after 2.5 s leaves 2.5 s, yet the wall clock gains only 2 s, as whole seconds are truncated.
    if (!fake_host.signals.empty() && fake_host.signals.front().after_nsec < sleep_nsec) {
        const FakeHost::Arriving arriving = fake_host.signals.front();
        fake_host.signals.pop_front();
        fake_host.monotonic_nsec += arriving.after_nsec;
        fake_host.now += time_t(arriving.after_nsec / 1000000000u);
        *left_nsec = sleep_nsec - arriving.after_nsec;
        return arriving.signal;
    }
    fake_host.sleeps.push_back(unsigned(sleep_nsec / 1000000000u));
    fake_host.now += time_t(sleep_nsec / 1000000000u);
    fake_host.monotonic_nsec += sleep_nsec;
    return 0;
}

void host_end_by_signal(int)
{
    // A test that reaches this ends by abort rather than by the signal.
    abort();
}

void host_log(int priority, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fake_host.log.push_back({priority, text});
}

bool host_process_alive(int32_t pid)
{
    auto process = fake_host.processes_ending_at.find(pid);
    // A pid missing from the map is never alive; one is alive only while the wall clock is
    // strictly before its end.
    return process != fake_host.processes_ending_at.end() && fake_host.now < process->second;
}

void host_reboot()
{
    ++fake_host.reboots;
}
