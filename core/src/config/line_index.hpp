#pragma once

#include "config/value.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace kestravo_core::config {

/// Turns byte offsets of a text into line and column, for readers whose parser reports
/// offsets only.
class LineIndex {
public:
    explicit LineIndex(std::string_view text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                starts_.push_back(i + 1);
            }
        }
    }

    /// The position of the byte just before `end` (the last byte a parser consumed), so an
    /// error sits on the token that caused it; column 0 before anything was read on a line.
    SourcePosition at_end(std::size_t end) const {
        std::size_t last = end == 0 ? 0 : end - 1;
        auto line = std::upper_bound(starts_.begin(), starts_.end(), last) - starts_.begin();
        std::size_t start = starts_[static_cast<std::size_t>(line - 1)];
        return SourcePosition{static_cast<std::size_t>(line), end - start};
    }

private:
    std::vector<std::size_t> starts_;
};

}  // namespace kestravo_core::config
