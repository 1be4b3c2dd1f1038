// SPDX-License-Identifier: MIT
/* A slow link on loopback, without privileges: a TCP proxy that holds every
 * byte for half a round trip in each direction, in front of local servers.
 *
 *   delay_link RTT_MS TARGET_PORT [TARGET_PORT...]
 *
 * Listens on 127.0.0.1 on one free port per target and prints
 * "link TARGET_PORT PORT" for each, then "ready". A connection to PORT is
 * forwarded to 127.0.0.1:TARGET_PORT. Bytes read from the client reach the
 * server RTT/2 later, and the server's bytes reach the client RTT/2 later.
 * The TCP handshake, which loopback completes at once, is charged as on a
 * real link: a client may not have sent anything before one RTT after its
 * connect, so its first bytes arrive no earlier than 1.5 RTT after it.
 * Each direction keeps its order; an end of stream travels like the data.
 * Ends on SIGTERM/SIGINT, or after MAX_SECONDS (env DELAY_LINK_MAX_S,
 * default 900) whatever happens.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_TARGETS 8
#define MAX_LINKS 1024
#define CHUNK 16384
#define MAX_QUEUED (4 * 1024 * 1024) /* per direction: stop reading past it */

struct chunk {
    struct chunk *next;
    double due;
    size_t len, off; /* len 0: end of stream */
    char data[];
};

struct direction {
    int from, to;
    struct chunk *head, *tail;
    size_t queued;
    int read_done;  /* end of stream read from `from` */
    int write_done; /* end of stream passed on to `to` */
};

struct link {
    int used;
    double accepted;
    struct direction up, down; /* client -> server, server -> client */
};

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static volatile sig_atomic_t stopping;
static void on_signal(int sig)
{
    (void)sig;
    stopping = 1;
}

static void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static void drop_queue(struct direction *d)
{
    while (d->head) {
        struct chunk *c = d->head;
        d->head = c->next;
        free(c);
    }
    d->tail = NULL;
    d->queued = 0;
}

static void close_link(struct link *l)
{
    close(l->up.from);
    close(l->up.to);
    drop_queue(&l->up);
    drop_queue(&l->down);
    l->used = 0;
}

static void enqueue(struct direction *d, double due, const char *data, size_t len)
{
    struct chunk *c = malloc(sizeof *c + len);
    if (!c) {
        perror("delay_link: malloc");
        exit(1);
    }
    c->next = NULL;
    c->due = due;
    c->len = len;
    c->off = 0;
    memcpy(c->data, data, len);
    if (d->tail)
        d->tail->next = c;
    else
        d->head = c;
    d->tail = c;
    d->queued += len;
}

/* Reads what is there; returns -1 when the link must close. */
static int pull(struct direction *d, double due)
{
    char buf[CHUNK];
    ssize_t n = read(d->from, buf, sizeof buf);
    if (n > 0) {
        enqueue(d, due, buf, (size_t)n);
        return 0;
    }
    if (n == 0) {
        d->read_done = 1;
        enqueue(d, due, buf, 0);
        return 0;
    }
    return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
}

