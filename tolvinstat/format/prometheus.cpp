// Prometheus's text exposition format (0.0.4), named as its exporter guide
// has it: one prefix, base units (seconds, never milli- or microseconds),
// _total on counters and only on counters, points in time as
// _timestamp_seconds gauges, metadata as _info gauges, no timestamps. After
// a release these names are an interface: they stay.
#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "rules/host_list.h"
#include "rules/window.h"
#include "tolvinstat/format/report.h"

#ifndef TOLVIN_VERSION
#define TOLVIN_VERSION "unknown"
#endif

namespace {

// Label values of the target for address index 0 and 1; settings_series also uses "first" for the
// single interval of a host list.
const char* const TARGETS[2] = {"first", "second"};

// A label value as the format wants it: backslash, double quote and line
// feed escaped. Settings texts are the operator's and may hold anything.
void label_value(FILE* out, const char* text)
{
    // Reads the bytes as unsigned char and copies every byte except the three escaped ones
    // unchanged.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        if (*c == '\\')
            fputs("\\\\", out);
        else if (*c == '"')
            fputs("\\\"", out);
        else if (*c == '\n')
            fputs("\\n", out);
        else
            fputc(*c, out);
    }
}

// One metric family: its HELP and TYPE before its first sample, and only
// if it has one.
struct Family {
    FILE* out;
    const char* name;
    const char* type;
    const char* help;
    // Set by the first sample, so HELP and TYPE appear once per family, and never for a family
    // none of whose lines has a sample.
    bool started;
};

// Starts a sample of `line`: the name with `suffix`, and its line label if
// it is a named instance. Labels follow with label(), then value().
bool sample(Family& family, const ReportLine& line, const char* suffix = "")
{
    // HELP and TYPE are written only here, just before the first sample line, so a family with no
    // samples leaves no trace in the output.
    if (!family.started) {
        fprintf(family.out, "# HELP %s %s\n# TYPE %s %s\n", family.name, family.help, family.name, family.type);
        family.started = true;
    }
    fprintf(family.out, "%s%s", family.name, suffix);
    // Returns whether a '{' is left open. For an unnamed line only the bare name is written, and a
    // later label() opens the braces.
    if (line.name[0] == '\0')
        return false;
    fputs("{line=\"", family.out);
    label_value(family.out, line.name);
    fputc('"', family.out);
    return true;
}

void label(Family& family, bool& open, const char* name, const char* value)
{
    // The first label of a sample opens the brace and later ones add a comma; open is set, so
    // value() knows it must close the brace.
    fprintf(family.out, "%c%s=\"", open ? ',' : '{', name);
    label_value(family.out, value);
    fputc('"', family.out);
    open = true;
}

void value(Family& family, bool open, uint64_t number)
{
    // Closes the label set if one is open, then writes the value and ends the line: with open
    // false this gives "name 5".
    fprintf(family.out, "%s %" PRIu64 "\n", open ? "}" : "", number);
}

// Microseconds as seconds, exact: six decimals.
void seconds(Family& family, bool open, uint64_t usec)
{
    // Splits whole seconds and microseconds, so 1234567 µs prints "1.234567" without
    // floating-point rounding.
    fprintf(family.out, "%s %" PRIu64 ".%06" PRIu64 "\n", open ? "}" : "", usec / 1000000, usec % 1000000);
}

bool has_block(const ReportLine& line)
{
    // Only SNAPSHOT_OK counts as read; the block, hosts and availability figures are used only
    // then.
    return line.snapshot->status == SNAPSHOT_OK;
}

// A figure of one instance: absent, a number, or microseconds shown as
// seconds.
struct Figure {
    // ABSENT leaves the line out of the family; USEC is printed through seconds(), NUMBER as it
    // stands.
    enum { ABSENT, NUMBER, USEC } kind;
    uint64_t value;
};

constexpr Figure number(uint64_t value) { return {Figure::NUMBER, value}; }
constexpr Figure absent() { return {Figure::ABSENT, 0}; }

// A round-trip time or jitter; absent without a value.
constexpr Figure usec(int64_t value) { return value < 0 ? absent() : Figure{Figure::USEC, uint64_t(value)}; }

