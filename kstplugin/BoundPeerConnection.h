// What a tile needs of the peer connection that bound a stream to it: the call manager that
// remote-control records go to. The peer connection sets and clears the binding.
#pragma once

#include <functional>

namespace kst_loft {
class SipManager;
}

class BoundPeerConnection {
 public:
  virtual ~BoundPeerConnection() = default;
  // Runs work with the connection's call manager, under the lock that keeps it alive; false
  // (and work not run) while the connection has none.
  virtual bool withCallManager(const std::function<void(kst_loft::SipManager&)>& work) const = 0;
};
