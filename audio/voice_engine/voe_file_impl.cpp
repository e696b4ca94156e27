/*
 * Records the microphone or the playout to a file or a caller's stream, and plays WAV files
 * through a channel's file player. The public recording overloads trace the call and funnel into
 * StartMicrophone or StartPlayout, which take api_mutex, check that the engine is initialized,
 * find the recorder slot and fill it with what MakeRecorder builds. Microphone recording also
 * drives the capture device through the engine's base interface, so it needs a rollback when the
 * device will not run. File playback takes another path and resolves its channel through
 * FindChannel.
 */
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/voe_channel_interfaces.h"
#include "audio/voice_engine/voice_engine_impl.h"

namespace webrtc {

// engine_ is kept beside shared_ because microphone recording has to reach the base interface to
// start and stop the device.
VoEFileImpl::VoEFileImpl(VoiceEngineImpl& engine)
    : engine_(engine), shared_(engine.shared()), refs_(engine, "VoEFile") {}

// Returns an opened recorder, or null with the last error already set, so callers just return -1.
// A null stream selects the named file; otherwise the name is not used.
std::unique_ptr<voe::FileRecorder> VoEFileImpl::MakeRecorder(const char* call, OutStream* stream,
                                                             const char* fileNameUTF8, const CodecInst* compression,
                                                             int maxSizeBytes) {
  voe::RecordingFormat format;
  if (!voe::RecordingFormatFor(compression, format)) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, call);
    return nullptr;
  }
  // Stays null when the caller supplied the stream, so the recorder then gets no ownership and the
  // caller must keep the stream alive while recording runs.
  std::unique_ptr<OutStream> own;
  if (stream == nullptr) {
    own = voe::OpenOutFile(fileNameUTF8);
    if (!own) {
      shared_.SetLastError(kVoEBadFile, kTraceError, call);
      return nullptr;
    }
    stream = own.get();
  }
  // stream is a raw pointer taken before the move, so it still names the same object once own has
  // been handed over.
  auto recorder = std::make_unique<voe::FileRecorder>(*stream, std::move(own), format, maxSizeBytes);
  if (!recorder->Open()) {
    shared_.SetLastError(kVoEBadFile, kTraceError, call);
    return nullptr;
  }
  return recorder;
}

int VoEFileImpl::StartMicrophone(const char* call, OutStream* stream, const char* fileNameUTF8,
                                 const CodecInst* compression, int maxSizeBytes) {
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized(call)) return -1;
  voe::RecorderSlot& slot = shared_.transmit_mixer().microphone_recorder();
  // This test comes before MakeRecorder, so a repeated start leaves the running recording alone
  // and does not open the second file. It still counts as success.
  if (slot.Running()) {
    Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "%s: already recording the microphone", call);
    return 0;
  }
  auto recorder = MakeRecorder(call, stream, fileNameUTF8, compression, maxSizeBytes);
  if (!recorder) return -1;
  // The slot is filled before the device update, since the update decides whether the device is
  // needed. If that fails, the slot is emptied again so that no recorder stays behind with no
  // device feeding it.
  slot.Start(std::move(recorder));
  if (engine_.base().UpdateRecordingLocked()) return 0;
  slot.Stop();
  shared_.SetLastError(kVoEAudioDeviceModuleError, kTraceError, "StartRecordingMicrophone: the device cannot record");
  return -1;
}

int VoEFileImpl::StartRecordingMicrophone(const char* fileNameUTF8, CodecInst* compression, int maxSizeBytes) {
  // A null pointer for %s is undefined behaviour, hence the substitute text.
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StartRecordingMicrophone(fileNameUTF8=%s)",
             fileNameUTF8 ? fileNameUTF8 : "(null)");
  return StartMicrophone("StartRecordingMicrophone() failed to start recording", nullptr,
                         fileNameUTF8 ? fileNameUTF8 : "", compression, maxSizeBytes);
}

int VoEFileImpl::StartRecordingMicrophone(OutStream* stream, CodecInst* compression) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StartRecordingMicrophone(stream)");
  // Null has to be refused here, because further down a null stream means that a file should be
  // opened by name.
  if (stream == nullptr) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "StartRecordingMicrophone() no stream");
    return -1;
  }
  return StartMicrophone("StartRecordingMicrophone() failed to start recording", stream, nullptr, compression, -1);
}

int VoEFileImpl::StopRecordingMicrophone() {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StopRecordingMicrophone()");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("StopRecordingMicrophone")) return -1;
  // Stopping with nothing running is only a warning; the call goes on and still returns 0.
  if (!shared_.transmit_mixer().microphone_recorder().Stop()) {
    Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "StopRecordingMicrophone() not recording");
  }
  engine_.base().UpdateRecordingLocked();  // the device stops unless a channel still sends
  return 0;
}

