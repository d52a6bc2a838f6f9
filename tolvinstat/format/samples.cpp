// The newest ring entries as CSV, and as the compact JSON of a chart.
#include "tolvinstat/format/report.h"

// Clamps `count` to what the ring holds and prints the newest entries oldest first, with UTC ISO
// 8601 times; a `count` of 0 gives the header alone.
void report_samples(FILE* out, const LinkStats& stats, uint32_t count)
{
    const uint32_t kept = samples_kept(stats);
    if (count > kept)
        count = kept;
    fprintf(out, "time,rtt_us,jitter_us\n");
    for (uint32_t i = kept - count; i < kept; ++i) {
        const LinkSample& sample = stats.samples[i];
        time_t when = sample.timestamp;
        tm utc;
        char stamp[32];
        gmtime_r(&when, &utc);
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        // An unanswered probe leaves its cell empty rather than printing the marker value.
        char rtt[16] = "";
        char jitter[16] = "";
        if (sample.rtt != LINK_RTT_NONE)
            snprintf(rtt, sizeof rtt, "%d", sample.rtt);
        if (sample.jitter != LINK_RTT_NONE)
            snprintf(jitter, sizeof jitter, "%d", sample.jitter);
        fprintf(out, "%s,%s,%s\n", stamp, rtt, jitter);
    }
}


void report_ring(FILE* out, const LinkStats& stats, uint32_t count, uint32_t after)
{
    const uint32_t kept = samples_kept(stats);
    // Probe numbers count from 1 at the daemon's start; the ring holds the
    // newest `kept` of them.
    const uint32_t oldest = stats.probes >= kept ? stats.probes - kept + 1 : 1;
    // Ring index of the first entry sent, e.g. kept 100, count 10: index 90.
    uint32_t first = kept > count ? kept - count : 0;
    // A known `after` only moves the start later: probes 500, kept 100, oldest 401, after 495
    // gives index 95, probes 496 to 500.
    if (after >= oldest && after <= stats.probes && after - oldest + 1 > first)
        first = after - oldest + 1;
    fprintf(out, "{\"probes\":%u,\"first\":%u,\"samples\":\"", stats.probes, oldest + first);
    int32_t previous = 0;
    for (uint32_t i = first; i < kept; ++i) {
        const LinkSample& sample = stats.samples[i];
        // The first entry carries its absolute time; each later one carries the difference, taken
        // in unsigned arithmetic so that it wraps instead of overflowing.
        const int32_t step = i == first ? sample.timestamp : int32_t(uint32_t(sample.timestamp) - uint32_t(previous));
        fprintf(out, "%s%d/%d", i == first ? "" : ",", step, sample.rtt < 0 ? -1 : sample.rtt);
        previous = sample.timestamp;
    }
    fputs("\"}", out);
}
