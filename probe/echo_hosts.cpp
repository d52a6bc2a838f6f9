/*
 * Keeps one session shared by every echo host. Prepare allocates a request buffer per host slot
 * and a receive batch, and draws the identifier and fill byte. Open makes each family's raw
 * socket, bound to the line and filtered on that identifier. Send renumbers the chosen hosts'
 * requests and sends them with sendmmsg, and receive reads one recvmmsg batch, mapping each reply
 * to its host by sequence number. Prepare must come before open, send and receive, which use its
 * buffers; forget frees everything so that prepare runs afresh.
 */
#include "probe/echo_hosts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <syslog.h>
#include <unistd.h>

#include "host/host.h"
#include "probe/echo.h"
#include "probe/echo_socket.h"
#include "probe/line.h"

namespace {

constexpr uint8_t ECHO_REPLY_TYPE_V4 = 0, ECHO_REPLY_TYPE_V6 = 129;

struct Session {
    // While set, prepare returns at once, so a changed payload size takes effect only after
    // echo_hosts_forget.
    bool ready;                          // buffers made, identifier and fill drawn
    uint32_t payload_size, send_size, receive_size;
    int sockets[2];                      // IPv4, IPv6; -1 none
    uint8_t* requests;                   // HOSTS_MAX requests of send_size bytes
    uint8_t* receive;                    // HOSTS_MAX datagrams of receive_size bytes: one batch
    // Bytes 4 and 5 of every request, in the order echo_request_init wrote them, compared as bytes
    // by hosts_match.
    uint8_t identifier[2];
    // What one sendmmsg() or recvmmsg() call takes, made once.
    mmsghdr messages[HOSTS_MAX];
    // Send and receive both fill these arrays, so each call rebuilds the entries it uses.
    iovec vectors[HOSTS_MAX];
};

Session session = {false, 0, 0, 0, {-1, -1}, nullptr, nullptr, {}, {}, {}};

uint8_t* request_of(uint32_t host)
{
    // Host h's request starts h x send_size bytes in; h must be below HOSTS_MAX.
    return session.requests + size_t(host) * session.send_size;
}

} // namespace

ProbeResult echo_hosts_prepare(uint32_t payload_size)
{
    if (session.ready)
        return PROBE_REPLY;
    constexpr uint32_t HEADERS = IPV6_HEADER_BYTES + ECHO_HEADER_BYTES;
    // Keeps HOSTS_MAX buffers of the payload plus 48 header bytes within 32 bits, so neither a
    // buffer size nor the product wraps.
    if (payload_size > UINT32_MAX / HOSTS_MAX - HEADERS) {
        host_log(LOG_ERR, "can not use ping size %u: larger than any echo request can be", payload_size);
        return PROBE_FATAL;
    }
    session.payload_size = payload_size;
    session.send_size = payload_size + ECHO_HEADER_BYTES;
    session.receive_size = payload_size + HEADERS;      // room for an IPv4 datagram with options too
    session.requests = static_cast<uint8_t*>(calloc(HOSTS_MAX, session.send_size));
    if (session.requests == nullptr) {
        host_log(LOG_ERR, "can not alocate memory for send packed");
        return PROBE_FATAL;
    }
    session.receive = static_cast<uint8_t*>(malloc(size_t(HOSTS_MAX) * session.receive_size));
    if (session.receive == nullptr) {
        free(session.requests);
        session.requests = nullptr;
        host_log(LOG_ERR, "can not alocate memory for receive packed");
        return PROBE_FATAL;
    }
    // Every request shares this identifier, the low 16 bits of the process id; the socket filter
    // and hosts_match rely on that.
    const uint16_t identifier = uint16_t(getpid());
    const uint8_t fill = uint8_t(rand());
    for (uint32_t i = 0; i < HOSTS_MAX; ++i)
        echo_request_init(request_of(i), session.send_size, ECHO_REQUEST_TYPE_V4, identifier, fill);
    memcpy(session.identifier, request_of(0) + 4, 2);
    session.ready = true;
    return PROBE_REPLY;
}

int echo_hosts_socket(bool ipv4)
{
    return session.sockets[ipv4 ? 0 : 1];
}

void echo_hosts_close(bool ipv4)
{
    int& fd = session.sockets[ipv4 ? 0 : 1];
    if (fd != -1)
        close(fd);
    fd = -1;
}

ProbeResult echo_hosts_open(bool ipv4, const char* target)
{
    if (echo_hosts_socket(ipv4) != -1)
        return PROBE_REPLY;
    const int fd = echo_socket_create(ipv4);
    if (fd == -1)
        return PROBE_FATAL;
    // Stored before binding so that echo_hosts_close can drop it on any later failure.
    session.sockets[ipv4 ? 0 : 1] = fd;
    if (!line_bind(fd, ipv4 ? AF_INET : AF_INET6, target)) {
        echo_hosts_close(ipv4);
        return PROBE_NO_REPLY;
    }
    if (!echo_socket_options(fd, ipv4)) {
        echo_hosts_close(ipv4);
        return PROBE_FATAL;
    }
    // Request 0 serves for every host because all requests carry the same identifier.
    echo_socket_filter(fd, ipv4, request_of(0));
    return PROBE_REPLY;
}

