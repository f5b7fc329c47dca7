// Every schema message, through the file readers, as the loader reports it.
#include "temp_config_dir.hpp"

#include <gtest/gtest.h>

namespace kestravo_core::config {
namespace {

// The key list that the unknown-field message quotes for a device, in the order the readers name
// them. Messages are compared as whole strings, so this text must match exactly.
constexpr std::string_view k_device_keys =
    "one of `id`, `host`, `port`, `username`, `password`, `connect_secs`, `exchange_secs`, "
    "`eager`, `sis_keepalive_secs`, `eager_retry_secs`, `cold_backoff_secs`, "
    "`disabled_fields`, `auto_disable_after`, `self_heal_secs`, `known_hosts`, `password_env`, "
    "`password_file`";
// The same list without `id` and `host`, which [defaults] does not accept.
constexpr std::string_view k_defaults_keys =
    "one of `port`, `username`, `password`, `connect_secs`, `exchange_secs`, `eager`, "
    "`sis_keepalive_secs`, `eager_retry_secs`, `cold_backoff_secs`, `disabled_fields`, "
    "`auto_disable_after`, `self_heal_secs`, `known_hosts`, `password_env`, `password_file`";
// Singular and plural spellings both appear, since each pair is one field under two names.
constexpr std::string_view k_top_keys = "one of `defaults`, `device`, `devices`, `group`, `groups`";
constexpr std::string_view k_group_keys =
    "one of `id`, `devices`, `barrier_timeout_secs`, `barrier`";

// One rejected document. The extension picks the reader, and message is the text between the file
// prefix and the position.
struct Case {
    const char* name;
    const char* extension;
    const char* text;
    std::string message;        // the schema message
    const char* position = "";  // "line L column C" when the case pins it
};

// gtest calls this to print a parameter, so a failure names the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// std::string_view has no operator+, so the constant lists are joined through a std::string.
std::string cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

const Case k_cases[] = {
    // unknown field, in each of the four tables
    {"top_unknown", "toml", "devicez = []\n", cat("unknown field `devicez`, expected ", k_top_keys),
     "line 1 column 1"},
    {"device_misspelt", "toml", "[[device]]\nid = \"a\"\nhost = \"h\"\nconect_secs = 5\n",
     cat("unknown field `conect_secs`, expected ", k_device_keys), "line 4 column 1"},
    {"defaults_has_no_id", "json", R"({"defaults": {"port": 1, "id": "x"}})",
     cat("unknown field `id`, expected ", k_defaults_keys)},
    {"group_unknown", "yaml", "group:\n  - id: g\n    members: [a]\n",
     cat("unknown field `members`, expected ", k_group_keys), "line 3 column 5"},
    {"keys_are_case_sensitive", "json", R"({"Device": []})",
     cat("unknown field `Device`, expected ", k_top_keys)},
    // missing field
    {"device_without_host", "toml",
     "[[device]]\nid = \"a\"\nport = 1\nusername = \"u\"\npassword = \"p\"\nconnect_secs = 1\n"
     "exchange_secs = 1\neager = true\nsis_keepalive_secs = 1\neager_retry_secs = 1\n"
     "cold_backoff_secs = 1\ndisabled_fields = []\nauto_disable_after = 1\nself_heal_secs = 1\n"
     "known_hosts = \"k\"\n",
     "missing field `host`"},
    {"device_without_id_reports_id_first", "json", R"({"device": [{}]})", "missing field `id`"},
    {"group_without_devices", "toml", "[[group]]\nid = \"g\"\n", "missing field `devices`"},
    {"group_without_id", "yaml", "groups:\n  - devices: [a]\n", "missing field `id`"},
    // duplicate field, also through an alias, reported under the primary name
    {"device_and_devices", "toml",
     "[[device]]\nid = \"a\"\nhost = \"h\"\n[[devices]]\nid = \"b\"\nhost = \"h\"\n",
     "duplicate field `devices`"},
    {"devices_and_device", "json", R"({"devices": [], "device": []})", "duplicate field `devices`"},
    {"group_and_groups", "yaml", "group: []\ngroups: []\n", "duplicate field `groups`",
     "line 2 column 1"},
    {"defaults_twice", "json", R"({"defaults": {}, "defaults": {}})", "duplicate field `defaults`",
     "line 1 column 27"},
    {"device_key_twice", "json", R"({"device": [{"id": "a", "id": "b"}]})", "duplicate field `id`"},
    {"null_then_value_is_twice", "yaml", "defaults:\n  port: ~\n  port: 22\n",
     "duplicate field `port`"},
    // unknown variant
    {"barrier_with_capitals", "toml",
     "[[group]]\nid = \"g\"\ndevices = [\"a\"]\nbarrier = \"Fail_Batch\"\n",
     "unknown variant `Fail_Batch`, expected `fail_batch` or `dispatch_ready`", "line 4 column 11"},
    {"barrier_unknown_yaml", "yaml", "group:\n  - id: g\n    devices: [a]\n    barrier: wait\n",
     "unknown variant `wait`, expected `fail_batch` or `dispatch_ready`"},
    // invalid type
    {"eager_as_text_toml", "toml", "[defaults]\neager = \"true\"\n",
     "invalid type: string \"true\", expected a boolean", "line 2 column 9"},
    {"eager_as_text_json", "json", R"({"defaults": {"eager": "true"}})",
     "invalid type: string \"true\", expected a boolean"},
    {"eager_quoted_yaml", "yaml", "defaults:\n  eager: \"true\"\n",
     "invalid type: string \"true\", expected a boolean"},
    {"eager_yes_is_text_in_yaml_1_2", "yaml", "defaults:\n  eager: yes\n",
     "invalid type: string \"yes\", expected a boolean"},
    {"eager_as_number", "json", R"({"defaults": {"eager": 1}})",
     "invalid type: integer `1`, expected a boolean"},
    {"fraction_for_seconds", "toml", "[defaults]\nconnect_secs = 2.5\n",
     "invalid type: floating point `2.5`, expected u64", "line 2 column 16"},
    {"whole_float_for_seconds", "json", R"({"defaults": {"exchange_secs": 3.0}})",
     "invalid type: floating point `3.0`, expected u64"},
    {"yaml_float_for_port", "yaml", "defaults:\n  port: 1e3\n",
     "invalid type: floating point `1000.0`, expected u16"},
    {"quoted_port_yaml", "yaml", "defaults:\n  port: \"22\"\n",
     "invalid type: string \"22\", expected u16"},
    {"date_for_seconds", "toml", "[defaults]\nconnect_secs = 1979-05-27\n",
     "invalid type: map, expected u64"},
    {"number_for_text", "json", R"({"device": [{"id": 5, "host": "h"}]})",
     "invalid type: integer `5`, expected a string"},
    {"null_for_required_text", "json", R"({"device": [{"id": null, "host": "h"}]})",
     "invalid type: unit value, expected a string"},
    {"text_escaped_in_message", "json", R"({"defaults": {"port": "a\"b\n"}})",
     R"(invalid type: string "a\"b\n", expected u16)"},
    {"alias_inside_its_own_anchor", "yaml", "defaults:\n  disabled_fields: &x [title, *x]\n",
     "invalid type: sequence, expected a string"},
    {"non_scalar_key", "yaml", "? [device]\n: []\n",
     "invalid type: sequence, expected field identifier"},
    {"text_for_list", "toml", "[defaults]\ndisabled_fields = \"title\"\n",
     "invalid type: string \"title\", expected a sequence"},
    {"number_in_list", "yaml", "defaults:\n  disabled_fields: [title, [x]]\n",
     "invalid type: sequence, expected a string"},
    {"table_for_device_list", "json", R"({"device": {"id": "a"}})",
     "invalid type: map, expected a sequence"},
    {"number_for_device", "json", R"({"device": [5]})",
     "invalid type: integer `5`, expected struct RawDevice"},
    {"list_for_defaults", "toml", "defaults = []\n",
     "invalid type: sequence, expected struct Defaults"},
    {"list_for_group", "yaml", "group:\n  - [a]\n",
     "invalid type: sequence, expected struct RawGroup"},
    {"list_for_root", "json", "[]", "invalid type: sequence, expected struct RawConfig"},
    {"null_root", "json", "null", "invalid type: unit value, expected struct RawConfig"},
    {"text_root", "yaml", "just text\n",
     "invalid type: string \"just text\", expected struct RawConfig"},
    {"number_for_barrier", "json", R"({"group": [{"id": "g", "devices": ["a"], "barrier": 5}]})",
     "invalid type: integer `5`, expected enum RawBarrier"},
    {"foreign_tag", "yaml", "defaults:\n  username: !include secrets.yaml\n",
     "invalid type: enum, expected a string"},
    {"bool_for_port", "toml", "[defaults]\nport = true\n",
     "invalid type: boolean `true`, expected u16"},
    // invalid value: whole numbers out of range
    {"port_too_large", "toml", "[[device]]\nid = \"a\"\nhost = \"h\"\nport = 70000\n",
     "invalid value: integer `70000`, expected u16", "line 4 column 8"},
    {"port_negative", "toml", "[defaults]\nport = -1\n",
     "invalid value: integer `-1`, expected u16"},
    {"seconds_negative", "json", R"({"defaults": {"connect_secs": -5}})",
     "invalid value: integer `-5`, expected u64"},
    {"u32_overflow", "yaml", "defaults:\n  auto_disable_after: 4294967296\n",
     "invalid value: integer `4294967296`, expected u32"},
    {"beyond_64_bits_json", "json",
     R"({"defaults": {"self_heal_secs": 123456789012345678901234567890}})",
     "invalid value: integer `123456789012345678901234567890`, expected u64"},
    {"beyond_64_bits_yaml_hex", "yaml", "defaults:\n  connect_secs: 0x10000000000000000\n",
     "invalid value: integer `18446744073709551616`, expected u64"},
    {"yaml_hex_port", "yaml", "defaults:\n  port: 0x10000\n",
     "invalid value: integer `65536`, expected u16"},
    {"group_timeout_negative", "toml",
     "[[group]]\nid = \"g\"\ndevices = [\"a\"]\nbarrier_timeout_secs = -2\n",
     "invalid value: integer `-2`, expected u64"},
};

