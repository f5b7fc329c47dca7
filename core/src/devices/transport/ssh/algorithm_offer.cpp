/*
 * Reads the algorithm names libssh2 supports in each category a key exchange negotiates into one
 * AlgorithmOffer, built on the first request and shared by every later one. It also joins a name
 * list with commas so that it can be shown in a message.
 */
#include "devices/transport/ssh/algorithm_offer.hpp"

namespace kestravo_core::devices::transport::ssh {
namespace {

// A count of zero or less, or a null array, gives an empty list. Otherwise each name is copied
// into a string before the array goes back to libssh2_free.
std::vector<std::string> supported(LIBSSH2_SESSION* session, int method) {
    const char** names = nullptr;
    const int count = libssh2_session_supported_algs(session, method, &names);
    std::vector<std::string> list;
    if (count <= 0 || names == nullptr) {
        return list;
    }
    for (int i = 0; i < count; ++i) {
        list.emplace_back(names[i]);
    }
    libssh2_free(session, static_cast<void*>(names));
    return list;
}

}  // namespace

const AlgorithmOffer& library_offer(LIBSSH2_SESSION* session) {
    // The initialiser runs on the first call only, so the session passed on any later call is not
    // read at all.
    static const AlgorithmOffer offer{
        supported(session, LIBSSH2_METHOD_KEX),      supported(session, LIBSSH2_METHOD_HOSTKEY),
        supported(session, LIBSSH2_METHOD_CRYPT_CS), supported(session, LIBSSH2_METHOD_MAC_CS),
        supported(session, LIBSSH2_METHOD_COMP_CS),
    };
    return offer;
}

// An empty vector gives an empty string, and {"a", "b"} gives "a,b".
std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) {
            out += ',';
        }
        out += name;
    }
    return out;
}

}  // namespace kestravo_core::devices::transport::ssh
