// Wide text to the system's code page.
#include <gtest/gtest.h>

#include <string>

#include "platform/ansi.h"

using namespace quenby::platform;

namespace {

// The first call, with no buffer, returns the number of bytes needed. The second call must write
// exactly that many. Because the count comes from size(), no terminating zero is converted or
// counted.
std::string convert(const std::u16string& text, int units) {
    const int need = wide_char_to_multi_byte(CP_ACP, text.c_str(), units, nullptr, 0);
    std::string out(static_cast<size_t>(need), '\0');
    EXPECT_EQ(wide_char_to_multi_byte(CP_ACP, text.c_str(), units, out.data(), need), need);
    return out;
}

TEST(Ansi, Conversions) {
    struct Case {
        std::u16string text;
        std::string expected;
    } cases[] = {
        {u"Speakers", "Speakers"},
        {u"Mikrofon (Gerät)", "Mikrofon (Ger\xC3\xA4t)"},
        {u"\U0001F3A7 Headset", "\xF0\x9F\x8E\xA7 Headset"},
        {std::u16string(1, u'\xD800') + u"x", "\xEF\xBF\xBDx"},  // unpaired surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert(c.text, static_cast<int>(c.text.size())), c.expected);
    }
    // -1 counts the terminating zero.
    EXPECT_EQ(wide_char_to_multi_byte(CP_ACP, u"ab", -1, nullptr, 0), 3);
}

TEST(Ansi, TooSmallAnOutputFails) {
    char out[4] = {'x', 'x', 'x', 'x'};
    // The converted text is longer than the 4-byte buffer, so the call fails with 0 instead of
    // writing part of it.
    EXPECT_EQ(wide_char_to_multi_byte(CP_ACP, u"Gerät", 5, out, 4), 0);
    // Code page 1252 is refused as well.
    EXPECT_EQ(wide_char_to_multi_byte(1252, u"a", 1, out, 4), 0) << "only the system code page";
    // Counts UTF-16 units up to the terminator.
    EXPECT_EQ(wide_length(u"Gerät"), 5u);
}

}  // namespace
