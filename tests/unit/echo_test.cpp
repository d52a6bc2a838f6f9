#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/checksum.h"
#include "probe/echo.h"
#include "probe/dns_message.h"
#include "probe/echo_hosts.h"

namespace {

// The sum over a message whose checksum is in place, checked in network
// order by an independent computation: a valid message sums to 0xffff.
uint16_t network_order_sum(const std::vector<uint8_t>& message)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < message.size(); i += 2) {
        uint32_t high = message[i];
        uint32_t low = i + 1 < message.size() ? message[i + 1] : 0;
        sum += high << 8 | low;
    }
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

std::vector<uint8_t> request(uint32_t payload, uint16_t identifier, uint8_t fill, uint8_t type = 8)
{
    std::vector<uint8_t> packet(payload + ECHO_HEADER_BYTES, 0);
    echo_request_init(packet.data(), uint32_t(packet.size()), type, identifier, fill);
    return packet;
}

TEST(EchoRequest, LayoutOfTheFirstRequest)
{
    auto packet = request(5, 0x1234, 0xA7);
    echo_request_next(packet.data(), uint32_t(packet.size()), true);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    uint16_t identifier;
    memcpy(&identifier, &packet[4], 2);
    EXPECT_EQ(identifier, 0x1234);                       // native order
    EXPECT_EQ(packet[6], 0);                             // sequence 1, big-endian
    EXPECT_EQ(packet[7], 1);
    for (size_t i = 8; i < packet.size(); ++i)
        EXPECT_EQ(packet[i], 0xA7) << i;
    EXPECT_EQ(network_order_sum(packet), 0xFFFF);
}

TEST(EchoRequest, IdentifierNativeSequenceBigEndianOnAnyMachine)
{
    auto packet = request(3, 0x1234, 0x5A);
    for (int i = 0; i < 0x102; ++i)
        echo_request_next(packet.data(), uint32_t(packet.size()), true);
    // The identifier as the machine stores a 16-bit number.
    if constexpr (std::endian::native == std::endian::little) {
        EXPECT_EQ(packet[4], 0x34);
        EXPECT_EQ(packet[5], 0x12);
    } else {
        EXPECT_EQ(packet[4], 0x12);
        EXPECT_EQ(packet[5], 0x34);
    }
    EXPECT_EQ(packet[6], 0x01);                           // sequence 0x0102, big-endian
    EXPECT_EQ(packet[7], 0x02);
    EXPECT_EQ(network_order_sum(packet), 0xFFFF);        // valid on the wire
}

TEST(EchoRequest, ChecksumValidForOddEvenAndEmptyPayloads)
{
    for (uint32_t payload : {0u, 1u, 2u, 3u, 55u, 56u, 1471u}) {
        for (uint8_t fill : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xFF)}) {
            auto packet = request(payload, 0xFFEE, fill);
            for (int round = 0; round < 3; ++round) {
                echo_request_next(packet.data(), uint32_t(packet.size()), true);
                EXPECT_EQ(network_order_sum(packet), 0xFFFF) << payload << " " << int(fill);
            }
        }
    }
}

TEST(EchoRequest, SequenceCountsUpAndWrapsTo0)
{
    auto packet = request(0, 1, 0);
    for (int i = 1; i <= 300; ++i) {
        echo_request_next(packet.data(), uint32_t(packet.size()), true);
        EXPECT_EQ(echo_request_sequence(packet.data()), i);
    }
    packet[6] = 0xFF;
    packet[7] = 0xFE;
    echo_request_next(packet.data(), uint32_t(packet.size()), true);
    EXPECT_EQ(echo_request_sequence(packet.data()), 65535);
    echo_request_next(packet.data(), uint32_t(packet.size()), true);
    EXPECT_EQ(echo_request_sequence(packet.data()), 0);
    EXPECT_EQ(network_order_sum(packet), 0xFFFF);
}

TEST(EchoRequest, Ipv6LeavesTheChecksumToTheKernel)
{
    auto packet = request(4, 7, 9, 128);
    echo_request_next(packet.data(), uint32_t(packet.size()), false);
    EXPECT_EQ(packet[0], 128);
    EXPECT_EQ(packet[2], 0);
    EXPECT_EQ(packet[3], 0);
    EXPECT_EQ(echo_request_sequence(packet.data()), 1);
}

