// What the library object needs of the audio library underneath and of its own SIP client
// library, behind small interfaces so that tests can put stand-ins in their place.
#pragma once

#include <cstdint>

#include "voice/client/OVCL_Types.h"

namespace OVConferenceClient {

class InnerLibrary {
 public:
  virtual ~InnerLibrary() = default;
  virtual int32_t Initialize(const OVCL_LibraryConfig* config, const char* version,
                             const OVCL_ProcessingSwitches* internal) = 0;
  virtual void Shutdown() = 0;
  virtual int32_t AddAudioRef() = 0;
  virtual int32_t RemAudioRef() = 0;
  // The waitable descriptor the library sets while its deferred callbacks wait.
  virtual int32_t GetEventHandle(int* descriptor) = 0;
  virtual int32_t DoCallbacks() = 0;
  virtual const char* ErrorToString(int32_t code) = 0;
};

// The audio library's inner C interface.
InnerLibrary& RealInnerLibrary();

struct SipLibraryConfig {
  int32_t level;  // 0: no SIP logging
  const char* file;
  void (*log)(void* context, int32_t level, const char* text);
  void* context;
};

// The library's own SIP client library serves only its SIP conference mode, which this system
// never enters; the built-in one initialises with 0 and shuts down with 1 ("not required").
class SipClientLibrary {
 public:
  virtual ~SipClientLibrary() = default;
  virtual int32_t Initialize(const SipLibraryConfig& config) = 0;
  virtual int32_t Shutdown(int32_t timeoutMs) = 0;
  virtual const char* ErrorText(int32_t code) = 0;
};

SipClientLibrary& BuiltinSipClientLibrary();

}  // namespace OVConferenceClient
