/*
 * Picks the folder a file dialog opens in: the user's Documents folder, else the home folder, each
 * kept only when it is an absolute path to an existing directory. A save dialog gets its proposed
 * file name joined to that folder; for example, Documents "/home/a/Documents" and name
 * "calls.json" give "/home/a/Documents/calls.json", while an open dialog gets "/home/a/Documents".
 */
#include "lib/file_dialog_start.h"

#include <cstdlib>
#include <system_error>

#include "platform/xdg_dirs.h"

namespace quenby {

namespace {

std::optional<std::filesystem::path> existing_folder(const std::optional<std::filesystem::path>& folder) {
    // The error_code form keeps is_directory from throwing; an unreadable path counts as no
    // folder.
    std::error_code ec;
    if (!folder || folder->empty() || !folder->is_absolute() || !std::filesystem::is_directory(*folder, ec)) return std::nullopt;
    return folder;
}

}  // namespace

std::string file_dialog_start(const FileDialog& dialog, const std::optional<std::filesystem::path>& documents,
                              const std::optional<std::filesystem::path>& home) {
    const std::optional<std::filesystem::path>& folder = documents ? documents : home;
    // With neither folder known, a save dialog starts at its bare proposed name and an open dialog
    // at the empty text.
    if (!folder) return dialog.kind == FileDialog::Kind::save ? dialog.proposed_name : std::string();
    if (dialog.kind == FileDialog::Kind::save && !dialog.proposed_name.empty()) {
        return (*folder / dialog.proposed_name).string();
    }
    return folder->string();
}

std::string file_dialog_start(const FileDialog& dialog) {
    const char* home = std::getenv("HOME");
    return file_dialog_start(dialog, existing_folder(platform::documents_dir()),
                             existing_folder(home ? std::optional<std::filesystem::path>(home) : std::nullopt));
}

}  // namespace quenby
