#pragma once

#include <cstddef>
#include <type_traits>

namespace kestravo_core::runtime {

/// What a waiter needs to stand in a `WaiterQueue`: its neighbours, and whether it stands in
/// one now.
struct WaiterLink {
    WaiterLink* prev = nullptr;
    WaiterLink* next = nullptr;
    bool queued = false;
};

/// The first-come-first-served queue of a lock or a semaphore. Waiters live where they wait
/// (a blocked thread's stack, a coroutine's frame) and are linked through their own
/// `WaiterLink`, so joining, leaving and being served never allocate; any of them may leave
/// from the middle (cancelled). Not thread-safe: its owner's mutex guards it.
template <class Waiter>
class WaiterQueue {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }

    void push_back(Waiter* waiter) noexcept {
        // Here rather than on the class: an owner may declare its queue before its waiter type
        // is complete.
        static_assert(std::is_base_of_v<WaiterLink, Waiter>);
        WaiterLink* link = waiter;
        link->queued = true;
        link->prev = tail_;
        link->next = nullptr;
        (tail_ != nullptr ? tail_->next : head_) = link;
        tail_ = link;
        ++size_;
    }

    /// Takes a queued waiter out, wherever it stands.
    void remove(Waiter* waiter) noexcept {
        WaiterLink* link = waiter;
        (link->prev != nullptr ? link->prev->next : head_) = link->next;
        (link->next != nullptr ? link->next->prev : tail_) = link->prev;
        link->prev = link->next = nullptr;
        link->queued = false;
        --size_;
    }

    /// The oldest waiter, taken out; null when none waits.
    Waiter* pop_front() noexcept {
        if (head_ == nullptr) {
            return nullptr;
        }
        auto* oldest = static_cast<Waiter*>(head_);
        remove(oldest);
        return oldest;
    }

private:
    WaiterLink* head_ = nullptr;
    WaiterLink* tail_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kestravo_core::runtime
