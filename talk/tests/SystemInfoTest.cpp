/*
 * Checks the processor, memory, firmware and graphics answers of SystemInfo, the parsers for
 * kernel texts and the load sampler. The first tests set up a FakeSystemSources, which supplies
 * the values, and then ask a SystemInfo for its answers. Several answers are cached per object, so
 * a changed source calls for a new SystemInfo. The last tests create no fake and compare the real
 * machine with lscpu, cpuid, /proc and getrusage.
 */
#include "talk/base/systeminfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/resource.h>

#include "platform/fake/FakeSystemSources.h"
#include "talk/base/cpumonitor.h"

namespace {

using kst::platform::FakeSystemSources;
using talk_base::SystemInfo;

// The brand string sits in extended leaves 0x80000002 to 0x80000004, 16 bytes each, 48 in all. It
// is used when the highest leaf reaches 0x80000004, so 0x80000003 gives Undefined. A brand that
// fills all 48 bytes has no terminator, and reading must stop at the length.
TEST(SystemInfo, ProcessorNameFromTheBrandLeavesOrUndefined) {
  struct Case {
    const char* what;
    bool hasCpuid;
    std::uint32_t highest;
    std::string brand;
    std::string name;
  };
  const Case cases[] = {
      {"full brand, leading blanks kept", true, 0x80000008u, "  Brand CPU @ 3.40GHz", "  Brand CPU @ 3.40GHz"},
      {"exactly the last brand leaf", true, 0x80000004u, "B", "B"},
      {"48 bytes without a terminator", true, 0x80000004u, std::string(48, 'x'), std::string(48, 'x')},
      {"highest leaf below the brand", true, 0x80000003u, "Hidden", "Undefined"},
      {"no extended leaves", true, 0, "Hidden", "Undefined"},
      {"no identification instruction", false, 0x80000004u, "Hidden", "Undefined"},
  };
  for (const Case& c : cases) {
    FakeSystemSources machine;
    machine.hasCpuid = c.hasCpuid;
    machine.setBrand(c.highest, c.brand);
    SystemInfo info;
    EXPECT_EQ(info.GetCpuName(), c.name) << c.what;
  }
}

// From the low end, the signature holds stepping, model and family in four bits each, with the
// extended model at bit 16 and the extended family at bit 20. For 0x000306A9 the model is 3 * 16 +
// 10 = 58; for 0x00B00F21 the family is 15 + 11 = 26; for 0x00010543 the family is 5, so the
// extended model 1 is ignored and the model stays 4.
TEST(SystemInfo, IdentificationFromLeavesZeroAndOne) {
  struct Case {
    std::uint32_t signature;
    int family, model, stepping;
  };
  const Case cases[] = {
      {0x000306A9, 6, 58, 9},   // family 6 takes the extended model
      {0x00B00F21, 26, 2, 1},   // family 15 adds the extended family
      {0x00010543, 5, 4, 3},    // other families ignore the extended model
  };
  for (const Case& c : cases) {
    FakeSystemSources machine;
    machine.setVendor("GenuineIntel");
    machine.setSignature(c.signature);
    SystemInfo info;
    EXPECT_EQ(info.GetCpuVendor(), "GenuineIntel");
    EXPECT_EQ(info.GetCpuFamily(), c.family) << std::hex << c.signature;
    EXPECT_EQ(info.GetCpuModel(), c.model) << std::hex << c.signature;
    EXPECT_EQ(info.GetCpuStepping(), c.stepping) << std::hex << c.signature;
    EXPECT_EQ(info.GetCpuArchitecture(), 0);
  }
}

TEST(SystemInfo, ProcessorCounts) {
  FakeSystemSources machine;
  machine.online = 8;
  machine.cores = 4;
  machine.affinity = 3;
  {
    SystemInfo info;
    EXPECT_EQ(info.GetMaxCpus(), 8);
    EXPECT_EQ(info.GetMaxPhysicalCpus(), 4);
    EXPECT_EQ(info.GetCurCpus(), 3);
    machine.affinity = 5;  // never cached
    EXPECT_EQ(info.GetCurCpus(), 5);
  }
  machine.cores = -1;  // cores that cannot be counted: one per logical processor
  EXPECT_EQ(SystemInfo().GetMaxPhysicalCpus(), 8);
  machine.online = 0;
  EXPECT_EQ(SystemInfo().GetMaxCpus(), 1);
}

TEST(SystemInfo, MachineAndBaseboardModelRules) {
  using O = std::optional<std::string>;
  struct Case {
    O manufacturer, product;
    std::string model;
  };
  const Case cases[] = {
      {"Acme", "Box 7", "Acme Box 7"},
      {"Acme", std::nullopt, "Acme"},
      {std::nullopt, "Box 7", "Box 7"},
      {"Acme", "", "Acme "},  // an empty product still adds the blank
      {std::nullopt, std::nullopt, "Not available"},
      {"", std::nullopt, "Not available"},
  };
  for (const Case& c : cases) {
    FakeSystemSources machine;
    // The same pair goes in for the machine and the board, so one table checks both getters; the
    // different pairs further down show that they are not mixed up.
    machine.firmware = {c.manufacturer, c.product, c.manufacturer, c.product};
    SystemInfo info;
    EXPECT_EQ(info.GetMachineModel(), c.model);
    EXPECT_EQ(info.GetBaseBoardMachineModel(), c.model);
  }
  FakeSystemSources machine;
  machine.firmware = {"Acme", "Box", "Board Co", "B1"};
  SystemInfo info;
  EXPECT_EQ(info.GetMachineModel(), "Acme Box");
  EXPECT_EQ(info.GetBaseBoardMachineModel(), "Board Co B1");
  machine.firmware = {};  // cached answers never change
  EXPECT_EQ(info.GetMachineModel(), "Acme Box");
  EXPECT_EQ(info.GetBaseBoardMachineModel(), "Board Co B1");
}

TEST(SystemInfo, SpeedsAndMemoryWithTheirFailures) {
  FakeSystemSources machine;
  machine.maxMhz = 3400.7;
  // 17 GiB does not fit in 32 bits, so a narrower type on the way would show.
  machine.memory = std::int64_t{17} << 30;
  machine.currentMhz = {1999.9, 2000.6};
  SystemInfo info;
  EXPECT_EQ(info.GetMaxCpuSpeed(), 3400);
  EXPECT_EQ(info.GetMemorySize(), std::int64_t{17} << 30);
  // Both frequencies are cut to whole numbers before averaging: 3999 / 2 gives 1999, where
  // averaging the raw values would give 2000.
  EXPECT_EQ(info.GetCurCpuSpeed(), 1999);  // (1999 + 2000) / 2
  machine.currentMhz = {1000.0, 2000.0, 3000.0};  // a processor came online: the set changed
  EXPECT_EQ(info.GetCurCpuSpeed(), 0);
  machine.currentMhz = {};
  EXPECT_EQ(info.GetCurCpuSpeed(), 0);

  machine.maxMhz.reset();
  machine.memory.reset();
  SystemInfo failing;
  EXPECT_EQ(failing.GetMaxCpuSpeed(), -1);
  EXPECT_EQ(failing.GetMemorySize(), -1);
  EXPECT_EQ(failing.GetCurCpuSpeed(), 0);  // no processor reports a frequency: never ready
  machine.maxMhz = 2000.0;  // the failure is cached too
  EXPECT_EQ(failing.GetMaxCpuSpeed(), -1);
}

TEST(SystemInfo, GraphicsAdapters) {
  FakeSystemSources machine;
  SystemInfo info;
  EXPECT_FALSE(info.GetGpuInfo(nullptr));
  // Starts with three entries to show that the call empties the list. Adapters that cannot be read
  // still count as success, with an empty result, whereas a null list is refused.
  std::vector<SystemInfo::GpuInfo> gpus(3);
  machine.adapters.reset();
  EXPECT_TRUE(info.GetGpuInfo(&gpus));
  EXPECT_TRUE(gpus.empty());
  machine.adapters = std::vector<kst::platform::GraphicsAdapter>{{"i915 [8086:5917]", 2}, {"card1", 0}};
  EXPECT_TRUE(info.GetGpuInfo(&gpus));
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].description, "i915 [8086:5917]");
  EXPECT_EQ(gpus[0].displays, 2);
  EXPECT_EQ(gpus[0].device_name, "Not Available");
  EXPECT_EQ(gpus[1].description, "card1");
  EXPECT_EQ(gpus[1].displays, 0);
  EXPECT_EQ(talk_base::SMCMetrics().GetFanSpeed(), 0.0f);
}

