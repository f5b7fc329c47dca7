#pragma once

#include <cstddef>

namespace kestravo_core::util {
namespace detail {

// Stands in for any one member in a brace initialiser; never called.
struct AnyMember {
    template <class T>
    operator T() const noexcept;  // NOLINT(google-explicit-constructor)
};

}  // namespace detail

/// How many members an aggregate without base classes has: the most initialisers its braces
/// take. Lets a table that names each member check at compile time that it names them all.
template <class T, class... Members>
consteval std::size_t aggregate_member_count() {
    if constexpr (requires { T{Members{}..., detail::AnyMember{}}; }) {
        return aggregate_member_count<T, Members..., detail::AnyMember>();
    } else {
        return sizeof...(Members);
    }
}

}  // namespace kestravo_core::util
