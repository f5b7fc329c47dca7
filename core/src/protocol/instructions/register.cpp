/*
 * Turns a register and a caller's value into an SIS write instruction. `k_registers`, indexed by
 * enum value, gives each register its canonical name, log name and SIS number.
 * `register_write_instruction` refuses a value holding a control byte, cuts it to 127 UTF-8
 * characters, and frames it as ESC M<number>*<value>RCDR CR. The reply it expects is an echo
 * starting "RcdrM<number>*".
 */
#include "protocol/instructions/register.hpp"

#include "tracing/record.hpp"
#include "tracing/targets.hpp"
#include "util/utf8.hpp"

#include <array>
#include <cstdio>

namespace kestravo_core::protocol {
namespace {

struct RegisterEntry {
    Register target;
    std::string_view name;
    std::string_view member;
    unsigned number;
};

// The SIS numbers do not follow enum order (Course is 16, Title 13), but the rows must.
constexpr std::array<RegisterEntry, k_register_count> k_registers{{
    {Register::Contributor, "CONTRIBUTOR", "Contributor", 0},
    {Register::Course, "COURSE", "Course", 16},
    {Register::Coverage, "COVERAGE", "Coverage", 1},
    {Register::Description, "DESCRIPTION", "Description", 4},
    {Register::Format, "FORMAT", "Format", 5},
    {Register::Language, "LANGUAGE", "Language", 7},
    {Register::Presenter, "PRESENTER", "Presenter", 2},
    {Register::Publisher, "PUBLISHER", "Publisher", 8},
    {Register::Relation, "RELATION", "Relation", 9},
    {Register::Rights, "RIGHTS", "Rights", 10},
    {Register::Source, "SOURCE", "Source", 11},
    {Register::Subject, "SUBJECT", "Subject", 12},
    {Register::SystemName, "SYSTEMNAME", "SystemName", 15},
    {Register::Title, "TITLE", "Title", 13},
    {Register::Type, "TYPE", "Type", 14},
}};

// Fails the build unless row i holds the enumerator whose value is i, which `entry_of` relies on
// to index the table directly.
static_assert([] {
    for (std::size_t i = 0; i < k_registers.size(); ++i) {
        if (static_cast<std::size_t>(k_registers[i].target) != i) {
            return false;
        }
    }
    return true;
}());

// Counted in UTF-8 characters, not bytes.
constexpr std::size_t k_max_value_characters = 127;

const RegisterEntry& entry_of(Register target) {
    return k_registers[static_cast<std::size_t>(target)];
}

// C0 controls and DEL. Bytes from 0x80 up pass, so multibyte characters are kept.
bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

std::string_view canonical_name(Register target) { return entry_of(target).name; }

std::string_view member_name(Register target) { return entry_of(target).member; }

unsigned register_number(Register target) { return entry_of(target).number; }

// Formats the refused byte with at least four hex digits: ESC reads "U+001B".
std::string RefusedRegisterValue::message() const {
    char code_point[16];
    std::snprintf(code_point, sizeof code_point, "U+%04X", static_cast<unsigned>(character));
    std::string text = "register `";
    text += register_name;
    text += "` value contains the control character ";
    text += code_point;
    text += ", which would end or alter the SIS command";
    return text;
}

std::expected<Instruction, RefusedRegisterValue> register_write_instruction(
    Register target, std::string_view value) {
    namespace field = tracing::field;
    const RegisterEntry& entry = entry_of(target);
    [[maybe_unused]] const tracing::Span span =
        KESTRAVO_SPAN(tracing::Level::Debug, tracing::targets::register_write,
                      "Building the wire instruction for writing value into register",
                      field::plain("self", entry.member), field::quoted("value", value));

    // Control characters are single bytes in UTF-8, never part of a longer sequence.
    for (char c : value) {
        // Only the first control byte found is reported.
        const auto byte = static_cast<unsigned char>(c);
        if (is_control(byte)) {
            return std::unexpected(RefusedRegisterValue{
                .register_name = std::string(entry.name),
                .character = static_cast<char32_t>(byte),
            });
        }
    }

    // Built with appends: GCC 12 at -O3 warns falsely (-Wrestrict) on "M" + std::string.
    std::string tag = "M";
    // Title gives "M13".
    tag += std::to_string(entry.number);
    std::string_view kept = value;
    // Any result other than npos is the byte length of the first 127 characters, so the cut falls
    // on a character boundary.
    if (const std::size_t cut = util::utf8::first_characters_size(value, k_max_value_characters);
        cut != std::string_view::npos) {
        KESTRAVO_EVENT(tracing::Level::Warn, tracing::targets::register_write,
                       "Value exceeded 127 characters and will be curtailed to 127.");
        kept = value.substr(0, cut);
    }

    // Title with "Lecture" gives ESC "M13*LectureRCDR" CR.
    std::string wire;
    // Seven fixed bytes: ESC, '*', "RCDR" and CR.
    wire.reserve(tag.size() + kept.size() + 7);
    wire += '\x1B';
    wire += tag;
    wire += '*';
    wire += kept;
    wire += "RCDR";
    wire += '\r';

    // The reply parse matches "RcdrM13*" and returns the text up to CR LF as the stored value.
    std::string prefix = "Rcdr";
    prefix += tag;
    prefix += '*';
    return Instruction{
        .name = std::string(entry.name),
        .wire = std::move(wire),
        .reply = ReplyKind{.tag = ReplyKind::Tag::EchoedText, .parameter = std::move(prefix)},
    };
}

}  // namespace kestravo_core::protocol
