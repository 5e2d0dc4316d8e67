// The data folder and the whole-file primitives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/settings.h"

#include "store/data_files.h"
#include "store_fixture.h"

namespace store = quenby::store;
using quenby::test::StoreTest;
namespace fs = std::filesystem;

namespace {

// Uses only the StoreTest helpers; each test sets up its own data folder state.
class DataFiles : public StoreTest {};

// Masks off the file type so only permission bits remain, to compare with octal values such as
// 0700.
mode_t mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The parents of XDG_DATA_HOME are missing, and forming a path creates the whole chain, each
// folder mode 0700, with no file inside.
TEST_F(DataFiles, FormingAPathCreatesTheFolderWithItsParentsAndNoFile) {
    ::setenv("XDG_DATA_HOME", (root() / "deep" / "er" / "data").c_str(), 1);
    const auto path = store::data_file_path(store::kSettingsFile);
    ASSERT_TRUE(path.ok()) << path.error();
    const fs::path folder = root() / "deep" / "er" / "data" / "org.quenby.softphone";
    EXPECT_EQ(*path, folder / "settings.json");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(mode_of(folder), 0700u);  // user data stays private
    EXPECT_EQ(mode_of(root() / "deep"), 0700u);
    // An existing folder is no failure.
    EXPECT_TRUE(store::data_file_path(store::kSettingsFile).ok());
}

TEST_F(DataFiles, WithoutAnAbsoluteXdgDataHomeTheFolderIsUnderHome) {
    // An empty or relative XDG_DATA_HOME is ignored, and the folder falls back to
    // HOME/.local/share.
    for (const char* xdg : {"", "relative/data"}) {
        ::setenv("XDG_DATA_HOME", xdg, 1);
        ::setenv("HOME", (root() / "home").c_str(), 1);
        const auto path = store::data_file_path("x.json");
        ASSERT_TRUE(path.ok()) << path.error();
        EXPECT_EQ(*path, root() / "home" / ".local" / "share" / "org.quenby.softphone" / "x.json") << xdg;
    }
}

TEST_F(DataFiles, AFolderThatCannotBeMadeGivesTheSystemsText) {
    // The error is the bare system text, and remove_data_file forms the same path first, so it
    // fails the same way.
    block_data_folder();
    const auto path = store::data_file_path(store::kSettingsFile);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), "Not a directory");
    const auto removed = store::remove_data_file(store::kCallLogFile);
    EXPECT_EQ(removed.error(), "Not a directory");

    // A file in the middle of XDG_DATA_HOME itself.
    ::setenv("XDG_DATA_HOME", (folder() / "below").c_str(), 1);
    EXPECT_EQ(store::data_file_path(store::kSettingsFile).error(), "Not a directory");
}

TEST_F(DataFiles, WriteReplacesTheWholeFileAndLeavesNothingElse) {
    // Each write replaces the whole content, so a shorter write leaves nothing of the longer one,
    // and an empty write gives an empty file.
    const fs::path path = *store::data_file_path("a.json");
    ASSERT_TRUE(store::write_data_file(path, "a much longer first content").ok());
    ASSERT_TRUE(store::write_data_file(path, "short").ok());
    EXPECT_EQ(read(path), "short");
    ASSERT_TRUE(store::write_data_file(path, "").ok());
    EXPECT_EQ(read(path), "");
    // Only the target remains, with no temporary files left.
    EXPECT_EQ(names(), std::set<std::string>{"a.json"});
}

TEST_F(DataFiles, WriteKeepsThePermissionsOfTheFileItReplaces) {
    const fs::path path = *store::data_file_path("a.json");
    ASSERT_TRUE(store::write_data_file(path, "one").ok());
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The rewrite keeps mode 0640 rather than applying the default mode of a new file.
    ASSERT_TRUE(store::write_data_file(path, "two").ok());
    EXPECT_EQ(mode_of(path), 0640u);
}

TEST_F(DataFiles, WriteThroughASymbolicLinkReplacesItsTarget) {
    const fs::path target = root() / "elsewhere.json";
    std::ofstream(target) << "old";
    const fs::path link = *store::data_file_path("a.json");
    fs::create_symlink(target, link);
    // The link stays a link, and the new content lands in its target outside the data folder.
    ASSERT_TRUE(store::write_data_file(link, "new").ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(target), "new");
}

TEST_F(DataFiles, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
    const fs::path path = *store::data_file_path("a.json");
    ASSERT_TRUE(store::write_data_file(path, "old content").ok());

    // The file-size limit makes the write itself fail half-way, even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    // The soft file-size limit is set to 4096 bytes, so writing 10,000 bytes fails part way;
    // SIGXFSZ is ignored above, so the write returns "File too large" instead of killing the test.
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto written = store::write_data_file(path, std::string(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);

    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "File too large");
    EXPECT_EQ(read(path), "old content");
    EXPECT_EQ(names(), std::set<std::string>{"a.json"});
}

TEST_F(DataFiles, WriteFailuresGiveTheSystemsText) {
    const fs::path folder_path = *store::data_file_path("x");
    // A folder at the file's path gives "Is a directory", and a missing parent gives "No such file
    // or directory", both as bare system texts.
    fs::create_directory(folder_path.parent_path() / "dir.json");
    EXPECT_EQ(store::write_data_file(folder_path.parent_path() / "dir.json", "x").error(), "Is a directory");
    EXPECT_EQ(store::write_data_file(root() / "missing" / "a.json", "x").error(), "No such file or directory");
    EXPECT_EQ(names(), std::set<std::string>{"dir.json"});
}