using Figures = Figure (*)(const ReportLine& line);

// A family of one unlabeled sample per instance.
void per_line(FILE* out, const ReportLine* lines, size_t count, const char* name, const char* type,
              const char* help, Figures figure)
{
    // A line whose figure is absent is skipped, so a family none of whose lines has a value is
    // left out entirely.
    Family family = {out, name, type, help, false};
    for (size_t i = 0; i < count; ++i) {
        const Figure f = figure(lines[i]);
        if (f.kind == Figure::ABSENT)
            continue;
        const bool open = sample(family, lines[i]);
        if (f.kind == Figure::USEC)
            seconds(family, open, f.value);
        else
            value(family, open, f.value);
    }
}

// A summary: its _sum in seconds and its _count, per instance with a block.
void summary(FILE* out, const ReportLine* lines, size_t count, const char* name, const char* help,
             Figures sum, Figures samples)
{
    // Lines without a block are skipped before sum or samples is called, so those functions may
    // dereference block(l), which would be null otherwise. Each line writes its _sum, then its
    // _count.
    Family family = {out, name, "summary", help, false};
    for (size_t i = 0; i < count; ++i) {
        if (!has_block(lines[i]))
            continue;
        seconds(family, sample(family, lines[i], "_sum"), sum(lines[i]).value);
        value(family, sample(family, lines[i], "_count"), samples(lines[i]).value);
    }
}

int targets(const ModuleSettings& settings)
{
    // A second address that is set means two targets; otherwise only address[0] is probed.
    return settings.address[1][0] != '\0' ? 2 : 1;
}

// Microseconds as the shortest text of their seconds: 500 is "0.0005".
void seconds_text(char (&text)[24], uint64_t usec)
{
    // Prints six decimals, then trims zeros and finally the point. 500 becomes "0.000500" and then
    // "0.0005"; 1000000 becomes "1.000000", trimmed to "1". The loop stops at the point, so the
    // whole part never loses zeros.
    snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64, usec / 1000000, usec % 1000000);
    for (size_t n = strlen(text); text[n - 1] == '0' || text[n - 1] == '.';) {
        const bool point = text[n - 1] == '.';
        text[--n] = '\0';
        if (point)
            break;
    }
}

// The hosts a line's daemon publishes figures of (none without
// MOD_TOLVIN_HOSTS, or without its figures).
uint32_t host_count(const ReportLine& line)
{
    // Zero for unreadable lines, and for lines without host figures, so the host loops skip them.
    return has_block(line) && line.snapshot->has_hosts ? line.snapshot->hosts.host_count : 0;
}

// The round-trip times of the answered cycles as a histogram: cumulative
// buckets where the daemon publishes them, its sum and count as the
// summary had them (replies and their sum); a line without the buckets has
// only +Inf.
void rtt_histogram(FILE* out, const ReportLine* lines, size_t count)
{
    Family family = {out, "tolvin_rtt_seconds", "histogram",
                     "Round-trip times of the answered probes since the daemon started (with MOD_TOLVIN_HOSTS, "
                     "of the answered cycles: the lower median of the hosts that answered).", false};
    for (size_t i = 0; i < count; ++i) {
        if (!has_block(lines[i]))
            continue;
        const Snapshot& snapshot = *lines[i].snapshot;
        // Host figures, where present, supply the buckets, the count and the sum; otherwise the
        // block's replies and rtt_sum are used.
        const HostStats* h = snapshot.has_hosts ? &snapshot.hosts : nullptr;
        uint64_t cumulative = 0;
        // Adds each bucket to the running total, because Prometheus buckets are cumulative. Bucket
        // counts of 3, 5 and 2 give le samples of 3, 8 and 10.
        for (uint32_t k = 0; h != nullptr && k < RTT_BOUNDS; ++k) {
            cumulative += h->rtt_buckets[k];
            char bound[24];
            seconds_text(bound, rtt_bound_usec(k));
            bool open = sample(family, lines[i], "_bucket");
            label(family, open, "le", bound);
            value(family, open, cumulative);
        }
        // The +Inf bucket and _count must be equal, so both come from the same total.
        const uint64_t total = h != nullptr ? h->rtt_count : snapshot.block.replies;
        bool open = sample(family, lines[i], "_bucket");
        label(family, open, "le", "+Inf");
        value(family, open, total);
        seconds(family, sample(family, lines[i], "_sum"), h != nullptr ? h->rtt_sum_usec : snapshot.block.rtt_sum);
        value(family, sample(family, lines[i], "_count"), total);
    }
}

