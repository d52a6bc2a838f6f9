/*
 * Keeps the daemon's side of the shared host block, which host_stats_publish creates and maps
 * before any other call does anything. host_stats_record adds each line sample to the histogram,
 * host_stats_cycle adds a cycle of host outcomes and host_stats_relist follows a new host list.
 * Every change sits between begin_change and end_change, so a reader can reject a copy taken
 * mid-change. Each host's newest cycles also live in a private circle, from which measure_window
 * derives the window figures.
 */
#include "stats/host_stats.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
// Slot the next cycle writes and cycles held (at most window_length), shared by all hosts;
// host_filled limits what each host reads.
uint32_t window_next;
uint32_t window_filled;
uint32_t host_filled[HOSTS_MAX];   // each host's newest cycles in it: fewer for one listed since
int32_t windows[HOSTS_MAX][LINK_SAMPLES];
int32_t scratch[LINK_SAMPLES];

// A release fence after counting changes_begun up orders that store before every store of the
// change.
void begin_change()
{
    __atomic_store_n(&block->changes_begun, block->changes_begun + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

// The release store makes the counters agree only after all of the change's stores.
void end_change()
{
    __atomic_store_n(&block->changes_done, block->changes_begun, __ATOMIC_RELEASE);
}

// A host's window figures from its circle.
void measure_window(HostFigures& host, const int32_t* rtts, uint32_t count)
{
    uint32_t replies = 0;
    int64_t sum = 0;
    int32_t least = LINK_RTT_NONE, greatest = LINK_RTT_NONE;
    for (uint32_t k = 0; k < count; ++k) {
        // Walks back from the newest slot, just before window_next, skipping unanswered cycles;
        // with count 0 the loop never runs, so a zero window_length is never divided by.
        const int32_t rtt = rtts[(window_next + window_length - 1 - k) % window_length];
        if (rtt < 0)
            continue;
        scratch[replies++] = rtt;
        sum += rtt;
        least = least < 0 || rtt < least ? rtt : least;
        greatest = rtt > greatest ? rtt : greatest;
    }
    host.window_probes = count;
    host.window_replies = replies;
    host.window_rtt_min_usec = least;
    host.window_rtt_max_usec = greatest;
    host.window_rtt_mean_usec = replies > 0 ? int32_t(sum / replies) : LINK_RTT_NONE;
    host.window_rtt_median_usec = LINK_RTT_NONE;
    if (replies > 0) {
        // Index (replies - 1) / 2 is the lower median: with 4 replies index 1, the second
        // smallest.
        int32_t* middle = scratch + (replies - 1) / 2;
        std::nth_element(scratch, middle, scratch + replies);
        host.window_rtt_median_usec = *middle;
    }
}

} // namespace

// The first bound the time does not exceed: 500 us gives bucket 0, 501 to 1000 bucket 1, above
// 8192000 bucket RTT_BOUNDS.
uint32_t rtt_bucket(uint32_t rtt_usec)
{
    uint32_t k = 0;
    while (k < RTT_BOUNDS && rtt_usec > rtt_bound_usec(k))
        ++k;
    return k;
}

namespace {

// A host's figures before its first cycle.
void empty_host(HostFigures& host, const HostList& hosts, uint32_t i)
{
    host = {};
    snprintf(host.name, sizeof host.name, "%s", hosts.names[i]);
    host.method = hosts.entries[i].method;
    // Round-trip fields start at -1, since 0 would read as a reply of 0 us.
    host.newest_rtt_usec = host.window_rtt_min_usec = LINK_RTT_NONE;
    host.window_rtt_max_usec = host.window_rtt_mean_usec = LINK_RTT_NONE;
    host.window_rtt_median_usec = LINK_RTT_NONE;
}

} // namespace

void host_stats_relist(const HostList* hosts, uint32_t reliability, uint32_t window)
{
    if (block == nullptr)
        return;
    // What each host's circle holds, oldest first, before the rows move.
    auto* before = static_cast<int32_t(*)[LINK_SAMPLES]>(malloc(sizeof windows));
    // Without the snapshot the block keeps its old list.
    if (before == nullptr)
        return;
    // Oldest filled slot: length 5, next 2, filled 5 gives 2.
    const uint32_t oldest = window_length > 0 ? (window_next + window_length - window_filled) % window_length : 0;
    for (uint32_t i = 0; i < block->host_count; ++i) {
        for (uint32_t k = 0; k < window_filled; ++k)
            before[i][k] = windows[i][(oldest + k) % window_length];
    }
    const uint32_t length = window < LINK_SAMPLES ? window : LINK_SAMPLES;
    // Only the newest cycles that fit survive: 8 filled into a length of 5 keeps 5.
    const uint32_t kept = window_filled < length ? window_filled : length;
    HostFigures figures[HOSTS_MAX];
    uint32_t filled[HOSTS_MAX];
    begin_change();
    for (uint32_t i = 0; i < hosts->count; ++i) {
        int found = -1;
        // A name matches only when it fits the 63 stored bytes whole, so a longer one starts empty
        // after every relist; the first match wins.
        for (uint32_t j = 0; j < block->host_count && found < 0; ++j) {
            if (strncmp(block->hosts[j].name, hosts->names[i], sizeof block->hosts[j].name - 1) == 0
                && strlen(hosts->names[i]) < sizeof block->hosts[j].name)
                found = int(j);
        }
        if (found < 0) {
            empty_host(figures[i], *hosts, i);
            filled[i] = 0;
            continue;
        }
        // Staged locally and copied from the snapshot, since the row written for host i may be a
        // later host's source.
        figures[i] = block->hosts[found];
        filled[i] = host_filled[found] < kept ? host_filled[found] : kept;
        // Newest kept cycles land at slots 0 to kept - 1, oldest first, hence window_next = kept %
        // length.
        memcpy(windows[i], before[found] + (window_filled - kept), kept * sizeof(int32_t));
    }
    window_length = length;
    window_filled = kept;
    window_next = length > 0 ? kept % length : 0;
    for (uint32_t i = 0; i < hosts->count; ++i) {
        block->hosts[i] = figures[i];
        host_filled[i] = filled[i];
        if (length > 0)
            measure_window(block->hosts[i], windows[i], filled[i]);
    }
    // Cleared so no host of the old list stays in the block.
    for (uint32_t i = hosts->count; i < HOSTS_MAX; ++i)
        block->hosts[i] = {};
    block->host_count = hosts->count;
    block->reliability = reliability;
    end_change();
    free(before);
}

bool host_stats_publish(const char* path, const HostList* hosts, uint32_t reliability, uint32_t window)
{
    char temporary[128];
    snprintf(temporary, sizeof temporary, "%s.new", path);
    const int fd = open(temporary, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    void* mapped = MAP_FAILED;
    if (fd != -1 && ftruncate(fd, sizeof(HostStats)) == 0)
        mapped = mmap(nullptr, sizeof(HostStats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before close, so the log names the failing open, ftruncate or mmap.
    const int error = errno;
    if (fd != -1)
        close(fd);
    // The mapping survives close; rename replaces `path` in one step, never showing a short file.
    if (mapped == MAP_FAILED || rename(temporary, path) != 0) {
        host_log(LOG_ERR, "Can not publish %s: %s", path, strerror(mapped == MAP_FAILED ? error : errno));
        if (mapped != MAP_FAILED)
            munmap(mapped, sizeof(HostStats));
        unlink(temporary);
        return false;
    }
    block = static_cast<HostStats*>(mapped);
    // ftruncate zero-filled the file, so host_stats_read's tag check rejects it until here.
    block->tag = HOST_STATS_TAG;
    block->size = sizeof(HostStats);
    block->pid = int32_t(getpid());
    block->host_count = hosts != nullptr ? hosts->count : 0;
    block->reliability = reliability;
    for (uint32_t i = 0; i < block->host_count; ++i)
        empty_host(block->hosts[i], *hosts, i);
    window_length = window < LINK_SAMPLES ? window : LINK_SAMPLES;
    window_next = window_filled = 0;
    memset(host_filled, 0, sizeof host_filled);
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
        // The circle is private, so it is written before begin_change; `outcomes` is indexed like
        // the block's hosts.
        for (uint32_t i = 0; i < block->host_count; ++i)
            windows[i][window_next] = outcomes[i].answered ? int32_t(outcomes[i].rtt_usec) : LINK_RTT_NONE;
        window_next = (window_next + 1) % window_length;
        window_filled += window_filled < window_length ? 1 : 0;
        for (uint32_t i = 0; i < block->host_count; ++i)
            host_filled[i] += host_filled[i] < window_length ? 1 : 0;
    }
    begin_change();
    block->cycles += 1;
    block->answered = answered;
    for (uint32_t i = 0; i < block->host_count; ++i) {
        HostFigures& host = block->hosts[i];
        const HostOutcome& outcome = outcomes[i];
        host.address_family = outcome.address_family;
        // Without an address the previous one stays.
        if (outcome.address != nullptr)
            memcpy(host.address, outcome.address, outcome.address_family == 4 ? 4 : 16);
        host.probes += 1;
        host.newest_rtt_usec = outcome.answered ? int32_t(outcome.rtt_usec) : LINK_RTT_NONE;
        if (outcome.answered) {
            host.replies += 1;
            host.rtt_sum_usec += outcome.rtt_usec;
            host.newest_reply_time = int32_t(now);
        }
        // Without a window the count is 0, leaving every window figure at none.
        measure_window(host, windows[i], window_length > 0 ? host_filled[i] : 0);
    }
    end_change();
}
