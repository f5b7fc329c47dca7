#pragma once

#include <libssh2.h>

#include <string>
#include <vector>

namespace kestravo_core::devices::transport::ssh {

/// What this client offers in each category a key exchange negotiates, most wanted first.
struct AlgorithmOffer {
    std::vector<std::string> kex;
    std::vector<std::string> host_key;
    std::vector<std::string> cipher;
    std::vector<std::string> mac;
    std::vector<std::string> compression;
};

/// libssh2's own lists, which it offers unless told otherwise. They are fixed when the
/// library is built, so they are read from the first session that asks and kept.
const AlgorithmOffer& library_offer(LIBSSH2_SESSION* session);

/// `names` joined with commas, as a name-list is written.
std::string joined_names(const std::vector<std::string>& names);

}  // namespace kestravo_core::devices::transport::ssh
