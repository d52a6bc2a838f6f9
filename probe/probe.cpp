/*
 * Runs one echo exchange per echo_probe call. One session for the whole process (resolved
 * destination, raw socket, send and receive buffers) is kept while the caller passes the same
 * address text. A different text closes the session, and set_up rebuilds it: it resolves the name,
 * sizes the buffers, creates the socket and binds it to the line, fills the request and installs
 * the filter. Each call then prepares the next request, sends it, reports the send to line_sent
 * and waits in await_echo_reply, measuring from just after the send. A failed set-up or a lost
 * line closes the session, so the next call starts over.
 */
#include "probe/probe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "host/host.h"
#include "probe/echo.h"
#include "probe/echo_socket.h"
#include "probe/line.h"
#include "probe/reply_wait.h"

namespace {

struct ProbeSession {
    // The pointer is stored, not the text; echo_probe compares it with strcmp to decide whether
    // the session still fits.
    const char* destination_str;       // the caller's text; null: no target
    sockaddr_storage destination;
    // -1 when there is no socket, so probe_session_close knows whether to close anything.
    int probe_socket;
    uint8_t* send_packet;
    uint8_t* receive_packet;
    // send_size is the payload plus the echo header; receive_size also adds the IP header of the
    // destination's family.
    uint32_t send_size;
    uint32_t payload_size;
    uint32_t receive_size;
};

static_assert(sizeof(sockaddr_storage) == 128);

// The socket starts at -1 so that closing an unused session never closes descriptor 0.
ProbeSession session = {nullptr, {}, -1, nullptr, nullptr, 0, 0, 0};

bool session_is_ipv4()
{
    return session.destination.ss_family == AF_INET;
}

bool is_transient_resolver_error(int code)
{
    // These resolver failures may pass, so they yield PROBE_NO_REPLY and the next call tries
    // again, instead of PROBE_FATAL.
    return code == EAI_NONAME || code == EAI_AGAIN || code == EAI_FAIL || code == EAI_NODATA;
}

// Everything of a set-up after the session was closed. Returns PROBE_REPLY
// when the session is ready for its first request.
ProbeResult set_up(const char* address, uint32_t payload_size)
{
    addrinfo* list = nullptr;
    // No hints are passed, so only the first result's address is used, whatever family or socket
    // type it came with.
    int code = getaddrinfo(address, nullptr, nullptr, &list);
    if (code != 0) {
        if (is_transient_resolver_error(code))
            return PROBE_NO_REPLY;
        host_log(LOG_ERR, "can not resolve address %s: %s", address, gai_strerror(code));
        return PROBE_FATAL;
    }
    const addrinfo* first = list;
    uint32_t header_bytes;
    if (first->ai_addr->sa_family == AF_INET) {
        memcpy(&session.destination, first->ai_addr, sizeof(sockaddr_in));
        header_bytes = IPV4_HEADER_BYTES + ECHO_HEADER_BYTES;
    } else if (first->ai_addr->sa_family == AF_INET6) {
        memcpy(&session.destination, first->ai_addr, sizeof(sockaddr_in6));
        header_bytes = IPV6_HEADER_BYTES + ECHO_HEADER_BYTES;
    } else {
        host_log(LOG_NOTICE, "unknown address type");
        freeaddrinfo(list);
        // Families other than IPv4 or IPv6 are treated as an unanswered probe rather than a fatal
        // error.
        return PROBE_NO_REPLY;
    }
    freeaddrinfo(list);

    // Sizes whose buffers would wrap around 32 bits are refused outright.
    if (payload_size > UINT32_MAX - header_bytes) {
        host_log(LOG_ERR, "can not use ping size %u: larger than any echo request can be",
                 payload_size);
        return PROBE_FATAL;
    }
    const bool ipv4 = session_is_ipv4();
    session.payload_size = payload_size;
    session.send_size = payload_size + ECHO_HEADER_BYTES;
    session.receive_size = payload_size + header_bytes;

    session.probe_socket = echo_socket_create(ipv4);
    if (session.probe_socket == -1)
        return PROBE_FATAL;
    // A line that cannot be used now returns PROBE_NO_REPLY with the socket still open; echo_probe
    // closes the partial session.
    if (!line_bind(session.probe_socket, session.destination.ss_family, address))
        return PROBE_NO_REPLY;

    // The send buffer is zeroed before echo_request_init fills it. The receive buffer is left
    // uninitialised because recv writes into it.
    session.send_packet = static_cast<uint8_t*>(calloc(session.send_size, 1));
    if (session.send_packet == nullptr) {
        host_log(LOG_ERR, "can not alocate memory for send packed");
        return PROBE_FATAL;
    }
    session.receive_packet = static_cast<uint8_t*>(malloc(session.receive_size));
    if (session.receive_packet == nullptr) {
        host_log(LOG_ERR, "can not alocate memory for receive packed");
        return PROBE_FATAL;
    }
    // The process ID, truncated to 16 bits, serves as the request's identifier.
    const uint16_t identifier = uint16_t(getpid());
    if (!echo_socket_options(session.probe_socket, ipv4))
        return PROBE_FATAL;

    // A fill byte chosen afresh at each set-up goes into the request.
    const uint8_t fill = uint8_t(rand());
    echo_request_init(session.send_packet, session.send_size,
                      ipv4 ? ECHO_REQUEST_TYPE_V4 : ECHO_REQUEST_TYPE_V6, identifier, fill);
    echo_socket_filter(session.probe_socket, ipv4, session.send_packet);
    // This is set last, so a non-null destination_str marks a session that is complete and ready
    // to send.
    session.destination_str = address;
    return PROBE_REPLY;
}

} // namespace

