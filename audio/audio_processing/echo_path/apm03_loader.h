// Loads the build's libkst_apm03.so and binds its functions.
#pragma once

#include <string>

#include "audio/apm03/apm03.h"

namespace echo_path {

// Each object opens the library itself, but the loader keeps one copy per process, so its static
// state is shared between objects.
struct Apm03 {
  void* library = nullptr;
  // Sample rate, then 0 for the normal filter or 1 for the extended one.
  Apm03Aec* (*create)(int, int) = nullptr;
  // Far end, microphone, output, then the echo delay in ms.
  int (*process)(Apm03Aec*, const int16_t*, const int16_t*, int16_t*, int) = nullptr;
  void (*destroy)(Apm03Aec*) = nullptr;
  Apm03Aec* (*create_plain)(int) = nullptr;  // every component off
  Apm03Ns* (*ns_create)(int, int) = nullptr;
  int (*ns_process)(Apm03Ns*, int16_t*) = nullptr;
  void (*ns_free)(Apm03Ns*) = nullptr;
  float (*ns_speech_probability)(Apm03Ns*) = nullptr;
  Apm03Agc* (*agc_create)(int, int) = nullptr;  // adaptive digital
  Apm03Agc* (*agc_create_analog)(int, int) = nullptr;
  int (*agc_process)(Apm03Agc*, int16_t*) = nullptr;
  int (*agc_process_analog)(Apm03Agc*, int16_t*, int, int*) = nullptr;
  void (*agc_free)(Apm03Agc*) = nullptr;
  std::string error;

  Apm03();
  ~Apm03();
  Apm03(const Apm03&) = delete;
  Apm03& operator=(const Apm03&) = delete;
  // Covers the canceller's three calls only: the other pointers can still be null when this is
  // true.
  bool ok() const { return create != nullptr && process != nullptr && destroy != nullptr; }
};

}  // namespace echo_path
