#include "util/secret_text.hpp"

#include "util/platform/wipe_memory.hpp"

#include <utility>

namespace kestravo_core::util {

void secure_wipe(std::string& text) noexcept {
    // Zero the whole capacity (short-string buffer included), at memset's speed:
    // configuration files are wiped whole.
    text.resize(text.capacity());
    platform::wipe_memory(text.data(), text.size());
    text.clear();
}

// Moves take the buffer itself, so they never allocate. A short text lives inside the string
// object and is copied by the move: wiping the source zeroes that copy's origin.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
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
        text_ = std::move(other.text_);
        other.wipe();  // the source may now hold this side's old (zeroed) buffer
    }
    return *this;
}

void SecretText::wipe() noexcept { secure_wipe(text_); }

}  // namespace kestravo_core::util
