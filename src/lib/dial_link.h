// Dial links from the command line: "tel", "callto", "sip" and "sips".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenby {

// The ASCII digits and "+", "*", "#" of `text`, in order; everything else dropped.
std::string filter_dial_number(std::string_view text);

// The dial target a link names, or nothing: for "tel" and "callto" the filtered number before
// the first ";", for "sip" and "sips" the address before the first ";" or "?" when it is at
// most 128 characters of ASCII letters, digits and "@.-_+:*#". The scheme is matched in any
// case, leading "/" after the colon are skipped and percent escapes are decoded first.
std::optional<std::string> parse_dial_link(std::string_view argument);

}  // namespace quenby
