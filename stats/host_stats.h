// What the daemon publishes beside the statistics block, whose layout stays:
// the distribution of the line's round-trip times since its start (a
// histogram), and for a line judged on several far hosts each host's
// figures. A small file under /var/run per instance, mapped shared: the
// daemon's update costs a cycle no system call. Its change counters stand at
// both ends, counted up before a change and set equal after it; a reader
// copies the block between them and takes a copy whose two agree, so it
// never sees a half-written host. Native byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "rules/host_list.h"

inline constexpr uint32_t HOST_STATS_TAG = 0x686f7374;   // "host", most significant byte first
// The histogram's upper bounds: doubling from 0.5 ms, for lines from a LAN to
// a satellite; the last bucket is everything above the last bound.
inline constexpr uint32_t RTT_BOUNDS = 15;
inline constexpr uint32_t RTT_BUCKETS = RTT_BOUNDS + 1;
inline constexpr uint32_t RTT_BOUND_FIRST_USEC = 500;

// The upper bound of bucket `k` < RTT_BOUNDS, microseconds: 500 << k.
constexpr uint32_t rtt_bound_usec(uint32_t k)
{
    return RTT_BOUND_FIRST_USEC << k;
}
static_assert(rtt_bound_usec(RTT_BOUNDS - 1) == 8192000);

// The bucket of a round-trip time: the first whose bound it does not exceed.
uint32_t rtt_bucket(uint32_t rtt_usec);

struct HostFigures {
    char name[64];              // as the settings give it, cut to 63 bytes
    uint64_t rtt_sum_usec;      // of its replies
    uint32_t address_family;    // 4, 6, or 0 while it has not resolved
    uint8_t address[16];        // the resolved address: 4 or 16 bytes
    uint32_t probes;            // requests since the start
    uint32_t replies;
    int32_t newest_rtt_usec;    // in the newest cycle; -1 unanswered
    int32_t newest_reply_time;  // of its newest reply, seconds since the epoch; 0 none
    // The newest min(S, cycles) cycles, S the line's MOD_TOLVIN_SHORTTERM
    // (at most 10000); round-trip times -1 without a reply.
    uint32_t window_probes;
    uint32_t window_replies;
    int32_t window_rtt_min_usec;
    int32_t window_rtt_max_usec;
    int32_t window_rtt_mean_usec;
    int32_t window_rtt_median_usec;    // the lower median
    uint32_t method;            // how it is probed: HostMethod (rules/host_list.h), 0 the echo
};

struct HostStats {
    uint32_t tag;               // HOST_STATS_TAG
    uint32_t size;              // sizeof(HostStats): the layout
    uint32_t changes_begun;     // counted up before each change
    int32_t pid;                // of the daemon
    uint32_t host_count;        // 0: the line is probed at one address at a time
    uint32_t reliability;       // hosts that must answer
    uint32_t cycles;            // since the start, with hosts
    uint32_t answered;          // hosts that answered the newest cycle
    uint64_t rtt_count;         // the line's answered samples since the start (the block's replies)
    uint64_t rtt_sum_usec;      // their round-trip times (the block's rtt_sum)
    uint64_t rtt_buckets[RTT_BUCKETS];   // of them, per bucket (not cumulative)
    HostFigures hosts[HOSTS_MAX];
    uint32_t changes_done;      // set to changes_begun after each change
    uint32_t padding;
};

static_assert(sizeof(HostFigures) == 136 && offsetof(HostFigures, rtt_sum_usec) == 64
              && offsetof(HostFigures, probes) == 92 && offsetof(HostFigures, method) == 132);
static_assert(offsetof(HostStats, rtt_count) == 32 && offsetof(HostStats, hosts) == 176
              && sizeof(HostStats) == 176 + HOSTS_MAX * 136 + 8);

// One host's outcome in a cycle.
struct HostOutcome {
    bool answered;
    uint32_t rtt_usec;
    uint32_t address_family;    // 4, 6 or 0
    const uint8_t* address;     // 4 or 16 bytes, or null
};

// The daemon's side; a reader's is stats/host_stats_reader.h.

// Makes the file at `path` anew and maps it; false, said, when it cannot
// (the daemon goes on without it). `hosts` null or empty: one address at a
// time. `window` is S.
bool host_stats_publish(const char* path, const HostList* hosts, uint32_t reliability, uint32_t window);

// The line's hosts are `hosts` now (the settings read again): a host still
// listed (by its entry as written) keeps its figures and its window, a new
// one starts empty, one no longer listed goes; `window` is S, perhaps
// another.
void host_stats_relist(const HostList* hosts, uint32_t reliability, uint32_t window);

// A sample of the line (the block's): its round-trip time, -1 for none.
void host_stats_record(int32_t rtt_usec);

// A cycle of the hosts: each one's outcome, `answered` of them, at `now`.
void host_stats_cycle(const HostOutcome* outcomes, uint32_t answered, time_t now);
