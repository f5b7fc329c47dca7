#pragma once

namespace kestravo_core::util::platform {

/// A descriptor another thread makes readable, to wake a thread blocked in a poll.
/// Returns -1 when none can be made; the caller then has to look for work on a timer.
int open_wake_event() noexcept;

/// Makes the event's descriptor readable until it is cleared. Safe from any thread; any
/// number of signals before a clear count as one wake-up.
void signal_wake_event(int event) noexcept;

/// Makes the descriptor unreadable again, whatever number of signals came before.
void clear_wake_event(int event) noexcept;

void close_wake_event(int event) noexcept;

}  // namespace kestravo_core::util::platform
