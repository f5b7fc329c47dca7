// Cost of a TX record with a 1 KiB payload through the real Python logging bridge.
//
// The disabled case is the one that matters: every byte sent and received is logged at DEBUG,
// and with Python's usual configuration that level is off. Once the logger's level is cached
// such a record must cost a few nanoseconds: no escaping, no interpreter lock. To show that no
// lock is taken, the disabled loops run on a plain thread while the main thread holds the
// interpreter lock the whole time; a record that asked for the lock would never finish.
//
// Build (needs the embeddable Python; not part of the default build), as one command line:
//   g++ -std=c++23 -O2 -DNDEBUG -Icore/src -Ipython_sdk/src $(python3-config --includes)
//       bench/bench_logging.cpp python_sdk/src/python_binding/logging_bridge.cpp
//       build/rel/core/libkestravo_core.a $(python3-config --ldflags --embed) -lpthread
//       -o build/bench_logging
// or in bench/CMakeLists.txt:
//   find_package(Python 3.11 REQUIRED COMPONENTS Development.Embed)
//   add_executable(bench_logging bench_logging.cpp
//                  ${PROJECT_SOURCE_DIR}/python_sdk/src/python_binding/logging_bridge.cpp)
//   target_include_directories(bench_logging PRIVATE ${PROJECT_SOURCE_DIR}/python_sdk/src)
//   target_link_libraries(bench_logging PRIVATE kestravo_core Python::Python)

#include "python_binding/logging_bridge.hpp"
#include "tracing/record.hpp"
#include "tracing/targets.hpp"
#include "util/escaping.hpp"

#include <Python.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

namespace field = kestravo_core::tracing::field;
namespace targets = kestravo_core::tracing::targets;
using kestravo_core::tracing::Level;
using Clock = std::chrono::steady_clock;

std::string make_payload() {
    std::string payload;
    for (int i = 0; payload.size() < 1024; ++i) {
        payload += static_cast<char>(i % 256);  // a mix of printable and escaped bytes
    }
    return payload;
}

template <class Body>
double ns_per_op(long iterations, Body&& body) {
    const auto start = Clock::now();
    for (long i = 0; i < iterations; ++i) {
        body();
    }
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    return elapsed.count() / static_cast<double>(iterations);
}

// Runs `body` on a plain (non-Python) thread and reports its cost.
template <class Body>
double on_plain_thread(long iterations, Body&& body) {
    double result = 0;
    std::thread thread([&] { result = ns_per_op(iterations, body); });
    thread.join();
    return result;
}

}  // namespace

int main() {
    Py_Initialize();
    if (kestravo::python_binding::install_logging_bridge() < 0) {
        PyErr_Print();
        return 1;
    }
    // Python's usual setup: nothing below WARNING, one handler that drops what it gets.
    if (PyRun_SimpleString("import logging\n"
                           "logging.getLogger().addHandler(logging.NullHandler())\n"
                           "logging.getLogger('kestravo_core').setLevel(logging.INFO)\n") != 0) {
        return 1;
    }

    const std::string payload = make_payload();
    std::string sink;
    volatile std::size_t keep = 0;

    // The first record of the name takes the lock once and caches the logger at INFO.
    KESTRAVO_EVENT(Level::Info, targets::ssh, "connection established");

    const long disabled_iterations = 20'000'000;
    std::printf("disabled DEBUG TX, 1 KiB payload, lock held elsewhere: %6.1f ns\n",
                on_plain_thread(disabled_iterations, [&] {
                    KESTRAVO_EVENT(Level::Debug, targets::ssh, "TX",
                                   field::escaped("data", payload));
                }));
    std::printf("TRACE event, 1 KiB payload, lock held elsewhere:         %6.1f ns\n",
                on_plain_thread(disabled_iterations, [&] {
                    KESTRAVO_EVENT(Level::Trace, targets::ssh, "TX",
                                   field::escaped("data", payload));
                }));
    std::printf("for comparison, escaping the 1 KiB payload alone:         %6.1f ns\n",
                ns_per_op(200'000, [&] {
                    sink.clear();
                    kestravo_core::util::append_escaped_bytes(sink, payload);
                    keep = keep + sink.size();
                }));

    // An enabled record: escape, take the lock, build and handle a Python record.
    PyRun_SimpleString("logging.getLogger('kestravo_core.devices.controller').setLevel(10)\n");
    double enabled = 0;
    Py_BEGIN_ALLOW_THREADS enabled = on_plain_thread(20'000, [&] {
        KESTRAVO_EVENT(Level::Debug, targets::controller, "TX", field::escaped("data", payload));
    });
    Py_END_ALLOW_THREADS std::printf(
        "enabled DEBUG TX to a NullHandler, from a plain thread:   %6.1f ns\n", enabled);

    return Py_FinalizeEx() < 0 ? 1 : 0;
}
