/*
 * Exercises `load_config_file` on real files in a temporary directory, and `path_extension` on
 * bare strings. The cases show the loader's order: reading comes first and reports the OS text,
 * then the extension alone picks the TOML, JSON or YAML reader. Reader errors, including refusal
 * of deep nesting, come back as parse errors behind a common prefix. The last test holds all three
 * formats to one resolved configuration, and each case table runs under `SCOPED_TRACE` so a
 * failing assertion names its case.
 */
#include "config/load_config_file.hpp"

#include "support/enum_printing.hpp"
#include "temp_config_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestravo_core::config {
namespace {

// A minimal valid TOML config with one device. It is reused wherever a case needs a readable file,
// and to feed a reader text in the wrong format.
constexpr std::string_view k_valid_toml =
    "[defaults]\nusername = \"admin\"\npassword = \"pw\"\n[[device]]\nid = \"a\"\nhost = \"h\"\n";

using LoadConfigFile = testing::TempConfigDir;

// Every case fails while reading, before any reader is chosen. So a missing `.ini` file or
// undecodable bytes under an unsupported extension still report `Kind::io` with the OS or decoder
// text, not the extension complaint. The NUL case passes an explicit length so the string keeps
// the byte that a C-string constructor would stop at.
TEST_F(LoadConfigFile, ReadFailuresComeFirstAndCarryTheOsText) {
    struct {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        {"missing file with an unsupported extension", (dir_ / "nowhere.ini").string(),
         "reading devices file: No such file or directory (os error 2)"},
        {"missing file without extension", (dir_ / "nowhere").string(),
         "reading devices file: No such file or directory (os error 2)"},
        {"a directory", dir_.string(), "reading devices file: Is a directory (os error 21)"},
        {"a file below a file", write("plain.toml", k_valid_toml) + "/x.toml",
         "reading devices file: Not a directory (os error 20)"},
        {"bad UTF-8", write("latin1.toml", "[defaults]\nusername = \"J\xF6rg\"\n"),
         "reading devices file: stream did not contain valid UTF-8"},
        {"bad UTF-8 with an unsupported extension", write("latin1.ini", "\xFF"),
         "reading devices file: stream did not contain valid UTF-8"},
        {"NUL in the path", std::string("dev\0ices.toml", 12),
         "reading devices file: file name contained an unexpected NUL byte"},
    };
    std::filesystem::create_directory(dir_ / "folder.toml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_config_file(c.path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, ConfigError::Kind::io);
        EXPECT_EQ(loaded.error().message(), c.message);
    }
    // A directory whose name carries a supported extension still fails as a read error. It is
    // created before the loop and checked on its own.
    auto folder = load_config_file((dir_ / "folder.toml").string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "reading devices file: Is a directory (os error 21)");
}

// Only the text after the last dot of the final component counts, and matching is case-sensitive.
// A name that starts with its only dot has no extension, and an empty extension is quoted as empty
// backticks.
TEST_F(LoadConfigFile, TheExtensionChoosesTheReaderExactly) {
    struct {
        const char* file;
        const char* message;  // "" when it loads
    } cases[] = {
        {"devices.toml", ""},
        {"devices.TOML", "unsupported config file extension `TOML`"},
        {"devices.Json", "unsupported config file extension `Json`"},
        {"devices", "unsupported config file extension ``"},
        {".toml", "unsupported config file extension ``"},
        {"devices.", "unsupported config file extension ``"},
        {"devices.toml.bak", "unsupported config file extension `bak`"},
        {"devices.ini", "unsupported config file extension `ini`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto loaded = load_config_file(write(c.file, k_valid_toml));
        if (*c.message == '\0') {
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(loaded->devices.size(), 1U);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().kind, ConfigError::Kind::unsupported_extension);
            EXPECT_EQ(loaded.error().message(), c.message);
        }
    }
}

// Trailing `/` and `/.` are skipped to the last real component, and a dot in a directory name does
// not count. `..` and an empty path give no extension. A final segment that is not valid UTF-8
// gives none, while a valid multi-byte one is kept whole.
TEST(PathExtension, FollowsTheFinalComponent) {
    struct {
        std::string_view path;
        std::string_view extension;
    } cases[] = {
        {"a/b/devices.yml", "yml"},
        {"archive.tar.gz", "gz"},
        {"dir.d/devices", ""},
        {"dir/.hidden", ""},
        {"dir/.hidden.json", "json"},
        {"devices.", ""},
        {"devices.toml/", "toml"},
        {"devices.toml/.", "toml"},
        {"..", ""},
        {"", ""},
        {"caf\xC3\xA9.t\xC3\xB6ml", "t\xC3\xB6ml"},
        {"bad.\xFF", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_extension(c.path), c.extension);
    }
}

// Each reader's own error text is passed through behind the `parsing devices file: ` prefix, with
// its line and column.
TEST_F(LoadConfigFile, ReaderFailuresAreParseErrors) {
    struct {
        const char* name;
        const char* extension;
        const char* text;
        const char* message;  // the whole message
    } cases[] = {
        {"json holding toml", "json", k_valid_toml.data(),
         "parsing devices file: syntax error while parsing value - invalid literal; last read: "
         "'[d' at line 1 column 2"},
        {"json with a second value", "json", "{} {}",
         "parsing devices file: syntax error while parsing value - unexpected '{'; expected end "
         "of input at line 1 column 4"},
        {"empty json", "json", "",
         "parsing devices file: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal at line 1 column 1"},
        {"two yaml documents", "yaml", "device: []\n---\ngroup: []\n",
         "parsing devices file: deserializing from YAML containing more than one document is "
         "not supported"},
        {"yaml syntax", "yml", "device: [\n",
         "parsing devices file: end of sequence flow not found at line 2 column 1"},
        {"toml syntax", "toml", "[defaults\nport = 1\n",
         "parsing devices file: Error while parsing table header: expected ']', saw '\\n' at line "
         "1 column 10"},
        {"toml redefined key", "toml", "[defaults]\nport = 1\nport = 2\n",
         "parsing devices file: Error while parsing key-value pair: cannot redefine existing "
         "integer 'port' at line 3 column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load(c.extension, c.text);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, ConfigError::Kind::parse);
        EXPECT_EQ(loaded.error().message(), c.message);
    }
}

// Each case nests 100,000 levels in one reader's nesting form. The exceptions are 2,000 indented
// blocks for YAML and 200 inline tables for TOML, and each must come back as a parse error.
TEST_F(LoadConfigFile, DeepNestingIsRefusedByEveryReader) {
    constexpr std::size_t k_depth = 100'000;
    // Builds `a.a.a...a` by filling every even index of a dot string with `a` and dropping the
    // trailing dot. For depth 3 this goes `......` to `a.a.a.` to `a.a.a`.
    std::string dotted_key(2 * k_depth, '.');
    for (std::size_t i = 0; i < k_depth; ++i) {
        dotted_key[2 * i] = 'a';
    }
    dotted_key.pop_back();
    struct {
        const char* name;
        const char* extension;
        std::string text;
    } cases[] = {
        {"json arrays", "json", std::string(k_depth, '[') + std::string(k_depth, ']')},
        {"json objects", "json",
         [] {
             std::string text;
             for (std::size_t i = 0; i < k_depth; ++i) {
                 text += "{\"a\":";
             }
             return text + "1" + std::string(k_depth, '}');
         }()},
        {"yaml flow", "yaml", std::string(k_depth, '[') + std::string(k_depth, ']')},
        {"yaml blocks", "yaml",
         [] {
             std::string text;
             // Each line indents one space more than the one before, so every key opens a block
             // one level deeper.
             for (std::size_t i = 0; i < 2000; ++i) {
                 text += std::string(i, ' ') + "a:\n";
             }
             return text;
         }()},
        {"toml dotted key", "toml", dotted_key + " = 1\n"},
        {"toml table header", "toml", "[" + dotted_key + "]\n"},
        {"toml dotted keys in inline tables", "toml",
         [] {
             // Mixes two nesting forms, inline tables and dotted keys, in one value.
             std::string text = "a = ";
             for (std::size_t i = 0; i < 200; ++i) {
                 text += "{ b.c.d = ";
             }
             return text + "1" + std::string(200, '}') + "\n";
         }()},
        {"toml arrays", "toml", "a = " + std::string(k_depth, '[') + std::string(k_depth, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load(c.extension, c.text);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, ConfigError::Kind::parse);
        EXPECT_TRUE(loaded.error().message().starts_with("parsing devices file: "));
    }
    // Our own limit words it the same in each reader that needs one.
    std::string balanced = std::string(k_depth, '[') + std::string(k_depth, ']');
    // JSON and YAML must fail at the same column of the same bracket string. For TOML only the
    // prefix is compared, which leaves its column open.
    EXPECT_EQ(load_error("json", balanced),
              "parsing devices file: recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(load_error("yaml", balanced),
              "parsing devices file: recursion limit exceeded at line 1 column 129");
    EXPECT_TRUE(
        load_error("toml", dotted_key + " = 1\n")
            .starts_with("parsing devices file: recursion limit exceeded at line 1 column "));
}

// The document is meant to pass the depth guard, so the expected error is the schema's. Comparing
// the first 46 characters, exactly the length of the expected text, keeps the rest of that message
// out of the check.
TEST_F(LoadConfigFile, ModestDottedKeysAndFloatsAreNotMistakenForDeepNesting) {
    // Dots in strings, comments, floats and times do not count; a key of a few parts is fine.
    std::string floats = "x = [";
    for (int i = 0; i < 500; ++i) {
        floats += "1.5, ";
    }
    floats += "2.5]\n";
    std::string text = "# a.b.c.d.e.f.g\n" + floats +
                       "s = \"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z\"\n"
                       "t = 07:32:00.999\n"
                       "p.q.r.s = 1\n";
    // Accepted by the guard, then refused by the schema for its unknown key `x`.
    EXPECT_EQ(load_error("toml", text).substr(0, 46),
              "parsing devices file: unknown field `x`, expec");
}

// The same two devices and one group, written in each format, must resolve identically, including
// values taken from the defaults.
TEST_F(LoadConfigFile, EveryFormatLoadsTheSameConfiguration) {
    const char* toml = R"(
[defaults]
username = "admin"
password = "secret"
cold_backoff_secs = 0
disabled_fields = ["title"]

[[device]]
id = "room-1"
host = "10.0.0.1"
port = 2222
eager = true

[[device]]
id = "room-2"
host = "10.0.0.2"
disabled_fields = []

[[group]]
id = "all"
devices = ["room-1", "room-2"]
barrier = "fail_batch"
)";
    // The JSON source names its lists `devices` and `groups`, where TOML and YAML use `device` and
    // `group`. It is still expected to give the same result.
    const char* json = R"({
  "defaults": {"username": "admin", "password": "secret", "cold_backoff_secs": 0,
               "disabled_fields": ["title"]},
  "devices": [
    {"id": "room-1", "host": "10.0.0.1", "port": 2222, "eager": true},
    {"id": "room-2", "host": "10.0.0.2", "disabled_fields": []}
  ],
  "groups": [{"id": "all", "devices": ["room-1", "room-2"], "barrier": "fail_batch"}]
})";
    // The second host is quoted while the first is not; both must come out as plain strings.
    const char* yaml = R"(
defaults:
  username: admin
  password: secret
  cold_backoff_secs: 0
  disabled_fields: [title]
device:
  - id: room-1
    host: 10.0.0.1
    port: 2222
    eager: true
  - id: room-2
    host: "10.0.0.2"
    disabled_fields: []
group:
  - id: all
    devices:
      - room-1
      - room-2
    barrier: fail_batch
)";
    struct {
        const char* extension;
        const char* text;
    } sources[] = {{"toml", toml}, {"json", json}, {"yaml", yaml}, {"yml", yaml}};
    for (const auto& source : sources) {
        SCOPED_TRACE(source.extension);
        auto loaded = load(source.extension, source.text);
        ASSERT_TRUE(loaded) << loaded.error().message();
        ASSERT_EQ(loaded->devices.size(), 2U);
        const DeviceConfig& first = loaded->devices[0];
        const DeviceConfig& second = loaded->devices[1];
        EXPECT_EQ(first.id, "room-1");
        EXPECT_EQ(first.host, "10.0.0.1");
        EXPECT_EQ(first.port, 2222);
        // Neither device sets a username, so both take the one from the defaults.
        EXPECT_EQ(first.username, "admin");
        EXPECT_EQ(first.password.reveal(), "secret");
        EXPECT_TRUE(first.eager);
        // A zero `cold_backoff_secs` in the defaults resolves to no backoff at all.
        EXPECT_EQ(first.cold_backoff, std::nullopt);
        // `title` comes back as `TITLE`, so names are upper-cased on resolution. room-2's empty
        // list replaces the default list instead of inheriting it.
        EXPECT_EQ(first.disabled_fields, std::vector<std::string>{"TITLE"});
        EXPECT_EQ(second.id, "room-2");
        // room-2 sets no port and the defaults set none, so 22023 is the value resolution fills
        // in.
        EXPECT_EQ(second.port, 22023);
        EXPECT_FALSE(second.eager);
        EXPECT_TRUE(second.disabled_fields.empty());
        ASSERT_EQ(loaded->groups.size(), 1U);
        EXPECT_EQ(loaded->groups[0].id, "all");
        EXPECT_EQ(loaded->groups[0].members, (std::vector<std::string>{"room-1", "room-2"}));
    }
}

}  // namespace
}  // namespace kestravo_core::config
