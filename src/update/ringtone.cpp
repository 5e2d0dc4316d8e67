#include "update/ringtone.h"

#include <optional>
#include <string>

#include "common/utf8.h"
#include "lib/shell.h"
#include "update/updater.h"

namespace quenby::update {

store::Json run_ringtone_pick(Shell& shell) {
    FileDialog dialog;
    dialog.kind = FileDialog::Kind::open;
    dialog.title = std::string(kRingtoneDialogTitle);
    dialog.filter_name = std::string(kRingtoneFilterName);
    dialog.filter_extensions = {std::string(kRingtoneFilterExtension)};

    const std::optional<std::string> chosen = shell.pick_file(dialog);
    // Cancelled, or an answer that names no file in the file system.
    if (!chosen || chosen->empty() || chosen->front() != '/') return store::Json(nullptr);
    return store::Json(utf8::sanitize(*chosen));
}

}  // namespace quenby::update
