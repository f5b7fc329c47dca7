#pragma once

// Waiting for another thread to reach a state the test can observe, instead of sleeping
// for a time that is only usually long enough.

#include <chrono>
#include <thread>

namespace kestravo_test {

/// Polls `reached` until it holds or a generous limit passes; returns whether it held.
template <class Predicate>
bool wait_until(Predicate reached,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!reached()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return reached();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kestravo_test
