/*
 * Reads the KEY=value settings file into ModuleSettings through one table, settings_keys, which
 * gives each key's name, kind, field offset and value when absent. fill walks the table, rewinding
 * the file and scanning every line for each key. It stores numbers directly and strings as heap
 * copies or as a shared empty text. settings_release frees those copies, and settings_differences
 * compares two records field by field through the same offsets. settings_find returns a pointer
 * into one static line buffer, valid only until the next lookup.
 */
#include "rules/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// A plain numeric key reads as 0 when absent or empty; UINT_KEY_UNSET gives another value for that
// case, such as 1 for MOD_TOLVIN_RELIABILITY.
#define UINT_KEY(name, field) {name, SETTING_UINT, offsetof(ModuleSettings, field), 0}
#define UINT_KEY_UNSET(name, field, unset) {name, SETTING_UINT, offsetof(ModuleSettings, field), unset}
#define STR_KEY(name, field) {name, SETTING_STRING, offsetof(ModuleSettings, field), 0}

// The order of the entries sets the index k used by settings_number, settings_text and
// settings_differences. fill writes a uint32_t or a pointer at each offset according to kind, so
// each field's type must match its entry's kind.
const SettingKey settings_keys[SETTINGS_KEY_COUNT] = {
    UINT_KEY("MOD_TOLVIN_ENABLED", enabled),
    STR_KEY("MOD_TOLVIN_IPADDR", address[0]),
    STR_KEY("MOD_TOLVIN_IPADDR2", address[1]),
    UINT_KEY("MOD_TOLVIN_PINGINT", interval[0]),
    UINT_KEY("MOD_TOLVIN_PINGINT2", interval[1]),
    UINT_KEY("MOD_TOLVIN_PINGSIZE", size[0]),
    UINT_KEY("MOD_TOLVIN_PINGSIZE2", size[1]),
    STR_KEY("MOD_TOLVIN_ROUTERID", router_id),
    STR_KEY("MOD_TOLVIN_STARTTIME", start_time),
    STR_KEY("MOD_TOLVIN_STOPTIME", stop_time),
    UINT_KEY("MOD_TOLVIN_LOGALL", log_all),
    UINT_KEY("MOD_TOLVIN_SHORTTERM", short_term),
    UINT_KEY("MOD_TOLVIN_FAILCHECK", fail_check),
    UINT_KEY("MOD_TOLVIN_FAILNUM", fail_num),
    UINT_KEY("MOD_TOLVIN_FAILTIME", fail_time),
    UINT_KEY("MOD_TOLVIN_FAILLOG", fail_log),
    STR_KEY("MOD_TOLVIN_FAILSNMP", fail_snmp),
    STR_KEY("MOD_TOLVIN_FAILEMAIL1", fail_email[0]),
    STR_KEY("MOD_TOLVIN_FAILEMAIL2", fail_email[1]),
    STR_KEY("MOD_TOLVIN_FAILEMAIL3", fail_email[2]),
    UINT_KEY("MOD_TOLVIN_LOSTCHECK", lost_check),
    UINT_KEY("MOD_TOLVIN_LOSTNUM", lost_num),
    UINT_KEY("MOD_TOLVIN_LOSTTIME", lost_time),
    UINT_KEY("MOD_TOLVIN_LOSTLOG", lost_log),
    STR_KEY("MOD_TOLVIN_LOSTSNMP", lost_snmp),
    STR_KEY("MOD_TOLVIN_LOSTEMAIL1", lost_email[0]),
    STR_KEY("MOD_TOLVIN_LOSTEMAIL2", lost_email[1]),
    STR_KEY("MOD_TOLVIN_LOSTEMAIL3", lost_email[2]),
    STR_KEY("MOD_TOLVIN_LOSTSMS", lost_sms[0]),
    STR_KEY("MOD_TOLVIN_LOSTSMS2", lost_sms[1]),
    STR_KEY("MOD_TOLVIN_LOSTSMS3", lost_sms[2]),
    STR_KEY("MOD_TOLVIN_LOSTSMS4", lost_sms[3]),
    STR_KEY("MOD_TOLVIN_LOSTSMS5", lost_sms[4]),
    STR_KEY("MOD_TOLVIN_LOSTSMS6", lost_sms[5]),
    STR_KEY("MOD_TOLVIN_LOSTSMS7", lost_sms[6]),
    STR_KEY("MOD_TOLVIN_LOSTSMS8", lost_sms[7]),
    STR_KEY("MOD_TOLVIN_LOSTSMS9", lost_sms[8]),
    STR_KEY("MOD_TOLVIN_LOSTSMS10", lost_sms[9]),
    STR_KEY("MOD_TOLVIN_LOSTSMS11", lost_sms[10]),
    STR_KEY("MOD_TOLVIN_LOSTSMS12", lost_sms[11]),
    UINT_KEY("MOD_TOLVIN_LOSTRSTIFACE", lost_restart_iface),
    UINT_KEY("MOD_TOLVIN_LOSTREBOOT", lost_reboot),
    UINT_KEY("MOD_TOLVIN_REESTCHECK", reest_check),
    UINT_KEY("MOD_TOLVIN_REESTLOG", reest_log),
    STR_KEY("MOD_TOLVIN_REESTEMAIL1", reest_email[0]),
    STR_KEY("MOD_TOLVIN_REESTEMAIL2", reest_email[1]),
    STR_KEY("MOD_TOLVIN_REESTEMAIL3", reest_email[2]),
    STR_KEY("MOD_TOLVIN_REESTSMS", reest_sms[0]),
    STR_KEY("MOD_TOLVIN_REESTSMS2", reest_sms[1]),
    STR_KEY("MOD_TOLVIN_REESTSMS3", reest_sms[2]),
    STR_KEY("MOD_TOLVIN_REESTSMS4", reest_sms[3]),
    STR_KEY("MOD_TOLVIN_REESTSMS5", reest_sms[4]),
    STR_KEY("MOD_TOLVIN_REESTSMS6", reest_sms[5]),
    STR_KEY("MOD_TOLVIN_REESTSMS7", reest_sms[6]),
    STR_KEY("MOD_TOLVIN_REESTSMS8", reest_sms[7]),
    STR_KEY("MOD_TOLVIN_REESTSMS9", reest_sms[8]),
    STR_KEY("MOD_TOLVIN_REESTSMS10", reest_sms[9]),
    STR_KEY("MOD_TOLVIN_REESTSMS11", reest_sms[10]),
    STR_KEY("MOD_TOLVIN_REESTSMS12", reest_sms[11]),
    UINT_KEY("MOD_TOLVIN_EXPOSEAVAIL", expose_avail),
    STR_KEY("MOD_TOLVIN_IFACE", iface),
    STR_KEY("MOD_TOLVIN_SRCADDR", source_address),
    STR_KEY("MOD_TOLVIN_RSTSERVICE", restart_service),
    UINT_KEY("MOD_TOLVIN_DEGRCHECK", degr_check),
    UINT_KEY("MOD_TOLVIN_DEGRNUM", degr_num),
    UINT_KEY("MOD_TOLVIN_DEGRLOSS", degr_loss),
    UINT_KEY("MOD_TOLVIN_DEGRRTT", degr_rtt),
    UINT_KEY("MOD_TOLVIN_RECOVLOSS", recov_loss),
    UINT_KEY("MOD_TOLVIN_RECOVRTT", recov_rtt),
    UINT_KEY("MOD_TOLVIN_RECOVTIME", recov_time),
    UINT_KEY("MOD_TOLVIN_DEGRLOG", degr_log),
    STR_KEY("MOD_TOLVIN_DEGREMAIL1", degr_email[0]),
    STR_KEY("MOD_TOLVIN_DEGREMAIL2", degr_email[1]),
    STR_KEY("MOD_TOLVIN_DEGREMAIL3", degr_email[2]),
    STR_KEY("MOD_TOLVIN_EVENTCMD", event_command),
    UINT_KEY("MOD_TOLVIN_CMDTIMEOUT", command_timeout),
    UINT_KEY_UNSET("MOD_TOLVIN_REBOOTHOLD", reboot_hold, REBOOT_HOLD_DEFAULT_SECONDS),
    STR_KEY("MOD_TOLVIN_HOSTS", hosts),
    UINT_KEY_UNSET("MOD_TOLVIN_RELIABILITY", reliability, 1),
    STR_KEY("MOD_TOLVIN_AVAILKEEP", avail_keep),
    UINT_KEY_UNSET("MOD_TOLVIN_AVAILKEEPINT", avail_keep_interval, AVAIL_KEEP_DEFAULT_SECONDS),
    UINT_KEY_UNSET("MOD_TOLVIN_HISTORY", history, 1),
};