/* Writes what is due; returns -1 when the link must close. */
static int push(struct direction *d, double t)
{
    while (d->head && d->head->due <= t) {
        struct chunk *c = d->head;
        if (c->len == 0) {
            shutdown(d->to, SHUT_WR);
            d->write_done = 1;
        } else {
            ssize_t n = write(d->to, c->data + c->off, c->len - c->off);
            if (n < 0)
                return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
            c->off += (size_t)n;
            d->queued -= (size_t)n;
            if (c->off < c->len)
                return 0;
        }
        d->head = c->next;
        if (!d->head)
            d->tail = NULL;
        free(c);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc - 2 > MAX_TARGETS) {
        fprintf(stderr, "usage: delay_link RTT_MS TARGET_PORT [TARGET_PORT...] (at most %d)\n",
                MAX_TARGETS);
        return 2;
    }
    const double rtt = atof(argv[1]);
    const double half = rtt / 2;
    const char *max_s_text = getenv("DELAY_LINK_MAX_S");
    const double end_at = now_ms() + 1000.0 * (max_s_text ? atof(max_s_text) : 900);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGPIPE, SIG_IGN);

    int targets = argc - 2;
    int listeners[MAX_TARGETS];
    int target_port[MAX_TARGETS];
    for (int i = 0; i < targets; ++i) {
        target_port[i] = atoi(argv[i + 2]);
        struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = 0};
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listeners[i] = socket(AF_INET, SOCK_STREAM, 0);
        socklen_t len = sizeof a;
        if (listeners[i] < 0 || bind(listeners[i], (struct sockaddr *)&a, sizeof a) < 0
            || listen(listeners[i], 128) < 0
            || getsockname(listeners[i], (struct sockaddr *)&a, &len) < 0) {
            perror("delay_link: listen");
            return 1;
        }
        set_nonblocking(listeners[i]);
        printf("link %d %d\n", target_port[i], ntohs(a.sin_port));
    }
    printf("ready\n");
    fflush(stdout);

    static struct link links[MAX_LINKS];
    static struct pollfd fds[MAX_TARGETS + 2 * MAX_LINKS];
    static int fd_link[MAX_TARGETS + 2 * MAX_LINKS]; /* -1: a listener */

    while (!stopping && now_ms() < end_at) {
        double t = now_ms();
        double next_due = t + 1000;
        int n = 0;
        for (int i = 0; i < targets; ++i) {
            fds[n] = (struct pollfd){listeners[i], POLLIN, 0};
            fd_link[n++] = -1;
        }
        for (int i = 0; i < MAX_LINKS; ++i) {
            struct link *l = &links[i];
            if (!l->used)
                continue;
            struct direction *ds[2] = {&l->up, &l->down};
            short ev[2] = {0, 0}; /* for up.from (client), up.to (server) */
            for (int k = 0; k < 2; ++k) {
                struct direction *d = ds[k];
                if (!d->read_done && d->queued < MAX_QUEUED)
                    ev[k] |= POLLIN;
                if (d->head) {
                    if (d->head->due <= t)
                        ev[1 - k] |= POLLOUT;
                    else if (d->head->due < next_due)
                        next_due = d->head->due;
                }
            }
            /* A side with nothing to read or write now is left out: after its
             * peer's close it would report POLLHUP at once, again and again. */
            fds[n] = (struct pollfd){ev[0] ? l->up.from : -1, ev[0], 0};
            fd_link[n++] = i;
            fds[n] = (struct pollfd){ev[1] ? l->up.to : -1, ev[1], 0};
            fd_link[n++] = i;
        }
        int wait = (int)(next_due - t);
        if (wait < 0)
            wait = 0;
        if (poll(fds, (nfds_t)n, wait + 1 > 1000 ? 1000 : wait) < 0 && errno != EINTR) {
            perror("delay_link: poll");
            return 1;
        }
        t = now_ms();
        for (int j = 0; j < n; ++j) {
            if (fd_link[j] >= 0 || !(fds[j].revents & POLLIN))
                continue;
            int target = j; /* listeners come first */
            int client;
            while ((client = accept(fds[j].fd, NULL, NULL)) >= 0) {
                int slot = -1;
                for (int i = 0; i < MAX_LINKS && slot < 0; ++i)
                    if (!links[i].used)
                        slot = i;
                struct sockaddr_in a = {.sin_family = AF_INET};
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons((unsigned short)target_port[target]);
                int server = socket(AF_INET, SOCK_STREAM, 0);
                if (slot < 0 || server < 0
                    || connect(server, (struct sockaddr *)&a, sizeof a) < 0) {
                    close(client);
                    if (server >= 0)
                        close(server);
                    continue;
                }
                set_nonblocking(client);
                set_nonblocking(server);
                struct link *l = &links[slot];
                memset(l, 0, sizeof *l);
                l->used = 1;
                l->accepted = t;
                l->up.from = client;
                l->up.to = server;
                l->down.from = server;
                l->down.to = client;
            }
        }
        for (int j = 0; j < n; ++j) {
            int i = fd_link[j];
            if (i < 0 || !links[i].used || !fds[j].revents)
                continue;
            struct link *l = &links[i];
            int is_client = fds[j].fd == l->up.from;
            struct direction *in = is_client ? &l->up : &l->down;
            struct direction *out = is_client ? &l->down : &l->up;
            int bad = 0;
            if (fds[j].revents & (POLLIN | POLLHUP | POLLERR)) {
                /* Client bytes may not leave before the handshake would
                 * have ended, one RTT after the connect. */
                double from = is_client && t < l->accepted + rtt ? l->accepted + rtt : t;
                if (!in->read_done)
                    bad |= pull(in, from + half) < 0;
                else if (fds[j].revents & POLLERR)
                    bad = 1;
            }
            if (!bad && (fds[j].revents & POLLOUT))
                bad |= push(out, t) < 0;
            if (bad || (l->up.write_done && l->down.write_done))
                close_link(l);
        }
    }
    for (int i = 0; i < MAX_LINKS; ++i)
        if (links[i].used)
            close_link(&links[i]);
    return 0;
}
