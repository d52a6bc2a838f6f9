// Preloaded into the daemon by the end-to-end tests: counts heap allocations,
// name resolutions and descriptor openings, and at every sendto() and
// sendmmsg() writes the running counts to standard error, so a test can see
// what each probe cycle costs.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Totals since the process loaded, never reset, so one cycle's cost is the difference between two
// reports.
unsigned long allocations;
unsigned long resolutions;
// Counts socket(), open(), open64(), fopen() and fopen64() calls alike, failed ones included,
// since each counts before forwarding.
unsigned long openings;

template <typename F>
F next(const char* name)
{
    // Looks up the same-named function in the next object in lookup order, the one these wrappers
    // hide, and casts it to the pointer type F.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void report(const char* call)
{
    // Formats into a stack buffer and writes to descriptor 2 with write() rather than stdio, e.g.
    // "sendto allocations=12 resolutions=1 openings=3".
    char line[128];
    int n = snprintf(line, sizeof line, "%s allocations=%lu resolutions=%lu openings=%lu\n", call, allocations,
                     resolutions, openings);
    // A negative n means formatting failed and nothing is written; the ! lets write's result be
    // discarded without an unused-result warning.
    if (n > 0)
        (void)!write(2, line, size_t(n));
}
} // namespace

extern "C" {
// The allocation wrappers call glibc's internal entry points instead of a dlsym lookup, since
// dlsym can itself allocate and would re-enter malloc here.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size)
{
    ++allocations;
    return __libc_realloc(old, size);
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    ++resolutions;
    // Resolved on the first call only and kept in a function-local static.
    static auto real = next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
    return real(node, service, hints, result);
}

int socket(int domain, int type, int protocol)
{
    ++openings;
    static auto real = next<int (*)(int, int, int)>("socket");
    return real(domain, type, protocol);
}

int open(const char* path, int flags, ...)
{
    ++openings;
    va_list args;
    va_start(args, flags);
    int mode = va_arg(args, int);
    va_end(args);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

// An alias of open: open64 calls are counted and forwarded to the real open.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

FILE* fopen(const char* path, const char* mode)
{
    ++openings;
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

ssize_t sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t to_length)
{
    // Reports before the real send, so the line shows what was counted up to this datagram.
    report("sendto");
    static auto real = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    return real(fd, data, length, flags, to, to_length);
}

int sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags)
{
    report("sendmmsg");
    static auto real = next<int (*)(int, mmsghdr*, unsigned, int)>("sendmmsg");
    return real(fd, messages, count, flags);
}
}
