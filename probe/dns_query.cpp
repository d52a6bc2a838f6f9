#include "probe/dns_query.h"

#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include "probe/dns_message.h"
#include "probe/line.h"
#include "rules/host_list.h"

namespace {

struct DnsHost {
    int fd;                              // -1 none
    size_t length;                       // of the query; 0 none made
    uint8_t query[DNS_QUERY_MAX];
};

DnsHost hosts[HOSTS_MAX] = {{-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}},
                            {-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}}};
// One datagram, a byte more than any reply of ours may have.
uint8_t datagram[DNS_UDP_MAX + 1];

// The identifiers: xorshift64*, seeded once from the kernel's randomness,
// so that nobody off the path guesses the next (RFC 5452).
uint64_t random_state;

uint16_t next_identifier()
{
    if (random_state == 0 && (getrandom(&random_state, sizeof random_state, GRND_NONBLOCK) != ssize_t(
                                  sizeof random_state) || random_state == 0))
        random_state = uint64_t(time(nullptr)) << 20 ^ uint64_t(getpid()) ^ 0x9E3779B97F4A7C15u;
    random_state ^= random_state >> 12;
    random_state ^= random_state << 25;
    random_state ^= random_state >> 27;
    return uint16_t((random_state * 0x2545F4914F6CDD1Du) >> 48);
}

} // namespace

bool dns_hosts_prepare(uint32_t host, const char* name, size_t length)
{
    if (hosts[host].length == 0)
        hosts[host].length = dns_query_build(hosts[host].query, 0, name, length);
    return hosts[host].length != 0;
}

int dns_hosts_socket(uint32_t host)
{
    return hosts[host].fd;
}

void dns_hosts_close(uint32_t host)
{
    if (hosts[host].fd != -1)
        close(hosts[host].fd);
    hosts[host].fd = -1;
}

bool dns_hosts_send(uint32_t host, const sockaddr_storage& server, const char* target, int* error)
{
    DnsHost& h = hosts[host];
    *error = 0;
    if (h.length == 0)
        return false;
    if (h.fd == -1) {
        h.fd = line_socket(server.ss_family, SOCK_DGRAM, target);
        if (h.fd == -1)
            return false;
        const socklen_t bytes = server.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (connect(h.fd, reinterpret_cast<const sockaddr*>(&server), bytes) == -1) {
            *error = errno;
            dns_hosts_close(host);
            return false;
        }
    }
    // A fresh identifier, never the one before: a late reply to the last
    // query answers nothing.
    const uint16_t previous = uint16_t(h.query[0] << 8 | h.query[1]);
    uint16_t id = next_identifier();
    if (id == previous)
        id = uint16_t(id + 1);
    dns_query_number(h.query, id);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (send(h.fd, h.query, h.length, 0) == ssize_t(h.length))
            return true;
        // A port unreachable that came after the last wait is reported by
        // this send, and cleared: the query goes with the next.
        *error = errno;
        if (*error != ECONNREFUSED)
            break;
    }
    return false;
}

bool dns_hosts_receive(uint32_t host)
{
    const DnsHost& h = hosts[host];
    const ssize_t received = recv(h.fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC);
    if (received <= 0)
        return false;                        // a port unreachable answers nothing either
    // MSG_TRUNC gives a longer datagram's whole length: it is too long.
    return dns_reply_matches(datagram, size_t(received), h.query, h.length);
}

void dns_hosts_forget()
{
    for (uint32_t i = 0; i < HOSTS_MAX; ++i) {
        dns_hosts_close(i);
        hosts[i].length = 0;
    }
}
