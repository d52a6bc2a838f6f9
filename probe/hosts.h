// One echo request to each of several far hosts at once, and their replies:
// the probe of a line judged on more than one host (rules/host_list.h). Each
// host is resolved once (again at each cycle while its name does not
// resolve); one raw socket per address family serves them all, bound to the
// line (probe/line.h). A reply is matched to its host and its cycle by its
// sequence number: a late one counts for nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "probe/probe.h"
#include "rules/host_list.h"

struct HostReply {
    bool answered;
    uint32_t rtt_usec;          // from just after the send to the end of the wait that reported it
};

// One cycle: a request to every host of `hosts` (`payload_size` data bytes,
// as set up by the first call), then waits until each has answered or
// `timeout_seconds` have passed. replies[i] is host i's outcome.
// PROBE_FATAL when probing is impossible (resolver, socket, memory or
// option, as for one address), else PROBE_REPLY.
ProbeResult hosts_probe(const HostList& hosts, uint32_t payload_size, uint32_t timeout_seconds,
                        HostReply* replies);

// The address host `index` resolved to; family AF_UNSPEC while it has not.
const sockaddr_storage& hosts_address(uint32_t index);

// The sequence number of host `index`'s request in cycle `cycle`.
inline uint16_t hosts_sequence(uint16_t cycle, uint32_t index)
{
    return uint16_t(cycle * HOSTS_MAX + index);
}

// Which of `count` hosts a received datagram answers in cycle `cycle`: an
// echo reply with this identifier (bytes 4 and 5 of a request) and the
// host's sequence number of that cycle. Its index, or -1.
int hosts_match(const uint8_t* datagram, size_t received, bool ipv4, const uint8_t* identifier, uint16_t cycle,
                uint32_t count);
