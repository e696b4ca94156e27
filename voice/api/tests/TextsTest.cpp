// Texts of records and enumerations, the conference state value, the number helpers, the RTP
// protocol settings, the API-call scope and the crash hand-off's client information.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"
#include "Filum/Util/LogTarget.h"
#include "voice/api/ApiCallLog.h"
#include "voice/api/ConfClientState.h"
#include "voice/api/ExceptionHandler.h"
#include "voice/api/NumberText.h"
#include "voice/api/ProtocolSettings.h"
#include "voice/api/Texts.h"

namespace OVConferenceClient {
namespace {

// Runs the given writer on a fresh string stream and returns what it wrote, so printers that take
// a std::ostream can be compared with a literal.
template <typename F>
std::string Text(F write) {
  std::ostringstream out;
  write(out);
  return out.str();
}

// Checks values on both sides of a table's end: direction 3 still has a name and 4 falls back to a
// text holding the number, as output format 2 and 3 do. The fallback wording differs from printer
// to printer, so it is spelled out for the ones tested here.
TEST(Texts, EnumerationsOutsideTheirTables) {
  OVCCL_Status status{9, 6, 0, 0, 0};
  EXPECT_EQ(Text([&](std::ostream& o) { o << status; }), "UNKNOWN(9), COMPONENT_UNDEFINED(6), No error:0, 0");
  EXPECT_EQ(Text([](std::ostream& o) { PrintDirection(o, 4); }), "(Unknown:4)");
  EXPECT_EQ(Text([](std::ostream& o) { PrintDirection(o, 3); }), "INPUT_AND_OUTPUT");
  EXPECT_EQ(Text([](std::ostream& o) { PrintOutputFormat(o, 3); }), "OVCCL_RENDERING_UNDEFINED(3)");
  EXPECT_EQ(Text([](std::ostream& o) { PrintOutputFormat(o, 2); }), "OVCCL_OUTPUT_FORMAT_OSTRELHEADPHONE");
  EXPECT_EQ(Text([](std::ostream& o) { PrintDeviceChangeType(o, 4); }), "(Unknown:4)");
  OVCCL_Status connected{2, 0, 0, 0, 0};
  EXPECT_EQ(Text([&](std::ostream& o) { o << connected; }), "CONNECTED, COMPONENT_NONE, No error:0, 0");
  OVCCL_DeviceId id{};
  // Two lowercase hex digits per byte, in index order: byte 0 gives the leading ab and byte 23 the
  // closing 01, so a reversed or unpadded print would fail.
  id.bytes[0] = 0xAB;
  id.bytes[23] = 0x01;
  EXPECT_EQ(Text([&](std::ostream& o) { PrintDeviceId(o, id); }),
            "ab0000000000000000000000000000000000000000000001");
}

TEST(Texts, PointersAndHandles) {
  // Handles are hexadecimal, padded with zeros to eight digits.
  EXPECT_EQ(HandleText(5), "00000005");
  EXPECT_EQ(PointerText(nullptr), "(NULL)");
  // Eight digits is a minimum width for pointers too, not a limit: this address keeps its eleven
  // digits, while 0x10 in the next test prints as 00000010.
  EXPECT_EQ(PointerText(reinterpret_cast<void*>(0xABCDEF12345)), "ABCDEF12345");
  EXPECT_EQ(StringText(nullptr), "(NULL)");
  EXPECT_EQ(ErrorCodeText(11), "Handle is invalid or NULL:11");
}

TEST(Texts, ConfigWithoutLogFile) {
  // The empty braces zero the fields not set below, which is why the callbacks are expected as
  // (NULL).
  OVCCL_Config config{};
  config.callback_context = reinterpret_cast<void*>(0x10);
  config.logging.level = 128;
  config.reserved = 7;
  EXPECT_EQ(ConfigText(&config),
            "{status_change_callback:(NULL), device_change_callback:(NULL), client_id_change_callback:(NULL), "
            "sip_call_id_change_callback:(NULL), alarm_status_change_callback:(NULL), callback_context:00000010, "
            "logging:{file:(NULL), level:128, callback_context:(NULL), callback:(NULL), use_native_logger:0}"
            "reserved:7platform specific config:(NULL)}");
  EXPECT_EQ(ConfigText(nullptr), "(NULL)");
  // The first string indents the block's lines and the second is added after it for the nested
  // logging fields, so those are expected to start with two spaces and a tab.
  std::string block = Text([&](std::ostream& o) { PrintConfigBlock(o, config, "  ", "\t"); });
  EXPECT_NE(block.find("  device_change_callback:       (NULL)\n"), std::string::npos) << block;
  EXPECT_NE(block.find("  reserved:                     7\n"), std::string::npos) << block;
  // A missing log file reads NULL in the block, without the brackets that the one-line form puts
  // around it.
  EXPECT_NE(block.find("  \tfile:              NULL\n"), std::string::npos) << block;
  EXPECT_NE(block.find("  \tlevel:             128\n"), std::string::npos) << block;
  // The block starts with the device-change callback and has no heading for the logging part.
  EXPECT_EQ(block.rfind("  device_change_callback:", 0), 0u);
}

// A state prints a short name when its whole combination is a known one; other combinations fall
// back to the status, extra and reason fields. FailedMedia(34) shows the fallback,
// FailedMediaTimeout() the short name.
TEST(ConfClientStateTest, NamesAndEquality) {
  using S = ConfClientState;
  struct Case {
    S state;
    const char* text;
  } cases[] = {
      {S::Pending(), "PENDING"},
      {S::ConnectingAudio(), "CONNECTING_AUDIO"},
      {S::Make(1, 3, 0, S::NONE),
       "status:{CONNECTING, COMPONENT_MEDIA, No error:0, 0}, extra:NONE, sip_reason:"},
      {S::FailedSipTimeout(408, "Request Timeout"), "FAILED_SIP_TIMEOUT(408 Request Timeout)"},
      {S::FailedSipTimeout(408, ""), "FAILED_SIP_TIMEOUT(408 )"},
      {S::FailedSip(486, "Busy Here"), "FAILED_SIP(486 Busy Here)"},
      {S::FailedMediaTimeout(), "FAILED_MEDIA_TIMEOUT"},
      {S::FailedMedia(34), "status:{FAILED, COMPONENT_MEDIA, Unknown internal error:34, 0}, extra:NONE, sip_reason:"},
      {S::FailedUnknown(), "FAILED_UNKNOWN"},
      {S::DegradedNetwork(), "DEGRADED_NETWORK"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text([&](std::ostream& o) { o << c.state; }), c.text);

  // Status 1 with component 3 is also what a connecting state may hold, but without the matching
  // extra value it must not compare equal to ConnectingAudio().
  EXPECT_NE(S::Make(1, 3, 0, S::NONE), S::ConnectingAudio());
  // Equality ignores the reason text and compares the SIP code: 486 with two different reasons is
  // equal, 486 and 480 with the same reason are not.
  EXPECT_EQ(S::FailedSip(486, "Busy Here"), S::FailedSip(486, "Busy"));
  EXPECT_NE(S::FailedSip(486, "Busy Here"), S::FailedSip(480, "Busy Here"));
  EXPECT_EQ(Text([](std::ostream& o) { ConfClientState::PrintExtra(o, 7); }), "ConfClientState::Extra(undefined:7)");
  // The short-named state must still expand to plain numbers for the C interface: component 3,
  // which prints as COMPONENT_MEDIA, error 26 and no SIP code.
  OVCCL_Status timedOut = S::FailedMediaTimeout().ToStatus();
  EXPECT_EQ(timedOut.status, 3);
  EXPECT_EQ(timedOut.component, 3);
  EXPECT_EQ(timedOut.error, 26);
  EXPECT_EQ(timedOut.sip_code, 0);
}

// The width is a minimum: 7 at width 3 gains two zeros, while 1234 at width 2 is not cut. Zero
// still yields one digit at width 1, and the largest 32-bit value keeps its ten digits.
TEST(NumberText, DecimalWithLeadingZeros) {
  struct Case {
    uint32_t value, width;
    const char* text;
  } cases[] = {{7, 3, "007"}, {1234, 2, "1234"}, {0, 1, "0"}, {0, 3, "000"}, {4294967295u, 1, "4294967295"}};
  for (const Case& c : cases) EXPECT_EQ(UIntToDecimalString(c.value, c.width), c.text);
}

TEST(NumberText, JsonEscapes) {
  EXPECT_EQ(EscapeJsonString(""), "");
  // Beside the quote and the backslash, the slash is escaped as well, which JSON allows but does
  // not require.
  EXPECT_EQ(EscapeJsonString("a/b\"c\\d"), "a\\/b\\\"c\\\\d");
  EXPECT_EQ(EscapeJsonString("\b\t\n\f\r"), "\\b\\t\\n\\f\\r");
  // Other control characters as \u00XX; bytes from 0x80 on as they are.
  EXPECT_EQ(EscapeJsonString(std::string("x\x01y\x1fz\x7f\xc3\xa9", 8)), "x\\u0001y\\u001fz\x7f\xc3\xa9");
}

// Each limit is tried with the nearest value beyond it. A plain cast would turn 4294967296 into 0
// and -1 into 4294967295 without notice; here both must throw.
TEST(NumberText, NumericCastThrowsWhenTheValueDoesNotFit) {
  EXPECT_EQ(OVC::NumericCast<uint32_t>(int64_t{4294967295}), 4294967295u);
  EXPECT_EQ(OVC::NumericCast<int8_t>(-128), -128);
  EXPECT_THROW(OVC::NumericCast<uint32_t>(int64_t{4294967296}), OVC::Exception);
  EXPECT_THROW(OVC::NumericCast<uint32_t>(-1), OVC::Exception);
  // 0x80000000 is 2147483648, one more than int32_t can hold, so a check that merely compares
  // sizes of the two types would miss it.
  EXPECT_THROW(OVC::NumericCast<int32_t>(uint32_t{0x80000000u}), OVC::Exception);
  EXPECT_THROW(OVC::NumericCast<int8_t>(128), OVC::Exception);
}

// The value that selects a default differs by field: a null encoding name, 255 for the RTP payload
// type and 0 for the DTMF payload type. A null configuration gives the defaults throughout.
TEST(ProtocolSettingsTest, DefaultsAndTheValuesThatSelectThem) {
  ProtocolSettings none = ProtocolSettings::FromRtpConfig(nullptr);
  EXPECT_EQ(none.encoding_name(), "OVC-2");
  EXPECT_EQ(none.rtp_payload_type(), 97);
  EXPECT_EQ(none.dtmf_payload_type(), 101);
  EXPECT_FALSE(none.enable_rtcp());
  EXPECT_EQ(none.fec_mode(), 0u);
  EXPECT_EQ(none.degraded_downlink_mute(), 0u);
  EXPECT_EQ(none.degraded_uplink_mute(), 0u);
  EXPECT_FALSE(none.enable_srtp());
  EXPECT_EQ(none.cipher_suite(), 3u);

  // Uses the opposite sentinels on purpose: RTP type 0 and DTMF type 255 are ordinary values here
  // and must come through unchanged, as must the empty name, which is not the same as a null one.
  OVCCL_ProtocolConfig protocol{"", 0, 255, 0, 1, 2};
  OVCCL_DegradedMuteConfig mute{5, 6};
  OVCCL_RtpInternalConfig internal{&mute, nullptr};
  OVCCL_RtpConfig config{&protocol, &internal};
  ProtocolSettings given = ProtocolSettings::FromRtpConfig(&config);
  EXPECT_EQ(given.encoding_name(), "");
  EXPECT_EQ(given.rtp_payload_type(), 0);
  EXPECT_EQ(given.dtmf_payload_type(), 255);
  EXPECT_TRUE(given.enable_rtcp());
  EXPECT_EQ(given.fec_mode(), 2u);
  EXPECT_EQ(given.degraded_downlink_mute(), 5u);
  EXPECT_EQ(given.degraded_uplink_mute(), 6u);

  // Now the sentinels sit in their own fields, RTP 255 and DTMF 0, so 97 and 101 are expected.
  protocol = {nullptr, 255, 0, 0, 0, 0};
  ProtocolSettings defaults(&protocol, nullptr);
  EXPECT_EQ(defaults.encoding_name(), "OVC-2");
  EXPECT_EQ(defaults.rtp_payload_type(), 97);
  EXPECT_EQ(defaults.dtmf_payload_type(), 101);
}

// A key whose id survives Clone() while its address changes, which lets the test tell a real clone
// from a shared pointer.
struct CountedKey : SrtpKey {
  explicit CountedKey(int id) : id(id) {}
  std::unique_ptr<SrtpKey> Clone() const override { return std::make_unique<CountedKey>(id); }
  int id;
};

TEST(ProtocolSettingsTest, CopyClonesKeysAndMoveTakesThem) {
  ProtocolSettings settings(nullptr, nullptr);
  settings.set_first_key(std::make_unique<CountedKey>(1));
  ProtocolSettings copy = settings;
  ASSERT_NE(copy.first_key(), nullptr);
  // Different addresses with the same id prove a deep copy, so either object can be destroyed
  // without touching the other's key. The unset second key must stay null and not be cloned.
  EXPECT_NE(copy.first_key(), settings.first_key());
  EXPECT_EQ(static_cast<const CountedKey*>(copy.first_key())->id, 1);
  EXPECT_EQ(copy.second_key(), nullptr);
  ProtocolSettings moved = std::move(settings);
  EXPECT_NE(moved.first_key(), nullptr);
  // Ownership has passed to the new object, so the source must hold null.
  EXPECT_EQ(settings.first_key(), nullptr);  // NOLINT(bugprone-use-after-move)
}

// Lines of one frontend, as "<message id>|<level>|<text>".
struct Lines : Filum::Util::LogTarget {
  Lines(Filum::Util::LogRouter* router, int32_t channel) : LogTarget(router, channel, 1000) {
    // The mask is opened before the router is attached, so records are accepted from the moment of
    // attaching.
    SetLevelMask(Filum::Util::kAllLevelsMask);
    AttachRouter(router);
  }
  // Detaching has to happen in this destructor: once it ends, text is destroyed and Write() no
  // longer resolves to this class.
  ~Lines() override { DetachRouter(); }
  void Write(const Filum::Util::LogRecord* r) override {
    text.push_back(r->messageId + "|" + std::to_string(r->level) + "|" + r->Text());
  }
  std::vector<std::string> text;
};

// The constructor writes the begin line, a Return call writes the result line, and the destructor
// reports a scope left without one. The braces end each scope so that the destructor's line falls
// in a known place.
TEST(ApiCallLogTest, BeginAndResultLines) {
  Filum::Util::LogRouter router(1000);
  int32_t channel = router.CreateChannel();
  // Declared after the router and so destroyed before it, which lets the destructor detach from a
  // live router.
  Lines lines(&router, channel);
  Filum::Util::LogFrontend api("OVCCL_API", &router, channel);
  {
    ApiCallLog call(api, "OVCCL_Shutdown");
    call.ReturnResult(0);
  }
  {
    // The temporary string lives until the end of this declaration, so its characters must be used
    // up in the constructor. 77 is 0x4D, hence 0000004D below.
    ApiCallLog call(api, "OVCCL_SetInputMute", "handle:%s, mute:%s", HandleText(77).c_str(), "1");
    call.ReturnResult(11);
  }
  {
    ApiCallLog call(api, "OVCCL_SetOutputVolume", "handle:%s, volume:%s", HandleText(1).c_str(), "0.5");
    // ReturnValue() logs the bare number, with no error text, for calls whose result is not an
    // error code.
    call.ReturnValue(-3);
  }
  { ApiCallLog call(api, "OVCCL_PauseAudio"); }
  try {
    // The exception must leave the scope of call, so the catch stands outside it. The destructor
    // then reports an unhandled exception instead of a missing result.
    ApiCallLog call(api, "OVCCL_GetUMI");
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  {
    // The quiet form adds no line to the expected list, yet still passes the result through.
    QuietApiCallLog quiet(api, "OVCCL_GetClientStats");
    EXPECT_EQ(quiet.ReturnResult(5), 5);
  }
  {
    ApiCallLog call(api, "OVCCL_StartOutputTest", "callback:%s, callback_context:%s", StringText(nullptr).c_str(),
                    PointerText(nullptr).c_str());
    call.ReturnResultWith(0, "handle:%s", HandleText(2).c_str());
  }
  // Flushes the router first, so that the comparison sees the records written so far.
  router.FlushAll();
  std::vector<std::string> want = {
      "|128|OVCCL_Shutdown()",
      "|128|OVCCL_Shutdown : result:No error:0",
      "|128|OVCCL_SetInputMute(handle:0000004D, mute:1)",
      "|128|OVCCL_SetInputMute : result:Handle is invalid or NULL:11",
      "|128|OVCCL_SetOutputVolume(handle:00000001, volume:0.5)",
      "|128|OVCCL_SetOutputVolume : result:-3",
      "|128|OVCCL_PauseAudio()",
      "OVCCLAPIL02|32|Internal error. Return value not logged from function call: OVCCL_PauseAudio()",
      "|128|OVCCL_GetUMI()",
      "OVCCLAPIL01|16|Internal error. Unhandled exception from function call: OVCCL_GetUMI()",
      "|128|OVCCL_StartOutputTest(callback:(NULL), callback_context:(NULL))",
      "|128|OVCCL_StartOutputTest : result:No error:0(handle:00000002)",
  };
  EXPECT_EQ(lines.text, want);
}

TEST(CrashHandOff, CustomInformationInPiecesOf63) {
  std::u16string path = u"/";
  // The letters repeat every 26 while pieces are 63 long, so the pieces begin differently and a
  // swapped order would show in the joined text.
  for (int i = 0; i < 129; ++i) path += static_cast<char16_t>(u'a' + i % 26);
  ASSERT_EQ(path.size(), 130u);
  std::vector<CustomInfoEntry> entries = EncodeCustomClientInfo({{u"ov_dump_path", path}});
  // An ASSERT rather than an EXPECT, because the loop below indexes three entries. The 130
  // characters split as 63, 63 and 4, with the name repeated on each piece.
  ASSERT_EQ(entries.size(), 3u);
  std::u16string joined;
  size_t lengths[3];
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::u16string(entries[i].name), u"ov_dump_path");
    std::u16string piece(entries[i].value);
    lengths[i] = piece.size();
    joined += piece;
  }
  EXPECT_EQ(lengths[0], 63u);
  EXPECT_EQ(lengths[1], 63u);
  EXPECT_EQ(lengths[2], 4u);
  EXPECT_EQ(joined, path);

  // An empty value yields no entry at all. A name cannot be split like a value, so 63 characters
  // pass and 64 throw.
  EXPECT_TRUE(EncodeCustomClientInfo({{u"empty", u""}}).empty());
  EXPECT_THROW(EncodeCustomClientInfo({{std::u16string(64, u'k'), u"v"}}), std::invalid_argument);
  EXPECT_EQ(EncodeCustomClientInfo({{std::u16string(63, u'k'), u"v"}}).size(), 1u);
  // 63 * 4096 + 1 is 258049 characters, one more than 4096 full pieces can hold.
  EXPECT_THROW(EncodeCustomClientInfo({{u"k", std::u16string(63 * 4096 + 1, u'v')}}), std::length_error);
}

TEST(CrashHandOff, NoServerAndBadFolderTexts) {
  Filum::Util::LogRouter router(1000);
  int32_t channel = router.CreateChannel();
  Lines lines(&router, channel);
  Filum::Util::LogFrontend logger("OVCCL", &router, channel);
  EXPECT_EQ(InstallExceptionHandler(logger, "dumps", 0), nullptr);
  // The byte 0xff cannot occur in UTF-8. This call logs the folder error alone, so the text is
  // checked before any attempt to reach the server.
  EXPECT_EQ(InstallExceptionHandler(logger, "bad\xff", 0), nullptr);
  // A failed dump request is reported by its return value; no line for it appears in the expected
  // list.
  EXPECT_FALSE(WriteProcessDump("dumps"));
  router.FlushAll();
  std::vector<std::string> want = {
      "EXC_HAN0002|32|Can not initialize the crash generation subsystem: Can not register the crash generation "
      "client with the server. Is server running?",
      "EXC_HAN0001|32|Invalid UTF8 byte stream. Crash dump will not be created. Invalid sequence: bad\xff",
  };
  EXPECT_EQ(lines.text, want);
}

}  // namespace
}  // namespace OVConferenceClient
