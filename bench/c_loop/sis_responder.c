/* A recorder stand-in behind OpenSSH's ForceCommand, for the OpenSSH benchmark.
 *
 * Greets once, then answers the firmware read "Q" with "1.12\r\n" and any other instruction
 * with "E10\r\n". Plain instructions end with their command letter (digits before it are
 * arguments); ESC instructions end with CR. Unbuffered: the replies to one read go out in
 * one write, at once, so the clients measure themselves and sshd, not this program. */

#include <errno.h>
#include <string.h>
#include <unistd.h>

static const char greeting[] = "(c) Copyright 2024, Extron Electronics, SMP 351\r\n";
static const char firmware[] = "1.12\r\n";
static const char refused[] = "E10\r\n";

static int write_all(const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(1, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        data += written;
        size -= (size_t)written;
    }
    return 0;
}

int main(void) {
    char input[4096];
    /* Room for the replies to a whole read: at most one reply of 6 bytes per input byte. */
    char output[sizeof input * (sizeof firmware - 1)];
    int in_escape = 0;
    if (write_all(greeting, sizeof greeting - 1) != 0) {
        return 1;
    }
    for (;;) {
        ssize_t got = read(0, input, sizeof input);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return 0;
        }
        size_t out = 0;
        for (ssize_t i = 0; i < got; ++i) {
            const char byte = input[i];
            if (in_escape) {
                if (byte == '\r') {
                    memcpy(output + out, refused, sizeof refused - 1);
                    out += sizeof refused - 1;
                    in_escape = 0;
                }
            } else if (byte == 0x1b) {
                in_escape = 1;
            } else if (byte == 'Q') {
                memcpy(output + out, firmware, sizeof firmware - 1);
                out += sizeof firmware - 1;
            } else if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
                memcpy(output + out, refused, sizeof refused - 1);
                out += sizeof refused - 1;
            }
            /* digits, '*' and separators: arguments or spacing, no reply of their own */
        }
        if (out > 0 && write_all(output, out) != 0) {
            return 1;
        }
    }
}
