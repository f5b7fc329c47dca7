#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo_core::devices::transport::ssh {

/// The algorithm lists of a KEXINIT message, in their order on the wire.
struct KexInit {
    enum List : std::size_t {
        Kex,
        HostKey,
        CipherToServer,
        CipherToClient,
        MacToServer,
        MacToClient,
        CompressionToServer,
        CompressionToClient,
        LanguageToServer,
        LanguageToClient,
        Count,
    };
    std::array<std::vector<std::string>, Count> lists;
};

/// What a server said before the key exchange proper, read from the bytes as they arrive:
/// its first line, its version line and its KEXINIT (which travels in clear). Only this much
/// is kept, and only so much is read: a server that sends more than a version line or a
/// packet may hold is read no further. Pure: the bytes come from whoever watches the socket.
class ServerPreamble {
public:
    /// How the connection ended while it was watched, if it did.
    enum class Ending { Open, Closed, Reset };

    /// The most of a line before the version line that is read, and of a first packet.
    static constexpr std::size_t k_line_limit = 1024;
    static constexpr std::size_t k_packet_limit = 64 * 1024;

    void feed(std::string_view bytes);
    void end(Ending how) noexcept {
        if (ending_ == Ending::Open) {
            ending_ = how;
        }
    }

    /// Nothing more will be read: the KEXINIT is here, or the bytes could not hold one.
    bool done() const noexcept { return stage_ == Stage::Done; }
    bool received_anything() const noexcept { return received_anything_; }
    /// The first non-empty line (or as much of it as arrived), without its line end.
    const std::optional<std::string>& first_line() const noexcept { return first_line_; }
    /// The first line that starts with "SSH-", without its line end.
    const std::optional<std::string>& version_line() const noexcept { return version_line_; }
    /// Bytes of a line that has not ended (a server that closes without a line end).
    std::string_view unfinished_line() const noexcept;
    const std::optional<KexInit>& kexinit() const noexcept { return kexinit_; }
    Ending ending() const noexcept { return ending_; }

private:
    enum class Stage { Lines, Packet, Done };

    void take_lines();
    void take_packet();

    Stage stage_ = Stage::Lines;
    std::string pending_;
    std::size_t bytes_before_version_ = 0;
    bool received_anything_ = false;
    std::optional<std::string> first_line_;
    std::optional<std::string> version_line_;
    std::optional<KexInit> kexinit_;
    Ending ending_ = Ending::Open;
};

/// Parses the payload of a KEXINIT message (message number, cookie, ten name-lists, flag,
/// reserved word). Empty when the payload is not one.
std::optional<KexInit> parse_kexinit(std::string_view payload);

}  // namespace kestravo_core::devices::transport::ssh
