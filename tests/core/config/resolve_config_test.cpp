/*
 * Checks resolve_config, which turns a RawConfig into devices and groups with every setting
 * resolved. Each setting falls back on its own, from the device to [defaults] to a built-in value.
 * Zero turns optional intervals off but leaves limits at zero, disabled field names become
 * canonical, and group members stay as written. FirstErrorInOrder pins which error wins when
 * several apply. Most cases load TOML text through the fixture, whose reader ends in
 * resolve_config, while the ResolveConfigDirect tests build a RawConfig by hand.
 */
#include "config/resolve_config.hpp"

#include "temp_config_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

namespace kestravo_core::config {
namespace {

using namespace std::chrono_literals;

// Every resolved setting of a device but its id and disabled fields.
struct Settings {
    std::string host;
    std::uint16_t port;
    std::string username;
    std::string password;
    util::Duration connect;
    util::Duration exchange;
    bool eager;
    // nullopt means the interval is off, which is what a zero in the file produces.
    std::optional<util::Duration> sis_keepalive;
    std::optional<util::Duration> eager_retry;
    std::optional<util::Duration> cold_backoff;
    // nullopt when neither the device nor [defaults] names a file.
    std::optional<std::string> known_hosts;
};

// Uses EXPECT rather than ASSERT, so a single call reports every field that differs; the password
// is compared through reveal.
void expect_settings(const DeviceConfig& device, const Settings& want) {
    EXPECT_EQ(device.host, want.host);
    EXPECT_EQ(device.port, want.port);
    EXPECT_EQ(device.username, want.username);
    EXPECT_EQ(device.password.reveal(), want.password);
    EXPECT_EQ(device.connect, want.connect);
    EXPECT_EQ(device.exchange, want.exchange);
    EXPECT_EQ(device.eager, want.eager);
    EXPECT_EQ(device.sis_keepalive, want.sis_keepalive);
    EXPECT_EQ(device.eager_retry, want.eager_retry);
    EXPECT_EQ(device.cold_backoff, want.cold_backoff);
    EXPECT_EQ(device.known_hosts, want.known_hosts);
}

// Most cases are written as TOML: it is how a configuration reads best, and the loader ends
// in `resolve_config` with its errors unchanged.
class ResolveConfig : public testing::TempConfigDir {
protected:
    // Reads the text with the toml reader and returns the loader's result unchanged, error
    // included.
    std::expected<ResolvedConfig, ConfigError> resolve_toml(std::string_view text) const {
        return load("toml", text);
    }
};

// io and parse wrap the reader's text in a fixed prefix. The other variants build their text from
// the ids and names they hold, each quoted in backticks.
TEST(ConfigErrorMessages, EachVariantHasItsText) {
    struct {
        ConfigError error;
        const char* message;
    } cases[] = {
        {ConfigError::io("No such file or directory (os error 2)"),
         "reading devices file: No such file or directory (os error 2)"},
        {ConfigError::parse("missing field `id`"), "parsing devices file: missing field `id`"},
        {ConfigError::unsupported_extension("TOML"), "unsupported config file extension `TOML`"},
        {ConfigError::duplicate_device_id("a"), "duplicate device id `a`"},
        {ConfigError::missing_field("a", "password"),
         "device `a` is missing `password` (set it on the device or in [defaults])"},
        {ConfigError::unknown_disabled_field("a", "start"),
         "device `a` disables `start`, which is not a field this server can query or write "
         "(see `GET /v1/reads` and `GET /v1/writes` for the accepted names)"},
        {ConfigError::empty_group("g"), "group `g` has no member devices"},
        {ConfigError::unknown_group_member("g", "A"),
         "group `g` names unknown device `A` (no matching [[device]])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
    }
}

// Three devices cover inheriting everything, overriding everything and a mix. A device that sets
// one key still inherits each other key separately.
TEST_F(ResolveConfig, EachSettingFallsBackOnItsOwn) {
    auto resolved = resolve_toml(R"(
[defaults]
port = 2200
username = "default-user"
password = "default-pass"
connect_secs = 7
exchange_secs = 8
eager = true
sis_keepalive_secs = 60
eager_retry_secs = 10
cold_backoff_secs = 11
known_hosts = "/etc/ssh/ssh_known_hosts"

[[device]]
id = "inherits"
host = "h1"

[[device]]
id = "overrides"
host = "h2"
port = 22
username = "own-user"
password = "own-pass"
connect_secs = 1
exchange_secs = 2
eager = false
sis_keepalive_secs = 3
eager_retry_secs = 4
cold_backoff_secs = 5
known_hosts = "/home/op/.ssh/known_hosts"

[[device]]
id = "mixed"
host = "h3"
password = "mixed-pass"
exchange_secs = 9
)");
    ASSERT_TRUE(resolved) << resolved.error().message();
    struct {
        const char* id;
        Settings want;
    } cases[] = {
        {"inherits",
         {.host = "h1",
          .port = 2200,
          .username = "default-user",
          .password = "default-pass",
          .connect = 7s,
          .exchange = 8s,
          .eager = true,
          .sis_keepalive = 60s,
          .eager_retry = 10s,
          .cold_backoff = 11s,
          .known_hosts = "/etc/ssh/ssh_known_hosts"}},
        {"overrides",
         {.host = "h2",
          .port = 22,
          .username = "own-user",
          .password = "own-pass",
          .connect = 1s,
          .exchange = 2s,
          .eager = false,
          .sis_keepalive = 3s,
          .eager_retry = 4s,
          .cold_backoff = 5s,
          .known_hosts = "/home/op/.ssh/known_hosts"}},
        // Its own password and exchange limit; everything else from the defaults.
        {"mixed",
         {.host = "h3",
          .port = 2200,
          .username = "default-user",
          .password = "mixed-pass",
          .connect = 7s,
          .exchange = 9s,
          .eager = true,
          .sis_keepalive = 60s,
          .eager_retry = 10s,
          .cold_backoff = 11s,
          .known_hosts = "/etc/ssh/ssh_known_hosts"}},
    };
    // Checking the count first keeps the indexing below in range. The id check confirms that
    // devices come out in file order.
    ASSERT_EQ(resolved->devices.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(resolved->devices[i].id, cases[i].id);
        expect_settings(resolved->devices[i], cases[i].want);
    }
}

// With no [defaults], the built-in values show: port 22023, connect 5s, exchange 3s, eager off,
// keepalive 120s, retry and backoff 30s each, no known_hosts and nothing disabled.
TEST_F(ResolveConfig, BuiltInValuesFillWhatNothingSets) {
    auto resolved =
        resolve_toml("[[device]]\nid = \"a\"\nhost = \"h\"\nusername = \"u\"\npassword = \"p\"\n");
    ASSERT_TRUE(resolved) << resolved.error().message();
    const DeviceConfig& device = resolved->devices.at(0);
    expect_settings(device, {.host = "h",
                             .port = 22023,
                             .username = "u",
                             .password = "p",
                             .connect = 5s,
                             .exchange = 3s,
                             .eager = false,
                             .sis_keepalive = 120s,
                             .eager_retry = 30s,
                             .cold_backoff = 30s,
                             .known_hosts = std::nullopt});
    EXPECT_TRUE(device.disabled_fields.empty());
}

// The first device sets every interval and limit to 0; the second sets values too large for a
// duration.
TEST_F(ResolveConfig, ZeroTurnsIntervalsOffButLimitsBecomeZero) {
    auto resolved = resolve_toml(R"(
[defaults]
username = "u"
password = "p"
[[device]]
id = "a"
host = "h"
sis_keepalive_secs = 0
eager_retry_secs = 0
cold_backoff_secs = 0
connect_secs = 0
exchange_secs = 0
[[device]]
id = "huge"
host = "h"
connect_secs = 9223372036854775807
sis_keepalive_secs = 9223372037
)");
    ASSERT_TRUE(resolved) << resolved.error().message();
    const DeviceConfig& zero = resolved->devices.at(0);
    // The three optional intervals read 0 as off and become nullopt, while connect and exchange
    // stay real limits of 0s.
    EXPECT_EQ(zero.sis_keepalive, std::nullopt);
    EXPECT_EQ(zero.eager_retry, std::nullopt);
    EXPECT_EQ(zero.cold_backoff, std::nullopt);
    EXPECT_EQ(zero.connect, 0s);
    EXPECT_EQ(zero.exchange, 0s);
    // Beyond what a duration holds, a limit saturates (it then never expires).
    const DeviceConfig& huge = resolved->devices.at(1);
    // 9223372036854775807 is the largest signed 64-bit number. 9223372037 seconds is also out of
    // the duration's range, and both values are expected to clamp to Duration::max() rather than
    // wrap.
    EXPECT_EQ(huge.connect, util::Duration::max());
    EXPECT_EQ(huge.sis_keepalive, util::Duration::max());
}

// Two devices inherit one [defaults] password.
TEST_F(ResolveConfig, DefaultsPasswordIsCopiedIntoEachDevice) {
    auto resolved = resolve_toml(
        "[defaults]\nusername = \"u\"\npassword = \"shared\"\n"
        "[[device]]\nid = \"a\"\nhost = \"h\"\n[[device]]\nid = \"b\"\nhost = \"h\"\n");
    ASSERT_TRUE(resolved) << resolved.error().message();
    const auto& a = resolved->devices.at(0).password;
    const auto& b = resolved->devices.at(1).password;
    EXPECT_EQ(a.reveal(), "shared");
    EXPECT_EQ(b.reveal(), "shared");
    EXPECT_NE(a.reveal().data(), b.reveal().data());  // two buffers, each zeroed on its own
}

// Names are upper-cased, dashes become underscores, repeats collapse, and the result is sorted by
// bytes. For example, title, ssh-port, firmware and Ssh_Port give FIRMWARE, SSH_PORT, TITLE. A
// device's own list, even an empty one, replaces the defaults list, and a defaults list is
// validated only for devices that inherit it.
TEST_F(ResolveConfig, DisabledFieldsAreCanonicalOnceInByteOrder) {
    struct {
        const char* name;
        const char* text;
        std::vector<std::vector<std::string>> fields;  // per device
    } cases[] = {
        {"spellings of one name",
         R"(
[defaults]
username = "u"
password = "p"
[[device]]
id = "a"
host = "h"
disabled_fields = ["firmware", "FIRMWARE", "Firmware"]
)",
         {{"FIRMWARE"}}},
        {"dash for underscore, sorted by bytes",
         R"(
[defaults]
username = "u"
password = "p"
[[device]]
id = "a"
host = "h"
disabled_fields = ["title", "ssh-port", "firmware", "Ssh_Port"]
)",
         {{"FIRMWARE", "SSH_PORT", "TITLE"}}},
        {"device list replaces the defaults list, never merges",
         R"(
[defaults]
username = "u"
password = "p"
disabled_fields = ["title"]
[[device]]
id = "own-empty"
host = "h"
disabled_fields = []
[[device]]
id = "inherits"
host = "h"
[[device]]
id = "own"
host = "h"
disabled_fields = ["firmware"]
)",
         {{}, {"TITLE"}, {"FIRMWARE"}}},
        {"a wrong name in defaults is never checked when every device has a list",
         R"(
[defaults]
username = "u"
password = "p"
disabled_fields = ["no-such-field"]
[[device]]
id = "a"
host = "h"
disabled_fields = []
)",
         {{}}},
        {"a wrong name in defaults with no devices",
         R"(
[defaults]
disabled_fields = ["no-such-field"]
)",
         {}},
    };
    // An ASSERT inside the loop ends the whole test at the first case whose load fails or whose
    // device count differs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve_toml(c.text);
        ASSERT_TRUE(resolved) << resolved.error().message();
        ASSERT_EQ(resolved->devices.size(), c.fields.size());
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(resolved->devices[i].disabled_fields, c.fields[i]) << i;
        }
    }
}

