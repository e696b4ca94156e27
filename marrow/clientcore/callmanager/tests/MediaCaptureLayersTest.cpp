// The call manager wraps each media transport of a call in its capture layer.
#include <gtest/gtest.h>

#include <pjmedia/transport_udp.h>

#include <cstdlib>
#include <filesystem>

#include "common/ksthelpers.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/config_handler.h"

namespace kst_loft {
namespace {

class Wraps : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  using SipManager::closePacketCaptures;
  using SipManager::openPacketCaptures;
  using SipManager::mutableConfigHandler;
  using SipManager::createConfigHandler;
  using SipManager::wrapMediaTransport;
  using SipManager::destroyMediaEndpoint;
  using SipManager::applyCaptureSettings;
  using SipManager::packetCaptureWriter;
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

// The page's packet-capture switch over a layer that is already in place: one writer however
// often it is turned on, removed by 0 while the layer goes on (nothing written to a deleted
// writer), names outside the table change nothing, and the configuration's capture stays.
TEST(MediaCaptureLayers, PageSwitchesTheSharedWriterUnderRunningLayers) {
  const auto data = std::filesystem::path(testing::TempDir()) / ("capture-switch-" + std::to_string(getpid()));
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  std::filesystem::create_directories(KST::getDataFolder());
  talk_base::Thread sip;
  Wraps manager{&sip, nullptr, nullptr, SipManagerSettings{}};
  pj_sockaddr local;
  pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
  std::unique_ptr<pjmedia_transport_udp> udp;
  ASSERT_EQ(pjmedia_transport_udp::create(local, &udp), PJ_SUCCESS);
  std::unique_ptr<pjmedia_transport> layer(manager.wrapMediaTransport(0, 0, udp.release()));
  const std::uint8_t rtp[12] = {0x80, 0, 0, 1};
  auto files = [&] {
    std::vector<std::uintmax_t> sizes;
    for (const auto& e : std::filesystem::directory_iterator(KST::getPcapsFolder())) sizes.push_back(e.file_size());
    return sizes;
  };

  manager.applyCaptureSettings({{"pcap_capture", 1}});
  const KS::PCapWriter* writer = manager.packetCaptureWriter();
  ASSERT_NE(writer, nullptr);
  layer->send_rtp(rtp, sizeof rtp);
  manager.applyCaptureSettings({{"pcap_capture", 1}, {"no_such_capture", 0}});
  EXPECT_EQ(manager.packetCaptureWriter(), writer);
  ASSERT_EQ(files().size(), 1u);
  const std::uintmax_t written = files()[0];
  EXPECT_GT(written, 24u);  // the file header and a record

  manager.applyCaptureSettings({{"pcap_capture", 0}});
  EXPECT_EQ(manager.packetCaptureWriter(), nullptr);
  layer->send_rtp(rtp, sizeof rtp);
  EXPECT_EQ(files(), std::vector<std::uintmax_t>{written});

  // The configuration's capture is not the page's to end.
  manager.createConfigHandler();
  ASSERT_NE(manager.mutableConfigHandler(), nullptr);
  manager.mutableConfigHandler()->writePcap = true;
  manager.openPacketCaptures();
  const KS::PCapWriter* configured = manager.packetCaptureWriter();
  ASSERT_NE(configured, nullptr);
  manager.applyCaptureSettings({{"pcap_capture", 0}});
  EXPECT_EQ(manager.packetCaptureWriter(), configured);
  layer.reset();
  manager.closePacketCaptures();
  Wraps::destroyMediaEndpoint();
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace kst_loft
