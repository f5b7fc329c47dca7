#include "util/secret_text.hpp"

#include <gtest/gtest.h>

namespace {

using kestravo_core::util::SecretText;

TEST(SecretText, CopiesAndMovesKeepTheTextAndEmptyTheSource) {
    SecretText original("hunter2-but-long-enough-for-the-heap");
    SecretText copy = original;
    EXPECT_EQ(copy.reveal(), original.reveal());
    SecretText moved = std::move(original);
    EXPECT_EQ(moved.reveal(), "hunter2-but-long-enough-for-the-heap");
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): wiped by design
}

TEST(SecretText, SecureWipeZeroesTheWholeBuffer) {
    std::string text = "a secret that lives on the heap, longer than SSO";
    const char* data = text.data();
    std::size_t capacity = text.capacity();
    kestravo_core::util::secure_wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), data);  // same buffer, still owned
    for (std::size_t i = 0; i < capacity; ++i) {
        EXPECT_EQ(data[i], '\0') << i;
    }
}

}  // namespace
