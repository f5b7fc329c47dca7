/*
 * Reads a file into a string in 8 KiB chunks, wiping each buffer the text passes through, and
 * wiping the partial result on a read error.
 */
#include "util/read_file.hpp"

#include "util/platform/wipe_memory.hpp"
#include "util/secret_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kestravo_core::util {

std::expected<std::string, int> read_file(const std::string& path) {
    // open takes a C string, in which an embedded NUL would silently cut the path short.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(EINVAL);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    std::string contents;
    std::array<char, 8192> chunk;
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file; any error other than EINTR is kept and reported after cleanup.
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        const auto size = static_cast<std::size_t>(got);
        // Grow by hand so no reallocation leaves an unzeroed copy of the text behind.
        if (contents.size() + size > contents.capacity()) {
            std::string larger;
            // Doubling keeps copies rare: 8192 bytes held plus 8192 read reserves 32768.
            larger.reserve(2 * (contents.size() + size));
            larger = contents;
            secure_wipe(contents);
            // The old, now zeroed buffer ends up in larger and is freed when larger leaves scope.
            contents.swap(larger);
        }
        contents.append(chunk.data(), size);
    }
    ::close(fd);
    platform::wipe_memory(chunk.data(), chunk.size());  // a plain memset of it may be dropped
    if (error != 0) {
        secure_wipe(contents);
        return std::unexpected(error);
    }
    return contents;
}

}  // namespace kestravo_core::util
