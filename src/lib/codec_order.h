// The codec order the engine gets at start: opus, G722, PCMU, PCMA, then the others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sip/pjsip/sip_engine.h"

namespace quenby {

// The name of a codec id ("opus/48000/2" gives "opus"): the text before the first "/".
std::string_view codec_name(std::string_view id);

// 0 to 3 for "opus", "G722", "PCMU", "PCMA" (exact, case included), 4 for every other name.
int codec_preference_rank(std::string_view id);

// True when the first id ranks before the second.
bool compare_codec_preference(std::string_view first, std::string_view second);

// The ids of the enabled codecs, in the engine's order, stably sorted by preference.
std::vector<std::string> start_codec_order(const std::vector<sip::CodecInfo>& codecs);

}  // namespace quenby
