// Far-end scenario pieces the call manager's sipp tests share.
#pragma once
#include <string>

namespace kst_loft {

// Audio answered; the camera's and the content's lines refused with port 0, as an answer keeps
// every offered line.
inline const std::string kAnswerAudioOnly = R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" check_it="true" assign_to="from"/>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" check_it="true" assign_to="contact"/>
    </action>
  </recv>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]far
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=tcp>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=far 1 1 IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio 6000 RTP/AVP 0
a=rtpmap:0 PCMU/8000
m=video 0 RTP/AVP 96
a=rtpmap:96 H264/90000
m=video 0 RTP/AVP 96
a=rtpmap:96 H264/90000
]]></send>
  <recv request="ACK"/>
)";

}  // namespace kst_loft
