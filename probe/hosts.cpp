#include "probe/hosts.h"

#include <cstring>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <syslog.h>

#include "host/host.h"
#include "probe/dns_query.h"
#include "probe/echo_hosts.h"
#include "probe/line.h"
#include "probe/tcp_connect.h"

namespace {

enum Family { V4 = 0, V6 = 1 };

sockaddr_storage addresses[HOSTS_MAX];
uint16_t cycle;

// What one cycle keeps: its hosts, what each is waiting for and since when.
struct Cycle {
    const HostList* hosts;
    HostReply* replies;
    uint32_t icmp[2];                    // the echo hosts of each family
    uint32_t pending;                    // requests that went, not yet answered
    uint64_t sent_nsec[HOSTS_MAX];
    uint64_t timeout_nsec;
};

bool is_transient_resolver_error(int code)
{
    return code == EAI_NONAME || code == EAI_AGAIN || code == EAI_FAIL || code == EAI_NODATA;
}

// A host's address, resolved at its first cycle and kept, with its port; a
// name that does not resolve for a transient reason is tried again next
// cycle.
ProbeResult resolve(const HostList& hosts, uint32_t host)
{
    char name[HOST_NAME_BYTES];
    host_list_host(hosts, host, name);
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
    const uint16_t port = htons(hosts.entries[host].port);
    if (first->sa_family == AF_INET) {
        memcpy(&addresses[host], first, sizeof(sockaddr_in));
        reinterpret_cast<sockaddr_in&>(addresses[host]).sin_port = port;
    } else if (first->sa_family == AF_INET6) {
        memcpy(&addresses[host], first, sizeof(sockaddr_in6));
        reinterpret_cast<sockaddr_in6&>(addresses[host]).sin6_port = port;
    } else {
        host_log(LOG_NOTICE, "unknown address type");
        result = PROBE_NO_REPLY;
    }
    freeaddrinfo(list);
    return result;
}

void answered(Cycle& c, uint32_t host, uint64_t now_nsec)
{
    uint64_t rtt_nsec = now_nsec > c.sent_nsec[host] ? now_nsec - c.sent_nsec[host] : 0;
    rtt_nsec = rtt_nsec < c.timeout_nsec ? rtt_nsec : c.timeout_nsec;
    c.replies[host] = {true, uint32_t(rtt_nsec / 1000u)};
    c.pending &= ~(1u << host);
}

// Sends every request of the cycle: the connection attempts first, then the
// queries, then the echo requests, whose round trips are the shortest. How
// many went; the errno of one the router refused in *refused.
uint32_t send_all(Cycle& c, int* refused, bool* attempted)
{
    const HostList& hosts = *c.hosts;
    uint32_t went = 0;
    for (uint32_t i = 0; i < hosts.count; ++i) {
        if (addresses[i].ss_family == AF_UNSPEC || hosts.entries[i].method != HOST_TCP)
            continue;
        int error = 0;
        const uint64_t before_nsec = host_monotonic_nsec();
        const TcpOutcome outcome = tcp_hosts_start(i, addresses[i], hosts.names[i], &error);
        c.sent_nsec[i] = host_monotonic_nsec();
        if (outcome == TCP_UNANSWERED) {
            *attempted |= error != 0;
            *refused = error != 0 ? error : *refused;
            continue;
        }
        ++went;
        *attempted = true;
        c.pending |= 1u << i;
        if (outcome == TCP_ANSWERED) {       // at once, over loopback
            c.sent_nsec[i] = before_nsec;
            answered(c, i, host_monotonic_nsec());
        }
    }
    for (uint32_t i = 0; i < hosts.count; ++i) {
        if (addresses[i].ss_family == AF_UNSPEC || hosts.entries[i].method != HOST_DNS)
            continue;
        int error = 0;
        if (dns_hosts_send(i, addresses[i], hosts.names[i], &error)) {
            c.sent_nsec[i] = host_monotonic_nsec();
            c.pending |= 1u << i;
            ++went;
            *attempted = true;
        } else if (error != 0) {
            *refused = error;
            *attempted = true;
            if (line_is_bound())
                dns_hosts_close(i);          // bound anew next cycle: the device may be another
        }
    }
    uint32_t echoes = 0;
    for (Family family : {V4, V6}) {
        if (c.icmp[family] == 0 || echo_hosts_socket(family == V4) == -1)
            continue;
        const uint32_t sent = echo_hosts_send(family == V4, c.icmp[family], addresses, cycle, refused);
        *attempted = true;
        // A host refused (a route, a firewall rule) is that host's: the
        // others went. A line that is gone refuses them all: the socket is
        // bound anew.
        if (sent == 0 && line_is_bound())
            echo_hosts_close(family == V4);
        echoes |= sent;
        went += uint32_t(__builtin_popcount(sent));
    }
    const uint64_t echoes_sent_nsec = host_monotonic_nsec();
    for (uint32_t i = 0; i < HOSTS_MAX; ++i) {
        if (echoes & (1u << i))
            c.sent_nsec[i] = echoes_sent_nsec;
    }
    c.pending |= echoes;
    return went;
}

// Waits until every request has been answered or the time is up, reading
// what each descriptor reports.
void wait_all(Cycle& c)
{
    const HostList& hosts = *c.hosts;
    const uint64_t sent_nsec = host_monotonic_nsec();
    uint64_t waited_nsec = 0;
    while (c.pending != 0) {
        // Whom each descriptor stands for: a family's echo hosts (bit 31
        // set, bit 0 the family), or a host.
        int fds[2 + HOSTS_MAX];
        uint32_t whom[2 + HOSTS_MAX], writing = 0, watched = 0;
        for (Family family : {V4, V6}) {
            if ((c.icmp[family] & c.pending) != 0 && echo_hosts_socket(family == V4) != -1) {
                fds[watched] = echo_hosts_socket(family == V4);
                whom[watched++] = 0x80000000u | family;
            }
        }
        for (uint32_t i = 0; i < hosts.count; ++i) {
            if ((c.pending & (1u << i)) == 0 || hosts.entries[i].method == HOST_ICMP)
                continue;
            const bool tcp = hosts.entries[i].method == HOST_TCP;
            fds[watched] = tcp ? tcp_hosts_socket(i) : dns_hosts_socket(i);
            writing |= tcp ? 1u << watched : 0;
            whom[watched++] = i;
        }
        if (watched == 0)
            break;
        uint32_t readable = 0, writable = 0;
        const int result = host_wait_any(fds, watched, writing, (c.timeout_nsec - waited_nsec) / 1000u, &readable,
                                         &writable);
        const uint64_t now_nsec = host_monotonic_nsec();
        waited_nsec = now_nsec > sent_nsec ? now_nsec - sent_nsec : 0;
        if (waited_nsec > c.timeout_nsec)
            waited_nsec = c.timeout_nsec;
        if (result <= 0)
            break;
        for (uint32_t w = 0; w < watched; ++w) {
            const bool read = (readable & (1u << w)) != 0, write = (writable & (1u << w)) != 0;
            if (!read && !write)
                continue;
            if (whom[w] & 0x80000000u) {
                const Family family = Family(whom[w] & 1);
                const uint32_t replies = echo_hosts_receive(family == V4, cycle, hosts.count) & c.icmp[family]
                                         & c.pending;
                for (uint32_t i = 0; i < hosts.count; ++i) {
                    if (replies & (1u << i))
                        answered(c, i, now_nsec);
                }
            } else if (hosts.entries[whom[w]].method == HOST_DNS) {
                if (dns_hosts_receive(whom[w]))
                    answered(c, whom[w], now_nsec);
            } else {
                const TcpOutcome outcome = tcp_hosts_finish(whom[w], read, write);
                if (outcome == TCP_ANSWERED)
                    answered(c, whom[w], now_nsec);
                else if (outcome == TCP_UNANSWERED)
                    c.pending &= ~(1u << whom[w]);
            }
        }
    }
    // An attempt that did not end within the cycle is given up.
    for (uint32_t i = 0; i < hosts.count; ++i) {
        if (hosts.entries[i].method == HOST_TCP)
            tcp_hosts_close(i);
    }
}

} // namespace

