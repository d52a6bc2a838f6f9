// A reader's side of what the daemon publishes beside the statistics block
// (stats/host_stats.h).
#pragma once

#include "stats/host_stats.h"

// The block at `path`, copied whole: between change counters that agree.
// False when there is none, it is not one, or it kept changing while read.
bool host_stats_read(const char* path, HostStats* out);
