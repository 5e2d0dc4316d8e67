// Where the file dialogs open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/shell.h"

namespace quenby {

// The user's Documents folder when there is one, else the home folder; a save dialog proposes
// its file name inside that folder. Empty when neither folder is known: the dialog's own choice.
std::string file_dialog_start(const FileDialog& dialog, const std::optional<std::filesystem::path>& documents,
                              const std::optional<std::filesystem::path>& home);

// The same for this user: the Documents folder of the user-dirs settings and $HOME, each only
// when it is an existing folder.
std::string file_dialog_start(const FileDialog& dialog);

}  // namespace quenby
