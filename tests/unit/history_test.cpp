// The line's past: rows counted as the ledger counts, across row boundaries
// and steps of the wall clock; medians of minutes, hours and days; the
// outage journal; what a reader refuses.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "availability/history.h"
#include "host/fake_host.h"
#include "temp_file.h"

namespace {

constexpr uint64_t SECOND = 1000000000u;
constexpr time_t MIDNIGHT = 1796947200;       // 2026-12-13 00:00:00 UTC

struct History : testing::Test {
    TempFile live{"tolvin-history"};
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        fake_host_reset(MIDNIGHT + 30);
        fake_host.monotonic_nsec = 5000 * SECOND;
        unlink(live.path.c_str());
        history_open(live.path.c_str(), "", 3600, fake_host.now, fake_host.monotonic_nsec);
    }
    void TearDown() override { history_close(); }
    // A cycle `seconds` after the one before on both clocks (the wall clock
    // stepped by `step` besides), answered in `rtt_usec` or not (-1).
    void cycle(uint64_t seconds, int32_t rtt_usec, uint32_t streak, time_t step = 0)
    {
        fake_host.now += time_t(seconds) + step;
        fake_host.monotonic_nsec += seconds * SECOND;
        history_sample(rtt_usec, -1);
        history_cycle(streak, fake_host.now, fake_host.monotonic_nsec);
    }
    static const HistoryRow& row(int level, uint32_t k) { return history_row(*history_file(), level, k); }
    static uint64_t sum(int level, uint32_t HistoryRow::*field)
    {
        uint64_t total = 0;
        for (uint32_t k = 0; k < history_file()->levels[level].count; ++k)
            total += row(level, k).*field;
        return total;
    }
};

TEST_F(History, SecondsSplitByTheWallClockAndCountedAsTheLedgerBanksThem)
{
    cycle(20, 100, 0);                  // 00:00:50, from the start (a new ledger)
    cycle(20, -1, 1);                   // 00:01:10: banked up to this failed cycle
    cycle(20, -1, 2);                   // 00:01:30: not available
    cycle(20, 300, 0);                  // 00:01:50: a period opens here
    cycle(20, 200, 0);                  // 00:02:10: available from 00:01:50
    ASSERT_EQ(history_file()->levels[HISTORY_MINUTE].count, 3u);
    EXPECT_EQ(row(HISTORY_MINUTE, 2).start, uint32_t(MIDNIGHT));
    EXPECT_EQ(row(HISTORY_MINUTE, 2).monitored_seconds, 30u);     // 00:00:30 to 00:01:00
    EXPECT_EQ(row(HISTORY_MINUTE, 2).available_seconds, 30u);
    EXPECT_EQ(row(HISTORY_MINUTE, 1).monitored_seconds, 60u);
    EXPECT_EQ(row(HISTORY_MINUTE, 1).available_seconds, 20u);     // to the failed cycle, and from 00:01:50
    EXPECT_EQ(row(HISTORY_MINUTE, 1).probes, 3u);
    EXPECT_EQ(row(HISTORY_MINUTE, 1).answered, 1u);
    EXPECT_EQ(row(HISTORY_MINUTE, 0).monitored_seconds, 10u);
    EXPECT_EQ(row(HISTORY_MINUTE, 0).available_seconds, 10u);
    // The hour and the day hold it all, their least and greatest exact.
    EXPECT_EQ(row(HISTORY_HOUR, 0).monitored_seconds, 100u);
    EXPECT_EQ(row(HISTORY_DAY, 0).available_seconds, 60u);
    EXPECT_EQ(row(HISTORY_DAY, 0).rtt_min_usec, 100);
    EXPECT_EQ(row(HISTORY_DAY, 0).rtt_max_usec, 300);

    // A step of a day back, then one of two days forward: rows open at the
    // new times, and only the seconds that passed are counted (those up to
    // a step in the row it left).
    cycle(5, 200, 0, -86400);
    cycle(5, 200, 0, 2 * 86400);
    EXPECT_EQ(row(HISTORY_MINUTE, 1).start, uint32_t(MIDNIGHT + 120 - 86400 + 5) / 60 * 60);
    EXPECT_EQ(row(HISTORY_MINUTE, 1).monitored_seconds, 10u);
    EXPECT_EQ(sum(HISTORY_MINUTE, &HistoryRow::monitored_seconds), 110u);
    EXPECT_EQ(sum(HISTORY_DAY, &HistoryRow::monitored_seconds), 110u);
    EXPECT_EQ(history_file()->levels[HISTORY_DAY].count, 3u);
    EXPECT_EQ(history_period(*history_file(), HISTORY_MINUTE, 100).available_seconds, 60u);   // 20 of the oldest 30
}

