#pragma once

#include "config/value.hpp"

#include <optional>

namespace kestravo_core::config {

/// The walks of a value that keeps its children as pointers (owning or not): each child in
/// order, stopping at the first error. Shared by the JSON and YAML trees.
template <class Items>
std::optional<DecodeError> walk_items(const Items& items, const Value::ItemVisitor& visit) {
    for (const auto& item : items) {
        if (auto failure = visit(*item)) {
            return failure;
        }
    }
    return std::nullopt;
}

template <class Entries>
std::optional<DecodeError> walk_entries(const Entries& entries, const Value::EntryVisitor& visit) {
    for (const auto& [key, value] : entries) {
        if (auto failure = visit(*key, *value)) {
            return failure;
        }
    }
    return std::nullopt;
}

}  // namespace kestravo_core::config