#undef UINT_KEY
#undef UINT_KEY_UNSET
#undef STR_KEY

namespace {

// The line being examined; a found value points into it.
char line_buffer[SETTINGS_LINE_BYTES];

// The text of an absent key (or one not copied): never freed.
const char empty_text[] = "";

} // namespace

bool settings_split_line(char* line, const char** key, const char** value)
{
    char* cut = strchr(line, '\r');
    if (cut != nullptr)
        *cut = '\0';
    cut = strchr(line, '\n');
    if (cut != nullptr)
        *cut = '\0';
    cut = strrchr(line, '"');
    if (cut != nullptr)
        *cut = '\0';
    char* equals = strchr(line, '=');
    // A line without '=', such as a blank one, holds no key.
    if (equals == nullptr)
        return false;
    *equals = '\0';
    *key = line;
    *value = equals[1] == '"' ? equals + 2 : equals + 1;
    return true;
}

const char* settings_find(FILE* file, const char* key)
{
    if (file == nullptr)
        return nullptr;
    // Each lookup starts from the top, so the first line whose key matches, compared without
    // regard to case, wins.
    rewind(file);
    // fgets reads at most 16383 characters; a longer line arrives in pieces,
    // each examined as a line of its own.
    while (fgets(line_buffer, sizeof line_buffer, file) != nullptr) {
        const char* line_key = nullptr;
        const char* value = nullptr;
        if (settings_split_line(line_buffer, &line_key, &value) && strcasecmp(key, line_key) == 0)
            return value;
    }
    return nullptr;
}