// The parameter supplies each Case, and TempConfigDir supplies load_error.
class SchemaMessages : public testing::TempConfigDir, public ::testing::WithParamInterface<Case> {};

TEST_P(SchemaMessages, ReportTheSchemaMessageWithThePosition) {
    const Case& c = GetParam();
    // Every message must carry a position, so the prefix ends with " at line " even for cases that
    // pin none.
    std::string expected = "parsing devices file: " + c.message + " at line ";
    std::string message = load_error(c.extension, c.text);
    ASSERT_TRUE(message.starts_with(expected)) << message << "\nexpected: " << expected;
    // Only pinned cases compare the whole string, line and column included.
    if (*c.position != '\0') {
        EXPECT_EQ(message, "parsing devices file: " + c.message + " at " + c.position);
    }
}

// The case name becomes the test name, so names must stay unique and use only letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Readers,
                         SchemaMessages,
                         ::testing::ValuesIn(k_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Shapes every reader accepts: empty documents, explicit nulls as absence, aliases.
struct Accepted {
    const char* name;
    const char* extension;
    const char* text;
    // How many devices the document must yield.
    std::size_t devices;
    // 22023 is the built-in port, which a device keeps when nothing sets its port.
    std::uint16_t first_port = 22023;
};

const Accepted k_accepted[] = {
    {"empty_toml", "toml", "", 0},
    {"empty_json_object", "json", "  {}\n", 0},
    {"empty_yaml", "yaml", "", 0},
    {"yaml_comment_only", "yaml", "# nothing yet\n", 0},
    {"plural_device_table", "toml",
     "[defaults]\nusername = \"u\"\npassword = \"p\"\n[[devices]]\nid = \"a\"\nhost = \"h\"\n", 1},
    {"json_nulls_are_absent", "json",
     R"({"defaults": null, "group": null, "device": [{"id": "a", "host": "h", "port": null,
         "username": "u", "password": "p", "eager": null, "disabled_fields": null}]})",
     1},
    {"yaml_nulls_are_absent", "yaml",
     "defaults:\n  port: 2222\n  username: u\n  password: p\ndevice:\n  - id: a\n    host: h\n"
     "    port: ~\n    eager:\n",
     1, 2222},
    {"yaml_plain_scalars_are_text_to_text_keys", "yaml",
     "device:\n  - id: 101\n    host: 10.0.0.1\n    username: true\n    password: 1234\n", 1},
    {"yaml_alias", "yaml",
     "defaults: &d\n  username: u\n  password: p\ndevice:\n  - id: a\n    host: h\n    port: "
     "0o17\n",
     1, 15},
    {"json_whole_number_with_leading_zero_digits_stays_integer", "json",
     R"({"device": [{"id": "a", "host": "h", "username": "u", "password": "p", "port": 0}]})", 1,
     0},
};

void PrintTo(const Accepted& c, std::ostream* out) { *out << c.name; }

class AcceptedShapes : public testing::TempConfigDir,
                       public ::testing::WithParamInterface<Accepted> {};

// Checks the device count and, when there is at least one device, only the first device's port.
TEST_P(AcceptedShapes, Load) {
    const Accepted& c = GetParam();
    auto loaded = load(c.extension, c.text);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->devices.size(), c.devices);
    if (c.devices > 0) {
        EXPECT_EQ(loaded->devices[0].port, c.first_port);
    }
}

// Named, like SchemaMessages, after each case's name.
INSTANTIATE_TEST_SUITE_P(Readers,
                         AcceptedShapes,
                         ::testing::ValuesIn(k_accepted),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestravo_core::config