TEST(ProcTexts, KernelTextsAndTheirMalformedForms) {
  namespace pt = kst::platform::proc_text;
  EXPECT_EQ(pt::cpuListIds("0-3,6\n"), (std::vector<int>{0, 1, 2, 3, 6}));
  EXPECT_EQ(pt::cpuListIds("5"), (std::vector<int>{5}));
  for (const char* bad : {"", "3-1", "a", "0-", "-1", "0,,1", "0-99999999"}) {
    EXPECT_FALSE(pt::cpuListIds(bad)) << bad;
  }
  // The third cpu MHz line holds no number and is skipped, while the two good values are kept.
  EXPECT_EQ(pt::cpuInfoMhz("processor\t: 0\ncpu MHz\t\t: 1999.900\n\nprocessor : 1\ncpu MHz : 2000.6\ncpu MHz : x\n"),
            (std::vector<double>{1999.9, 2000.6}));
  EXPECT_EQ(pt::memTotalBytes("MemTotal:       16318412 kB\nMemFree: 1 kB\n"), std::int64_t{16318412} * 1024);
  EXPECT_FALSE(pt::memTotalBytes("MemFree: 1 kB\n"));
  // Too large for 64 bits, so it must fail rather than wrap around.
  EXPECT_FALSE(pt::memTotalBytes("MemTotal: 99999999999999999999 kB\n"));
  const auto times = pt::statCpuTimes("cpu  10 1 5 80 4 0 0 0 0 0\ncpu0 1 1 1 1\n");
  ASSERT_TRUE(times);
  // 10 + 1 + 5 + 80 + 4 = 100; without idle 80 and iowait 4, 16 are busy.
  EXPECT_EQ(times->total, 100u);
  EXPECT_EQ(times->busy, 16u);  // idle and iowait are not busy
  EXPECT_FALSE(pt::statCpuTimes("cpu0 1 2 3 4\n"));
  // The command name may hold blanks and parentheses, so fields are counted from the last closing
  // one. After the state S and ten numbers come user and system ticks, 70 + 30 = 100.
  EXPECT_EQ(pt::processTicks("42 (a) b (c) S 1 2 3 4 5 6 7 8 9 10 70 30 0 0\n"), 100u);
  EXPECT_FALSE(pt::processTicks("42 (short) S 1 2"));
}