// A family of one sample per far host of each line.
using HostFigure = uint64_t (*)(const HostFigures& host);

// Writes one sample per far host of every line, labelled with host and method. With usec set, the
// figure is printed as seconds.
void per_host(FILE* out, const ReportLine* lines, size_t count, const char* name, const char* type,
              const char* help, const char* suffix, HostFigure figure, bool usec = false)
{
    Family family = {out, name, type, help, false};
    for (size_t i = 0; i < count; ++i) {
        for (uint32_t k = 0; k < host_count(lines[i]); ++k) {
            const HostFigures& host = lines[i].snapshot->hosts.hosts[k];
            bool open = sample(family, lines[i], suffix);
            label(family, open, "host", host.name);
            label(family, open, "method", host_method_name(host.method));
            if (usec)
                seconds(family, open, figure(host));
            else
                value(family, open, figure(host));
        }
    }
}

void host_series(FILE* out, const ReportLine* lines, size_t count)
{
    per_host(out, lines, count, "tolvin_host_probes_total", "counter",
             "Requests to the far host since the daemon started (MOD_TOLVIN_HOSTS): echo requests, "
             "connection attempts or queries, by its method.", "",
             [](const HostFigures& h) { return uint64_t(h.probes); });
    per_host(out, lines, count, "tolvin_host_replies_total", "counter",
             "Requests to the far host answered since the daemon started.", "",
             [](const HostFigures& h) { return uint64_t(h.replies); });
    // A summary of two families' worth: its _sum, then its _count.
    Family summary = {out, "tolvin_host_rtt_seconds", "summary",
                      "Round-trip times of the far host's replies since the daemon started.", false};
    // Both series are written under one HELP and TYPE: each host's _sum, then its _count, with the
    // same labels.
    for (size_t i = 0; i < count; ++i) {
        for (uint32_t k = 0; k < host_count(lines[i]); ++k) {
            const HostFigures& host = lines[i].snapshot->hosts.hosts[k];
            bool open = sample(summary, lines[i], "_sum");
            label(summary, open, "host", host.name);
            label(summary, open, "method", host_method_name(host.method));
            seconds(summary, open, host.rtt_sum_usec);
            open = sample(summary, lines[i], "_count");
            label(summary, open, "host", host.name);
            label(summary, open, "method", host_method_name(host.method));
            value(summary, open, host.replies);
        }
    }
    // 1 when the newest round-trip time is not negative, i.e. the host answered the newest cycle.
    per_host(out, lines, count, "tolvin_host_last_probe_success", "gauge",
             "Whether the far host answered the newest cycle (1) or not (0).", "",
             [](const HostFigures& h) { return uint64_t(h.newest_rtt_usec >= 0 ? 1 : 0); });
}

