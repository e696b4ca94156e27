// The references an engine interface holds.
#pragma once

#include <atomic>

namespace webrtc {

class VoiceEngineImpl;

namespace voe {

// The references one interface holds; each one also holds the engine.
class InterfaceRefs {
 public:
  InterfaceRefs(VoiceEngineImpl& engine, const char* name) : engine_(engine), name_(name) {}
  void AddRef();
  // The references left, or -1 (traced) when none was held.
  int Release();

 private:
  VoiceEngineImpl& engine_;
  const char* const name_;
  std::atomic<int> refs_{0};
};

}  // namespace voe

}  // namespace webrtc
