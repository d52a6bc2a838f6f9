#include "stats/host_stats.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "host/host.h"
#include "stats/link_stats.h"

namespace {

HostStats* block = nullptr;      // the daemon's mapping; null: not published

// Each host's window of the newest cycles, a circle of round-trip times.
uint32_t window_length;
uint32_t window_next;
uint32_t window_filled;
int32_t windows[HOSTS_MAX][LINK_SAMPLES];
int32_t scratch[LINK_SAMPLES];

void begin_change()
{
    __atomic_store_n(&block->changes_begun, block->changes_begun + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void end_change()
{
    __atomic_store_n(&block->changes_done, block->changes_begun, __ATOMIC_RELEASE);
}

// A host's window figures from its circle.
void measure_window(HostFigures& host, const int32_t* rtts)
{
    uint32_t replies = 0;
    int64_t sum = 0;
    int32_t least = LINK_RTT_NONE, greatest = LINK_RTT_NONE;
    for (uint32_t i = 0; i < window_filled; ++i) {
        const int32_t rtt = rtts[i];
        if (rtt < 0)
            continue;
        scratch[replies++] = rtt;
        sum += rtt;
        least = least < 0 || rtt < least ? rtt : least;
        greatest = rtt > greatest ? rtt : greatest;
    }
    host.window_probes = window_filled;
    host.window_replies = replies;
    host.window_rtt_min_usec = least;
    host.window_rtt_max_usec = greatest;
    host.window_rtt_mean_usec = replies > 0 ? int32_t(sum / replies) : LINK_RTT_NONE;
    host.window_rtt_median_usec = LINK_RTT_NONE;
    if (replies > 0) {
        int32_t* middle = scratch + (replies - 1) / 2;
        std::nth_element(scratch, middle, scratch + replies);
        host.window_rtt_median_usec = *middle;
    }
}

} // namespace

uint32_t rtt_bucket(uint32_t rtt_usec)
{
    uint32_t k = 0;
    while (k < RTT_BOUNDS && rtt_usec > rtt_bound_usec(k))
        ++k;
    return k;
}

bool host_stats_publish(const char* path, const HostList* hosts, uint32_t reliability, uint32_t window)
{
    char temporary[128];
    snprintf(temporary, sizeof temporary, "%s.new", path);
    const int fd = open(temporary, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    void* mapped = MAP_FAILED;
    if (fd != -1 && ftruncate(fd, sizeof(HostStats)) == 0)
        mapped = mmap(nullptr, sizeof(HostStats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    if (fd != -1)
        close(fd);
    if (mapped == MAP_FAILED || rename(temporary, path) != 0) {
        host_log(LOG_ERR, "Can not publish %s: %s", path, strerror(mapped == MAP_FAILED ? error : errno));
        if (mapped != MAP_FAILED)
            munmap(mapped, sizeof(HostStats));
        unlink(temporary);
        return false;
    }
    block = static_cast<HostStats*>(mapped);
    block->tag = HOST_STATS_TAG;
    block->size = sizeof(HostStats);
    block->pid = int32_t(getpid());
    block->host_count = hosts != nullptr ? hosts->count : 0;
    block->reliability = reliability;
    for (uint32_t i = 0; i < block->host_count; ++i) {
        snprintf(block->hosts[i].name, sizeof block->hosts[i].name, "%s", hosts->names[i]);
        block->hosts[i].method = hosts->entries[i].method;
        block->hosts[i].newest_rtt_usec = block->hosts[i].window_rtt_min_usec = LINK_RTT_NONE;
        block->hosts[i].window_rtt_max_usec = block->hosts[i].window_rtt_mean_usec = LINK_RTT_NONE;
        block->hosts[i].window_rtt_median_usec = LINK_RTT_NONE;
    }
    window_length = window < LINK_SAMPLES ? window : LINK_SAMPLES;
    window_next = window_filled = 0;
    return true;
}

void host_stats_record(int32_t rtt_usec)
{
    if (block == nullptr || rtt_usec < 0)
        return;
    begin_change();
    block->rtt_count += 1;
    block->rtt_sum_usec += uint64_t(rtt_usec);
    block->rtt_buckets[rtt_bucket(uint32_t(rtt_usec))] += 1;
    end_change();
}

void host_stats_cycle(const HostOutcome* outcomes, uint32_t answered, time_t now)
{
    if (block == nullptr)
        return;
    if (window_length > 0) {
        for (uint32_t i = 0; i < block->host_count; ++i)
            windows[i][window_next] = outcomes[i].answered ? int32_t(outcomes[i].rtt_usec) : LINK_RTT_NONE;
        window_next = (window_next + 1) % window_length;
        window_filled += window_filled < window_length ? 1 : 0;
    }
    begin_change();
    block->cycles += 1;
    block->answered = answered;
    for (uint32_t i = 0; i < block->host_count; ++i) {
        HostFigures& host = block->hosts[i];
        const HostOutcome& outcome = outcomes[i];
        host.address_family = outcome.address_family;
        if (outcome.address != nullptr)
            memcpy(host.address, outcome.address, outcome.address_family == 4 ? 4 : 16);
        host.probes += 1;
        host.newest_rtt_usec = outcome.answered ? int32_t(outcome.rtt_usec) : LINK_RTT_NONE;
        if (outcome.answered) {
            host.replies += 1;
            host.rtt_sum_usec += outcome.rtt_usec;
            host.newest_reply_time = int32_t(now);
        }
        measure_window(host, windows[i]);
    }
    end_change();
}
