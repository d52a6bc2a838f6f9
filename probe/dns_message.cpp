#include "probe/dns_message.h"

#include <cstring>

namespace {

constexpr uint8_t FLAG_QR = 0x80, OPCODE_MASK = 0x78;

uint8_t lower(uint8_t c)
{
    return c >= 'A' && c <= 'Z' ? uint8_t(c + ('a' - 'A')) : c;
}

} // namespace

size_t dns_query_build(uint8_t* query, uint16_t id, const char* name, size_t length)
{
    // Only one final dot is trimmed, so "example.com." counts 11 characters against the limit.
    if (length > 0 && name[length - 1] == '.')
        --length;
    if (length > 253)
        return 0;
    memset(query, 0, DNS_HEADER_BYTES);
    dns_query_number(query, id);
    query[2] = 0x01;                         // recursion desired
    query[5] = 1;                            // one question
    size_t at = DNS_HEADER_BYTES;
    for (size_t start = 0; start < length;) {
        const char* dot = static_cast<const char*>(memchr(name + start, '.', length - start));
        // For "a.bc", the first label is 1 long and start moves to 2; the second is 2 long and
        // start moves to 5, past the length of 4, which ends the loop.
        const size_t label = dot != nullptr ? size_t(dot - name) - start : length - start;
        if (label == 0 || label > 63)
            return 0;
        query[at++] = uint8_t(label);
        memcpy(query + at, name + start, label);
        at += label;
        start += label + 1;
        // After a trimmed final dot, "a.." becomes "a.", whose one label leaves start equal to
        // length with a dot found, so it is refused.
        if (dot != nullptr && start == length)
            return 0;                        // an empty label at the end
    }
    query[at++] = 0;                         // the root
    const uint16_t type = length == 0 ? DNS_TYPE_NS : DNS_TYPE_A;
    query[at++] = uint8_t(type >> 8);
    query[at++] = uint8_t(type);
    query[at++] = 0;
    query[at++] = DNS_CLASS_IN;
    return at;
}

void dns_query_number(uint8_t* query, uint16_t id)
{
    query[0] = uint8_t(id >> 8);
    query[1] = uint8_t(id);
}

bool dns_reply_matches(const uint8_t* reply, size_t received, const uint8_t* query, size_t query_length)
{
    // Header plus 5 bytes is the root's zero with type and class, the shortest query this builds.
    if (received > DNS_UDP_MAX || received < query_length || query_length < DNS_HEADER_BYTES + 5)
        return false;
    if (reply[0] != query[0] || reply[1] != query[1] || (reply[2] & FLAG_QR) == 0
        || (reply[2] & OPCODE_MASK) != (query[2] & OPCODE_MASK))
        return false;
    if (reply[4] != 0 || reply[5] != 1)
        return false;                        // one question, ours
    // The question: the same labels (letters in any case), type and class.
    for (size_t at = DNS_HEADER_BYTES; at < query_length; ++at) {
        if (lower(reply[at]) != lower(query[at]))
            return false;
    }
    return true;
}
