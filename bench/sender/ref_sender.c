/* The reference peer of the throughput cases: the least a server can do to
 * answer kavro-load's requests, so that the same client measures both sides.
 * One thread per connection; blocking send() of a 2 MiB block from memory and
 * recv() into a 1 MiB buffer, nothing else. Speaks the line protocol's
 * HI / DOWNLOAD n / UPLOAD n and HTTP/1.1 keep-alive GET and HEAD (the body
 * size is the "size=" of the path) and POST (the body is read and dropped).
 *
 * Usage: kavro-ref-sender PORT   (listens on 127.0.0.1 until killed) */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BLOCK (2 << 20)
static char block[BLOCK];

struct conn { int fd; char in[1 << 20]; size_t have; };

static int send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return -1;
        p += w; n -= (size_t)w;
    }
    return 0;
}

static int send_body(int fd, long long n, int line_end)
{
    long long data = line_end && n > 0 ? n - 1 : n; /* a line answer ends with its line feed */
    while (data > 0) {
        size_t piece = data > BLOCK ? BLOCK : (size_t)data;
        if (send_all(fd, block, piece) < 0) return -1;
        data -= (long long)piece;
    }
    return line_end && n > 0 ? send_all(fd, "\n", 1) : 0;
}

/* Drops n bytes of input: first what is buffered, then straight from the socket. */
static int drop(struct conn *c, long long n)
{
    size_t take = c->have < (unsigned long long)n ? c->have : (size_t)n;
    memmove(c->in, c->in + take, c->have - take);
    c->have -= take; n -= (long long)take;
    while (n > 0) {
        ssize_t r = recv(c->fd, c->in, n > (long long)sizeof c->in ? sizeof c->in : (size_t)n, 0);
        if (r <= 0) return -1;
        n -= r;
    }
    return 0;
}

/* Length of the first request (a line, or an HTTP head) in the buffer, reading more as needed. */
static size_t next_request(struct conn *c)
{
    for (;;) {
        int http = c->have >= 4 && (!memcmp(c->in, "GET ", 4) || !memcmp(c->in, "HEAD", 4) || !memcmp(c->in, "POST", 4));
        char *end = http ? memmem(c->in, c->have, "\r\n\r\n", 4) : memchr(c->in, '\n', c->have);
        if (end) return (size_t)(end - c->in) + (http ? 4 : 1);
        if (c->have == sizeof c->in) return 0;
        ssize_t r = recv(c->fd, c->in + c->have, sizeof c->in - c->have, 0);
        if (r <= 0) return 0;
        c->have += (size_t)r;
    }
}

static void *serve(void *arg)
{
    struct conn *c = arg;
    char head[256];
    size_t len;
    while ((len = next_request(c)) > 0) {
        char req[512];
        size_t keep = len < sizeof req - 1 ? len : sizeof req - 1;
        memcpy(req, c->in, keep); req[keep] = 0;
        memmove(c->in, c->in + len, c->have - len); c->have -= len;
        int ok = 0;
        if (!strncmp(req, "HI ", 3)) ok = send_all(c->fd, "HELLO ref\n", 10);
        else if (!strncmp(req, "DOWNLOAD ", 9)) ok = send_body(c->fd, atoll(req + 9), 1);
        else if (!strncmp(req, "UPLOAD ", 7)) {
            long long n = atoll(req + 7);
            int w = snprintf(head, sizeof head, "OK %lld 0\n", n);
            ok = (n > (long long)len && drop(c, n - (long long)len) < 0) ? -1 : send_all(c->fd, head, (size_t)w);
        } else if (!strncmp(req, "POST", 4)) {
            char *cl = strstr(req, "Content-Length: ");
            long long n = cl ? atoll(cl + 16) : 0;
            int w = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsize=0\n");
            ok = drop(c, n) < 0 ? -1 : send_all(c->fd, head, (size_t)w);
        } else if (!strncmp(req, "GET ", 4) || !strncmp(req, "HEAD", 4)) {
            char *size = strstr(req, "size=");
            long long n = size ? atoll(size + 5) : 0;
            int w = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                                "Content-Length: %lld\r\n\r\n", n);
            ok = send_all(c->fd, head, (size_t)w);
            if (ok == 0 && req[0] == 'G') ok = send_body(c->fd, n, 0);
        } else ok = -1;
        if (ok < 0) break;
    }
    close(c->fd);
    free(c);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 2) { fprintf(stderr, "usage: %s PORT\n", argv[0]); return 2; }
    memset(block, 'x', sizeof block);
    int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = { .sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1])) };
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr *)&a, sizeof a) || listen(ls, 4096)) { perror("listen"); return 1; }
    for (;;) {
        int fd = accept(ls, NULL, NULL);
        if (fd < 0) continue;
        struct conn *c = calloc(1, sizeof *c);
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (c) c->fd = fd;
        if (!c || pthread_create(&t, &attr, serve, c)) { close(fd); free(c); }
        pthread_attr_destroy(&attr);
    }
}
