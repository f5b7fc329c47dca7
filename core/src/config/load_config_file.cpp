#include "config/load_config_file.hpp"

#include "config/readers.hpp"
#include "config/resolve_config.hpp"
#include "util/secret_text.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestravo_core::config {
namespace {

// The operating system's text for an error, with its number: "No such file or directory
// (os error 2)".
std::string os_error_text(int code) {
    char buffer[256] = {};
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(os_error_text(errno));
    }
    std::string contents;
    char chunk[8192];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            int code = errno;
            ::close(fd);
            util::secure_wipe(contents);
            return std::unexpected(os_error_text(code));
        }
        if (got == 0) {
            break;
        }
        // Grow by hand so no reallocation leaves an unzeroed copy of the text behind.
        if (contents.size() + static_cast<std::size_t>(got) > contents.capacity()) {
            std::string larger;
            larger.reserve(2 * (contents.size() + static_cast<std::size_t>(got)));
            larger = contents;
            util::secure_wipe(contents);
            contents.swap(larger);
        }
        contents.append(chunk, static_cast<std::size_t>(got));
    }
    std::memset(chunk, 0, sizeof chunk);
    ::close(fd);
    return contents;
}

// Zeroes the file's text whatever path the loading takes: it holds the password.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { util::secure_wipe(text); }
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    while (i < bytes.size()) {
        std::uint8_t lead = at(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;  // no overlong forms
            } else if (lead == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;  // nothing past U+10FFFF
            }
        } else {
            return false;
        }
        if (i + length > bytes.size()) {
            return false;
        }
        if (at(i + 1) < low || at(i + 1) > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::string path_extension(std::string_view path) {
    // The final component, ignoring trailing separators and "." components as path
    // libraries do.
    for (;;) {
        if (path.ends_with('/') && path.size() > 1) {
            path.remove_suffix(1);
        } else if (path.ends_with("/.")) {
            path.remove_suffix(2);
        } else {
            break;
        }
    }
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") {
        return {};
    }
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) {
        return {};
    }
    return std::string(extension);
}

std::expected<ResolvedConfig, ConfigError> load_config_file(const std::string& path) {
    auto contents = read_whole_file(path);
    if (!contents) {
        return std::unexpected(ConfigError::io(std::move(contents.error())));
    }
    WipeOnExit wipe{*contents};
    if (!is_valid_utf8(*contents)) {
        return std::unexpected(ConfigError::io("stream did not contain valid UTF-8"));
    }

    std::string extension = path_extension(path);
    std::expected<RawConfig, std::string> raw;
    if (extension == "toml") {
        raw = read_toml(*contents);
    } else if (extension == "json") {
        raw = read_json(*contents);
    } else if (extension == "yaml" || extension == "yml") {
        raw = read_yaml(*contents);
    } else {
        return std::unexpected(ConfigError::unsupported_extension(std::move(extension)));
    }
    if (!raw) {
        return std::unexpected(ConfigError::parse(std::move(raw.error())));
    }
    return resolve_config(std::move(*raw));
}

}  // namespace kestravo_core::config
