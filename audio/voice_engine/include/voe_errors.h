// The voice engine's error codes (VoEBase::LastError) and their texts.
#pragma once

namespace webrtc {

enum VoEErrorCode {
  kVoENoError = 0,
  kVoEChannelNotFound = 8002,
  kVoEFunctionNotSupported = 8003,
  kVoEInvalidArgument = 8005,
  kVoENotInitialized = 8026,
  kVoEReceivePacketTimeout = 8035,
  kVoEPacketReceiptRestarted = 8082,
  kVoEAudioProcessingError = 8097,
  kVoETypingNoiseWarning = 8107,
  kVoEAudioDeviceModuleError = 9001,
  kVoESpeakerVolumeError = 9002,
  kVoEMicVolumeError = 9003,
  kVoESpeakerVolumeReadError = 9006,
  kVoEBadFile = 10016,
  kVoERuntimePlayError = 10019,
  kVoERuntimeRecordError = 10020,
  kVoERecordDeviceRemoved = 10023,
};

// The text of a code; "unknown error" for a code not in the table.
const char* VoEErrorText(int error);

}  // namespace webrtc
