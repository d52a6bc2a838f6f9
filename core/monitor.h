// The daemon's loop: the monitoring window, the probe cycle with fail-over to
// the second address and its statistics; after each cycle it hands the line
// state machine (core/line_state.h) what it knows of the line.
#pragma once

#include <cstdint>
#include <ctime>

#include "rules/window.h"
#include "rules/settings.h"
#include "stats/link_stats.h"

struct MonitorState {
    uint32_t current_target;     // 0: first address, 1: second address
    uint32_t last_target;        // the address the cycle probed last
    uint32_t failure_streak;     // consecutive failed probe cycles
    time_t streak_start_time;    // the streak's first cycle (wall clock)
    uint64_t streak_start_nsec;  // the same on the monotonic clock
    time_t last_success_time;    // of the last cycle whose first probe replied; 0 none
    uint64_t last_success_nsec;  // the same on the monotonic clock, for durations; 0 none
    uint64_t monitor_start_nsec; // when the loop began (monotonic)
    MonitorWindow window;
    LinkStats* stats;            // the shared statistics block, attached at start
    uint64_t sleep_left_nsec;    // of a sleep a signal cut short
};


const MonitorState& monitor_state();

// Parses the window bounds and starts the loop's state at `now` (and the
// monotonic clock's now); every probe is recorded in `stats`, and published
// beside it at `host_stats_path` (stats/host_stats.h) unless that is null.
// With MOD_TOLVIN_HOSTS each cycle probes every host at once, but for
// entries that name no host it can probe.
void monitor_begin(const ModuleSettings& settings, LinkStats* stats, time_t now,
                   const char* host_stats_path = nullptr);

// Says each entry of MOD_TOLVIN_HOSTS that names no host the daemon can
// probe (it is left out); false, said, when the setting names hosts and
// none is left.
bool monitor_settings_usable(const ModuleSettings& settings);

// One probe cycle at `now` (window open). 0, or -1 when the first probe was
// fatal and the daemon must end.
int monitor_cycle(const ModuleSettings& settings, time_t now);

// One iteration of the loop: window, cycle, bookkeeping, sleep. 0; -1 when
// the daemon must end; or the number of a held signal (host/host.h) that
// came during the sleep, whose rest is then monitor_rest's.
int monitor_iterate(const ModuleSettings& settings);

// The rest of a sleep a signal cut short, at most the interval `settings`
// give now: 0, or the number of another signal.
int monitor_rest(const ModuleSettings& settings);

// The settings in force are `settings` now, no longer `old`: from the next
// cycle the hosts, the daily window, the window of the statistics and the
// targets follow them; what the daemon knows of the line (its state and
// streak, its statistics, each host still listed) stays.
void monitor_settings_changed(const ModuleSettings& old, const ModuleSettings& settings);
