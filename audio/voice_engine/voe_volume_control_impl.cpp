/*
 * Reads and sets volume, mute, speech level and output scaling at three places: the audio device,
 * a single channel and the engine's mixers. Device calls hold api_mutex, need an initialized
 * engine and report a module failure as -1. Channel calls go through FindChannel, which records
 * its own error, and then work on the returned channel. For input mute and output level, channel
 * -1 picks the device or the mixer instead. Volumes set here run from 0 to 255, and only the
 * endpoint volume calls convert them to the device's own range.
 */
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/voice_engine_impl.h"

namespace webrtc {
namespace {

// Inclusive: 255 is accepted and 256 is the first value refused.
constexpr unsigned int kMaxVolumeLevel = 255;
constexpr float kMinOutputVolumeScaling = 0.0f;
constexpr float kMaxOutputVolumeScaling = 10.0f;

}  // namespace

VoEVolumeControlImpl::VoEVolumeControlImpl(VoiceEngineImpl& engine)
    : shared_(engine.shared()), refs_(engine, "VoEVolumeControl") {}

int VoEVolumeControlImpl::SetSpeakerVolume(unsigned int volume) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetSpeakerVolume(volume=%u)", volume);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("SetSpeakerVolume")) return -1;
  // volume is unsigned, so the upper bound is the only check needed; a negative number passed by
  // mistake turns into a huge value and fails here too.
  if (volume > kMaxVolumeLevel) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "SetSpeakerVolume() invalid argument");
    return -1;
  }
  if (shared_.audio_device()->SetSpeakerVolume(volume) != 0) {
    shared_.SetLastError(kVoESpeakerVolumeError, kTraceError, "SetSpeakerVolume() failed to set speaker volume");
    return -1;
  }
  return 0;
}

int VoEVolumeControlImpl::GetSpeakerVolume(unsigned int& volume) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "GetSpeakerVolume()");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("GetSpeakerVolume")) return -1;
  // Read into a local so that the caller's volume keeps its old value when the device call fails.
  std::uint32_t value = 0;
  if (shared_.audio_device()->SpeakerVolume(&value) != 0) {
    shared_.SetLastError(kVoESpeakerVolumeReadError, kTraceError, "GetSpeakerVolume() unable to get speaker volume");
    return -1;
  }
  volume = value;
  return 0;
}

int VoEVolumeControlImpl::SetSystemOutputMute(bool enable) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetSystemOutputMute(enabled=%d)", enable);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("SetSystemOutputMute")) return -1;
  if (shared_.audio_device()->SetSpeakerMute(enable) != 0) {
    shared_.SetLastError(kVoESpeakerVolumeError, kTraceError, "SetSystemOutputMute() unable to set speaker mute");
    return -1;
  }
  return 0;
}

int VoEVolumeControlImpl::GetSystemOutputMute(bool& enabled) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "GetSystemOutputMute(enabled=?)");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("GetSystemOutputMute")) return -1;
  // The module gets the caller's variable directly, so enabled should be read only after a return
  // of 0.
  if (shared_.audio_device()->SpeakerMute(&enabled) != 0) {
    shared_.SetLastError(kVoESpeakerVolumeReadError, kTraceError, "GetSystemOutputMute() unable to get speaker mute");
    return -1;
  }
  return 0;
}

int VoEVolumeControlImpl::SetMicVolume(unsigned int volume) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetMicVolume(volume=%u)", volume);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("SetMicVolume")) return -1;
  if (volume > kMaxVolumeLevel) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "SetMicVolume() invalid argument");
    return -1;
  }
  if (shared_.audio_device()->SetMicrophoneVolume(volume) != 0) {
    shared_.SetLastError(kVoEMicVolumeError, kTraceError, "SetMicVolume() failed to set mic volume");
    return -1;
  }
  return 0;
}

int VoEVolumeControlImpl::GetMicVolume(unsigned int& volume) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "GetMicVolume()");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("GetMicVolume")) return -1;
  std::uint32_t value = 0;
  // A failed read gives the same code as a failed write, kVoEMicVolumeError, whereas the speaker
  // volume has a separate code for each.
  if (shared_.audio_device()->MicrophoneVolume(&value) != 0) {
    shared_.SetLastError(kVoEMicVolumeError, kTraceError, "GetMicVolume() unable to get microphone volume");
    return -1;
  }
  volume = value;
  return 0;
}

