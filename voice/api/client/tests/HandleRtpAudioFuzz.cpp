// Received RTP packets handed in by the host, into a started client of a library on a
// sub-system without devices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ScriptedSubSystem.h"
#include "voice/api/OVCCL.h"
#include "voice/client/LibraryAPI.h"

namespace {
int32_t Drop(void*, const void*, int32_t, void*) { return 0; }

OVCCL_ClientHandle Started() {
  static OVCL::testing::ScriptedSubSystem subsystem;
  OVCL::SetSubSystemOverride(&subsystem);
  OVCCL_Config config{};
  config.rtp_audio_callback = &Drop;
  config.logging.level = OVCCL_LOG_ERROR;
  OVCCL_Initialize(&config, OVCCL_GetVersion());
  OVCCL_ClientHandle handle = 0;
  OVCCL_CreateClient(&handle);
  OVCCL_StartRtpAudioCommunication(handle, nullptr);
  // Shut down before the statics the library uses are destroyed at exit.
  std::atexit([] { OVCCL_Shutdown(); });
  return handle;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const OVCCL_ClientHandle handle = Started();
  OVCCL_HandleRtpAudio(handle, data, static_cast<int32_t>(size));
  OVCCL_DoCallbacks();
  return 0;
}
