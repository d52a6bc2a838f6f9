/*
 * Runs the daemon's probe cycles and turns each into a sample, a failure streak and a verdict for
 * the line state machine. monitor_begin must come first: it stores the statistics block, parses
 * the host list and resets the streak and clocks that every later call reads. Each monitor_iterate
 * skips probing while the daily window is closed; otherwise it runs monitor_cycle, feeds
 * availability and history, then sleeps. monitor_cycle probes every listed host at once, or else
 * the current address with one fail-over to the other. monitor_rest finishes a sleep that a held
 * signal cut short, and monitor_settings_changed redoes only what changed.
 */
#include "core/monitor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <syslog.h>
#include <utility>

#include "availability/availability.h"
#include "availability/history.h"
#include "host/host.h"
#include "core/line_state.h"
#include "core/quality.h"
#include "probe/hosts.h"
#include "probe/probe.h"
#include "stats/host_stats.h"

namespace {

constexpr uint64_t NSEC_PER_SECOND = 1000000000u;

MonitorState state = {};
// Taken before any probe, so a streak's monotonic start is when its first failing cycle began, not
// when its probes gave up.
uint64_t cycle_start_nsec;       // when the cycle began (monotonic)

// With MOD_TOLVIN_HOSTS: the hosts, how many must answer, and as texts
// between blanks all of them and those that answered the newest cycle.
HostList hosts;
uint32_t reliability;
char hosts_probed[HOSTS_MAX * HOST_NAME_BYTES];
char hosts_answered[HOSTS_MAX * HOST_NAME_BYTES];

void record(const ModuleSettings& settings, time_t when, int32_t rtt_usec)
{
    // Every cycle outcome, a round trip or LINK_RTT_NONE, goes to the shared block, the host
    // statistics and the history alike, so all three count the same cycles.
    link_stats_record(state.stats, int32_t(when), rtt_usec, settings.short_term);
    host_stats_record(rtt_usec);
    // The jitter passed on is read from the block's last sample after link_stats_record has
    // written it.
    history_sample(rtt_usec, state.stats->samples[state.stats->sample_count - 1].jitter);
    if (settings.degr_check != 0)
        quality_record(rtt_usec);
}

// What the line state machine decides on.
LineFacts facts(const ModuleSettings& settings)
{
    // With a host list, the target text is every probed host plus those that answered. Without
    // one, it is the single address probed last (after a fail-over, the other one) and no answered
    // list.
    if (hosts.count > 0)
        return {state.failure_streak, state.last_success_time, state.last_success_nsec, state.monitor_start_nsec,
                hosts_probed, hosts_answered, state.streak_start_time, state.streak_start_nsec};
    return {state.failure_streak, state.last_success_time, state.last_success_nsec, state.monitor_start_nsec,
            settings.address[state.last_target], nullptr, state.streak_start_time, state.streak_start_nsec};
}

// One more failed cycle, begun at `now`: the streak's first is noted.
void failed_once(time_t now)
{
    state.failure_streak += 1;
    // Only the first failure of a streak stamps its start, so later failures leave the wall time
    // and cycle_start_nsec of that first cycle in place.
    if (state.failure_streak == 1) {
        state.streak_start_time = now;
        state.streak_start_nsec = cycle_start_nsec;
    }
}

// A cycle answered (by its first probe, or by enough hosts): the streak
// ends, its sample is recorded and, with MOD_TOLVIN_LOGALL, told; the
// success is noted on both clocks before the line state machine hears of it.
__attribute__((format(printf, 4, 5))) void succeeded(const ModuleSettings& settings, time_t now, int32_t rtt_usec,
                                                     const char* format, ...)
{
    state.failure_streak = 0;
    record(settings, now, rtt_usec);
    if (settings.log_all) {
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        host_log(LOG_INFO, "%s", text);
    }
    state.last_success_time = host_time();
    state.last_success_nsec = host_monotonic_nsec();
    // The state machine hears of the success only after the streak, the sample and both success
    // times are set, so facts describe this cycle.
    on_probe_success(settings, facts(settings));
}

// Appends `name`, with one blank before it unless the text is empty; snprintf stops at the array's
// end, so an overlong list is cut short.
void join(char (&text)[HOSTS_MAX * HOST_NAME_BYTES], const char* name)
{
    const size_t used = strlen(text);
    snprintf(text + used, sizeof text - used, "%s%s", used > 0 ? " " : "", name);
}

// A cycle of every host at once: answered when `reliability` of them
// answered, its sample then the lower median of their round-trip times.
int hosts_cycle(const ModuleSettings& settings, time_t now)
{
    HostReply replies[HOSTS_MAX];
    // One call probes all hosts with the first address's size and wait. Only a fatal result ends
    // the cycle with -1; otherwise `replies` is filled index by index with the list.
    if (hosts_probe(hosts, settings.size[0], probe_wait_seconds(settings, 0), replies) == PROBE_FATAL)
        return -1;
    HostOutcome outcomes[HOSTS_MAX];
    int32_t rtts[HOSTS_MAX];
    uint32_t answered = 0;
    hosts_answered[0] = '\0';
    for (uint32_t i = 0; i < hosts.count; ++i) {
        const sockaddr_storage& address = hosts_address(i);
        const bool v4 = address.ss_family == AF_INET, v6 = address.ss_family == AF_INET6;
        const uint8_t* bytes = v4 ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                             : v6 ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)
                                  : nullptr;
        outcomes[i] = {replies[i].answered, replies[i].rtt_usec, v4 ? 4u : v6 ? 6u : 0u, bytes};
        if (replies[i].answered) {
            rtts[answered++] = int32_t(replies[i].rtt_usec);
            join(hosts_answered, hosts.names[i]);
        }
    }
    host_stats_cycle(outcomes, answered, now);
    if (answered >= reliability) {
        for (uint32_t i = 1; i < answered; ++i)      // at most 8: in place, by insertion
            for (uint32_t j = i; j > 0 && rtts[j - 1] > rtts[j]; --j)
                std::swap(rtts[j - 1], rtts[j]);
        // Lower median: four answers sorted as 10, 12, 30 and 90 ms give index (4-1)/2 = 1, which
        // is 12 ms. Three answers give the middle one, and one answer gives its own.
        const int32_t rtt_usec = rtts[(answered - 1) / 2];
        succeeded(settings, now, rtt_usec, "Ping to %u hosts: %u answered, successful with response in %.1f ms",
                  hosts.count, answered, rtt_usec * 0.001);
        return 0;
    }
    // Too few hosts answered: one more failure of the streak, recorded with no round trip, before
    // the state machine hears of it.
    failed_once(now);
    record(settings, now, LINK_RTT_NONE);
    if (settings.log_all)
        host_log(LOG_INFO, "Ping to %u hosts: %u answered, %u needed: failed (occurrence %u in a series)",
                 hosts.count, answered, reliability, state.failure_streak);
    on_probe_failure(settings, facts(settings));
    return 0;
}

