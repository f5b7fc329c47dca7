#pragma once

#include <string>

namespace kestravo_core::devices::transport::ssh {

/// Why a connect attempt opened no transport. What libssh2 reported (its code and text), what
/// the operating system reported (an errno) and what we say ourselves stay apart until
/// `message()` renders the text the device layer shows after "connect failed: ".
class ConnectFailure {
public:
    enum class Kind {
        Cancelled,               ///< the attempt was cancelled where it waited
        LibraryUnavailable,      ///< libssh2 could not be initialised
        Unresolvable,            ///< the host name resolved to no address
        AuthenticationRejected,  ///< password and keyboard-interactive both refused
        System,                  ///< an operating-system call failed: `error_number()`
        Ssh,                     ///< libssh2 failed: `ssh_code()` with `text()`
        Described,               ///< a failure that comes with its own text only
    };

    static ConnectFailure cancelled() { return ConnectFailure(Kind::Cancelled); }
    static ConnectFailure library_unavailable() { return ConnectFailure(Kind::LibraryUnavailable); }
    static ConnectFailure unresolvable() { return ConnectFailure(Kind::Unresolvable); }
    static ConnectFailure authentication_rejected() {
        return ConnectFailure(Kind::AuthenticationRejected);
    }
    static ConnectFailure system(int error_number);
    /// `text` must be copied from libssh2 at once: its next call overwrites it.
    static ConnectFailure ssh(long code, std::string text);
    static ConnectFailure described(std::string text);

    Kind kind() const noexcept { return kind_; }
    int error_number() const noexcept { return error_number_; }
    long ssh_code() const noexcept { return ssh_code_; }
    const std::string& text() const noexcept { return text_; }

    /// The text shown to the user. A process out of descriptors is told which limit to raise.
    std::string message() const;

private:
    explicit ConnectFailure(Kind kind) : kind_(kind) {}

    Kind kind_;
    int error_number_ = 0;
    long ssh_code_ = 0;
    std::string text_;
};

}  // namespace kestravo_core::devices::transport::ssh
