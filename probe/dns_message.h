// The DNS query of a dns:// host and the matching of its replies (RFC 1035):
// the pure part of the DNS probe, free of sockets.
//
// Query: header(12: id, flags 0x0100 (recursion desired), 1 question, no
//        records) question(the name as labels, type, class IN)
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t DNS_HEADER_BYTES = 12;
// The largest message over UDP without EDNS (RFC 1035 4.2.1): a longer
// datagram answers nothing of ours.
inline constexpr size_t DNS_UDP_MAX = 512;
// A name of at most 253 characters in labels, the root's zero and type and class.
inline constexpr size_t DNS_QUERY_MAX = DNS_HEADER_BYTES + 255 + 4;
inline constexpr uint16_t DNS_TYPE_A = 1, DNS_TYPE_NS = 2, DNS_CLASS_IN = 1;

// Writes the query for `name` (`length` characters, a final dot allowed;
// 0: the root, asked for its NS records, else type A) with identifier `id`
// into `query` (DNS_QUERY_MAX bytes). Its length, or 0 for a name that is
// no name of labels of 1 to 63 characters.
size_t dns_query_build(uint8_t* query, uint16_t id, const char* name, size_t length);

// Sets the identifier of a built query.
void dns_query_number(uint8_t* query, uint16_t id);

// Whether `received` bytes of `reply` (of a datagram `received` long) answer
// the query of `query_length` bytes: a response (QR) within DNS_UDP_MAX bytes
// with its identifier and opcode and its one question, the name compared
// without regard to letter case, whatever its response code.
bool dns_reply_matches(const uint8_t* reply, size_t received, const uint8_t* query, size_t query_length);
