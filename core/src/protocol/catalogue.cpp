/*
 * Holds fixed tables of reads, recorder commands and configuration-only settings, and answers name
 * lookups and instruction builds from them. Every name a caller gives goes through normalize_name
 * first, then is matched against an entry's canonical name or its aliases, and the first matching
 * entry wins. Each table is indexed by its enum's numeric value, so canonical_name, aliases,
 * reply_tag and the instruction builders read one entry directly; the static_asserts below keep
 * table order and enum order equal. An instruction pairs the canonical name with the wire bytes
 * that wire_text frames from an entry's form and code.
 */
#include "protocol/catalogue.hpp"

#include <array>
#include <string>

namespace kestravo_core::protocol {
namespace {

using Tag = ReplyKind::Tag;

// How a code is put on the wire.
enum class Form : std::uint8_t {
    Escape,    // ESC code CR
    Recorder,  // ESC code "RCDR" CR
    Plain,     // the code alone
};

// One read: its canonical name, up to two aliases with unused slots left empty, how its code is
// framed on the wire, and the grammar its reply is parsed with.
struct ReadEntry {
    ReadField field;
    std::string_view name;
    std::array<std::string_view, 2> aliases;
    Form form;
    std::string_view code;
    Tag reply;
};

// clang-format off
constexpr std::array<ReadEntry, k_read_field_count> k_reads{{
    {ReadField::Stream1Name, "STREAM_1_NAME", {"STREAM_NAME_1"}, Form::Escape, "N1STRC", Tag::Text},
    {ReadField::Stream2Name, "STREAM_2_NAME", {"STREAM_NAME_2"}, Form::Escape, "N2STRC", Tag::Text},
    {ReadField::Stream3Name, "STREAM_3_NAME", {"STREAM_NAME_3"}, Form::Escape, "N3STRC", Tag::Text},
    {ReadField::Firmware, "FIRMWARE", {}, Form::Plain, "Q", Tag::Text},
    {ReadField::RunningState, "RUNNING_STATE", {}, Form::Recorder, "Y", Tag::RecordingState},
    {ReadField::UnitName, "UNIT_NAME", {}, Form::Escape, "CN", Tag::Text},
    {ReadField::TelnetPort, "TELNET_PORT", {}, Form::Escape, "MT", Tag::Port},
    {ReadField::SshPort, "SSH_PORT", {}, Form::Escape, "BPMAP", Tag::Port},
    {ReadField::HttpPort, "HTTP_PORT", {}, Form::Escape, "MH", Tag::Port},
    {ReadField::SnmpPort, "SNMP_PORT", {}, Form::Escape, "APMAP", Tag::Port},
    {ReadField::HttpsPort, "HTTPS_PORT", {}, Form::Escape, "SPMAP", Tag::Port},
    {ReadField::SnmpUnitLocation, "SNMP_UNIT_LOCATION", {}, Form::Escape, "LSNMP", Tag::Text},
    {ReadField::SnmpUnitContact, "SNMP_UNIT_CONTACT", {}, Form::Escape, "CSNMP", Tag::Text},
    {ReadField::SnmpPrivateCommunityString, "SNMP_PRIVATE_COMMUNITY_STRING", {}, Form::Escape, "XSNMP", Tag::Text},
    {ReadField::SnmpPublicCommunityString, "SNMP_PUBLIC_COMMUNITY_STRING", {}, Form::Escape, "PSNMP", Tag::Text},
    {ReadField::SnmpState, "SNMP_STATE", {}, Form::Escape, "ESNMP", Tag::Flag},
    {ReadField::DhcpMode, "DHCP_MODE", {}, Form::Escape, "DH", Tag::Flag},
    {ReadField::Timezone, "TIMEZONE", {}, Form::Escape, "TZON", Tag::Text},
    {ReadField::MacAddress, "MAC_ADDRESS", {}, Form::Escape, "CH", Tag::MacAddress},
    {ReadField::PortTimeout, "PORT_TIMEOUT", {}, Form::Escape, "0TC", Tag::Integer},
    {ReadField::GlobalPortTimeout, "GLOBAL_PORT_TIMEOUT", {}, Form::Escape, "1TC", Tag::Integer},
    {ReadField::ModelName, "MODEL_NAME", {}, Form::Plain, "1I", Tag::Text},
    {ReadField::ModelDescription, "MODEL_DESCRIPTION", {}, Form::Plain, "2I", Tag::Text},
    {ReadField::ActiveAlarms, "ACTIVE_ALARMS", {}, Form::Plain, "39I", Tag::Alarms},
    {ReadField::PartNumber, "PART_NUMBER", {}, Form::Plain, "N", Tag::Text},
    {ReadField::Contributor, "CONTRIBUTOR", {}, Form::Recorder, "M0", Tag::Text},
    {ReadField::Course, "COURSE", {}, Form::Recorder, "M16", Tag::Text},
    {ReadField::Coverage, "COVERAGE", {}, Form::Recorder, "M1", Tag::Text},
    {ReadField::Date, "DATE", {}, Form::Recorder, "M3", Tag::Text},
    {ReadField::Description, "DESCRIPTION", {}, Form::Recorder, "M4", Tag::Text},
    {ReadField::Format, "FORMAT", {}, Form::Recorder, "M5", Tag::Text},
    {ReadField::Identifier, "IDENTIFIER", {}, Form::Recorder, "M6", Tag::Text},
    {ReadField::Presenter, "PRESENTER", {}, Form::Recorder, "M2", Tag::Text},
    {ReadField::Relation, "RELATION", {}, Form::Recorder, "M9", Tag::Text},
    {ReadField::Rights, "RIGHTS", {}, Form::Recorder, "M10", Tag::Text},
    {ReadField::Source, "SOURCE", {}, Form::Recorder, "M11", Tag::Text},
    {ReadField::Subject, "SUBJECT", {}, Form::Recorder, "M12", Tag::Text},
    {ReadField::SystemName, "SYSTEMNAME", {}, Form::Recorder, "M15", Tag::Text},
    {ReadField::Title, "TITLE", {}, Form::Recorder, "M13", Tag::Text},
    {ReadField::Type, "TYPE", {}, Form::Recorder, "M14", Tag::Text},
    {ReadField::Stream1State, "STREAM_1_STATE", {"STREAM_1_STATUS", "STREAM_1_ENABLED"}, Form::Escape, "1STRC", Tag::Flag},
    {ReadField::Stream2State, "STREAM_2_STATE", {"STREAM_2_STATUS", "STREAM_2_ENABLED"}, Form::Escape, "2STRC", Tag::Flag},
    {ReadField::Stream3State, "STREAM_3_STATE", {"STREAM_3_STATUS", "STREAM_3_ENABLED"}, Form::Escape, "3STRC", Tag::Flag},
    {ReadField::RtmpStream1LiveState, "RTMP_STREAM_1_LIVE_STATE", {"RTMP_1_LIVE_STATE", "RTMP_STREAM_LIVE_STATE_1"}, Form::Escape, "S1*1RTMP", Tag::Flag},
    {ReadField::RtmpStream2LiveState, "RTMP_STREAM_2_LIVE_STATE", {"RTMP_2_LIVE_STATE", "RTMP_STREAM_LIVE_STATE_2"}, Form::Escape, "S1*2RTMP", Tag::Flag},
    {ReadField::RtmpStream3LiveState, "RTMP_STREAM_3_LIVE_STATE", {"RTMP_3_LIVE_STATE", "RTMP_STREAM_LIVE_STATE_3"}, Form::Escape, "S1*3RTMP", Tag::Flag},
    {ReadField::RtmpBackupStream1LiveState, "RTMP_BACKUP_STREAM_1_LIVE_STATE", {"RTMP_1_BACKUP_LIVE_STATE", "RTMP_BACKUP_STREAM_LIVE_STATE_1"}, Form::Escape, "S2*1RTMP", Tag::Flag},
    {ReadField::RtmpBackupStream2LiveState, "RTMP_BACKUP_STREAM_2_LIVE_STATE", {"RTMP_2_BACKUP_LIVE_STATE", "RTMP_BACKUP_STREAM_LIVE_STATE_2"}, Form::Escape, "S2*2RTMP", Tag::Flag},
    {ReadField::RtmpBackupStream3LiveState, "RTMP_BACKUP_STREAM_3_LIVE_STATE", {"RTMP_3_BACKUP_LIVE_STATE", "RTMP_BACKUP_STREAM_LIVE_STATE_3"}, Form::Escape, "S2*3RTMP", Tag::Flag},
}};
// clang-format on

struct CommandEntry {
    RecorderCommand command;
    std::string_view name;   // the instruction's name, also accepted
    std::string_view alias;  // the short name
    std::string_view code;
};

// Commands are always framed in the Recorder form; each has its instruction name and exactly one
// alias, and lookup_recorder_command accepts both.
constexpr std::array<CommandEntry, k_recorder_command_count> k_commands{{
    {RecorderCommand::Start, "STARTRECORDING", "START", "Y1"},
    {RecorderCommand::Stop, "STOPRECORDING", "STOP", "Y0"},
    {RecorderCommand::Pause, "PAUSERECORDING", "PAUSE", "Y2"},
}};

// Settings carry names only, with no code or reply grammar, because no instruction is built from
// them; aliases holds up to three other names.
struct SettingEntry {
    SettingField field;
    std::string_view name;
    std::array<std::string_view, 3> aliases;
};

// clang-format off
constexpr std::array<SettingEntry, k_setting_field_count> k_settings{{
    {SettingField::UnitName, "UNIT_NAME", {}},
    {SettingField::Timezone, "TIMEZONE", {}},
    {SettingField::DhcpMode, "DHCP_MODE", {}},
    {SettingField::SnmpState, "SNMP_STATE", {}},
    {SettingField::SnmpUnitLocation, "SNMP_UNIT_LOCATION", {}},
    {SettingField::SnmpUnitContact, "SNMP_UNIT_CONTACT", {}},
    {SettingField::TelnetPort, "TELNET_PORT", {}},
    {SettingField::HttpPort, "HTTP_PORT", {}},
    {SettingField::Stream1Name, "STREAM_1_NAME", {"STREAM_NAME_1"}},
    {SettingField::Stream2Name, "STREAM_2_NAME", {"STREAM_NAME_2"}},
    {SettingField::Stream3Name, "STREAM_3_NAME", {"STREAM_NAME_3"}},
    {SettingField::Stream1State, "STREAM_1_STATE", {"STREAM_1_STATUS", "STREAM_1_ENABLED"}},
    {SettingField::Stream2State, "STREAM_2_STATE", {"STREAM_2_STATUS", "STREAM_2_ENABLED"}},
    {SettingField::Stream3State, "STREAM_3_STATE", {"STREAM_3_STATUS", "STREAM_3_ENABLED"}},
    {SettingField::Rtmp1Url, "RTMP_1_URL", {"RTMP_URL_1"}},
    {SettingField::Rtmp1BackupUrl, "RTMP_1_BACKUP_URL", {"RTMP_BACKUP_URL_1"}},
    {SettingField::Rtmp2Url, "RTMP_2_URL", {"RTMP_URL_2"}},
    {SettingField::Rtmp2BackupUrl, "RTMP_2_BACKUP_URL", {"RTMP_BACKUP_URL_2"}},
    {SettingField::Rtmp3Url, "RTMP_3_URL", {"RTMP_URL_3"}},
    {SettingField::Rtmp3BackupUrl, "RTMP_3_BACKUP_URL", {"RTMP_BACKUP_URL_3"}},
    {SettingField::Rtmp1State, "RTMP_1_STATE", {"RTMP_1_STATUS", "RTMP_1_ENABLED", "RTMP_STREAM_1_STATE"}},
    {SettingField::Rtmp2State, "RTMP_2_STATE", {"RTMP_2_STATUS", "RTMP_2_ENABLED", "RTMP_STREAM_2_STATE"}},
    {SettingField::Rtmp3State, "RTMP_3_STATE", {"RTMP_3_STATUS", "RTMP_3_ENABLED", "RTMP_STREAM_3_STATE"}},
}};
// clang-format on

// Tables are indexed by the enumerator; this keeps an edit from silently shifting them.
template <class Table>
constexpr bool in_enum_order(const Table& table) {
    // Fails at the first entry whose enumerator value differs from its position; swapping the
    // first two rows, for example, makes table[0].field equal 1.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (static_cast<std::size_t>(table[i].field) != i) {
            return false;
        }
    }
    return true;
}
// Checked at compile time, so a row out of order stops the build instead of making canonical_name
// and the builders read the wrong entry.
static_assert(in_enum_order(k_reads));
static_assert(in_enum_order(k_settings));
// k_commands calls its enumerator member `command`, not `field`, so in_enum_order does not fit it
// and the same check is written out inline.
static_assert([] {
    for (std::size_t i = 0; i < k_commands.size(); ++i) {
        if (static_cast<std::size_t>(k_commands[i].command) != i) {
            return false;
        }
    }
    return true;
}());

