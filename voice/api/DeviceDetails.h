// Which microphone and speaker a connected client uses, as the quality events show them.
#pragma once

#include <cstdint>
#include <string>

#include "voice/api/EngineAccess.h"

namespace OVConferenceClient {

// What is known about one audio device. The enum values index the name tables behind TypeName,
// ClassName and TransportName, so a new or moved value needs its table and range check changed
// too.
struct DeviceDetails {
  enum Type : int32_t { kPhysical = 0, kFollower = 1, kFile = 2, kNone = 3 };
  enum Class : int32_t {
    kSpeakerphone = 0,
    kHeadset = 1,
    kHandset = 2,
    kLineIO = 3,
    kBluetooth = 4,
    kNoClass = 5
  };
  enum Transport : int32_t { kPci = 0, kUsb = 1, kOther = 2 };

  std::string name;
  // Kept as a plain integer, so it can hold a value outside the enum; the name functions answer
  // "Unknown" for those.
  int32_t type = kNone;
  int32_t deviceClass = kNoClass;
  int32_t transport = kOther;
  std::string pid;
  std::string vid;
  std::string rev_id;

  // Compares every field, so two devices differing only in revision id are unequal.
  bool operator==(const DeviceDetails&) const = default;

  static const char* TypeName(int32_t type);
  static const char* ClassName(int32_t deviceClass);
  static const char* TransportName(int32_t transport);

  std::string Describe() const;
  std::string DescribeTagged() const;
};

class DeviceDetailsProvider {
 public:
  virtual ~DeviceDetailsProvider() = default;
  virtual void GetDeviceDetails(DeviceDetails& input, DeviceDetails& output) = 0;
};

// Fills the records from the engine's current devices, resolving a default-following one.
class DefaultDeviceDetailsProvider : public DeviceDetailsProvider {
 public:
  explicit DefaultDeviceDetailsProvider(EngineAccess* engine) : engine_(engine) {}
  void GetDeviceDetails(DeviceDetails& input, DeviceDetails& output) override;

 private:
  // Direction is 1 for the microphone and 2 for the speaker; engine_ must not be null here.
  void Convert(const OVCL_DeviceInfo& info, uint32_t direction, DeviceDetails& details);
  EngineAccess* engine_;
};

}  // namespace OVConferenceClient
