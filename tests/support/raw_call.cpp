/*
 * Builds SIP by hand for a peer that calls the shim directly. raw_sdp_offer gives a PCMU-only
 * audio offer, and raw_invite wraps a body in an INVITE to alice at the shim. raw_call_in sends
 * one, ACKs a 2xx answer and records the dialog in a RawCall. raw_in_dialog formats later requests
 * from that RawCall's from, to, target and Call-ID, and raises its cseq on each call.
 */
#include "raw_call.h"

#include <atomic>

namespace quenby::test {

namespace {
// Process-wide and atomic, so Call-IDs differ across calls and threads.
std::atomic<int> g_call_counter{0};
}

std::string raw_sdp_offer(int rtp_port) {
    return "v=0\r\n"
           "o=- 1 1 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "c=IN IP4 127.0.0.1\r\n"
           "t=0 0\r\n"
           "m=audio " + std::to_string(rtp_port) + " RTP/AVP 0\r\n"
           "a=rtpmap:0 PCMU/8000\r\n";
}

std::string raw_invite(RawSipPeer& peer, int shim_port, const std::string& call_id, int cseq,
                       const std::string& body, const std::string& extra_headers) {
    const std::string shim = "sip:alice@127.0.0.1:" + std::to_string(shim_port);
    return "INVITE " + shim + " SIP/2.0\r\n" + "Via: " + peer.via() + "\r\n" + "Max-Forwards: 70\r\n" +
           "From: \"Raw\" <" + peer.uri("raw") + ">;tag=rawcall" + call_id.substr(0, call_id.find('@')) + "\r\n" +
           "To: <" + shim + ">\r\n" + "Call-ID: " + call_id + "\r\n" + "CSeq: " + std::to_string(cseq) +
           " INVITE\r\n" + "Contact: <" + peer.uri("raw") + ">\r\n" + extra_headers +
           (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::optional<RawCall> raw_call_in(RawSipPeer& peer, int shim_port, int rtp_port) {
    RawCall call;
    call.call_id = "rawcall" + std::to_string(++g_call_counter) + "-" + std::to_string(peer.port()) + "@127.0.0.1";
    call.cseq = 1;
    const std::string invite = raw_invite(peer, shim_port, call.call_id, call.cseq, raw_sdp_offer(rtp_port));
    peer.send(shim_port, invite);
    auto answer = peer.wait_response(call.call_id, call.cseq);
    // With no answer in time there is no dialog, so nothing is returned.
    if (!answer) return std::nullopt;
    call.final_status = sip_status(*answer);
    // From comes from the INVITE as sent, To (with the shim's tag) from the answer, and the target
    // from the answer's Contact, which in-dialog requests use as Request-URI.
    call.from = sip_header(invite, "From").value_or("");
    call.to = sip_header(*answer, "To").value_or("");
    call.target = sip_uri_of(sip_header(*answer, "Contact").value_or(""));
    // Only a 2xx is ACKed here; a call with any other final status is still returned, with that
    // status.
    if (call.final_status / 100 == 2) {
        const std::string ack = "ACK " + call.target + " SIP/2.0\r\n" + "Via: " + peer.via() + "\r\n" +
                                "Max-Forwards: 70\r\n" + "From: " + call.from + "\r\n" + "To: " + call.to + "\r\n" +
                                "Call-ID: " + call.call_id + "\r\n" + "CSeq: 1 ACK\r\n" + "Content-Length: 0\r\n\r\n";
        peer.send(shim_port, ack);
    }
    return call;
}

std::string raw_in_dialog(RawSipPeer& peer, RawCall& call, const std::string& method,
                          const std::string& extra_headers, const std::string& body) {
    // The CSeq rises before formatting, so the first request after the INVITE's 1 uses 2; the
    // RawCall changes even if the request is never sent.
    ++call.cseq;
    return method + " " + call.target + " SIP/2.0\r\n" + "Via: " + peer.via() + "\r\n" + "Max-Forwards: 70\r\n" +
           "From: " + call.from + "\r\n" + "To: " + call.to + "\r\n" + "Call-ID: " + call.call_id + "\r\n" +
           "CSeq: " + std::to_string(call.cseq) + " " + method + "\r\n" + "Contact: <" + peer.uri("raw") + ">\r\n" +
           extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace quenby::test