ProbeResult probe(const ModuleSettings& settings, uint32_t target, uint32_t* rtt_usec)
{
    return echo_probe(settings.address[target], settings.size[target],
                      probe_wait_seconds(settings, target), rtt_usec);
}

} // namespace

const MonitorState& monitor_state()
{
    return state;
}

bool monitor_settings_usable(const ModuleSettings& settings)
{
    // Parsed into a list of its own, so the hosts the loop probes are untouched. An empty setting
    // (given 0) passes; only a list whose every entry was refused fails.
    static HostList list;
    host_list_parse(settings.hosts, &list);
    for (uint32_t i = 0; i < list.left_out; ++i)
        host_log(LOG_ERR, "can not probe host \"%.*s\" of MOD_TOLVIN_HOSTS: %s; left out",
                 int(list.refused[i].length), settings.hosts + list.refused[i].at, list.refused[i].reason);
    if (list.given > 0 && list.count == 0) {
        host_log(LOG_ERR, "MOD_TOLVIN_HOSTS names no host tolvind can probe");
        return false;
    }
    return true;
}

void monitor_begin(const ModuleSettings& settings, LinkStats* stats, time_t now, const char* host_stats_path)
{
    state.stats = stats;
    host_list_parse(settings.hosts, &hosts);
    reliability = host_list_reliability(settings, hosts);
    hosts_probed[0] = '\0';
    for (uint32_t i = 0; i < hosts.count; ++i)
        join(hosts_probed, hosts.names[i]);
    if (hosts.given > HOSTS_MAX)
        host_log(LOG_NOTICE, "MOD_TOLVIN_HOSTS names %u hosts: probing the first %u", hosts.given, HOSTS_MAX);
    if (host_stats_path != nullptr)
        host_stats_publish(host_stats_path, &hosts, reliability, settings.short_term);
    window_init(state.window, parse_time_of_day(settings.start_time),
                parse_time_of_day(settings.stop_time), now);
    state.failure_streak = 0;
    state.last_success_time = 0;
    state.last_success_nsec = 0;
    state.monitor_start_nsec = host_monotonic_nsec();
    state.current_target = 0;
    state.last_target = 0;
    line_state_reset();
}

