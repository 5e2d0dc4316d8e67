/*
 * Runs parse_dial_link over a table of arguments, each case named by its own name field. tel and
 * callto links keep only their dial characters. sip and sips links keep the part before parameters
 * or headers, and are refused when it holds a blank, a non-ASCII letter or more than 128
 * characters. Other schemes, bare numbers, flags and an empty argument give no target.
 * filter_dial_number is checked on its own for which characters it keeps and in what order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/dial_link.h"

namespace quenby {
namespace {

// target is nullopt when the argument must be refused; name becomes the test's name suffix.
struct LinkCase {
    const char* name;
    std::string argument;
    std::optional<std::string> target;
};

class DialLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DialLink, GivesTheExpectedTarget) {
    // The argument is printed so that a failing case shows its input.
    EXPECT_EQ(parse_dial_link(GetParam().argument), GetParam().target) << GetParam().argument;
}

// One 'a', 126 '1's and one 'b' make 128 characters; Sip129 appends 'c' for 129, one past what is
// accepted.
const std::string k128 = "a" + std::string(126, '1') + "b";

// The generator names each test after LinkCase::name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialLink,
    ::testing::Values(
        LinkCase{"TelUpperCaseWithPunctuation", "TEL:+1 (555) 123-4567", "+15551234567"},
        LinkCase{"TelEscapedPlusAndParameter", "tel:%2B4930123;phone-context=example.com", "+4930123"},
        LinkCase{"TelLettersOnly", "tel:abc", std::nullopt},
        LinkCase{"TelStarAndHash", "tel:*21#", "*21#"},
        LinkCase{"CalltoTwoSlashes", "callto://0049 30 1234", "0049301234"},
        LinkCase{"CalltoMixedCase", "CallTo:555", "555"},
        LinkCase{"TelEscapedSemicolonEndsNumber", "tel:123%3B456", "123"},
        LinkCase{"TelBadPercentDropped", "tel:12%G34", "1234"},
        LinkCase{"TelTrailingPercent", "tel:12%", "12"},
        LinkCase{"WhiteSpaceAroundIsTrimmed", " \t\u00a0tel:42\u3000 ", "42"},
        LinkCase{"SipParameters", "sip:alice@example.com;transport=tcp", "alice@example.com"},
        LinkCase{"SipHeaders", "sip:alice@example.com?subject=hi", "alice@example.com"},
        LinkCase{"SipsDropsScheme", "sips:bob@example.com:5061", "bob@example.com:5061"},
        LinkCase{"SipUpperCaseScheme", "SIP:1001@pbx.local", "1001@pbx.local"},
        LinkCase{"SipEscapedQuestionMarkEnds", "sip:alice%3Fx@example.com", "alice"},
        LinkCase{"SipLeadingSlashes", "sip:///alice@example.com", "alice@example.com"},
        LinkCase{"SipBlank", "sip:alice smith@example.com", std::nullopt},
        LinkCase{"SipEscapedBlank", "sip:alice%20smith@example.com", std::nullopt},
        LinkCase{"SipNonAsciiLetter", "sip:j\xc3\xb6rg@example.com", std::nullopt},
        LinkCase{"SipEscapedNonAscii", "sip:j%C3%B6rg@example.com", std::nullopt},
        LinkCase{"SipInvalidUtf8Escape", "sip:a%FFb", std::nullopt},
        LinkCase{"SipBadPercentStays", "sip:100%zz@example.com", std::nullopt},
        LinkCase{"SipExactly128", "sip:" + k128, k128},
        LinkCase{"Sip129", "sip:" + k128 + "c", std::nullopt},
        LinkCase{"SipNothingAfterColon", "sip:", std::nullopt},
        LinkCase{"SipOnlyParameters", "sip:;x=1", std::nullopt},
        LinkCase{"SipAllowedPunctuation", "sip:a.b-c_d+e:f*g#h@x", "a.b-c_d+e:f*g#h@x"},
        LinkCase{"OtherScheme", "https://example.com/tel:123", std::nullopt},
        LinkCase{"MailtoScheme", "mailto:123", std::nullopt},
        LinkCase{"NoColon", "5551234", std::nullopt},
        LinkCase{"MinimizedFlag", "--minimized", std::nullopt},
        LinkCase{"EmptyArgument", "", std::nullopt}),
    [](const ::testing::TestParamInfo<LinkCase>& param_info) { return std::string(param_info.param.name); });

TEST(FilterDialNumber, KeepsDigitsPlusStarHashInOrder) {
    // From "+1 (555) 12-34 ext*9#", the blanks, parentheses, dashes and letters go, leaving + 1555
    // 1234 * 9 #.
    EXPECT_EQ(filter_dial_number("+1 (555) 12-34 ext*9#"), "+15551234*9#");
    EXPECT_EQ(filter_dial_number("abc"), "");
    EXPECT_EQ(filter_dial_number(""), "");
    // Full-width and other non-ASCII digits are not dial characters.
    EXPECT_EQ(filter_dial_number("\xef\xbc\x91" "2\xd9\xa3"), "2");
}

}  // namespace
}  // namespace quenby