// What the settings say: which addresses are probed how often, and whether
// the daily window lets the daemon probe now.
void settings_series(FILE* out, const ReportLine* lines, size_t count)
{
    Family info = {out, "tolvin_probe_target_info", "gauge",
                   "The addresses the daemon probes (settings MOD_TOLVIN_IPADDR, MOD_TOLVIN_IPADDR2; target "
                   "\"host\" for each of MOD_TOLVIN_HOSTS), always 1.",
                   false};
    for (size_t i = 0; i < count; ++i) {
        // With MOD_TOLVIN_HOSTS, its hosts instead of the two addresses.
        HostList hosts;
        // host_list_parse splits the MOD_TOLVIN_HOSTS setting. Each parsed name gets a "host"
        // target series, and these replace the address series below.
        host_list_parse(lines[i].settings->hosts, &hosts);
        for (uint32_t k = 0; k < hosts.count; ++k) {
            bool open = sample(info, lines[i]);
            label(info, open, "target", "host");
            label(info, open, "address", hosts.names[k]);
            value(info, open, 1);
        }
        // The hosts.count == 0 condition skips the address series whenever a host list was parsed.
        for (int t = 0; hosts.count == 0 && t < targets(*lines[i].settings); ++t) {
            bool open = sample(info, lines[i]);
            label(info, open, "target", TARGETS[t]);
            label(info, open, "address", lines[i].settings->address[t]);
            value(info, open, 1);
        }
    }
    Family interval = {out, "tolvin_probe_interval_seconds", "gauge",
                       "Seconds between probe cycles while probing the address (MOD_TOLVIN_PINGINT, "
                       "MOD_TOLVIN_PINGINT2).",
                       false};
    for (size_t i = 0; i < count; ++i) {
        // With a host list, a single interval series labelled "first" is written from interval[0];
        // otherwise there is one per target.
        for (int t = 0; t < (lines[i].settings->hosts[0] != '\0' ? 1 : targets(*lines[i].settings)); ++t) {
            bool open = sample(interval, lines[i]);
            label(interval, open, "target", TARGETS[t]);
            value(interval, open, lines[i].settings->interval[t]);
        }
    }
    per_line(out, lines, count, "tolvin_monitoring_active", "gauge",
             "Whether the daily monitoring window of the settings is open now (1) or the daemon waits (0).",
             [](const ReportLine& line) {
                 // The window's state is computed from the settings' start and stop times at the
                 // snapshot's time. Any state other than WINDOW_WAITING counts as open.
                 MonitorWindow window;
                 window_init(window, parse_time_of_day(line.settings->start_time),
                             parse_time_of_day(line.settings->stop_time), line.snapshot->now);
                 return number(window.state == WINDOW_WAITING ? 0 : 1);
             });
}

// The daemon's verdict on each line: its state, one series a state, and
// whether its quality is degraded (left out while the state is unknown).
void verdict_series(FILE* out, const ReportLine* lines, size_t count)
{
    // Every line gets all four series, and each is 1 only where the name equals
    // snapshot_line_state's text.
    static const char* const STATES[4] = {"working", "failed", "lost", "unknown"};
    Family state = {out, "tolvin_line_state", "gauge",
                    "The line's state as tolvind judges it, 1 for the current one: working, failed, lost, or "
                    "unknown while tolvind does not run.",
                    false};
    for (size_t i = 0; i < count; ++i) {
        for (const char* name : STATES) {
            bool open = sample(state, lines[i]);
            label(state, open, "state", name);
            value(state, open, strcmp(snapshot_line_state(*lines[i].snapshot), name) == 0 ? 1 : 0);
        }
    }
    per_line(out, lines, count, "tolvin_line_degraded", "gauge",
             "Whether tolvind judges the working line's quality degraded (1) or not (0): its loss or median "
             "round-trip time over its newest probes (MOD_TOLVIN_DEGRCHECK).",
             [](const ReportLine& l) {
                 // No verdict means absent, so the line gets no degraded sample.
                 return l.snapshot->has_verdict ? number(l.snapshot->verdict.degraded ? 1 : 0) : absent();
             });
}

// The block's figures: only of instances whose block could be read.
const LinkStats* block(const ReportLine& line)
{
    // Null for unreadable lines; every lambda in block_series tests it before reading a field.
    return has_block(line) ? &line.snapshot->block : nullptr;
}

const RingWindow* window(const ReportLine& line)
{
    // Does no check of its own: the lambdas below call block(l) first, and only then read the
    // window.
    return &line.snapshot->window;
}

