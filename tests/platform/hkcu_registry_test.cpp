// The HKEY_CURRENT_USER store behaves like the registry functions it stands in for.
#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "platform/hkcu_registry.h"

namespace quenby::test {
namespace {

namespace hkcu = platform::hkcu;

// Registry adds nothing to DesktopTest; it only gives these store tests their own suite name.
class Registry : public DesktopTest {};

TEST_F(Registry, KeysAndValuesLastInOneFileAndCompareWithoutCase) {
    // create_key returns a result that is checked with ok() and error() and dereferences to the
    // key handle used by the calls after it.
    auto key = hkcu::create_key(hkcu::current_user(), "Software\\Classes\\Quenby.Url");
    ASSERT_TRUE(key.ok()) << key.error();
    // An empty value name addresses the key's default value. "URL Protocol" with empty data checks
    // that an empty string is stored as a value rather than dropped.
    ASSERT_TRUE(hkcu::set_string(*key, "", "URL:Quenby"));
    ASSERT_TRUE(hkcu::set_string(*key, "URL Protocol", ""));
    // The store file must exist as soon as the writes succeed.
    EXPECT_TRUE(fs::exists(registry_file()));

    // A new handle, opened by another spelling, sees the same key and values.
    auto again = hkcu::open_key(hkcu::current_user(), "SOFTWARE\\classes\\quenby.url", hkcu::Access::Read);
    ASSERT_TRUE(again.ok()) << again.error();
    // name() gives the spelling used when the key was created, not the spelling passed to
    // open_key.
    EXPECT_EQ(again->name(), "Software\\Classes\\Quenby.Url");
    auto value = hkcu::query_value(*again, "");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value->type, hkcu::ValueType::Sz);
    // Sz data comes back as UTF-16LE bytes with a terminating NUL unit. "URL:Quenby" is 10 units
    // plus the NUL, so 11 × 2 = 22 bytes. The length is passed explicitly because the embedded
    // NULs would otherwise cut the std::string short.
    EXPECT_EQ(value->data, std::string("U\0R\0L\0:\0Q\0u\0e\0n\0b\0y\0\0\0", 22));
    EXPECT_EQ(*hkcu::value_text(*value), "URL:Quenby");
    // Value names also match without case, so "url protocol" finds "URL Protocol".
    auto empty = hkcu::query_value(*again, "url protocol");
    ASSERT_TRUE(empty.ok());
    // value_text drops the terminating NUL, so the empty string's two-byte data reads as "".
    EXPECT_EQ(*hkcu::value_text(*empty), "");

