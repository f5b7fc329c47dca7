#pragma once

#include <string>
#include <string_view>

namespace kestravo_core::util {

/// Text whose buffer is overwritten with zeros whenever it is released: on destruction, on
/// assignment and when moved from. Never printed: it has no stream operator.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : text_(text) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { wipe(); }

    std::string_view reveal() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

private:
    void wipe() noexcept;
    std::string text_;
};

/// Overwrites the whole capacity of `text` with zeros in a way the optimiser keeps.
void secure_wipe(std::string& text) noexcept;

}  // namespace kestravo_core::util
