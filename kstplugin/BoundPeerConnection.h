// What a tile needs of the peer connection that bound a stream to it: the call manager that
// remote-control records go to. The peer connection sets and clears the binding.
#pragma once

namespace kst_loft {
class SipManager;
}

class BoundPeerConnection {
 public:
  virtual ~BoundPeerConnection() = default;
  // Null while the connection has no call manager.
  virtual kst_loft::SipManager* callManager() const = 0;
};