void block_series(FILE* out, const ReportLine* lines, size_t count)
{
    per_line(out, lines, count, "tolvin_probes_total", "counter", "Echo probes since the daemon started.",
             [](const ReportLine& l) { return block(l) ? number(block(l)->probes) : absent(); });
    per_line(out, lines, count, "tolvin_replies_total", "counter", "Echo probes answered since the daemon started.",
             [](const ReportLine& l) { return block(l) ? number(block(l)->replies) : absent(); });
    // The histogram comes between the reply counter and the jitter summary, and writes its own
    // HELP and TYPE.
    rtt_histogram(out, lines, count);
    // Jitter: between each answered probe and the one answered before it.
    summary(out, lines, count, "tolvin_jitter_seconds", "Jitter between successive answered probes since the daemon started.",
            [](const ReportLine& l) { return number(block(l)->jitter_sum); },
            [](const ReportLine& l) { return number(block(l)->replies > 1 ? block(l)->replies - 1 : 0); });
    per_line(out, lines, count, "tolvin_last_probe_timestamp_seconds", "gauge",
             "When the newest probe was made, seconds since the epoch.", [](const ReportLine& l) {
                 const LinkSample* newest = block(l) ? newest_sample(*block(l)) : nullptr;
                 // A negative timestamp is clamped to 0 before the unsigned conversion.
                 return newest ? number(uint64_t(newest->timestamp > 0 ? newest->timestamp : 0)) : absent();
             });
    per_line(out, lines, count, "tolvin_last_probe_success", "gauge",
             "Whether the newest probe was answered (1) or not (0).", [](const ReportLine& l) {
                 const LinkSample* newest = block(l) ? newest_sample(*block(l)) : nullptr;
                 return newest ? number(newest->rtt != LINK_RTT_NONE ? 1 : 0) : absent();
             });
    // The short-term window as the ring holds it (Snapshot::window).
    per_line(out, lines, count, "tolvin_window_probes", "gauge",
             "Probes in the short-term window: the newest MOD_TOLVIN_SHORTTERM probes of the ring, fewer after a "
             "start.",
             [](const ReportLine& l) { return block(l) ? number(window(l)->probes) : absent(); });
    per_line(out, lines, count, "tolvin_window_replies", "gauge", "Answered probes in the short-term window.",
             [](const ReportLine& l) { return block(l) ? number(window(l)->replies) : absent(); });
    per_line(out, lines, count, "tolvin_window_rtt_min_seconds", "gauge",
             "Smallest round-trip time of the answered probes in the short-term window.",
             [](const ReportLine& l) { return block(l) ? usec(window(l)->rtt_min) : absent(); });
    per_line(out, lines, count, "tolvin_window_rtt_mean_seconds", "gauge",
             "Mean round-trip time of the answered probes in the short-term window.",
             [](const ReportLine& l) { return block(l) ? usec(window(l)->rtt_mean) : absent(); });
    per_line(out, lines, count, "tolvin_window_rtt_max_seconds", "gauge",
             "Largest round-trip time of the answered probes in the short-term window.",
             [](const ReportLine& l) { return block(l) ? usec(window(l)->rtt_max) : absent(); });
    per_line(out, lines, count, "tolvin_window_jitter_mean_seconds", "gauge",
             "Mean jitter of the answered probes in the short-term window that have one.",
             [](const ReportLine& l) { return block(l) ? usec(window(l)->jitter_mean) : absent(); });
}

// The availability record, where the file held one.
const AvailabilityRecord* availability(const ReportLine& line)
{
    // Null unless the block was read and the file held an availability record.
    return has_block(line) && line.snapshot->has_availability ? &line.snapshot->availability : nullptr;
}

uint64_t start_time(const AvailabilityRecord& a)
{
    // A negative start time is clamped to 0, as for the probe timestamp.
    return uint64_t(a.start_time > 0 ? a.start_time : 0);
}

