// SPDX-License-Identifier: MIT
// LD_PRELOAD shim for the SIGKILL test: every pwrite64 to a regular file (the
// way SQLite writes its pages) first sleeps SLOW_WRITE_US microseconds, so
// that a write of the memory lasts long enough for kills to land inside it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    using Real = ssize_t (*)(int, const void *, size_t, off64_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pwrite64"));
    static const long delay_us = [] {
        const char *value = std::getenv("SLOW_WRITE_US");
        return value ? std::atol(value) : 0L;
    }();
    struct stat st;
    if (delay_us > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        ::usleep(static_cast<useconds_t>(delay_us));
    return real(fd, buf, count, offset);
}
