// Loads the build's libkst_apm03.so and binds its functions.
#pragma once

#include <string>

#include "audio/apm03/apm03.h"

namespace echo_path {

struct Apm03 {
  void* library = nullptr;
  Apm03Aec* (*create)(int, int) = nullptr;
  int (*process)(Apm03Aec*, const int16_t*, const int16_t*, int16_t*, int) = nullptr;
  void (*destroy)(Apm03Aec*) = nullptr;
  Apm03Aec* (*create_plain)(int) = nullptr;  // every component off
  std::string error;

  Apm03();
  ~Apm03();
  Apm03(const Apm03&) = delete;
  Apm03& operator=(const Apm03&) = delete;
  bool ok() const { return create != nullptr && process != nullptr && destroy != nullptr; }
};

}  // namespace echo_path
