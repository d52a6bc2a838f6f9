// One JSON object: raw microseconds and seconds, null for no value.
#include <cinttypes>

#include "tolvinstat/format/report.h"
#include "tolvinstat/json_text.h"

namespace {

// Writes one "name":value pair, with a trailing comma unless comma is false. Any negative value
// prints as null, so callers pass -1 or a negative field to mean "no value": json_number(out,
// "since", -1, false) writes "since":null.
void json_number(FILE* out, const char* name, int64_t value, bool comma = true)
{
    if (value < 0)
        fprintf(out, "\"%s\":null%s", name, comma ? "," : "");
    else
        fprintf(out, "\"%s\":%" PRId64 "%s", name, value, comma ? "," : "");
}

// One object of figures; the long-term and the window ones share its keys.
void json_figures(FILE* out, const char* name, uint32_t probes, uint32_t replies, int32_t rtt_min,
                  int32_t rtt_max, int64_t rtt_avg, int64_t rtt_sum, int64_t jitter_avg,
                  int64_t jitter_sum)
{
    // The object opens here, and only the last key is written without a comma, so the '}' below
    // closes it cleanly. The unsigned probes and replies widen to int64_t and so never print as
    // null; a negative rtt_min or rtt_max does.
    fprintf(out, "\"%s\":{", name);
    json_number(out, "probes", probes);
    json_number(out, "replies", replies);
    json_number(out, "rtt_min_us", rtt_min);
    json_number(out, "rtt_max_us", rtt_max);
    json_number(out, "rtt_avg_us", rtt_avg);
    json_number(out, "rtt_sum_us", rtt_sum);
    json_number(out, "jitter_avg_us", jitter_avg);
    json_number(out, "jitter_sum_us", jitter_sum, false);
    fputc('}', out);
}

// The far hosts a line is judged on, when it is (MOD_TOLVIN_HOSTS).
void json_hosts(FILE* out, const HostStats& h)
{
    // Starts with a comma because it is written after the figures objects of report_json; the keys
    // required, answered and the hosts array follow in that order.
    fprintf(out, ",\"hosts_required\":%u,\"hosts_answered\":%u,\"hosts\":[", h.reliability, h.answered);
    // Bounded by both host_count and HOSTS_MAX, so a count above the array's size stops at
    // HOSTS_MAX entries.
    for (uint32_t i = 0; i < h.host_count && i < HOSTS_MAX; ++i) {
        const HostFigures& host = h.hosts[i];
        char address[64];
        // A bounded copy: at most 63 characters of the host's name plus the terminator are passed
        // on to json_text.
        snprintf(address, sizeof address, "%s", host.name);
        // A comma before every element but the first keeps the array valid.
        fprintf(out, "%s{\"address\":", i == 0 ? "" : ",");
        json_text(out, address);
        fprintf(out, ",\"method\":\"%s\",", host_method_name(host.method));
        json_number(out, "probes", host.probes);
        json_number(out, "replies", host.replies);
        // A non-negative newest_rtt_usec means the host answered the newest cycle; the same
        // negative value makes rtt_us null just below.
        fprintf(out, "\"answered\":%s,", host.newest_rtt_usec >= 0 ? "true" : "false");
        json_number(out, "rtt_us", host.newest_rtt_usec);
        // Masking with INT64_MAX clears the top bit, so the unsigned sum fits int64_t and is never
        // negative, and so never null.
        json_number(out, "rtt_sum_us", int64_t(host.rtt_sum_usec & INT64_MAX));
        fputs("\"window\":{", out);
        json_number(out, "probes", host.window_probes);
        json_number(out, "replies", host.window_replies);
        json_number(out, "rtt_min_us", host.window_rtt_min_usec);
        json_number(out, "rtt_max_us", host.window_rtt_max_usec);
        json_number(out, "rtt_mean_us", host.window_rtt_mean_usec);
        // The last window key has no comma; "}}" then closes both the window object and the host's
        // object.
        json_number(out, "rtt_median_us", host.window_rtt_median_usec, false);
        fputs("}}", out);
    }
    fputc(']', out);
}

} // namespace

// Key order is fixed: version, optional instance, the line object, sample figures, three figures
// objects, then optional hosts and history, and availability last. Both availability branches end
// with the brace that closes the whole object and a newline.
void report_json(FILE* out, const Snapshot& snapshot, const char* instance)
{
    const LinkStats& stats = snapshot.block;
    const RingWindow& window = snapshot.window;
    const AvailabilityRecord* availability = snapshot.has_availability ? &snapshot.availability : nullptr;
    fprintf(out, "{\"version\":%d,", REPORT_JSON_VERSION);
    // An empty instance name leaves the key out entirely, rather than writing an empty string.
    if (instance[0] != '\0')            // a valid name needs no escaping
        fprintf(out, "\"instance\":\"%s\",", instance);
    fprintf(out, "\"line\":{\"state\":\"%s\",\"degraded\":%s,", snapshot_line_state(snapshot),
            snapshot.has_verdict && snapshot.verdict.degraded ? "true" : "false");
    // Without a verdict, since is -1 and so prints as null; it is the line object's last key,
    // hence no comma.
    json_number(out, "since", snapshot.has_verdict ? snapshot.verdict.since : -1, false);
    fputs("},", out);
    json_number(out, "samples_kept", samples_kept(stats));
    const LinkSample* newest = newest_sample(stats);
    // Both sample keys fall back to -1, so an empty ring prints them as null.
    json_number(out, "newest_sample_time", newest != nullptr ? newest->timestamp : -1);
    json_number(out, "newest_sample_age_seconds", newest != nullptr ? newest_age(stats, snapshot.now) : -1);
    json_figures(out, "long_term", stats.probes, stats.replies, stats.rtt_min, stats.rtt_max,
                 average(stats.rtt_avg), int64_t(stats.rtt_sum & INT64_MAX),
                 average(stats.jitter_avg), int64_t(stats.jitter_sum & INT64_MAX));
    // json_figures writes no trailing comma, so each object after the first needs one before it.
    fputc(',', out);
    json_figures(out, "window", window.probes, window.replies, window.rtt_min, window.rtt_max, window.rtt_mean,
                 int64_t(window.rtt_sum & INT64_MAX), window.jitter_mean, int64_t(window.jitter_sum & INT64_MAX));
    // The block's own window counters, kept by the daemon's incremental
    // rules for the other programs that read the block.
    fputc(',', out);
    json_figures(out, "block_window_counters", stats.window_probes, stats.window_replies, stats.window_rtt_min,
                 stats.window_rtt_max, average(stats.window_rtt_avg), stats.window_rtt_sum,
                 average(stats.window_jitter_avg), stats.window_jitter_sum);
    if (snapshot.has_hosts && snapshot.hosts.host_count > 0)
        json_hosts(out, snapshot.hosts);
    if (snapshot.has_history)
        report_history_summary_json(out, snapshot.history);
    fprintf(out, ",\"availability\":");
    // With no availability record the key is null, and this branch closes the object and ends the
    // output itself.
    if (availability == nullptr) {
        fprintf(out, "null}\n");
        return;
    }
    // The two closing braces end the availability object and then the whole report object.
    fprintf(out, "{\"start_time\":%ld,\"elapsed_seconds\":%lu,\"monitored_seconds\":%lu,"
                 "\"available_seconds\":%lu}}\n",
            availability->start_time, availability->elapsed, availability->monitored,
            availability->available);
}

