// Passwords in the session's Secret Service (gnome-keyring, started by the test sandbox).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/secret_store.h"

namespace quenby::test {
namespace {

namespace secrets = platform::secrets;

// An account id no other test process uses.
std::string unique_user(const std::string& name) { return name + "-" + std::to_string(::getpid()) + "@example.org"; }

// Returns the command's standard output, or "" when popen fails. It lets the test look at the
// keyring through secret-tool instead of through the code under test.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

TEST(SecretStore, StoresReplacesReadsAndDeletesOneEntry) {
    const std::string user = unique_user("alice");
    auto entry = secrets::credential_entry("Quenby", user);
    ASSERT_TRUE(entry.ok()) << entry.error();
    // The label joins the user and the service with a dot.
    EXPECT_EQ(entry->label, user + ".Quenby");

    // Reading an entry that was never stored succeeds with an empty optional, not an error.
    auto none = secrets::read_password(*entry);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(secrets::store_password(*entry, "first secret"));
    // The second store replaces the first. The leading and trailing spaces and the two-byte UTF-8
    // character must come back unchanged.
    ASSERT_TRUE(secrets::store_password(*entry, " second \xC3\xA9 "));
    auto read = secrets::read_password(*entry);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->value_or(""), " second \xC3\xA9 ");

    // One item, found by the two attributes, labelled for people.
    const std::string found = run("secret-tool search --all service Quenby username '" + user + "' 2>&1");
    EXPECT_NE(found.find("label = " + user + ".Quenby"), std::string::npos) << found;
    EXPECT_EQ(found.find("first secret"), std::string::npos) << found;

    // Another user name of the same service is another entry.
    auto other = secrets::credential_entry("Quenby", unique_user("bob"));
    ASSERT_TRUE(other.ok());
    // The same service with another user name is a separate entry that starts empty.
    EXPECT_FALSE(secrets::read_password(*other)->has_value());

    ASSERT_TRUE(secrets::delete_password(*entry));
    EXPECT_FALSE(secrets::read_password(*entry)->has_value());
    // A second delete of the same entry still reports success.
    EXPECT_TRUE(secrets::delete_password(*entry)) << "deleting a missing entry is no failure";
}

TEST(SecretStore, NoReachableServiceIsSaidPlainly) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenby-no-bus", 1);
    auto entry = secrets::credential_entry("Quenby", unique_user("carol"));
    ASSERT_FALSE(entry.ok());
    EXPECT_TRUE(entry.error().starts_with("No Secret Service (the desktop's password store, such as GNOME "
                                          "Keyring) is reachable: "))
        << entry.error();
}

}  // namespace
}  // namespace quenby::test
