// The settings read again (SIGHUP), between two cycles: checked as at
// start, and applied from the next cycle, everything the daemon knows of
// the line kept (its process, statistics and ring, state and streak,
// quality, reboot hold, availability counters, each host still listed); or,
// said at LOG_ERR, the settings in force stay.
#pragma once

#include <cstdint>
#include <ctime>

#include "rules/instance.h"
#include "rules/settings.h"

// `settings` is the record in force, replaced by the file's at
// `instance.settings_path` when it can be read and applied.
void settings_reload(const Instance& instance, ModuleSettings& settings);

// What follows from the settings for the whole process: the runner's bound,
// the reboot hold, the signals taken between cycles, the ledger's copy.
void settings_take(const ModuleSettings& settings);

// The line's past kept from `now` / `now_nsec` (the run's beginning, as the
// ledger's) where the settings keep it, with its copy beside the ledger's.
// `continuation`: started with -c.
void settings_open_history(const Instance& instance, const ModuleSettings& settings, time_t now, uint64_t now_nsec,
                           bool continuation = false);
