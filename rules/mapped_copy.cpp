/*
 * Takes a consistent snapshot of a file that a writer maps and changes in place. The file is
 * mapped read-only and copied, and the copy is kept only when the start counter read after the
 * copy equals the end counter read before it.
 */
#include "rules/mapped_copy.h"

#include <cstdint>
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

bool mapped_copy(const char* path, void* out, size_t size, size_t begun_offset, size_t done_offset)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    struct stat info;
    void* mapped = MAP_FAILED;
    if (fstat(fd, &info) == 0 && info.st_size == off_t(size))
        mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED)
        return false;
    const auto* shared = static_cast<const uint8_t*>(mapped);
    const auto* begun = reinterpret_cast<const uint32_t*>(shared + begun_offset);
    const auto* done = reinterpret_cast<const uint32_t*>(shared + done_offset);
    bool whole = false;
    // Up to 50 attempts, each failed one followed by a 2 ms pause, so the copy gives up after
    // about 100 ms of waiting.
    for (int attempt = 0; attempt < READ_ATTEMPTS && !whole; ++attempt) {
        const uint32_t finished = __atomic_load_n(done, __ATOMIC_ACQUIRE);
        memcpy(out, shared, size);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        whole = __atomic_load_n(begun, __ATOMIC_RELAXED) == finished;
        if (!whole)
            usleep(CHANGING_PAUSE_USEC);
    }
    munmap(mapped, size);
    return whole;
}
