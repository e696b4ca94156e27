// Allocating wrappers of the engine's two-pass layout functions: the size with no memory,
// then one 16-byte aligned allocation laid out in place.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "voice/engine/result.h"

template <typename T, typename Config>
int two_pass_create(T** out, int (*layout)(void*, size_t*, const Config*), const Config* config) {
  *out = nullptr;
  size_t size = 0;
  const int result = layout(nullptr, &size, config);
  if (result != CDSP_OK) return result;
  void* memory = std::aligned_alloc(16, (size + 15) & ~size_t{15});
  if (!memory) return CDSP_ERR_CREATE;
  layout(memory, nullptr, config);
  *out = static_cast<T*>(memory);
  return CDSP_OK;
}

template <typename T>
void two_pass_destroy(T** handle) {
  if (!handle) return;
  std::free(*handle);
  *handle = nullptr;
}