// Empty slots are skipped, so the padding of an alias array never matches a name.
template <std::size_t N>
bool accepts(std::string_view name, const std::array<std::string_view, N>& aliases) {
    for (std::string_view alias : aliases) {
        if (!alias.empty() && alias == name) {
            return true;
        }
    }
    return false;
}

// The filled slots of an alias array.
template <std::size_t N>
std::vector<std::string_view> present(const std::array<std::string_view, N>& aliases) {
    // Slot order is kept, which gives the catalogue order that aliases() returns.
    std::vector<std::string_view> names;
    for (std::string_view alias : aliases) {
        if (!alias.empty()) {
            names.push_back(alias);
        }
    }
    return names;
}

// The field of the first entry that takes `normal` as its name or an alias.
template <class Table>
auto lookup_by_name(const Table& table, std::string_view normal)
    -> std::optional<decltype(table[0].field)> {
    // Linear scan in table order; if two entries accepted the same name, the earlier one would
    // win.
    for (const auto& entry : table) {
        if (entry.name == normal || accepts(normal, entry.aliases)) {
            return entry.field;
        }
    }
    return std::nullopt;
}

// The bytes that frame Escape and Recorder codes.
constexpr char k_esc = '\x1B';
constexpr char k_cr = '\r';

// With code "CN", Escape gives ESC C N CR, four bytes or code.size() + 2; Recorder with "Y" gives
// ESC Y R C D R CR, seven bytes or code.size() + 6; Plain returns the code with no terminator.
// Each reserve is the exact final size.
std::string wire_text(Form form, std::string_view code) {
    std::string wire;
    switch (form) {
        case Form::Escape:
            wire.reserve(code.size() + 2);
            wire += k_esc;
            wire += code;
            wire += k_cr;
            break;
        case Form::Recorder:
            wire.reserve(code.size() + 6);
            wire += k_esc;
            wire += code;
            wire += "RCDR";
            wire += k_cr;
            break;
        case Form::Plain: wire = code; break;
    }
    return wire;
}

}  // namespace

