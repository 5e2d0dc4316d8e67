/*
 * Orders codec ids for the engine's start: each id's name, the text before its first "/", is
 * ranked by its place in kPreferred, and every other name shares the last rank. start_codec_order
 * keeps only enabled codecs and sorts stably, so codecs of equal rank, all unlisted ones included,
 * stay in the engine's order.
 */
#include "lib/codec_order.h"

#include <algorithm>
#include <array>

namespace quenby {

namespace {
constexpr std::array<std::string_view, 4> kPreferred = {"opus", "G722", "PCMU", "PCMA"};
}

std::string_view codec_name(std::string_view id) { return id.substr(0, id.find('/')); }

int codec_preference_rank(std::string_view id) {
    const std::string_view name = codec_name(id);
    for (std::size_t i = 0; i < kPreferred.size(); ++i) {
        if (kPreferred[i] == name) return static_cast<int>(i);
    }
    return static_cast<int>(kPreferred.size());
}

bool compare_codec_preference(std::string_view first, std::string_view second) {
    return codec_preference_rank(first) < codec_preference_rank(second);
}

std::vector<std::string> start_codec_order(const std::vector<sip::CodecInfo>& codecs) {
    std::vector<std::string> ids;
    for (const auto& codec : codecs) {
        if (codec.enabled) ids.push_back(codec.id);
    }
    std::stable_sort(ids.begin(), ids.end(),
                     [](const std::string& a, const std::string& b) { return compare_codec_preference(a, b); });
    return ids;
}

}  // namespace quenby
