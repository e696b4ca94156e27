/*
 * Checks how CPU_Monitor chooses the video size and frame rate for a machine, how it describes
 * that machine in text, and how it turns load samples into a step-down verdict. The processor
 * tests build a fake Machine before the monitor and never hand it over, so the fake must exist
 * first and outlive the monitor. Parameter records added to the monitor are tried first, and
 * built-in defaults apply when none of them fits. A last test maps pixel format codes to numbers
 * and needs neither object.
 */
#include "marrow/clientcore/callmanager/CPU_Monitor.h"

#include <gtest/gtest.h>

#include "talk/base/config_handler.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeSystemSources.h"
#include "talk/tests/LogCapture.h"

namespace {

using kst::platform::FakeClock;
using kst::platform::FakeSystemSources;
using Params = CPU_Monitor::CpuParams;

// An 8-processor 3400 MHz machine "Acme Box" with CPUID V,6,58,9.
struct Machine : FakeSystemSources {
  Machine() {
    setVendor("VendorVendor");
    // The CPUID fields are packed: the low digit 9 is the stepping, 6 the family, and the extended
    // digit 3 goes before the digit A, giving model 0x3A = 58.
    setSignature(0x000306A9);
    online = affinity = 8;
    cores = 4;
    maxMhz = 3400;
    currentMhz = {3400.0};
    // The first two strings joined by a blank form the machine model "Acme Box", the last two the
    // base board model "Board B1".
    firmware = {"Acme", "Box", "Board", "B1"};
  }
};

constexpr const char* kVendor = "VendorVendor";

// Makes a record for the fake vendor with stepping 0, which still has to match the processor's
// stepping 9. The width is an integer division, so a height of 480 gives 853. Dual stream is off
// here but on in the built-in defaults, which helps tell the two apart.
Params record(std::string machine, int family, int model, int vcores, int frequency, int encHeight) {
  return Params{std::move(machine), kVendor, family, model, 0, vcores, frequency, encHeight * 16 / 9, encHeight, 30,
                1280, 720, 30, false};
}

TEST(CpuMonitor, BuiltInRuleOnSpeedAndProcessorCount) {
  struct Case {
    double mhz;
    int cpus;
    int encHeight, encFps, decHeight;
  };
  // The rows sit on both sides of the limits. With 4 processors, 3000 MHz gives 30 frames and 2999
  // only 15, while 8 processors reach 30 frames at 2000. Below 1800 MHz even 16 processors lose
  // 720 decoding, and 2 processors get 360 even at 3500 MHz.
  const Case cases[] = {
      {3000, 4, 720, 30, 720}, {2000, 8, 720, 30, 720}, {2999, 4, 720, 15, 720},
      {2500, 4, 720, 15, 720}, {1800, 4, 360, 30, 720}, {1799, 16, 360, 30, 360},
      {3500, 2, 360, 30, 360}, {0, 8, 360, 30, 360},  // no current speed
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.currentMhz = {c.mhz};
    machine.affinity = c.cpus;
    CPU_Monitor monitor;
    // With the flag on, the machine's fixed maximum of 3400 MHz would count and the row's current
    // speed would not.
    monitor.setUseMaxFreqBasedResCap(false);
    const Params p = monitor.getCpuParams();
    EXPECT_EQ(p.encHeight, c.encHeight) << c.mhz << " MHz " << c.cpus;
    EXPECT_EQ(p.encWidth, c.encHeight == 720 ? 1280 : 640);
    EXPECT_EQ(p.encFps, c.encFps) << c.mhz << " MHz " << c.cpus;
    EXPECT_EQ(p.decHeight, c.decHeight) << c.mhz << " MHz " << c.cpus;
    EXPECT_EQ(p.decFps, 30);
    EXPECT_TRUE(p.dualStream);
  }
}

TEST(CpuMonitor, MaximumFrequencyOnlyWithTheFlag) {
  Machine machine;
  machine.currentMhz = {1500.0};
  machine.maxMhz = 3200;
  machine.affinity = 4;
  CPU_Monitor monitor;
  auto capture = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(capture), talk_base::LS_INFO);
  monitor.setUseMaxFreqBasedResCap(false);
  EXPECT_EQ(monitor.defaultParams().encHeight, 360);
  // Taking the text must also empty the capture, because the last block expects no setting line
  // although the block before it logged one.
  std::string log = capture->take();
  // A setting line is logged only on a change, so its absence here means that a new monitor starts
  // with the flag off.
  EXPECT_EQ(log.find("Setting useMaxFreqBasedResCap_"), std::string::npos);
  EXPECT_NE(log.find("Determining resolution cap using cur_freq = 1500"), std::string::npos);

