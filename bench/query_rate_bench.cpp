// Rate of the firmware query ("Q" answered by "1.12\r\n") against a warm device, measured at
// the layers below Python, so that a Python-level rate can be set beside them:
//
//   raw             SshTransport alone: send "Q", read until "1.12\r\n", on an io_context the
//                   main thread runs. The floor this client can reach against the peer.
//   device          Device::execute on the main thread: what a Python call does, minus the
//                   interpreter (the exchange lock, the reply scanner, the exchange deadline).
//   group           Group::fan_out over the --group-ports devices, on the main thread.
//
// Each mode holds its own warm SSH connection(s) to the peer. Usage:
//
//   query_rate_bench --host H --port P [--user U] [--password W] [--group-ports P1,P2,...]
//                    [--count N] [--group-count M] [--rounds R] [--serve]
//
// Without --serve it runs R interleaved rounds of every mode and prints the medians. With
// --serve it connects, prints {"ready": [modes]} and then answers lines "MODE COUNT" on its
// standard input with one JSON line {"mode": ..., "count": ..., "seconds": ...}, so that a
// driver can interleave its own measurements with these; end of input stops it.
//
// This prints numbers; it asserts nothing about them.

#include "config/resolved_config.hpp"
#include "devices/device.hpp"
#include "devices/group.hpp"
#include "devices/transport/ssh/library.hpp"
#include "devices/transport/ssh/ssh_connector.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/reply_value.hpp"
#include "runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace core = kestravo_core;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// raw mode writes these bytes itself and reads until what has arrived ends with the reply, so they
// must match what the peer sends for the firmware read.
constexpr std::string_view k_query = "Q";
constexpr std::string_view k_reply = "1.12\r\n";

// A port of 0 stands for "not given" and is refused by parse_options. An empty group_ports list
// leaves the group mode out.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string user = "admin";
    std::string password = "extron";
    std::vector<std::uint16_t> group_ports;
    long count = 2000;
    long group_count = 200;
    int rounds = 5;
    bool serve = false;
};

// Never returns. Every bad argument ends the process with status 2 before any connection is made,
// and parse_number relies on this for its failure path.
[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "query_rate_bench: %s\n"
                 "usage: query_rate_bench --host H --port P [--user U] [--password W]\n"
                 "       [--group-ports P1,P2,...] [--count N] [--group-count M] [--rounds R]"
                 " [--serve]\n",
                 problem.c_str());
    std::exit(2);
}

// The whole text must be consumed: "12x" stops before 'x' and fails. An empty text fails too, as
// does a value outside T's range, such as "70000" for a port.
template <class T>
T parse_number(std::string_view text, const char* what) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        usage(std::string("bad ") + what + " '" + std::string(text) + "'");
    }
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    // Only --serve stands alone. Every other flag takes the next argument as its value, which is
    // why a flag in last position is refused before argv is indexed past its end.
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--serve") {
            options.serve = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage("missing value after " + std::string(flag));
        }
        const std::string_view value = argv[++i];
        if (flag == "--host") {
            options.host = value;
        } else if (flag == "--port") {
            options.port = parse_number<std::uint16_t>(value, "port");
        } else if (flag == "--user") {
            options.user = value;
        } else if (flag == "--password") {
            options.password = value;
        } else if (flag == "--count") {
            options.count = parse_number<long>(value, "count");
        } else if (flag == "--group-count") {
            options.group_count = parse_number<long>(value, "group count");
        } else if (flag == "--rounds") {
            options.rounds = parse_number<int>(value, "rounds");
        } else if (flag == "--group-ports") {
            // Splits on commas, so "22,2222" gives 22 then 2222. Clamping `comma` takes the last
            // piece whole, and clamping remove_prefix empties `rest` after it. An empty piece, as
            // in "22,,23", reaches parse_number and fails.
            std::string_view rest = value;
            while (!rest.empty()) {
                const std::size_t comma = std::min(rest.find(','), rest.size());
                options.group_ports.push_back(
                    parse_number<std::uint16_t>(rest.substr(0, comma), "port"));
                rest.remove_prefix(std::min(comma + 1, rest.size()));
            }
        } else {
            usage("unknown option " + std::string(flag));
        }
    }
    // Port 0 is the default, so this catches both a missing --port and an explicit 0.
    if (options.port == 0) {
        usage("--port is required");
    }
    if (options.count <= 0 || options.group_count <= 0 || options.rounds <= 0) {
        usage("counts and rounds must be positive");
    }
    return options;
}

// Every device shares the host and credentials; only id and port differ. Both the connect and
// exchange limits are 10 s.
core::config::DeviceConfig device_config(const Options& options,
                                         const std::string& id,
                                         std::uint16_t port) {
    core::config::DeviceConfig config;
    config.id = id;
    config.host = options.host;
    config.port = port;
    config.username = options.user;
    config.password = core::util::SecretText(options.password);
    config.connect = std::chrono::seconds(10);
    config.exchange = std::chrono::seconds(10);
    return config;
}

