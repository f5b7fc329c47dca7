/* A plain blocking libssh2 client: the reference that bench/openssh_bench.py holds kestravo
 * against, on the same sshd, responder and algorithms. One mode per run, one JSON line out:
 *
 *   warm        one connection; "Q" then read up to "\r\n", --count times, each timed
 *   fanout      --devices connections dialled one after another; then, for every size in
 *               --sizes, --rounds fan-outs over the first `size` of them: one thread writes
 *               "Q" to every member, then reads every reply
 *   cold        --devices connections at once, one thread each (dial, greeting, one query);
 *               the time until all have answered, then --rounds warm fan-outs over all of
 *               them, and the RSS they hold (after the dial, and idle after the fan-outs)
 *   underload   one warm connection queried in a loop while --devices other threads dial
 *
 * Every reply is checked; a wrong one ends the run with an error. Raw samples go out
 * unsummarised, so the driver computes medians and percentiles once for every client.
 * With --wait-go a warm run says {"ready": pid} and waits for a line before its timed loop,
 * and for another after its result, so that a counter can watch just the loop.
 * The password comes from the environment (BENCH_SSH_PASSWORD), never the command line. */

#define _GNU_SOURCE
#include <errno.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { max_ports = 64, max_sizes = 16, thread_stack_bytes = 256 * 1024 };

static const char instruction[] = "Q";
static const char expected_reply[] = "1.12\r\n";

typedef struct {
    const char* mode;
    const char* host;
    int ports[max_ports];
    int port_count;
    const char* user;
    const char* password;
    int devices;
    int count;
    int warmup;
    int rounds;
    int sizes[max_sizes];
    int size_count;
    const char* kex;
    const char* hostkey;
    const char* cipher;
    const char* mac;
    int wait_go;
} Options;

typedef struct {
    int fd;
    LIBSSH2_SESSION* session;
    LIBSSH2_CHANNEL* channel;
    char error[200];
} Connection;

static Options options;

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void fail(const char* what) {
    printf("{\"error\": \"");
    for (; *what != '\0'; ++what) {
        /* JSON needs no more than this: our texts and libssh2's are printable ASCII. */
        putchar(*what == '"' || *what == '\\' || (unsigned char)*what < 0x20 ? ' ' : *what);
    }
    printf("\"}\n");
    fflush(stdout);
    exit(1);
}

