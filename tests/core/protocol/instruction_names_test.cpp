/*
 * Tests the name helpers. `accepted_names` lists, per family, the names that the read, command and
 * register lookups accept, aliases included. `closest_names` suggests at most three names near a
 * misspelling, or none when nothing is near. `other_family_accepting` reports which other family
 * takes a name given to the wrong call.
 */
#include "protocol/instruction_names.hpp"

#include "protocol/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using kestravo_core::protocol::accepted_names;
using kestravo_core::protocol::closest_names;
using kestravo_core::protocol::NameFamily;
using kestravo_core::protocol::other_family_accepting;
using Names = std::vector<std::string>;

TEST(InstructionNames, EveryAcceptedNameIsOneTheLookupTakes) {
    // The hints offer only these, so each must work when the caller copies it.
    for (const std::string& name : accepted_names(NameFamily::Read)) {
        EXPECT_TRUE(kestravo_core::protocol::lookup_read_field(name)) << name;
    }
    for (const std::string& name : accepted_names(NameFamily::Command)) {
        EXPECT_TRUE(kestravo_core::protocol::lookup_recorder_command(name)) << name;
    }
    for (const std::string& name : accepted_names(NameFamily::Register)) {
        EXPECT_TRUE(kestravo_core::protocol::lookup_register(name)) << name;
    }
    const Names reads = accepted_names(NameFamily::Read);
    // An alias appears exactly once in the list, not once per field it maps to.
    EXPECT_EQ(std::count(reads.begin(), reads.end(), "stream_name_1"), 1);  // aliases too
    // The order is fixed: each command's full name comes directly before its short alias.
    EXPECT_EQ(
        accepted_names(NameFamily::Command),
        (Names{"startrecording", "start", "stoprecording", "stop", "pauserecording", "pause"}));
}

TEST(InstructionNames, ClosestNamesForCommonSlips) {
    const struct {
        NameFamily family;
        const char* written;
        Names expected;
    } cases[] = {
        {NameFamily::Read, "runing_state", {"running_state"}},  // a letter missing
        {NameFamily::Read, "frimware", {"firmware"}},           // two letters swapped
        {NameFamily::Read, "Model-Nmae", {"model_name"}},       // case, "-" and a swap
        {NameFamily::Read, "alarms", {"active_alarms"}},        // part of the name
        {NameFamily::Command, "strat", {"start"}},
        {NameFamily::Register, "titel", {"title"}},
        {NameFamily::Read, "ssh_prt", {"ssh_port"}},
        {NameFamily::Read, "zzzzzzzz", {}},  // nothing near: no hint
        {NameFamily::Read, "", {}},
    };
    // The expected names must be the leading entries of `found`. Further suggestions may follow,
    // up to three in total. An empty expectation demands an empty result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        Names found = closest_names(c.family, c.written);
        ASSERT_GE(found.size(), c.expected.size());
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), found.begin()));
        if (c.expected.empty()) {
            EXPECT_TRUE(found.empty());
        }
        EXPECT_LE(found.size(), 3u);
    }
}

TEST(InstructionNames, ANameOfAnotherCallIsRecognised) {
    // A command name used with the read call is recognised as a command.
    EXPECT_EQ(other_family_accepting("start", NameFamily::Read), NameFamily::Command);
    EXPECT_EQ(other_family_accepting("firmware", NameFamily::Command), NameFamily::Read);
    // A register is also a readable field: for `command` the read comes first.
    EXPECT_EQ(other_family_accepting("title", NameFamily::Command), NameFamily::Read);
    EXPECT_EQ(other_family_accepting("language", NameFamily::Read), NameFamily::Register);
    // A name that no family accepts yields `std::nullopt`, so the caller gives no redirect hint.
    EXPECT_EQ(other_family_accepting("nothing", NameFamily::Read), std::nullopt);
}

}  // namespace
