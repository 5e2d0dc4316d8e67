// ringtone_pick: the open dialog it asks for and what it makes of the answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "store/json_text.h"
#include "update/ringtone.h"

namespace quenby::update {
namespace {

TEST(RingtonePick, AsksForOneWavFile) {
    test::FakeShell shell;
    shell.set_choice("/home/user/Music/ring.wav");
    EXPECT_EQ(store::write_json(run_ringtone_pick(shell), store::JsonStyle::Compact), R"("/home/user/Music/ring.wav")");

    ASSERT_EQ(shell.dialogs().size(), 1u);
    const FileDialog dialog = shell.dialogs().front();
    EXPECT_EQ(dialog.kind, FileDialog::Kind::open);
    EXPECT_EQ(dialog.title, "Choose a ringtone");
    EXPECT_EQ(dialog.filter_name, "WAV audio");
    EXPECT_EQ(dialog.filter_extensions, std::vector<std::string>{"wav"});
    EXPECT_TRUE(dialog.proposed_name.empty());
    EXPECT_TRUE(shell.exits().empty());
}

TEST(RingtonePick, AnswersThePathOrNull) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "null"},                                   // cancelled
        {"", "null"},                                             // no path at all
        {"ring.wav", "null"},                                     // not a file-system path
        {"/tmp/a b/Klingelton \xc3\xa4.wav", "\"/tmp/a b/Klingelton \xc3\xa4.wav\""},
        {"/tmp/bad\xff\xfename.wav", "\"/tmp/bad\xef\xbf\xbd\xef\xbf\xbdname.wav\""},  // not UTF-8: replaced
        {"/tmp/not-a-wav.mp3", "\"/tmp/not-a-wav.mp3\""},         // checked when the setting is applied
    };
    for (const auto& [choice, answer] : cases) {
        test::FakeShell shell;
        shell.set_choice(choice);
        const store::Json picked = run_ringtone_pick(shell);
        EXPECT_EQ(store::write_json(picked, store::JsonStyle::Compact), answer) << choice.value_or("(cancelled)");
    }
}

}  // namespace
}  // namespace quenby::update
