#pragma once

#include "config/load_config_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestravo_core::config::testing {

/// A fresh directory for configuration files, removed with the fixture.
class TempConfigDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestravo-config-XXXXXX");
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    /// Writes `contents` to `name` in the directory and returns its path.
    std::string write(std::string_view name, std::string_view contents) const {
        std::filesystem::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        return path.string();
    }

    /// Writes the text as `devices.<extension>` and loads it.
    std::expected<ResolvedConfig, ConfigError> load(std::string_view extension,
                                                    std::string_view text) const {
        return load_config_file(write("devices." + std::string(extension), text));
    }

    /// The error message of loading the text, or "" when it loads.
    std::string load_error(std::string_view extension, std::string_view text) const {
        auto loaded = load(extension, text);
        return loaded ? std::string() : loaded.error().message();
    }

    std::filesystem::path dir_;
};

}  // namespace kestravo_core::config::testing
