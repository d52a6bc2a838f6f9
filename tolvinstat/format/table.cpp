// The table for people at the console.
#include <cinttypes>

#include "tolvinstat/format/report.h"

void report_table(FILE* out, const Snapshot& snapshot, const char* instance)
{
    const LinkStats& stats = snapshot.block;
    // Null when the snapshot holds no availability record, which leaves out the availability
    // section below.
    const AvailabilityRecord* availability = snapshot.has_availability ? &snapshot.availability : nullptr;
    char state[256];
    fprintf(out, "%s\n", format_line_state(state, snapshot, instance));
    // Stays empty for the default instance (an empty name), so its heading names no line.
    char line[32] = "";
    if (instance[0] != '\0')
        snprintf(line, sizeof line, " of line %s", instance);
    // The age and count need a newest sample; an empty ring gets the no-samples heading instead.
    if (newest_sample(stats) != nullptr)
        fprintf(out, "tolvind link statistics%s, newest sample %ld s ago (%u samples kept)\n\n", line,
                newest_age(stats, snapshot.now), samples_kept(stats));
    else
        fprintf(out, "tolvind link statistics%s: no samples yet\n\n", line);

    FigureRow rows[FIGURE_ROWS];
    char window_title[32];
    // Fills FIGURE_ROWS rows and the title of the window column, printed beside the since-start
    // column.
    figure_rows(snapshot, rows, window_title);
    fprintf(out, "%-14s%16s%18s\n", "", "since start", window_title);
    for (const FigureRow& row : rows)
        fprintf(out, "%-14s%16s%18s\n", row.name, row.start, row.window);
    HostRow hosts[HOSTS_MAX];
    char title[48];
    // Returns how many far-host rows were filled; with none, the host section and its heading are
    // left out.
    const uint32_t count = host_rows(snapshot, hosts, title);
    if (count > 0) {
        fprintf(out, "\n%-28s%-7s%7s%9s%13s%16s\n", title, "method", "probes", "replies", "newest", "window median");
        for (uint32_t i = 0; i < count; ++i)
            fprintf(out, "%-27s %-7s%7s%9s%13s%16s\n", hosts[i].name, hosts[i].method, hosts[i].probes, hosts[i].replies,
                    hosts[i].newest, hosts[i].median);
    }

    if (availability != nullptr) {
        char a[32], b[32], since[32];
        format_date(since, availability->start_time);
        fprintf(out, "\navailability since %s\n", since);
        fprintf(out, "%-14s%22s\n", "monitored", format_duration(a, availability->monitored));
        // Buffer `a` is reused for the percentage, as its duration was already printed on the line
        // above.
        fprintf(out, "%-14s%22s   (%s)\n", "available", format_duration(b, availability->available),
                format_percent(a, availability->available, availability->monitored));
    }
    // The history section comes last, only when snapshot_read summarized a history.
    if (snapshot.has_history)
        report_table_history(out, snapshot.history);
}

