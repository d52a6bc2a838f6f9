#include "rules/host_list.h"

#include <cstring>

void host_list_parse(const char* text, HostList* list)
{
    list->count = list->given = 0;
    for (const char* c = text; *c != '\0';) {
        const size_t blanks = strspn(c, " \t");
        c += blanks;
        const size_t length = strcspn(c, " \t");
        if (length == 0)
            break;
        if (list->count < HOSTS_MAX) {
            const size_t kept = length < HOST_NAME_BYTES - 1 ? length : HOST_NAME_BYTES - 1;
            memcpy(list->names[list->count], c, kept);
            list->names[list->count][kept] = '\0';
            ++list->count;
        }
        ++list->given;
        c += length;
    }
}

uint32_t host_list_reliability(const ModuleSettings& settings, const HostList& list)
{
    const uint32_t wanted = settings.reliability == 0 ? 1 : settings.reliability;
    return wanted < list.count ? wanted : list.count;
}
