/*
 * Turns a numeric engine error into readable text by searching one constant table from top to
 * bottom. There is no state to guard or set up, and any int is accepted, since a code missing from
 * the table gets a fallback text.
 */
#include "audio/voice_engine/include/voe_errors.h"

namespace webrtc {
namespace {

struct ErrorText {
  int code;
  // Points to a string literal, so the pointer handed to callers stays valid for the whole run and
  // must not be freed.
  const char* text;
};

// One table for every code the engine sets or reports.
constexpr ErrorText kTexts[] = {
    {kVoENoError, "no error"},
    {kVoEChannelNotFound, "channel not found"},
    {kVoEFunctionNotSupported, "function not supported"},
    {kVoEInvalidArgument, "invalid argument"},
    {kVoENotInitialized, "engine not initialized"},
    {kVoEReceivePacketTimeout, "receive packet timeout"},
    {kVoEPacketReceiptRestarted, "packet receipt restarted"},
    {kVoEAudioProcessingError, "audio processing error"},
    {kVoETypingNoiseWarning, "typing noise while speaking"},
    {kVoEAudioDeviceModuleError, "audio device module error"},
    {kVoESpeakerVolumeError, "speaker volume error"},
    {kVoEMicVolumeError, "microphone volume error"},
    {kVoESpeakerVolumeReadError, "speaker volume read error"},
    {kVoEBadFile, "bad file"},
    {kVoERuntimePlayError, "runtime play error"},
    {kVoERuntimeRecordError, "runtime record error"},
    {kVoERecordDeviceRemoved, "record device removed"},
};

}  // namespace

const char* VoEErrorText(int error) {
  for (const ErrorText& entry : kTexts) {
    if (entry.code == error) return entry.text;
  }
  return "unknown error";
}

}  // namespace webrtc
