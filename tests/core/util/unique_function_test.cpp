/*
 * Tests UniqueFunction as a callable wrapper that owns its target. It can hold lambdas whose
 * captures are move-only, it passes arguments through and returns results, a move hands the target
 * over and leaves the source empty, captured state is destroyed exactly once, and an lvalue
 * callable is copied rather than moved from.
 */
#include "util/unique_function.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace kestravo_core::util {
namespace {

TEST(UniqueFunction, HoldsAMoveOnlyCaptureAndPassesArgumentsAndResult) {
    auto prefix = std::make_unique<std::string>("dialled ");
    // The std::unique_ptr capture makes the lambda non-copyable, which std::function could not
    // store.
    UniqueFunction<std::string(std::string&&, int)> describe =
        [prefix = std::move(prefix)](std::string&& device, int attempt) {
            return *prefix + device + " #" + std::to_string(attempt);
        };
    ASSERT_TRUE(describe);
    EXPECT_EQ(describe("lab-1", 2), "dialled lab-1 #2");
}

TEST(UniqueFunction, MovingTransfersTheTargetAndLeavesTheSourceEmpty) {
    int calls = 0;
    UniqueFunction<void()> first = [&calls] { ++calls; };
    UniqueFunction<void()> second = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    ASSERT_TRUE(second);
    second();
    EXPECT_EQ(calls, 1);

    UniqueFunction<void()> empty;
    EXPECT_FALSE(empty);
    // Move-assignment into an empty wrapper. The target still increments the same calls variable,
    // so the count reaches 2.
    empty = std::move(second);
    empty();
    EXPECT_EQ(calls, 2);
}

TEST(UniqueFunction, DestroysWhatItCapturedExactlyOnce) {
    auto shared = std::make_shared<int>(7);
    std::weak_ptr<int> watch = shared;
    {
        UniqueFunction<int()> read = [held = std::move(shared)] { return *held; };
        UniqueFunction<int()> moved = std::move(read);
        EXPECT_EQ(moved(), 7);
        // The weak_ptr watches the captured object. It is still alive while moved holds it and
        // expires once both wrappers leave scope, so the move neither destroyed it early nor left
        // a second owner.
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(UniqueFunction, CopiesAnLvalueCallableInsteadOfStealingIt) {
    std::string label = "kept";
    auto show = [label] { return label; };
    UniqueFunction<std::string()> held = show;
    EXPECT_EQ(held(), "kept");
    // show still returns its label, so the captured string was copied into held, not moved out of
    // show.
    EXPECT_EQ(show(), "kept");
}

}  // namespace
}  // namespace kestravo_core::util
