#pragma once

#include "protocol/instruction.hpp"
#include "protocol/instructions/register.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo_core::protocol {

/// ASCII letters to upper case and "-" to "_"; nothing else changes.
std::string normalize_name(std::string_view name);

/// The 49 built-in reads, in catalogue order.
enum class ReadField : std::uint8_t {
    Stream1Name,
    Stream2Name,
    Stream3Name,
    Firmware,
    RunningState,
    UnitName,
    TelnetPort,
    SshPort,
    HttpPort,
    SnmpPort,
    HttpsPort,
    SnmpUnitLocation,
    SnmpUnitContact,
    SnmpPrivateCommunityString,
    SnmpPublicCommunityString,
    SnmpState,
    DhcpMode,
    Timezone,
    MacAddress,
    PortTimeout,
    GlobalPortTimeout,
    ModelName,
    ModelDescription,
    ActiveAlarms,
    PartNumber,
    Contributor,
    Course,
    Coverage,
    Date,
    Description,
    Format,
    Identifier,
    Presenter,
    Relation,
    Rights,
    Source,
    Subject,
    SystemName,
    Title,
    Type,
    Stream1State,
    Stream2State,
    Stream3State,
    RtmpStream1LiveState,
    RtmpStream2LiveState,
    RtmpStream3LiveState,
    RtmpBackupStream1LiveState,
    RtmpBackupStream2LiveState,
    RtmpBackupStream3LiveState,
};
inline constexpr std::size_t k_read_field_count = 49;

/// The recorder commands.
enum class RecorderCommand : std::uint8_t { Start, Stop, Pause };
inline constexpr std::size_t k_recorder_command_count = 3;

/// Names accepted only in configuration (`disabled_fields`); no instruction is built from them.
enum class SettingField : std::uint8_t {
    UnitName,
    Timezone,
    DhcpMode,
    SnmpState,
    SnmpUnitLocation,
    SnmpUnitContact,
    TelnetPort,
    HttpPort,
    Stream1Name,
    Stream2Name,
    Stream3Name,
    Stream1State,
    Stream2State,
    Stream3State,
    Rtmp1Url,
    Rtmp1BackupUrl,
    Rtmp2Url,
    Rtmp2BackupUrl,
    Rtmp3Url,
    Rtmp3BackupUrl,
    Rtmp1State,
    Rtmp2State,
    Rtmp3State,
};
inline constexpr std::size_t k_setting_field_count = 23;

std::optional<ReadField> lookup_read_field(std::string_view name);
std::optional<RecorderCommand> lookup_recorder_command(std::string_view name);
std::optional<Register> lookup_register(std::string_view name);
std::optional<SettingField> lookup_setting_field(std::string_view name);

/// Canonical upper-case names ("SSH_PORT", "STARTRECORDING", "RTMP_2_URL"); registers have
/// theirs in instructions/register.hpp.
std::string_view canonical_name(ReadField field);
std::string_view canonical_name(RecorderCommand command);
std::string_view canonical_name(SettingField field);

/// The other names a read, command or setting accepts beside its canonical one, in catalogue
/// order ("STREAM_NAME_1"; "START"). Registers accept their canonical names only.
std::vector<std::string_view> aliases(ReadField field);
std::vector<std::string_view> aliases(RecorderCommand command);
std::vector<std::string_view> aliases(SettingField field);

/// The reply grammar of a read.
ReplyKind::Tag reply_tag(ReadField field);

/// Canonical name from reads, then settings, then registers; nothing when none accepts it.
std::optional<std::string_view> canonical_field_name(std::string_view name);

Instruction read_instruction(ReadField field);
Instruction command_instruction(RecorderCommand command);
}  // namespace kestravo_core::protocol
