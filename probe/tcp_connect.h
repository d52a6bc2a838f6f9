// The TCP probe of several far hosts (tcp://): one connection attempt to
// each a cycle, over a socket of its own made for it, bound to the line
// (probe/line.h). Answered when the handshake completes or the far end
// refuses it (a reset, or an ICMP port unreachable: the far end is there);
// the connection is closed at once and never carries data. Hosts are named
// by their place in the line's list.
#pragma once

#include <cstdint>
#include <sys/socket.h>

enum TcpOutcome {
    TCP_PENDING,     // the handshake is under way: wait on the socket
    TCP_ANSWERED,    // completed or refused by the far end
    TCP_UNANSWERED,  // the attempt ended otherwise, or did not go
};

// Starts host `host`'s attempt to `to` (its address and port): the SYN goes.
// TCP_UNANSWERED when it did not go: *error is the errno, 0 when it cannot
// go over the line now.
TcpOutcome tcp_hosts_start(uint32_t host, const sockaddr_storage& to, const char* target, int* error);

// The attempt's socket, -1 none: to wait on, for writing (the handshake
// done) and for reading (it ended in an error).
int tcp_hosts_socket(uint32_t host);

// After the wait reported the socket: the outcome, the socket closed once
// it is known.
TcpOutcome tcp_hosts_finish(uint32_t host, bool readable, bool writable);

// An attempt still under way at the end of the cycle is given up.
void tcp_hosts_close(uint32_t host);
