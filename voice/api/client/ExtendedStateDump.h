// A host's own entry for the extended state dump: a singly linked list the host owns, packed
// after the library's entries in list order.
#pragma once

#include <cstdint>

struct OVCCL_StateDumpExtraEntry {
  const void* data;
  uint32_t size;
  const char* name;
  struct OVCCL_StateDumpExtraEntry* next;
};
