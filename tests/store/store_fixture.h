// A fresh data folder for every test: XDG_DATA_HOME points into a new temporary folder, and
// helpers read and plant files in the application's data folder byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_config.h"

namespace quenby::test {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenby-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        remember("XDG_DATA_HOME");
        remember("HOME");
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    const fs::path& root() const { return root_; }
    fs::path folder() const { return root_ / "data" / config::kAppIdentifier; }
    fs::path file(std::string_view name) const { return folder() / name; }

    // Writes a file of the data folder exactly as given, creating the folder.
    void plant(std::string_view name, std::string_view text) const {
        fs::create_directories(folder());
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good());
    }

    // The bytes of a file of the data folder, or nullopt when it does not exist.
    std::optional<std::string> contents(std::string_view name) const { return read(file(name)); }

    static std::optional<std::string> read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The names in the data folder (hidden ones included).
    std::set<std::string> names() const {
        std::set<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder(), ec)) found.insert(entry.path().filename());
        return found;
    }

    // The names that a save set aside as unreadable for `name`.
    std::set<std::string> set_aside(std::string_view name) const {
        std::set<std::string> found;
        const std::string prefix = std::string(name) + ".unreadable-";
        for (const std::string& entry : names()) {
            if (entry.starts_with(prefix)) found.insert(entry);
        }
        return found;
    }

    // Makes the data folder impossible to form: a regular file stands where it should be.
    // Permission bits do not stop root, but no one can make a folder inside a file.
    void block_data_folder() const {
        fs::remove_all(folder());
        fs::create_directories(folder().parent_path());
        std::ofstream(folder()) << "not a folder";
        ASSERT_TRUE(fs::is_regular_file(folder()));
    }

private:
    void remember(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace quenby::test
