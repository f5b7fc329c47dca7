#include "util/secret_text.hpp"

#include <cstring>

namespace kestravo_core::util {

void secure_wipe(std::string& text) noexcept {
    // Zero the whole capacity (short-string buffer included), through a volatile pointer so
    // the stores are not elided as dead.
    text.resize(text.capacity());
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        p[i] = 0;
    }
    text.clear();
}

SecretText::SecretText(SecretText&& other) noexcept {
    // Copy then wipe, so no heap buffer of the secret is handed around unzeroed.
    text_ = other.text_;
    other.wipe();
}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = other.text_;
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() noexcept { secure_wipe(text_); }

}  // namespace kestravo_core::util
