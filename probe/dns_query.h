// The DNS probe of several far hosts (dns://): one query over UDP to each a
// cycle, with a fresh identifier, over a socket of its own that is kept
// between cycles, bound to the line (probe/line.h) and connected to the
// server, so that the kernel passes on only what comes from the server's
// address and port. Hosts are named by their place in the line's list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Makes host `host`'s query for `name` (`length` characters; 0 the root),
// once. False for a name that is none.
bool dns_hosts_prepare(uint32_t host, const char* name, size_t length);

// Sends this cycle's query of host `host` to `server` (its address and
// port), making and connecting its socket first where there is none. True
// when it went; else *error is the send's errno, 0 when it cannot go over
// the line now.
bool dns_hosts_send(uint32_t host, const sockaddr_storage& server, const char* target, int* error);

// The host's socket, -1 none; and dropped, to be made anew.
int dns_hosts_socket(uint32_t host);
void dns_hosts_close(uint32_t host);

// Reads one datagram of the host's socket: whether it answers the query
// sent last (rules of probe/dns_message.h).
bool dns_hosts_receive(uint32_t host);

// Every socket closed and every query forgotten, as before the first cycle.
void dns_hosts_forget();