  monitor.setUseMaxFreqBasedResCap(true);
  // Four processors at the 3200 MHz maximum pass the 3000 MHz limit that the current 1500 MHz
  // misses.
  EXPECT_EQ(monitor.defaultParams().encHeight, 720);
  log = capture->take();
  EXPECT_NE(log.find("Setting useMaxFreqBasedResCap_ to 1"), std::string::npos);
  EXPECT_NE(log.find("default cpuMap was already initialized!"), std::string::npos);
  EXPECT_NE(log.find("max_freq = 3200"), std::string::npos);

  // The same value again: no setting line of its own, but the defaults are computed again.
  monitor.setUseMaxFreqBasedResCap(true);
  log = capture->take();
  EXPECT_EQ(log.find("Setting useMaxFreqBasedResCap_"), std::string::npos);
  EXPECT_NE(log.find("default cpuMap was already initialized!"), std::string::npos);
  talk_base::testing::resetLogging();
}

TEST(CpuMonitor, MachineModelMatching) {
  struct Case {
    const char* what;
    std::string model;
    std::vector<std::string> machines;  // one 480p record under each
    std::string chosen;                 // machine of the record returned; "" = defaults
  };
  // A wildcard is looked up in byte order, where the tilde sorts after letters, digits and the
  // blank. For "AB0" the order is "AB0", "AB1~", "AB~", so the first candidate is "AB1~"; its
  // prefix does not match and the search ends without trying "AB~". "abc" sorts after "AB~" and
  // finds no candidate at all.
  const Case cases[] = {
      {"a single tilde wins over the exact model", "M", {"M", "~"}, "~"},
      {"exact model", "M", {"M", "N"}, "M"},
      {"prefix wildcard, longer model", "ABC", {"AB~"}, "AB~"},
      {"prefix wildcard, model with a blank", "AB Z9", {"AB~"}, "AB~"},
      {"prefix wildcard, the prefix alone", "AB", {"AB~"}, "AB~"},
      {"not a model outside the prefix", "AA", {"AB~"}, ""},
      {"case counts", "abc", {"AB~"}, ""},
      {"only the first wildcard at or after the model", "AB0", {"AB~", "AB1~"}, ""},
      {"unmatched model takes the empty machine", "Q", {"", "AB~"}, "<any>"},
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.firmware = {c.model, std::nullopt, std::nullopt, std::nullopt};
    CPU_Monitor monitor;
    monitor.setUseMaxFreqBasedResCap(false);
    // One processor and 100 MHz fit the fake machine easily, so only the machine name decides.
    for (const std::string& m : c.machines) monitor.addCpuParams(record(m, 6, 58, 1, 100, 480));
    const Params p = monitor.getCpuParams();
    if (c.chosen.empty()) {
      EXPECT_EQ(p.encHeight, 720) << c.what;
      EXPECT_TRUE(p.dualStream) << c.what;
    } else {
      EXPECT_EQ(p.encHeight, 480) << c.what;
      // "<any>" stands for a returned record whose machine is empty, since an empty chosen already
      // means the defaults.
      EXPECT_EQ(p.machineModel, c.chosen == "<any>" ? "" : c.chosen) << c.what;
    }
  }
}

TEST(CpuMonitor, BaseboardModelOnlyWhenEnabled) {
  Machine machine;
  CPU_Monitor monitor;
  monitor.setUseMaxFreqBasedResCap(false);
  monitor.addCpuParams(record("Board~", 6, 58, 1, 100, 480));
  monitor.addCpuParams(record("", 6, 58, 1, 100, 240));
  // "Acme Box" does not match "Board~", so the record with the empty machine is returned.
  EXPECT_EQ(monitor.getCpuParams().encHeight, 240);
  monitor.enableBaseBoardModel();
  EXPECT_EQ(monitor.getCpuParams().encHeight, 480);
}