// Works byte by byte on ASCII only: "ssh-port" becomes "SSH_PORT", while digits, underscores and
// any other bytes stay as they are. Every lookup normalizes first, so matching ignores case and
// treats '-' as '_'.
std::string normalize_name(std::string_view name) {
    std::string normal(name);
    for (char& c : normal) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c == '-') {
            c = '_';
        }
    }
    return normal;
}

// Reads and settings share lookup_by_name; commands and registers have their own loops below.
std::optional<ReadField> lookup_read_field(std::string_view name) {
    return lookup_by_name(k_reads, normalize_name(name));
}

// Matches the instruction name or the short alias, so "start" and "StartRecording" both give
// Start.
std::optional<RecorderCommand> lookup_recorder_command(std::string_view name) {
    const std::string normal = normalize_name(name);
    for (const CommandEntry& entry : k_commands) {
        if (entry.name == normal || entry.alias == normal) {
            return entry.command;
        }
    }
    return std::nullopt;
}

std::optional<Register> lookup_register(std::string_view name) {
    // Registers accept their canonical names only.
    const std::string normal = normalize_name(name);
    // Registers have no table here; each enumerator from 0 to k_register_count - 1 is tried
    // against the canonical name declared with it.
    for (std::size_t i = 0; i < k_register_count; ++i) {
        const auto target = static_cast<Register>(i);
        if (canonical_name(target) == normal) {
            return target;
        }
    }
    return std::nullopt;
}

