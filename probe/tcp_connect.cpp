#include "probe/tcp_connect.h"

#include <cerrno>
#include <netinet/in.h>
#include <unistd.h>

#include "probe/line.h"
#include "rules/host_list.h"

namespace {

int sockets[HOSTS_MAX] = {-1, -1, -1, -1, -1, -1, -1, -1};

// The far end answered: the handshake completed, or it refused.
bool far_end_answered(int error)
{
    return error == 0 || error == ECONNREFUSED;
}

TcpOutcome decided(uint32_t host, TcpOutcome outcome)
{
    tcp_hosts_close(host);
    return outcome;
}

} // namespace

int tcp_hosts_socket(uint32_t host)
{
    return sockets[host];
}

void tcp_hosts_close(uint32_t host)
{
    if (sockets[host] != -1)
        close(sockets[host]);
    sockets[host] = -1;
}

TcpOutcome tcp_hosts_start(uint32_t host, const sockaddr_storage& to, const char* target, int* error)
{
    tcp_hosts_close(host);
    *error = 0;
    sockets[host] = line_socket(to.ss_family, SOCK_STREAM, target);
    if (sockets[host] == -1)
        return TCP_UNANSWERED;
    const socklen_t bytes = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (connect(sockets[host], reinterpret_cast<const sockaddr*>(&to), bytes) == 0)
        return decided(host, TCP_ANSWERED);
    if (errno == EINPROGRESS)
        return TCP_PENDING;
    // Refused at once: by the far end (over loopback), or by this router
    // (no route, a firewall rule): then nothing went.
    *error = errno;
    return decided(host, *error == ECONNREFUSED ? TCP_ANSWERED : TCP_UNANSWERED);
}

TcpOutcome tcp_hosts_finish(uint32_t host, bool readable, bool writable)
{
    // Writable and nothing to read: the handshake completed. Readable: it
    // ended in an error, or the far end spoke (or closed) at once: a read
    // tells which, the error as the call's own (which an emulator
    // translates for its program, as it may not SO_ERROR's value).
    if (writable && !readable)
        return decided(host, TCP_ANSWERED);
    if (!readable && !writable)
        return TCP_PENDING;
    char byte;
    const int error = recv(sockets[host], &byte, 1, MSG_DONTWAIT) >= 0 ? 0 : errno;
    return decided(host, far_end_answered(error) || error == EAGAIN ? TCP_ANSWERED : TCP_UNANSWERED);
}