void probe_session_close()
{
    // Every field goes back to its empty value, so calling this twice, or on a half-built session,
    // is harmless.
    session.destination_str = nullptr;
    if (session.probe_socket != -1) {
        close(session.probe_socket);
        session.probe_socket = -1;
    }
    free(session.send_packet);
    session.send_packet = nullptr;
    free(session.receive_packet);
    session.receive_packet = nullptr;
}

ProbeResult echo_probe(const char* address, uint32_t payload_size,
                       uint32_t timeout_seconds, uint32_t* rtt_out)
{
    // The address text is compared, not the resolved address, so a host name keeps its first
    // resolution until the text changes or the session closes.
    if (session.destination_str == nullptr || strcmp(session.destination_str, address) != 0) {
        probe_session_close();
        ProbeResult result = set_up(address, payload_size);
        if (result != PROBE_REPLY) {
            // Closing again releases whatever set_up had created before it failed.
            probe_session_close();
            return result;
        }
    }
    const bool ipv4 = session_is_ipv4();

    echo_request_next(session.send_packet, session.send_size, ipv4);
    ssize_t sent = sendto(session.probe_socket, session.send_packet, session.send_size, 0,
                          reinterpret_cast<const sockaddr*>(&session.destination),
                          sizeof session.destination);
    // A short send is only warned about; it still counts as sent when reported to line_sent.
    if (sent > 0 && size_t(sent) < session.send_size)
        host_log(LOG_WARNING, "sending ping request: sent %u bytes, should be %u bytes",
                 unsigned(sent), session.send_size);
    // With no line set, line_sent always returns true; a send error then just leads to a wait that
    // times out.
    if (!line_sent(sent == -1 ? errno : 0)) {
        probe_session_close();
        return PROBE_NO_REPLY;
    }

    // The clock is read after sendto returns, so both the deadline and the round-trip time start
    // there.
    const uint64_t sent_nsec = host_monotonic_nsec();
    const ReplyWait wait = {session.probe_socket, session.receive_packet, session.receive_size, ipv4,
                            session.send_packet, session.send_size, session.payload_size};
    return await_echo_reply(wait, timeout_seconds, sent_nsec, rtt_out);
}

ProbeResult await_echo_reply(const ReplyWait& wait, uint32_t timeout_seconds, uint64_t sent_nsec,
                             uint32_t* rtt_out)
{
    // One deadline for the whole call, kept here from the monotonic clock:
    // every wait after a datagram that did not match goes on with what is
    // left, whatever the readiness call does with its own timeout.
    const uint64_t timeout_nsec = uint64_t(timeout_seconds) * 1000000000u;
    uint64_t waited_nsec = 0;
    for (;;) {
        // For example, with a 2-second timeout and 0.5 s already waited, this is 1,500,000
        // microseconds.
        const uint64_t left_usec = (timeout_nsec - waited_nsec) / 1000u;
        const int ready = host_wait_readable(wait.fd, left_usec);
        const uint64_t now_nsec = host_monotonic_nsec();
        // waited_nsec is measured from the send, not from this call. It is held at 0 if the clock
        // reads earlier than sent_nsec and capped at the timeout, so the subtraction above cannot
        // wrap.
        waited_nsec = now_nsec > sent_nsec ? now_nsec - sent_nsec : 0;
        if (waited_nsec > timeout_nsec)
            waited_nsec = timeout_nsec;
        // A timeout or an error from the readiness wait both count as no reply.
        if (ready <= 0)
            return PROBE_NO_REPLY;
        ssize_t received = recv(wait.fd, wait.receive_packet, wait.receive_size, 0);
        // A failed or empty read does not end the wait; the loop retries with the time that
        // remains.
        if (received <= 0)
            continue;
        uint32_t reply_bytes = 0;
        // Datagrams that are not replies to this request are skipped in the same way.
        if (!echo_reply_matches(wait.receive_packet, size_t(received), wait.ipv4, wait.request,
                                &reply_bytes))
            continue;
        // A reply of a different length is still accepted. The log gives both lengths without the
        // echo header, payload against payload.
        if (reply_bytes != wait.send_size)
            host_log(LOG_WARNING,
                     "ping reply has different size: send was %u data bytes, received was %u data bytes",
                     wait.payload_size, reply_bytes - ECHO_HEADER_BYTES);
        *rtt_out = uint32_t(waited_nsec / 1000u);
        return PROBE_REPLY;
    }
}
