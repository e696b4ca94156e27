/*
 * Formats a callback's line for state dumps and fills the fixed id buffers.
 */
#include "voice/api/Callbacks.h"

#include <cstring>

namespace OVConferenceClient {

std::ostream& Callback::Dump(std::ostream& out, const std::string& prefix, const std::string&) const {
  return out << prefix << "Client: " << clientId_ << " : " << name_;
}

IdStorage::IdStorage(const char* id) {
  // strncpy adds no terminator to an id of 256 or more characters; the untouched last zero byte
  // ends it.
  if (id != nullptr) std::strncpy(buffer, id, kMaxLength);
}

}  // namespace OVConferenceClient
