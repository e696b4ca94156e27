// Per-model audio device settings: a device's hardware id turned into a model key
// (MIC:USB:046D:0A44), the key looked up in the configuration pool's device entries from the most
// specific form to the most general, and the entry's properties. Here the sound server stands for
// the Windows endpoint store: a device's bus, vendor and product properties are given back in the
// Windows hardware-id text ("{1}.USB\VID_046D&PID_0A44"), so the model keys of config.xml hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class ConfigHandler;

namespace kst::platform::audio {
struct AudioDevice;
}

using AudioDevicePropertyMap = std::map<std::string, std::int32_t>;

// Direction 1 is capture (a microphone); any other value render (a speaker).
inline constexpr int kAudioConfigCapture = 1;
// The endpoint form factor of a digital display (an HDMI or DisplayPort sink).
inline constexpr int kFormFactorDigitalDisplay = 9;

// Whether the sound server's client library loads; logged. Decided once per process by
// isAudioSessionAvailable.
bool LoadAudioSessionDll();
bool isAudioSessionAvailable();

// class = text between the first full stop and the first backslash after it; form factor 9
// makes it "HDMI". Vendor and product follow the tags of the id's own bus.
void ParseHardwareIdWithHdmi(std::string_view hardwareId, int formFactor, std::string& vendor, std::string& product,
                             std::string& deviceClass);
// class = text from the fifth character to the first '#' (kept as it was without one).
void ParseHardwareIdVendorProduct(std::string_view interfacePath, std::string& vendor, std::string& product,
                                  std::string& deviceClass);

// The Windows texts a sound-server device stands for: its hardware id ("" when the server names
// no bus), its endpoint form factor and its device interface path.
std::string hardwareIdStringOf(const kst::platform::audio::AudioDevice& device);
int endpointFormFactorOf(const kst::platform::audio::AudioDevice& device);
std::string interfacePathOf(const kst::platform::audio::AudioDevice& device);

bool GetAudioHardwareIdFromDeviceIdCore(int direction, const std::string& deviceId, std::string& vendor,
                                        std::string& product, std::string& deviceClass);
bool GetAudioHardwareIdFromDeviceIdWave(int direction, const std::string& deviceName, std::string& vendor,
                                        std::string& product, std::string& deviceClass);
bool GetAudioHardwareIdFromDeviceId(int direction, const std::string& deviceId, std::string& vendor,
                                    std::string& product, std::string& deviceClass);

// T:C:V:P (or C:V:P without the type word) from the parts as they stand.
std::string audioDeviceConfigKey(int direction, std::string_view deviceClass, std::string_view vendor,
                                 std::string_view product, bool withDirection);
// The entry ids tried for a device, most specific first.
std::vector<std::string> audioDeviceConfigLookupForms(int direction, std::string_view deviceClass,
                                                      std::string_view vendor, std::string_view fullKey);

bool BuildAudioDeviceConfigKey(int direction, const std::string& deviceId, std::string& vendor, std::string& product,
                               std::string& deviceClass, std::string& key, bool withDirection);
bool GetDeviceConfigProperties(int direction, const std::string& deviceId, const std::string& vendor,
                               const std::string& deviceClass, const std::string& fullKey,
                               AudioDevicePropertyMap& properties, const ConfigHandler* pool);
bool GetDeviceConfigForDevice(int direction, const std::string& deviceId, AudioDevicePropertyMap& properties,
                              std::string& key, const ConfigHandler* pool);
// True only when the device's entry has "automatic" = 0.
bool GetAudioDeviceConfigValue(int direction, const std::string& deviceId, const std::string& vendor,
                               const std::string& deviceClass, const std::string& fullKey, const ConfigHandler* pool);
// No bus topology is read: always false, logged.
bool isUSBDeviceOnThunderbolt(const std::string& deviceClass, const std::string& vendor, const std::string& product);
