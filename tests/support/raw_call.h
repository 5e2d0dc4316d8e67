// Calls between a RawSipPeer and the shim, made by hand: the peer sends the INVITE, so
// tests can then send any request inside the call's dialog.
#pragma once

#include <optional>
#include <string>

#include "raw_sip.h"

namespace quenby::test {

struct RawCall {
    std::string call_id;
    std::string from;    // the peer's From value, with its tag
    std::string to;      // the shim's To value, with its tag once answered
    std::string target;  // the shim's Contact URI: the Request-URI of requests in the dialog
    int cseq = 1;
    int final_status = 0;
};

// A minimal audio offer; the RTP port receives nothing.
std::string raw_sdp_offer(int rtp_port);

// An INVITE from the peer to the shim's UDP port.
std::string raw_invite(RawSipPeer& peer, int shim_port, const std::string& call_id, int cseq,
                       const std::string& body, const std::string& extra_headers = "");

// Calls the shim from the peer and waits for the final answer; a 2xx is acknowledged.
std::optional<RawCall> raw_call_in(RawSipPeer& peer, int shim_port, int rtp_port);

// A request inside an answered call's dialog (next CSeq).
std::string raw_in_dialog(RawSipPeer& peer, RawCall& call, const std::string& method,
                          const std::string& extra_headers = "", const std::string& body = "");

}  // namespace quenby::test