// Ids are case-sensitive, so a and A are two devices. Members keep their order and repeats, with
// none of the deduplication that disabled_fields get.
TEST_F(ResolveConfig, GroupsKeepTheirMembersAsWritten) {
    auto resolved = resolve_toml(R"(
[defaults]
username = "u"
password = "p"
[[device]]
id = "A"
host = "h"
[[device]]
id = "a"
host = "h"
[[group]]
id = "twice"
devices = ["a", "A", "a"]
[[group]]
id = "other"
devices = ["A"]
)");
    ASSERT_TRUE(resolved) << resolved.error().message();
    ASSERT_EQ(resolved->groups.size(), 2U);
    EXPECT_EQ(resolved->groups[0].id, "twice");
    EXPECT_EQ(resolved->groups[0].members, (std::vector<std::string>{"a", "A", "a"}));
    EXPECT_EQ(resolved->groups[1].id, "other");
}

// Duplicate ids are reported first. Next, for each device in file order, a missing username comes
// before a missing password, and unknown disabled names are reported. Group checks come last, even
// when groups appear first in the file. Group ids share one namespace with device ids and clash
// under the duplicate device id message. A wrong defaults name is blamed on the first device that
// inherits it, quoted as written rather than canonical.
TEST_F(ResolveConfig, FirstErrorInOrder) {
    constexpr std::string_view k_defaults = "[defaults]\nusername = \"u\"\npassword = \"p\"\n";
    struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"repeated device id",
         std::string(k_defaults) +
             "[[device]]\nid = \"a\"\nhost = \"h\"\n[[device]]\nid = \"a\"\nhost = \"h\"\n",
         "duplicate device id `a`"},
        {"a duplicate id wins over a missing username",
         "[[device]]\nid = \"a\"\nhost = \"h\"\nusername = \"u\"\npassword = \"p\"\n"
         "[[device]]\nid = \"a\"\nhost = \"h\"\n",
         "duplicate device id `a`"},
        {"no username anywhere",
         "[defaults]\npassword = \"p\"\n[[device]]\nid = \"a\"\nhost = \"h\"\n",
         "device `a` is missing `username` (set it on the device or in [defaults])"},
        {"a missing username wins over a missing password",
         "[[device]]\nid = \"a\"\nhost = \"h\"\n",
         "device `a` is missing `username` (set it on the device or in [defaults])"},
        {"only a username in defaults",
         "[defaults]\nusername = \"u\"\n[[device]]\nid = \"first\"\nhost = \"h\"\n"
         "[[device]]\nid = \"second\"\nhost = \"h\"\n",
         "device `first` is missing `password` (set it on the device or in [defaults])"},
        {"a command cannot be disabled",
         std::string(k_defaults) +
             "[[device]]\nid = \"a\"\nhost = \"h\"\ndisabled_fields = [\"title\", \"start\"]\n",
         "device `a` disables `start`, which is not a field this server can query or write (see "
         "`GET /v1/reads` and `GET /v1/writes` for the accepted names)"},
        {"a wrong name in defaults names the first device using it",
         "[defaults]\nusername = \"u\"\npassword = \"p\"\ndisabled_fields = [\"Bogus-Name\"]\n"
         "[[device]]\nid = \"own\"\nhost = \"h\"\ndisabled_fields = []\n"
         "[[device]]\nid = \"user\"\nhost = \"h\"\n",
         "device `user` disables `Bogus-Name`, which is not a field this server can query or "
         "write (see `GET /v1/reads` and `GET /v1/writes` for the accepted names)"},
        {"device errors come before group errors",
         std::string(k_defaults) +
             "[[group]]\nid = \"g\"\ndevices = []\n"
             "[[device]]\nid = \"a\"\nhost = \"h\"\n[[device]]\nid = \"a\"\nhost = \"h\"\n",
         "duplicate device id `a`"},
        {"a group id equal to a device id",
         std::string(k_defaults) +
             "[[device]]\nid = \"a\"\nhost = \"h\"\n[[group]]\nid = \"a\"\ndevices = [\"a\"]\n",
         "duplicate device id `a`"},
        {"two groups with one id",
         std::string(k_defaults) +
             "[[device]]\nid = \"a\"\nhost = \"h\"\n[[group]]\nid = \"g\"\ndevices = [\"a\"]\n"
             "[[group]]\nid = \"g\"\ndevices = [\"a\"]\n",
         "duplicate device id `g`"},
        {"an empty group", std::string(k_defaults) + "[[group]]\nid = \"g\"\ndevices = []\n",
         "group `g` has no member devices"},
        {"member ids are case-sensitive",
         std::string(k_defaults) + "[[device]]\nid = \"a\"\nhost = \"h\"\n[[group]]\nid = "
                                   "\"g\"\ndevices = [\"a\", \"A\"]\n",
         "group `g` names unknown device `A` (no matching [[device]])"},
        {"a group is not a member",
         std::string(k_defaults) +
             "[[device]]\nid = \"a\"\nhost = \"h\"\n[[group]]\nid = \"inner\"\ndevices = [\"a\"]\n"
             "[[group]]\nid = \"outer\"\ndevices = [\"inner\"]\n",
         "group `outer` names unknown device `inner` (no matching [[device]])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve_toml(c.text);
        // ASSERT_FALSE guards the error() call below, which is valid only on a failed
        // std::expected.
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().message(), c.message);
    }
}

// A default RawConfig has nothing to resolve, so it succeeds with no devices and no groups.
TEST(ResolveConfigDirect, EmptyConfigurationIsTwoEmptyLists) {
    auto resolved = resolve_config(RawConfig{});
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->devices.empty());
    EXPECT_TRUE(resolved->groups.empty());
}

// Built field by field with no reader involved. The result is compared with a factory-made
// ConfigError rather than with message text, so the structured error itself is checked.
TEST(ResolveConfigDirect, ErrorsCarryTheirParts) {
    RawConfig raw;
    raw.devices.emplace_back();
    raw.devices[0].id = "a";
    raw.devices[0].host = "h";
    raw.devices[0].username = "u";
    auto resolved = resolve_config(raw);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), ConfigError::missing_field("a", "password"));
}

}  // namespace
}  // namespace kestravo_core::config
