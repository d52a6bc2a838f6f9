// One probe cycle of a line judged on several far hosts (rules/host_list.h):
// every host's request at once, whatever its method (probe/echo_hosts.h,
// probe/dns_query.h, probe/tcp_connect.h), then one wait for all of them,
// until each has answered or the time is up. Each host is resolved once
// (again at each cycle while its name does not resolve).
#pragma once

#include <cstdint>
#include <sys/socket.h>

#include "probe/probe.h"
#include "rules/host_list.h"

struct HostReply {
    bool answered;
    uint32_t rtt_usec;          // from just after its request went to the end of the wait that reported it
};

// One cycle: a request to every host of `hosts` (echo requests of
// `payload_size` data bytes, as set up by the first call), then waits until
// each has answered or `timeout_seconds` have passed. replies[i] is host i's
// outcome. PROBE_FATAL when probing is impossible (resolver, raw socket,
// memory or option, as for one address), else PROBE_REPLY.
ProbeResult hosts_probe(const HostList& hosts, uint32_t payload_size, uint32_t timeout_seconds,
                        HostReply* replies);

// The address (and port) host `index` resolved to; family AF_UNSPEC while
// it has not.
const sockaddr_storage& hosts_address(uint32_t index);

// Everything set up for the hosts dropped (sockets, buffers, resolved
// addresses): the next cycle sets up afresh, for another list.
void hosts_forget();
