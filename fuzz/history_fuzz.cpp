// The readers of the line's past fed any file of the history's size: the
// input laid over an empty history behind its header. A file the check
// takes never makes a reader go out of bounds, whatever its counts, indexes,
// times and kinds; one it refuses is not read.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tolvinstat/format/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static HistoryFile file;
    static FILE* sink = fopen("/dev/null", "w");
    history_file_init(file, 1796947200);
    constexpr size_t HEADER = 16;                  // magic, version, byte order, size
    auto* bytes = reinterpret_cast<uint8_t*>(&file);
    memcpy(bytes + HEADER, data, size < sizeof file - HEADER ? size : sizeof file - HEADER);
    if (history_file_problem(&file, sizeof file, false) != nullptr)
        return 0;
    history_settle(file, data[0] % 2 == 0);
    static HistorySummary summary;
    history_summarize(file, &summary);
    report_history_summary_json(sink, summary);
    report_table_history(sink, summary);
    report_outages(sink, file, HISTORY_OUTAGES, true);
    report_outages(sink, file, HISTORY_OUTAGES, false);
    report_outages_after(sink, file, 1);
    for (int level = 0; level < HISTORY_LEVELS; ++level) {
        report_history(sink, file, level, HISTORY_CAPACITY[level], true, 0);
        report_history(sink, file, level, HISTORY_CAPACITY[level], false, int64_t(data[0]) << 24);
    }
    return 0;
}
