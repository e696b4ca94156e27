/*
 * Picks the video encode and decode limits for this machine and turns CPU load samples into a
 * step-up or step-down verdict. The constructor reads the machine's identity and speeds, config
 * rows are checked and filed in a map by machine model and CPUID key, and initCpuMap works out the
 * fallback limits. getCpuParams then searches the map and returns the fallback when nothing fits,
 * so initCpuMap has to run first or the fallback is all zeros. checkLoad refreshes the processor
 * count that both the search and the fallback rule use.
 */
#include "marrow/clientcore/callmanager/CPU_Monitor.h"

#include <mfx/mfxvideo.h>

#include <algorithm>

#include "talk/base/config_handler.h"
#include "talk/base/logging.h"

namespace {

// As a whole key the tilde stands for any machine, and getCpuParams tries it before the machine's
// own model.
constexpr const char* kWildcardMachine = "~";

std::string resolution(int width, int height, int fps) {
  return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps);
}

std::string paramsLine(const CPU_Monitor::CpuParams& p) {
  return "EncRes: " + resolution(p.encWidth, p.encHeight, p.encFps) +
         " DecRes: " + resolution(p.decWidth, p.decHeight, p.decFps) + " DualStream: " + (p.dualStream ? "1" : "0");
}

// The lower bound is 1, so a zero or negative size or frame rate is refused along with one that is
// too large.
bool within(int value, int limit) { return value >= 1 && value <= limit; }

template <class T>
bool has(const std::vector<T>& list, std::size_t index) {
  return index < list.size();
}

}  // namespace

// These values are read once. Of them only curCpus_ is refreshed later, by checkLoad, so the speed
// rules keep working with the clock speeds seen here.
CPU_Monitor::CPU_Monitor() : systemInfo_(std::make_unique<talk_base::SystemInfo>()) {
  sampler_.Init();
  talk_base::SystemInfo& info = *systemInfo_;
  vendor_ = info.GetCpuVendor();
  machineModel_ = info.GetMachineModel();
  memorySize_ = info.GetMemorySize();
  maxPhysicalCpus_ = info.GetMaxPhysicalCpus();
  maxCpus_ = info.GetMaxCpus();
  curCpus_ = info.GetCurCpus();
  family_ = info.GetCpuFamily();
  model_ = info.GetCpuModel();
  stepping_ = info.GetCpuStepping();
  maxSpeed_ = info.GetMaxCpuSpeed();
  curSpeed_ = info.GetCurCpuSpeed();
  architecture_ = info.GetCpuArchitecture();
  baseBoardModel_ = info.GetBaseBoardMachineModel();
}

std::string CPU_Monitor::cpuidKey(const std::string& vendor, int family, int model, int stepping) {
  return vendor + "," + std::to_string(family) + "," + std::to_string(model) + "," + std::to_string(stepping);
}

// The table is a set of parallel lists, one for each attribute, so every list must reach row i
// before any is indexed.
bool CPU_Monitor::addCpuEntry(const ConfigHandler& pool, std::size_t i) {
  if (!has(pool.cpuVendor, i) || !has(pool.cpuMachine, i) || !has(pool.cpuFamily, i) || !has(pool.cpuModel, i) ||
      !has(pool.cpuStepping, i) || !has(pool.cpuVcores, i) || !has(pool.cpuFrequency, i) || !has(pool.encWidth, i) ||
      !has(pool.encHeight, i) || !has(pool.encFps, i) || !has(pool.decWidth, i) || !has(pool.decHeight, i) ||
      !has(pool.decFps, i) || !has(pool.cpuDual, i)) {
    LOG(LS_ERROR) << "Ignoring cpu entry " << i << ": it lacks an attribute that other entries carry";
    return false;
  }
  // The braces fill CpuParams in the order its fields are declared, machine model before vendor.
  // Reordering the struct would silently put values in the wrong fields, since many are plain
  // ints.
  CpuParams p{pool.cpuMachine[i], pool.cpuVendor[i], pool.cpuFamily[i], pool.cpuModel[i], pool.cpuStepping[i],
              pool.cpuVcores[i], pool.cpuFrequency[i], pool.encWidth[i], pool.encHeight[i], pool.encFps[i],
              pool.decWidth[i], pool.decHeight[i], pool.decFps[i], pool.cpuDual[i]};
  // Both limits are inclusive: a width of 4096 passes and 4097 drops the row. Processor count and
  // frequency are not checked here; a record with 0 for both is met by any machine.
  if (!within(p.encWidth, kMaxWidth) || !within(p.encHeight, kMaxHeight) || !within(p.encFps, kMaxFps) ||
      !within(p.decWidth, kMaxWidth) || !within(p.decHeight, kMaxHeight) || !within(p.decFps, kMaxFps)) {
    LOG(LS_ERROR) << "Ignoring cpu entry " << i << ": " << paramsLine(p) << " lies outside " << kMaxWidth << "x"
                  << kMaxHeight << "@" << kMaxFps;
    return false;
  }
  addCpuParams(p);
  return true;
}

// Does no range check of its own; that is addCpuEntry's work. Records with the same keys pile up
// in one list in the order added, and a list is created together with its first record, so none in
// the map is empty.
void CPU_Monitor::addCpuParams(const CpuParams& params) {
  cpuMap_[params.machineModel][cpuidKey(params.vendor, params.family, params.model, params.stepping)].push_back(params);
}

void CPU_Monitor::setUseMaxFreqBasedResCap(bool use) {
  if (use != useMaxFreqBasedResCap_) {
    useMaxFreqBasedResCap_ = use;
    LOG(LS_INFO) << "Setting useMaxFreqBasedResCap_ to " << (use ? 1 : 0);
  }
  // Runs even when the flag did not change. The fallback limits depend on the speed the flag
  // selects, so they are worked out again, while the config records stay untouched.
  initCpuMap();
}

// The maximum speed counts only when the flag is on and it exceeds the current speed, so turning
// the flag on can raise the result but not lower it.
int CPU_Monitor::speedForCap(const char* function) {
  int speed = curSpeed_;
  if (useMaxFreqBasedResCap_ && maxSpeed_ > speed) speed = maxSpeed_;
  LOG(LS_INFO) << "In function " << function << ". Determining resolution cap using "
               << (useMaxFreqBasedResCap_ ? "max_freq = " : "cur_freq = ") << speed;
  return speed;
}

void CPU_Monitor::initCpuMap() {
  if (mapInitialized_) LOG(LS_WARNING) << "default cpuMap was already initialized!";
  const int f = speedForCap("CPU_Monitor::initCpuMap");
  const int n = curCpus_;
  auto set = [&](int ew, int eh, int efps, int dw, int dh, int dfps) {
    defaults_.encWidth = ew, defaults_.encHeight = eh, defaults_.encFps = efps;
    defaults_.decWidth = dw, defaults_.decHeight = dh, defaults_.decFps = dfps;
  };
  // The tiers run from strongest to weakest and the first match wins. With 4 processors, 2600 MHz
  // misses the first tier and gets 720p encoding at 15 fps; with 8 processors the same speed
  // passes the first tier and gets 30 fps.
  if ((f >= 3000 && n >= 4) || (f >= 2000 && n >= 8)) {
    set(1280, 720, 30, 1280, 720, 30);
  } else if (f >= 2500 && n >= 4) {
    set(1280, 720, 15, 1280, 720, 30);
  } else if (f >= 1800 && n >= 4) {
    set(640, 360, 30, 1280, 720, 30);
  } else {
    set(640, 360, 30, 640, 360, 30);
  }
  defaults_.dualStream = true;
  mapInitialized_ = true;
}

// The logs and the system description leave out the processor name and GPUs until this has run.
void CPU_Monitor::loadProcessorAndGpuInfo() {
  processorName_ = systemInfo_->GetCpuName();
  systemInfo_->GetGpuInfo(&gpus_);
  infoLoaded_ = true;
}

void CPU_Monitor::probeH264() {
  // Set before the attempt, so that a failed probe is still described as "No" rather than left
  // out.
  h264Probed_ = true;
  mfxVersion version{};
  version.Major = 1;
  version.Minor = 3;
  mfxSession session = nullptr;
  const mfxStatus status = MFXInit(MFX_IMPL_HARDWARE_ANY, &version, &session);
  // Media SDK errors are negative and its warnings positive, so a session opened with a warning
  // counts as success. The session serves only as a test and is closed again at once.
  if (status < MFX_ERR_NONE) {
    LOG(LS_INFO) << "isH264Capable_ is set to false, Session Init returned: " << status;
    return;
  }
  isH264Capable_ = true;
  LOG(LS_INFO) << "isH264Capable_ is set to true, Session Init returned: " << status;
  MFXClose(session);
}

// Returns a pointer into cpuMap_, or null when nothing matches. An exact key beats a wildcard.
CPU_Monitor::KeyMap* CPU_Monitor::matchMachine(const std::string& model) {
  if (auto exact = cpuMap_.find(model); exact != cpuMap_.end()) return &exact->second;
  // The tilde sorts after letters, digits and common punctuation, so a wildcard key comes after
  // the models it covers. For "Box12" the search starts past "Box1" and reaches "Box~", whose
  // prefix "Box" matches. Of "Box1~" and "Box~" the longer prefix comes first.
  for (auto it = cpuMap_.lower_bound(model); it != cpuMap_.end(); ++it) {
    const std::string& key = it->first;
    if (key.empty() || key.back() != '~') continue;
    // Only the first wildcard key at or after the model is tried.
    const std::string_view prefix(key.data(), key.size() - 1);
    return model.compare(0, prefix.size(), prefix) == 0 ? &it->second : nullptr;
  }
  return nullptr;
}

CPU_Monitor::CpuParams CPU_Monitor::getCpuParams() {
  const int speed = speedForCap("CPU_Monitor::getCpuParams");
  // This record is taken as it is, without comparing its processor count or frequency with the
  // machine's.
  if (auto wildcard = cpuMap_.find(kWildcardMachine); wildcard != cpuMap_.end() && !wildcard->second.empty()) {
    LOG(LS_INFO) << "Using wildcard ~ machine model";
    return wildcard->second.begin()->second.front();
  }
  KeyMap* entry = matchMachine(machineModel_);
  // The base board model is a second chance, used only when enabled and when the machine model
  // found nothing.
  if (!entry && useBaseBoardModel_ && !baseBoardModel_.empty()) entry = matchMachine(baseBoardModel_);
  if (!entry) {
    if (auto any = cpuMap_.find(""); any != cpuMap_.end()) entry = &any->second;
  }
  if (!entry) return defaults_;
  KeyMap& keys = *entry;
  // The family and model are tried first, then a vendor-wide record with zeros: for vendor V,
  // family 6 and model 90 that means "V,6,90,0" and then "V,0,0,0". The second key is used only if
  // the first has no list, not when its records prove too demanding.
  auto list = keys.find(cpuidKey(vendor_, family_, model_, 0));
  if (list == keys.end()) list = keys.find(cpuidKey(vendor_, 0, 0, 0));
  if (list == keys.end()) return defaults_;
  std::vector<CpuParams>& records = list->second;
  // Sorts the list inside the map, so a later logCpuParamMap prints it in this order.
  std::stable_sort(records.begin(), records.end(), [](const CpuParams& a, const CpuParams& b) {
    return a.vcores != b.vcores ? a.vcores > b.vcores : a.frequency > b.frequency;
  });
  // From the least demanding record up: the first that this machine satisfies.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->vcores <= curCpus_ && it->frequency <= speed) return *it;
  }
  return defaults_;
}

void CPU_Monitor::logCpuParamMap() {
  LOG(LS_INFO) << "CPU Param Map:";
  for (const auto& [machine, keys] : cpuMap_) {
    for (const auto& [key, records] : keys) {
      for (const CpuParams& p : records) {
        LOG(LS_INFO) << "MachineModel " << p.machineModel << " Vendor: " << p.vendor << " Family: " << p.family
                     << " Model: " << p.model << " Stepping: " << p.stepping
                     << " EncRes: " << resolution(p.encWidth, p.encHeight, p.encFps)
                     << " DecRes: " << resolution(p.decWidth, p.decHeight, p.decFps) << " vcores: " << p.vcores
                     << " Frequency: " << p.frequency << " DualStream: " << (p.dualStream ? 1 : 0);
        // Rebuilds the key from the record's own fields to check that it was filed where a search
        // would look. Records added through addCpuParams agree by construction.
        if (p.machineModel != machine || cpuidKey(p.vendor, p.family, p.model, p.stepping) != key) {
          LOG(LS_ERROR) << "Map params not consistent. Param Keys, MachineModel: " << machine
                        << " CPUID Key: " << key;
        }
      }
    }
  }
}

void CPU_Monitor::logCpuDetails(const CpuParams& params) {
  logCpuParamMap();
  LOG(LS_INFO) << "CPU Details " << "\nGetMaxPhysicalCpus: " << maxPhysicalCpus_ << "\nGetMaxCpus: " << maxCpus_
               << "\nGetCurCpus: " << curCpus_ << "\nGetCpuArchitecture: " << architecture_
               << "\nGetCpuVendor: " << vendor_ << "\nGetCpuFamily: " << family_ << "\nGetCpuModel: " << model_
               << "\nGetCpuStepping: " << stepping_ << "\nGetMaxCpuSpeed: " << maxSpeed_
               << "\nGetCurCpuSpeed: " << curSpeed_ << "\nGetMemorySize: " << memorySize_
               << "\nGetMachineModel: " << machineModel_ << "\nGetBaseBoardMachineModel: " << baseBoardModel_ << "\n";
  if (infoLoaded_) {
    LOG(LS_INFO) << "CPU Processor = " << processorName_;
    LOG(LS_INFO) << "Number of GPUs detected: " << gpus_.size();
    for (const auto& gpu : gpus_) {
      LOG(LS_INFO) << "GPU adapter: " << gpu.description << "; displays attached: " << gpu.displays;
    }
    if (gpus_.empty()) LOG(LS_INFO) << "GPU Details not available";
  }
  LOG(LS_INFO) << "Default CPU Params: " << paramsLine(defaults_);
  LOG(LS_INFO) << "Current CPU Params: " << paramsLine(params);
}

// Replaces whatever out held with a bracketed list of name:value items. The optional items appear
// only after their loader, probe or switch has been used.
void CPU_Monitor::describeSystem(std::string& out) const {
  std::vector<std::string> items{
      "MaxPhysicalCpus:" + std::to_string(maxPhysicalCpus_), "MaxCpus:" + std::to_string(maxCpus_),
      "CurCpus:" + std::to_string(curCpus_),                 "CpuArchitecture:" + std::to_string(architecture_),
      "CpuVendor:" + vendor_,                                "CpuFamily:" + std::to_string(family_),
      "CpuModel:" + std::to_string(model_),                  "CpuStepping:" + std::to_string(stepping_),
      "MaxCpuSpeed:" + std::to_string(maxSpeed_),            "CurCpuSpeed:" + std::to_string(curSpeed_),
      "MemorySize:" + std::to_string(memorySize_),           "MachineModel:" + machineModel_};
  if (useBaseBoardModel_ && !baseBoardModel_.empty()) items.push_back("BaseBoardMachineModel:" + baseBoardModel_);
  if (infoLoaded_) {
    items.push_back("Processor:" + processorName_);
    std::string gpus = "GPU#nDisplays:";
    if (gpus_.empty()) gpus += "Not available";
    // Each GPU adds its description, a hash, its display count and a space: adapter "A" with 2
    // displays gives "A#2 ".
    for (const auto& gpu : gpus_) gpus += gpu.description + "#" + std::to_string(gpu.displays) + " ";
    items.push_back(std::move(gpus));
  }
  if (h264Probed_) items.push_back(isH264Capable_ ? "isH264Capable:Yes " : "isH264Capable:No ");
  out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  out += "]";
}

int CPU_Monitor::checkLoad(std::int64_t seconds, int /*milliseconds*/) {
  const int logical = sampler_.GetMaxCpus();
  const int current = sampler_.GetCurrentCpus();
  const float process = sampler_.GetProcessLoad();
  const float system = sampler_.GetSystemLoad();
  if (current != curCpus_) {
    LOG(LS_INFO) << "Number of CPUs changed for process. Earlier: " << curCpus_ << " now: " << current;
    // The next getCpuParams sees the new count, but the fallback limits keep the old one until
    // initCpuMap runs again.
    curCpus_ = current;
  }
  // The sampler's load is a sum over processors, so it is divided by their number: 3.0 on 4
  // logical processors becomes 75 percent.
  systemLoad_ = static_cast<int>(system * 100.0f / static_cast<float>(logical));
  processLoad_ = static_cast<int>(process * 100.0f / static_cast<float>(logical));
  // A negative load is raised to 0 first, because the cast to unsigned would make it look
  // enormous.
  verdict_ = mrwCpuMonitor_.evaluate(seconds, static_cast<std::uint32_t>(std::max(systemLoad_, 0)));
  // Logs on the first call and every fifth one after it. The 75, 60 and 5 printed below are only
  // text; the verdict comes from evaluate, so changing one does not change the other.
  if (checkCount_++ % 5 == 0) {
    LOG(LS_INFO) << "Current cpu load " << systemLoad_ << " plugin process cpu load " << processLoad_;
    if (verdict_ > 0) {
      LOG(LS_INFO) << "CPU utilization consistently higher than " << 75 << " for more than" << 5 << " seconds.";
    } else if (verdict_ < 0) {
      LOG(LS_INFO) << "CPU utilization consistently lower than " << 60 << " for more than" << 5 << " seconds.";
    }
  }
  return verdict_;
}

int videoTypeFromFourcc(std::uint32_t fourcc) {
  // Packs four characters with the first in the lowest byte, so "RGB3" becomes 0x33424752. The
  // casts to unsigned char stop a character above 127 from spreading its sign into the higher
  // bytes.
  auto code = [](const char (&c)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[3])) << 24;
  };
  if (fourcc == code("RGB3")) return 6;
  if (fourcc == code("RGBA")) return 5;
  // I420 and unknown formats share this answer, so a caller cannot tell them apart by it.
  return 0;
}