// An IPv4 datagram as the raw socket delivers it: header then ICMP message.
std::vector<uint8_t> ipv4_datagram(const std::vector<uint8_t>& message, size_t header_bytes)
{
    std::vector<uint8_t> datagram(header_bytes, 0);
    datagram[0] = uint8_t(0x40 | header_bytes / 4);
    datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

std::vector<uint8_t> reply_to(std::vector<uint8_t> sent)
{
    sent[0] = 0;  // echo reply
    return sent;
}

TEST(EchoReply, MatchesOnIdentifierAndSequenceBehindTheHeader)
{
    auto sent = request(16, 0x4321, 0x55);
    echo_request_next(sent.data(), uint32_t(sent.size()), true);
    auto datagram = ipv4_datagram(reply_to(sent), 20);
    uint32_t reply_bytes = 0;
    EXPECT_TRUE(echo_reply_matches(datagram.data(), datagram.size(), true, sent.data(), &reply_bytes));
    EXPECT_EQ(reply_bytes, sent.size());

    // With 40 bytes of IP options the message starts later.
    auto with_options = ipv4_datagram(reply_to(sent), 60);
    EXPECT_TRUE(echo_reply_matches(with_options.data(), with_options.size(), true, sent.data(),
                                   &reply_bytes));
    EXPECT_EQ(reply_bytes, sent.size());
    // Cut to the receive area (payload + 28), only 4 bytes of the message
    // remain: no match.
    EXPECT_FALSE(echo_reply_matches(with_options.data(), 16 + 28, true, sent.data(), &reply_bytes));

    // With a larger payload the cut message still holds identifier and
    // sequence, and is 40 bytes shorter than sent.
    auto large = request(48, 0x4321, 0x55);
    echo_request_next(large.data(), uint32_t(large.size()), true);
    auto large_options = ipv4_datagram(reply_to(large), 60);
    EXPECT_TRUE(echo_reply_matches(large_options.data(), 48 + 28, true, large.data(), &reply_bytes));
    EXPECT_EQ(reply_bytes, large.size() - 40);
}

TEST(EchoReply, ForeignLateAndShortDatagramsDoNotMatch)
{
    auto sent = request(0, 0x4321, 0);
    echo_request_next(sent.data(), uint32_t(sent.size()), true);
    auto late = sent;                           // the earlier request's reply
    echo_request_next(sent.data(), uint32_t(sent.size()), true);
    uint32_t reply_bytes = 99;

    auto late_reply = ipv4_datagram(reply_to(late), 20);
    EXPECT_FALSE(echo_reply_matches(late_reply.data(), late_reply.size(), true, sent.data(), &reply_bytes));

    auto foreign = reply_to(sent);
    foreign[4] ^= 1;
    auto foreign_reply = ipv4_datagram(foreign, 20);
    EXPECT_FALSE(echo_reply_matches(foreign_reply.data(), foreign_reply.size(), true, sent.data(), &reply_bytes));

    auto ok = ipv4_datagram(reply_to(sent), 20);
    for (size_t received = 1; received < 28; ++received)
        EXPECT_FALSE(echo_reply_matches(ok.data(), received, true, sent.data(), &reply_bytes)) << received;
    EXPECT_TRUE(echo_reply_matches(ok.data(), 28, true, sent.data(), &reply_bytes));

    // A header length that claims more than was received.
    reply_bytes = 99;
    auto options = ipv4_datagram(reply_to(sent), 60);
    EXPECT_FALSE(echo_reply_matches(options.data(), 28, true, sent.data(), &reply_bytes));
    EXPECT_FALSE(echo_reply_matches(options.data(), 0, true, sent.data(), &reply_bytes));
    EXPECT_EQ(reply_bytes, 99u);  // untouched without a match
}

TEST(EchoReply, Ipv6MessagesStartAtByte0)
{
    auto sent = request(3, 0xBEEF, 1, 128);
    echo_request_next(sent.data(), uint32_t(sent.size()), false);
    auto reply = sent;
    reply[0] = 129;
    reply.resize(reply.size() + 40, 0);  // longer than sent: received whole
    uint32_t reply_bytes = 0;
    EXPECT_TRUE(echo_reply_matches(reply.data(), reply.size(), false, sent.data(), &reply_bytes));
    EXPECT_EQ(reply_bytes, sent.size() + 40);
    EXPECT_FALSE(echo_reply_matches(reply.data(), 7, false, sent.data(), &reply_bytes));
    // Read as IPv4, the first byte 129 claims a 4-byte header: no match.
    EXPECT_FALSE(echo_reply_matches(reply.data(), reply.size(), true, sent.data(), &reply_bytes));
}

TEST(Checksum, AgreesWithANetworkOrderSumForManyLengths)
{
    std::vector<uint8_t> data;
    uint32_t seed = 12345;
    for (size_t length = 0; length < 300; ++length) {
        data.resize(length + 2);
        data[0] = data[1] = 0;
        for (size_t i = 2; i < data.size(); ++i) {
            seed = seed * 1103515245 + 12345;
            data[i] = uint8_t(seed >> 16);
        }
        // Put the checksum over bytes 2.. at the front; the whole then sums to ffff.
        uint16_t checksum = internet_checksum(data.data() + 2, length);
        memcpy(data.data(), &checksum, 2);
        std::vector<uint8_t> whole = data;
        if (length % 2 == 1)
            whole.push_back(0);
        EXPECT_EQ(network_order_sum(whole), 0xFFFF) << length;
    }
}

// With several hosts a reply is matched to its host and its cycle by its
// sequence number: a late reply of the cycle before, another identifier, a
// request, a short datagram count for nothing, across the wrap of 65536.
TEST(HostsMatch, EachReplyToItsHostAndCycle)
{
    const uint8_t identifier[2] = {0x12, 0x34};
    auto datagram = [&](bool ipv4, uint8_t type, uint16_t sequence, const uint8_t* id) {
        std::vector<uint8_t> bytes(ipv4 ? 28 : 8, 0);
        if (ipv4)
            bytes[0] = 0x45;
        uint8_t* icmp = bytes.data() + (ipv4 ? 20 : 0);
        icmp[0] = type;
        memcpy(icmp + 4, id, 2);
        icmp[6] = uint8_t(sequence >> 8);
        icmp[7] = uint8_t(sequence);
        return bytes;
    };
    for (uint16_t cycle : {1, 8191, 8192, 0}) {
        for (uint32_t host = 0; host < 4; ++host) {
            const uint16_t sequence = hosts_sequence(cycle, host);
            auto v4 = datagram(true, 0, sequence, identifier), v6 = datagram(false, 129, sequence, identifier);
            EXPECT_EQ(hosts_match(v4.data(), v4.size(), true, identifier, cycle, 4), int(host)) << cycle;
            EXPECT_EQ(hosts_match(v6.data(), v6.size(), false, identifier, cycle, 4), int(host)) << cycle;
            EXPECT_EQ(hosts_match(v4.data(), v4.size(), true, identifier, uint16_t(cycle + 1), 4), -1);
            EXPECT_EQ(hosts_match(v4.data(), v4.size() - 1, true, identifier, cycle, 4), -1);
        }
        const uint8_t other[2] = {0x12, 0x35};
        auto foreign = datagram(true, 0, hosts_sequence(cycle, 0), other);
        auto request = datagram(false, 128, hosts_sequence(cycle, 0), identifier);
        EXPECT_EQ(hosts_match(foreign.data(), foreign.size(), true, identifier, cycle, 4), -1);
        EXPECT_EQ(hosts_match(request.data(), request.size(), false, identifier, cycle, 4), -1);
    }
    // The settings' list: blanks of any length between.
    HostList list;
    host_list_parse("  10.0.0.1\t::1  a.example ", &list);
    EXPECT_EQ(list.count, 3u);
    EXPECT_STREQ(list.names[2], "a.example");
}

// Each entry names its method; the host, port and name asked are read off
// it, and an entry that names no host to probe says why.
TEST(HostEntries, MethodHostPortAndNameOrWhyNot)
{
    struct Case {
        const char* text;
        HostMethod method;
        const char* host;
        uint16_t port;
        const char* query;              // null: refused, `host` then the start of the reason
    };
    const Case cases[] = {
        {"2001:db8::1", HOST_ICMP, "2001:db8::1", 0, ""},
        {"10.0.0.1:80", HOST_ICMP, "10.0.0.1:80", 0, ""},          // no method: a name, as ever
        {"tcp://10.0.0.1:443", HOST_TCP, "10.0.0.1", 443, ""},
        {"TCP://[2001:db8::1]:65535", HOST_TCP, "2001:db8::1", 65535, ""},
        {"tcp://router.example:22", HOST_TCP, "router.example", 22, ""},
        {"dns://9.9.9.9", HOST_DNS, "9.9.9.9", 53, ""},
        {"dns://[::1]:5353/Example.TEST.", HOST_DNS, "::1", 5353, "Example.TEST"},
        {"dns://ns.example/.", HOST_DNS, "ns.example", 53, ""},
        {"tcp://10.0.0.1", HOST_TCP, "a tcp host needs a port", 0, nullptr},
        {"tcp://10.0.0.1:0", HOST_TCP, "a port is", 0, nullptr},
        {"tcp://10.0.0.1:65536", HOST_TCP, "a port is", 0, nullptr},
        {"tcp://10.0.0.1:80/x", HOST_TCP, "a port is", 0, nullptr},
        {"tcp://2001:db8::1:443", HOST_TCP, "an IPv6 address goes in brackets", 0, nullptr},
        {"dns://[10.0.0.1]", HOST_DNS, "brackets hold an IPv6 address", 0, nullptr},
        {"dns://[::1", HOST_DNS, "brackets hold an IPv6 address", 0, nullptr},
        {"dns://:53", HOST_DNS, "no host", 0, nullptr},
        {"dns://9.9.9.9/a..b", HOST_DNS, "the name asked is no DNS name", 0, nullptr},
        {"dns://9.9.9.9/a:b", HOST_DNS, "the name asked is no DNS name", 0, nullptr},
        {"http://10.0.0.1/", HOST_ICMP, "an unknown method", 0, nullptr},
    };
    for (const Case& c : cases) {
        HostList list;
        host_list_parse(c.text, &list);
        if (c.query == nullptr) {
            ASSERT_EQ(list.count, 0u) << c.text;
            ASSERT_EQ(list.left_out, 1u) << c.text;
            EXPECT_EQ(std::string(list.refused[0].reason).rfind(c.host, 0), 0u) << c.text << ": " << list.refused[0].reason;
            continue;
        }
        ASSERT_EQ(list.count, 1u) << c.text;
        char host[HOST_NAME_BYTES];
        host_list_host(list, 0, host);
        const HostEntry& e = list.entries[0];
        EXPECT_EQ(e.method, c.method) << c.text;
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_EQ(e.port, c.port) << c.text;
        EXPECT_EQ(std::string(list.names[0] + e.query_at, e.query_length), c.query) << c.text;
    }
    // Left out where it stands: the others probed, the refused one's text found.
    HostList list;
    const char* text = "1.1.1.1 ftp://x tcp://[::1]:1";
    host_list_parse(text, &list);
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(list.given, 3u);
    EXPECT_EQ(std::string(text + list.refused[0].at, list.refused[0].length), "ftp://x");
}

// The query's bytes, and what answers it: a response with its identifier,
// opcode and question (letters in any case), whatever its code; nothing
// truncated, too long, or of another question.
TEST(DnsMessage, QueryBytesAndTheRepliesThatMatchIt)
{
    uint8_t query[DNS_QUERY_MAX];
    const uint8_t expected[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    ASSERT_EQ(dns_query_build(query, 0x1234, "example.test", 12), sizeof expected);
    EXPECT_EQ(memcmp(query, expected, sizeof expected), 0);
    const uint8_t root[] = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
    uint8_t root_query[DNS_QUERY_MAX];
    ASSERT_EQ(dns_query_build(root_query, 0xABCD, "", 0), sizeof root);
    EXPECT_EQ(memcmp(root_query, root, sizeof root), 0);
    EXPECT_EQ(dns_query_build(query, 1, "a..b", 4), 0u);
    EXPECT_EQ(dns_query_build(query, 1, std::string(64, 'a').c_str(), 64), 0u);

    dns_query_build(query, 0x1234, "example.test", 12);
    std::vector<uint8_t> reply(expected, expected + sizeof expected);
    reply[2] |= 0x80;                                  // a response...
    reply[3] = 0x83;                                   // ...NXDOMAIN
    reply[13] = 'E';                                   // the name's case changed
    reply.insert(reply.end(), 16, 0xEE);               // and records behind it
    EXPECT_TRUE(dns_reply_matches(reply.data(), reply.size(), query, sizeof expected));
    auto changed = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> other = reply;
        other[at] = value;
        return dns_reply_matches(other.data(), other.size(), query, sizeof expected);
    };
    EXPECT_FALSE(changed(1, 0x35));                    // another identifier
    EXPECT_FALSE(changed(2, 0x01));                    // a query, not a response
    EXPECT_FALSE(changed(2, 0x81 | 0x08));             // another opcode
    EXPECT_FALSE(changed(5, 0));                       // no question
    EXPECT_FALSE(changed(14, 'y'));                    // another name
    EXPECT_FALSE(changed(27, 2));                      // another type
    EXPECT_FALSE(dns_reply_matches(reply.data(), sizeof expected - 1, query, sizeof expected));   // cut short
    reply.resize(DNS_UDP_MAX + 1, 0);
    EXPECT_FALSE(dns_reply_matches(reply.data(), reply.size(), query, sizeof expected));          // too long
}

} // namespace
