/*
 * Copies the host block between its change counters, accepting it only with the right tag, size
 * and host count.
 */
#include "stats/host_stats_reader.h"

#include <cstddef>

#include "rules/mapped_copy.h"

bool host_stats_read(const char* path, HostStats* out)
{
    return mapped_copy(path, out, sizeof *out, offsetof(HostStats, changes_begun), offsetof(HostStats, changes_done))
        && out->tag == HOST_STATS_TAG && out->size == sizeof(HostStats) && out->host_count <= HOSTS_MAX;
}