// Channel -1 selects the output mixer's recorder and leaves holder empty. For a real channel the
// returned pointer belongs to that channel, so holder must live as long as the slot is used. Both
// callers hold api_mutex and have checked initialization.
voe::RecorderSlot* VoEFileImpl::PlayoutSlot(int channel, const char* call, std::shared_ptr<voe::Channel>& holder) {
  if (channel == -1) return &shared_.output_mixer().mix_recorder();
  holder = shared_.channel_manager().GetChannel(channel);
  if (!holder) {
    shared_.SetLastError(kVoEChannelNotFound, kTraceError, call);
    return nullptr;
  }
  return &holder->playout_recorder();
}

int VoEFileImpl::StartPlayout(const char* call, int channel, OutStream* stream, const char* fileNameUTF8,
                              const CodecInst* compression, int maxSizeBytes) {
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized(call)) return -1;
  std::shared_ptr<voe::Channel> holder;
  voe::RecorderSlot* slot = PlayoutSlot(channel, call, holder);
  if (slot == nullptr) return -1;
  if (slot->Running()) {
    Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "%s: already recording the playout", call);
    return 0;
  }
  auto recorder = MakeRecorder(call, stream, fileNameUTF8, compression, maxSizeBytes);
  if (!recorder) return -1;
  slot->Start(std::move(recorder));
  return 0;
}

int VoEFileImpl::StartRecordingPlayout(int channel, const char* fileNameUTF8, CodecInst* compression,
                                       int maxSizeBytes) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StartRecordingPlayout(channel=%d, fileNameUTF8=%s)",
             channel, fileNameUTF8 ? fileNameUTF8 : "(null)");
  return StartPlayout("StartRecordingPlayout() failed to start recording", channel, nullptr,
                      fileNameUTF8 ? fileNameUTF8 : "", compression, maxSizeBytes);
}

int VoEFileImpl::StartRecordingPlayout(int channel, OutStream* stream, CodecInst* compression) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StartRecordingPlayout(channel=%d, stream)", channel);
  if (stream == nullptr) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "StartRecordingPlayout() no stream");
    return -1;
  }
  return StartPlayout("StartRecordingPlayout() failed to start recording", channel, stream, nullptr, compression, -1);
}

int VoEFileImpl::StopRecordingPlayout(int channel) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StopRecordingPlayout(channel=%d)", channel);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("StopRecordingPlayout")) return -1;
  std::shared_ptr<voe::Channel> holder;
  voe::RecorderSlot* slot = PlayoutSlot(channel, "StopRecordingPlayout", holder);
  if (slot == nullptr) return -1;
  if (!slot->Stop()) Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "StopRecordingPlayout() not recording");
  return 0;
}

int VoEFileImpl::StartPlayingFileLocally(int channel, const char* fileNameUTF8, bool loop, FileFormats format,
                                         float volumeScaling, int startPointMs, int stopPointMs) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StartPlayingFileLocally(channel=%d, fileNameUTF8=%s)",
             channel, fileNameUTF8 ? fileNameUTF8 : "(null)");
  auto found = voe::FindChannel(shared_, channel, "StartPlayingFileLocally");
  if (!found) return -1;
  // A stop point of 0 skips the order check: start 5000 with stop 0 passes, while start 5000 with
  // stop 5000 is rejected.
  if (format != kFileFormatWavFile || fileNameUTF8 == nullptr || volumeScaling < 0.0f || volumeScaling > 10.0f ||
      startPointMs < 0 || stopPointMs < 0 || (stopPointMs > 0 && stopPointMs <= startPointMs)) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "StartPlayingFileLocally() invalid argument");
    return -1;
  }
  // Opened before the channel's player is touched, so a bad file leaves whatever is playing as it
  // was.
  auto player = voe::FilePlayer::OpenWav(fileNameUTF8, loop, volumeScaling, startPointMs, stopPointMs);
  if (!player) {
    shared_.SetLastError(kVoEBadFile, kTraceError, "StartPlayingFileLocally() failed to open the file");
    return -1;
  }
  found->file_player().Start(std::move(player));
  return 0;
}

int VoEFileImpl::StopPlayingFileLocally(int channel) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StopPlayingFileLocally(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "StopPlayingFileLocally");
  if (!found) return -1;
  found->file_player().Stop();
  return 0;
}

int VoEFileImpl::IsPlayingFileLocally(int channel) {
  auto found = voe::FindChannel(shared_, channel, "IsPlayingFileLocally");
  if (!found) return -1;
  // Three results: 1 playing, 0 idle, -1 on error; a plain truth test would take the error for
  // playing.
  return found->file_player().Playing() ? 1 : 0;
}

}  // namespace webrtc
