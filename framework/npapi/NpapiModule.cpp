/*
 * Holds the browser's function table in one atomic pointer, so threads can read it without a lock,
 * and copies text into browser memory.
 */
#include "npapi/NpapiModule.h"

#include <atomic>
#include <cstring>
#include <string_view>

namespace FB::Npapi {

namespace {
std::atomic<const NPNetscapeFuncs*> funcs{nullptr};
}

const NPNetscapeFuncs* browserFuncs() { return funcs.load(); }
void setBrowserFuncs(const NPNetscapeFuncs* f) { funcs.store(f); }

char* browserStringCopy(const std::string_view text) {
  // One extra byte holds the terminator: "abc" takes 4 bytes, though its string length stays 3. A
  // failed allocation gives null.
  auto* out = static_cast<char*>(browserFuncs()->memalloc(uint32_t(text.size() + 1)));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace FB::Npapi