TEST(CpuMonitor, RecordChoiceWithinTheCpuidKey) {
  struct Case {
    const char* what;
    std::vector<Params> records;
    int encHeight;  // 720 = the built-in defaults
  };
  // The machine has 8 processors at 3400 MHz, so 3401 misses by one. Family and model 0 make a
  // record vendor-wide, and it is used only when the processor's own 6/58 key has no record.
  const Case cases[] = {
      {"least demanding fitting record", {record("", 6, 58, 8, 3000, 480), record("", 6, 58, 2, 1000, 240)}, 240},
      {"same, given the other way round", {record("", 6, 58, 2, 1000, 240), record("", 6, 58, 8, 3000, 480)}, 240},
      {"vcores 16 never fits an 8-processor machine", {record("", 6, 58, 16, 100, 480)}, 720},
      {"frequency above the speed never fits", {record("", 6, 58, 1, 3401, 480)}, 720},
      {"vendor-wide key when the model has none", {record("", 0, 0, 1, 100, 240), record("", 6, 59, 1, 100, 480)}, 240},
      {"model key before the vendor-wide key", {record("", 0, 0, 1, 100, 240), record("", 6, 58, 1, 100, 480)}, 480},
      {"no key for this processor", {record("", 6, 59, 1, 100, 480)}, 720},
  };
  for (const Case& c : cases) {
    Machine machine;
    CPU_Monitor monitor;
    monitor.setUseMaxFreqBasedResCap(false);
    for (const Params& p : c.records) monitor.addCpuParams(p);
    EXPECT_EQ(monitor.getCpuParams().encHeight, c.encHeight) << c.what;
  }
}

std::unique_ptr<ConfigHandler> pool(const std::string& xml) {
  auto p = std::make_unique<ConfigHandler>("/nonexistent/config.xml");
  p->parseConfigXML(xml.data(), xml.size());
  return p;
}

TEST(CpuMonitor, ConfigEntriesAndTheUnsafeOnes) {
  Machine machine;
  CPU_Monitor monitor;
  monitor.setUseMaxFreqBasedResCap(false);
  // Both attribute strings start with a blank because they are appended straight after a closing
  // quote.
  const std::string rest = R"( vcores="4" frequency="2000" encheight="1080" encfps="30" decwidth="1920"
      decheight="1080" decfps="30")";
  const std::string cpu = R"( vendor="VendorVendor" family="6" model="58" stepping="0")" + rest;
  const auto config = pool("<config><cpus>"
                           "<cpu machine=\"Acme~\" encwidth=\"99999\"" + cpu + "/>"    // beyond the codecs
                           "<cpu machine=\"Acme~\" encwidth=\"-1920\"" + cpu + "/>"   // negative
                           "<cpu machine=\"Acme~\" encwidth=\"1920\"" + cpu + " dual=\"0\"/>"
                           "<cpu machine=\"Acme~\" vendor=\"VendorVendor\" encwidth=\"640\"" + rest + "/>"
                           "</cpus></config>");
  EXPECT_FALSE(monitor.addCpuEntry(*config, 0));
  EXPECT_FALSE(monitor.addCpuEntry(*config, 1));
  // The index counts rows of the document, so the two refused rows do not shift this one.
  EXPECT_TRUE(monitor.addCpuEntry(*config, 2));
  EXPECT_FALSE(monitor.addCpuEntry(*config, 3));  // no family, model or stepping: the lists end early
  EXPECT_FALSE(monitor.addCpuEntry(*config, 4));  // no such row
  const Params p = monitor.getCpuParams();
  EXPECT_EQ(p.machineModel, "Acme~");
  // The built-in defaults stop at 1280, so this width can only come from the accepted row.
  EXPECT_EQ(p.encWidth, 1920);
  EXPECT_EQ(p.encHeight, 1080);
  EXPECT_FALSE(p.dualStream);
}

