// The settings record and the reader of the key=value settings file, which
// the daemon and tolvinstat both use; with the rules read off the record
// that both apply (the probe's wait, the probes judged). The file is read
// once at start-up; every field is filled, absent keys give 0 or "" (never a
// null pointer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "rules/layout.h"

inline constexpr size_t SETTINGS_LINE_BYTES = 16384;

struct ModuleSettings {
    uint32_t enabled;
    // Per-target settings, indexed by target: 0 first address, 1 second.
    const char* address[2];
    uint32_t interval[2];       // seconds
    uint32_t size[2];           // echo payload bytes
    const char* router_id;
    const char* start_time;     // "hh:mm", daily window start
    const char* stop_time;      // "hh:mm", daily window stop
    uint32_t log_all;
    uint32_t short_term;        // probes in the short-term statistics window
    uint32_t fail_check;
    uint32_t fail_num;
    uint32_t fail_time;         // seconds
    uint32_t fail_log;
    const char* fail_snmp;
    const char* fail_email[3];
    uint32_t lost_check;
    uint32_t lost_num;
    uint32_t lost_time;         // seconds
    uint32_t lost_log;
    const char* lost_snmp;
    const char* lost_email[3];
    const char* lost_sms[12];
    uint32_t lost_restart_iface;
    uint32_t lost_reboot;
    uint32_t reest_check;
    uint32_t reest_log;
    const char* reest_email[3];
    const char* reest_sms[12];
    uint32_t expose_avail;
    // The line both addresses are probed over: a device name (at most 15
    // bytes) and a numeric source address; "" for the routing table's choice.
    const char* iface;
    const char* source_address;
    // The service restarted when the line is lost ("/sbin/service NAME
    // restart"); "" or absent: "ppp".
    const char* restart_service;
    // The line's quality, judged while it works: degraded at or above a loss
    // (percent) or median round-trip time (ms) over the newest degr_num
    // probes, restored at or below the recovery thresholds held recov_time
    // seconds. 0 turns a threshold off; a recovery threshold of 0 means
    // below the degraded one.
    uint32_t degr_check;
    uint32_t degr_num;          // 0: 10
    uint32_t degr_loss;
    uint32_t degr_rtt;
    uint32_t recov_loss;
    uint32_t recov_rtt;
    uint32_t recov_time;        // seconds
    uint32_t degr_log;
    const char* degr_email[3];
    // A program run at every change of the line (state and quality); "" none.
    const char* event_command;
    // Seconds any program the daemon runs may take; 0: 60.
    uint32_t command_timeout;
    // The least seconds between two reboots for a lost line, across boots
    // and lines; 3600 where unset, 0 for no hold.
    uint32_t reboot_hold;
    // Far hosts probed all at once in every cycle instead of the two
    // addresses (rules/host_list.h), "" none; and how many must answer (1
    // where unset).
    const char* hosts;
    uint32_t reliability;
    // A copy of the availability file on persistent storage, "" none; and
    // the seconds between two of its writes (3600 where unset).
    const char* avail_keep;
    uint32_t avail_keep_interval;
    uint32_t history;                 // the line's past kept (1 where unset)
};

enum SettingKind { SETTING_UINT, SETTING_STRING };

struct SettingKey {
    const char* key;
    SettingKind kind;
    size_t offset;              // of the field in ModuleSettings
    uint32_t unset;             // a number's value where the key is absent or empty
};

inline constexpr size_t SETTINGS_KEY_COUNT = 82;

// A reboot for a lost line waits this long after the latest one where
// MOD_TOLVIN_REBOOTHOLD is unset: a PPP negotiation, a DSL sync and a
// modem's start after a boot all fit in it, and an outage that outlasts a
// reboot costs the router one a hour, not one every few minutes.
inline constexpr uint32_t REBOOT_HOLD_DEFAULT_SECONDS = 3600;
// Each further reboot of one outage waits twice the hold before it, up to this.
inline constexpr uint32_t REBOOT_HOLD_LONGEST_SECONDS = 86400;

