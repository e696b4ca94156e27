// Packet captures of the call's media and their replay: the files open with the user agent,
// and every media transport of a call is wrapped in the capture and replay layers.
#include <pjmedia/pcap_capture_writer.h>
#include <pjmedia/transport_pcap.h>
#include <pjmedia/transport_srtp.h>
#include <pjsua.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "common/ksthelpers.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {
constexpr const char* kReplayFiles[kMediaCount] = {"rtpaudio.pcap", "rtpvideo.pcap", "rtpcontent.pcap"};

// The page's capture switches by name; others are not ours.
enum class CaptureType { Packets, DecodedVideo };
const std::map<std::string, CaptureType>& captureSettingTypes() {
  static const std::map<std::string, CaptureType> types = {{"pcap_capture", CaptureType::Packets},
                                                          {"decoded_video_yuv_capture", CaptureType::DecodedVideo}};
  return types;
}

// A new capture file in the folder: "media", the time in seconds since 1970, ".pcap".
std::unique_ptr<KS::PCapWriter> newCaptureFile(const std::string& folder) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return KS::PCapWriter::open(folder + "media" + std::to_string(seconds) + ".pcap");
}
}  // namespace

KS::PCapWriterSlot& SipManager::pcapSlot() {
  if (!pcapSlot_) pcapSlot_ = std::make_shared<KS::PCapWriterSlot>();
  return *pcapSlot_;
}

const KS::PCapWriter* SipManager::packetCaptureWriter() { return pcapSlot().get().get(); }

void SipManager::applyCaptureSettings(const std::map<std::string, std::int32_t>& settings) {
  for (const auto& [name, value] : settings) {
    const auto type = captureSettingTypes().find(name);
    if (type == captureSettingTypes().end()) continue;
    if (type->second == CaptureType::Packets) setPacketCapture(value > 0);
    else setDecodedVideoCapture(value > 0);
  }
}

void SipManager::setPacketCapture(bool on) {
  // The configuration's capture runs for the whole session.
  if (configHandler_ && configHandler_->writePcap) return;
  if (!on) {
    pcapSlot().set(nullptr);
    return;
  }
  if (pcapSlot().get()) return;
  try {
    pcapSlot().set(newCaptureFile(KST::getPcapsFolder()));
  } catch (const std::filesystem::filesystem_error& e) {
    LOG(LS_ERROR) << "No packet-capture folder: " << e.what();
  }
}

void SipManager::setDecodedVideoCapture(bool on) {
  std::string folder;
  try {
    folder = KST::getPcapsFolder();
  } catch (const std::filesystem::filesystem_error& e) {
    LOG(LS_ERROR) << "No capture folder: " << e.what();
    return;
  }
  const pj_status_t status = pjsua_call_vid_set_yuv_capture(callId_, on, 1, folder.c_str());
  if (status != PJ_SUCCESS) logSip(4, "Decoded video capture not switched: " + std::to_string(status));
}

void SipManager::openPacketCaptures() {
  if (!configHandler_ || (!configHandler_->writePcap && !configHandler_->readPcap)) return;
  std::string folder;
  try {
    folder = KST::getPcapsFolder();
  } catch (const std::filesystem::filesystem_error& e) {
    LOG(LS_ERROR) << "No packet-capture folder: " << e.what();
    return;
  }
  // A writer that failed to open is left out: the call goes on without capture.
  if (configHandler_->writePcap) pcapSlot().set(newCaptureFile(folder));
  if (configHandler_->readPcap) {
    logSip(4, "pcap read enabled");
    for (int i = 0; i < kMediaCount; ++i) {
      pcapReaders_[i] = std::make_unique<KS::PCapReader>(folder + kReplayFiles[i]);
      // One that cannot be read stays inert: its stream then hears nothing.
      pcapReaders_[i]->open();
    }
  }
}

void SipManager::closePacketCaptures() {
  pcapSlot().set(nullptr);
  for (auto& reader : pcapReaders_) reader.reset();
}

pjmedia_transport* SipManager::wrapMediaTransport(std::int32_t callId, unsigned mediaIndex, pjmedia_transport* base) {
  pjmedia_endpt* endpt = createMediaEndpoint();
  pjmedia_transport* tp = base;
  // A secure call's media are SRTP, right above the network: the layers above see them in clear.
  if (secureCall_ && pjmedia_transport_srtp_create(base, &tp) != PJ_SUCCESS) {
    logSip(1, "Error creating SRTP transport");
    return base;
  }
  pcapSlot();  // the layer shares the slot, so a writer the page turns on later is used too
  pjmedia_transport* saver = nullptr;
  if (pjmedia_transport_pcapsaver_create(endpt, tp, pcapSlot_, &saver) != PJ_SUCCESS) {
    logSip(1, "Error creating adapter");
    return tp;
  }
  tp = saver;
  logSip(4, "Media transport is created for call " + std::to_string(callId) + " media " + std::to_string(mediaIndex));
  tp = addSendTimeLayer(endpt, tp);
  if (mediaIndex < static_cast<unsigned>(kMediaCount) && pcapReaders_[mediaIndex]) {
    pjmedia_transport* replay = nullptr;
    if (pjmedia_transport_pcapreader_create(endpt, tp, pcapReaders_[mediaIndex].get(), &replay) == PJ_SUCCESS) {
      tp = replay;
    } else {
      logSip(1, "Error creating pcapreader transport");
    }
  }
  return tp;
}

}  // namespace kst_loft
