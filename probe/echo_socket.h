// The raw socket of an echo probe, as both the one-target probe and the probe
// of several hosts set it up.
#pragma once

#include <cstdint>

// A raw ICMP (IPv4) or ICMPv6 socket, close-on-exec and below FD_SETSIZE;
// -1, said ("can not open socket"), when there is none.
int echo_socket_create(bool ipv4);

// Its type filter (echo replies only) and, for ICMPv6, the kernel's
// checksum. False, said, when the checksum option is refused (fatal); a
// refused filter is only a warning.
bool echo_socket_options(int fd, bool ipv4);

// A socket filter that lets through only datagrams carrying the identifier
// of `request` (its bytes 4 and 5), so that foreign ICMP never fills the
// socket's queue and crowds out the replies. Refused: a warning.
void echo_socket_filter(int fd, bool ipv4, const uint8_t* request);
