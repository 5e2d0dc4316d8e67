// Desktop entries: the quoting of Exec lines, and start at login as an autostart entry.
#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "platform/xdg_autostart.h"
#include "platform/xdg_desktop_entry.h"

namespace quenby::test {
namespace {

// Each path must come back wrapped in double quotes, with every character escaped that would split
// or expand the Exec line.
TEST(ExecArgument, QuotesEveryCharacterThatWouldSplitOrExpandTheLine) {
    struct Case {
        const char* path;
        const char* expected;  // as it stands in the file
    };
    const Case cases[] = {
        {"/opt/quenby/quenby", R"("/opt/quenby/quenby")"},
        {"/home/a b/quenby", R"("/home/a b/quenby")"},
        {"/x/\"q\"/$HOME/`id`", R"("/x/\\"q\\"/\\$HOME/\\`id\\`")"},
        {"/x/back\\slash", R"("/x/back\\\\slash")"},
        {"/x/100%/%u", R"("/x/100%%/%%u")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto quoted = platform::exec_argument(c.path);
        ASSERT_TRUE(quoted.ok());
        EXPECT_EQ(*quoted, c.expected);
    }
    // A newline, and bytes that are not valid UTF-8 such as a lone 0xFF, cannot be written into an
    // Exec line, so both are rejected.
    EXPECT_FALSE(platform::exec_argument("/x/new\nline").ok());
    EXPECT_FALSE(platform::exec_argument("/x/\xFF").ok());
}

class Autostart : public DesktopTest {};

TEST_F(Autostart, EnableWritesAnEntryThatStartsMinimizedAndDisableRemovesIt) {
    // is_enabled returns a result; dereferencing it gives the bool.
    EXPECT_EQ(*platform::autostart::is_enabled(), false);
    ASSERT_TRUE(platform::autostart::enable());
    EXPECT_EQ(*platform::autostart::is_enabled(), true);
    const std::string text = *read(autostart_file());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    // The Exec line quotes the running executable's path and adds --minimized.
    EXPECT_NE(text.find("\nExec=\"" + self_exe() + "\" --minimized\n"), std::string::npos) << text;
    ASSERT_TRUE(platform::autostart::disable());
    EXPECT_FALSE(fs::exists(autostart_file()));
    // Calling disable again after the file is gone still succeeds.
    EXPECT_TRUE(platform::autostart::disable()) << "a missing entry counts as removed";
}

TEST_F(Autostart, TurnedOffEntriesAndUnreadableOnes) {
    // An existing entry counts as disabled when Hidden=true or X-GNOME-Autostart-enabled=false.
    write(autostart_file(), "[Desktop Entry]\nExec=quenby\nHidden=true\n");
    EXPECT_EQ(*platform::autostart::is_enabled(), false);
    write(autostart_file(), "[Desktop Entry]\nExec=quenby\nX-GNOME-Autostart-enabled=false\n");
    EXPECT_EQ(*platform::autostart::is_enabled(), false);
    write(autostart_file(), "garbage");
    // A file that does not parse, or a directory at the entry's path, is reported as an error
    // rather than as disabled.
    EXPECT_FALSE(platform::autostart::is_enabled().ok());
    fs::remove(autostart_file());
    fs::create_directories(autostart_file());
    EXPECT_FALSE(platform::autostart::is_enabled().ok());
}

}  // namespace
}  // namespace quenby::test
