// The body of the command ringtone_pick: an open dialog for one WAV file.
#pragma once

#include "store/json_text.h"

namespace quenby {
class Shell;
}

namespace quenby::update {

// Asks the shell's open dialog ("Choose a ringtone", filter "WAV audio" with extension "wav")
// and answers the chosen file's absolute path as text (bytes that are not UTF-8 replaced by
// U+FFFD), or null when nothing usable was chosen. Never fails; opens and stores nothing.
// Waits for the user, so it runs on a pool thread.
store::Json run_ringtone_pick(Shell& shell);

}  // namespace quenby::update
