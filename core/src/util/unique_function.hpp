#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kestravo_core::util {

template <class Signature>
class UniqueFunction;

/// A callable that owns what it captured and can only be moved: the shape of an Asio
/// completion handler, which `std::function` cannot hold because it must be copyable.
/// `std::move_only_function` would do, but libc++ (the portable wheels' standard library)
/// does not have it.
template <class Result, class... Args>
class UniqueFunction<Result(Args...)> {
public:
    UniqueFunction() noexcept = default;

    template <class Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, UniqueFunction> &&
             std::is_invocable_r_v<Result, std::decay_t<Callable>&, Args...>)
        UniqueFunction(
            Callable&& callable)  // NOLINT(google-explicit-constructor): like std::function
        : target_(
              std::make_unique<Holder<std::decay_t<Callable>>>(std::forward<Callable>(callable))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const noexcept { return target_ != nullptr; }

    /// Calls the target; calling an empty one is a programming error, as for std::function.
    Result operator()(Args... args) { return target_->call(std::forward<Args>(args)...); }

private:
    struct Target {
        virtual ~Target() = default;
        virtual Result call(Args... args) = 0;
    };

    template <class Callable>
    struct Holder final : Target {
        explicit Holder(Callable&& held) : callable(std::move(held)) {}
        explicit Holder(const Callable& held) : callable(held) {}
        Result call(Args... args) override {
            return std::invoke(callable, std::forward<Args>(args)...);
        }
        Callable callable;
    };

    std::unique_ptr<Target> target_;
};

}  // namespace kestravo_core::util
