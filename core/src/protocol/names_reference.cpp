#include "protocol/names_reference.hpp"

#include "protocol/catalogue.hpp"
#include "protocol/instruction_names.hpp"
#include "protocol/instructions/register.hpp"

#include <array>
#include <string_view>

namespace kestravo_core::protocol {
namespace {

// One line per read, in catalogue order (checked against the enum by its count).
constexpr std::array<std::string_view, k_read_field_count> k_read_summaries{{
    "the name of stream 1",
    "the name of stream 2",
    "the name of stream 3",
    "the firmware version",
    "whether the recorder is `stopped`, `started` or `paused`",
    "the unit's name on the network",
    "the Telnet port",
    "the SSH port (the one SIS runs on)",
    "the HTTP port",
    "the SNMP port",
    "the HTTPS port",
    "the SNMP location text",
    "the SNMP contact text",
    "the SNMP private (read-write) community string",
    "the SNMP public (read-only) community string",
    "whether SNMP is on",
    "whether the unit takes its address by DHCP",
    "the unit's time zone",
    "the unit's MAC address, as `00-05-a6-12-34-56`",
    "the idle timeout of the connection asking, in the device's units",
    "the idle timeout of every connection, in the device's units",
    "the model name",
    "the model description",
    "the active alarms, each with its name and level (`Alarm`)",
    "the Extron part number",
    "recording metadata: the contributor",
    "recording metadata: the course",
    "recording metadata: the coverage (place or time)",
    "recording metadata: the date",
    "recording metadata: the description",
    "recording metadata: the format",
    "recording metadata: the identifier",
    "recording metadata: the presenter",
    "recording metadata: the relation",
    "recording metadata: the rights",
    "recording metadata: the source",
    "recording metadata: the subject",
    "recording metadata: the system name",
    "recording metadata: the title",
    "recording metadata: the type",
    "whether stream 1 is enabled",
    "whether stream 2 is enabled",
    "whether stream 3 is enabled",
    "whether RTMP stream 1 is live",
    "whether RTMP stream 2 is live",
    "whether RTMP stream 3 is live",
    "whether the backup of RTMP stream 1 is live",
    "whether the backup of RTMP stream 2 is live",
    "whether the backup of RTMP stream 3 is live",
}};

constexpr std::array<std::string_view, k_recorder_command_count> k_command_summaries{{
    "starts recording",
    "stops recording",
    "pauses recording",
}};

constexpr std::array<std::string_view, k_register_count> k_register_summaries{{
    "the contributor",
    "the course",
    "the coverage (place or time)",
    "the description",
    "the format",
    "the language",
    "the presenter",
    "the publisher",
    "the relation",
    "the rights",
    "the source",
    "the subject",
    "the system name",
    "the title",
    "the type",
}};

std::string_view python_type(ReplyKind::Tag tag) {
    switch (tag) {
        case ReplyKind::Tag::Text: return "`str`";
        case ReplyKind::Tag::Port: return "`int`";
        case ReplyKind::Tag::Integer: return "`int`";
        case ReplyKind::Tag::Flag: return "`bool`";
        case ReplyKind::Tag::MacAddress: return "`str`";
        case ReplyKind::Tag::RecordingState: return "`str`";
        case ReplyKind::Tag::Alarms: return "`list[Alarm]`";
        case ReplyKind::Tag::Echo: return "`str`";
        case ReplyKind::Tag::EchoedText: return "`str`";
    }
    return {};
}

std::string name_list(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::string_view name : names) {
        text += text.empty() ? "" : ", ";
        text += "`" + written_form(name) + "`";
    }
    return text;
}

void row(std::string& out, std::initializer_list<std::string_view> cells) {
    out += "|";
    for (std::string_view cell : cells) {
        out += " ";
        out += cell;
        out += " |";
    }
    out += "\n";
}

}  // namespace

std::string names_reference_markdown() {
    std::string out =
        "# Names of fields, commands and registers\n"
        "\n"
        "<!-- Generated from the instruction catalogue (core/src/protocol): do not edit. A test\n"
        "     compares this page with the catalogue; KESTRAVO_UPDATE_NAMES=1 when running it\n"
        "     rewrites the page. -->\n"
        "\n"
        "Names are case-insensitive and take `-` for `_`: `running_state`, `RUNNING_STATE` and\n"
        "`running-state` are one name. An alias is a second name for the same thing. The type is\n"
        "what a call on one device returns; a group call returns a `dict` of member id to it.\n"
        "\n";

    out += "## Fields: `query(target, name)`\n\n";
    row(out, {"Name", "Aliases", "Type", "What it is"});
    row(out, {"---", "---", "---", "---"});
    for (std::size_t i = 0; i < k_read_field_count; ++i) {
        const auto field = static_cast<ReadField>(i);
        const std::string name = "`" + written_form(canonical_name(field)) + "`";
        const std::string aliases_text = name_list(aliases(field));
        row(out, {name, aliases_text, python_type(reply_tag(field)), k_read_summaries[i]});
    }

    out += "\n## Recorder commands: `command(target, name)`\n\n";
    out += "Each returns the recorder's acknowledgement, a `str` such as `'RcdrY1'`.\n\n";
    row(out, {"Name", "Aliases", "What it does"});
    row(out, {"---", "---", "---"});
    for (std::size_t i = 0; i < k_recorder_command_count; ++i) {
        const auto command = static_cast<RecorderCommand>(i);
        const std::string name = "`" + written_form(canonical_name(command)) + "`";
        const std::string aliases_text = name_list(aliases(command));
        row(out, {name, aliases_text, k_command_summaries[i]});
    }

    out += "\n## Registers: `register(target, name, value)`\n\n";
    out +=
        "Each writes recording metadata and returns the value as the device echoed it, a\n"
        "`str`; the device keeps at most 127 characters. Registers take no aliases.\n\n";
    row(out, {"Name", "Register", "What it holds"});
    row(out, {"---", "---", "---"});
    for (std::size_t i = 0; i < k_register_count; ++i) {
        const auto target = static_cast<Register>(i);
        const std::string name = "`" + written_form(canonical_name(target)) + "`";
        const std::string number = std::to_string(register_number(target));
        row(out, {name, number, k_register_summaries[i]});
    }

    out += "\n## Also accepted in `disabled_fields`\n\n";
    out +=
        "Besides the fields and registers above, `disabled_fields` takes these setting\n"
        "names (with their aliases). Commands cannot be disabled.\n\n";
    row(out, {"Name", "Aliases"});
    row(out, {"---", "---"});
    for (std::size_t i = 0; i < k_setting_field_count; ++i) {
        const auto setting = static_cast<SettingField>(i);
        const std::string name = "`" + written_form(canonical_name(setting)) + "`";
        const std::string aliases_text = name_list(aliases(setting));
        row(out, {name, aliases_text});
    }
    return out;
}

}  // namespace kestravo_core::protocol
