#include "probe/echo_socket.h"

#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "host/host.h"

namespace {

// The ICMP type filter of Linux's raw IPv4 sockets: option 1 at level SOL_RAW,
// a mask in which a set bit t blocks ICMP type t. Its kernel header clashes
// with the C library's (musl's) definitions of the IPv6 records, so the two
// are stated here.
constexpr int RAW_ICMP_FILTER = 1;
struct RawIcmpFilter {
    uint32_t blocked_types;
};
static_assert(sizeof(RawIcmpFilter) == 4);

} // namespace

int echo_socket_create(bool ipv4)
{
    int fd = ipv4 ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)
                  : socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd >= FD_SETSIZE) {
        // select() cannot watch it; the daemon keeps few descriptors, so this
        // means descriptors leak somewhere.
        close(fd);
        fd = -1;
        errno = EMFILE;
    }
    if (fd == -1)
        host_log(LOG_ERR, "can not open socket: %s", strerror(errno));
    return fd;
}

bool echo_socket_options(int fd, bool ipv4)
{
    if (ipv4) {
        RawIcmpFilter filter = {0xFFFFFFFEu};  // only type 0, echo reply, passes
        if (setsockopt(fd, SOL_RAW, RAW_ICMP_FILTER, &filter, sizeof filter) == -1)
            host_log(LOG_WARNING, "can not set socket option ICMP_FILTER: %s", strerror(errno));
        return true;
    }
    int offset = 2;
    if (setsockopt(fd, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset) == -1) {
        host_log(LOG_ERR, "can not set socket option IPV6_CHECKSUM: %s", strerror(errno));
        return false;
    }
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) == -1)
        host_log(LOG_WARNING, "can not set socket option ICMP6_FILTER: %s", strerror(errno));
    return true;
}

void echo_socket_filter(int fd, bool ipv4, const uint8_t* request)
{
    const uint32_t identifier = uint32_t(request[4]) << 8 | request[5];  // as BPF loads it
    sock_filter ipv4_code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),             // x = IP header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),              // identifier behind it
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_filter ipv6_code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program;
    if (ipv4)
        program = {sizeof ipv4_code / sizeof ipv4_code[0], ipv4_code};
    else
        program = {sizeof ipv6_code / sizeof ipv6_code[0], ipv6_code};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == -1)
        host_log(LOG_WARNING, "can not set socket option SO_ATTACH_FILTER: %s", strerror(errno));
}

