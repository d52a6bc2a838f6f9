#include "probe/hosts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <syslog.h>
#include <unistd.h>

#include "host/host.h"
#include "probe/echo.h"
#include "probe/echo_socket.h"
#include "probe/line.h"

namespace {

constexpr uint8_t ECHO_REPLY_TYPE_V4 = 0, ECHO_REPLY_TYPE_V6 = 129;
enum Family { V4 = 0, V6 = 1, FAMILIES = 2 };

struct Session {
    bool ready;                          // buffers made, identifier and fill drawn
    uint32_t payload_size, send_size, receive_size;
    int sockets[FAMILIES];               // -1 none
    sockaddr_storage addresses[HOSTS_MAX];
    uint8_t* requests;                   // HOSTS_MAX requests of send_size bytes
    uint8_t* receive;                    // HOSTS_MAX datagrams of receive_size bytes: one batch
    uint8_t identifier[2];
    uint16_t cycle;
    // What one sendmmsg() or recvmmsg() call takes, made once.
    mmsghdr messages[HOSTS_MAX];
    iovec vectors[HOSTS_MAX];
};

Session session = {false, 0, 0, 0, {-1, -1}, {}, nullptr, nullptr, {}, 0, {}, {}};

Family family_of(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET ? V4 : V6;
}

uint8_t* request_of(uint32_t host)
{
    return session.requests + size_t(host) * session.send_size;
}

bool is_transient_resolver_error(int code)
{
    return code == EAI_NONAME || code == EAI_AGAIN || code == EAI_FAIL || code == EAI_NODATA;
}

// The buffers, once: each host's request and a batch of datagrams.
ProbeResult make_buffers(uint32_t payload_size)
{
    constexpr uint32_t HEADERS = IPV6_HEADER_BYTES + ECHO_HEADER_BYTES;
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
    const uint16_t identifier = uint16_t(getpid());
    const uint8_t fill = uint8_t(rand());
    for (uint32_t i = 0; i < HOSTS_MAX; ++i)
        echo_request_init(request_of(i), session.send_size, ECHO_REQUEST_TYPE_V4, identifier, fill);
    memcpy(session.identifier, request_of(0) + 4, 2);
    session.ready = true;
    return PROBE_REPLY;
}

// A host's address, resolved at its first cycle and kept; a name that does
// not resolve for a transient reason is tried again next cycle.
ProbeResult resolve(const char* name, uint32_t host)
{
    addrinfo* list = nullptr;
    const int code = getaddrinfo(name, nullptr, nullptr, &list);
    if (code != 0) {
        if (is_transient_resolver_error(code))
            return PROBE_NO_REPLY;
        host_log(LOG_ERR, "can not resolve address %s: %s", name, gai_strerror(code));
        return PROBE_FATAL;
    }
    const sockaddr* first = list->ai_addr;
    ProbeResult result = PROBE_REPLY;
    if (first->sa_family == AF_INET || first->sa_family == AF_INET6) {
        memcpy(&session.addresses[host], first, first->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                                           : sizeof(sockaddr_in6));
        request_of(host)[0] = first->sa_family == AF_INET ? ECHO_REQUEST_TYPE_V4 : ECHO_REQUEST_TYPE_V6;
    } else {
        host_log(LOG_NOTICE, "unknown address type");
        result = PROBE_NO_REPLY;
    }
    freeaddrinfo(list);
    return result;
}

void close_socket(Family family)
{
    if (session.sockets[family] != -1)
        close(session.sockets[family]);
    session.sockets[family] = -1;
}

// The family's socket, made and bound to the line where it is not yet.
// PROBE_NO_REPLY while it cannot go over the line.
ProbeResult open_socket(Family family, const char* target)
{
    if (session.sockets[family] != -1)
        return PROBE_REPLY;
    const bool ipv4 = family == V4;
    const int fd = echo_socket_create(ipv4);
    if (fd == -1)
        return PROBE_FATAL;
    session.sockets[family] = fd;
    if (!line_bind(fd, ipv4 ? AF_INET : AF_INET6, target)) {
        close_socket(family);
        return PROBE_NO_REPLY;
    }
    if (!echo_socket_options(fd, ipv4)) {
        close_socket(family);
        return PROBE_FATAL;
    }
    echo_socket_filter(fd, ipv4, request_of(0));
    return PROBE_REPLY;
}

// Sends the cycle's requests of one family in as few calls as the kernel
// takes them; a request it refuses is skipped. How many went.
uint32_t send_family(Family family, const HostList& hosts)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < hosts.count; ++i) {
        if (session.addresses[i].ss_family == AF_UNSPEC || family_of(session.addresses[i]) != family)
            continue;
        echo_request_number(request_of(i), session.send_size, family == V4, hosts_sequence(session.cycle, i));
        session.vectors[count] = {request_of(i), session.send_size};
        msghdr& header = session.messages[count].msg_hdr;
        header = {};
        header.msg_name = &session.addresses[i];
        header.msg_namelen = family == V4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        header.msg_iov = &session.vectors[count];
        header.msg_iovlen = 1;
        ++count;
    }
    uint32_t went = 0;
    int refused = 0;
    for (uint32_t at = 0; at < count;) {
        const int result = sendmmsg(session.sockets[family], session.messages + at, count - at, 0);
        if (result == -1) {
            refused = errno;
            ++at;                            // this host's request did not go
            continue;
        }
        for (int k = 0; k < result; ++k, ++at) {
            const uint32_t bytes = session.messages[at].msg_len;
            if (bytes > 0 && bytes < session.send_size)
                host_log(LOG_WARNING, "sending ping request: sent %u bytes, should be %u bytes", bytes,
                         session.send_size);
            ++went;
        }
    }
    // A host refused (a route, a firewall rule) is that host's: the others
    // went. A line that is gone refuses them all: the socket is bound anew.
    if (!line_sent(went > 0 ? 0 : refused))
        close_socket(family);
    return went;
}