std::optional<SettingField> lookup_setting_field(std::string_view name) {
    return lookup_by_name(k_settings, normalize_name(name));
}

// A direct index into the table, which is correct because the static_asserts tie row order to enum
// order; field must be a declared enumerator.
std::string_view canonical_name(ReadField field) {
    return k_reads[static_cast<std::size_t>(field)].name;
}

std::string_view canonical_name(RecorderCommand command) {
    return k_commands[static_cast<std::size_t>(command)].name;
}

std::string_view canonical_name(SettingField field) {
    return k_settings[static_cast<std::size_t>(field)].name;
}

// Order matters: a name that both reads and settings accept, such as "unit-name", resolves through
// the read entry, and registers are tried only when neither table accepts the name.
std::optional<std::string_view> canonical_field_name(std::string_view name) {
    if (auto field = lookup_read_field(name)) {
        return canonical_name(*field);
    }
    if (auto setting = lookup_setting_field(name)) {
        return canonical_name(*setting);
    }
    if (auto target = lookup_register(name)) {
        return canonical_name(*target);
    }
    return std::nullopt;
}

std::vector<std::string_view> aliases(ReadField field) {
    return present(k_reads[static_cast<std::size_t>(field)].aliases);
}

// Always one element, since each command has exactly one alias.
std::vector<std::string_view> aliases(RecorderCommand command) {
    return {k_commands[static_cast<std::size_t>(command)].alias};
}

