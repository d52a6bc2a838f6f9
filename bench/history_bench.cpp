// The line's past: what a steady cycle adds, what closing a minute, an hour
// and a day costs, and how long the readers take to give 48 hours of
// minutes; the history's size.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "availability/history.h"
#include "tolvinstat/format/report.h"

namespace {

constexpr uint64_t SECOND = 1000000000u;
// Midnight UTC, a Monday.
constexpr time_t START = 1796947200;

struct Clock {
    time_t wall = START;
    uint64_t nsec = 1000 * SECOND;
    void pass(uint64_t seconds) { wall += time_t(seconds); nsec += seconds * SECOND; }
};

std::string open_history(Clock& clock)
{
    const std::string path = "/tmp/tolvin-bench-history-" + std::to_string(getpid());
    history_open(path.c_str(), "", 3600, clock.wall, clock.nsec);
    return path;
}

// One cycle of a second: a sample answered in 20 to 30 ms.
void cycle(Clock& clock, uint32_t k)
{
    clock.pass(1);
    history_sample(int32_t(20000 + (k * 7919) % 10000), int32_t((k * 104729) % 3000));
    history_cycle(0, clock.wall, clock.nsec);
}

// A cycle within a minute.
void BM_HistorySteadyCycle(benchmark::State& state)
{
    Clock clock;
    const std::string path = open_history(clock);
    uint32_t k = 0;
    for (auto _ : state) {
        if ((clock.wall + 1) % 60 == 0) {       // the minute's end, outside the timing
            state.PauseTiming();
            cycle(clock, k++);
            state.ResumeTiming();
        }
        cycle(clock, k++);
    }
    history_close();
    unlink(path.c_str());
}
BENCHMARK(BM_HistorySteadyCycle);

// The cycle that closes a row of each kind (and those inside it).
void BM_HistoryClose(benchmark::State& state)
{
    const uint64_t period = uint64_t(state.range(0));
    Clock clock;
    const std::string path = open_history(clock);
    uint32_t k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        while (uint64_t(clock.wall + 1) % period != 0)
            cycle(clock, k++);
        state.ResumeTiming();
        cycle(clock, k++);
    }
    history_close();
    unlink(path.c_str());
}
BENCHMARK(BM_HistoryClose)->Arg(60)->Arg(3600)->Arg(86400)->Iterations(20);

// 48 hours of minutes as tolvinstat --history minute --json writes them
// (what ubus call tolvin history answers), from a full history.
void BM_HistoryMinutesJson(benchmark::State& state)
{
    Clock clock;
    const std::string path = open_history(clock);
    for (uint32_t k = 0; k < 3 * 86400; ++k)
        cycle(clock, k);
    static HistoryFile copy;
    static char text[512 * 1024];
    size_t length = 0;
    for (auto _ : state) {
        history_read(path.c_str(), &copy);
        FILE* out = fmemopen(text, sizeof text, "w");
        report_history(out, copy, HISTORY_MINUTE, HISTORY_CAPACITY[HISTORY_MINUTE], true, 0);
        length = size_t(ftell(out));
        fclose(out);
    }
    state.counters["bytes"] = double(length);
    state.counters["history_bytes"] = double(sizeof(HistoryFile));
    history_close();
    unlink(path.c_str());
}
BENCHMARK(BM_HistoryMinutesJson)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
