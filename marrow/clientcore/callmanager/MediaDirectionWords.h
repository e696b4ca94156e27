// The SDP direction words the call manager keeps per media ("sendrecv", "sendonly",
// "recvonly", "inactive") and what they say about sending and receiving.
#pragma once

#include <string>

namespace kst_loft {

inline bool isDirectionWord(const std::string& word) {
  return word == "sendrecv" || word == "sendonly" || word == "recvonly" || word == "inactive";
}
inline bool sends(const std::string& word) { return word == "sendonly" || word == "sendrecv"; }
inline bool receives(const std::string& word) { return word == "recvonly" || word == "sendrecv"; }
inline std::string directionWord(bool send, bool receive) {
  return send ? (receive ? "sendrecv" : "sendonly") : (receive ? "recvonly" : "inactive");
}

}  // namespace kst_loft
