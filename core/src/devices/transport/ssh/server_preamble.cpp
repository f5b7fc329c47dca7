/*
 * Reads what a server sends before key exchange, in stages. `feed` appends bytes to `pending_`.
 * While in the Lines stage, `take_lines` scans complete lines until one starts with "SSH-"; after
 * that, `take_packet` waits for the first binary packet and hands its payload to `parse_kexinit`.
 * Each stage erases what it consumed, so the next feed resumes where the last one stopped.
 * Exceeding the limits on pre-version bytes, on an unended line or on the packet length moves the
 * stage to Done, and feed then ignores all further bytes.
 */
#include "devices/transport/ssh/server_preamble.hpp"

#include <cstdint>

namespace kestravo_core::devices::transport::ssh {
namespace {

constexpr std::uint8_t k_msg_kexinit = 20;
constexpr std::size_t k_cookie_size = 16;
/// RFC 4253 allows lines of other text before the version line; this many bytes of them is
/// already far more than any server sends.
constexpr std::size_t k_before_version_limit = 64 * 1024;

// Big-endian, from the first four bytes; every caller checks that at least four are present.
std::uint32_t read_u32(std::string_view bytes) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3]));
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

/// A comma-separated name-list; empty names (",," or a trailing comma) are dropped.
std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        // With no comma, find gives npos and substr takes the rest, so "a,,b" yields {"a","b"}; a
        // trailing comma leaves text empty and ends the loop.
        const std::size_t comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        if (!name.empty()) {
            names.emplace_back(name);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return names;
}

}  // namespace

std::optional<KexInit> parse_kexinit(std::string_view payload) {
    if (payload.size() < 1 + k_cookie_size ||
        static_cast<std::uint8_t>(payload[0]) != k_msg_kexinit) {
        return std::nullopt;
    }
    // Skips the message number and the 16-byte cookie; each of the ten lists then follows as a
    // 4-byte length and that many bytes.
    payload.remove_prefix(1 + k_cookie_size);
    KexInit kexinit;
    for (auto& list : kexinit.lists) {
        if (payload.size() < 4) {
            return std::nullopt;
        }
        const std::uint32_t length = read_u32(payload);
        payload.remove_prefix(4);
        // A length past the end fails the whole parse, so no list is read beyond the payload.
        if (length > payload.size()) {
            return std::nullopt;
        }
        list = split_names(payload.substr(0, length));
        payload.remove_prefix(length);
    }
    // first_kex_packet_follows and the reserved word; what follows them is not ours to judge.
    if (payload.size() < 5) {
        return std::nullopt;
    }
    return kexinit;
}

void ServerPreamble::feed(std::string_view bytes) {
    if (bytes.empty() || stage_ == Stage::Done) {
        return;
    }
    received_anything_ = true;
    pending_.append(bytes);
    if (stage_ == Stage::Lines) {
        take_lines();
    }
    // take_lines may have just switched to Packet, so the same feed continues with the bytes that
    // followed the version line.
    if (stage_ == Stage::Packet) {
        take_packet();
    }
}

void ServerPreamble::take_lines() {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = pending_.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        const std::string_view line =
            without_line_end(std::string_view(pending_).substr(start, end - start));
        // Counts every consumed line, empty ones included, but the limit is checked only after a
        // non-version line.
        bytes_before_version_ += end + 1 - start;
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        if (!first_line_) {
            first_line_.emplace(line);
        }
        if (line.starts_with("SSH-")) {
            version_line_.emplace(line);
            stage_ = Stage::Packet;
            // Bytes after the version line stay in pending_ as the start of the packet.
            pending_.erase(0, start);
            return;
        }
        if (bytes_before_version_ > k_before_version_limit) {
            stage_ = Stage::Done;
            pending_.clear();
            return;
        }
    }
    pending_.erase(0, start);
    // An unended line longer than k_line_limit stops reading, and its first 1024 bytes become the
    // first line if none was seen.
    if (pending_.size() > k_line_limit) {
        if (!first_line_) {
            first_line_.emplace(pending_.substr(0, k_line_limit));
        }
        stage_ = Stage::Done;
        pending_.clear();
    }
}

std::string_view ServerPreamble::unfinished_line() const noexcept {
    if (stage_ != Stage::Lines) {
        return {};
    }
    return without_line_end(pending_);
}

void ServerPreamble::take_packet() {
    if (pending_.size() < 5) {
        return;
    }
    const std::uint32_t length = read_u32(pending_);
    const auto padding = static_cast<std::uint8_t>(pending_[4]);
    // The length counts the padding byte, payload and padding: length 100 with padding 4 leaves a
    // 95-byte payload from offset 5.
    if (length > k_packet_limit || length < 1U + padding) {
        stage_ = Stage::Done;
        pending_.clear();
        return;
    }
    if (pending_.size() < 4 + static_cast<std::size_t>(length)) {
        return;
    }
    kexinit_ = parse_kexinit(std::string_view(pending_).substr(5, length - 1U - padding));
    stage_ = Stage::Done;
    pending_.clear();
    // Nothing more is read, so the buffer's storage is released.
    pending_.shrink_to_fit();
}

}  // namespace kestravo_core::devices::transport::ssh
