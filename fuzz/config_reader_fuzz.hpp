#pragma once

// Shared by the three configuration reader targets: a document goes through the reader
// (which ends in the schema decoder) and, when it reads, through resolution, as a loaded
// file does. Only valid UTF-8 reaches the readers: loading refuses anything else first.
#include "config/load_config_file.hpp"
#include "config/resolve_config.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestravo_fuzz {

template <class Reader>
int read_and_resolve(Reader read, const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!kestravo_core::util::utf8::is_valid(text)) {
        return 0;
    }
    auto raw = read(text);
    if (!raw) {
        if (raw.error().empty()) {
            std::fprintf(stderr, "a reader failed without a message\n");
            std::abort();
        }
        return 0;
    }
    auto resolved = kestravo_core::config::resolve_config(std::move(*raw));
    if (!resolved && resolved.error().message().empty()) {
        std::fprintf(stderr, "resolution failed without a message\n");
        std::abort();
    }
    return 0;
}

}  // namespace kestravo_fuzz