int monitor_cycle(const ModuleSettings& settings, time_t now)
{
    cycle_start_nsec = host_monotonic_nsec();
    if (hosts.count > 0)
        return hosts_cycle(settings, now);
    const uint32_t target = state.current_target;
    // last_target names the address that facts report; it moves to the other address if the
    // fail-over below runs.
    state.last_target = target;
    uint32_t rtt_usec = 0;
    ProbeResult result = probe(settings, target, &rtt_usec);
    if (result == PROBE_FATAL)
        return -1;

    if (result == PROBE_REPLY) {
        succeeded(settings, now, int32_t(rtt_usec), "Ping to %s: successful with response in %.1f ms",
                  settings.address[target], rtt_usec * 0.001);
        return 0;
    }

    // The first probe's failure is stored as a sample before any fail-over, so a failed-over cycle
    // stores two samples.
    failed_once(now);
    record(settings, now, LINK_RTT_NONE);
    // After address 1 fails, the other is 0. After address 0 fails, it is 1 if that is set;
    // otherwise there is no fail-over and other stays target.
    uint32_t other = target;
    if (target == 1)
        other = 0;
    else if (settings.address[1][0] != '\0')
        other = 1;

    if (other == target) {
        if (settings.log_all)
            host_log(LOG_INFO, "Ping to %s: failed with no response (occurrence %u in a series)",
                     settings.address[target], state.failure_streak);
    } else {
        const time_t failover_time = host_time();
        state.last_target = other;
        ProbeResult second = probe(settings, other, &rtt_usec);
        if (second == PROBE_REPLY) {
            // The cycle does not count as failed, but the streak is not reset.
            state.failure_streak -= 1;
            record(settings, failover_time, int32_t(rtt_usec));
            if (settings.log_all)
                host_log(LOG_INFO,
                         "Ping to %s and %s: first failed with no response, but second was "
                         "successful with response in %.1f ms (together taken as successful)",
                         settings.address[target], settings.address[other], rtt_usec * 0.001);
        } else {
            // A fatal fail-over probe counts as no reply; the loop goes on.
            record(settings, failover_time, LINK_RTT_NONE);
            if (second == PROBE_NO_REPLY && settings.log_all)
                host_log(LOG_INFO,
                         "Ping to %s and %s: failed with no response (occurrence %u in a series)",
                         settings.address[target], settings.address[other], state.failure_streak);
        }
    }
    // Reached both when the fail-over probe replied and when it did not; the state machine gets
    // the streak as adjusted above.
    on_probe_failure(settings, facts(settings));
    // The next cycle starts with the address tried last, so after a fail-over the second address
    // stays first until it fails in turn.
    state.current_target = other;
    return 0;
}

namespace {

// The sleep after an iteration, which a held signal may cut short: the rest
// is kept for monitor_rest.
int sleep_seconds(uint64_t sleep_nsec)
{
    return host_sleep_or_signal(sleep_nsec, &state.sleep_left_nsec);
}

} // namespace

int monitor_iterate(const ModuleSettings& settings)
{
    time_t now = host_time();
    // While the window is closed no probe runs: the history is told of idle time, and the window
    // is checked again after one second.
    if (!window_check(state.window, now)) {
        history_idle(host_monotonic_nsec());
        return sleep_seconds(NSEC_PER_SECOND);
    }
    if (monitor_cycle(settings, now) < 0)
        return -1;
    if (settings.expose_avail != 0 || history_kept()) {
        const uint64_t now_nsec = host_monotonic_nsec();
        const time_t end = host_time();
        if (settings.expose_avail != 0) {
            availability_update(state.failure_streak, end, now_nsec);
            availability_keep_due(now_nsec);
        }
        history_cycle(state.failure_streak, end, now_nsec);
    }
    // The interval is the one for the next cycle's target, which a fail-over may just have
    // changed.
    return sleep_seconds(uint64_t(settings.interval[state.current_target]) * NSEC_PER_SECOND);
}

int monitor_rest(const ModuleSettings& settings)
{
    // Example: with 50 s left of a cut sleep and reloaded settings giving 30 s for the current
    // target, the loop sleeps 30 s.
    const uint64_t most_nsec = uint64_t(settings.interval[state.current_target]) * NSEC_PER_SECOND;
    return sleep_seconds(state.sleep_left_nsec < most_nsec ? state.sleep_left_nsec : most_nsec);
}

void monitor_settings_changed(const ModuleSettings& old, const ModuleSettings& settings)
{
    // The host list is rebuilt also when only short_term changes, since host_stats_relist takes
    // it; hosts_answered is emptied so no old names reach the state machine.
    if (strcmp(old.hosts, settings.hosts) != 0 || old.reliability != settings.reliability
        || old.short_term != settings.short_term) {
        host_list_parse(settings.hosts, &hosts);
        reliability = host_list_reliability(settings, hosts);
        hosts_probed[0] = hosts_answered[0] = '\0';
        for (uint32_t i = 0; i < hosts.count; ++i)
            join(hosts_probed, hosts.names[i]);
        host_stats_relist(&hosts, reliability, settings.short_term);
    }
    if (old.short_term != settings.short_term)
        link_stats_rewindow(state.stats, settings.short_term);
    if (strcmp(old.start_time, settings.start_time) != 0 || strcmp(old.stop_time, settings.stop_time) != 0)
        window_init(state.window, parse_time_of_day(settings.start_time), parse_time_of_day(settings.stop_time),
                    host_time());
    // Another pair of addresses: the cycles begin again with the first.
    if (strcmp(old.address[0], settings.address[0]) != 0 || strcmp(old.address[1], settings.address[1]) != 0)
        state.current_target = state.last_target = 0;
    line_state_settings_changed(settings);
}
