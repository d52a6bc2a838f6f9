// The far hosts a line is judged on (MOD_TOLVIN_HOSTS): up to 8 addresses or
// names separated by blanks, all probed in every cycle, and how many of them
// must answer for the cycle to count as answered (MOD_TOLVIN_RELIABILITY).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rules/settings.h"

inline constexpr uint32_t HOSTS_MAX = 8;
// A host name has at most 253 characters (RFC 1035); the list keeps each whole.
inline constexpr size_t HOST_NAME_BYTES = 256;

struct HostList {
    uint32_t count;                         // probed: the first HOSTS_MAX given
    uint32_t given;                         // named in the setting
    char names[HOSTS_MAX][HOST_NAME_BYTES]; // longer names are cut (and never resolve)
};

// The hosts of a MOD_TOLVIN_HOSTS text, in order; none for "".
void host_list_parse(const char* text, HostList* list);

// The hosts that must answer: MOD_TOLVIN_RELIABILITY within 1 and the hosts
// probed.
uint32_t host_list_reliability(const ModuleSettings& settings, const HostList& list);
