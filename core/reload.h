// The settings read again (SIGHUP), between two cycles: checked as at
// start, and applied from the next cycle, everything the daemon knows of
// the line kept (its process, statistics and ring, state and streak,
// quality, reboot hold, availability counters, each host still listed); or,
// said at LOG_ERR, the settings in force stay.
#pragma once

#include "rules/instance.h"
#include "rules/settings.h"

// `settings` is the record in force, replaced by the file's at
// `instance.settings_path` when it can be read and applied.
void settings_reload(const Instance& instance, ModuleSettings& settings);

// What follows from the settings for the whole process: the runner's bound,
// the reboot hold, the signals taken between cycles, the ledger's copy.
void settings_take(const ModuleSettings& settings);