static long rss_kib(void) {
    FILE* statm = fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (statm == NULL || fscanf(statm, "%ld %ld", &size, &resident) != 2) {
        fail("cannot read /proc/self/statm");
    }
    fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/* CPU nanoseconds and context switches of the whole process (every thread). */
static void usage_now(long long* cpu_ns, long long* switches) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    *cpu_ns = ((long long)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
              ((long long)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
    *switches = usage.ru_nvcsw + usage.ru_nivcsw;
}

static void raise_open_file_limit(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

static int set_error(Connection* c, const char* step) {
    char* text = NULL;
    int code = c->session != NULL ? libssh2_session_last_error(c->session, &text, NULL, 0) : 0;
    snprintf(c->error, sizeof c->error, "%s failed (%d %s, errno %d)", step, code,
             text != NULL ? text : "", errno);
    return -1;
}

/* Reads until what has arrived ends with CR LF; returns the length or -1. */
static long read_line(Connection* c, char* buffer, size_t capacity) {
    size_t length = 0;
    while (length < 2 || buffer[length - 2] != '\r' || buffer[length - 1] != '\n') {
        if (length == capacity) {
            snprintf(c->error, sizeof c->error, "reply longer than %zu bytes", capacity);
            return -1;
        }
        ssize_t got = libssh2_channel_read(c->channel, buffer + length, capacity - length);
        if (got == 0) {
            snprintf(c->error, sizeof c->error, "channel ended");
            return -1;
        }
        if (got < 0) {
            return set_error(c, "read");
        }
        length += (size_t)got;
    }
    return (long)length;
}

static int send_instruction(Connection* c) {
    ssize_t written = libssh2_channel_write(c->channel, instruction, sizeof instruction - 1);
    return written == (ssize_t)(sizeof instruction - 1) ? 0 : set_error(c, "write");
}

static int read_reply(Connection* c) {
    char reply[64];
    long length = read_line(c, reply, sizeof reply);
    if (length < 0) {
        return -1;
    }
    if ((size_t)length != sizeof expected_reply - 1 ||
        memcmp(reply, expected_reply, (size_t)length) != 0) {
        snprintf(c->error, sizeof c->error, "wrong reply (%ld bytes)", length);
        return -1;
    }
    return 0;
}

static int query(Connection* c) {
    return send_instruction(c) == 0 ? read_reply(c) : -1;
}

/* Connects, logs in with the password, starts a shell and reads the greeting line. */
static int dial(Connection* c, int port) {
    memset(c, 0, sizeof *c);
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (c->fd < 0) {
        return set_error(c, "socket");
    }
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    inet_pton(AF_INET, options.host, &address.sin_addr);
    if (connect(c->fd, (struct sockaddr*)&address, sizeof address) != 0) {
        return set_error(c, "connect");
    }
    c->session = libssh2_session_init();
    if (c->session == NULL) {
        return set_error(c, "session init");
    }
    libssh2_session_method_pref(c->session, LIBSSH2_METHOD_KEX, options.kex);
    libssh2_session_method_pref(c->session, LIBSSH2_METHOD_HOSTKEY, options.hostkey);
    libssh2_session_method_pref(c->session, LIBSSH2_METHOD_CRYPT_CS, options.cipher);
    libssh2_session_method_pref(c->session, LIBSSH2_METHOD_CRYPT_SC, options.cipher);
    libssh2_session_method_pref(c->session, LIBSSH2_METHOD_MAC_CS, options.mac);
    libssh2_session_method_pref(c->session, LIBSSH2_METHOD_MAC_SC, options.mac);
    if (libssh2_session_handshake(c->session, c->fd) != 0) {
        return set_error(c, "handshake");
    }
    if (libssh2_userauth_password(c->session, options.user, options.password) != 0) {
        return set_error(c, "password login");
    }
    c->channel = libssh2_channel_open_session(c->session);
    if (c->channel == NULL) {
        return set_error(c, "channel open");
    }
    libssh2_channel_handle_extended_data2(c->channel, LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE);
    if (libssh2_channel_shell(c->channel) != 0) {
        return set_error(c, "shell");
    }
    char greeting[256];
    return read_line(c, greeting, sizeof greeting) < 0 ? -1 : 0;
}

static int port_of(int index) {
    return options.ports[index % options.port_count];
}

static void dial_or_fail(Connection* c, int index) {
    if (dial(c, port_of(index)) != 0) {
        fprintf(stderr, "libssh2_loop: connection %d: %s\n", index, c->error);
        fail("dial failed");
    }
}

/* One connection, dialled and warmed up with untimed queries. */
static void dial_warm_or_fail(Connection* c) {
    dial_or_fail(c, 0);
    for (int i = 0; i < options.warmup; ++i) {
        if (query(c) != 0) {
            fail(c->error);
        }
    }
}

static void print_samples(const char* name, const long long* samples, int count) {
    printf("\"%s\": [", name);
    for (int i = 0; i < count; ++i) {
        printf(i == 0 ? "%lld" : ",%lld", samples[i]);
    }
    printf("]");
}

/* With --wait-go: says it is ready (the first time) and waits for a line on stdin. */
static void wait_for_go(void) {
    static int said_ready = 0;
    if (!options.wait_go) {
        return;
    }
    if (!said_ready) {
        printf("{\"ready\": %d}\n", (int)getpid());
        said_ready = 1;
    }
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) {
        fail("no go");
    }
}

static void run_warm(void) {
    Connection c;
    dial_warm_or_fail(&c);
    long long* latencies = calloc((size_t)options.count, sizeof *latencies);
    long long cpu_before, switches_before, cpu_after, switches_after;
    wait_for_go();
    usage_now(&cpu_before, &switches_before);
    for (int i = 0; i < options.count; ++i) {
        long long start = now_ns();
        if (query(&c) != 0) {
            fail(c.error);
        }
        latencies[i] = now_ns() - start;
    }
    usage_now(&cpu_after, &switches_after);
    printf("{\"cpu_ns\": %lld, \"switches\": %lld, ", cpu_after - cpu_before,
           switches_after - switches_before);
    print_samples("latencies_ns", latencies, options.count);
    printf("}\n");
    free(latencies);
    /* A counter attached for the loop stops before the connection closes and the process
     * ends: they are not the query's cost. */
    wait_for_go();
}

/* Writes the instruction to the first `size` connections, then reads every reply. */
static void fan_out(Connection* connections, int size) {
    for (int i = 0; i < size; ++i) {
        if (send_instruction(&connections[i]) != 0) {
            fail(connections[i].error);
        }
    }
    for (int i = 0; i < size; ++i) {
        if (read_reply(&connections[i]) != 0) {
            fail(connections[i].error);
        }
    }
}

/* Rounds of fan-outs over the first `size` connections; prints "name": [ns, ...]. */
static void timed_fan_outs(Connection* connections, int size, const char* name) {
    long long* rounds = calloc((size_t)options.rounds, sizeof *rounds);
    for (int i = 0; i < options.warmup; ++i) {
        fan_out(connections, size);
    }
    for (int i = 0; i < options.rounds; ++i) {
        long long start = now_ns();
        fan_out(connections, size);
        rounds[i] = now_ns() - start;
    }
    print_samples(name, rounds, options.rounds);
    free(rounds);
}

static void run_fanout(void) {
    Connection* connections = calloc((size_t)options.devices, sizeof *connections);
    for (int i = 0; i < options.devices; ++i) {
        dial_or_fail(&connections[i], i);
    }
    printf("{\"rounds_ns\": {");
    for (int s = 0; s < options.size_count; ++s) {
        if (options.sizes[s] > options.devices) {
            fail("a fan-out size exceeds --devices");
        }
        char name[32];
        snprintf(name, sizeof name, "%d", options.sizes[s]);
        printf(s == 0 ? "" : ", ");
        timed_fan_outs(connections, options.sizes[s], name);
    }
    printf("}}\n");
}

typedef struct {
    Connection connection;
    int index;
    int ok;
    void* stack;
    pthread_t thread;
} Dialer;

static atomic_int dialers_done;

static void* dial_and_query(void* argument) {
    Dialer* dialer = argument;
    dialer->ok = dial(&dialer->connection, port_of(dialer->index)) == 0 &&
                 query(&dialer->connection) == 0;
    atomic_fetch_add(&dialers_done, 1);
    return NULL;
}

/* One thread per connection, each on a stack of our own that is unmapped after the join:
 * glibc would keep its own thread stacks cached, and their pages would count as the
 * connections' memory. */
static void start_dialers(Dialer* dialers, int count, int first_index) {
    atomic_store(&dialers_done, 0);
    for (int i = 0; i < count; ++i) {
        dialers[i].index = first_index + i;
        dialers[i].stack = mmap(NULL, thread_stack_bytes, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (dialers[i].stack == MAP_FAILED) {
            fail("mmap of a thread stack failed");
        }
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstack(&attributes, dialers[i].stack, thread_stack_bytes);
        int rc = pthread_create(&dialers[i].thread, &attributes, dial_and_query, &dialers[i]);
        pthread_attr_destroy(&attributes);
        if (rc != 0) {
            fprintf(stderr, "libssh2_loop: pthread_create %d: %s\n", i, strerror(rc));
            fail("pthread_create failed");
        }
    }
}

static int join_dialers(Dialer* dialers, int count) {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        pthread_join(dialers[i].thread, NULL);
        munmap(dialers[i].stack, thread_stack_bytes);
        if (!dialers[i].ok) {
            if (failures == 0) {
                fprintf(stderr, "libssh2_loop: connection %d: %s\n", dialers[i].index,
                        dialers[i].connection.error);
            }
            ++failures;
        }
    }
    return failures;
}

static void run_cold(void) {
    Dialer* dialers = calloc((size_t)options.devices, sizeof *dialers);
    const long baseline = rss_kib();
    const long long start = now_ns();
    start_dialers(dialers, options.devices, 0);
    const int failures = join_dialers(dialers, options.devices);
    const long long elapsed = now_ns() - start;
    if (failures > 0) {
        printf("{\"error\": \"%d of %d connections failed\"}\n", failures, options.devices);
        exit(1);
    }
    const long after_cold = rss_kib();
    Connection* connections = calloc((size_t)options.devices, sizeof *connections);
    for (int i = 0; i < options.devices; ++i) {
        connections[i] = dialers[i].connection;
    }
    printf("{\"cold_ns\": %lld, \"rss_baseline_kib\": %ld, \"rss_after_cold_kib\": %ld, ",
           elapsed, baseline, after_cold);
    timed_fan_outs(connections, options.devices, "rounds_ns");
    /* Every connection warm and idle again. */
    printf(", \"rss_idle_kib\": %ld}\n", rss_kib());
}

static void run_underload(void) {
    Connection warm;
    dial_warm_or_fail(&warm);
    Dialer* dialers = calloc((size_t)options.devices, sizeof *dialers);
    size_t capacity = 1 << 16, count = 0;
    long long* latencies = malloc(capacity * sizeof *latencies);
    const long long start = now_ns();
    start_dialers(dialers, options.devices, 1);
    while (atomic_load(&dialers_done) < options.devices) {
        long long begin = now_ns();
        if (query(&warm) != 0) {
            fail(warm.error);
        }
        if (count == capacity) {
            capacity *= 2;
            latencies = realloc(latencies, capacity * sizeof *latencies);
        }
        latencies[count++] = now_ns() - begin;
    }
    const long long dial_ns = now_ns() - start;
    const int failures = join_dialers(dialers, options.devices);
    if (failures > 0) {
        printf("{\"error\": \"%d of %d dialers failed\"}\n", failures, options.devices);
        exit(1);
    }
    printf("{\"dial_ns\": %lld, ", dial_ns);
    print_samples("latencies_ns", latencies, (int)count);
    printf("}\n");
}

static int parse_list(const char* text, int* values, int capacity) {
    int count = 0;
    for (char* end = NULL; *text != '\0' && count < capacity; text = end + (*end == ',')) {
        values[count++] = (int)strtol(text, &end, 10);
        if (end == text) {
            break;
        }
    }
    return count;
}

static void parse(int argc, char** argv) {
    options = (Options){.host = "127.0.0.1", .devices = 1, .count = 1000, .warmup = 100,
                        .rounds = 20, .kex = "curve25519-sha256", .hostkey = "ssh-ed25519",
                        .cipher = "aes128-ctr", .mac = "hmac-sha2-256"};
    if (argc < 2) {
        fail("usage: libssh2_loop warm|fanout|cold|underload --ports P,... --user U ...");
    }
    options.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const char* key = argv[i];
        if (strcmp(key, "--wait-go") == 0) {
            options.wait_go = 1;
            continue;
        }
        if (i + 1 >= argc) {
            fail("an option lacks its value");
        }
        const char* value = argv[++i];
        if (strcmp(key, "--host") == 0) {
            options.host = value;
        } else if (strcmp(key, "--ports") == 0) {
            options.port_count = parse_list(value, options.ports, max_ports);
        } else if (strcmp(key, "--user") == 0) {
            options.user = value;
        } else if (strcmp(key, "--devices") == 0) {
            options.devices = atoi(value);
        } else if (strcmp(key, "--count") == 0) {
            options.count = atoi(value);
        } else if (strcmp(key, "--warmup") == 0) {
            options.warmup = atoi(value);
        } else if (strcmp(key, "--rounds") == 0) {
            options.rounds = atoi(value);
        } else if (strcmp(key, "--sizes") == 0) {
            options.size_count = parse_list(value, options.sizes, max_sizes);
        } else if (strcmp(key, "--kex") == 0) {
            options.kex = value;
        } else if (strcmp(key, "--hostkey") == 0) {
            options.hostkey = value;
        } else if (strcmp(key, "--cipher") == 0) {
            options.cipher = value;
        } else if (strcmp(key, "--mac") == 0) {
            options.mac = value;
        } else {
            fail("unknown option");
        }
    }
    options.password = getenv("BENCH_SSH_PASSWORD");
    if (options.port_count == 0 || options.user == NULL || options.password == NULL) {
        fail("--ports, --user and BENCH_SSH_PASSWORD are required");
    }
    if (options.devices < 1 || options.count < 1 || options.rounds < 1 || options.warmup < 0) {
        fail("counts must be positive");
    }
}

int main(int argc, char** argv) {
    parse(argc, argv);
    raise_open_file_limit();
    if (libssh2_init(0) != 0) {
        fail("libssh2_init failed");
    }
    if (strcmp(options.mode, "warm") == 0) {
        run_warm();
    } else if (strcmp(options.mode, "fanout") == 0) {
        run_fanout();
    } else if (strcmp(options.mode, "cold") == 0) {
        run_cold();
    } else if (strcmp(options.mode, "underload") == 0) {
        run_underload();
    } else {
        fail("unknown mode");
    }
    fflush(stdout);
    /* The connections end with the process: sshd sees the sockets close. */
    return 0;
}
