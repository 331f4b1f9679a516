/* The floor for the whole-call benchmark: the least a program can do for the same call. It reads the
 * request bytes from a file, sends them over one loopback connection, reads the reply to its end (by its
 * Content-Length, or to the close) and exits 0 when a reply came. With RESULT-FILE it also does what a
 * run must do with the answer: write it to a new file beside RESULT-FILE, flush that to the storage device,
 * rename it over RESULT-FILE and flush the folder, so that a reader never sees a part of it.
 *
 *   RawPostClient PORT REQUEST-FILE [RESULT-FILE]
 */
#define _GNU_SOURCE /* strcasestr */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    static char request[1 << 16];
    const int file = open(argv[2], O_RDONLY);
    if (file < 0) return 2;
    const ssize_t length = read(file, request, sizeof request);
    close(file);
    if (length <= 0) return 2;

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval limit = {10, 0}; /* every wait is bounded */
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
    for (ssize_t sent = 0; sent < length;) {
        const ssize_t n = write(fd, request + sent, (size_t)(length - sent));
        if (n <= 0) return 1;
        sent += n;
    }

    static char reply[1 << 20];
    size_t have = 0;
    long wanted = -1;
    for (;;) {
        const ssize_t n = read(fd, reply + have, sizeof reply - have - 1);
        if (n <= 0) break;
        have += (size_t)n;
        reply[have] = '\0';
        const char* end = strstr(reply, "\r\n\r\n");
        if (end && wanted < 0) {
            const char* field = strcasestr(reply, "\r\nContent-Length:");
            if (field && field < end) wanted = (end + 4 - reply) + atol(field + 17);
        }
        if (wanted >= 0 && (long)have >= wanted) break;
    }
    close(fd);
    if (have == 0) return 1;
    if (argc == 4) {
        char temporary[4096];
        if ((size_t)snprintf(temporary, sizeof temporary, "%s.tmp", argv[3]) >= sizeof temporary) return 2;
        const int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0) return 1;
        const char* body = strstr(reply, "\r\n\r\n");
        body = body ? body + 4 : reply;
        if (write(out, body, (size_t)(reply + have - body)) < 0) return 1;
        if (fsync(out) != 0 || close(out) != 0 || rename(temporary, argv[3]) != 0) return 1;
        char folder[4096];
        snprintf(folder, sizeof folder, "%s", argv[3]);
        char* slash = strrchr(folder, '/');
        if (slash) *slash = '\0';
        const int directory = open(slash ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0 || fsync(directory) != 0) return 1;
        close(directory);
    }
    return 0;
}
