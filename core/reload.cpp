#include "core/reload.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <syslog.h>

#include "alarm/runner.h"
#include "availability/availability.h"
#include "availability/history.h"
#include "core/monitor.h"
#include "core/reboot_hold.h"
#include "host/host.h"
#include "probe/hosts.h"
#include "probe/line.h"
#include "probe/probe.h"
#include "rules/host_list.h"

namespace {

// Why a name the new settings probe does not resolve now; null when it does.
const char* unresolved(const char* name)
{
    addrinfo* list = nullptr;
    const int code = getaddrinfo(name, nullptr, nullptr, &list);
    if (code != 0)
        return gai_strerror(code);
    freeaddrinfo(list);
    return nullptr;
}

// The first address of `fresh` that is new and does not resolve, and why.
const char* new_address_unresolved(const ModuleSettings& old, const ModuleSettings& fresh, char (&name)[HOST_NAME_BYTES])
{
    static HostList before, after;
    host_list_parse(old.hosts, &before);
    host_list_parse(fresh.hosts, &after);
    for (uint32_t i = 0; i < after.count; ++i) {
        bool known = false;
        for (uint32_t j = 0; j < before.count && !known; ++j)
            known = strcmp(after.names[i], before.names[j]) == 0;
        host_list_host(after, i, name);
        const char* why = known ? nullptr : unresolved(name);
        if (why != nullptr)
            return why;
    }
    for (int t = 0; t < 2 && after.given == 0; ++t) {
        if (fresh.address[t][0] == '\0' || strcmp(fresh.address[t], old.address[t]) == 0)
            continue;
        snprintf(name, sizeof name, "%s", fresh.address[t]);
        if (const char* why = unresolved(name))
            return why;
    }
    return nullptr;
}

// Whether a copy is kept on persistent storage, of the ledger or the
// history: a stop then writes it before the daemon ends.
bool keeps_copy(const ModuleSettings& settings)
{
    return (settings.expose_avail != 0 || settings.history != 0) && settings.avail_keep[0] != '\0';
}

// The history's copy beside the ledger's, "" none.
const char* history_copy(const ModuleSettings& settings)
{
    static char path[320];
    if (settings.avail_keep[0] == '\0' || !history_copy_path(path, sizeof path, settings.avail_keep))
        path[0] = '\0';
    return path;
}

void refused(const char* path, const char* reason)
{
    host_log(LOG_ERR, "settings read again from %s not applied: %s; the settings in force stay", path, reason);
}

} // namespace

void settings_open_history(const Instance& instance, const ModuleSettings& settings, time_t now, uint64_t now_nsec,
                           bool continuation)
{
    if (settings.history == 0)
        return;
    // The ledger's accounting: a new one counts from the start.
    const HistoryStart start = continuation ? HISTORY_CONTINUED
                             : settings.expose_avail == 0 || availability_record().elapsed == 0 ? HISTORY_FROM_START
                                                                                                : HISTORY_FROM_FIRST_SUCCESS;
    history_open(instance.history_path, history_copy(settings), avail_keep_seconds(settings), now, now_nsec, start);
}

void settings_take(const ModuleSettings& settings)
{
    run_program_limit(settings.command_timeout);
    host_hold_signals(keeps_copy(settings));
}

void settings_reload(const Instance& instance, ModuleSettings& settings)
{
    const char* path = instance.settings_path;
    ModuleSettings fresh;
    if (!read_settings_from(path, fresh)) {
        const int error = errno;
        settings_release(fresh);
        char reason[128];
        snprintf(reason, sizeof reason, "can not read it: %s", strerror(error));
        refused(path, reason);
        return;
    }
    // Checked as at start: the hosts, the line, and what can fail only now:
    // a new address that does not resolve, a line no socket can be bound to.
    char reason[HOST_NAME_BYTES + 128], name[HOST_NAME_BYTES];
    reason[0] = '\0';
    if (!monitor_settings_usable(fresh)) {
        snprintf(reason, sizeof reason, "MOD_TOLVIN_HOSTS names no host tolvind can probe");
    } else if ((strcmp(fresh.iface, settings.iface) != 0 || strcmp(fresh.source_address, settings.source_address) != 0)) {
        if (const int error = probe_line_usable(fresh.iface, fresh.source_address))
            snprintf(reason, sizeof reason, "can not bind a socket to interface \"%s\", source address \"%s\": %s",
                     fresh.iface, fresh.source_address, strerror(error));
    }
    if (reason[0] == '\0') {
        if (const char* why = new_address_unresolved(settings, fresh, name))
            snprintf(reason, sizeof reason, "address %s does not resolve: %s", name, why);
    }
    // A ledger kept from now on is opened as a start opens it.
    const bool opens = settings.expose_avail == 0 && fresh.expose_avail != 0;
    if (reason[0] == '\0' && opens
        && !availability_open(instance.availability_dir, instance.availability_path,
                              instance.name[0] != '\0' ? instance.availability_parent : nullptr))
        snprintf(reason, sizeof reason, "can not open %s", instance.availability_path);
    if (reason[0] != '\0') {
        settings_release(fresh);
        refused(path, reason);
        return;
    }

    const ModuleSettings old = settings;
    settings = fresh;
    const uint64_t now_nsec = host_monotonic_nsec();
    const uint32_t streak = monitor_state().failure_streak;
    if (old.expose_avail != 0 && settings.expose_avail == 0) {
        // Closed as a stop closes it: with a copy, the live file and the copy written.
        availability_flush(streak, host_time(), now_nsec);
        availability_close();
    }
    if (strcmp(old.avail_keep, settings.avail_keep) != 0 || avail_keep_seconds(old) != avail_keep_seconds(settings)
        || old.expose_avail != settings.expose_avail)
        availability_keep(settings.expose_avail != 0 ? settings.avail_keep : "", avail_keep_seconds(settings),
                          now_nsec);
    if (opens) {
        if (settings.expose_avail != 0 && settings.avail_keep[0] != '\0')
            availability_restore(settings.avail_keep);
        availability_begin(false, host_time(), now_nsec);
    }
    // The history: kept from now on, no longer kept (written as a stop
    // writes it), or its copy elsewhere.
    if (old.history != 0 && settings.history == 0) {
        history_stop(host_time(), now_nsec, true);
        history_close();
    } else if (old.history == 0 && settings.history != 0) {
        settings_open_history(instance, settings, host_time(), now_nsec);
    } else if (strcmp(old.avail_keep, settings.avail_keep) != 0 || avail_keep_seconds(old) != avail_keep_seconds(settings)) {
        history_keep(history_copy(settings), avail_keep_seconds(settings), now_nsec);
    }
    settings_take(settings);
    reboot_hold_set(settings.lost_reboot != 0 ? settings.reboot_hold : 0);
    // Every socket made anew, bound to the line as it is now (a device made
    // anew under its name is another device), every name resolved anew.
    probe_set_line(settings.iface, settings.source_address);
    probe_session_close();
    hosts_forget();
    monitor_settings_changed(old, settings);
    const uint32_t changed = settings_differences(old, settings);
    host_log(LOG_NOTICE, "settings read again from %s: %u setting%s changed", path, changed, changed == 1 ? "" : "s");
    ModuleSettings released = old;
    settings_release(released);
}
