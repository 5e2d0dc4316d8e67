// Link handlers in the HKEY_CURRENT_USER store and on the XDG desktop, and start at login.
#include <gtest/gtest.h>


#include "desktop_fixture.h"
#include "lib/link_handlers.h"
#include "platform/hkcu_registry.h"
#include "platform/xdg_url_handler.h"

namespace quenby::test {
namespace {

namespace hkcu = platform::hkcu;

// Gives nullopt when the key cannot be opened, when the value is missing, or when its data is not
// text, so a test compares only the text and cannot tell these cases apart.
std::optional<std::string> value_at(const std::string& path, const std::string& name) {
    auto key = hkcu::open_key(hkcu::current_user(), path, hkcu::Access::Read);
    if (!key) return std::nullopt;
    auto value = hkcu::query_value(*key, name);
    if (!value) return std::nullopt;
    auto text = hkcu::value_text(*value);
    if (!text) return std::nullopt;
    return *text;
}

// Opens the key for reading only, so a check never creates the key it looks for.
bool key_exists(const std::string& path) {
    return hkcu::open_key(hkcu::current_user(), path, hkcu::Access::Read).ok();
}

// Creates the whole key path if it is absent. A failed ASSERT here returns from this helper only,
// not from the calling test.
void set_at(const std::string& path, const std::string& name, const std::string& text) {
    auto key = hkcu::create_key(hkcu::current_user(), path);
    ASSERT_TRUE(key.ok()) << key.error();
    ASSERT_TRUE(hkcu::set_string(*key, name, text));
}

class LinkHandlers : public DesktopTest {
protected:
    // The open command the registration is expected to write: the test executable's own path and
    // the %1 link argument, each in double quotes.
    std::string command() const { return "\"" + self_exe() + "\" \"%1\""; }
};

TEST_F(LinkHandlers, RegistrationWritesExactlyTheProgramsEntries) {
    EXPECT_FALSE(is_link_handler_registered());
    ASSERT_TRUE(register_link_handler());
    EXPECT_TRUE(is_link_handler_registered());

    struct Entry {
        std::string key, value, data;
    };
    // The fixed entries cover the program's URL class, its capabilities and its listing under
    // RegisteredApplications. The loop adds four entries for each scheme, so 6 + 4×4 = 22 entries
    // are checked.
    std::vector<Entry> expected = {
        {"Software\\Classes\\Quenby.Url", "", "URL:Quenby"},
        {"Software\\Classes\\Quenby.Url", "URL Protocol", ""},
        {"Software\\Classes\\Quenby.Url\\shell\\open\\command", "", command()},
        {"Software\\Quenby\\Capabilities", "ApplicationName", "Quenby"},
        {"Software\\Quenby\\Capabilities", "ApplicationDescription", "SIP softphone by Orvane"},
        {"Software\\RegisteredApplications", "Quenby", "Software\\Quenby\\Capabilities"},
    };
    for (const std::string scheme : {"tel", "callto", "sip", "sips"}) {
        expected.push_back({"Software\\Quenby\\Capabilities\\URLAssociations", scheme, "Quenby.Url"});
        expected.push_back({"Software\\Classes\\" + scheme, "", "URL:" + scheme});
        expected.push_back({"Software\\Classes\\" + scheme, "URL Protocol", ""});
        expected.push_back({"Software\\Classes\\" + scheme + "\\shell\\open\\command", "", command()});
    }
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key + " | " + e.value);
        EXPECT_EQ(value_at(e.key, e.value), e.data);
        auto key = hkcu::open_key(hkcu::current_user(), e.key, hkcu::Access::Read);
        ASSERT_TRUE(key.ok());
        // Each value must also be stored as a plain string type, not just carry the right text.
        EXPECT_EQ(hkcu::query_value(*key, e.value)->type, hkcu::ValueType::Sz);
    }

    // The desktop follows: an entry declaring the four schemes, and the defaults.
    const std::string entry = *read(links_desktop_file());
    // The XDG entry's Exec line passes %u, where the registry command passes a quoted %1.
    EXPECT_NE(entry.find("\nExec=\"" + self_exe() + "\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tel;x-scheme-handler/callto;x-scheme-handler/sip;"
                         "x-scheme-handler/sips;\n"),
              std::string::npos)
        << entry;
    // With no earlier defaults, each of the four schemes now defaults to the program's links
    // entry.
    for (const std::string scheme : {"tel", "callto", "sip", "sips"}) {
        EXPECT_EQ(platform::url_handler::default_for(scheme), "org.quenby.softphone-links.desktop") << scheme;
    }
}

