/*
 * Checks how ConfigHandler turns configuration XML into its lists, numbers and switches. Tests
 * that need only a document use a path that does not exist, so what they see comes from the given
 * text or from the defaults; two tests write a real temporary file, because the constructor reads
 * its path at once. The section rules run from a table that pairs a document with a lambda
 * inspecting the resulting handler. Tests on log output must create a LogLines before the handler,
 * since parsing logs as it goes.
 */
#include "talk/base/config_handler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "talk/base/logging.h"
#include "talk/tests/LogCapture.h"

namespace {

// Collects every log line written while it lives.
class LogLines {
 public:
  // The member initialiser has already filled captured_ when this body runs, so the stream shares
  // a live buffer with the test.
  LogLines() {
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured_), talk_base::LS_INFO);
  }
  // Logging is process-wide, so the capture stream has to be detached here or later tests would go
  // on writing into it.
  ~LogLines() { talk_base::testing::resetLogging(); }
  // Taking empties the buffer: a second call returns only what was logged since the first.
  std::string take() { return captured_->take(); }

 private:
  std::shared_ptr<talk_base::testing::CapturedText> captured_ = std::make_shared<talk_base::testing::CapturedText>();
};

// The parse outcome is not checked here, so rows with broken XML can use the same helper and look
// at the fields left behind.
std::unique_ptr<ConfigHandler> fromText(const std::string& xml) {
  auto pool = std::make_unique<ConfigHandler>("/nonexistent/config.xml");
  pool->parseConfigXML(xml.data(), xml.size());
  return pool;
}

// Neither a missing file nor zero-length text may disturb a default. The values are pinned
// literally, so a changed default in ConfigHandler must be changed here too.
TEST(ConfigHandler, DefaultsWithoutAnyDocument) {
  ConfigHandler pool("/nonexistent/config.xml");
  pool.parseConfigXML("", 0);
  EXPECT_TRUE(pool.getCpuVendors().empty());
  EXPECT_TRUE(pool.getTurnProtocol().empty());
  EXPECT_EQ(pool.pjsipLogLevel, 4);
  EXPECT_EQ(pool.rxLoss, 25u);
  EXPECT_EQ(pool.rxTau, 45u);
  EXPECT_EQ(pool.txLoss, 25u);
  EXPECT_EQ(pool.txTau, 45u);
  EXPECT_EQ(pool.chromaScaleFactor, 23);
  EXPECT_FLOAT_EQ(pool.ostrelAudioConfig().outputGain, 1.0f);
  EXPECT_EQ(pool.ostrelAudioConfig().fecBitrateLevel, -1);
  EXPECT_TRUE(pool.d3d9);
  EXPECT_TRUE(pool.secureCall);
  EXPECT_FALSE(pool.turnForce);
  EXPECT_EQ(pool.minQP, -1);
  EXPECT_EQ(pool.videoFreeRangeQPBitrate, -1);
  EXPECT_EQ(pool.maxLowRTT, -1);
  EXPECT_FLOAT_EQ(pool.minLossToEnableRtx, -1.0f);
}

// One table row: name appears in the failure trace, xml is parsed on a new handler, and check gets
// that handler as const.
struct Case {
  const char* name;
  const char* xml;
  std::function<void(const ConfigHandler&)> check;
};

