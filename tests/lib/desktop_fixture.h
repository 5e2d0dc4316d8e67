// A fresh user for every test: HOME, the data folder and the configuration folder (which holds
// the HKEY_CURRENT_USER store, mimeapps.list and the autostart entry) in a new temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store_fixture.h"

namespace quenby::test {

// Builds on StoreTest's root(): SetUp points XDG_CONFIG_HOME and HOME inside it, and TearDown
// restores what remember_env saved before calling the base TearDown.
class DesktopTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Saved before it is overwritten, so TearDown can put it back or unset it.
        remember_env("XDG_CONFIG_HOME");
        ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
        ::setenv("HOME", (root() / "home").c_str(), 1);
        // Only home is made here; config appears when write() creates a file's parent folders.
        fs::create_directories(root() / "home");
    }
    void TearDown() override {
        // A variable that was unset before the test is unset again rather than left empty.
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        StoreTest::TearDown();
    }

    fs::path config() const { return root() / "config"; }
    fs::path registry_file() const { return config() / "org.quenby.softphone" / "hkcu-registry.json"; }
    fs::path autostart_file() const { return config() / "autostart" / "org.quenby.softphone.desktop"; }
    // Lives under the data folder, not under config() like the other files.
    fs::path links_desktop_file() const {
        return root() / "data" / "applications" / "org.quenby.softphone-links.desktop";
    }
    fs::path mimeapps_file() const { return config() / "mimeapps.list"; }

    // Parent folders are created first; trunc replaces any earlier text, and binary keeps the
    // bytes unchanged.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // The running test binary, read through the Linux /proc link.
    static std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

private:
    void remember_env(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // nullopt records that the variable was not set at all.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quenby::test
