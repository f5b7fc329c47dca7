#include "config/password_source.hpp"

#include "util/read_file.hpp"
#include "util/system_error_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kestravo_core::config {
namespace {

// Zeroes the file's text whatever path the reading takes.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { util::secure_wipe(text); }
};

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::expected<util::SecretText, std::string> password_from_env(const std::string& name) {
    // Read before any runtime thread exists: getenv is not safe against a concurrent setenv.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::unexpected("`password_env` names the environment variable `" + name +
                               "`, which is not set");
    }
    return util::SecretText(value);
}

std::expected<util::SecretText, std::string> password_from_file(const std::string& path) {
    const std::string named = "`password_file` `" + path + "`";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::unexpected(named + " cannot be read: " + util::system_error_text(errno));
    }
    // A device, a pipe or a directory would block loading the configuration or hold no line.
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(named + " is not a regular file");
    }
    // OpenSSH's rule for a private key: a file of one's own must be closed to group and others.
    if (status.st_uid == ::getuid() && (status.st_mode & 077) != 0) {
        return std::unexpected(named + " is open to other users (permissions " +
                               octal_mode(status.st_mode) + "); make it private: chmod 600 " +
                               path);
    }
    auto contents = util::read_file(path);
    if (!contents) {
        return std::unexpected(named +
                               " cannot be read: " + util::system_error_text(contents.error()));
    }
    WipeOnExit wipe{*contents};
    std::string_view line(*contents);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return util::SecretText(line);
}

}  // namespace kestravo_core::config
