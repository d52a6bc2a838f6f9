/*
 * Turns the text of the hosts setting into probe entries. host_list_parse splits it at blanks and
 * copies each of the first HOSTS_MAX words into its own names slot. It hands each copy to
 * host_entry_parse, which records the method, the port and the offsets of the host and of the
 * asked name within that copy. A refused word keeps its position and length in the original text,
 * with a reason, in refused. host_list_host later cuts the host out of the stored copy by those
 * offsets.
 */
#include "rules/host_list.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

namespace {

constexpr size_t DNS_NAME_MAX = 253, DNS_LABEL_MAX = 63;

// Digits only, 1 to 65535; 0 for anything else.
uint16_t parse_port(const char* text, size_t length)
{
    // More than five digits is refused before the loop, so the sum stays far inside 32 bits; 99999
    // and "0" still reach the final range check and give 0.
    if (length == 0 || length > 5)
        return 0;
    uint32_t port = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        port = port * 10 + uint32_t(text[i] - '0');
    }
    return port <= 65535 ? uint16_t(port) : 0;
}

// A name to ask for: labels of 1 to 63 letters, digits, '-' and '_'
// between dots, at most 253 characters; a dot may end it.
bool dns_name_valid(const char* name, size_t length)
{
    // A single trailing dot is dropped first, so "example.com." is checked as "example.com" and
    // "." becomes the empty name, which is accepted.
    if (length > 0 && name[length - 1] == '.')
        --length;
    if (length > DNS_NAME_MAX)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_')
            return false;
        if (++label > DNS_LABEL_MAX)
            return false;
    }
    // The last label must be non-empty unless the whole name is: "a.." trims to "a.", and that
    // fails here because its last label counts zero.
    return length == 0 || label > 0;
}

} // namespace

bool host_entry_parse(const char* text, HostEntry* entry, const char** reason)
{
    *entry = {HOST_ICMP, 0, 0, uint8_t(strlen(text)), 0, 0};
    const char* scheme_end = strstr(text, "://");
    if (scheme_end == nullptr)
        return true;                         // a bare host: the echo, as ever
    const size_t scheme = size_t(scheme_end - text);
    if (scheme == 3 && strncasecmp(text, "tcp", 3) == 0)
        entry->method = HOST_TCP;
    else if (scheme == 3 && strncasecmp(text, "dns", 3) == 0)
        entry->method = HOST_DNS;
    else {
        *reason = "an unknown method (HOST, tcp://HOST:PORT or dns://HOST[:PORT][/NAME])";
        return false;
    }
    const bool tcp = entry->method == HOST_TCP;
    const char* host = scheme_end + 3;
    const char* after = nullptr;
    size_t host_length = 0;
    if (*host == '[') {
        const char* close = strchr(host, ']');
        char literal[INET6_ADDRSTRLEN];
        unsigned char bytes[16];
        host_length = close != nullptr ? size_t(close - host - 1) : 0;
        if (close == nullptr || host_length >= sizeof literal) {
            *reason = "brackets hold an IPv6 address ([2001:db8::1])";
            return false;
        }
        memcpy(literal, host + 1, host_length);
        literal[host_length] = '\0';
        if (inet_pton(AF_INET6, literal, bytes) != 1) {
            *reason = "brackets hold an IPv6 address ([2001:db8::1])";
            return false;
        }
        ++host;
        after = close + 1;
    } else {
        host_length = strcspn(host, tcp ? ":" : ":/");
        after = host + host_length;
    }
    if (host_length == 0) {
        *reason = "no host";
        return false;
    }
    // The port: required for tcp, 53 where a dns entry names none.
    entry->port = tcp ? 0 : DNS_PORT;
    if (*after == ':') {
        // For tcp the empty reject set runs the port to the end of the text, so any trailing
        // character makes parse_port fail; for dns the port stops at '/'.
        const size_t length = strcspn(after + 1, tcp ? "" : "/");
        if (memchr(after + 1, ':', length) != nullptr) {
            *reason = "an IPv6 address goes in brackets ([2001:db8::1])";
            return false;
        }
        entry->port = parse_port(after + 1, length);
        if (entry->port == 0) {
            *reason = "a port is a number from 1 to 65535";
            return false;
        }
        after += 1 + length;
    }
    if (tcp && entry->port == 0) {
        *reason = "a tcp host needs a port (tcp://HOST:PORT)";
        return false;
    }
    entry->host_at = uint8_t(host - text);
    entry->host_length = uint8_t(host_length);
    if (*after == '\0')
        return true;
    if (tcp || *after != '/') {
        *reason = tcp ? "nothing may follow the port (tcp://HOST:PORT)" : "dns://HOST[:PORT][/NAME]";
        return false;
    }
    const char* name = after + 1;
    size_t length = strlen(name);
    if (!dns_name_valid(name, length)) {
        *reason = "the name asked is no DNS name (labels of letters, digits, - and _ between dots)";
        return false;
    }
    if (length > 0 && name[length - 1] == '.')
        --length;                            // "." the root, as without a name
    entry->query_at = uint8_t(name - text);
    entry->query_length = uint8_t(length);
    return true;
}

void host_list_parse(const char* text, HostList* list)
{
    list->count = list->given = list->left_out = 0;
    for (const char* c = text; *c != '\0';) {
        const size_t blanks = strspn(c, " \t");
        c += blanks;
        const size_t length = strcspn(c, " \t");
        if (length == 0)
            break;
        // Only the first HOSTS_MAX words are examined, but given counts every word. A refused word
        // leaves count unchanged, so the next word reuses its names slot.
        if (list->given < HOSTS_MAX) {
            char* name = list->names[list->count];
            const size_t kept = length < HOST_NAME_BYTES - 1 ? length : HOST_NAME_BYTES - 1;
            memcpy(name, c, kept);
            name[kept] = '\0';
            const char* reason = nullptr;
            if (host_entry_parse(name, &list->entries[list->count], &reason))
                ++list->count;
            else
                list->refused[list->left_out++] = {uint16_t(c - text), uint16_t(length), reason};
        }
        ++list->given;
        c += length;
    }
}

void host_list_host(const HostList& list, uint32_t index, char (&host)[HOST_NAME_BYTES])
{
    const HostEntry& entry = list.entries[index];
    memcpy(host, list.names[index] + entry.host_at, entry.host_length);
    host[entry.host_length] = '\0';
}

uint32_t host_list_reliability(const ModuleSettings& settings, const HostList& list)
{
    // A reliability of 0 counts as 1, and the result is capped at count: with 3 usable hosts, 5
    // gives 3 and 0 gives 1; with none the result is 0.
    const uint32_t wanted = settings.reliability == 0 ? 1 : settings.reliability;
    return wanted < list.count ? wanted : list.count;
}