// The service a lost line restarts when MOD_TOLVIN_RSTSERVICE is "".
inline constexpr const char* RESTART_SERVICE_DEFAULT = "ppp";

// A probe waits for its reply as long as the interval of its address
// (MOD_TOLVIN_PINGINT, MOD_TOLVIN_PINGINT2), but never more than 3 s.
inline constexpr uint32_t PROBE_WAIT_MAX_SECONDS = 3;

inline uint32_t probe_wait_seconds(const ModuleSettings& settings, uint32_t target)
{
    const uint32_t interval = settings.interval[target];
    return interval < PROBE_WAIT_MAX_SECONDS ? interval : PROBE_WAIT_MAX_SECONDS;
}

// The availability file's copy on persistent storage is written every
// MOD_TOLVIN_AVAILKEEPINT seconds: an hour where unset (a day's writes to
// flash: 24), at least 1, at most a day; 0 counts as unset.
inline constexpr uint32_t AVAIL_KEEP_DEFAULT_SECONDS = 3600;
inline constexpr uint32_t AVAIL_KEEP_LONGEST_SECONDS = 86400;

inline uint32_t avail_keep_seconds(const ModuleSettings& settings)
{
    const uint32_t seconds = settings.avail_keep_interval;
    return seconds == 0 ? AVAIL_KEEP_DEFAULT_SECONDS : seconds < AVAIL_KEEP_LONGEST_SECONDS ? seconds
                                                                                             : AVAIL_KEEP_LONGEST_SECONDS;
}

// The probes a line's quality is judged over: MOD_TOLVIN_DEGRNUM within 1 to
// 10000, 10 for 0.
inline constexpr uint32_t QUALITY_PROBES_DEFAULT = 10;
inline constexpr uint32_t QUALITY_PROBES_MAX = 10000;

inline uint32_t quality_probes(const ModuleSettings& settings)
{
    if (settings.degr_num == 0)
        return QUALITY_PROBES_DEFAULT;
    return settings.degr_num < QUALITY_PROBES_MAX ? settings.degr_num : QUALITY_PROBES_MAX;
}

// Every key the daemon knows, with the field it fills.
extern const SettingKey settings_keys[SETTINGS_KEY_COUNT];

// The value of key `k` (an index of settings_keys) in the record: its number
// for a SETTING_UINT key, its text for a SETTING_STRING one.
uint32_t settings_number(const ModuleSettings& settings, size_t k);
const char* settings_text(const ModuleSettings& settings, size_t k);

// The record of a file without keys: every number 0, every text "".
void settings_empty(ModuleSettings& settings);

// Frees the record's texts (a record read again replaces it); it is empty after.
void settings_release(ModuleSettings& settings);

// How many keys two records give other values.
uint32_t settings_differences(const ModuleSettings& a, const ModuleSettings& b);

// Reads SETTINGS_PATH into the record. Never fails.
void read_settings(ModuleSettings& settings);
// The same from another path (tests, tools); false, with errno, when the
// file could not be opened (the record is then as from a file without keys).
bool read_settings_from(const char* path, ModuleSettings& settings);

// The value text of the first line whose key matches (case-insensitive), in
// the reader's line buffer until the next lookup; null when absent.
const char* settings_find(FILE* file, const char* key);
// One line as the reader reads it (a piece of at most SETTINGS_LINE_BYTES - 1
// characters): cut at the first CR and LF and at the last double quote, then
// split at the first '='; the key taken whole, the value after an opening
// quote. False for a line without '=' (which the reader skips).
bool settings_split_line(char* line, const char** key, const char** value);

// The value copied to the heap; "" when absent or the file is null.
const char* settings_get_string(FILE* file, const char* key);
// The value as sscanf "%u" reads it; 0 when unparsable, `unset` when absent
// or empty or there is no file.
uint32_t settings_get_uint(FILE* file, const char* key, uint32_t unset = 0);
