/*
 * Checks the protocol catalogue's name tables against hand-written expectations for four families:
 * reads, recorder commands, metadata registers and settings. Each lookup function first normalises
 * a user-supplied name and then maps it to an enum value. The other helpers then turn that value
 * into a canonical name, a register number, or an Instruction that holds wire bytes and a reply
 * kind. The fixed tables here are in enum order, so a catalogue change that adds, removes or
 * reorders an entry makes a size or index check fail. Each test stands alone and shares only the
 * wire-building helpers.
 */
#include "protocol/catalogue.hpp"

#include "support/enum_printing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestravo_core::protocol {
namespace {

using Tag = ReplyKind::Tag;

// The single ESC control byte that opens every escape-form wire command.
const std::string esc = "\x1B";

// Builds ESC + code + CR; for example, "CN" becomes "\x1BCN\r".
std::string escape_form(std::string_view code) { return esc + std::string(code) + "\r"; }
// Same as escape_form but inserts "RCDR" before the CR; for example, "Y" becomes "\x1BYRCDR\r",
// which the running-state read and the recorder commands share.
std::string recorder_form(std::string_view code) { return esc + std::string(code) + "RCDR\r"; }

// One expected read: the canonical name, the exact wire bytes, and the reply kind the parser must
// apply.
struct ReadCase {
    std::string_view name;
    std::string wire;
    Tag reply;
};

// Every read in catalogue order, written out as it must appear on the wire.
const ReadCase read_cases[] = {
    {"STREAM_1_NAME", escape_form("N1STRC"), Tag::Text},
    {"STREAM_2_NAME", escape_form("N2STRC"), Tag::Text},
    {"STREAM_3_NAME", escape_form("N3STRC"), Tag::Text},
    {"FIRMWARE", "Q", Tag::Text},
    {"RUNNING_STATE", recorder_form("Y"), Tag::RecordingState},
    {"UNIT_NAME", escape_form("CN"), Tag::Text},
    {"TELNET_PORT", escape_form("MT"), Tag::Port},
    {"SSH_PORT", escape_form("BPMAP"), Tag::Port},
    {"HTTP_PORT", escape_form("MH"), Tag::Port},
    {"SNMP_PORT", escape_form("APMAP"), Tag::Port},
    {"HTTPS_PORT", escape_form("SPMAP"), Tag::Port},
    {"SNMP_UNIT_LOCATION", escape_form("LSNMP"), Tag::Text},
    {"SNMP_UNIT_CONTACT", escape_form("CSNMP"), Tag::Text},
    {"SNMP_PRIVATE_COMMUNITY_STRING", escape_form("XSNMP"), Tag::Text},
    {"SNMP_PUBLIC_COMMUNITY_STRING", escape_form("PSNMP"), Tag::Text},
    {"SNMP_STATE", escape_form("ESNMP"), Tag::Flag},
    {"DHCP_MODE", escape_form("DH"), Tag::Flag},
    {"TIMEZONE", escape_form("TZON"), Tag::Text},
    {"MAC_ADDRESS", escape_form("CH"), Tag::MacAddress},
    {"PORT_TIMEOUT", escape_form("0TC"), Tag::Integer},
    {"GLOBAL_PORT_TIMEOUT", escape_form("1TC"), Tag::Integer},
    {"MODEL_NAME", "1I", Tag::Text},
    {"MODEL_DESCRIPTION", "2I", Tag::Text},
    {"ACTIVE_ALARMS", "39I", Tag::Alarms},
    {"PART_NUMBER", "N", Tag::Text},
    {"CONTRIBUTOR", recorder_form("M0"), Tag::Text},
    {"COURSE", recorder_form("M16"), Tag::Text},
    {"COVERAGE", recorder_form("M1"), Tag::Text},
    {"DATE", recorder_form("M3"), Tag::Text},
    {"DESCRIPTION", recorder_form("M4"), Tag::Text},
    {"FORMAT", recorder_form("M5"), Tag::Text},
    {"IDENTIFIER", recorder_form("M6"), Tag::Text},
    {"PRESENTER", recorder_form("M2"), Tag::Text},
    {"RELATION", recorder_form("M9"), Tag::Text},
    {"RIGHTS", recorder_form("M10"), Tag::Text},
    {"SOURCE", recorder_form("M11"), Tag::Text},
    {"SUBJECT", recorder_form("M12"), Tag::Text},
    {"SYSTEMNAME", recorder_form("M15"), Tag::Text},
    {"TITLE", recorder_form("M13"), Tag::Text},
    {"TYPE", recorder_form("M14"), Tag::Text},
    {"STREAM_1_STATE", escape_form("1STRC"), Tag::Flag},
    {"STREAM_2_STATE", escape_form("2STRC"), Tag::Flag},
    {"STREAM_3_STATE", escape_form("3STRC"), Tag::Flag},
    {"RTMP_STREAM_1_LIVE_STATE", escape_form("S1*1RTMP"), Tag::Flag},
    {"RTMP_STREAM_2_LIVE_STATE", escape_form("S1*2RTMP"), Tag::Flag},
    {"RTMP_STREAM_3_LIVE_STATE", escape_form("S1*3RTMP"), Tag::Flag},
    {"RTMP_BACKUP_STREAM_1_LIVE_STATE", escape_form("S2*1RTMP"), Tag::Flag},
    {"RTMP_BACKUP_STREAM_2_LIVE_STATE", escape_form("S2*2RTMP"), Tag::Flag},
    {"RTMP_BACKUP_STREAM_3_LIVE_STATE", escape_form("S2*3RTMP"), Tag::Flag},
};

// Because each row's position is compared with the enum's numeric value, the table must stay in
// catalogue order, not alphabetical or grouped by wire form.
TEST(ReadCatalogue, EveryReadHasItsWireTextAndReplyKind) {
    // Fails at compile time if a read is added to or removed from the catalogue without a matching
    // row here.
    static_assert(std::size(read_cases) == k_read_field_count);
    for (std::size_t i = 0; i < std::size(read_cases); ++i) {
        const ReadCase& c = read_cases[i];
        SCOPED_TRACE(c.name);
        const auto field = lookup_read_field(c.name);
        ASSERT_TRUE(field.has_value());
        // Read fields are expected to be numbered densely from 0, so row i is the field whose
        // value is i.
        EXPECT_EQ(static_cast<std::size_t>(*field), i) << "catalogue order";
        EXPECT_EQ(canonical_name(*field), c.name);
        const Instruction instruction = read_instruction(*field);
        EXPECT_EQ(instruction.name, c.name);
        EXPECT_EQ(instruction.wire, c.wire);
        EXPECT_EQ(instruction.reply.tag, c.reply);
        // Reads never carry a reply parameter; only recorder commands fill it, with their echo
        // text.
        EXPECT_EQ(instruction.reply.parameter, "");
    }
}

// Pairs an accepted alternative spelling with the canonical read it must resolve to.
struct AliasCase {
    std::string_view alias;
    std::string_view canonical;
};

// An alias selects the same field as its canonical name, so canonical_name and the instruction
// name report the canonical spelling, never the alias typed.
TEST(ReadCatalogue, AliasesResolveToTheirRead) {
    const AliasCase cases[] = {
        {"STREAM_NAME_1", "STREAM_1_NAME"},
        {"STREAM_NAME_2", "STREAM_2_NAME"},
        {"STREAM_NAME_3", "STREAM_3_NAME"},
        {"STREAM_1_STATUS", "STREAM_1_STATE"},
        {"STREAM_1_ENABLED", "STREAM_1_STATE"},
        {"STREAM_2_STATUS", "STREAM_2_STATE"},
        {"STREAM_2_ENABLED", "STREAM_2_STATE"},
        {"STREAM_3_STATUS", "STREAM_3_STATE"},
        {"STREAM_3_ENABLED", "STREAM_3_STATE"},
        {"RTMP_1_LIVE_STATE", "RTMP_STREAM_1_LIVE_STATE"},
        {"RTMP_STREAM_LIVE_STATE_1", "RTMP_STREAM_1_LIVE_STATE"},
        {"RTMP_2_LIVE_STATE", "RTMP_STREAM_2_LIVE_STATE"},
        {"RTMP_STREAM_LIVE_STATE_2", "RTMP_STREAM_2_LIVE_STATE"},
        {"RTMP_3_LIVE_STATE", "RTMP_STREAM_3_LIVE_STATE"},
        {"RTMP_STREAM_LIVE_STATE_3", "RTMP_STREAM_3_LIVE_STATE"},
        {"RTMP_1_BACKUP_LIVE_STATE", "RTMP_BACKUP_STREAM_1_LIVE_STATE"},
        {"RTMP_BACKUP_STREAM_LIVE_STATE_1", "RTMP_BACKUP_STREAM_1_LIVE_STATE"},
        {"RTMP_2_BACKUP_LIVE_STATE", "RTMP_BACKUP_STREAM_2_LIVE_STATE"},
        {"RTMP_BACKUP_STREAM_LIVE_STATE_2", "RTMP_BACKUP_STREAM_2_LIVE_STATE"},
        {"RTMP_3_BACKUP_LIVE_STATE", "RTMP_BACKUP_STREAM_3_LIVE_STATE"},
        {"RTMP_BACKUP_STREAM_LIVE_STATE_3", "RTMP_BACKUP_STREAM_3_LIVE_STATE"},
    };
    for (const AliasCase& c : cases) {
        SCOPED_TRACE(c.alias);
        const auto field = lookup_read_field(c.alias);
        // ASSERT returns from the whole test, so one unresolved alias skips every later row
        // instead of dereferencing an empty optional.
        ASSERT_TRUE(field.has_value());
        EXPECT_EQ(canonical_name(*field), c.canonical);
        EXPECT_EQ(read_instruction(*field).name, c.canonical);
    }
}

// normalize_name uppercases ASCII a–z and turns '-' into '_'; every other byte passes through
// unchanged.
TEST(NameNormalisation, OnlyAsciiLettersAndHyphensChange) {
    EXPECT_EQ(normalize_name("stream-1-name"), "STREAM_1_NAME");
    // Digits, the existing underscore and the trailing space survive, so "Ab-z_09 " becomes
    // "AB_Z_09 " with the space kept.
    EXPECT_EQ(normalize_name("Ab-z_09 "), "AB_Z_09 ");
    // Non-ASCII letters keep their bytes: no Unicode case folding.
    EXPECT_EQ(normalize_name("firmwäre"), "FIRMWäRE");
    // Empty input gives empty output rather than failing.
    EXPECT_EQ(normalize_name(""), "");
}

// Each row lists three spellings of one read; every spelling must yield an optional equal to the
// first, matching in both presence and field.
TEST(NameNormalisation, SpellingsOfOneReadAgree) {
    const std::string_view spellings[][3] = {
        {"firmware", "Firmware", "FIRMWARE"},
        {"stream-1-name", "Stream_Name_1", "STREAM_1_NAME"},
        {"ssh-port", "Ssh_Port", "sSH-pORT"},
    };
    for (const auto& group : spellings) {
        const auto first = lookup_read_field(group[0]);
        ASSERT_TRUE(first.has_value()) << group[0];
        for (std::string_view name : group) {
            EXPECT_EQ(lookup_read_field(name), first) << name;
        }
    }
    // These lines trace lookup through to wire bytes. For example, "stream_name_2" normalises to
    // "STREAM_NAME_2", which is an alias of STREAM_2_NAME, whose wire form is
    // escape_form("N2STRC").
    EXPECT_EQ(read_instruction(*lookup_read_field("firmware")).wire, "Q");
    EXPECT_EQ(read_instruction(*lookup_read_field("stream_name_2")).wire, "\x1BN2STRC\r");
    EXPECT_EQ(read_instruction(*lookup_read_field("running-state")).wire, "\x1BYRCDR\r");
}

// Matching is exact after normalisation. Whitespace, doubled separators, spaces in place of
// separators, non-ASCII look-alikes and the empty string must all fail, both for reads and for the
// cross-family canonical_field_name.
TEST(NameNormalisation, NearMissesDoNotResolve) {
    const std::string_view names[] = {
        " firmware",         // no trimming
        "firmware ",         //
        "FIRMWARE\n",        //
        "ﬁrmware",           // U+FB01 folds to "fi" only under Unicode case folding
        "FİRMWARE",          // dotted capital I
        "ｆｉｒｍｗａｒｅ",  // full-width letters
        "stream 1 name",    "stream__1_name", "",
    };
    for (std::string_view name : names) {
        EXPECT_FALSE(lookup_read_field(name).has_value()) << name;
        EXPECT_FALSE(canonical_field_name(name).has_value()) << name;
    }
}

// Each recorder command accepts a short and a long name. Its wire form is recorder_form("Y" +
// digit), with start 1, stop 0 and pause 2. Its reply is an Echo whose expected text is "RcdrY"
// followed by the same digit.
TEST(RecorderCommands, NamesWireAndEcho) {
    struct Case {
        std::string_view short_name;
        std::string_view long_name;
        std::string_view canonical;
        std::string wire;
        std::string echo;
    };
    // The mixed case in these names also checks that command lookup goes through normalize_name.
    const Case cases[] = {
        {"start", "startrecording", "STARTRECORDING", "\x1BY1RCDR\r", "RcdrY1"},
        {"STOP", "stopRecording", "STOPRECORDING", "\x1BY0RCDR\r", "RcdrY0"},
        {"Pause", "PAUSERECORDING", "PAUSERECORDING", "\x1BY2RCDR\r", "RcdrY2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.canonical);
        const auto by_short = lookup_recorder_command(c.short_name);
        ASSERT_TRUE(by_short.has_value());
        EXPECT_EQ(lookup_recorder_command(c.long_name), by_short);
        EXPECT_EQ(canonical_name(*by_short), c.canonical);
        const Instruction instruction = command_instruction(*by_short);
        EXPECT_EQ(instruction.name, c.canonical);
        EXPECT_EQ(instruction.wire, c.wire);
        EXPECT_EQ(instruction.reply.tag, Tag::Echo);
        EXPECT_EQ(instruction.reply.parameter, c.echo);
    }
}

// Register enum order is alphabetical by canonical name, and register_number is a separate value.
// For example, COURSE is index 1 but register 16, the same number as its read code "M16". Numbers
// 3 and 6 appear in no row; DATE (M3) and IDENTIFIER (M6) appear only as reads.
TEST(Registers, CanonicalNamesMemberNamesAndNumbers) {
    struct Case {
        std::string_view name;
        std::string_view member;
        unsigned number;
    };
    const Case cases[] = {
        {"CONTRIBUTOR", "Contributor", 0},
        {"COURSE", "Course", 16},
        {"COVERAGE", "Coverage", 1},
        {"DESCRIPTION", "Description", 4},
        {"FORMAT", "Format", 5},
        {"LANGUAGE", "Language", 7},
        {"PRESENTER", "Presenter", 2},
        {"PUBLISHER", "Publisher", 8},
        {"RELATION", "Relation", 9},
        {"RIGHTS", "Rights", 10},
        {"SOURCE", "Source", 11},
        {"SUBJECT", "Subject", 12},
        {"SYSTEMNAME", "SystemName", 15},
        {"TITLE", "Title", 13},
        {"TYPE", "Type", 14},
    };
    // Ties the row count to the register enum size at compile time.
    static_assert(std::size(cases) == k_register_count);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto target = lookup_register(c.name);
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(static_cast<std::size_t>(*target), i);
        EXPECT_EQ(canonical_name(*target), c.name);
        EXPECT_EQ(member_name(*target), c.member);
        EXPECT_EQ(register_number(*target), c.number);
        // Normalising the member name, for example "SystemName" to "SYSTEMNAME", must reach the
        // same register, so member names stay equal to canonical names apart from case.
        EXPECT_EQ(lookup_register(normalize_name(c.member)), target);
    }
}

// Each row states which of the four lookups accepts the name; a name may belong to several
// families, as "title" does for reads and registers.
TEST(Families, NoFamilyAcceptsAnotherFamilysNames) {
    struct Case {
        std::string_view name;
        // Expected result of lookup_read_field, lookup_recorder_command, lookup_register and
        // lookup_setting_field, in that order.
        bool read, command, register_write, setting;
    };
    const Case cases[] = {
        {"start", false, true, false, false},
        {"firmware", true, false, false, false},
        {"title", true, false, true, false},
        {"date", true, false, false, false},        // readable, no register write
        {"identifier", true, false, false, false},  //
        {"language", false, false, true, false},    // writable, no read
        {"publisher", false, false, true, false},   //
        {"rtmp_1_url", false, false, false, true},
        {"unit-name", true, false, false, true},
        {"stream_1_enabled", true, false, false, true},
        {"rtmp_stream_1_state", false, false, false, true},
        {"system_name", false, false, false, false},  // registers take no aliases
        {"STARTRECORDING", false, true, false, false},
        {"stop-recording", false, false, false, false},  // "-" becomes "_", not nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookup_read_field(c.name).has_value(), c.read);
        EXPECT_EQ(lookup_recorder_command(c.name).has_value(), c.command);
        EXPECT_EQ(lookup_register(c.name).has_value(), c.register_write);
        EXPECT_EQ(lookup_setting_field(c.name).has_value(), c.setting);
    }
}

// Setting fields must be numbered in this row order, and each listed alias must resolve to the
// same field as its canonical name.
TEST(SettingFields, AllNamesAndAliasesInOrder) {
    struct Case {
        std::string_view canonical;
        std::vector<std::string_view> aliases;
    };
    const Case cases[] = {
        {"UNIT_NAME", {}},
        {"TIMEZONE", {}},
        {"DHCP_MODE", {}},
        {"SNMP_STATE", {}},
        {"SNMP_UNIT_LOCATION", {}},
        {"SNMP_UNIT_CONTACT", {}},
        {"TELNET_PORT", {}},
        {"HTTP_PORT", {}},
        {"STREAM_1_NAME", {"STREAM_NAME_1"}},
        {"STREAM_2_NAME", {"STREAM_NAME_2"}},
        {"STREAM_3_NAME", {"STREAM_NAME_3"}},
        {"STREAM_1_STATE", {"STREAM_1_STATUS", "STREAM_1_ENABLED"}},
        {"STREAM_2_STATE", {"STREAM_2_STATUS", "STREAM_2_ENABLED"}},
        {"STREAM_3_STATE", {"STREAM_3_STATUS", "STREAM_3_ENABLED"}},
        {"RTMP_1_URL", {"RTMP_URL_1"}},
        {"RTMP_1_BACKUP_URL", {"RTMP_BACKUP_URL_1"}},
        {"RTMP_2_URL", {"RTMP_URL_2"}},
        {"RTMP_2_BACKUP_URL", {"RTMP_BACKUP_URL_2"}},
        {"RTMP_3_URL", {"RTMP_URL_3"}},
        {"RTMP_3_BACKUP_URL", {"RTMP_BACKUP_URL_3"}},
        {"RTMP_1_STATE", {"RTMP_1_STATUS", "RTMP_1_ENABLED", "RTMP_STREAM_1_STATE"}},
        {"RTMP_2_STATE", {"RTMP_2_STATUS", "RTMP_2_ENABLED", "RTMP_STREAM_2_STATE"}},
        {"RTMP_3_STATE", {"RTMP_3_STATUS", "RTMP_3_ENABLED", "RTMP_STREAM_3_STATE"}},
    };
    // Fails at compile time if the setting enum and this table differ in size.
    static_assert(std::size(cases) == k_setting_field_count);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.canonical);
        const auto field = lookup_setting_field(c.canonical);
        ASSERT_TRUE(field.has_value());
        EXPECT_EQ(static_cast<std::size_t>(*field), i);
        EXPECT_EQ(canonical_name(*field), c.canonical);
        for (std::string_view alias : c.aliases) {
            EXPECT_EQ(lookup_setting_field(alias), field) << alias;
        }
    }
}

