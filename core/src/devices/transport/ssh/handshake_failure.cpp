/*
 * Turns a failed handshake into a message based on what the server was seen to send. It checks, in
 * order, whether a version line arrived, whether that line is SSH-2, and whether the server's
 * KEXINIT shares a name with our offer in each category. It then reports how the connection ended.
 * Whenever the record explains nothing, libssh2's own failure is returned unchanged. Any text that
 * comes from the peer is escaped and cut before it is shown.
 */
#include "devices/transport/ssh/handshake_failure.hpp"

#include "util/escaping.hpp"

#include <libssh2.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace kestravo_core::devices::transport::ssh {
namespace {

/// The most of a peer's text a message shows: an offer or a line can be as long as a packet.
constexpr std::size_t k_shown_limit = 400;

// Cuts first and then escapes, so the limit counts raw bytes and the escaped output can be longer.
// A 1000-byte line shows its first 400 bytes escaped, followed by "...".
std::string shown(std::string_view text) {
    const bool cut = text.size() > k_shown_limit;
    std::string out = util::escaped_bytes(text.substr(0, k_shown_limit));
    if (cut) {
        out += "...";
    }
    return out;
}

/// Names that announce a protocol extension rather than name a method (RFC 8308's
/// ext-info, OpenSSH's strict key exchange): they match nothing and are no offer.
bool is_marker(std::string_view name) {
    // Matching is by prefix, so any variant of either marker is dropped.
    return name.starts_with("ext-info-") || name.starts_with("kex-strict-");
}

std::vector<std::string> without_markers(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const auto& name : names) {
        if (!is_marker(name)) {
            kept.push_back(name);
        }
    }
    return kept;
}

/// What the two sides would agree on: the client's first choice that the server offers.
std::optional<std::string> agreed(const std::vector<std::string>& ours,
                                  const std::vector<std::string>& theirs) {
    // Markers in our list are skipped, so a marker both sides send never counts as agreement. An
    // empty list on either side gives no agreement.
    for (const auto& name : ours) {
        if (!is_marker(name) && std::ranges::find(theirs, name) != theirs.end()) {
            return name;
        }
    }
    return std::nullopt;
}

/// Ciphers that authenticate the packets themselves: with one of them no MAC is negotiated.
bool carries_its_own_mac(std::string_view cipher) {
    return cipher.find("-gcm@") != std::string_view::npos ||
           cipher.starts_with("chacha20-poly1305");
}

ConnectFailure no_match(std::string_view kind,
                        const std::vector<std::string>& theirs,
                        const std::vector<std::string>& ours) {
    // The server's list comes from the peer, so it is escaped and capped. It reads "nothing" when
    // only markers were sent. Our list is shown whole.
    const std::vector<std::string> offered = without_markers(theirs);
    std::string text = "no matching ";
    text += kind;
    text += " found. Their offer: ";
    text += offered.empty() ? std::string("nothing") : shown(joined_names(offered));
    text += ". Our offer: ";
    text += joined_names(without_markers(ours));
    return ConnectFailure::described(std::move(text));
}

/// The first category, in the order of the negotiation, with nothing in common.
std::optional<ConnectFailure> mismatch(const KexInit& theirs, const AlgorithmOffer& ours) {
    using List = KexInit::List;
    // The checks run in the order of the negotiation, and the first category with nothing in
    // common is the one reported.
    if (!agreed(ours.kex, theirs.lists[List::Kex])) {
        return no_match("key exchange method", theirs.lists[List::Kex], ours.kex);
    }
    if (!agreed(ours.host_key, theirs.lists[List::HostKey])) {
        return no_match("host key type", theirs.lists[List::HostKey], ours.host_key);
    }
    // Client-to-server is checked before server-to-client, each cipher together with its own MAC
    // list.
    const std::pair<List, List> directions[] = {{List::CipherToServer, List::MacToServer},
                                                {List::CipherToClient, List::MacToClient}};
    for (const auto& [cipher_list, mac_list] : directions) {
        const auto cipher = agreed(ours.cipher, theirs.lists[cipher_list]);
        if (!cipher) {
            return no_match("cipher", theirs.lists[cipher_list], ours.cipher);
        }
        // The MAC list matters only when the agreed cipher needs one. A server offering no MAC
        // beside an agreed GCM cipher is therefore not reported.
        if (!carries_its_own_mac(*cipher) && !agreed(ours.mac, theirs.lists[mac_list])) {
            return no_match("MAC", theirs.lists[mac_list], ours.mac);
        }
    }
    for (const List list : {List::CompressionToServer, List::CompressionToClient}) {
        if (!agreed(ours.compression, theirs.lists[list])) {
            return no_match("compression method", theirs.lists[list], ours.compression);
        }
    }
    return std::nullopt;
}

