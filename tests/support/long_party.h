// Callers whose From does not fit pjsip's fixed URI buffers (256 bytes), for the sipp
// scenarios that take [display], [from_user] and [uri_params] (uac_party.xml,
// uac_message_party.xml).
#pragma once

#include <string>
#include <vector>

namespace quenby::test {

struct PartyCase {
    std::string what;
    std::string display;  // the name between the quotes
    std::string user;     // the number
    std::string params;   // URI parameters, each with its leading ';'

    // sipp's arguments that make the From (and call the phone's service "quenby").
    std::vector<std::string> sipp_keys() const {
        return {"-s", "quenby", "-key", "display", "\"" + display + "\" ", "-key", "from_user", user,
                "-key", "uri_params", params};
    }
    // The From URI as pjsip prints it for a caller on 127.0.0.1 (a From or To never shows
    // the port).
    std::string printed() const { return "\"" + display + "\" <sip:" + user + "@127.0.0.1" + params + ">"; }
};

inline std::string repeated(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

inline std::vector<PartyCase> long_party_cases() {
    // Ten characters: five Arabic letters, an emoji, an e with a combining acute accent, a
    // precomposed e-acute and a space; 300 characters in all, 630 bytes.
    const std::string name = repeated("\u0645\u0631\u062D\u0628\u0627\U0001F600e\u0301\u00E9 ", 30);
    return {
        {"a 300-character display name", name, "1001", ""},
        {"a 300-character number", "Caller", repeated("0123456789", 30), ""},
        {"long URI parameters", "Caller", "1002", ";x-note=" + repeated("parameter", 34) + ";x-more=1"},
        {"all three", name, "+49" + repeated("0123456789", 30), ";x-note=" + repeated("p", 300)},
    };
}

}  // namespace quenby::test
