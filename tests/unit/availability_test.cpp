/*
 * Tests availability bookkeeping at two levels: the pure step functions availability_setup and
 * availability_account, driven through Ledger with chosen wall and monotonic times, and the
 * file-backed availability_open, availability_begin and availability_update working on a real file
 * under a temporary directory. The record keeps a start time and elapsed, monitored and available
 * seconds. Elapsed follows the wall clock, while monitored and available grow by monotonic time. A
 * streak of 0 is a successful cycle: a rise from 0 banks the open period as available, and a
 * return to 0 opens a new one. The file tests read the clock and the log of fake_host, which SetUp
 * resets.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "availability/availability.h"
#include "host/fake_host.h"

namespace {

// Wall-clock start of every test; FirstStartCreatesDirectoryAndFile expects it written back as the
// record's start time.
constexpr time_t T0 = 1800000000;

// The monotonic clock keeps pace with the wall clock unless a test steps the
// latter (`wall_step`), as NTP does.
struct Ledger {
    AvailabilityRecord record{};
    AvailabilityRun run{};
    long wall_step = 0;
    // Maps a wall time to nanoseconds of a monotonic clock that reads 5000 s at T0, so T0 + 30
    // gives 5030000000000. It ignores wall_step, which is how a test moves only the wall clock.
    static uint64_t monotonic(time_t now) { return uint64_t(now - T0 + 5000) * 1000000000u; }
    void begin(bool continuation, time_t now)
    {
        availability_setup(record, run, continuation, now + wall_step, monotonic(now));
    }
    void update(uint32_t streak, time_t now)
    {
        availability_account(record, run, streak, now + wall_step, monotonic(now));
    }
};

TEST(AvailabilityAccounting, FreshRecordFirstSuccessCountsFromStart)
{
    Ledger l;
    l.begin(false, T0);
    EXPECT_EQ(l.record.start_time, T0);
    // A fresh record's period is open from begin, so the first success counts all 30 s as
    // available.
    l.update(0, T0 + 30);
    EXPECT_EQ(l.record.available, 30u);
    EXPECT_EQ(l.record.monitored, 30u);
    EXPECT_EQ(l.record.elapsed, 30u);
    l.update(0, T0 + 90);
    EXPECT_EQ(l.record.available, 90u);
}

TEST(AvailabilityAccounting, OutageBanksThePeriodAndRecoveryOpensANewOne)
{
    Ledger l;
    l.begin(false, T0);
    l.update(0, T0 + 10);
    l.update(1, T0 + 20);                // outage: the period T0..T0+20 is banked
    EXPECT_EQ(l.record.available, 20u);
    EXPECT_FALSE(l.run.open);
    l.update(2, T0 + 40);
    EXPECT_EQ(l.record.available, 20u);
    EXPECT_EQ(l.record.monitored, 40u);
    l.update(0, T0 + 50);                // recovery: a period opens now
    EXPECT_EQ(l.record.available, 20u);
    EXPECT_TRUE(l.run.open);
    l.update(0, T0 + 65);
    EXPECT_EQ(l.record.available, 35u);
    EXPECT_EQ(l.record.monitored, 65u);
}

TEST(AvailabilityAccounting, ACycleSavedByFailoverKeepsThePeriodClosed)
{
    Ledger l;
    l.begin(false, T0);
    l.update(0, T0 + 10);
    l.update(1, T0 + 20);
    l.update(1, T0 + 30);                // saved by the fail-over probe: streak stays 1
    EXPECT_EQ(l.record.available, 20u);
    EXPECT_FALSE(l.run.open);
}

TEST(AvailabilityAccounting, RestartWithoutContinuationSkipsTheGap)
{
    Ledger l;
    // Fields in order: start_time, elapsed, monitored, available.
    l.record = {T0, 1000, 900, 800};
    l.begin(false, T0 + 5000);           // down for 4000 s
    // Monitored counts from begin (900 + 10) and elapsed is wall time since start (5010).
    // Available stays 800 because without continuation no period is open before the first success.
    l.update(0, T0 + 5010);              // a period opens at this first success
    EXPECT_EQ(l.record.available, 800u);
    EXPECT_EQ(l.record.monitored, 910u);
    EXPECT_EQ(l.record.elapsed, 5010u);
    l.update(0, T0 + 5030);
    EXPECT_EQ(l.record.available, 820u);
    EXPECT_EQ(l.record.monitored, 930u);
}

TEST(AvailabilityAccounting, RestartWithContinuationCountsTheGap)
{
    Ledger l;
    l.record = {T0, 1000, 900, 800};
    l.begin(true, T0 + 5000);            // the last write was at T0 + 1000
    // With continuation, the gap runs from the last write (start + elapsed = T0 + 1000) to T0 +
    // 5010. Those 4010 s are added to both monitored and available.
    l.update(0, T0 + 5010);
    EXPECT_EQ(l.record.available, 800u + 4010u);
    EXPECT_EQ(l.record.monitored, 900u + 4010u);
}

TEST(AvailabilityAccounting, AFailedCycleRightAfterAContinuationStartBanksTheGap)
{
    Ledger l;
    l.record = {T0, 1000, 900, 800};
    l.begin(true, T0 + 1100);
    // The failure banks the gap from T0 + 1000 to T0 + 1110, that is 110 s, and closes the period.
    l.update(1, T0 + 1110);
    EXPECT_EQ(l.record.available, 800u + 110u);
    EXPECT_FALSE(l.run.open);
}

// NTP steps the wall clock a day forward, then two days back: the counters
// grow by the time that passed, the record's points in time follow the wall
// clock, and nothing wraps.
TEST(AvailabilityAccounting, WallClockStepsMoveOnlyThePointsInTime)
{
    Ledger l;
    l.begin(false, T0);
    l.update(0, T0 + 100);
    l.wall_step = 86400;
    l.update(0, T0 + 110);
    EXPECT_EQ(l.record.available, 110u);
    EXPECT_EQ(l.record.monitored, 110u);
    // Available and monitored follow the 110 s of monotonic time; elapsed follows the stepped wall
    // clock.
    EXPECT_EQ(l.record.elapsed, 86400u + 110u);
    l.update(1, T0 + 130);
    l.wall_step = -86400;
    // The outage banked 130 s, and this success reopens the period at T0 + 140, so T0 + 150 adds
    // 10 s.
    l.update(0, T0 + 140);
    l.update(0, T0 + 150);
    EXPECT_EQ(l.record.available, 140u);
    EXPECT_EQ(l.record.monitored, 150u);
    // The wall clock now reads before start_time, and elapsed comes out 0 instead of a negative or
    // wrapped number.
    EXPECT_EQ(l.record.elapsed, 0u);
    // A record from the future (start after now) counts no gap either.
    Ledger future;
    future.record = {T0 + 86400, 10, 10, 10};
    // start + elapsed lies after now, so no gap is added, yet the period opens at begin: 10 + 5
    // for both counters.
    future.begin(true, T0);
    future.update(0, T0 + 5);
    EXPECT_EQ(future.record.elapsed, 0u);
    EXPECT_EQ(future.record.monitored, 15u);
    EXPECT_EQ(future.record.available, 15u);
}

class AvailabilityFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp gives each test its own root. The directory under it is not created here, so
        // availability_open has to create it.
        char name[] = "/tmp/tolvin-avail-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        dir = root + "/tolvin";
        path = dir + "/availability.dat";
        fake_host_reset(T0);
    }
    void TearDown() override
    {
        // Innermost first, since rmdir removes only empty directories.
        unlink(path.c_str());
        rmdir(dir.c_str());
        rmdir(root.c_str());
    }
    std::string contents() const
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write(const std::string& text) const
    {
        // Creates the directory before writing; a failure because it already exists is ignored.
        mkdir(dir.c_str(), 0700);
        std::ofstream(path) << text;
    }
    std::string root, dir, path;
};

TEST_F(AvailabilityFile, FirstStartCreatesDirectoryAndFile)
{
    ASSERT_TRUE(availability_open(dir.c_str(), path.c_str()));
    // A new file is filled with four zero numbers at once, before any update.
    EXPECT_EQ(contents(), "0\n0\n0\n0\n");
    availability_begin(false, T0, 7000000000u);
    availability_update(0, T0 + 42, 49000000000u);
    // 7 s to 49 s on the monotonic clock is 42 s for each counter; elapsed is T0 + 42 minus the
    // start time T0.
    EXPECT_EQ(contents(), "1800000000\n42\n42\n42\n");
    EXPECT_TRUE(fake_host.log.empty());
}

TEST_F(AvailabilityFile, ReadsTheStoredNumbersAndRewritesInPlace)
{
    write("1700000000\n123456789\n99999\n88888\n");
    struct stat before;
    stat(path.c_str(), &before);
    ASSERT_TRUE(availability_open(dir.c_str(), path.c_str()));
    EXPECT_EQ(availability_record().monitored, 99999u);
    availability_begin(false, T0, 7000000000u);
    // Elapsed becomes T0 + 1 − 1700000000 = 100000001 and monitored grows by the 1 s of monotonic
    // time. Available stays 88888 because a failed cycle after a begin without continuation has no
    // open period.
    availability_update(1, T0 + 1, 8000000000u);
    // Shorter than before: cut to its own length; the same file (inode).
    EXPECT_EQ(contents(), "1700000000\n100000001\n100000\n88888\n");
    struct stat after;
    stat(path.c_str(), &after);
    // Same inode: the record is rewritten in the existing file, not replaced by a new one.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(AvailabilityFile, ShortRecordIsLoggedAndTheRestIsZero)
{
    write("1700000000\n77\n");
    ASSERT_TRUE(availability_open(dir.c_str(), path.c_str()));
    EXPECT_EQ(availability_record().start_time, 1700000000);
    EXPECT_EQ(availability_record().elapsed, 77u);
    EXPECT_EQ(availability_record().monitored, 0u);
    ASSERT_EQ(fake_host.log.size(), 1u);
    EXPECT_EQ(fake_host.log[0].priority, LOG_ERR);
    // rfind at position 0 tests that the message starts with this prefix; the reason after it is
    // not checked.
    EXPECT_EQ(fake_host.log[0].text.rfind("Can not read data about availability from \"" + path + "\": ", 0), 0u);
}

TEST_F(AvailabilityFile, ASecondHolderStopsAtTheLock)
{
    write("1\n2\n3\n4\n");
    FILE* other = fopen(path.c_str(), "r");
    // A second descriptor takes the exclusive flock first, so availability_open cannot lock the
    // file and fails.
    ASSERT_EQ(flock(fileno(other), LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(availability_open(dir.c_str(), path.c_str()));
    fclose(other);
    ASSERT_EQ(fake_host.log.size(), 1u);
    EXPECT_EQ(fake_host.log[0].text,
              "Can not get exclusive access to file \"" + path +
                  "\" (an instance alread running?): Resource temporarily unavailable");
}

TEST_F(AvailabilityFile, UncreatableDirectoryIsLoggedThenTheFileFails)
{
    std::string blocked = root + "/file-not-dir";
    // A regular file stands where a directory is needed, so every path under it fails with
    // ENOTDIR. Only the file's open failure is logged.
    std::ofstream(blocked) << "x";
    std::string inside = blocked + "/tolvin";
    std::string file = inside + "/availability.dat";
    EXPECT_FALSE(availability_open(inside.c_str(), file.c_str()));
    ASSERT_EQ(fake_host.log.size(), 1u);
    EXPECT_EQ(fake_host.log[0].text,
              "Can not open file \"" + file +
                  "\" with data about availability for reading/writing: Not a directory");
    unlink(blocked.c_str());

    fake_host.log.clear();
    std::string missing_parent = root + "/a/b";
    std::string missing_file = missing_parent + "/availability.dat";
    // With the parent root/a missing, creating the folder fails with ENOENT and so does creating
    // the file, giving two log lines.
    EXPECT_FALSE(availability_open(missing_parent.c_str(), missing_file.c_str()));
    ASSERT_EQ(fake_host.log.size(), 2u);
    EXPECT_EQ(fake_host.log[0].text, "Can not create folder \"" + missing_parent +
                                         "\" for data about availability: No such file or directory");
    EXPECT_EQ(fake_host.log[1].text, "Can not create file \"" + missing_file +
                                         "\" for data about availability: No such file or directory");
}

} // namespace
