/*
 * Tests the report writers: the text table, JSON, Prometheus exposition, the CSV sample dump and
 * the chart ring, plus the availability-record parser and snapshot_block's retrying copy of a
 * block that a writer changes without a lock. Helpers build a LinkStats block, either reset or
 * holding a short live run, and wrap it in a Snapshot taken at the fixed clock NOW. capture runs a
 * writer against an in-memory FILE and returns what it wrote as a string. Tests that format times
 * run under the Report fixture, which pins TZ to UTC. The snapshot tests pass snapshot_block a
 * copy function that imitates the writer between copies, driven by file-level globals that each
 * test must set before its call.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tolvinstat/format/report.h"

namespace {

// Every age in the expected output derives from this clock; for example, the live block's newest
// sample is stamped NOW - 3, so the table reports "3 s ago".
constexpr time_t NOW = 1796693083;   // 2026-12-08 01:24:43 UTC

// Owns one LinkStats through unique_ptr, and the constructor resets it, so a default Block is the
// empty block that the empty-table and empty-JSON cases expect.
struct Block {
    std::unique_ptr<LinkStats> stats = std::make_unique<LinkStats>();
    Block() { link_stats_reset(stats.get()); }
};

// The live block of a short run: 26 probes, the newest two kept in view.
Block live()
{
    // The figures are chosen so that the expected output can be checked by hand; times are in
    // microseconds, which is why rtt_min 3 prints as 0.003 ms.
    Block b;
    LinkStats& s = *b.stats;
    // Long-term loss is (26 - 12) / 26 = 53.85 %; rtt_avg 4 is 57 / 12 truncated.
    s.probes = 26; s.replies = 12; s.rtt_min = 3; s.rtt_max = 6; s.rtt_sum = 57; s.rtt_avg = 4;
    s.jitter_sum = 8; s.jitter_avg = 0;
    // The block's own window counters are kept apart from the window recomputed from the ring; the
    // JSON prints them under block_window_counters, while its "window" comes from the three
    // samples below.
    s.window_probes = 10; s.window_replies = 4; s.window_rtt_min = 3; s.window_rtt_max = 6;
    s.window_rtt_sum = 19; s.window_rtt_avg = 4; s.window_jitter_sum = 5; s.window_jitter_avg = 1;
    s.sample_count = 3;
    // Each sample is {time, rtt, jitter}, with -1 meaning no reply or no jitter. This first reply
    // has no predecessor to take jitter against, and the next probe went unanswered.
    s.samples[0] = {int32_t(NOW - 5), 2500, -1};
    s.samples[1] = {int32_t(NOW - 4), -1, -1};
    // The jitter 1232067 is 1234567 - 2500, taken against the previous answered sample. The window
    // is then 3 probes and 2 replies: loss 1/3 = 33.33 % and mean (2500 + 1234567) / 2 = 618533
    // after truncation.
    s.samples[2] = {int32_t(NOW - 3), 1234567, 1232067};
    return b;
}

// The fields are start time, elapsed, monitored and available seconds, in the order the JSON
// prints them. 649000 / 650000 gives 99.85 %, and 650000 s is 7 d (604800 s) plus 45200 s, which
// is 12 h and 33 min.
const AvailabilityRecord AVAILABILITY = {1796000000, 693083, 650000, 649000};

// The daemon's verdicts: working since 01:20, and degraded since 01:22.
constexpr Verdict WORKING = {4321, VERDICT_WORKING, false, NOW - 283, 0, 0, -1};
// The table renders these figures as loss 50 % (5 of 10) and a median of 3.1 ms (3149 us). The
// JSON "since" value is NOW - 163. WORKING carries -1 in the same place and zeros before it, and
// it produces no degraded clause.
constexpr Verdict DEGRADED = {4321, VERDICT_WORKING, true, NOW - 163, 10, 5, 3149};

// The snapshot a reader takes of `stats` at NOW, its window S probes long.
const Snapshot& snapshot_of(const LinkStats& stats, const AvailabilityRecord* availability,
                            const Verdict* verdict = nullptr, uint32_t S = 10)
{
    // The snapshot is static and returned by reference, so each call overwrites the previous one;
    // a test must use one result before it asks for another.
    static Snapshot snapshot;
    snapshot.has_verdict = verdict != nullptr;
    if (verdict != nullptr)
        snapshot.verdict = *verdict;
    snapshot.status = SNAPSHOT_OK;
    snapshot.now = NOW;
    snapshot.attachments = 1;
    snapshot.block = stats;
    // The window is rebuilt from the ring with S as its length; the live block holds only 3
    // samples, fewer than S = 10, so the table heads its column "last 3 probes", and an empty ring
    // gives "window (empty)".
    snapshot.window = link_window_from_ring(stats, S);
    snapshot.has_availability = availability != nullptr;
    if (availability != nullptr)
        snapshot.availability = *availability;
    return snapshot;
}

// Runs `write` against a POSIX memstream and returns everything it wrote.
template <typename F>
std::string capture(F&& write)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    write(out);
    // The stream's buffer and size are only guaranteed to be current after a flush or close, so
    // fclose must come before reading them; the buffer is then the caller's to free.
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// Time formatting goes through the local zone, so every table, CSV and monitoring-window check
// depends on TZ being UTC0 here. TearDown removes it again so that the setting does not carry over
// into later tests.
class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(Report, TableOfALiveBlockWithAvailability)
{
    Block b = live();
    // The verdict line comes from DEGRADED. The first column comes from the block's long-term
    // counters and the second from the three-sample window. The availability section comes from
    // AVAILABILITY; its start time is the record's start_time.
    EXPECT_EQ(capture([&](FILE* out) { report_table(out, snapshot_of(*b.stats, &AVAILABILITY, &DEGRADED)); }),
              "line working but degraded since 2026-12-08 01:22:00: loss 50 % and median round-trip time 3.1 ms "
              "over the last 10 probes\n"
              "tolvind link statistics, newest sample 3 s ago (3 samples kept)\n"
              "\n"
              "                   since start     last 3 probes\n"
              "probes                      26                 3\n"
              "replies                     12                 2\n"
              "loss                   53.85 %           33.33 %\n"
              "rtt min               0.003 ms          2.500 ms\n"
              "rtt mean              0.004 ms        618.533 ms\n"
              "rtt max               0.006 ms       1234.567 ms\n"
              "jitter mean           0.000 ms       1232.067 ms\n"
              "\n"
              "availability since 2026-11-30 00:53:20\n"
              "monitored            7 d 12 h 33 min\n"
              "available            7 d 12 h 16 min   (99.85 %)\n");
}

TEST_F(Report, TableOfAnEmptyBlockShowsNoValues)
{
    Block b;
    // Without a verdict the line state is "unknown". A reset block shows zero probes and replies,
    // while every derived figure prints "no value" rather than 0, and the availability section is
    // left out entirely.
    EXPECT_EQ(capture([&](FILE* out) { report_table(out, snapshot_of(*b.stats, nullptr)); }),
              "line state unknown\n"
              "tolvind link statistics: no samples yet\n"
              "\n"
              "                   since start    window (empty)\n"
              "probes                       0                 0\n"
              "replies                      0                 0\n"
              "loss                  no value          no value\n"
              "rtt min               no value          no value\n"
              "rtt mean              no value          no value\n"
              "rtt max               no value          no value\n"
              "jitter mean           no value          no value\n");
}

TEST_F(Report, JsonCarriesRawFiguresAndNullForNoValue)
{
    Block b = live();
    // Both markers, -1 and LINK_STATS_NONE, must come out as null in block_window_counters, so the
    // JSON writer treats each of them as no value.
    b.stats->window_rtt_min = -1;
    b.stats->window_jitter_avg = LINK_STATS_NONE;
    // In the window, rtt_sum 1237067 is 2500 + 1234567 and jitter_sum equals jitter_avg because
    // only one sample carries jitter. newest_sample_time is NOW - 3, which gives an age of 3.
    EXPECT_EQ(capture([&](FILE* out) { report_json(out, snapshot_of(*b.stats, &AVAILABILITY, &DEGRADED)); }),
              "{\"version\":1,\"line\":{\"state\":\"working\",\"degraded\":true,\"since\":1796692920},"
              "\"samples_kept\":3,\"newest_sample_time\":1796693080,"
              "\"newest_sample_age_seconds\":3,"
              "\"long_term\":{\"probes\":26,\"replies\":12,\"rtt_min_us\":3,\"rtt_max_us\":6,"
              "\"rtt_avg_us\":4,\"rtt_sum_us\":57,\"jitter_avg_us\":0,\"jitter_sum_us\":8},"
              "\"window\":{\"probes\":3,\"replies\":2,\"rtt_min_us\":2500,\"rtt_max_us\":1234567,"
              "\"rtt_avg_us\":618533,\"rtt_sum_us\":1237067,\"jitter_avg_us\":1232067,\"jitter_sum_us\":1232067},"
              "\"block_window_counters\":{\"probes\":10,\"replies\":4,\"rtt_min_us\":null,\"rtt_max_us\":6,"
              "\"rtt_avg_us\":4,\"rtt_sum_us\":19,\"jitter_avg_us\":null,\"jitter_sum_us\":5},"
              "\"availability\":{\"start_time\":1796000000,\"elapsed_seconds\":693083,"
              "\"monitored_seconds\":650000,\"available_seconds\":649000}}\n");
    Block empty;
    // Sums print as 0 even when no averages exist, while averages, extremes, times and the
    // availability record print as null.
    EXPECT_EQ(capture([&](FILE* out) { report_json(out, snapshot_of(*empty.stats, nullptr)); }),
              "{\"version\":1,\"line\":{\"state\":\"unknown\",\"degraded\":false,\"since\":null},"
              "\"samples_kept\":0,\"newest_sample_time\":null,"
              "\"newest_sample_age_seconds\":null,"
              "\"long_term\":{\"probes\":0,\"replies\":0,\"rtt_min_us\":null,\"rtt_max_us\":null,"
              "\"rtt_avg_us\":null,\"rtt_sum_us\":0,\"jitter_avg_us\":null,\"jitter_sum_us\":0},"
              "\"window\":{\"probes\":0,\"replies\":0,\"rtt_min_us\":null,\"rtt_max_us\":null,"
              "\"rtt_avg_us\":null,\"rtt_sum_us\":0,\"jitter_avg_us\":null,\"jitter_sum_us\":0},"
              "\"block_window_counters\":{\"probes\":0,\"replies\":0,\"rtt_min_us\":null,\"rtt_max_us\":null,"
              "\"rtt_avg_us\":null,\"rtt_sum_us\":0,\"jitter_avg_us\":null,\"jitter_sum_us\":0},"
              "\"availability\":null}\n");
}

// Counts overlapping matches too, since each search restarts one character past the previous hit.
int occurrences(const std::string& text, const std::string& what)
{
    int found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

// An empty second address produces no "second" series, as the single-address Prometheus cases
// show. The intervals of 10 and 30 label the first and second targets.
ModuleSettings settings_for(const char* first, const char* second)
{
    ModuleSettings settings;
    settings_empty(settings);
    settings.address[0] = first;
    settings.address[1] = second;
    settings.interval[0] = 10;
    settings.interval[1] = 30;
    return settings;
}

// The settings preamble expected for one address without start or stop times; with no window
// configured, monitoring counts as active.
const char* const SETTINGS_SERIES =
    "# HELP tolvin_build_info The version of tolvinstat, always 1.\n"
    "# TYPE tolvin_build_info gauge\n"
    "tolvin_build_info{version=\"1.0\"} 1\n"
    "# HELP tolvin_probe_target_info The addresses the daemon probes (settings MOD_TOLVIN_IPADDR, "
    "MOD_TOLVIN_IPADDR2; target \"host\" for each of MOD_TOLVIN_HOSTS), always 1.\n"
    "# TYPE tolvin_probe_target_info gauge\n"
    "tolvin_probe_target_info{target=\"first\",address=\"192.0.2.1\"} 1\n"
    "# HELP tolvin_probe_interval_seconds Seconds between probe cycles while probing the address "
    "(MOD_TOLVIN_PINGINT, MOD_TOLVIN_PINGINT2).\n"
    "# TYPE tolvin_probe_interval_seconds gauge\n"
    "tolvin_probe_interval_seconds{target=\"first\"} 10\n"
    "# HELP tolvin_monitoring_active Whether the daily monitoring window of the settings is open now "
    "(1) or the daemon waits (0).\n"
    "# TYPE tolvin_monitoring_active gauge\n"
    "tolvin_monitoring_active 1\n";

// Whether the block was read, whether the daemon runs, and its verdict.
std::string state_series(int read, int running, const char* state = "unknown", int degraded = -1)
{
    std::string states;
    // Emits one series per state, with 1 only on the one named; strcmp returns 0 on a match, which
    // selects "1".
    for (const char* name : {"working", "failed", "lost", "unknown"})
        states += std::string("tolvin_line_state{state=\"") + name + "\"} " + (strcmp(name, state) ? "0" : "1") + "\n";
    // A negative `degraded` omits the whole degraded family, which is how the cases without a
    // verdict expect it.
    return "# HELP tolvin_read_success Whether tolvinstat read the line's statistics block (1) or not (0): not "
           "when the daemon has not run since boot, its segment is not readable by this user, holds something "
           "else, or kept changing while read.\n"
           "# TYPE tolvin_read_success gauge\n"
           "tolvin_read_success " + std::to_string(read) + "\n"
           "# HELP tolvin_daemon_running Whether tolvind holds its statistics segment (1) or not (0): it "
           "keeps it attached while it runs.\n"
           "# TYPE tolvin_daemon_running gauge\n"
           "tolvin_daemon_running " + std::to_string(running) + "\n"
           "# HELP tolvin_line_state The line's state as tolvind judges it, 1 for the current one: working, "
           "failed, lost, or unknown while tolvind does not run.\n"
           "# TYPE tolvin_line_state gauge\n" + states +
           (degraded < 0 ? "" : "# HELP tolvin_line_degraded Whether tolvind judges the working line's quality "
                                "degraded (1) or not (0): its loss or median round-trip time over its newest "
                                "probes (MOD_TOLVIN_DEGRCHECK).\n"
                                "# TYPE tolvin_line_degraded gauge\n"
                                "tolvin_line_degraded " + std::to_string(degraded) + "\n");
}

TEST_F(Report, PrometheusExposition)
{
    // snapshot_of copies the temporary Block's stats into its static snapshot, so the reference
    // remains usable after that Block is destroyed at the end of the line.
    const Snapshot& snapshot = snapshot_of(*live().stats, &AVAILABILITY, &WORKING);
    const ModuleSettings settings = settings_for("192.0.2.1", "");
    // With no buckets published, the histogram has only +Inf, equal to the 12 replies, and a sum
    // of 57 us written as 0.000057. The jitter count is 11, one fewer than the replies. The
    // availability update time, 1796693083, is start_time plus elapsed (1796000000 + 693083).
    EXPECT_EQ(capture([&](FILE* out) { report_prometheus(out, snapshot, settings); }),
              SETTINGS_SERIES + state_series(1, 1, "working", 0) +
              "# HELP tolvin_probes_total Echo probes since the daemon started.\n"
              "# TYPE tolvin_probes_total counter\n"
              "tolvin_probes_total 26\n"
              "# HELP tolvin_replies_total Echo probes answered since the daemon started.\n"
              "# TYPE tolvin_replies_total counter\n"
              "tolvin_replies_total 12\n"
              "# HELP tolvin_rtt_seconds Round-trip times of the answered probes since the daemon started "
              "(with MOD_TOLVIN_HOSTS, of the answered cycles: the lower median of the hosts that answered).\n"
              "# TYPE tolvin_rtt_seconds histogram\n"
              "tolvin_rtt_seconds_bucket{le=\"+Inf\"} 12\n"   // a daemon that publishes no buckets
              "tolvin_rtt_seconds_sum 0.000057\n"
              "tolvin_rtt_seconds_count 12\n"
              "# HELP tolvin_jitter_seconds Jitter between successive answered probes since the daemon "
              "started.\n"
              "# TYPE tolvin_jitter_seconds summary\n"
              "tolvin_jitter_seconds_sum 0.000008\n"
              "tolvin_jitter_seconds_count 11\n"
              "# HELP tolvin_last_probe_timestamp_seconds When the newest probe was made, seconds since "
              "the epoch.\n"
              "# TYPE tolvin_last_probe_timestamp_seconds gauge\n"
              "tolvin_last_probe_timestamp_seconds 1796693080\n"
              "# HELP tolvin_last_probe_success Whether the newest probe was answered (1) or not (0).\n"
              "# TYPE tolvin_last_probe_success gauge\n"
              "tolvin_last_probe_success 1\n"
              "# HELP tolvin_window_probes Probes in the short-term window: the newest MOD_TOLVIN_SHORTTERM "
              "probes of the ring, fewer after a start.\n"
              "# TYPE tolvin_window_probes gauge\n"
              "tolvin_window_probes 3\n"
              "# HELP tolvin_window_replies Answered probes in the short-term window.\n"
              "# TYPE tolvin_window_replies gauge\n"
              "tolvin_window_replies 2\n"
              "# HELP tolvin_window_rtt_min_seconds Smallest round-trip time of the answered probes in the "
              "short-term window.\n"
              "# TYPE tolvin_window_rtt_min_seconds gauge\n"
              "tolvin_window_rtt_min_seconds 0.002500\n"
              "# HELP tolvin_window_rtt_mean_seconds Mean round-trip time of the answered probes in the "
              "short-term window.\n"
              "# TYPE tolvin_window_rtt_mean_seconds gauge\n"
              "tolvin_window_rtt_mean_seconds 0.618533\n"
              "# HELP tolvin_window_rtt_max_seconds Largest round-trip time of the answered probes in the "
              "short-term window.\n"
              "# TYPE tolvin_window_rtt_max_seconds gauge\n"
              "tolvin_window_rtt_max_seconds 1.234567\n"
              "# HELP tolvin_window_jitter_mean_seconds Mean jitter of the answered probes in the short-term "
              "window that have one.\n"
              "# TYPE tolvin_window_jitter_mean_seconds gauge\n"
              "tolvin_window_jitter_mean_seconds 1.232067\n"
              "# HELP tolvin_availability_start_timestamp_seconds When availability monitoring began, "
              "seconds since the epoch.\n"
              "# TYPE tolvin_availability_start_timestamp_seconds gauge\n"
              "tolvin_availability_start_timestamp_seconds 1796000000\n"
              "# HELP tolvin_availability_update_timestamp_seconds When the daemon last wrote the "
              "availability counters, seconds since the epoch.\n"
              "# TYPE tolvin_availability_update_timestamp_seconds gauge\n"
              "tolvin_availability_update_timestamp_seconds 1796693083\n"
              "# HELP tolvin_monitored_seconds_total Time the line has been monitored, over the daemon's "
              "runs.\n"
              "# TYPE tolvin_monitored_seconds_total counter\n"
              "tolvin_monitored_seconds_total 650000\n"
              "# HELP tolvin_available_seconds_total Monitored time with the line available.\n"
              "# TYPE tolvin_available_seconds_total counter\n"
              "tolvin_available_seconds_total 649000\n");
}

TEST_F(Report, PrometheusWithoutTheDaemon)
{
    // No segment yet: what the settings say, and that the daemon does not run.
    static Snapshot snapshot;
    // A snapshot without a segment yields only the settings and state series, with read and
    // running both 0 and no degraded family.
    snapshot.status = SNAPSHOT_NO_SEGMENT;
    snapshot.now = NOW;
    const ModuleSettings settings = settings_for("192.0.2.1", "");
    EXPECT_EQ(capture([&](FILE* out) { report_prometheus(out, snapshot, settings); }),
              SETTINGS_SERIES + state_series(0, 0));

    // The segment outlives the daemon: its last figures, the daemon not running.
    snapshot.status = SNAPSHOT_OK;
    // Zero attachments reports the daemon as not running, even though this snapshot was read
    // successfully.
    snapshot.attachments = 0;
    // A reset block has every figure marked as missing, so the loop below checks that no series
    // prints a -1 or a value it does not have; the jitter count is still written, as 0.
    link_stats_reset(&snapshot.block);
    snapshot.window = link_window_from_ring(snapshot.block, 10);
    snapshot.has_availability = false;
    std::string text = capture([&](FILE* out) { report_prometheus(out, snapshot, settings); });
    EXPECT_NE(text.find("\ntolvin_daemon_running 0\n"), std::string::npos);
    // Nothing without a value: no last probe, no window extremes, no -1 anywhere.
    for (const char* absent : {"tolvin_last_probe", "tolvin_window_rtt", "tolvin_window_jitter",
                               "tolvin_availability", "-1"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    EXPECT_NE(text.find("tolvin_jitter_seconds_count 0\n"), std::string::npos);
}

TEST_F(Report, PrometheusLabelValuesAreEscaped)
{
    static Snapshot snapshot;
    snapshot.status = SNAPSHOT_NO_SEGMENT;
    snapshot.now = NOW;
    // Quote, backslash and newline in the first address must be escaped as the Prometheus text
    // format requires. "::1" adds a "second" target, whose interval is 30.
    const ModuleSettings settings = settings_for("a\"b\\c\nd", "::1");
    std::string text = capture([&](FILE* out) { report_prometheus(out, snapshot, settings); });
    EXPECT_NE(text.find("tolvin_probe_target_info{target=\"first\",address=\"a\\\"b\\\\c\\nd\"} 1\n"
                        "tolvin_probe_target_info{target=\"second\",address=\"::1\"} 1\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("tolvin_probe_interval_seconds{target=\"first\"} 10\n"
                        "tolvin_probe_interval_seconds{target=\"second\"} 30\n"),
              std::string::npos) << text;
}

TEST_F(Report, PrometheusEveryLineInItsFamilies)
{
    // The default line with its block, wan2 whose daemon has not run: each
    // family once, wan2's samples labeled, the default's as they always were.
    static Snapshot running, absent;
    running.status = SNAPSHOT_OK;
    // absent gets only a clock and a status; with SNAPSHOT_NO_SEGMENT no block figures are
    // expected from it.
    running.now = absent.now = NOW;
    running.attachments = 1;
    running.block = *live().stats;
    running.window = link_window_from_ring(running.block, 10);
    absent.status = SNAPSHOT_NO_SEGMENT;
    // The default line judged on two hosts: their figures and the buckets.
    running.has_hosts = true;
    running.hosts = {};
    running.hosts.host_count = 2;
    running.hosts.rtt_count = 12;
    running.hosts.rtt_sum_usec = 57;
    // Buckets are per-bucket counts, and the writer prints them cumulatively. Bucket i bounds
    // 0.0005 * 2^i s, so bucket 13 is 4.096 with 11 and bucket 14 is 8.192 with 12, which matches
    // rtt_count.
    running.hosts.rtt_buckets[0] = 11;
    running.hosts.rtt_buckets[14] = 1;
    running.hosts.hosts[0] = {"10.0.0.1", 2500, 4, {}, 20, 19, 1000, 0, 0, 0, 0, 0, 0, 0, 0};
    running.hosts.hosts[1] = {"a.example", 0, 0, {}, 20, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    ModuleSettings one = settings_for("192.0.2.1", "");
    one.hosts = "10.0.0.1 a.example";
    const ModuleSettings two = settings_for("198.51.100.1", "::1");
    // An empty name leaves the default line unlabeled; any other name is added as a line label
    // ahead of the other labels.
    const ReportLine lines[2] = {{"", &running, &one}, {"wan2", &absent, &two}};
    std::string text = capture([&](FILE* out) { report_prometheus(out, lines, 2); });
    EXPECT_NE(text.find("tolvin_probe_target_info{target=\"host\",address=\"10.0.0.1\"} 1\n"
                        "tolvin_probe_target_info{target=\"host\",address=\"a.example\"} 1\n"
                        "tolvin_probe_target_info{line=\"wan2\""), std::string::npos) << text;
    EXPECT_NE(text.find("tolvin_rtt_seconds_bucket{le=\"0.0005\"} 11\ntolvin_rtt_seconds_bucket{le=\"0.001\"} 11\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("tolvin_rtt_seconds_bucket{le=\"4.096\"} 11\ntolvin_rtt_seconds_bucket{le=\"8.192\"} 12\n"
                        "tolvin_rtt_seconds_bucket{le=\"+Inf\"} 12\ntolvin_rtt_seconds_sum 0.000057\n"
                        "tolvin_rtt_seconds_count 12\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tolvin_host_probes_total{host=\"10.0.0.1\",method=\"icmp\"} 20\n"
                        "tolvin_host_probes_total{host=\"a.example\",method=\"icmp\"} 20\n"),
              std::string::npos);
    EXPECT_NE(text.find("tolvin_host_rtt_seconds_sum{host=\"10.0.0.1\",method=\"icmp\"} 0.002500\n"
                        "tolvin_host_rtt_seconds_count{host=\"10.0.0.1\",method=\"icmp\"} 19\n"
                        "tolvin_host_rtt_seconds_sum{host=\"a.example\",method=\"icmp\"} 0.000000\n"), std::string::npos);
    EXPECT_NE(text.find("tolvin_host_last_probe_success{host=\"10.0.0.1\",method=\"icmp\"} 1\n"
                        "tolvin_host_last_probe_success{host=\"a.example\",method=\"icmp\"} 0\n"), std::string::npos);
    // With two lines, each family still gets exactly one TYPE header, and the labeled wan2 series
    // follow the default ones within it.
    for (const char* family : {"tolvin_probe_target_info", "tolvin_daemon_running", "tolvin_probes_total"})
        EXPECT_EQ(occurrences(text, std::string("# TYPE ") + family + " "), 1) << family;
    EXPECT_NE(text.find("tolvin_probe_target_info{line=\"wan2\",target=\"first\",address=\"198.51.100.1\"} 1\n"
                        "tolvin_probe_target_info{line=\"wan2\",target=\"second\",address=\"::1\"} 1\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("tolvin_monitoring_active 1\ntolvin_monitoring_active{line=\"wan2\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("tolvin_daemon_running 1\ntolvin_daemon_running{line=\"wan2\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("tolvin_read_success 1\ntolvin_read_success{line=\"wan2\"} 0\n"), std::string::npos);
    // Eleven comes from 2 target-info, 2 interval, 1 monitoring, 1 read, 1 running and 4
    // line-state series; there is no degraded series because there is no verdict.
    EXPECT_EQ(occurrences(text, "wan2"), 11);   // its settings and state, no figures for a daemon not running
}

TEST_F(Report, PrometheusMonitoringWindow)
{
    static Snapshot snapshot;
    snapshot.status = SNAPSHOT_NO_SEGMENT;
    ModuleSettings settings = settings_for("192.0.2.1", "");
    // Both cases are judged in UTC because of the fixture.
    settings.start_time = "08:00";
    settings.stop_time = "17:00";
    for (auto [now, active] : {std::pair{time_t(1796724000), "1"},     // 10:00 UTC
                               std::pair{time_t(1796752800), "0"}}) {  // 18:00 UTC
        snapshot.now = now;
        std::string text = capture([&](FILE* out) { report_prometheus(out, snapshot, settings); });
        EXPECT_NE(text.find(std::string("\ntolvin_monitoring_active ") + active + "\n"), std::string::npos)
            << now;
    }
}

TEST_F(Report, SamplesAsCsvNewestLast)
{
    Block b = live();
    // Asking for 2 gives the two newest samples, oldest first, with times in UTC and ISO form. An
    // unanswered probe leaves both the rtt and jitter fields empty.
    EXPECT_EQ(capture([&](FILE* out) { report_samples(out, *b.stats, 2); }),
              "time,rtt_us,jitter_us\n"
              "2026-12-08T01:24:39Z,,\n"
              "2026-12-08T01:24:40Z,1234567,1232067\n");
    // More than are kept: all of them.
    std::string all = capture([&](FILE* out) { report_samples(out, *b.stats, 10000); });
    // Header plus all three kept samples makes four newlines.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4);
}

TEST_F(Report, AWrappedRingShowsItsNewestEntries)
{
    Block b;
    // 10005 records, with every i divisible by 3 unanswered, overfill the ring; the table below
    // shows it holding 10000. The newest is stamped NOW - 1.
    for (int32_t i = 0; i < 10005; ++i)
        link_stats_record(b.stats.get(), int32_t(NOW) - 10005 + i, i % 3 == 0 ? -1 : 1000 + i, 100);
    std::string csv = capture([&](FILE* out) { report_samples(out, *b.stats, 3); });
    // i = 10002 failed; 10003 and 10004 replied, jitter against 10001 and 10003.
    EXPECT_EQ(csv, "time,rtt_us,jitter_us\n"
                   "2026-12-08T01:24:40Z,,\n"
                   "2026-12-08T01:24:41Z,11003,2\n"
                   "2026-12-08T01:24:42Z,11004,1\n");
    // The working verdict has no degraded clause, and the newest sample, at NOW - 1, is reported
    // as "1 s ago".
    std::string table = capture([&](FILE* out) { report_table(out, snapshot_of(*b.stats, nullptr, &WORKING)); });
    EXPECT_EQ(table.substr(0, table.find('\n')), "line working since 2026-12-08 01:20:00");
    table.erase(0, table.find('\n') + 1);
    EXPECT_EQ(table.substr(0, table.find('\n')),
              "tolvind link statistics, newest sample 1 s ago (10000 samples kept)");
}

// The chart's samples: the newest `count`, or those after a probe number, a
// wrapped ring numbered from the daemon's start; never more than asked.
TEST_F(Report, RingForAChartCountsOnFromTheStart)
{
    Block b;
    for (int32_t i = 0; i < 10005; ++i)
        link_stats_record(b.stats.get(), int32_t(NOW) - 10005 + i + (i == 10004 ? 5 : 0), i % 3 == 0 ? -1 : 1000 + i, 100);
    // Probe numbers count from 1 at the daemon's start, so i = 10002 is probe 10003. The first
    // sample carries an absolute time; each later one carries its step from the previous, followed
    // by its rtt.
    EXPECT_EQ(capture([&](FILE* out) { report_ring(out, *b.stats, 3, 0); }),
              "{\"probes\":10005,\"first\":10003,\"samples\":\"1796693080/-1,1/11003,6/11004\"}");
    // After probe 10004, only 10005 remains; after 10005, nothing remains, and "first" still names
    // the next number, 10006.
    EXPECT_EQ(capture([&](FILE* out) { report_ring(out, *b.stats, 10000, 10004); }),
              "{\"probes\":10005,\"first\":10005,\"samples\":\"1796693087/11004\"}");
    EXPECT_EQ(capture([&](FILE* out) { report_ring(out, *b.stats, 5, 10005); }),
              "{\"probes\":10005,\"first\":10006,\"samples\":\"\"}");
    // After a number the ring no longer holds (or a restarted daemon's): the newest `count`.
    for (uint32_t after : {1u, 20000u})
        EXPECT_EQ(capture([&](FILE* out) { report_ring(out, *b.stats, 2, after); }),
                  "{\"probes\":10005,\"first\":10004,\"samples\":\"1796693081/11003,6/11004\"}");
    // The whole ring starts at probe 10005 - 10000 + 1 = 6. Its 10000 samples need 9999
    // separators, plus the two commas between the object's fields.
    std::string whole = capture([&](FILE* out) { report_ring(out, *b.stats, 10000, 0); });
    EXPECT_EQ(std::count(whole.begin(), whole.end(), ','), 2 + 9999);
    EXPECT_NE(whole.find("\"first\":6,"), std::string::npos);
}

TEST_F(Report, ACorruptSampleCountNeverReadsBeyondTheRing)
{
    Block b = live();
    // The count is clamped to the ring's capacity: the table claims 10000 samples kept, and the
    // CSV dump still starts with its header.
    b.stats->sample_count = 0xFFFFFFFF;
    std::string csv = capture([&](FILE* out) { report_samples(out, *b.stats, 1); });
    EXPECT_EQ(csv.rfind("time,rtt_us,jitter_us\n", 0), 0u);
    EXPECT_NE(capture([&](FILE* out) { report_table(out, snapshot_of(*b.stats, nullptr)); })
                  .find("(10000 samples kept)"), std::string::npos);
}

TEST(ParseAvailability, ExactlyFourLines)
{
    AvailabilityRecord r;
    // Valid records are exactly four newline-terminated numbers, the fourth being the available
    // seconds.
    EXPECT_TRUE(parse_availability("1796000000\n1\n2\n3\n", &r));
    EXPECT_EQ(r.start_time, 1796000000);
    EXPECT_EQ(r.available, 3u);
    EXPECT_FALSE(parse_availability("", &r));
    EXPECT_FALSE(parse_availability("1796000000\n1\n", &r));
    // A missing final newline, too few lines and a fifth line are all refused.
    EXPECT_FALSE(parse_availability("1796000000\n1\n2\n3", &r));         // cut short
    EXPECT_FALSE(parse_availability("1796000000\n1\n2\n3\n5\n", &r));    // a longer record's tail
}

TEST(Snapshot, AStillBlockIsCopiedAtTheFirstAttempt)
{
    auto shared = std::make_unique<LinkStats>();
    // Filling every byte before the reset leaves nonzero bytes that reset does not touch, so the
    // whole-struct memcmp shows each byte was copied rather than happening to be zero.
    memset(shared.get(), 0x3C, sizeof(LinkStats));
    link_stats_reset(shared.get());
    auto out = std::make_unique<LinkStats>();
    auto scratch = std::make_unique<LinkStats>();
    // An unchanging block must succeed with a single attempt.
    EXPECT_TRUE(snapshot_block(shared.get(), out.get(), scratch.get(), 10, true, 1));
    EXPECT_EQ(memcmp(out.get(), shared.get(), sizeof(LinkStats)), 0);
}

// The writer is another process that takes no lock; here it records a sample
// right after the copies whose numbers are in `record_after`.
std::set<int> record_after;
// Counts copies across one snapshot_block call; snapshot_while_recording zeroes it, and the copy
// functions use it to decide when the writer acts.
int copies = 0;
LinkStats* written_block = nullptr;

// Copies first and then, when this copy's number is in record_after, writes one record into the
// shared block, so the next copy sees a change. The recorded rtt is 1000 plus the copy number.
void copy_then_maybe_record(LinkStats* to, const volatile LinkStats* from)
{
    copy_block(to, from);
    if (record_after.count(++copies) != 0)
        link_stats_record(written_block, 1796693000 + copies, 1000 + copies, 10);
}

// Sets the globals for one call. record_after is replaced, but the shared block keeps every record
// from earlier calls.
bool snapshot_while_recording(std::set<int> after, int attempts, LinkStats* shared, LinkStats* out)
{
    auto scratch = std::make_unique<LinkStats>();
    record_after = std::move(after);
    copies = 0;
    written_block = shared;
    return snapshot_block(shared, out, scratch.get(), 10, true, attempts, copy_then_maybe_record);
}

TEST(Snapshot, ABlockChangingBetweenCopiesIsReadAgainAndRefusedWhenItKeepsChanging)
{
    auto shared = std::make_unique<LinkStats>();
    link_stats_reset(shared.get());
    auto out = std::make_unique<LinkStats>();

    // A record between the first two copies: the second pair agrees on it.
    EXPECT_TRUE(snapshot_while_recording({1}, 2, shared.get(), out.get()));
    // The record after copy 1 is the block's first, with rtt 1001. Copies 3 and 4 agree on it, and
    // out then matches the shared block byte for byte.
    EXPECT_EQ(out->probes, 1u);
    EXPECT_EQ(out->samples[0].rtt, 1001);
    EXPECT_EQ(memcmp(out.get(), shared.get(), sizeof(LinkStats)), 0);

    // The same with one attempt only: refused.
    EXPECT_FALSE(snapshot_while_recording({1}, 1, shared.get(), out.get()));

    // Changes within the first and the second pair: the third agrees.
    EXPECT_TRUE(snapshot_while_recording({1, 3}, 3, shared.get(), out.get()));
    // Four records in all: one from each of the first two calls and two from this one. The fourth
    // is stored at samples[3] with rtt 1003, written after copy 3.
    EXPECT_EQ(out->probes, 4u);
    EXPECT_EQ(out->samples[3].rtt, 1003);
    // This call adds two more records, and with only two attempts both pairs differ, so the copy
    // is refused.
    EXPECT_FALSE(snapshot_while_recording({1, 3}, 2, shared.get(), out.get()));
}

// The daemon pre-empted between counting a sample and growing its window:
// both copies agree on a half-done record. The reader pauses and looks
// again; once the record is done the block is taken. A block that stays so
// with its daemon gone is taken as it was left.
int copies_until_done = 0;

// Completes the half-done record by growing window_probes just after copy number
// copies_until_done; with 0 that never happens, since copies starts counting at 1.
void copy_then_finish_the_record(LinkStats* to, const volatile LinkStats* from)
{
    copy_block(to, from);
    if (++copies == copies_until_done)
        ++written_block->window_probes;
}

TEST(Snapshot, AHalfDoneRecordIsReadAgainUntilItIsDone)
{
    auto shared = std::make_unique<LinkStats>();
    link_stats_reset(shared.get());
    for (int32_t i = 0; i < 4; ++i)
        link_stats_record(shared.get(), 1796693000 + i, 1000 + i, 10);
    // Probes, sample count and the fifth sample are advanced by hand, but window_probes is not,
    // which leaves a record half done.
    ++shared->probes;
    ++shared->sample_count;
    shared->samples[4] = {1796693004, -1, -1};
    auto out = std::make_unique<LinkStats>();
    auto scratch = std::make_unique<LinkStats>();
    written_block = shared.get();
    copies = 0;
    // Copies 1 and 2 both see the half-done record and agree on it, so the reader tries again.
    // Copies 3 and 4 see it finished, which gives the four copies and window_probes 5 expected
    // below.
    copies_until_done = 2;     // done just after the first pair: the second sees it so
    EXPECT_TRUE(snapshot_block(shared.get(), out.get(), scratch.get(), 10, true, 3, copy_then_finish_the_record));
    EXPECT_EQ(copies, 4);
    EXPECT_EQ(out->window_probes, 5u);

    // Puts the block back into its half-done state for the two refusal and acceptance cases that
    // follow.
    --shared->window_probes;
    copies = 0;
    copies_until_done = 0;     // never done
    EXPECT_FALSE(snapshot_block(shared.get(), out.get(), scratch.get(), 10, true, 3, copy_then_finish_the_record));
    // With the flag false, a half-done block on which copies agree is returned as it stands,
    // window_probes 4, instead of being retried until the attempts run out.
    EXPECT_TRUE(snapshot_block(shared.get(), out.get(), scratch.get(), 10, false, 3, copy_then_finish_the_record));
    EXPECT_EQ(out->window_probes, 4u);
}

} // namespace