TEST(ConfigHandler, SectionRules) {
  const Case cases[] = {
      {"dual absent is true, 2 is false", R"(<r><cpus><cpu machine="m"/><cpu dual="2"/></cpus></r>)",
       [](const ConfigHandler& p) { EXPECT_EQ(p.getDual(), (std::vector<bool>{true, false})); }},
      {"missing family shortens only its list",
       R"(<r><cpus><cpu family="6" vendor="v"/><cpu/></cpus></r>)",
       [](const ConfigHandler& p) {
         // An element without attributes still adds a machine entry, while family and vendor add
         // one only when present. Two cpus thus give two machines but one family, so equal indexes
         // in these lists need not mean the same cpu.
         EXPECT_EQ(p.getCpuMachines().size(), 2u);
         EXPECT_EQ(p.getCpuFamilies(), std::vector<std::int32_t>{6});
         EXPECT_EQ(p.getCpuVendors(), std::vector<std::string>{"v"});
       }},
      {"android cpus fill model name and vcores",
       R"(<r><androidcpus><cpu model="sd" cores="8"/></androidcpus></r>)",
       [](const ConfigHandler& p) {
         // Here the model attribute lands in cpuModelName and cores in the vcores list; the
         // ordinary model list stays empty.
         EXPECT_EQ(p.cpuModelName, std::vector<std::string>{"sd"});
         EXPECT_EQ(p.getCpuVcores(), std::vector<std::int32_t>{8});
         EXPECT_TRUE(p.getCpuModels().empty());
       }},
      {"audio monitor constants are clamped",
       R"(<r><audio_gd_params rx_loss="250" rx_tau="999" tx_tau="-5"/></r>)",
       [](const ConfigHandler& p) {
         // 250 is cut to 100, 999 is within range and stays, and the absent tx_loss keeps its
         // default of 25. The -5 ends at the upper limit of 1000, not at 0.
         EXPECT_EQ(p.rxLoss, 100u);
         EXPECT_EQ(p.rxTau, 999u);
         EXPECT_EQ(p.txLoss, 25u);
         EXPECT_EQ(p.txTau, 1000u);
       }},
      {"device ids differing in case: last wins under upper case",
       R"(<r><devices><device id="ab"><property name="x" value="1"/></device>)"
       R"(<device id="AB"><property name="y"/><property name="" value="3"/></device></devices></r>)",
       [](const ConfigHandler& p) {
         // Both ids become the key AB, and the second device replaces the first one's properties
         // instead of merging with them, so x is gone. A property without a value reads as 0, and
         // one with an empty name is skipped.
         ASSERT_EQ(p.deviceProperties.size(), 1u);
         EXPECT_EQ(p.deviceProperties.at("AB"), (std::map<std::string, std::int32_t>{{"y", 0}}));
       }},
      {"restartCapture stores only false",
       R"(<r><video_devices><video_device id="a" restartCapture="false"/><video_device id="b" restartCapture="0"/>)"
       R"(<video_device id="c" restartCapture="no"><capability width="640"/></video_device></video_devices></r>)",
       [](const ConfigHandler& p) {
         // Only the word false makes an entry; "0" and "no" leave the device out of the map.
         EXPECT_EQ(p.restartCapture, (std::map<std::string, bool>{{"a", false}}));
         ASSERT_EQ(p.videoDeviceCaps.at("c").size(), 1u);
         EXPECT_EQ(p.videoDeviceCaps.at("c")[0].width, 640);
         EXPECT_EQ(p.videoDeviceCaps.at("c")[0].fps, 0);
       }},
      {"secure property only needs to begin with call",
       R"(<r><secure property="callXYZ" value="0"/><render property="D3D9" value="0"/></r>)",
       [](const ConfigHandler& p) {
         // The value 0 switches off a flag that is on by default, and the stored property is the
         // matched word, without the XYZ.
         EXPECT_FALSE(p.secureCall);
         EXPECT_EQ(p.getSecureProperty(), "call");
         EXPECT_TRUE(p.d3d9);  // the property word is compared with case
       }},
      {"media idx 1 only, idx outside 0-2 ignored",
       R"(<r><media_property><media idx="1" bitrate="300"/><media idx="3" bitrate="9"/><media idx="-1" burst="9"/></media_property></r>)",
       [](const ConfigHandler& p) {
         // The idx picks the array slot. Slot 0 is checked for both values to show that -1 is
         // dropped and not moved to the nearest valid slot.
         EXPECT_EQ(p.mediaBitrate[0], 0);
         EXPECT_EQ(p.mediaBitrate[1], 300);
         EXPECT_EQ(p.mediaBitrate[2], 0);
         EXPECT_EQ(p.mediaBurst[0], 0);
       }},
      {"names looked up in any case, any root name",
       R"(<Anything><TURN FORCE="1" Protocol="tcp"/><DEBUG><PJSIPLOG level="6"/></DEBUG><vp8ENCODER><qp MINQP="3"/></vp8ENCODER></Anything>)",
       [](const ConfigHandler& p) {
         EXPECT_TRUE(p.turnForce);
         EXPECT_EQ(p.getTurnProtocol(), "tcp");
         EXPECT_EQ(p.pjsipLogLevel, 6);
         EXPECT_EQ(p.minQP, 3);
       }},
      {"a run ends at another element and never starts at a differently cased first",
       R"(<r><cpus><cpu machine="1"/><other/><cpu machine="2"/></cpus><devices><DEVICE id="x"/></devices></r>)",
       [](const ConfigHandler& p) {
         // The second cpu lies behind another element and is never reached. DEVICE as first child
         // shows the limit of the case-blind lookup in the row above.
         EXPECT_EQ(p.getCpuMachines(), std::vector<std::string>{"1"});
         EXPECT_TRUE(p.deviceProperties.empty());
       }},
      {"atoi and atof readings, booleans only for 1",
       R"(<r><RTX><RTT maxLowRTT=" 12ms" maxLoss="0.25"/><Loss minIntervaleBetweenEnablement="x"/></RTX>)"
       R"(<thread property="sip_cnt" value="true"/><colorVividness chromaScaleFactor="99999999999"/></r>)",
       [](const ConfigHandler& p) {
         // Leading space is skipped and reading stops at the first non-digit, so " 12ms" gives 12
         // and "x" gives 0. The oversized number must stop at the largest int; the standard leaves
         // atoi undefined on overflow, so a plain call does not promise this.
         EXPECT_EQ(p.maxLowRTT, 12);
         EXPECT_FLOAT_EQ(p.maxLoss, 0.25f);
         EXPECT_EQ(p.minIntervaleBetweenEnablement, 0);
         EXPECT_FALSE(p.sipCnt);
         EXPECT_EQ(p.chromaScaleFactor, 2147483647);
       }},
      {"broken XML keeps the defaults", R"(<r><turn force="1")",
       [](const ConfigHandler& p) { EXPECT_FALSE(p.turnForce); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary handler lives until the end of the full expression, so it outlasts the check.
    c.check(*fromText(c.xml));
  }
}

TEST(ConfigHandler, PageTextLayersOnTopOfTheFile) {
  // The process id keeps test runs going on at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("config_" + std::to_string(::getpid()) + ".xml");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // handler opens the file.
  std::ofstream(path) << R"(<config><cpus><cpu machine="file"/></cpus><turn protocol="udp" force="1"/></config>)";
  ConfigHandler pool(path.string());
  std::filesystem::remove(path);
  EXPECT_EQ(pool.getTurnProtocol(), "udp");
  const std::string page = R"(<page><cpus><cpu machine="page"/></cpus><turn protocol="tcp"/></page>)";
  pool.parseConfigXML(page.data(), page.size());
  EXPECT_EQ(pool.getTurnProtocol(), "tcp");
  EXPECT_TRUE(pool.turnForce);  // untouched by the page
  // Single values are replaced by the later document, but list entries are appended in parse
  // order.
  EXPECT_EQ(pool.getCpuMachines(), (std::vector<std::string>{"file", "page"}));
}

// A missing, empty or malformed file leaves the defaults and names itself in an error line.
TEST(ConfigHandler, ParseErrorsNameTheFile) {
  const auto path = std::filesystem::temp_directory_path() / ("config_errors_" + std::to_string(::getpid()) + ".xml");
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* errorLine;  // nullptr: none
  } cases[] = {
      {"no file", std::nullopt, "line is empty"},
      {"malformed", "<config><turn protocol=", "failed to parse: "},
      {"empty", "", "line is empty"},
      {"well formed", "<config/>", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    // An absent optional creates no file, while an empty string creates a file of zero bytes; both
    // are expected to log the same error.
    if (c.file) std::ofstream(path) << *c.file;
    LogLines log;
    ConfigHandler pool(path.string());
    const std::string text = log.take();
    EXPECT_EQ(pool.pjsipLogLevel, 4);
    // Compares two booleans, so the well-formed row also fails if an error line does appear.
    EXPECT_EQ(text.find("parseConfigXML failed") != std::string::npos, c.errorLine != nullptr) << text;
    if (c.errorLine) {
      EXPECT_NE(text.find(c.errorLine), std::string::npos) << text;
      EXPECT_NE(text.find(path.string()), std::string::npos) << text;
    }
  }
  std::filesystem::remove(path);
}

TEST(ConfigHandler, LogsWarningsAndNeverSecrets) {
  LogLines log;
  // The handler is dropped at once; only the log lines matter. The two device ids differ only in
  // case, which makes the second a duplicate.
  fromText(R"(<r user="u" proxyPassword="hunter2"><media_property><media idx="5"/></media_property>)"
           R"(<devices><device id="a"/><device id="A"/></devices></r>)");
  const std::string text = log.take();
  EXPECT_NE(text.find("parseConfigXML ignores media idx=5"), std::string::npos);
  EXPECT_NE(text.find("parseConfigXML duplicated device id=A"), std::string::npos);
  // The document is echoed to the log with the user name readable, while the password value must
  // not appear anywhere in the captured text.
  EXPECT_NE(text.find("Config XML : \n<r user=\"u\""), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace
