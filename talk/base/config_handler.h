// The configuration pool: tunable settings read from config.xml and then from the page's XML
// on top of it. Built on the SIP thread, read-only afterwards, so it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One capture mode of a video device. An attribute missing from the XML leaves its field at 0.
struct VideoDeviceCapability {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
};

// A snapshot of the ostrel_config settings, with the same defaults as the matching ConfigHandler
// members.
struct OstrelAudioConfig {
  std::int32_t fecBitrateLevel = -1;
  float outputGain = 1.0f;
  std::string deviceDatabaseVersion;
};

// Holds defaults until a document supplies a value. Members are public and written without
// notification, so readers see whatever the last applied document left.
class ConfigHandler {
 public:
  explicit ConfigHandler(const std::string& path);
  ~ConfigHandler();
  ConfigHandler(const ConfigHandler&) = delete;
  ConfigHandler& operator=(const ConfigHandler&) = delete;

  // The constructor already calls this. Calling it again applies the file a second time and
  // appends its CPU entries once more.
  void loadConfigXml();
  // Applies one document on top of what the pool holds; the text need not end with a zero.
  void parseConfigXML(const char* text, std::size_t length);

  // The list getters return copies, so a caller can keep or change the result without touching the
  // pool. Take the copy once before looping over it.
  std::vector<std::string> getCpuVendors() const { return cpuVendor; }
  std::vector<std::string> getCpuMachines() const { return cpuMachine; }
  std::vector<std::int32_t> getCpuFamilies() const { return cpuFamily; }
  std::vector<std::int32_t> getCpuModels() const { return cpuModel; }
  std::vector<std::int32_t> getCpuSteppings() const { return cpuStepping; }
  std::vector<std::int32_t> getCpuVcores() const { return cpuVcores; }
  std::vector<std::int32_t> getCpuFrequencies() const { return cpuFrequency; }
  std::vector<std::int32_t> getEncWidths() const { return encWidth; }
  std::vector<std::int32_t> getEncHeights() const { return encHeight; }
  std::vector<std::int32_t> getEncFps() const { return encFps; }
  std::vector<std::int32_t> getDecWidths() const { return decWidth; }
  std::vector<std::int32_t> getDecHeights() const { return decHeight; }
  std::vector<std::int32_t> getDecFps() const { return decFps; }
  std::vector<bool> getDual() const { return cpuDual; }
  std::string getTurnProtocol() const { return turnProtocol; }
  std::string getSecureProperty() const { return secureProperty; }
  OstrelAudioConfig ostrelAudioConfig() const {
    // Values are matched by position, so their order must follow the field order of
    // OstrelAudioConfig.
    return OstrelAudioConfig{fecBitrateLevel, outputGain, deviceDatabaseVersion};
  }

  // Returns a reference into the handler, valid only while the handler lives.
  const std::string& path() const { return configPath; }

 private:
  std::string configPath;

 public:
  std::vector<std::string> cpuVendor;
  std::vector<std::string> cpuModelName;
  // Desktop and Android entries append to the same lists in document order, desktop first within
  // one document.
  std::vector<std::int32_t> cpuFamily, cpuModel, cpuStepping, cpuVcores, cpuFrequency, encWidth,
      encHeight, vp8EncWidth, vp8EncHeight, encFps, decWidth, decHeight, vp8DecWidth,
      vp8DecHeight, decFps;
  std::vector<bool> cpuDual;
  std::vector<std::string> cpuMachine;
  // Device id in upper case -> property name -> value.
  std::map<std::string, std::map<std::string, std::int32_t>> deviceProperties;
  // Keyed by the id exactly as written, unlike deviceProperties.
  std::map<std::string, std::vector<VideoDeviceCapability>> videoDeviceCaps;
  // Only "false" entries are ever stored.
  std::map<std::string, bool> restartCapture;
  bool turnForce = false;
  std::string turnProtocol;
  std::string secureProperty;
  bool secureCall = true;
  std::int32_t refreshRate = 0;
  bool d3d9 = true;
  bool writePcap = false;
  bool readPcap = false;
  // Indexed by the media idx, 0 to 2, which the parser checks before writing.
  std::int32_t mediaBitrate[3] = {0, 0, 0};
  std::int32_t mediaBurst[3] = {0, 0, 0};
  // -1 remains in each of these until a document supplies the attribute.
  std::int32_t minQP = -1, maxQP = -1, minQPContent = -1, maxQPContent = -1, minQPRDC = -1,
               maxQPRDC = -1, videoFreeRangeQPBitrate = -1;
  bool sipCnt = false;
  std::int32_t maxLowRTT = -1;
  float maxLoss = -1.0f;
  std::int32_t maxAllowedRTXDelay = -1;
  float minLossToEnableRtx = -1.0f;
  std::int32_t minIntervaleBetweenEnablement = -1;
  std::int32_t pjsipLogLevel = 4;
  // The parser caps the loss values at 100 and the tau values at 1000.
  std::uint32_t rxLoss = 25, rxTau = 45, txLoss = 25, txTau = 45;
  std::int32_t chromaScaleFactor = 23;
  std::int32_t fecBitrateLevel = -1;
  float outputGain = 1.0f;
  std::string deviceDatabaseVersion;
};
