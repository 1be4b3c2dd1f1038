// SPDX-License-Identifier: MIT
// LD_PRELOAD shim for the SIGKILL test: every pwrite64 to a regular file (the
// way SQLite writes its pages) first sleeps SLOW_WRITE_US microseconds, so
// that a write of the memory lasts long enough for kills to land inside it.
// With SLOW_WRITE_MARK set, each slowed write to a write-ahead log (a name
// ending in "-wal") first appends a byte to that file, so the test can kill
// inside a transaction instead of guessing when one runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_wal(int fd)
{
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    return n > 4 && std::memcmp(path + n - 4, "-wal", 4) == 0;
}

} // namespace

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    using Real = ssize_t (*)(int, const void *, size_t, off64_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pwrite64"));
    static const long delay_us = [] {
        const char *value = std::getenv("SLOW_WRITE_US");
        return value ? std::atol(value) : 0L;
    }();
    static const char *mark = std::getenv("SLOW_WRITE_MARK");
    struct stat st;
    if (delay_us > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (mark && is_wal(fd)) {
            const int m = ::open(mark, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (m >= 0) {
                (void)!::write(m, "w", 1);
                ::close(m);
            }
        }
        ::usleep(static_cast<useconds_t>(delay_us));
    }
    return real(fd, buf, count, offset);
}
