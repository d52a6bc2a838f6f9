// tolvind: watches a line by echo probes and raises alarms when it fails.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "availability/availability.h"
#include "availability/history.h"
#include "host/host.h"
#include "alarm/runner.h"
#include "rules/instance.h"
#include "core/line_state.h"
#include "core/monitor.h"
#include "core/reload.h"
#include "core/reboot_hold.h"
#include "probe/line.h"
#include "rules/settings.h"
#include "stats/link_stats.h"

namespace {

ModuleSettings settings;
Instance instance;

[[noreturn]] void usage()
{
    puts("tolvind [-c]\n\nOptions:\n   -c   continue availability monitoring without outgate "
         "(use for tolvind restart)");
    exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    // SIGHUP (and, with the ledger's copy, SIGTERM and SIGINT) held back
    // from the start: taken between two cycles only.
    host_hold_signals(false);
    const char* instance_name = getenv(INSTANCE_VARIABLE);
    const bool instance_valid = instance_from_name(instance_name, instance);
    openlog(instance.log_ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    host_log(LOG_NOTICE, "started");
    (void)setsid();

    bool continuation = false;
    if (argc > 2)
        usage();
    if (argc == 2) {
        if (strcmp(argv[1], "-c") != 0)
            usage();
        continuation = true;
    }

    if (!instance_valid) {
        host_log(LOG_ERR, "can not use instance name \"%.64s\": 1 to 15 of a-z, 0-9, _ and -, "
                 "the first a letter or a digit", instance_name);
        exit(1);
    }
    char other[INSTANCE_NAME_MAX + 1];
    if (instance_key_clash(instance, SETTINGS_DIR, other, sizeof other)) {
        host_log(LOG_ERR, "can not use instance name \"%s\": its statistics segment would be that of "
                 "instance \"%s\"; rename one of them", instance.name, other);
        exit(1);
    }

    read_settings_from(instance.settings_path, settings);
    if (!monitor_settings_usable(settings))
        exit(1);
    settings_take(settings);
    reboot_hold_begin(settings.lost_reboot != 0 ? settings.reboot_hold : 0, instance.name);
    if (!probe_set_line(settings.iface, settings.source_address))
        exit(1);

    const time_t run_start = host_time();
    const uint64_t run_start_nsec = host_monotonic_nsec();
    if (settings.expose_avail != 0) {
        if (!availability_open(instance.availability_dir, instance.availability_path,
                               instance.name[0] != '\0' ? instance.availability_parent : nullptr))
            exit(1);
        // A boot emptied the live file, or left it older than the copy on
        // persistent storage: the counters go on from the copy.
        availability_keep(settings.avail_keep, avail_keep_seconds(settings), host_monotonic_nsec());
        if (settings.avail_keep[0] != '\0')
            availability_restore(settings.avail_keep);
        availability_begin(continuation, run_start, run_start_nsec);
    }
    settings_open_history(instance, settings, run_start, run_start_nsec, continuation);

    LinkStats* stats = link_stats_attach(instance.key_project);
    if (stats == nullptr) {
        host_log(LOG_ERR, "data allocation problem: %s", strerror(errno));
        exit(1);
    }
    link_stats_reset(stats);

    line_state_publish(instance.verdict_path, instance.name);
    monitor_begin(settings, stats, host_time(), instance.host_stats_path);
    for (;;) {
        int result = monitor_iterate(settings);
        // A signal taken between two cycles: the settings read again, or the
        // ledger written before the daemon ends by it.
        while (result > 0) {
            if (result != SIGHUP) {
                const time_t now = host_time();
                const uint64_t now_nsec = host_monotonic_nsec();
                availability_flush(monitor_state().failure_streak, now, now_nsec);
                history_stop(now, now_nsec, true);
                host_end_by_signal(result);
            }
            settings_reload(instance, settings);
            result = monitor_rest(settings);
        }
        if (result < 0)
            exit(1);
    }
}
