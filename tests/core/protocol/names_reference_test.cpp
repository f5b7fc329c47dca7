/*
 * Keeps docs/names.md identical to the markdown that `names_reference_markdown` generates, and
 * checks that sample names, aliases and an element type appear in that markdown.
 */
#include "protocol/names_reference.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The page users read must be what the catalogue accepts: regenerate it after a catalogue
// change with KESTRAVO_UPDATE_NAMES=1 and this test.
TEST(NamesReference, TheDocsPageIsTheCatalogue) {
    // `KESTRAVO_SOURCE_DIR` must be defined at build time. Binary mode makes line ends compare
    // byte for byte.
    const std::string path = std::string(KESTRAVO_SOURCE_DIR) + "/docs/names.md";
    const std::string generated = kestravo_core::protocol::names_reference_markdown();
    const char* update = std::getenv("KESTRAVO_UPDATE_NAMES");
    // Only the exact value "1" rewrites the page. The comparison below still runs, so an update
    // run passes against the freshly written file.
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << generated;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing: run this test with KESTRAVO_UPDATE_NAMES=1";
    std::stringstream page;
    page << in.rdbuf();
    EXPECT_EQ(page.str(), generated)
        << path << " is out of date: run this test with KESTRAVO_UPDATE_NAMES=1";
}

TEST(NamesReference, EveryNameAndAliasIsListed) {
    const std::string page = kestravo_core::protocol::names_reference_markdown();
    // Backticks make each name match only as a listed code span, not as part of longer text.
    for (const char* name :
         {"`running_state`", "`stream_name_1`", "`rtmp_3_backup_live_state`", "`startrecording`",
          "`start`", "`language`", "`rtmp_stream_2_state`", "`list[Alarm]`"}) {
        EXPECT_NE(page.find(name), std::string::npos) << name;
    }
}

}  // namespace