// This machine through the real backends, against what the system's own tools print.
std::map<std::string, std::string> lscpu() {
  std::map<std::string, std::string> fields;
  // LC_ALL=C keeps the labels in English, as the lookups by name need. Without lscpu the shell
  // still starts but yields no output, so the map stays empty and the test is skipped.
  FILE* out = ::popen("LC_ALL=C lscpu 2>/dev/null", "r");
  if (!out) return fields;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    std::string text(line);
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t value = text.find_first_not_of(" \t", colon + 1);
    std::string v = value == std::string::npos ? "" : text.substr(value);
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    fields[text.substr(0, colon)] = v;
  }
  ::pclose(out);
  return fields;
}

int lscpuCoreCount() {
  // Prints one core,socket pair per logical processor. The set folds threads of one core together,
  // yet core 0 of two sockets counts twice because the pairs differ.
  FILE* out = ::popen("LC_ALL=C lscpu -p=core,socket 2>/dev/null", "r");
  std::set<std::string> cores;
  char line[256];
  while (out && std::fgets(line, sizeof line, out)) {
    if (line[0] != '#') cores.insert(line);
  }
  if (out) ::pclose(out);
  return static_cast<int>(cores.size());
}

// The brand string as the cpuid tool prints it, blanks kept; empty without the tool.
std::string cpuidToolBrand() {
  FILE* out = ::popen("cpuid -1 2>/dev/null", "r");
  std::string brand;
  char line[512];
  while (out && std::fgets(line, sizeof line, out)) {
    const std::string text(line);
    const std::size_t at = text.find("brand = \"");
    const std::size_t end = text.rfind('"');
    // 9 is the length of the searched text, opening quote included; the comparison leaves out an
    // empty brand.
    if (at != std::string::npos && end > at + 9) brand = text.substr(at + 9, end - at - 9);
  }
  if (out) ::pclose(out);
  return brand;
}