const char* settings_get_string(FILE* file, const char* key)
{
    const char* value = settings_find(file, key);
    if (value == nullptr)
        return empty_text;
    // The copy outlives the static buffer; if strdup fails, the key reads as empty.
    const char* copy = strdup(value);
    return copy != nullptr ? copy : empty_text;
}

uint32_t settings_get_uint(FILE* file, const char* key, uint32_t unset)
{
    const char* value = settings_find(file, key);
    // An absent key and an empty value both give unset. Text that does not start with a number
    // gives 0, and sscanf stops at the first non-digit, so 30s reads as 30.
    if (value == nullptr || value[0] == '\0')
        return unset;
    unsigned number = 0;
    if (sscanf(value, "%u", &number) != 1)
        return 0;
    return number;
}

namespace {

// Every field from `file`; null: as from a file without keys.
void fill(FILE* file, ModuleSettings& settings)
{
    // With a null file every lookup fails, so each number takes its unset value and each string
    // the shared empty text.
    auto* base = reinterpret_cast<unsigned char*>(&settings);
    for (const SettingKey& entry : settings_keys) {
        if (entry.kind == SETTING_UINT) {
            uint32_t value = settings_get_uint(file, entry.key, entry.unset);
            memcpy(base + entry.offset, &value, sizeof value);
        } else {
            const char* value = settings_get_string(file, entry.key);
            memcpy(base + entry.offset, &value, sizeof value);
        }
    }
}

} // namespace

uint32_t settings_number(const ModuleSettings& settings, size_t k)
{
    uint32_t number;
    // k must index a SETTING_UINT entry; for a string entry these bytes belong to a pointer.
    memcpy(&number, reinterpret_cast<const unsigned char*>(&settings) + settings_keys[k].offset, sizeof number);
    return number;
}

const char* settings_text(const ModuleSettings& settings, size_t k)
{
    const char* text;
    memcpy(&text, reinterpret_cast<const unsigned char*>(&settings) + settings_keys[k].offset, sizeof text);
    return text;
}

void settings_empty(ModuleSettings& settings)
{
    fill(nullptr, settings);
}

void settings_release(ModuleSettings& settings)
{
    for (size_t k = 0; k < SETTINGS_KEY_COUNT; ++k) {
        const char* text = settings_keys[k].kind == SETTING_STRING ? settings_text(settings, k) : nullptr;
        // empty_text is static and shared, so only heap copies are freed. Refilling afterwards
        // leaves no freed pointer behind, and a second release frees nothing.
        if (text != nullptr && text != empty_text)
            free(const_cast<char*>(text));
    }
    fill(nullptr, settings);
}

uint32_t settings_differences(const ModuleSettings& a, const ModuleSettings& b)
{
    uint32_t count = 0;
    for (size_t k = 0; k < SETTINGS_KEY_COUNT; ++k) {
        // Numbers compare by value and strings by content, so two separately read copies of the
        // same text count as equal.
        if (settings_keys[k].kind == SETTING_UINT ? settings_number(a, k) != settings_number(b, k)
                                                  : strcmp(settings_text(a, k), settings_text(b, k)) != 0)
            ++count;
    }
    return count;
}

bool read_settings_from(const char* path, ModuleSettings& settings)
{
    FILE* file = fopen(path, "re");
    // errno from fopen is saved and restored around fill and fclose, so a caller can report why
    // the file would not open. With no file, every field takes its absent value and the result is
    // false.
    const int error = errno;
    fill(file, settings);
    if (file != nullptr)
        fclose(file);
    errno = error;
    return file != nullptr;
}

void read_settings(ModuleSettings& settings)
{
    // The result is ignored: a missing file leaves settings filled as if the file were empty.
    read_settings_from(SETTINGS_PATH, settings);
}