void availability_series(FILE* out, const ReportLine* lines, size_t count)
{
    per_line(out, lines, count, "tolvin_availability_start_timestamp_seconds", "gauge",
             "When availability monitoring began, seconds since the epoch.", [](const ReportLine& l) {
                 return availability(l) ? number(start_time(*availability(l))) : absent();
             });
    per_line(out, lines, count, "tolvin_availability_update_timestamp_seconds", "gauge",
             "When the daemon last wrote the availability counters, seconds since the epoch.",
             [](const ReportLine& l) {
                 // The update time is the start plus the elapsed seconds: a start of 1000 and 60
                 // elapsed give 1060.
                 return availability(l) ? number(start_time(*availability(l)) + availability(l)->elapsed) : absent();
             });
    per_line(out, lines, count, "tolvin_monitored_seconds_total", "counter",
             "Time the line has been monitored, over the daemon's runs.",
             [](const ReportLine& l) { return availability(l) ? number(availability(l)->monitored) : absent(); });
    per_line(out, lines, count, "tolvin_available_seconds_total", "counter", "Monitored time with the line available.",
             [](const ReportLine& l) { return availability(l) ? number(availability(l)->available) : absent(); });
}

// The line's past: its ended outages and the newest periods' availability.
void history_series(FILE* out, const ReportLine* lines, size_t count)
{
    Family outages = {out, "tolvin_outages_total", "counter",
                      "Outages of the line that have ended, by kind (a failed one gone on to lost counts as lost).",
                      false};
    Family lengths = {out, "tolvin_outage_seconds_total", "counter", "Length of the outages that have ended, by kind.",
                      false};
    Family ratio = {out, "tolvin_availability_ratio", "gauge",
                    "Share of the newest 24 h, 7 d, 30 d or 365 d of monitored time with the line available.", false};
    // One pass per family keeps each family's samples together: all lines' outage counts first,
    // then all lines' lengths, each with one sample per outage kind.
    for (Family* family : {&outages, &lengths}) {
        for (size_t i = 0; i < count; ++i) {
            const Snapshot& snapshot = *lines[i].snapshot;
            if (!has_block(lines[i]) || !snapshot.has_history)
                continue;
            for (int kind = 0; kind < OUTAGE_KINDS; ++kind) {
                bool open = sample(*family, lines[i]);
                label(*family, open, "kind", OUTAGE_KIND_NAMES[kind]);
                value(*family, open, family == &outages ? snapshot.history.outages_total[kind]
                                                        : snapshot.history.outage_seconds_total[kind]);
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const Snapshot& snapshot = *lines[i].snapshot;
        if (!has_block(lines[i]) || !snapshot.has_history)
            continue;
        for (int p = 0; p < PERIODS; ++p) {
            const HistoryPeriod& period = snapshot.history.periods[p];
            // A period with no monitored time is skipped, so the ratio never divides by zero.
            if (period.monitored_seconds == 0)
                continue;
            bool open = sample(ratio, lines[i]);
            label(ratio, open, "period", PERIOD_NAMES[p]);
            // The period label always opened the brace, so '}' is written directly. Six decimals:
            // 86000 of 86400 seconds prints 0.995370.
            fprintf(out, "} %.6f\n", double(period.available_seconds) / double(period.monitored_seconds));
        }
    }
}

} // namespace

// The order of the families is fixed. build_info is always written first, with the version fixed
// at build time, or "unknown" when none was defined.
void report_prometheus(FILE* out, const ReportLine* lines, size_t count)
{
    fputs("# HELP tolvin_build_info The version of tolvinstat, always 1.\n# TYPE tolvin_build_info gauge\n"
          "tolvin_build_info{version=\"" TOLVIN_VERSION "\"} 1\n", out);
    settings_series(out, lines, count);
    // Every line gets this sample, and an unreadable one reports 0 here, while most other families
    // leave it out.
    per_line(out, lines, count, "tolvin_read_success", "gauge",
             "Whether tolvinstat read the line's statistics block (1) or not (0): not when the daemon has not run "
             "since boot, its segment is not readable by this user, holds something else, or kept changing while "
             "read.",
             [](const ReportLine& l) { return number(has_block(l) ? 1 : 0); });
    per_line(out, lines, count, "tolvin_daemon_running", "gauge",
             "Whether tolvind holds its statistics segment (1) or not (0): it keeps it attached while it runs.",
             [](const ReportLine& l) { return number(has_block(l) && l.snapshot->attachments > 0 ? 1 : 0); });
    verdict_series(out, lines, count);
    block_series(out, lines, count);
    host_series(out, lines, count);
    availability_series(out, lines, count);
    history_series(out, lines, count);
}