uint32_t echo_hosts_send(bool ipv4, uint32_t hosts, const sockaddr_storage* addresses, uint16_t cycle,
                         int* refused)
{
    uint32_t count = 0, place[HOSTS_MAX];
    for (uint32_t i = 0; i < HOSTS_MAX; ++i) {
        if ((hosts & (1u << i)) == 0)
            continue;
        // Buffers start as IPv4 requests, so the type is set for the family at each send.
        request_of(i)[0] = ipv4 ? ECHO_REQUEST_TYPE_V4 : ECHO_REQUEST_TYPE_V6;
        // Example: cycle 3, host 2 gets sequence 3 x HOSTS_MAX + 2 (mod 65536), and the checksum
        // is recomputed over it.
        echo_request_number(request_of(i), session.send_size, ipv4, hosts_sequence(cycle, i));
        session.vectors[count] = {request_of(i), session.send_size};
        msghdr& header = session.messages[count].msg_hdr;
        header = {};
        header.msg_name = const_cast<sockaddr_storage*>(&addresses[i]);
        header.msg_namelen = ipv4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        header.msg_iov = &session.vectors[count];
        header.msg_iovlen = 1;
        // Maps a message slot back to its host, since skipped hosts leave no slot.
        place[count++] = i;
    }
    uint32_t went = 0;
    // sendmmsg may take fewer messages than offered; the loop resumes at the first one not sent.
    // *refused keeps the last failure's errno.
    for (uint32_t at = 0; at < count;) {
        const int result = sendmmsg(echo_hosts_socket(ipv4), session.messages + at, count - at, 0);
        if (result == -1) {
            *refused = errno;
            ++at;                            // this host's request did not go
            continue;
        }
        for (int k = 0; k < result; ++k, ++at) {
            const uint32_t bytes = session.messages[at].msg_len;
            if (bytes > 0 && bytes < session.send_size)
                host_log(LOG_WARNING, "sending ping request: sent %u bytes, should be %u bytes", bytes,
                         session.send_size);
            // A short send still counts as sent, after the warning.
            went |= 1u << place[at];
        }
    }
    return went;
}

uint32_t echo_hosts_receive(bool ipv4, uint16_t cycle, uint32_t count)
{
    for (uint32_t k = 0; k < HOSTS_MAX; ++k) {
        // Points every slot back at the receive batch, undoing the message names and request
        // buffers that send left there.
        session.vectors[k] = {session.receive + size_t(k) * session.receive_size, session.receive_size};
        session.messages[k].msg_hdr = {};
        session.messages[k].msg_hdr.msg_iov = &session.vectors[k];
        session.messages[k].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT returns at once when nothing is queued; a result of -1 skips the loop, so no
    // host counts as answered.
    const int received_count = recvmmsg(echo_hosts_socket(ipv4), session.messages, HOSTS_MAX, MSG_DONTWAIT,
                                        nullptr);
    uint32_t answered = 0;
    for (int k = 0; k < received_count; ++k) {
        const uint8_t* datagram = static_cast<const uint8_t*>(session.vectors[k].iov_base);
        const size_t received = session.messages[k].msg_len;
        const int host = hosts_match(datagram, received, ipv4, session.identifier, cycle, count);
        // A second reply for the same host in one batch is ignored.
        if (host < 0 || (answered & (1u << host)) != 0)
            continue;
        const size_t header = ipv4 ? 4u * (datagram[0] & 0x0F) : 0u;
        // Example: payload 56 gives send_size 64; an IPv4 reply of 84 bytes with a 20-byte header
        // leaves 64, so no warning.
        if (received - header != session.send_size)
            host_log(LOG_WARNING, "ping reply has different size: send was %u data bytes, received was %u data bytes",
                     session.payload_size, unsigned(received - header - ECHO_HEADER_BYTES));
        answered |= 1u << host;
    }
    return answered;
}

void echo_hosts_forget()
{
    echo_hosts_close(true);
    echo_hosts_close(false);
    free(session.requests);
    free(session.receive);
    session.requests = session.receive = nullptr;
    // Cleared so the next prepare allocates anew.
    session.ready = false;
}

int hosts_match(const uint8_t* datagram, size_t received, bool ipv4, const uint8_t* identifier, uint16_t cycle,
                uint32_t count)
{
    if (received == 0)
        return -1;
    // Only IPv4 raw sockets deliver the IP header; ICMPv6 ones start at the message.
    const size_t header = ipv4 ? 4u * (datagram[0] & 0x0F) : 0u;
    if (received < header + ECHO_HEADER_BYTES)
        return -1;
    const uint8_t* message = datagram + header;
    if (message[0] != (ipv4 ? ECHO_REPLY_TYPE_V4 : ECHO_REPLY_TYPE_V6) || memcmp(message + 4, identifier, 2) != 0)
        return -1;
    // 16-bit subtraction survives wrap of the sequence numbers. A reply from the previous cycle
    // gives 65536 - HOSTS_MAX + its index, which fails the test for any count below that.
    const uint16_t offset = uint16_t(echo_request_sequence(message) - hosts_sequence(cycle, 0));
    return offset < count ? int(offset) : -1;
}
