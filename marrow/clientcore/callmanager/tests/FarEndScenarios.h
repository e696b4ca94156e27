// Far-end scenario pieces the call manager's sipp tests share.
#pragma once
#include <string>

namespace kst_loft {

// A 200 OK with an SDP answer: audio on port 6000 (PCMU), the camera's and the content's lines
// refused with port 0, as an answer keeps every offered line. The parts that differ from one
// far end to another:
struct SdpAnswer {
  std::string via = "[last_Via:]";    // the Via line of the request answered
  std::string cseq = "[last_CSeq:]";  // its CSeq line
  std::string toTag{};                // added to the To line (a dialog's first answer)
  std::string version = "1";          // the version on the o= line
  std::string audio{};                // lines after the audio line's rtpmap
  std::string camera{};               // lines after the camera's m= line
};

inline std::string sendAnswer(const SdpAnswer& a) {
  return R"(  <send><![CDATA[
SIP/2.0 200 OK
)" + a.via + R"(
[last_From:]
[last_To:])" + a.toTag + R"(
[last_Call-ID:]
)" + a.cseq + R"(
Contact: <sip:[local_ip]:[local_port];transport=tcp>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=far 1 )" + a.version + R"( IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio 6000 RTP/AVP 0
a=rtpmap:0 PCMU/8000
)" + a.audio + R"(m=video 0 RTP/AVP 96
)" + a.camera + R"(a=rtpmap:96 H264/90000
m=video 0 RTP/AVP 96
a=rtpmap:96 H264/90000
]]></send>
)";
}

// The first INVITE answered with audio only.
inline const std::string kAnswerAudioOnly = R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" check_it="true" assign_to="from"/>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" check_it="true" assign_to="contact"/>
    </action>
  </recv>
)" + sendAnswer({.toTag = ";tag=[pid]far"}) + R"(  <recv request="ACK"/>
)";

}  // namespace kst_loft
