// A Media SDK session in software for tests: encodes with openh264 and decodes with
// libavcodec, NV12 surfaces in system memory reached through the session's frame
// allocator as video memory would be. The script makes it misbehave on purpose.
#pragma once
#include <atomic>
#include <memory>

#include "video/mfx_session.h"

struct SoftSessionScript {
  mfxStatus openStatus = MFX_ERR_NONE;
  mfxVersion version{{35, 1}};
  std::atomic<int> encodeErrors{0};       // the next N encodes fail (device failure)
  std::atomic<int> decodeErrors{0};       // the next N decodes fail
  std::atomic<int> busyReplies{0};        // the next N encodes/decodes/conversions answer device busy
  std::atomic<bool> partialQueryIOSurf{false};
  std::atomic<bool> partialInit{false};
  std::atomic<bool> loseSurfaces{false};  // surfaces handed to the encoder stay locked
  // What the session saw.
  std::atomic<int> decoderInits{0};
  std::atomic<int> encoderInits{0};
  std::atomic<int> encoderResets{0};
  std::atomic<int> framesEncoded{0};
  std::atomic<int> lastFrameRate{0};
  std::atomic<int> lastTargetKbps{0};
  std::atomic<int> lastMaxKbps{0};
};

std::unique_ptr<MfxSession> makeSoftSession(std::shared_ptr<SoftSessionScript> script);
// Makes every H.264 codec open a software session with this script until the guard ends.
class SoftSessionScope {
 public:
  explicit SoftSessionScope(std::shared_ptr<SoftSessionScript> script = std::make_shared<SoftSessionScript>());
  ~SoftSessionScope();
  SoftSessionScript& script() { return *script_; }

 private:
  std::shared_ptr<SoftSessionScript> script_;
};
