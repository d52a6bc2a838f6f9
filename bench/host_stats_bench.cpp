// The cost of publishing a cycle of several far hosts once their windows are
// full: each host's window figures, its median among them, are taken anew.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "stats/host_stats.h"

namespace {

void BM_HostCycleFullWindow(benchmark::State& state)
{
    const uint32_t hosts = uint32_t(state.range(0)), window = uint32_t(state.range(1));
    HostList list = {};
    for (uint32_t i = 0; i < hosts; ++i)
        snprintf(list.names[i], sizeof list.names[i], "192.0.2.%u", i + 1);
    list.count = list.given = hosts;
    const std::string path = "/tmp/tolvin-bench-hosts-" + std::to_string(getpid());
    host_stats_publish(path.c_str(), &list, 1, window);
    HostOutcome outcomes[HOSTS_MAX];
    uint32_t seed = 1;
    for (uint32_t cycle = 0; cycle <= window; ++cycle) {
        for (uint32_t i = 0; i < hosts; ++i) {
            seed = seed * 1103515245 + 12345;
            outcomes[i] = {seed % 10 != 0, 1000 + (seed >> 16) % 50000, 4, nullptr};
        }
        host_stats_cycle(outcomes, hosts, time_t(cycle));
    }
    for (auto _ : state)
        host_stats_cycle(outcomes, hosts, 0);
    unlink(path.c_str());
}
BENCHMARK(BM_HostCycleFullWindow)->Args({1, 100})->Args({4, 100})->Args({8, 100})->Args({8, 10000});

} // namespace

BENCHMARK_MAIN();