// The mute of the source every channel records from; the channel is only traced.
int VoEVolumeControlImpl::SetInputMute(int channel, bool enable) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetInputMute(channel=%d, enable=%d)", channel, enable);
  // There are two separate mutes: a channel id sets the mute on that channel's own RTP part, while
  // -1 mutes the microphone on the device itself. The channel branch returns before this method
  // takes api_mutex.
  if (channel != -1) {
    auto found = voe::FindChannel(shared_, channel, "SetInputMute");
    if (!found) return -1;
    found->rtp().SetInputMute(enable);
    return 0;
  }
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("SetInputMute")) return -1;
  if (shared_.audio_device()->SetMicrophoneMute(enable) != 0) {
    shared_.SetLastError(kVoEMicVolumeError, kTraceError, "SetInputMute() unable to set microphone mute");
    return -1;
  }
  return 0;
}

int VoEVolumeControlImpl::GetInputMute(int channel, bool& enabled) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "GetInputMute(channel=%d)", channel);
  // Asks the same place that SetInputMute writes for this channel value, so the device mute set
  // with -1 is not consulted here when a single channel is asked about.
  if (channel != -1) {
    auto found = voe::FindChannel(shared_, channel, "GetInputMute");
    if (!found) return -1;
    enabled = found->rtp().InputMute();
    return 0;
  }
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("GetInputMute")) return -1;
  if (shared_.audio_device()->MicrophoneMute(&enabled) != 0) {
    shared_.SetLastError(kVoEMicVolumeError, kTraceError, "GetInputMute() unable to get microphone mute");
    return -1;
  }
  return 0;
}

int VoEVolumeControlImpl::SetOutputMute(int channel, bool enable) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetOutputMute(channel=%d, enable=%d)", channel, enable);
  // There is no -1 case here: the value goes to FindChannel like any other id.
  auto found = voe::FindChannel(shared_, channel, "SetOutputMute");
  if (!found) return -1;
  found->SetOutputMute(enable);
  return 0;
}

int VoEVolumeControlImpl::GetOutputMute(int channel, bool& enabled) {
  auto found = voe::FindChannel(shared_, channel, "GetOutputMute");
  if (!found) return -1;
  enabled = found->OutputMute();
  return 0;
}

int VoEVolumeControlImpl::GetSpeechInputLevel(unsigned int& level) {
  {
    // The lock covers just the initialization check and is released at the end of the block, so
    // the level is read without api_mutex held by this method.
    std::lock_guard lock(shared_.api_mutex());
    if (!shared_.CheckInitialized("GetSpeechInputLevel")) return -1;
  }
  level = shared_.transmit_mixer().SpeechInputLevel();
  return 0;
}

int VoEVolumeControlImpl::GetSpeechOutputLevel(int channel, unsigned int& level) {
  // -1 reads the level of the mixed output, under the lock; any other value names a channel.
  if (channel == -1) {
    std::lock_guard lock(shared_.api_mutex());
    if (!shared_.CheckInitialized("GetSpeechOutputLevel")) return -1;
    level = shared_.output_mixer().SpeechOutputLevel();
    return 0;
  }
  auto found = voe::FindChannel(shared_, channel, "GetSpeechOutputLevel");
  if (!found) return -1;
  level = found->SpeechOutputLevel();
  return 0;
}

int VoEVolumeControlImpl::SetChannelOutputVolumeScaling(int channel, float scaling) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetChannelOutputVolumeScaling(channel=%d, scaling=%3.2f)",
             channel, static_cast<double>(scaling));
  // The channel is looked up before the scaling is checked, so when both are wrong, the error
  // recorded is the channel's.
  auto found = voe::FindChannel(shared_, channel, "SetChannelOutputVolumeScaling");
  if (!found) return -1;
  // Written as a negated range so that NaN is refused too: both comparisons are false for it,
  // whereas testing for below or above the limits would let it through. 0 and 10 themselves are
  // allowed.
  if (!(scaling >= kMinOutputVolumeScaling && scaling <= kMaxOutputVolumeScaling)) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "SetChannelOutputVolumeScaling() invalid parameter");
    return -1;
  }
  found->SetOutputVolumeScaling(scaling);
  return 0;
}

