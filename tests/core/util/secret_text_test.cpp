#include "util/secret_text.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <type_traits>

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

// A move hands the heap buffer over instead of allocating a copy: it cannot run out of
// memory, and no second copy of the secret is left for the allocator to reuse unzeroed.
TEST(SecretText, MovesHandTheBufferOverWithoutAllocating) {
    static_assert(std::is_nothrow_move_constructible_v<SecretText>);
    static_assert(std::is_nothrow_move_assignable_v<SecretText>);
    const std::string_view text = "a password long enough to live on the heap";

    SecretText source(text);
    const char* buffer = source.reveal().data();
    SecretText constructed(std::move(source));
    EXPECT_EQ(constructed.reveal().data(), buffer);
    EXPECT_EQ(constructed.reveal(), text);

    SecretText assigned("short");
    assigned = std::move(constructed);
    EXPECT_EQ(assigned.reveal().data(), buffer);
    EXPECT_EQ(assigned.reveal(), text);
    EXPECT_TRUE(constructed.empty());  // NOLINT(bugprone-use-after-move): wiped by design
}

// A short secret sits inside the object; the source's copy of it is zeroed after a move.
TEST(SecretText, MovingAShortSecretZeroesTheSourceObject) {
    alignas(SecretText) unsigned char storage[sizeof(SecretText)];
    auto* source = new (storage) SecretText("pw123");
    SecretText moved(std::move(*source));
    EXPECT_EQ(moved.reveal(), "pw123");
    std::string_view raw(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(raw.find("pw123"), std::string_view::npos);
    source->~SecretText();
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