// sip already belongs to another program, complete with a command. Registration leaves that key as
// it is and adds no URL Protocol value, yet still lists sip among the program's own URL
// associations. tel has a key but no command, so it is taken over whole.
TEST_F(LinkHandlers, AnotherProgramsSipKeyAndDefaultAreNeverTouched) {
    set_at("Software\\Classes\\sip", "", "URL:Other SIP");
    set_at("Software\\Classes\\sip\\shell\\open\\command", "", "\"/usr/bin/other\" \"%1\"");
    // A "tel" key without a command is written whole.
    set_at("Software\\Classes\\tel", "", "half-made");
    // mimeapps already names another handler for sip and has an unrelated text/plain default. Both
    // lines must survive registration and unregistration byte for byte.
    write(mimeapps_file(), "[Default Applications]\nx-scheme-handler/sip=other.desktop;\ntext/plain=editor.desktop\n");

    ASSERT_TRUE(register_link_handler());
    EXPECT_EQ(value_at("Software\\Classes\\sip", ""), "URL:Other SIP");
    EXPECT_EQ(value_at("Software\\Classes\\sip\\shell\\open\\command", ""), "\"/usr/bin/other\" \"%1\"");
    EXPECT_FALSE(value_at("Software\\Classes\\sip", "URL Protocol"));
    EXPECT_EQ(value_at("Software\\Quenby\\Capabilities\\URLAssociations", "sip"), "Quenby.Url");
    EXPECT_EQ(value_at("Software\\Classes\\tel", ""), "URL:tel");
    EXPECT_EQ(value_at("Software\\Classes\\tel\\shell\\open\\command", ""), command());
    EXPECT_EQ(platform::url_handler::default_for("sip"), "other.desktop");
    EXPECT_EQ(platform::url_handler::default_for("tel"), "org.quenby.softphone-links.desktop");

    // Unregistration removes only what the program wrote. The other program's sip key stays, while
    // tel, callto, sips, the URL class and the program's own key are deleted.
    ASSERT_TRUE(unregister_link_handler());
    EXPECT_FALSE(is_link_handler_registered());
    EXPECT_EQ(value_at("Software\\Classes\\sip\\shell\\open\\command", ""), "\"/usr/bin/other\" \"%1\"");
    EXPECT_EQ(value_at("Software\\Classes\\sip", ""), "URL:Other SIP");
    for (const std::string key : {"Software\\Classes\\tel", "Software\\Classes\\callto", "Software\\Classes\\sips",
                                  "Software\\Classes\\Quenby.Url", "Software\\Quenby"}) {
        EXPECT_FALSE(key_exists(key)) << key;
    }
    EXPECT_FALSE(value_at("Software\\RegisteredApplications", "Quenby"));
    EXPECT_FALSE(fs::exists(links_desktop_file()));
    EXPECT_EQ(*read(mimeapps_file()), "[Default Applications]\nx-scheme-handler/sip=other.desktop;\ntext/plain=editor.desktop\n");
}

// Commands that point at another path make the program read as unregistered. Registering again
// rewrites the URL class and every scheme that has no command or already has the current one. tel,
// still held by the old path, keeps that command and so gets no XDG default either.
TEST_F(LinkHandlers, AMovedExecutableCountsAsUnregisteredAndRegistersAgain) {
    const std::string old_command = "\"/old/place/quenby\" \"%1\"";
    set_at("Software\\Classes\\Quenby.Url\\shell\\open\\command", "", old_command);
    set_at("Software\\Classes\\tel\\shell\\open\\command", "", old_command);
    set_at("Software\\Classes\\sip\\shell\\open\\command", "", command());
    EXPECT_FALSE(is_link_handler_registered());

    ASSERT_TRUE(register_link_handler());
    EXPECT_TRUE(is_link_handler_registered());
    EXPECT_EQ(value_at("Software\\Classes\\Quenby.Url\\shell\\open\\command", ""), command());
    EXPECT_EQ(value_at("Software\\Classes\\tel\\shell\\open\\command", ""), old_command) << "the old path's key stays";
    EXPECT_EQ(value_at("Software\\Classes\\sip\\shell\\open\\command", ""), command());
    EXPECT_EQ(value_at("Software\\Classes\\callto\\shell\\open\\command", ""), command());
    EXPECT_FALSE(platform::url_handler::default_for("tel"));
    EXPECT_EQ(platform::url_handler::default_for("sip"), "org.quenby.softphone-links.desktop");
}

