// The ICMP and ICMPv6 echo of several far hosts at once: one raw socket per
// address family serves them all, bound to the line (probe/line.h), each
// cycle's requests of a family in one call. A reply is matched to its host
// and its cycle by its sequence number: a late one counts for nothing. Hosts
// are named by their place in the line's list; sets of them are bit masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "probe/probe.h"
#include "rules/host_list.h"

// The requests' buffers, once (`payload_size` data bytes); the identifier
// and the fill byte drawn. PROBE_FATAL, said, when there is no memory.
ProbeResult echo_hosts_prepare(uint32_t payload_size);

// The family's socket, made and bound to the line where it is not yet.
// PROBE_NO_REPLY while it cannot go over the line, PROBE_FATAL when no raw
// socket can be had.
ProbeResult echo_hosts_open(bool ipv4, const char* target);

// The family's socket, -1 none; and dropped, to be made anew.
int echo_hosts_socket(bool ipv4);
void echo_hosts_close(bool ipv4);

// Sends cycle `cycle`'s request to each host of `hosts` (a mask; all of the
// family, `addresses` theirs) in as few calls as the kernel takes them; a
// request it refuses is skipped, its errno in *refused. The hosts whose
// requests went.
uint32_t echo_hosts_send(bool ipv4, uint32_t hosts, const sockaddr_storage* addresses, uint16_t cycle,
                         int* refused);

// Reads what the family's socket holds, in one call: the hosts of the first
// `count` that it answers in cycle `cycle`.
uint32_t echo_hosts_receive(bool ipv4, uint16_t cycle, uint32_t count);

// The buffers freed and the sockets closed, as before the first cycle.
void echo_hosts_forget();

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