// canonical_field_name covers reads, settings and registers, and returns the canonical spelling of
// whichever field matches. Recorder commands are outside its search, so their names give nullopt,
// as do names no family knows.
TEST(CanonicalFieldName, ReadsThenSettingsThenRegisters) {
    struct Case {
        std::string_view name;
        // Optional, so rows expecting no match compare directly against nullopt.
        std::optional<std::string_view> canonical;
    };
    const Case cases[] = {
        {"rtmp-url-2", "RTMP_2_URL"},
        {"publisher", "PUBLISHER"},
        {"firmware", "FIRMWARE"},
        {"Stream-Name-3", "STREAM_3_NAME"},
        {"stream_1_status", "STREAM_1_STATE"},
        {"rtmp_stream_2_state", "RTMP_2_STATE"},
        {"RTMP-BACKUP-URL-3", "RTMP_3_BACKUP_URL"},
        {"title", "TITLE"},
        {"language", "LANGUAGE"},
        {"rtmp_1_backup_live_state", "RTMP_BACKUP_STREAM_1_LIVE_STATE"},
        {"start", std::nullopt},  // commands cannot be disabled
        {"pauserecording", std::nullopt},
        {"no-such-field", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonical_field_name(c.name), c.canonical);
    }
}

}  // namespace
}  // namespace kestravo_core::protocol
