// A fresh temporary folder per test (also TMPDIR, where installers are written) and key pairs
// and signatures made with the minisign tool.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quenby::test {

namespace fs = std::filesystem;

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        saved_tmpdir_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenby-update-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "tmp");
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    }

    void TearDown() override {
        if (saved_tmpdir_) {
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    const fs::path& root() const { return root_; }
    // Where installers land: everything under the test's own TMPDIR.
    std::vector<fs::path> temp_entries() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(root_ / "tmp")) found.push_back(entry.path());
        return found;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // Runs the minisign tool with `args`; true when it exited with 0.
    static bool minisign(const std::vector<std::string>& args) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv{const_cast<char*>(QUENBY_MINISIGN_TOOL)};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "r", stdin);
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    struct KeyPair {
        fs::path public_file;
        fs::path secret_file;
        std::string public_text() const { return read(public_file); }
    };

    // A new key pair without a password under the test's folder.
    KeyPair make_key(const std::string& name) const {
        KeyPair key{root_ / (name + ".pub"), root_ / (name + ".key")};
        EXPECT_TRUE(minisign({"-G", "-W", "-p", key.public_file, "-s", key.secret_file}));
        return key;
    }

    // Signs `data` (written to a file) and answers the signature file's text.
    std::string sign(const KeyPair& key, const std::string& data, bool legacy,
                     const std::string& trusted_comment = "timestamp:1 file:installer") const {
        const fs::path file = root_ / "signed-data";
        const fs::path signature = root_ / "signed-data.minisig";
        write(file, data);
        fs::remove(signature);
        std::vector<std::string> args{"-S", "-s", key.secret_file, "-m", file, "-x", signature, "-t", trusted_comment};
        if (legacy) args.push_back("-l");
        EXPECT_TRUE(minisign(args));
        return read(signature);
    }

    // minisign's own verdict, to show that a case the tests refuse is refused by the tool too.
    bool tool_accepts(const KeyPair& key, const std::string& data, const std::string& signature_text) const {
        const fs::path file = root_ / "checked-data";
        const fs::path signature = root_ / "checked-data.minisig";
        write(file, data);
        write(signature, signature_text);
        return minisign({"-V", "-q", "-p", key.public_file, "-m", file, "-x", signature});
    }

private:
    fs::path root_;
    std::optional<std::string> saved_tmpdir_;
};

}  // namespace quenby::test
