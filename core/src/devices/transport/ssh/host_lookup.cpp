#include "devices/transport/ssh/host_lookup.hpp"

#include "runtime/deadline.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kestravo_core::devices::transport::ssh {
namespace {

/// What the waiter and the lookup thread share. The thread may outlive the waiter, its
/// executor and the io_context behind it: it reaches the executor only under the mutex and
/// only while `waiter` is set, and the waiter clears it (under the mutex) before it goes.
struct PendingLookup {
    struct Waiter {
        asio::any_io_executor executor;
        asio::steady_timer* answered;
    };

    std::mutex mutex;
    std::optional<Waiter> waiter;
    std::optional<LookupResult> result;
};

/// Registers the awaiting coroutine with the lookup for as long as it exists, including when
/// its frame is destroyed without resuming (an io_context torn down under it).
class WaiterRegistration {
public:
    WaiterRegistration(std::shared_ptr<PendingLookup> pending, asio::steady_timer& answered)
        : pending_(std::move(pending)) {
        std::lock_guard lock(pending_->mutex);
        pending_->waiter.emplace(PendingLookup::Waiter{answered.get_executor(), &answered});
    }
    ~WaiterRegistration() {
        std::lock_guard lock(pending_->mutex);
        pending_->waiter.reset();
    }
    WaiterRegistration(const WaiterRegistration&) = delete;
    WaiterRegistration& operator=(const WaiterRegistration&) = delete;

private:
    std::shared_ptr<PendingLookup> pending_;
};

void run_lookup(std::shared_ptr<PendingLookup> pending,
                std::string host,
                std::uint16_t port,
                BlockingLookup lookup) {
    LookupResult result = lookup(host, port);
    std::lock_guard lock(pending->mutex);
    pending->result.emplace(std::move(result));
    if (pending->waiter) {
        // The timer belongs to the waiter's strand: cancel it from there.
        asio::post(pending->waiter->executor, [pending] {
            std::lock_guard delivering(pending->mutex);
            if (pending->waiter) {
                pending->waiter->answered->cancel();
            }
        });
    }
}

}  // namespace

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

LookupResult system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(static_cast<unsigned>(port));
    addrinfo* list = nullptr;
    errno = 0;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // Out of descriptors, glibc answers "no such name" after failing to open the hosts
        // file or a socket to the name server; errno keeps the real cause.
        const int error_number = errno;
        if (error_number == EMFILE || error_number == ENFILE) {
            return std::unexpected(ConnectFailure::system(error_number));
        }
        return std::unexpected(ConnectFailure::unresolvable());
    }
    Addresses addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(sockaddr_in6)) {
            continue;
        }
        asio::ip::tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        addresses.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    if (addresses.empty()) {
        return std::unexpected(ConnectFailure::unresolvable());
    }
    return addresses;
}

asio::awaitable<LookupResult> look_up(const std::string& host,
                                      std::uint16_t port,
                                      BlockingLookup lookup) {
    asio::error_code not_numeric;
    const asio::ip::address numeric = asio::ip::make_address(host, not_numeric);
    if (!not_numeric) {
        co_return Addresses{asio::ip::tcp::endpoint(numeric, port)};
    }

    auto pending = std::make_shared<PendingLookup>();
    asio::steady_timer answered(co_await asio::this_coro::executor,
                                runtime::Clock::time_point::max());
    WaiterRegistration registration(pending, answered);
    try {
        std::thread(run_lookup, pending, host, port, lookup).detach();
    } catch (const std::system_error& error) {
        co_return std::unexpected(ConnectFailure::system(error.code().value()));
    }
    {
        std::lock_guard lock(pending->mutex);
        if (pending->result) {
            co_return std::move(*pending->result);
        }
    }
    co_await answered.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(ConnectFailure::cancelled());
    }
    std::lock_guard lock(pending->mutex);
    if (!pending->result) {
        // Only the lookup's answer cancels the timer, and it never expires.
        co_return std::unexpected(ConnectFailure::unresolvable());
    }
    co_return std::move(*pending->result);
}

}  // namespace kestravo_core::devices::transport::ssh