/// Runs `operation` to completion on a context that only this thread runs.
template <class T>
T run_here(asio::io_context& context, asio::awaitable<T> operation) {
    // The completion handler fills both, so `failure` is checked before `result` is read.
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e, T value) {
        failure = e;
        result = std::move(value);
    });
    // run() leaves the context stopped once it runs out of work. Without restart, a later run_here
    // on the same context would return at once with `result` still empty, and measure calls it
    // once per raw measurement.
    context.restart();
    context.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

// A failed result becomes an exception, which ends the run through main's catch; a success yields
// the reply's text form.
std::string reply_text(const core::devices::DeviceResult& result) {
    if (!result) {
        throw std::runtime_error("device failed: " + result.error().message());
    }
    return core::protocol::text_form(*result);
}

// Every mode checks each reply it times, so a wrong answer stops the benchmark instead of being
// counted as a query.
void check_firmware(const std::string& text) {
    if (text != "1.12") {
        throw std::runtime_error("unexpected firmware reply '" + text + "'");
    }
}

class Bench {
public:
    // One connector serves the raw transport, the device and every group member. The firmware
    // instruction is built once and reused for every call.
    explicit Bench(const Options& options)
        : options_(options),
          connector_(std::make_shared<core::devices::transport::ssh::SshConnector>()),
          firmware_(
              core::protocol::read_instruction(*core::protocol::lookup_read_field("firmware"))) {}

    // runtime_ is null if connect threw before creating it. Shutdown comes last, after the device
    // and group have been released, and is bounded to 5 s.
    ~Bench() {
        // Connections close while the contexts they belong to still exist.
        group_.reset();
        device_.reset();
        transport_.reset();
        if (runtime_) {
            runtime_->shutdown(std::chrono::seconds(5));
        }
    }

    // The order matters: the library is initialised first, then the raw transport is opened on
    // local_ and checked with one query. Next come the runtime and the device, checked with one
    // execute, and the group only when ports were given, checked with one fan-out. Returns the
    // usable modes in that order.
    std::vector<std::string> connect() {
        core::devices::transport::ssh::initialize_library();
        const auto config = device_config(options_, "bench", options_.port);
        // open_raw reports failure as text rather than throwing; an empty string means the
        // transport is open.
        auto opened = run_here(local_, open_raw(config));
        if (!opened.empty()) {
            throw std::runtime_error("raw connect failed: " + opened);
        }

        runtime_ = make_runtime(0);
        device_ =
            core::devices::Device::create(config, runtime_->context().get_executor(), connector_);
        check_firmware(reply_text(device_->execute(firmware_)));

        std::vector<std::string> modes{"raw", "device"};
        if (!options_.group_ports.empty()) {
            std::vector<std::shared_ptr<core::devices::Device>> members;
            for (std::size_t i = 0; i < options_.group_ports.size(); ++i) {
                members.push_back(core::devices::Device::create(
                    device_config(options_, "member-" + std::to_string(i + 1),
                                  options_.group_ports[i]),
                    runtime_->context().get_executor(), connector_));
            }
            group_ = std::make_shared<core::devices::Group>("bench-group", std::move(members));
            fan_out_once();
            modes.push_back("group");
        }
        return modes;
    }

    /// Seconds for `count` queries in `mode`.
    double measure(std::string_view mode, long count) {
        // The timing covers the whole loop, reply checks included. An unknown mode, or "group"
        // without --group-ports, throws; in serve mode that reaches main and ends the process with
        // status 1.
        const auto start = Clock::now();
        if (mode == "raw") {
            run_here(local_, raw_queries(count));
        } else if (mode == "device") {
            for (long i = 0; i < count; ++i) {
                check_firmware(reply_text(device_->execute(firmware_)));
            }
        } else if (mode == "group" && group_) {
            for (long i = 0; i < count; ++i) {
                fan_out_once();
            }
        } else {
            throw std::invalid_argument("unknown mode '" + std::string(mode) + "'");
        }
        return Seconds(Clock::now() - start).count();
    }

    // Group mode counts fan-outs, which touch every member, so it gets its own, smaller default
    // count.
    long count_for(std::string_view mode) const {
        return mode == "group" ? options_.group_count : options_.count;
    }

private:
    // On success the transport is kept and one untimed query both warms and checks it. A failed
    // query throws out through run_here.
    asio::awaitable<std::string> open_raw(core::config::DeviceConfig config) {
        auto opened = co_await connector_->connect(config, {});
        if (!opened) {
            co_return opened.error();
        }
        transport_ = std::move(*opened);
        co_await raw_queries(1);
        co_return std::string();
    }