int VoEVolumeControlImpl::GetChannelOutputVolumeScaling(int channel, float& scaling) {
  auto found = voe::FindChannel(shared_, channel, "GetChannelOutputVolumeScaling");
  if (!found) return -1;
  scaling = found->OutputVolumeScaling();
  return 0;
}

int VoEVolumeControlImpl::SetSpeakerEndpointVolume(unsigned int volume) {
  Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "SetSpeakerEndpointVolume(volume=%u)", volume);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("SetSpeakerEndpointVolume")) return -1;
  if (volume > kMaxVolumeLevel) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "SetSpeakerEndpointVolume() invalid argument");
    return -1;
  }
  AudioDeviceModule* adm = shared_.audio_device();
  std::uint32_t maximum = 0;
  if (adm->MaxSpeakerVolume(&maximum) != 0) {
    shared_.SetLastError(kVoESpeakerVolumeError, kTraceError, "SetSpeakerEndpointVolume() failed to get max volume");
    return -1;
  }
  // Scales 0..255 to the device's range, rounding to nearest. With a maximum of 100, volume 129
  // gives (12900 + 127) / 255 = 51, and 255 gives exactly 100. The 64-bit product matters once
  // maximum exceeds 16843009, where 255 times it no longer fits 32 bits.
  const auto deviceVolume = static_cast<std::uint32_t>((std::uint64_t{volume} * maximum + 127) / kMaxVolumeLevel);
  if (adm->SetSpeakerEndpointVolume(deviceVolume) != 0) {
    shared_.SetLastError(kVoESpeakerVolumeError, kTraceError, "SetSpeakerEndpointVolume() failed to set speaker volume");
    return -1;
  }
  return 0;
}

int VoEVolumeControlImpl::GetSpeakerEndpointVolume(unsigned int& volume) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "GetSpeakerEndpointVolume()");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("GetSpeakerEndpointVolume")) return -1;
  AudioDeviceModule* adm = shared_.audio_device();
  std::uint32_t deviceVolume = 0;
  if (adm->SpeakerEndpointVolume(&deviceVolume) != 0) return -1;
  std::uint32_t maximum = 0;
  // A maximum of 0 counts as a failure because it is the divisor below.
  if (adm->MaxSpeakerVolume(&maximum) != 0 || maximum == 0) {
    shared_.SetLastError(kVoESpeakerVolumeReadError, kTraceError,
                         "GetSpeakerEndpointVolume() unable to get max speaker volume");
    return -1;
  }
  // The reverse scaling, where adding half the divisor rounds to nearest. With a maximum of 100,
  // 51 gives (13005 + 50) / 100 = 130, so a 129 that was set reads back as 130; a coarse device
  // scale cannot keep all 256 steps apart.
  volume = static_cast<unsigned int>((std::uint64_t{deviceVolume} * kMaxVolumeLevel + maximum / 2) / maximum);
  Trace::Add(kTraceStateInfo, kTraceVoice, shared_.instance_id(), "GetSpeakerEndpointVolume() => volume=%d",
             static_cast<int>(volume));
  return 0;
}

int VoEVolumeControlImpl::SetSpeakerEndpointMute(bool enable) {
  Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "SetSpeakerEndpointMute(enabled=%d)", enable);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("SetSpeakerEndpointMute")) return -1;
  // Any nonzero device result is folded into -1, and this method records no last error for it.
  return shared_.audio_device()->SetSpeakerEndpointMute(enable) == 0 ? 0 : -1;
}

int VoEVolumeControlImpl::GetSpeakerEndpointMute(bool& enabled) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "GetSpeakerEndpointMute(enabled=?)");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("GetSpeakerEndpointMute")) return -1;
  if (shared_.audio_device()->SpeakerEndpointMute(&enabled) != 0) return -1;
  Trace::Add(kTraceStateInfo, kTraceVoice, shared_.instance_id(), "GetSpeakerEndpointMute() => %d", enabled);
  return 0;
}

}  // namespace webrtc
