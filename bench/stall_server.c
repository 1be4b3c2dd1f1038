// SPDX-License-Identifier: MIT
/* Accepts TCP connections on 127.0.0.1 and never answers: a request to it
 * stalls in the TLS handshake. Prints "port N", runs until killed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 64) != 0
        || getsockname(s, (struct sockaddr *)&a, &len) != 0) {
        perror("stall_server");
        return 1;
    }
    printf("port %d\n", ntohs(a.sin_port));
    fflush(stdout);
    for (;;)
        if (accept(s, NULL, NULL) < 0)
            return 1; /* connections are held open, never read */
}