    // Each query first pushes all of k_query, waiting for readiness whenever try_send moves
    // nothing. It then reads until the buffer ends with k_reply. The int result exists only
    // because run_here needs a value.
    asio::awaitable<int> raw_queries(long count) {
        std::array<char, 1024> buffer;
        std::string received;
        for (long i = 0; i < count; ++i) {
            using core::devices::transport::Progress;
            std::string_view unsent = k_query;
            while (!unsent.empty()) {
                auto sent = transport_->try_send(unsent);
                if (!sent) {
                    throw std::runtime_error(sent.error().message());
                }
                if (sent->kind == Progress::Kind::Moved) {
                    unsent.remove_prefix(sent->bytes);
                } else {
                    co_await transport_->wait(std::nullopt);
                }
            }
            received.clear();
            while (!received.ends_with(k_reply)) {
                auto got = transport_->try_recv(buffer);
                if (!got) {
                    throw std::runtime_error(got.error().message());
                }
                if (got->kind == Progress::Kind::WouldBlock) {
                    co_await transport_->wait(std::nullopt);
                    continue;
                }
                // The size limit is checked before appending, so `received` can grow to about 4096
                // plus one buffer of 1024 bytes before a reply that never matches stops the run.
                if (got->kind == Progress::Kind::Ended || received.size() > 4096) {
                    throw std::runtime_error("channel ended or the reply never matched");
                }
                received.append(buffer.data(), got->bytes);
            }
        }
        co_return 0;
    }

    static std::unique_ptr<core::runtime::Runtime> make_runtime(unsigned workers) {
        auto runtime = core::runtime::Runtime::create(workers);
        if (!runtime) {
            throw std::runtime_error("runtime: " + runtime.error());
        }
        return std::move(*runtime);
    }

    // The error is a variant whose alternatives all have message(). One wrong member reply fails
    // the whole fan-out.
    void fan_out_once() {
        auto outcome = group_->fan_out(firmware_);
        if (!outcome) {
            throw std::runtime_error(
                "group failed: " +
                std::visit([](const auto& error) { return std::string(error.message()); },
                           outcome.error()));
        }
        for (const auto& [member, value] : *outcome) {
            check_firmware(core::protocol::text_form(value));
        }
    }

    // A reference: the Options passed in must outlive Bench, as main's local does.
    const Options& options_;
    std::shared_ptr<core::devices::transport::Connector> connector_;
    core::protocol::Instruction firmware_;
    // Only the main thread runs this context, and only inside run_here.
    asio::io_context local_{1};
    std::unique_ptr<core::devices::transport::Transport> transport_;
    std::unique_ptr<core::runtime::Runtime> runtime_;
    std::shared_ptr<core::devices::Device> device_;
    std::shared_ptr<core::devices::Group> group_;
};

// Does no escaping, which is enough for the fixed mode names: {"raw","device"} becomes ["raw",
// "device"].
std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", \"" : "\"") + items[i] + "\"";
    }
    return out + "]";
}

// A line without a space is skipped. A bad count goes through usage and exits with status 2. For
// example, "raw 500" answers {"mode": "raw", "count": 500, "seconds": ...}, and each answer is
// flushed so the driver sees it at once.
int serve(Bench& bench, const std::vector<std::string>& modes) {
    std::printf("{\"ready\": %s}\n", json_list(modes).c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        const std::string mode = line.substr(0, space);
        const long count = parse_number<long>(std::string_view(line).substr(space + 1), "count");
        const double seconds = bench.measure(mode, count);
        std::printf("{\"mode\": \"%s\", \"count\": %ld, \"seconds\": %.9f}\n", mode.c_str(), count,
                    seconds);
        std::fflush(stdout);
    }
    return 0;
}

// Takes a copy to sort. With an even count it averages the middle pair: {1,2,3,9} gives 2.5.
// rounds is positive, so the input is never empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Modes alternate within each round, so drift over time affects them alike. For example, a median
// of 0.5 s for 2000 queries gives 250 µs per query and 4000 queries/s.
int run_rounds(Bench& bench, const std::vector<std::string>& modes, int rounds) {
    std::vector<std::vector<double>> seconds(modes.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t m = 0; m < modes.size(); ++m) {
            seconds[m].push_back(bench.measure(modes[m], bench.count_for(modes[m])));
        }
    }
    std::printf("%-24s %8s %12s %12s   (median of %d rounds)\n", "mode", "count", "queries/s",
                "us/query", rounds);
    for (std::size_t m = 0; m < modes.size(); ++m) {
        const long count = bench.count_for(modes[m]);
        const double per_call = median(seconds[m]) / static_cast<double>(count);
        std::printf("%-24s %8ld %12.0f %12.1f\n", modes[m].c_str(), count, 1.0 / per_call,
                    per_call * 1e6);
    }
    if (std::find(modes.begin(), modes.end(), "group") != modes.end()) {
        std::printf("group counts fan-outs; a fan-out queries every member once.\n");
    }
    return 0;
}

}  // namespace

// Option parsing stays outside the try because usage exits by itself with status 2. Any exception
// from connecting or measuring exits with status 1.
int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    try {
        Bench bench(options);
        const std::vector<std::string> modes = bench.connect();
        return options.serve ? serve(bench, modes) : run_rounds(bench, modes, options.rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "query_rate_bench: %s\n", e.what());
        return 1;
    }
}
