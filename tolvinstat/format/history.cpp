// The line's past: the outage journal and the rows as people read them
// (a table, CSV) and as programs do (JSON), and what the table, the page
// and JSON show of it beside the figures. Pure formatting.
#include <cinttypes>
#include <cstring>

#include "tolvinstat/format/report.h"

namespace {

// A row's time as --samples writes times: UTC, ISO 8601.
void utc_stamp(char (&text)[32], time_t when)
{
    tm utc;
    // UTC, so the stamp does not depend on the local time zone, unlike format_date.
    gmtime_r(&when, &utc);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
}

void json_value(FILE* out, int64_t value)
{
    // JSON writes a negative value, meaning no measurement, as null.
    if (value < 0)
        fputs("null", out);
    else
        fprintf(out, "%" PRId64, value);
}

} // namespace

const char* format_length(char (&text)[32], uint64_t seconds)
{
    // The two biggest units only, with the smaller one zero-padded. For example, 59 gives "59 s",
    // 125 gives "2 min 05 s", 3725 gives "1 h 02 min" and 90000 gives "1 d 01 h".
    if (seconds < 60)
        snprintf(text, sizeof text, "%" PRIu64 " s", seconds);
    else if (seconds < 3600)
        snprintf(text, sizeof text, "%" PRIu64 " min %02" PRIu64 " s", seconds / 60, seconds % 60);
    else if (seconds < 86400)
        snprintf(text, sizeof text, "%" PRIu64 " h %02" PRIu64 " min", seconds / 3600, seconds / 60 % 60);
    else
        snprintf(text, sizeof text, "%" PRIu64 " d %02" PRIu64 " h", seconds / 86400, seconds / 3600 % 24);
    return text;
}

void outage_row(const HistoryOutage& outage, OutageRow& row)
{
    format_date(row.start, outage.start);
    // An ongoing outage has no end yet; a closed one that ended when the daemon stopped is marked
    // " (stop)".
    if ((outage.flags & OUTAGE_ONGOING) != 0) {
        snprintf(row.end, sizeof row.end, "ongoing");
    } else {
        char end[32];
        format_date(end, outage.end);
        snprintf(row.end, sizeof row.end, "%s%s", end, (outage.flags & OUTAGE_CLOSED_AT_STOP) != 0 ? " (stop)" : "");
    }
    format_length(row.length, outage.seconds);
    // A kind outside OUTAGE_KINDS is shown under the name at index 0.
    row.kind = OUTAGE_KIND_NAMES[outage.kind < OUTAGE_KINDS ? outage.kind : 0];
    row.actions[0] = '\0';
    // Bits 0 to 2 of actions select names from OUTAGE_ACTION_NAMES, joined with ", ". No bits set
    // gives "-".
    for (int bit = 0; bit < 3; ++bit) {
        if ((outage.actions & (1 << bit)) == 0)
            continue;
        // Each name is appended after what is already there; snprintf truncates at the size of
        // row.actions.
        const size_t used = strlen(row.actions);
        snprintf(row.actions + used, sizeof row.actions - used, "%s%s", used > 0 ? ", " : "", OUTAGE_ACTION_NAMES[bit]);
    }
    if (row.actions[0] == '\0')
        snprintf(row.actions, sizeof row.actions, "-");
}

void report_outage_json(FILE* out, const HistoryOutage& outage)
{
    const bool ongoing = (outage.flags & OUTAGE_ONGOING) != 0;
    fprintf(out, "{\"kind\":\"%s\",\"start\":%u,\"end\":", OUTAGE_KIND_NAMES[outage.kind < OUTAGE_KINDS ? outage.kind : 0],
            outage.start);
    // An ongoing outage gets "end": null; seconds and start are written as stored.
    json_value(out, ongoing ? -1 : int64_t(outage.end));
    fprintf(out, ",\"seconds\":%u,\"actions\":[", outage.seconds);
    bool first = true;
    for (int bit = 0; bit < 3; ++bit) {
        if ((outage.actions & (1 << bit)) == 0)
            continue;
        fprintf(out, "%s\"%s\"", first ? "" : ",", OUTAGE_ACTION_NAMES[bit]);
        first = false;
    }
    fprintf(out, "],\"closed_at_stop\":%s}", (outage.flags & OUTAGE_CLOSED_AT_STOP) != 0 ? "true" : "false");
}

