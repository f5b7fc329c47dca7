// Passwords from an environment variable or a file of their own, and paths relative to the
// configuration file.
#include "temp_config_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace kestravo_core::config {
namespace {

// Adds to TempConfigDir the cleanup of the test variable and two helpers. The fixture's load
// writes the configuration into dir_, and relative password_file and known_hosts paths resolve
// against that folder, as the expected paths below show.
class PasswordSource : public testing::TempConfigDir {
protected:
    // Unsets the variable before the base teardown runs, so a value set by one test never reaches
    // the next, even when an assertion ended that test early.
    void TearDown() override {
        ::unsetenv("KESTRAVO_TEST_PASSWORD");
        TempConfigDir::TearDown();
    }

    // Writes the file first and then sets its mode, because the loader judges the permission bits.
    // A failed chmod is recorded, but the path is still returned so the test goes on.
    std::string private_file(std::string_view name, std::string_view contents, mode_t mode) {
        std::string path = write(name, contents);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    /// The password the first device resolves to, or the error message.
    std::string password_of(std::string_view toml) {
        // Prefixing failures with "error: " lets one EXPECT_EQ compare either outcome. On success,
        // at(0) reads the first device, so the text must define at least one.
        auto loaded = load("toml", toml);
        if (!loaded) {
            return "error: " + loaded.error().message();
        }
        return std::string(loaded->devices.at(0).password.reveal());
    }
};

// Sets every required key except a password source. A test appends one source line, which lands
// inside this [[device]] table, while any [defaults] text has to come before it.
constexpr std::string_view k_device = "[[device]]\nid = \"lab\"\nhost = \"h\"\nusername = \"u\"\n";

TEST_F(PasswordSource, FromTheEnvironmentInDefaultsOrOnTheDevice) {
    ::setenv("KESTRAVO_TEST_PASSWORD", "s3cret", 1);
    EXPECT_EQ(password_of(std::string(k_device) + "password_env = \"KESTRAVO_TEST_PASSWORD\"\n"),
              "s3cret");
    EXPECT_EQ(password_of("[defaults]\npassword_env = \"KESTRAVO_TEST_PASSWORD\"\n" +
                          std::string(k_device)),
              "s3cret");
    // The device's own source wins over the one in defaults, whichever kind each is.
    EXPECT_EQ(password_of("[defaults]\npassword_env = \"KESTRAVO_TEST_PASSWORD\"\n" +
                          std::string(k_device) + "password = \"own\"\n"),
              "own");
    ::unsetenv("KESTRAVO_TEST_PASSWORD");
    // Once the variable is unset, the reference is an error naming both the device and the
    // variable; the loader does not fall back to another source.
    EXPECT_EQ(password_of(std::string(k_device) + "password_env = \"KESTRAVO_TEST_PASSWORD\"\n"),
              "error: device `lab`: `password_env` names the environment variable "
              "`KESTRAVO_TEST_PASSWORD`, which is not set");
}

// Only the first line counts. Its \n or \r\n is dropped, spaces inside and at the edges are kept,
// a missing final newline is accepted, and a lone newline gives an empty password.
TEST_F(PasswordSource, FromTheFirstLineOfAPrivateFile) {
    const struct {
        const char* contents;
        const char* password;
    } cases[] = {
        {"pw\n", "pw"},
        {"pw", "pw"},
        {"pw\r\nsecond line\n", "pw"},
        {" spaced pw \n", " spaced pw "},
        {"\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        private_file("pw.txt", c.contents, 0600);
        // Relative to the configuration file's folder, not to the working directory.
        EXPECT_EQ(password_of(std::string(k_device) + "password_file = \"pw.txt\"\n"), c.password);
    }
    // Owner read-only is accepted too, so the check concerns the group and other bits, not the
    // owner's write bit.
    private_file("pw.txt", "pw\n", 0400);
    EXPECT_EQ(password_of(std::string(k_device) + "password_file = \"pw.txt\"\n"), "pw");
}

TEST_F(PasswordSource, AFileOthersMayReadIsRefusedAsOpenSshRefusesAKey) {
    // Each mode grants group or others some access: 0640 group read, 0604 others read, 0620 group
    // write, 0666 everything.
    for (mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0620}, mode_t{0666}}) {
        SCOPED_TRACE(mode);
        const std::string path = private_file("pw.txt", "pw\n", mode);
        char shown[8];
        // %04o renders 0640 as "0640", which takes five bytes with the terminator and so fits in
        // shown.
        std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(password_of(std::string(k_device) + "password_file = \"pw.txt\"\n"),
                  "error: device `lab`: `password_file` `" + path +
                      "` is open to other users (permissions " + shown +
                      "); make it private: chmod 600 " + path);
    }
    // A character device is refused because it is not a regular file.
    EXPECT_EQ(password_of(std::string(k_device) + "password_file = \"/dev/null\"\n"),
              "error: device `lab`: `password_file` `/dev/null` is not a regular file");
    // The reported path is the resolved one under dir_, followed by the OS error text and its
    // errno number.
    const std::string missing = (dir_ / "none.txt").string();
    EXPECT_EQ(password_of(std::string(k_device) + "password_file = \"none.txt\"\n"),
              "error: device `lab`: `password_file` `" + missing +
                  "` cannot be read: No such file or directory (os error 2)");
}

TEST_F(PasswordSource, OneSourcePerRecord) {
    ::setenv("KESTRAVO_TEST_PASSWORD", "s3cret", 1);
    EXPECT_EQ(password_of(std::string(k_device) +
                          "password = \"a\"\npassword_env = \"KESTRAVO_TEST_PASSWORD\"\n"),
              "error: device `lab` sets more than one of `password`, `password_env` and "
              "`password_file`; keep one");
    // Conflicting sources in [defaults] are an error even though this device sets its own password
    // and would never use them.
    EXPECT_EQ(password_of("[defaults]\npassword_env = \"X\"\npassword_file = \"y\"\n" +
                          std::string(k_device) + "password = \"own\"\n"),
              "error: [defaults] sets more than one of `password`, `password_env` and "
              "`password_file`; keep one");
    // No source anywhere is still the missing password.
    EXPECT_EQ(password_of(k_device),
              "error: device `lab` is missing `password` (set it on the device or in [defaults])");
}

// known_hosts follows the same rule as password_file: a relative path is joined to dir_, an
// absolute one is kept as written, and device b's own value replaces the inherited one.
TEST_F(PasswordSource, RelativeKnownHostsIsTakenFromTheFilesFolder) {
    auto loaded = load("toml",
                       "[defaults]\nusername = \"u\"\npassword = \"p\"\n"
                       "known_hosts = \"keys/known_hosts\"\n"
                       "[[device]]\nid = \"a\"\nhost = \"h\"\n"
                       "[[device]]\nid = \"b\"\nhost = \"h\"\nknown_hosts = \"/etc/kh\"\n");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->devices[0].known_hosts, (dir_ / "keys/known_hosts").string());
    EXPECT_EQ(loaded->devices[1].known_hosts, "/etc/kh");
}

}  // namespace
}  // namespace kestravo_core::config
