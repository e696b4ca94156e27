// Sequential placement of a module's parts in one block for the two-pass layout: with no
// memory only the offsets advance, so the same code measures and places.
#pragma once

#include <cstddef>
#include <cstdint>

struct layout_carve {
  uint8_t* base;  // null while measuring
  size_t at;

  // count objects of T at the alignment; null while measuring.
  template <typename T>
  T* take(size_t count, size_t alignment = 8) {
    at = (at + alignment - 1) / alignment * alignment;
    T* p = base ? reinterpret_cast<T*>(base + at) : nullptr;
    at += count * sizeof(T);
    return p;
  }
  // A sub-module laid out by its own two-pass function.
  template <typename T, typename Config>
  T* place(int (*layout)(void*, size_t*, const Config*), const Config* config, int* result) {
    at = (at + 7) / 8 * 8;
    size_t size = 0;
    void* memory = base ? base + at : nullptr;
    *result = layout(memory, &size, config);
    if (*result != 0) return nullptr;
    at += size;
    return static_cast<T*>(memory);
  }
};
