#include "config/load_config_file.hpp"

#include "config/readers.hpp"
#include "config/resolve_config.hpp"
#include "util/read_file.hpp"
#include "util/secret_text.hpp"
#include "util/system_error_text.hpp"
#include "util/utf8.hpp"

#include <filesystem>

namespace kestravo_core::config {
namespace {

// Zeroes the file's text whatever path the loading takes: it holds the password.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { util::secure_wipe(text); }
};

}  // namespace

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
    if (!util::utf8::is_valid(extension)) {
        return {};
    }
    return std::string(extension);
}

std::expected<ResolvedConfig, ConfigError> load_config_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(ConfigError::io("file name contained an unexpected NUL byte"));
    }
    auto contents = util::read_file(path);
    if (!contents) {
        return std::unexpected(ConfigError::io(util::system_error_text(contents.error())));
    }
    WipeOnExit wipe{*contents};
    if (!util::utf8::is_valid(*contents)) {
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
    // Paths in the file are relative to the file, whatever the working directory is when
    // the configuration is loaded (cron starts in /) or later.
    std::error_code failure;
    std::filesystem::path folder = std::filesystem::absolute(path, failure).parent_path();
    return resolve_config(std::move(*raw), failure ? std::string() : folder.string());
}

}  // namespace kestravo_core::config