const sockaddr_storage& hosts_address(uint32_t index)
{
    return addresses[index];
}

ProbeResult hosts_probe(const HostList& hosts, uint32_t payload_size, uint32_t timeout_seconds,
                        HostReply* replies)
{
    Cycle c = {&hosts, replies, {0, 0}, 0, {}, uint64_t(timeout_seconds) * 1000000000u};
    for (uint32_t i = 0; i < hosts.count; ++i)
        replies[i] = {false, 0};
    ++cycle;
    // Each host resolved, each echo family's socket open, once, before any request.
    const char* first_of[2] = {nullptr, nullptr};
    for (uint32_t i = 0; i < hosts.count; ++i) {
        if (addresses[i].ss_family == AF_UNSPEC && resolve(hosts, i) == PROBE_FATAL)
            return PROBE_FATAL;
        const HostEntry& entry = hosts.entries[i];
        if (entry.method == HOST_DNS)
            dns_hosts_prepare(i, hosts.names[i] + entry.query_at, entry.query_length);
        if (addresses[i].ss_family == AF_UNSPEC || entry.method != HOST_ICMP)
            continue;
        if (echo_hosts_prepare(payload_size) == PROBE_FATAL)
            return PROBE_FATAL;
        const Family family = addresses[i].ss_family == AF_INET ? V4 : V6;
        c.icmp[family] |= 1u << i;
        if (first_of[family] == nullptr)
            first_of[family] = hosts.names[i];
    }
    for (Family family : {V4, V6}) {
        if (c.icmp[family] != 0 && echo_hosts_open(family == V4, first_of[family]) == PROBE_FATAL)
            return PROBE_FATAL;
    }
    int refused = 0;
    bool attempted = false;
    const uint32_t went = send_all(c, &refused, &attempted);
    // Said once per change: the line refuses every request, or takes them again.
    if (attempted)
        line_sent(went > 0 ? 0 : refused);
    wait_all(c);
    return PROBE_REPLY;
}

void hosts_forget()
{
    echo_hosts_forget();
    dns_hosts_forget();
    for (uint32_t i = 0; i < HOSTS_MAX; ++i) {
        tcp_hosts_close(i);
        addresses[i] = {};
    }
}
