/*
 * Sends the voice engine's RTP and RTCP packets through the media transport of the bound call.
 * Both entry points first register the calling thread with the SIP library, then share one send
 * path that checks the call media, its active flag and its transport in turn. Failures of both
 * kinds feed one counter that thins out the log.
 */
#include "sipstack/voe_dev/KSTExternalTranport.h"

#include <pjsua.h>

#include <string>

#include "pj/log.h"
#include "pj/os.h"
#include "talk/base/logging.h"

namespace {

void registerSender(const char* name) {
  // Thread-local because the library goes on using the descriptor after registration, so it must
  // last as long as the thread.
  thread_local pj_thread_desc descriptor{};
  thread_local pj_thread_t* handle = nullptr;
  if (!pj_thread_is_registered()) pj_thread_register(name, descriptor, &handle);
}

}  // namespace

int KSTExternalTranport::SendPacket(int /*channel*/, const void* data, std::size_t length) {
  registerSender("webrtc_rtp");
  return send(false, data, length);
}

int KSTExternalTranport::SendRTCPPacket(int /*channel*/, const void* data, std::size_t length) {
  registerSender("webrtc_rtcp");
  return send(true, data, length);
}

int KSTExternalTranport::send(bool rtcp, const void* data, std::size_t length) {
  // Loaded once into a local, so clearing the binding from another thread cannot turn the pointer
  // null between the check and its use.
  pjsua_call_media* media = callMedia_.load();
  if (!media || !media->tp_active.load()) return 1;
  pjmedia_transport* tp = media->tp.load();
  if (!tp) return 1;
  const pj_status_t st = rtcp ? tp->send_rtcp(data, length) : tp->send_rtp(data, length);
  if (st == PJ_SUCCESS) return 1;
  // fetch_add returns the count before this failure: 0 is logged, 1 to 49 are not, 50 is logged
  // again.
  const std::int32_t taken = failures_.fetch_add(1);
  if (taken % 50 != 0) return 1;
  LogSendError(rtcp ? "Error sending RTCP" : "Error sending RTP", st);
  return 0;
}

void KSTExternalTranport::LogSendError(const char* message, pj_status_t status) {
  std::string text = pj::errorText(status);
  if (text.size() > 80) text.resize(80);
  LOG(LS_ERROR) << message << ": " << text << " [err:" << status << "]";
}