void report_outages(FILE* out, const HistoryFile& file, uint32_t count, bool json)
{
    // A request for more than the file keeps is clipped to what it has.
    if (count > file.outage_count)
        count = file.outage_count;
    if (json) {
        // JSON always gets an array, possibly empty, while the table says when there is nothing.
        fputc('[', out);
        for (uint32_t k = 0; k < count; ++k) {
            if (k > 0)
                fputc(',', out);
            report_outage_json(out, history_outage(file, k));
        }
        fputs("]\n", out);
        return;
    }
    if (count == 0) {
        fputs("no outages kept\n", out);
        return;
    }
    // The same column widths as report_table_history, so the two tables look alike.
    fprintf(out, "%-21s%-29s%-16s%-10s%s\n", "start", "end", "length", "kind", "done");
    for (uint32_t k = 0; k < count; ++k) {
        OutageRow row;
        outage_row(history_outage(file, k), row);
        fprintf(out, "%-21s%-29s%-16s%-10s%s\n", row.start, row.end, row.length, row.kind, row.actions);
    }
}

void report_history(FILE* out, const HistoryFile& file, int level, uint32_t count, bool json, int64_t after)
{
    const HistoryLevel& l = file.levels[level];
    if (count > l.count)
        count = l.count;
    // JSON names its columns once and then writes each row as an array. CSV has an extra loss
    // column that JSON leaves to the reader.
    if (json)
        fprintf(out, "{\"kind\":\"%s\",\"columns\":[\"time\",\"probes\",\"answered\",\"rtt_min_us\",\"rtt_median_us\","
                     "\"rtt_max_us\",\"jitter_us\",\"monitored_s\",\"available_s\"],\"rows\":[",
                HISTORY_LEVEL_NAMES[level]);
    else
        fputs("time,probes,answered,loss,rtt_min_us,rtt_median_us,rtt_max_us,jitter_us,monitored_s,available_s\n", out);
    bool first = true;
    // Rows are written from index count - 1 down to 0, and those starting before `after` are
    // skipped.
    for (uint32_t k = count; k-- > 0;) {
        const HistoryRow& row = history_row(file, level, k);
        if (int64_t(row.start) < after)
            continue;
        if (json) {
            fprintf(out, "%s[%u,%u,%u,", first ? "" : ",", row.start, row.probes, row.answered);
            json_value(out, row.rtt_min_usec);
            fputc(',', out);
            json_value(out, row.rtt_median_usec);
            fputc(',', out);
            json_value(out, row.rtt_max_usec);
            fputc(',', out);
            json_value(out, row.jitter_usec);
            fprintf(out, ",%u,%u]", row.monitored_seconds, row.available_seconds);
            first = false;
            continue;
        }
        // CSV fields stay empty where JSON would write null.
        char stamp[32], loss[16] = "", least[16] = "", median[16] = "", greatest[16] = "", jitter[16] = "";
        utc_stamp(stamp, row.start);
        // No probes means no loss figure, rather than a division by zero.
        if (row.probes > 0)
            snprintf(loss, sizeof loss, "%.2f", 100.0 * double(row.probes - row.answered) / double(row.probes));
        if (row.rtt_min_usec >= 0)
            snprintf(least, sizeof least, "%d", row.rtt_min_usec);
        if (row.rtt_median_usec >= 0)
            snprintf(median, sizeof median, "%d", row.rtt_median_usec);
        if (row.rtt_max_usec >= 0)
            snprintf(greatest, sizeof greatest, "%d", row.rtt_max_usec);
        if (row.jitter_usec >= 0)
            snprintf(jitter, sizeof jitter, "%d", row.jitter_usec);
        fprintf(out, "%s,%u,%u,%s,%s,%s,%s,%s,%u,%u\n", stamp, row.probes, row.answered, loss, least, median, greatest,
                jitter, row.monitored_seconds, row.available_seconds);
    }
    if (json)
        fputs("]}\n", out);
}

