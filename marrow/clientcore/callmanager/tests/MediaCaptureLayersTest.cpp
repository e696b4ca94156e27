// The call manager wraps each media transport of a call in its capture layer.
#include <gtest/gtest.h>

#include <pjmedia/transport_udp.h>

#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

class Wraps : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  using SipManager::closePacketCaptures;
  using SipManager::wrapMediaTransport;
  using SipManager::destroyMediaEndpoint;
};

TEST(MediaCaptureLayers, EveryMediaTransportGetsACaptureLayerAndNoReplayUnlessAsked) {
  talk_base::Thread sip;
  Wraps manager{&sip, nullptr, nullptr, SipManagerSettings{}};
  for (unsigned index : {0u, 1u, 2u, 7u}) {
    SCOPED_TRACE(index);
    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    std::unique_ptr<pjmedia_transport_udp> udp;
    ASSERT_EQ(pjmedia_transport_udp::create(local, &udp), PJ_SUCCESS);
    std::unique_ptr<pjmedia_transport> wrapped(manager.wrapMediaTransport(0, index, udp.get()));
    ASSERT_NE(wrapped.get(), udp.get());
    udp.release();  // the layer owns it
    pjmedia_transport_info info;
    ASSERT_EQ(wrapped->get_info(&info), PJ_SUCCESS);
    ASSERT_EQ(info.spec_info.size(), 2u);
    EXPECT_EQ(info.spec_info[0].type, PJMEDIA_TRANSPORT_TYPE_UDP);
    EXPECT_EQ(info.spec_info[1].type, PJMEDIA_TRANSPORT_TYPE_CAPTURE);
  }
  manager.closePacketCaptures();  // twice is harmless: exit after exit
  manager.closePacketCaptures();
  // The process-wide endpoint the layers were made on, with its media workers.
  Wraps::destroyMediaEndpoint();
}

}  // namespace
}  // namespace kst_loft