// Unregistering with nothing registered succeeds. A second unregistration leaves the registry file
// unchanged byte for byte, and the shared Software\Classes parent is never deleted.
TEST_F(LinkHandlers, RemovingTwiceOrWithNothingRegisteredIsHarmless) {
    ASSERT_TRUE(unregister_link_handler());
    ASSERT_TRUE(register_link_handler());
    ASSERT_TRUE(unregister_link_handler());
    const auto after_first = read(registry_file());
    ASSERT_TRUE(unregister_link_handler());
    EXPECT_EQ(read(registry_file()), after_first);
    EXPECT_FALSE(is_link_handler_registered());
    EXPECT_TRUE(key_exists("Software\\Classes"));
}

// A corrupt registry file makes both register and unregister fail with the same prefixed message,
// which carries the OS error text and number. The state then reads as unregistered.
TEST_F(LinkHandlers, FailuresCarryThePrefix) {
    write(registry_file(), "corrupt");
    EXPECT_EQ(register_link_handler().error(),
              "Could not change the link handler setting: The configuration registry database is corrupt. (os error 1009)");
    EXPECT_EQ(unregister_link_handler().error(),
              "Could not change the link handler setting: The configuration registry database is corrupt. (os error 1009)");
    EXPECT_FALSE(is_link_handler_registered());
}

class StartAtLogin : public DesktopTest {};

TEST_F(StartAtLogin, FollowsTheSettingAndTheRuleForAnUnknownState) {
    struct Case {
        const char* name;
        std::optional<std::string> entry;  // planted autostart file, none for no file
        bool run_at_startup;
        bool enabled_after;
        std::optional<std::string> file_after;  // none: removed; "*": our own entry
    };
    // "*" marks an entry the program writes itself, recognised by its command ending in
    // --minimized.
    const std::string ours = "*";
    // An existing readable entry is kept unchanged when the setting is on. An unreadable one is
    // replaced only when the setting asks for on; when it is off, that entry stays and reads as
    // disabled.
    const Case cases[] = {
        {"off stays off", std::nullopt, false, false, std::nullopt},
        {"on is enabled", std::nullopt, true, true, ours},
        {"on removed", "[Desktop Entry]\nExec=x\n", false, false, std::nullopt},
        {"on stays as it is", "[Desktop Entry]\nExec=x\n", true, true, "[Desktop Entry]\nExec=x\n"},
        {"unknown state with true enables", "garbage", true, true, ours},
        {"unknown state with false changes nothing", "garbage", false, false, "garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with no autostart file, so no case sees what an earlier one left
        // behind.
        fs::remove(autostart_file());
        if (c.entry) write(autostart_file(), *c.entry);
        EXPECT_TRUE(apply_start_at_login(c.run_at_startup));
        EXPECT_EQ(start_at_login_enabled(), c.enabled_after);
        auto text = read(autostart_file());
        if (!c.file_after) {
            EXPECT_FALSE(text);
        } else if (*c.file_after == ours) {
            ASSERT_TRUE(text);
            EXPECT_NE(text->find("\" --minimized\n"), std::string::npos);
        } else {
            EXPECT_EQ(text, c.file_after);
        }
    }
}

// With a file where the folder should be, enabling fails with the prefix. Disabling still succeeds
// because there is no entry to remove.
TEST_F(StartAtLogin, AFailingChangeCarriesThePrefix) {
    // A file where the autostart folder should be: the state is unknown and no entry can be made.
    write(config() / "autostart", "not a folder");
    EXPECT_FALSE(start_at_login_enabled());
    auto status = apply_start_at_login(true);
    EXPECT_TRUE(status.error().starts_with("Could not change the startup setting: ")) << status.error();
    EXPECT_TRUE(apply_start_at_login(false));
}

}  // namespace
}  // namespace quenby::test