// Strips blanks at both ends. For a string of blanks the first erase removes everything, and the
// second then gets position 0, as npos + 1 wraps to it.
std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

TEST(SystemInfoOnThisMachine, CountsIdentificationAndMemoryMatchTheSystemTools) {
  std::map<std::string, std::string> tool = lscpu();
  if (tool.empty()) {
    GTEST_SKIP() << "lscpu is not installed";
  }
  SystemInfo info;
  EXPECT_EQ(std::to_string(info.GetMaxCpus()), tool["CPU(s)"]);
  EXPECT_EQ(info.GetMaxPhysicalCpus(), lscpuCoreCount());
  EXPECT_EQ(info.GetCpuVendor(), tool["Vendor ID"]);
  // lscpu prints the kernel's text, trimmed, which the kernel takes from the brand leaves once
  // at boot: a virtual machine resumed on other hardware can answer differently afterwards.
  const std::string brand = cpuidToolBrand();
  if (brand.empty() || trimmed(brand) == tool["Model name"]) {
    EXPECT_EQ(trimmed(info.GetCpuName()), tool["Model name"]);
  }
  if (!brand.empty()) {
    EXPECT_EQ(info.GetCpuName(), brand);
  }
  EXPECT_EQ(std::to_string(info.GetCpuFamily()), tool["CPU family"]);
  EXPECT_EQ(std::to_string(info.GetCpuModel()), tool["Model"]);
  EXPECT_EQ(std::to_string(info.GetCpuStepping()), tool["Stepping"]);
  EXPECT_GT(info.GetMaxCpuSpeed(), 0);
  EXPECT_GT(info.GetCurCpuSpeed(), 0);

  std::ifstream meminfo("/proc/meminfo");
  std::string name, unit;
  std::int64_t kb = 0;
  // Reads name, number and unit in threes and stops with kb holding the MemTotal value, or when a
  // read fails.
  while (meminfo >> name >> kb >> unit && name != "MemTotal:") {
  }
  EXPECT_EQ(info.GetMemorySize(), kb * 1024);
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The machine may be busy with others' work, so the busy thread runs until it has had a
// fixed amount of processor time, and the sampler's share is checked against the kernel's
// own account of the same interval.
TEST(SystemInfoOnThisMachine, PluginShareRisesUnderABusyThread) {
  using Clock = std::chrono::steady_clock;
  talk_base::CpuSampler sampler;
  ASSERT_TRUE(sampler.Init());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const float idle = sampler.GetProcessLoad();
  // Taken right after the idle sample, so that the expected share covers nearly the same interval
  // as the sample after the loop.
  const double cpu0 = processCpuSeconds();
  const Clock::time_point t0 = Clock::now();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    std::atomic<std::uint64_t> spin{0};
    while (!stop.load(std::memory_order_relaxed)) spin.fetch_add(1, std::memory_order_relaxed);
  });
  const Clock::time_point deadline = t0 + std::chrono::seconds(30);
  // Goes on until the process has used 0.5 s of processor time and at least 300 ms have passed, or
  // gives up after 30 s.
  while ((processCpuSeconds() - cpu0 < 0.5 || Clock::now() - t0 < std::chrono::milliseconds(300)) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const float loaded = sampler.GetProcessLoad();
  const double expected = (processCpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  const float system = sampler.GetSystemLoad();
  // The thread must be joined before it goes out of scope, or its destructor ends the program. The
  // loads are already taken, so stopping does not affect them.
  stop = true;
  busy.join();
  EXPECT_GT(loaded, idle) << "idle " << idle << " busy " << loaded;
  // The share is counted in processors: 0.5 s of processor time over 1 s is 0.5, with a tolerance
  // of 0.2 * 0.5 + 0.05 = 0.15. Several busy threads can exceed 1, hence the bound by the
  // processor count below.
  EXPECT_NEAR(loaded, expected, 0.2 * expected + 0.05);
  EXPECT_LE(loaded, static_cast<float>(sampler.GetMaxCpus()));
  EXPECT_GT(system, 0.0f);
}

}  // namespace
