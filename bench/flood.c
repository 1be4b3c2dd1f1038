// SPDX-License-Identifier: MIT
// An idle-connection flood for the benchmark: holds COUNT plain TCP
// connections to 127.0.0.1:PORT that never send a byte, for SECONDS. New
// connections are opened at most RATE a second, and each one the server
// closes is replaced, so the pressure stays on for the whole time.
//   flood PORT COUNT SECONDS RATE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: flood PORT COUNT SECONDS RATE\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int count = atoi(argv[2]);
    const double seconds = atof(argv[3]);
    const double rate = atof(argv[4]);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    struct pollfd *fds = calloc((size_t)count, sizeof *fds);
    for (int i = 0; i < count; ++i)
        fds[i].fd = -1;
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    long opened = 0, closed_by_server = 0, failed = 0;
    const double start = now();
    double next_open = start;
    char scratch[256];
    while (now() - start < seconds) {
        // Open what is due: one per 1/RATE s, into the first free slot.
        while (now() >= next_open) {
            int slot = -1;
            for (int i = 0; i < count && slot < 0; ++i)
                if (fds[i].fd < 0)
                    slot = i;
            if (slot < 0)
                break;
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                ++failed;
                next_open += 1.0 / rate;
                continue;
            }
            connect(fd, (struct sockaddr *)&address, sizeof address); // completes in the background
            fds[slot].fd = fd;
            fds[slot].events = POLLIN;
            ++opened;
            next_open += 1.0 / rate;
        }
        if (next_open < now() - 1.0)
            next_open = now(); // all slots full: no burst of catch-up later
        if (poll(fds, (nfds_t)count, 5) > 0) {
            for (int i = 0; i < count; ++i) {
                if (fds[i].fd < 0 || !fds[i].revents)
                    continue;
                // The server closed it (or sent something): free the slot.
                if (recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    ++closed_by_server;
                }
            }
        }
    }
    for (int i = 0; i < count; ++i)
        if (fds[i].fd >= 0)
            close(fds[i].fd);
    printf("opened %ld closed_by_server %ld failed %ld\n", opened, closed_by_server, failed);
    return 0;
}
