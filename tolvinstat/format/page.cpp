// The status page for a person with a browser, a phone's included: one HTML
// document with its style inside and no script, a section per instance.
#include <cinttypes>

#include "tolvinstat/format/report.h"

namespace {

// Embedded in the <style> element of every page, so the page needs no other file; the answered,
// lost and stopped classes are the ones section, state, figures and history put on their elements.
constexpr const char* STYLE =
    "body{font-family:sans-serif;margin:0 auto;max-width:760px;padding:8px;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-bottom:.3em}"
    "table{border-collapse:collapse;width:100%;max-width:480px}"
    "th,td{padding:2px 6px;text-align:right;border-bottom:1px solid #eee}th:first-child{text-align:left}"
    ".answered{color:#060;font-weight:bold}.lost,.stopped{color:#b00;font-weight:bold}"
    "svg{width:100%;height:auto;display:block}footer{margin-top:1.5em;font-size:.9em}";

// A text of the settings or the server in HTML, an attribute's included.
void html_text(FILE* out, const char* text)
{
    // Escapes only the four characters that could end text or a double-quoted attribute; every
    // other byte, single quotes included, passes through. Attributes it fills must therefore be
    // quoted with double quotes, as every caller here does.
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '<')
            fputs("&lt;", out);
        else if (*c == '>')
            fputs("&gt;", out);
        else if (*c == '&')
            fputs("&amp;", out);
        else if (*c == '"')
            fputs("&quot;", out);
        else
            fputc(*c, out);
    }
}

// One row of the table: since start and in the window.
void row(FILE* out, const char* name, const char* figure, const char* start, const char* window)
{
    // Each cell carries its figure's name in data-figure, and the window cell gets a window_
    // prefix: figure "rtt_min" gives "rtt_min" and "window_rtt_min". The texts are written
    // unescaped.
    fprintf(out, "<tr><th>%s</th><td data-figure=\"%s\">%s</td><td data-figure=\"window_%s\">%s</td></tr>\n", name,
            figure, start, figure, window);
}

void figures(FILE* out, const Snapshot& snapshot)
{
    // figure_rows fills all FIGURE_ROWS entries and the window column's title, and the loop below
    // prints every one of them.
    FigureRow rows[FIGURE_ROWS];
    char window_title[32];
    figure_rows(snapshot, rows, window_title);
    fprintf(out, "<table>\n<tr><th></th><th>since start</th><th>%s</th></tr>\n", window_title);
    for (const FigureRow& r : rows)
        row(out, r.name, r.figure, r.start, r.window);
    fputs("</table>\n", out);
    HostRow hosts[HOSTS_MAX];
    char title[48];
    // host_rows returns how many hosts it filled and the first header's text; zero means the page
    // shows no host table.
    const uint32_t count = host_rows(snapshot, hosts, title);
    if (count == 0)
        return;
    fprintf(out, "<table class=\"hosts\">\n<tr><th>%s</th><th>method</th><th>probes</th><th>replies</th>"
            "<th>newest</th><th>window median</th></tr>\n", title);
    for (uint32_t i = 0; i < count; ++i) {
        // The name is escaped twice: once inside the data-host attribute and once as the row's
        // header cell.
        fputs("<tr data-host=\"", out);
        html_text(out, hosts[i].name);
        fputs("\"><th>", out);
        html_text(out, hosts[i].name);
        // Whether the newest-value cell gets the answered or the lost class is taken from the
        // snapshot's own host figures at the same index i.
        fprintf(out, "</th><td>%s</td><td>%s</td><td>%s</td><td class=\"%s\">%s</td><td>%s</td></tr>\n",
                hosts[i].method, hosts[i].probes, hosts[i].replies, snapshot.hosts.hosts[i].newest_rtt_usec >= 0 ? "answered" : "lost", hosts[i].newest,
                hosts[i].median);
    }
    fputs("</table>\n", out);
}

void state(FILE* out, const Snapshot& snapshot)
{
    const LinkStats& s = snapshot.block;
    const LinkSample* newest = newest_sample(s);
    // An empty ring gives one paragraph with data-state "empty" and no age.
    if (newest == nullptr) {
        fputs("<p class=\"state\" data-state=\"empty\">No samples yet.</p>\n", out);
    } else {
        // An rtt equal to LINK_RTT_NONE marks a probe that got no reply.
        const bool answered = newest->rtt != LINK_RTT_NONE;
        const time_t when = newest->timestamp;
        tm local;
        // The probe time is shown in the local zone of the machine making the page, with the
        // zone's abbreviation, e.g. "14:03:07 CET".
        localtime_r(&when, &local);
        char at[32];
        strftime(at, sizeof at, "%H:%M:%S %Z", &local);
        // The same word goes into the class, into data-state and into the sentence, so the styles
        // and any scraper agree on it.
        fprintf(out, "<p class=\"%s\" data-state=\"%s\">Newest probe %s, <span data-figure=\"age\">%ld</span> s "
                "ago (%s).</p>\n", answered ? "answered" : "lost", answered ? "answered" : "lost",
                answered ? "answered" : "lost", newest_age(s, snapshot.now), at);
    }
    // With no attachments, the figures above are still shown, followed by this note.
    if (snapshot.attachments == 0)
        fputs("<p class=\"stopped\">tolvind is not running: these are its last figures.</p>\n", out);
}

