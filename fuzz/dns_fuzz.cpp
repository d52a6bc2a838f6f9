// DNS reply matching on any datagram, against the query of any name.
// Input: a byte n, n bytes of the name asked (none: the root), then the
// datagram as received.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "probe/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size_t(data[0]) + 1 > size)
        return 0;
    const size_t name_length = data[0];
    uint8_t query[DNS_QUERY_MAX];
    const size_t query_length = dns_query_build(query, uint16_t(size * 31), reinterpret_cast<const char*>(data + 1),
                                                name_length);
    if (query_length == 0)
        return 0;
    if (query_length < DNS_HEADER_BYTES + 5 || query_length > DNS_QUERY_MAX)
        abort();
    // The datagram in a buffer of its own size, so that any read past it is caught.
    const size_t received = size - 1 - name_length;
    uint8_t* datagram = static_cast<uint8_t*>(malloc(received ? received : 1));
    memcpy(datagram, data + 1 + name_length, received);
    if (dns_reply_matches(datagram, received, query, query_length)) {
        if (received > DNS_UDP_MAX || received < query_length || memcmp(datagram, query, 2) != 0
            || (datagram[2] & 0x80) == 0)
            abort();
    }
    free(datagram);
    return 0;
}