bool speaks_ssh2(std::string_view version_line) {
    // A version of 1.99 announces a server that also speaks 2.0, so it counts as SSH-2.
    return version_line.starts_with("SSH-2.0-") || version_line.starts_with("SSH-1.99-");
}

const char* ended(ServerPreamble::Ending how) {
    // Reset reads as "reset"; any other ending reads as "closed".
    return how == ServerPreamble::Ending::Reset ? "reset" : "closed";
}

}  // namespace

ConnectFailure ended_before_identifying(ServerPreamble::Ending how) {
    return ConnectFailure::described(std::string("the server ") + ended(how) +
                                     " the connection before identifying itself as SSH");
}

ConnectFailure describe_handshake_failure(const ServerPreamble& server,
                                          const AlgorithmOffer& ours,
                                          const ConnectFailure& library) {
    ServerPreamble::Ending ending = server.ending();
    // libssh2 seeing the socket disconnect while the watch still records it open is treated as a
    // close.
    if (ending == ServerPreamble::Ending::Open && library.kind() == ConnectFailure::Kind::Ssh &&
        library.ssh_code() == LIBSSH2_ERROR_SOCKET_DISCONNECT) {
        ending = ServerPreamble::Ending::Closed;
    }

    const auto& version = server.version_line();
    if (!version) {
        // Without a complete version line, the first complete line is shown, or failing that the
        // bytes received so far. Anything received means the server answered with something other
        // than an SSH version.
        const std::string_view said =
            server.first_line() ? std::string_view(*server.first_line()) : server.unfinished_line();
        if (!said.empty()) {
            return ConnectFailure::described("the server answered with `" + shown(said) +
                                             "`, not an SSH version");
        }
        if (ending != ServerPreamble::Ending::Open) {
            return ended_before_identifying(ending);
        }
        return library;
    }
    if (!speaks_ssh2(*version)) {
        return ConnectFailure::described("the server answered with `" + shown(*version) +
                                         "`, an SSH version other than 2");
    }
    // A mismatch explains the failure whatever the ending. With none found, a close during the
    // exchange is reported with libssh2's message attached.
    if (const auto& kexinit = server.kexinit()) {
        if (auto failure = mismatch(*kexinit, ours)) {
            return *std::move(failure);
        }
        if (ending != ServerPreamble::Ending::Open) {
            return ConnectFailure::described(std::string("the server ") + ended(ending) +
                                             " the connection during the key exchange (" +
                                             library.message() + ")");
        }
        return library;
    }
    // The watch finished recording without a KEXINIT, so the server's version is shown together
    // with libssh2's message.
    if (server.done()) {
        return ConnectFailure::described("the server `" + shown(*version) +
                                         "` sent no key exchange offer but something else (" +
                                         library.message() + ")");
    }
    // The server identified itself and then the connection ended before any offer was recorded.
    if (ending != ServerPreamble::Ending::Open) {
        return ConnectFailure::described(std::string("the server ") + ended(ending) +
                                         " the connection right after identifying itself as `" +
                                         shown(*version) + "`");
    }
    return library;
}

}  // namespace kestravo_core::devices::transport::ssh