void report_outages_after(FILE* out, const HistoryFile& file, int64_t after)
{
    fputs("{\"kind\":\"outages\",\"outages\":[", out);
    bool first = true;
    for (uint32_t k = 0; k < file.outage_count; ++k) {
        const HistoryOutage& outage = history_outage(file, k);
        // An ongoing outage is always included; a closed one only if it ended at or after `after`.
        if ((outage.flags & OUTAGE_ONGOING) == 0 && int64_t(outage.end) < after)
            continue;
        if (!first)
            fputc(',', out);
        report_outage_json(out, outage);
        first = false;
    }
    fputs("]}\n", out);
}

void report_history_summary_json(FILE* out, const HistorySummary& history)
{
    // Begins with a comma, so the caller must already have written earlier members of an open JSON
    // object.
    fputs(",\"recent_outages\":[", out);
    for (uint32_t k = 0; k < history.recent_count; ++k) {
        if (k > 0)
            fputc(',', out);
        report_outage_json(out, history.recent[k]);
    }
    fputs("],\"availability_periods\":{", out);
    for (int p = 0; p < PERIODS; ++p) {
        const HistoryPeriod& period = history.periods[p];
        fprintf(out, "%s\"%s\":{\"monitored_seconds\":%" PRIu64 ",\"available_seconds\":%" PRIu64 ",\"percent\":",
                p == 0 ? "" : ",", PERIOD_NAMES[p], period.monitored_seconds, period.available_seconds);
        // A period with no monitored time gets "percent": null.
        if (period.monitored_seconds == 0)
            fputs("null}", out);
        else
            fprintf(out, "%.3f}", 100.0 * double(period.available_seconds) / double(period.monitored_seconds));
    }
    fputs("},\"availability_months\":[", out);
    for (uint32_t m = 0; m < history.month_count; ++m) {
        const HistoryPeriod& figures = history.months[m].figures;
        // Months come as YYYY-MM and are written in the order kept in history.months.
        fprintf(out, "%s{\"month\":\"%04d-%02d\",\"monitored_seconds\":%" PRIu64 ",\"available_seconds\":%" PRIu64
                     ",\"percent\":",
                m == 0 ? "" : ",", history.months[m].year, history.months[m].month, figures.monitored_seconds,
                figures.available_seconds);
        if (figures.monitored_seconds == 0)
            fputs("null}", out);
        else
            fprintf(out, "%.3f}", 100.0 * double(figures.available_seconds) / double(figures.monitored_seconds));
    }
    fputc(']', out);
}

void period_rows(const HistorySummary& history, char (&percents)[PERIODS][32])
{
    // Each period's available seconds as a share of its monitored seconds, or "no value" when
    // nothing was monitored.
    for (int p = 0; p < PERIODS; ++p)
        format_percent(percents[p], history.periods[p].available_seconds, history.periods[p].monitored_seconds);
}

void report_table_history(FILE* out, const HistorySummary& history)
{
    char percents[PERIODS][32];
    period_rows(history, percents);
    fprintf(out, "\navailable over the newest monitored\n");
    // Labels for the periods, in the order of history.periods.
    constexpr const char* NAMES[PERIODS] = {"24 h", "7 d", "30 d", "365 d"};
    for (int p = 0; p < PERIODS; ++p) {
        char monitored[32];
        fprintf(out, "%-14s%22s   (of %s)\n", NAMES[p], percents[p],
                format_duration(monitored, history.periods[p].monitored_seconds));
    }
    // The table shows at most the 5 newest outages and points to --outages for the rest.
    const uint32_t shown = history.recent_count < 5 ? history.recent_count : 5;
    if (shown == 0) {
        fputs("\nno outages kept\n", out);
        return;
    }
    fprintf(out, "\nnewest outages (tolvinstat --outages for more)\n");
    fprintf(out, "%-21s%-29s%-16s%-10s%s\n", "start", "end", "length", "kind", "done");
    for (uint32_t k = 0; k < shown; ++k) {
        OutageRow row;
        outage_row(history.recent[k], row);
        fprintf(out, "%-21s%-29s%-16s%-10s%s\n", row.start, row.end, row.length, row.kind, row.actions);
    }
}
