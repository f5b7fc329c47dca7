/*
 * Builds ConnectFailure values through factories that fill only the fields their kind uses. It
 * then renders the text shown to the user from the kind: a fixed phrase, the system's text for the
 * errno, or the stored text.
 */
#include "devices/transport/ssh/connect_failure.hpp"

#include "devices/transport/ssh/system_error_text.hpp"

#include <cerrno>
#include <utility>

namespace kestravo_core::devices::transport::ssh {

// Only the errno is kept; message() turns it into words each time it is asked.
ConnectFailure ConnectFailure::system(int error_number) {
    ConnectFailure failure(Kind::System);
    failure.error_number_ = error_number;
    return failure;
}

// Both the code and the text are kept, but message() shows only the text.
ConnectFailure ConnectFailure::ssh(long code, std::string text) {
    ConnectFailure failure(Kind::Ssh);
    failure.ssh_code_ = code;
    failure.text_ = std::move(text);
    return failure;
}

ConnectFailure ConnectFailure::described(std::string text) {
    ConnectFailure failure(Kind::Described);
    failure.text_ = std::move(text);
    return failure;
}

std::string ConnectFailure::message() const {
    switch (kind_) {
        case Kind::Cancelled: return "connect attempt cancelled";
        case Kind::LibraryUnavailable: return "libssh2 could not be initialised";
        case Kind::Unresolvable: return "could not resolve to any address";
        case Kind::AuthenticationRejected: return "password authentication rejected";
        case Kind::System:
            // EMFILE gets a hint appended to the system text; every other errno is shown as the
            // system words it.
            if (error_number_ == EMFILE) {
                // The per-process limit, unlike most causes here, is the user's to change.
                return system_error_text(error_number_) + "; raise the open-file limit (ulimit -n)";
            }
            return system_error_text(error_number_);
        case Kind::Ssh:
        case Kind::Described: return text_;
    }
    // Reached only when kind_ holds a value outside the enumerators, since every named kind
    // returns inside the switch.
    return text_;
}

}  // namespace kestravo_core::devices::transport::ssh
