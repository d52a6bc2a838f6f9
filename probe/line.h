// The line every probe goes over, when the settings bind the probes to one:
// its device (SO_BINDTODEVICE) and its source address. A line that is gone
// or not ready makes probes go without reply, each cycle trying again; one
// warning when that begins, one notice when it ends.
#pragma once

// Binds every later probe to a line: its device (at most 15 bytes) and its
// source address (numeric IPv4 or IPv6); either may be "". False, with the
// reason logged, when they cannot name a line.
bool probe_set_line(const char* iface, const char* source_address);

// Whether a socket can be bound to the line these settings name now (the
// line in force stays): 0, or the errno of what failed (EINVAL, said, for
// settings that name no line).
int probe_line_usable(const char* iface, const char* source_address);

// Binds a new raw socket of `family` for probing `target` to the line. False
// when it cannot go over the line now (told once): its probes go without
// reply.
bool line_bind(int fd, int family, const char* target);

// A new socket of `family` and `type` (close-on-exec, non-blocking, below
// FD_SETSIZE) for probing `target`, bound to the line. -1 when there is none
// (said once, until one is had again) or it cannot go over the line now.
int line_socket(int family, int type, const char* target);

// Whether the probes are bound to a line: a socket whose every send it
// refused is dropped, to be bound anew.
bool line_is_bound();

// After a send over the socket: `error` its errno, 0 when it went. False
// when the line is gone (told once): the caller drops the socket, to bind a
// new one to the device that may come back under the line's name.
bool line_sent(int error);