TEST_F(History, MediansOfAMinuteOfManyProbesOfAnHourAndOfADay)
{
    // 1200 answers in one minute, 1 to 1200 us, in a scattered order: the
    // kept half of a half still gives the median within a few ranks.
    for (uint32_t k = 0; k < 1200; ++k) {
        history_sample(int32_t(1 + (k * 7) % 1200), -1);
        if (k % 4 == 3)
            history_cycle(0, fake_host.now, fake_host.monotonic_nsec);
    }
    EXPECT_NEAR(row(HISTORY_MINUTE, 0).rtt_median_usec, 600, 4);
    // The next minutes: 100 answers of 5000 us each, then 10 of 9000 us.
    cycle(30, 5000, 0);
    for (int k = 1; k < 100; ++k)
        cycle(0, 5000, 0);
    cycle(60, 9000, 0);
    for (int k = 1; k < 10; ++k)
        cycle(0, 9000, 0);
    // Weighted by their answers, the hour's median is the first minute's.
    EXPECT_EQ(row(HISTORY_MINUTE, 0).rtt_median_usec, 9000);
    EXPECT_NEAR(row(HISTORY_HOUR, 0).rtt_median_usec, 600, 4);
    cycle(3600, 9000, 0);
    EXPECT_NEAR(row(HISTORY_HOUR, 1).rtt_median_usec, 600, 4);
    EXPECT_NEAR(row(HISTORY_DAY, 0).rtt_median_usec, 600, 4);
}

TEST_F(History, AFailedLineGoneOnToLostIsOneOutageAndAStopEndsIt)
{
    history_outage_open(OUTAGE_FAILED, fake_host.now + 1, fake_host.monotonic_nsec + SECOND);
    cycle(10, -1, 5);
    history_outage_lost(fake_host.now, fake_host.monotonic_nsec);
    history_outage_action(OUTAGE_RESTART);
    cycle(10, 100, 0);
    history_outage_end(fake_host.now, fake_host.monotonic_nsec);
    history_outage_action(OUTAGE_EVENT);
    const HistoryFile& file = *history_file();
    ASSERT_EQ(file.outage_count, 1u);
    const HistoryOutage& lost = history_outage(file, 0);
    EXPECT_EQ(lost.kind, OUTAGE_LOST);
    EXPECT_EQ(lost.seconds, 19u);
    EXPECT_EQ(lost.end - lost.start, 19u);
    EXPECT_EQ(lost.actions, OUTAGE_RESTART | OUTAGE_EVENT);
    EXPECT_EQ(lost.flags, 0);
    EXPECT_EQ(file.outages_total[OUTAGE_LOST], 1u);
    EXPECT_EQ(file.outage_seconds_total[OUTAGE_LOST], 19u);

    // Ongoing when the daemon ends without a word: the next start ends it
    // at the history's last update, marked as a stop's.
    history_outage_open(OUTAGE_DEGRADED, fake_host.now, fake_host.monotonic_nsec);
    cycle(7, 100, 0);
    const time_t last = fake_host.now;
    history_close();
    fake_host.now += 600;
    history_open(live.path.c_str(), "", 3600, fake_host.now, fake_host.monotonic_nsec);
    const HistoryOutage& degraded = history_outage(*history_file(), 0);
    EXPECT_EQ(history_file()->outage_count, 2u);
    EXPECT_EQ(degraded.flags, OUTAGE_CLOSED_AT_STOP);
    EXPECT_EQ(degraded.end, uint32_t(last));
    EXPECT_EQ(degraded.seconds, 7u);
}

TEST_F(History, FilesNoReaderTakes)
{
    static HistoryFile file;
    history_file_init(file, MIDNIGHT);
    EXPECT_EQ(history_file_problem(&file, sizeof file, false), nullptr);
    EXPECT_STREQ(history_file_problem(&file, sizeof file - 1, false), "it is truncated");
    EXPECT_STREQ(history_file_problem("not a history\n", 14, false), "it is of an unknown format");
    file.checksum = history_file_checksum(file);
    EXPECT_EQ(history_file_problem(&file, sizeof file, true), nullptr);
    file.days[5].probes = 1;                          // a copy changed after it was sealed
    EXPECT_STREQ(history_file_problem(&file, sizeof file, true), "it is damaged");
    file.checksum = 0;
    file.levels[HISTORY_DAY].count = 7;
    file.days[(file.levels[HISTORY_DAY].newest + HISTORY_CAPACITY[HISTORY_DAY] - 3) % HISTORY_CAPACITY[HISTORY_DAY]]
        .answered = 2;                                // more answered than probes
    EXPECT_STREQ(history_file_problem(&file, sizeof file, false), "it is damaged");
    file.version = HISTORY_VERSION + 1;
    EXPECT_STREQ(history_file_problem(&file, sizeof file, false), "it is of a newer version");

    char path[64];
    ASSERT_TRUE(history_copy_path(path, sizeof path, "/etc/tolvind/wan.availability"));
    EXPECT_STREQ(path, "/etc/tolvind/wan.history");
    ASSERT_TRUE(history_copy_path(path, sizeof path, "/etc/.availability"));
    EXPECT_STREQ(path, "/etc/.availability.history");
}

} // namespace