    // Creating an existing key opens it and keeps what it holds.
    auto created = hkcu::create_key(hkcu::current_user(), "Software\\Classes\\QUENBY.URL");
    ASSERT_TRUE(created.ok());
    // create_key with a differently cased path reaches the same key, and the default value set
    // earlier is still there.
    EXPECT_EQ(*hkcu::value_text(*hkcu::query_value(*created, "")), "URL:Quenby");
}

TEST_F(Registry, FailuresCarryTheSystemsTextAndNumber) {
    // Failures read as the system's message followed by "(os error N)". A missing key or value
    // gives error 2.
    const std::string not_found = "The system cannot find the file specified. (os error 2)";
    EXPECT_EQ(hkcu::open_key(hkcu::current_user(), "Software\\Nothing", hkcu::Access::Read).error(), not_found);

    auto key = hkcu::create_key(hkcu::current_user(), "Software\\Test");
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(hkcu::query_value(*key, "missing").error(), not_found);
    EXPECT_EQ(hkcu::delete_value(*key, "missing").error(), not_found);
    // delete_tree on an absent subkey fails; it does not quietly succeed.
    EXPECT_EQ(hkcu::delete_tree(*key, "missing").error(), not_found);

    auto read_only = hkcu::open_key(hkcu::current_user(), "Software\\Test", hkcu::Access::Read);
    ASSERT_TRUE(read_only.ok());
    // A handle opened with Access::Read refuses writes with error 5, even though the key exists.
    EXPECT_EQ(hkcu::set_string(*read_only, "x", "y").error(), "Access is denied. (os error 5)");

    // A handle whose key was deleted meanwhile.
    ASSERT_TRUE(hkcu::delete_tree(hkcu::current_user(), "Software\\Test"));
    // key was opened before the delete. Writing through it now fails with 1018 instead of bringing
    // the key back.
    EXPECT_EQ(hkcu::set_string(*key, "x", "y").error(),
              "Illegal operation attempted on a registry key that has been marked for deletion. (os error 1018)");

    // The doubled backslash makes an empty path component, which is rejected with 87.
    EXPECT_EQ(hkcu::create_key(hkcu::current_user(), "Software\\\\Twice").error(),
              "The parameter is incorrect. (os error 87)");
}

TEST_F(Registry, DeleteTreeTakesEverythingBelowAndNothingBeside) {
    auto classes = hkcu::create_key(hkcu::current_user(), "Software\\Classes");
    ASSERT_TRUE(classes.ok());
    // The path is relative to classes. One call creates every missing intermediate key (tel, shell
    // and open).
    auto command = hkcu::create_key(*classes, "tel\\shell\\open\\command");
    ASSERT_TRUE(command.ok());
    ASSERT_TRUE(hkcu::set_string(*command, "", "x"));
    auto sip = hkcu::create_key(*classes, "sip");
    ASSERT_TRUE(sip.ok());
    ASSERT_TRUE(hkcu::set_string(*sip, "", "URL:sip"));

    // Only tel and everything below it go; the sibling sip and its default value stay.
    ASSERT_TRUE(hkcu::delete_tree(*classes, "tel"));
    EXPECT_FALSE(hkcu::open_key(*classes, "tel", hkcu::Access::Read).ok());
    EXPECT_FALSE(hkcu::open_key(*classes, "tel\\shell\\open\\command", hkcu::Access::Read).ok());
    EXPECT_EQ(*hkcu::value_text(*hkcu::query_value(*sip, "")), "URL:sip");
    // subkey_names lists only the direct children of Software\Classes.
    EXPECT_EQ(*hkcu::subkey_names(*classes), std::vector<std::string>{"sip"});
}

TEST_F(Registry, ACorruptStoreIsReportedAndNeverOverwritten) {
    // Text that does not parse as JSON makes every operation fail with 1009.
    write(registry_file(), "{ not json");
    const std::string corrupt = "The configuration registry database is corrupt. (os error 1009)";
    EXPECT_EQ(hkcu::create_key(hkcu::current_user(), "Software").error(), corrupt);
    EXPECT_EQ(hkcu::open_key(hkcu::current_user(), "Software", hkcu::Access::Read).error(), corrupt);
    // The failed calls must leave the broken file exactly as it was written.
    EXPECT_EQ(*read(registry_file()), "{ not json");
}

TEST_F(Registry, TextValuesOfEveryTextType) {
    auto key = hkcu::create_key(hkcu::current_user(), "Software\\Types");
    ASSERT_TRUE(key.ok());
    // Two texts with their NULs, then the list's closing NUL.
    const std::string multi = std::string("a\0\0\0b\0\0\0\0\0", 10);
    ASSERT_TRUE(hkcu::set_value(*key, "multi", hkcu::ValueType::MultiSz, multi));
    // value_text joins the list's entries with newlines and drops the NULs.
    EXPECT_EQ(*hkcu::value_text(*hkcu::query_value(*key, "multi")), "a\nb");
    // An unpaired surrogate becomes U+FFFD; characters beyond the BMP survive the round trip.
    ASSERT_TRUE(hkcu::set_value(*key, "bad", hkcu::ValueType::ExpandSz, std::string("\x00\xD8x\0\0\0", 6)));
    // U+FFFD is EF BF BD in UTF-8.
    EXPECT_EQ(*hkcu::value_text(*hkcu::query_value(*key, "bad")), "\xEF\xBF\xBDx");
    // A four-byte UTF-8 character becomes a surrogate pair in UTF-16, and reading it back must
    // rejoin the pair.
    ASSERT_TRUE(hkcu::set_string(*key, "emoji", "\xF0\x9F\x93\x9E tel"));
    EXPECT_EQ(*hkcu::value_text(*hkcu::query_value(*key, "emoji")), "\xF0\x9F\x93\x9E tel");
    ASSERT_TRUE(hkcu::set_value(*key, "dword", hkcu::ValueType::Dword, std::string("\1\0\0\0", 4)));
    // Dword data is not text, so value_text fails instead of reading the four bytes as characters.
    EXPECT_FALSE(hkcu::value_text(*hkcu::query_value(*key, "dword")).ok());
}

}  // namespace
}  // namespace quenby::test
