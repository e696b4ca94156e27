// The engine's interface for recording the microphone and the playout to files and streams.
#pragma once

#include <cstddef>

#include "audio/audio_coding/include/audio_coding.h"

namespace webrtc {

class VoiceEngine;

enum FileFormats { kFileFormatWavFile = 1 };

// Where a recording goes when the caller keeps it; written on the engine's audio threads.
class OutStream {
 public:
  virtual bool Write(const void* buffer, std::size_t length) = 0;
  // Back to the start, so a header can be rewritten; -1 when the stream cannot.
  virtual int Rewind() { return -1; }
  virtual ~OutStream() = default;
};

class VoEFile {
 public:
  static VoEFile* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

  // Records the processed microphone audio; the device records while a recording runs. Without
  // a codec the data is 16-bit PCM at 16 kHz with no header; L16 (8, 16 or 32 kHz), PCMU and
  // PCMA make a WAV file. maxSizeBytes limits the file (-1: no limit). A running recording is
  // kept and the call answers 0.
  virtual int StartRecordingMicrophone(const char* fileNameUTF8, CodecInst* compression = nullptr,
                                       int maxSizeBytes = -1) = 0;
  virtual int StartRecordingMicrophone(OutStream* stream, CodecInst* compression = nullptr) = 0;
  virtual int StopRecordingMicrophone() = 0;
  // Records what a channel plays after its mute and scaling; channel -1 records the mix.
  virtual int StartRecordingPlayout(int channel, const char* fileNameUTF8, CodecInst* compression = nullptr,
                                    int maxSizeBytes = -1) = 0;
  virtual int StartRecordingPlayout(int channel, OutStream* stream, CodecInst* compression = nullptr) = 0;
  virtual int StopRecordingPlayout(int channel) = 0;

  // Plays a 16-bit PCM WAV file (mono or stereo, 8..48 kHz) into the channel's playout, mixed
  // with what it receives, from startPointMs to stopPointMs (0: to the end). A file already
  // playing is replaced.
  virtual int StartPlayingFileLocally(int channel, const char* fileNameUTF8, bool loop = false,
                                      FileFormats format = kFileFormatWavFile, float volumeScaling = 1.0f,
                                      int startPointMs = 0, int stopPointMs = 0) = 0;
  virtual int StopPlayingFileLocally(int channel) = 0;
  // 1 while a file plays into the channel, 0 when none, -1 for no such channel.
  virtual int IsPlayingFileLocally(int channel) = 0;

 protected:
  virtual ~VoEFile() = default;
};

}  // namespace webrtc
