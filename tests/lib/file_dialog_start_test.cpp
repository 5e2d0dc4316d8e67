/*
 * Checks where a file dialog opens. The first test drives the form that is handed a documents
 * folder and a home folder. It tries the documents folder first, then home, then no folder at all,
 * and a save with a proposed name ends in that name. The second test drives the form that finds
 * the user's own folders from HOME, XDG_CONFIG_HOME and the user-dirs file. It shows that a folder
 * named there counts only once it exists on disk, and that the environment is read again at each
 * call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "lib/file_dialog_start.h"

namespace quenby {
namespace {

namespace fs = std::filesystem;

// The only part of a save dialog that varies is its proposed name, so the cases differ only in
// kind, name and the folders given.
FileDialog save(std::string name) { return FileDialog{FileDialog::Kind::save, "Export", std::move(name), "Backup", {"json"}}; }
// An open dialog proposes no name, so its result is always a folder or an empty string.
FileDialog open() { return FileDialog{FileDialog::Kind::open, "Import", "", "Backup", {"json"}}; }

TEST(FileDialogStart, OpensInDocumentsElseHome) {
    const std::optional<fs::path> documents = fs::path("/home/ann/Documents");
    const std::optional<fs::path> home = fs::path("/home/ann");
    struct Case {
        const char* what;
        FileDialog dialog;
        std::optional<fs::path> documents, home;
        std::string expected;
    };
    // With neither folder the result is relative: the bare name for a save and an empty string for
    // an open. A save with an empty name gives the folder alone, just as an open does.
    const Case cases[] = {
        {"save in Documents", save("quenby-backup.json"), documents, home, "/home/ann/Documents/quenby-backup.json"},
        {"save at home without Documents", save("quenby-backup.json"), std::nullopt, home, "/home/ann/quenby-backup.json"},
        {"save without any folder", save("quenby-backup.json"), std::nullopt, std::nullopt, "quenby-backup.json"},
        {"save without a proposed name", save(""), documents, home, "/home/ann/Documents"},
        {"open in Documents", open(), documents, home, "/home/ann/Documents"},
        {"open at home without Documents", open(), std::nullopt, home, "/home/ann"},
        {"open without any folder", open(), std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_dialog_start(c.dialog, c.documents, c.home), c.expected) << c.what;
    }
}

// The user's own folders: only ones that exist on disk are offered.
TEST(FileDialogStart, TakesOnlyExistingFoldersOfTheUser) {
    // The process id keeps parallel runs apart. The root is removed first so that leftovers from
    // an earlier run cannot count as existing folders.
    const fs::path root = fs::temp_directory_path() / ("quenby-dialog-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "config");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // The user-dirs entry names the documents folder relative to $HOME. HOME now points at the
    // scratch root, so the documents folder resolves to root/Papers.
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";

    // Papers does not exist yet, so the start falls back to home, which is the root itself.
    EXPECT_EQ(file_dialog_start(open()), root.string()) << "Documents named but not there";
    fs::create_directories(root / "Papers");
    EXPECT_EQ(file_dialog_start(save("quenby-backup.json")), (root / "Papers" / "quenby-backup.json").string());
    fs::remove_all(root);
    // With the root gone, neither home nor documents exists, so an open gets an empty string and a
    // save gets the bare name.
    EXPECT_EQ(file_dialog_start(open()), "") << "no folder at all";
    EXPECT_EQ(file_dialog_start(save("quenby-backup.json")), "quenby-backup.json");
}

}  // namespace
}  // namespace quenby
