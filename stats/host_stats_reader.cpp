#include "stats/host_stats_reader.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int READ_ATTEMPTS = 50;
// Time for a writer pre-empted half way through a change to finish it.
constexpr useconds_t CHANGING_PAUSE_USEC = 2000;

} // namespace

bool host_stats_read(const char* path, HostStats* out)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    struct stat info;
    void* mapped = MAP_FAILED;
    if (fstat(fd, &info) == 0 && info.st_size == off_t(sizeof(HostStats)))
        mapped = mmap(nullptr, sizeof(HostStats), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED)
        return false;
    const HostStats* shared = static_cast<const HostStats*>(mapped);
    bool whole = false;
    for (int attempt = 0; attempt < READ_ATTEMPTS && !whole; ++attempt) {
        const uint32_t done = __atomic_load_n(&shared->changes_done, __ATOMIC_ACQUIRE);
        memcpy(out, shared, sizeof(HostStats));
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        whole = __atomic_load_n(&shared->changes_begun, __ATOMIC_RELAXED) == done;
        if (!whole)
            usleep(CHANGING_PAUSE_USEC);
    }
    munmap(mapped, sizeof(HostStats));
    return whole && out->tag == HOST_STATS_TAG && out->size == sizeof(HostStats) && out->host_count <= HOSTS_MAX;
}
