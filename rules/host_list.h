// The far hosts a line is judged on (MOD_TOLVIN_HOSTS): up to 8 entries
// separated by blanks, all probed in every cycle, and how many of them must
// answer for the cycle to count as answered (MOD_TOLVIN_RELIABILITY). Each
// entry names its method:
//   HOST                       an ICMP or ICMPv6 echo
//   tcp://HOST:PORT            a TCP connection attempt
//   dns://HOST[:PORT][/NAME]   a DNS query over UDP (port 53): type A for
//                              NAME, type NS for the root without one
// HOST is an IPv4 address, an IPv6 address in brackets or a name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rules/settings.h"

inline constexpr uint32_t HOSTS_MAX = 8;
// A host name has at most 253 characters (RFC 1035); the list keeps each whole.
inline constexpr size_t HOST_NAME_BYTES = 256;

enum HostMethod : uint32_t { HOST_ICMP = 0, HOST_TCP = 1, HOST_DNS = 2 };
inline constexpr uint32_t HOST_METHODS = 3;
inline constexpr const char* HOST_METHOD_NAMES[HOST_METHODS] = {"icmp", "tcp", "dns"};
inline constexpr uint16_t DNS_PORT = 53;

// A method's name as readers show it; "unknown" for a number that is none.
inline const char* host_method_name(uint32_t method)
{
    return method < HOST_METHODS ? HOST_METHOD_NAMES[method] : "unknown";
}

// Where the parts of an entry lie in its text (brackets and separators left
// out): the host to resolve and, for dns, the name asked ("" the root).
struct HostEntry {
    HostMethod method;
    uint16_t port;              // tcp, dns; 0 for icmp
    uint8_t host_at, host_length;
    uint8_t query_at, query_length;
};

struct HostList {
    uint32_t count;                         // probed: the usable ones of the first HOSTS_MAX given
    uint32_t given;                         // named in the setting
    char names[HOSTS_MAX][HOST_NAME_BYTES]; // as written; longer ones are cut (and never resolve)
    HostEntry entries[HOSTS_MAX];
    // Entries of the first HOSTS_MAX left out, as they stand in the text
    // parsed, and why.
    uint32_t left_out;
    struct {
        uint16_t at, length;
        const char* reason;
    } refused[HOSTS_MAX];
};

// The hosts of a MOD_TOLVIN_HOSTS text, in order; none for "".
void host_list_parse(const char* text, HostList* list);

// One entry: false, with the reason, for one that names no host tolvind can
// probe (an unknown method, a tcp entry without a port, a port out of range,
// an IPv6 address without brackets, a name that is no DNS name).
bool host_entry_parse(const char* text, HostEntry* entry, const char** reason);

// The host part of entry `index`, to resolve.
void host_list_host(const HostList& list, uint32_t index, char (&host)[HOST_NAME_BYTES]);

// The hosts that must answer: MOD_TOLVIN_RELIABILITY within 1 and the hosts
// probed.
uint32_t host_list_reliability(const ModuleSettings& settings, const HostList& list);