// Reads what the socket holds, in one call, and marks the hosts it answers,
// `waited_nsec` after the sends. How many were answered.
uint32_t receive_family(Family family, const HostList& hosts, uint64_t waited_nsec, HostReply* replies)
{
    for (uint32_t k = 0; k < HOSTS_MAX; ++k) {
        session.vectors[k] = {session.receive + size_t(k) * session.receive_size, session.receive_size};
        session.messages[k].msg_hdr = {};
        session.messages[k].msg_hdr.msg_iov = &session.vectors[k];
        session.messages[k].msg_hdr.msg_iovlen = 1;
    }
    const int count = recvmmsg(session.sockets[family], session.messages, HOSTS_MAX, MSG_DONTWAIT, nullptr);
    uint32_t answered = 0;
    for (int k = 0; k < count; ++k) {
        const uint8_t* datagram = static_cast<const uint8_t*>(session.vectors[k].iov_base);
        const size_t received = session.messages[k].msg_len;
        const int host = hosts_match(datagram, received, family == V4, session.identifier, session.cycle, hosts.count);
        if (host < 0 || replies[host].answered)
            continue;
        const size_t header = family == V4 ? 4u * (datagram[0] & 0x0F) : 0u;
        if (received - header != session.send_size)
            host_log(LOG_WARNING, "ping reply has different size: send was %u data bytes, received was %u data bytes",
                     session.payload_size, unsigned(received - header - ECHO_HEADER_BYTES));
        replies[host] = {true, uint32_t(waited_nsec / 1000u)};
        ++answered;
    }
    return answered;
}

} // namespace

int hosts_match(const uint8_t* datagram, size_t received, bool ipv4, const uint8_t* identifier, uint16_t cycle,
                uint32_t count)
{
    if (received == 0)
        return -1;
    const size_t header = ipv4 ? 4u * (datagram[0] & 0x0F) : 0u;
    if (received < header + ECHO_HEADER_BYTES)
        return -1;
    const uint8_t* message = datagram + header;
    if (message[0] != (ipv4 ? ECHO_REPLY_TYPE_V4 : ECHO_REPLY_TYPE_V6) || memcmp(message + 4, identifier, 2) != 0)
        return -1;
    const uint16_t offset = uint16_t(echo_request_sequence(message) - hosts_sequence(cycle, 0));
    return offset < count ? int(offset) : -1;
}

const sockaddr_storage& hosts_address(uint32_t index)
{
    return session.addresses[index];
}

ProbeResult hosts_probe(const HostList& hosts, uint32_t payload_size, uint32_t timeout_seconds,
                        HostReply* replies)
{
    for (uint32_t i = 0; i < hosts.count; ++i)
        replies[i] = {false, 0};
    if (!session.ready && make_buffers(payload_size) == PROBE_FATAL)
        return PROBE_FATAL;
    ++session.cycle;
    // Each host resolved, each family's socket open, once, before any request.
    bool needed[FAMILIES] = {false, false};
    const char* first_of[FAMILIES] = {nullptr, nullptr};
    for (uint32_t i = 0; i < hosts.count; ++i) {
        if (session.addresses[i].ss_family == AF_UNSPEC && resolve(hosts.names[i], i) == PROBE_FATAL)
            return PROBE_FATAL;
        if (session.addresses[i].ss_family == AF_UNSPEC)
            continue;
        const Family family = family_of(session.addresses[i]);
        needed[family] = true;
        if (first_of[family] == nullptr)
            first_of[family] = hosts.names[i];
    }
    bool ready[FAMILIES] = {false, false};
    for (Family family : {V4, V6}) {
        const ProbeResult opened = needed[family] ? open_socket(family, first_of[family]) : PROBE_NO_REPLY;
        if (opened == PROBE_FATAL)
            return PROBE_FATAL;
        ready[family] = opened == PROBE_REPLY;
    }
    // Then the requests, one call a family.
    int fds[FAMILIES];
    Family families[FAMILIES];
    uint32_t watched = 0, pending = 0;
    for (Family family : {V4, V6}) {
        if (ready[family])
            pending += send_family(family, hosts);
        if (ready[family] && session.sockets[family] != -1) {
            fds[watched] = session.sockets[family];
            families[watched++] = family;
        }
    }
    // One deadline for the cycle from just after the sends, on the monotonic
    // clock, whatever the readiness call does with its own timeout.
    const uint64_t sent_nsec = host_monotonic_nsec();
    const uint64_t timeout_nsec = uint64_t(timeout_seconds) * 1000000000u;
    uint64_t waited_nsec = 0;
    while (pending > 0 && watched > 0) {
        uint32_t ready = 0;
        const int result = host_wait_any_readable(fds, watched, (timeout_nsec - waited_nsec) / 1000u, &ready);
        const uint64_t now_nsec = host_monotonic_nsec();
        waited_nsec = now_nsec > sent_nsec ? now_nsec - sent_nsec : 0;
        if (waited_nsec > timeout_nsec)
            waited_nsec = timeout_nsec;
        if (result <= 0)
            break;
        for (uint32_t w = 0; w < watched; ++w) {
            if (ready & (1u << w)) {
                const uint32_t answered = receive_family(families[w], hosts, waited_nsec, replies);
                pending -= answered < pending ? answered : pending;
            }
        }
    }
    return PROBE_REPLY;
}