void availability(FILE* out, const AvailabilityRecord& a)
{
    char share[32], monitored[32], since[32];
    // format_date fills since before the fprintf. format_percent and format_duration fill their
    // buffers and return the text that is printed.
    format_date(since, a.start_time);
    fprintf(out, "<p>Available <span data-figure=\"availability\">%s</span> of %s monitored since %s.</p>\n",
            format_percent(share, a.available, a.monitored), format_duration(monitored, a.monitored), since);
}

// The newest periods' availability and outages.
void history(FILE* out, const HistorySummary& past)
{
    // period_rows writes one text per period in PERIOD_NAMES order, and the header cells name the
    // periods in that order.
    char percents[PERIODS][32];
    period_rows(past, percents);
    fputs("<table class=\"periods\">\n<tr><th>available over</th><th>24 h</th><th>7 d</th><th>30 d</th>"
          "<th>365 d</th></tr>\n<tr><th>of the monitored time</th>", out);
    for (int p = 0; p < PERIODS; ++p)
        fprintf(out, "<td data-figure=\"availability_%s\">%s</td>", PERIOD_NAMES[p], percents[p]);
    fputs("</tr>\n</table>\n", out);
    // When no outage is kept, a single paragraph replaces the table and keeps the same
    // data-figure, so a reader always finds "outages".
    if (past.recent_count == 0) {
        fputs("<p data-figure=\"outages\">No outages kept.</p>\n", out);
        return;
    }
    fputs("<table class=\"outages\" data-figure=\"outages\">\n<tr><th>outage</th><th>end</th><th>length</th>"
          "<th>kind</th><th>done</th></tr>\n", out);
    for (uint32_t k = 0; k < past.recent_count; ++k) {
        OutageRow row;
        // Each kept outage becomes a row of texts: start, end, length, kind and actions.
        outage_row(past.recent[k], row);
        fprintf(out, "<tr><th>%s</th><td>%s</td><td>%s</td><td class=\"lost\">%s</td><td>%s</td></tr>\n", row.start,
                row.end, row.length, row.kind, row.actions);
    }
    fputs("</table>\n", out);
}

void section(FILE* out, const ReportLine& line)
{
    // A section id is "line-" plus the name, or plain "line" for the unnamed instance.
    const Snapshot& snapshot = *line.snapshot;
    if (line.name[0] != '\0')
        fprintf(out, "<section id=\"line-%s\">\n<h2>Line %s</h2>\n", line.name, line.name);
    else
        fputs("<section id=\"line\">\n<h2>Line</h2>\n", out);
    fputs("<p>Probing ", out);
    // Names the host list when MOD_TOLVIN_HOSTS is set, and the first address otherwise.
    html_text(out, line.settings->hosts[0] != '\0' ? line.settings->hosts : line.settings->address[0]);
    fputs(".</p>\n", out);
    // A snapshot that could not be read shows only its problem, and closes its section early with
    // none of the figures.
    if (snapshot.status != SNAPSHOT_OK) {
        fprintf(out, "<p class=\"stopped\">%s</p>\n</section>\n", snapshot_problem(snapshot));
        return;
    }
    char verdict[256];
    // Only a working verdict that is not degraded gets the answered class; no verdict, failed,
    // lost or degraded all show as lost.
    const bool good = snapshot.has_verdict && snapshot.verdict.state == VERDICT_WORKING && !snapshot.verdict.degraded;
    fprintf(out, "<p class=\"%s\" data-figure=\"line_state\" data-state=\"%s\">", good ? "answered" : "lost",
            snapshot_line_state(snapshot));
    html_text(out, format_line_state(verdict, snapshot, line.name));
    fputs(".</p>\n", out);
    state(out, snapshot);
    figures(out, snapshot);
    if (snapshot.has_availability)
        availability(out, snapshot.availability);
    if (snapshot.has_history)
        history(out, snapshot.history);
    report_chart(out, snapshot.block);
    fputs("</section>\n", out);
}

} // namespace

// Writes the whole document: head and style, one section per line in array order, then a footer.
// base prefixes both links, so "/tolvin" gives "/tolvin/metrics", and an empty base gives
// "/metrics".
void report_page(FILE* out, const ReportLine* lines, size_t count, const char* base)
{
    fprintf(out, "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>tolvind</title><style>%s</style></head><body>\n<h1>tolvind</h1>\n", STYLE);
    for (size_t i = 0; i < count; ++i)
        section(out, lines[i]);
    fputs("<footer>For Prometheus: <a href=\"", out);
    html_text(out, base);
    fputs("/metrics\">metrics</a>. The chart alone: <a href=\"", out);
    html_text(out, base);
    fputs("/rtt.svg\">rtt.svg</a>.</footer>\n</body></html>\n", out);
}