TEST_F(DataFiles, RemovingAMissingFileSucceedsAndOtherFailuresAreReported) {
    // Removing a missing file is success; removing a directory in a file's place reports the
    // system text.
    EXPECT_TRUE(store::remove_data_file(store::kLegacyAccountFile).ok());
    plant(store::kCallLogFile, "[]");
    EXPECT_TRUE(store::remove_data_file(store::kCallLogFile).ok());
    EXPECT_FALSE(contents(store::kCallLogFile));
    fs::create_directory(file(store::kCallLogFile));
    EXPECT_EQ(store::remove_data_file(store::kCallLogFile).error(), "Is a directory");
}

TEST_F(DataFiles, ReadTellsMissingFromUnreadable) {
    const fs::path path = *store::data_file_path("a.json");
    // The read tells a missing file, a read file, a directory or FIFO (NotRegular) and an open
    // failure (Unreadable) apart.
    EXPECT_EQ(store::read_data_file(path).state, store::FileState::Missing);
    plant("a.json", "text");
    const auto read_back = store::read_data_file(path);
    EXPECT_EQ(read_back.state, store::FileState::Read);
    EXPECT_EQ(read_back.text, "text");
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(store::read_data_file(path).state, store::FileState::NotRegular);
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(store::read_data_file(path).state, store::FileState::NotRegular);  // and does not block
    fs::remove(path);

    // A regular file that cannot be opened for want of a descriptor.
    plant("a.json", "text");
    // open returns the lowest free descriptor, so every number below free_fd is in use. A soft
    // limit equal to it, say 5, allows only 0 to 4, so the next open fails with "Too many open
    // files".
    const int free_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(free_fd, 0);
    ::close(free_fd);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit none = old_limit;
    none.rlim_cur = static_cast<rlim_t>(free_fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto failed = store::read_data_file(path);
    // Restored before the checks so the rest of the run can open files again.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    EXPECT_EQ(failed.state, store::FileState::Unreadable);
    EXPECT_EQ(failed.error, "Too many open files");
}

// The id of a process that has ended.
pid_t ended_process() {
    // The child exits at once and the parent reaps it, so the returned id names a process that has
    // ended.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    EXPECT_GT(child, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return child;
}

// A save removes the temporary files that a process killed before its rename left for that
// file, and nothing else.
TEST_F(DataFiles, ASaveRemovesTheLeftoversOfItsOwnFileOnly) {
    const std::string dead = std::to_string(ended_process());
    const std::string self = std::to_string(::getpid());
    // A paused child whose id stands for a live process until it is killed at the end.
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(sleeper, 0);
    const std::string alive = std::to_string(sleeper);

    plant("settings.json", "{}");
    // Leftovers follow .settings.json.tmp-<id>-<n> with an ended id, or this process's own id with
    // a counter this process has not reached.
    const std::set<std::string> leftovers = {
        ".settings.json.tmp-" + dead + "-0",
        ".settings.json.tmp-" + dead + "-17",
        ".settings.json.tmp-" + self + "-4000000000",  // an earlier process with this process's id
    };
    // Kept names have a live id, belong to another file, add a suffix, have a non-numeric id, lack
    // the leading dot, or are set-aside copies.
    const std::set<std::string> kept = {
        ".settings.json.tmp-" + alive + "-0",  // its process may still rename it
        ".accounts.json.tmp-" + dead + "-0",   // another file's
        ".account.json.tmp-" + dead + "-0",
        ".settings.json.tmp-" + dead + "-0.bak",
        ".settings.json.tmp-x-0",
        "settings.json.tmp-" + dead + "-0",
        ".settings.json.unreadable-20260101T000000Z",
    };
    for (const std::string& name : leftovers) plant(name, "part");
    for (const std::string& name : kept) plant(name, "kept");

    // Saving the settings file triggers the cleanup of its leftovers.
    ASSERT_TRUE(store::save_settings(store::Settings{}).ok());
    std::set<std::string> expected = kept;
    expected.insert("settings.json");
    EXPECT_EQ(names(), expected);
    // Kept files are untouched, not merely present.
    for (const std::string& name : kept) EXPECT_EQ(contents(name), "kept") << name;

    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

// Removing leftovers never takes the temporary file of a write of the same file that runs at
// the same time in this process.
TEST_F(DataFiles, ConcurrentWritesOfOneFileAllSucceed) {
    const fs::path path = *store::data_file_path("a.json");
    // Six threads with 60 writes each make 360 overlapping writes of one file, none of which may
    // fail.
    constexpr int kThreads = 6;
    constexpr int kEach = 60;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (!store::write_data_file(path, std::to_string(t)).ok()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each write's temporary file is gone once all threads finish.
    EXPECT_EQ(names(), std::set<std::string>{"a.json"});
}

TEST_F(DataFiles, SettingAsideKeepsEveryUnreadableCopy) {
    const fs::path path = *store::data_file_path(store::kMessagesFile);
    plant(store::kMessagesFile, "first");
    // Each set-aside moves the file to its own new name, so the second call does not overwrite the
    // first copy.
    ASSERT_TRUE(store::set_aside_unreadable(path).ok());
    plant(store::kMessagesFile, "second");
    ASSERT_TRUE(store::set_aside_unreadable(path).ok());
    EXPECT_FALSE(contents(store::kMessagesFile));
    const auto aside = set_aside(store::kMessagesFile);
    ASSERT_EQ(aside.size(), 2u);
    std::set<std::string> kept;
    // Both copies keep their own content, one "first" and one "second".
    for (const std::string& name : aside) kept.insert(*contents(name));
    EXPECT_EQ(kept, (std::set<std::string>{"first", "second"}));
}

}  // namespace