std::vector<std::string_view> aliases(SettingField field) {
    return present(k_settings[static_cast<std::size_t>(field)].aliases);
}

ReplyKind::Tag reply_tag(ReadField field) { return k_reads[static_cast<std::size_t>(field)].reply; }

// Reads carry no reply parameter; Firmware, for instance, gives the name "FIRMWARE", the unframed
// wire text "Q" and a Text reply.
Instruction read_instruction(ReadField field) {
    const ReadEntry& entry = k_reads[static_cast<std::size_t>(field)];
    return Instruction{
        .name = std::string(entry.name),
        .wire = wire_text(entry.form, entry.code),
        .reply = ReplyKind{.tag = entry.reply, .parameter = {}},
    };
}

// A command's reply is an echo: Start is sent as ESC Y1 RCDR CR, and its reply kind carries
// "RcdrY1" as the parameter.
Instruction command_instruction(RecorderCommand command) {
    const CommandEntry& entry = k_commands[static_cast<std::size_t>(command)];
    std::string echo = "Rcdr";
    echo += entry.code;
    return Instruction{
        .name = std::string(entry.name),
        .wire = wire_text(Form::Recorder, entry.code),
        .reply = ReplyKind{.tag = Tag::Echo, .parameter = std::move(echo)},
    };
}

}  // namespace kestravo_core::protocol