TEST(CpuMonitor, DescribesTheMachine) {
  Machine machine;
  machine.memory = 8589934592;
  machine.setBrand(0x80000008u, "Brand X");
  machine.adapters = std::vector<kst::platform::GraphicsAdapter>{{"i915 [8086:5917]", 2}, {"card1", 0}};
  CPU_Monitor monitor;
  std::string text;
  monitor.describeSystem(text);
  // The closing bracket is left off so that the later expectations can extend the same text.
  const std::string common =
      "[MaxPhysicalCpus:4, MaxCpus:8, CurCpus:8, CpuArchitecture:0, CpuVendor:VendorVendor, CpuFamily:6, "
      "CpuModel:58, CpuStepping:9, MaxCpuSpeed:3400, CurCpuSpeed:3400, MemorySize:8589934592, MachineModel:Acme Box";
  EXPECT_EQ(text, common + "]");
  monitor.enableBaseBoardModel();
  monitor.loadProcessorAndGpuInfo();
  // The string still holds the first description, so the exact comparison also shows that it is
  // replaced and not appended to.
  monitor.describeSystem(text);
  EXPECT_EQ(text, common + ", BaseBoardMachineModel:Board B1, Processor:Brand X, "
                           "GPU#nDisplays:i915 [8086:5917]#2 card1#0 ]");
  // An adapter list that is present but empty has to read as "Not available".
  machine.adapters->clear();
  monitor.loadProcessorAndGpuInfo();
  monitor.probeH264();
  monitor.describeSystem(text);
  // The fake machine does not fix the probe's answer, so this checks only that the text agrees
  // with isH264Capable.
  EXPECT_EQ(text, common + ", BaseBoardMachineModel:Board B1, Processor:Brand X, GPU#nDisplays:Not available, " +
                      (monitor.isH264Capable() ? "isH264Capable:Yes " : "isH264Capable:No ") + "]");
}

TEST(CpuMonitor, LoadCheckTruncatesAndStepsThroughTheClientCoreMonitor) {
  FakeClock clock;
  Machine machine;
  machine.online = machine.affinity = 4;
  machine.cpuTimes = kst::platform::SystemCpuTimes{0, 0};
  CPU_Monitor monitor;
  // Plays one second: the counters are running totals, so each call adds its share before the
  // clock moves and the load is checked.
  auto sample = [&](std::uint64_t busy, std::uint64_t ticks) {
    machine.cpuTimes->busy += busy;
    machine.cpuTimes->total += 1000;
    *machine.processTicks += ticks;
    clock.advanceMs(1000);
    return monitor.checkLoad(clock.unixSeconds(), clock.millisecond());
  };
  EXPECT_EQ(sample(749, 50), 0);
  EXPECT_EQ(monitor.systemLoad(), 74);   // 74.9 % of the processors
  // 50 ticks are half a second of processor time, and 0.5 / 4 = 12.5 %, cut to 12.
  EXPECT_EQ(monitor.processLoad(), 12);  // half a processor of four
  // Above 75 % for five seconds: one step down per started five per cent above.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sample(1000, 0), 0);
  // The first full-load sample starts the period and the sixth comes five seconds later. The
  // excess is 100 - 75 = 25, which makes 25 / 5 = 5 steps.
  EXPECT_EQ(sample(1000, 0), 5);
  EXPECT_EQ(monitor.verdict(), 5);
  // Only the affinity drops while four processors stay online, so the count has to follow the
  // affinity.
  machine.affinity = 2;
  sample(0, 0);
  EXPECT_EQ(monitor.curCpus(), 2);
}

TEST(VideoType, FromFourcc) {
  // Packs the first character into the lowest byte, so "I420" becomes 0x30323449.
  auto fourcc = [](const char* c) {
    return static_cast<std::uint32_t>(c[0]) | c[1] << 8 | c[2] << 16 | static_cast<std::uint32_t>(c[3]) << 24;
  };
  EXPECT_EQ(videoTypeFromFourcc(fourcc("I420")), 0);
  EXPECT_EQ(videoTypeFromFourcc(fourcc("RGB3")), 6);
  EXPECT_EQ(videoTypeFromFourcc(fourcc("RGBA")), 5);
  // NV12 shares the result 0 with I420, so a caller cannot tell the two apart by it.
  EXPECT_EQ(videoTypeFromFourcc(fourcc("NV12")), 0);
}

}  // namespace
