// The control bodies of the call's INFO requests: what the client sends, byte for byte, and
// what it makes of what a far end sends.
#include "marrow/clientcore/callmanager/InfoControlBody.h"

#include <gtest/gtest.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SystemInfoBody.h"

namespace kst_loft {
namespace {

// Every body the client sends opens with this declaration, so the exact comparisons below share
// one copy of it. It ends in CRLF like the other lines of a body.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n";

// buildControlXml nests a value inside three elements, while buildControlXmlEmpty puts a closed
// element in the innermost place, so "release" comes out as <release/>. The ratio text passes
// through the second form too and yields two elements, the second of them on a line with no
// indent. Ratios are written with six significant digits: 16/9 becomes 1.77778 and 1.0 becomes 1.
TEST(InfoControlBody, OutgoingBodiesHaveTheirTwoForms) {
  struct Case {
    std::string built;
    std::string wire;
  };
  const Case cases[] = {
      {buildControlXml("rdc_control", "rdc_primitive", "request", rdcGuidValue("G-1")),
       kDecl + "<rdc_control>\r\n   <rdc_primitive>\r\n      <request>\r\n         <guid>G-1</guid>\r\n"
               "      </request>\r\n   </rdc_primitive>\r\n</rdc_control>\r\n"},
      {buildControlXml("rdc_control", "rdc_primitive", "grant_status", rdcGrantStatusValue("G", "revoke")),
       kDecl + "<rdc_control>\r\n   <rdc_primitive>\r\n      <grant_status>\r\n"
               "         <guid>G</guid><status>revoke</status>\r\n      </grant_status>\r\n   </rdc_primitive>\r\n"
               "</rdc_control>\r\n"},
      // The cursor type is the record's 32-bit value, unsigned.
      {buildControlXml("rdc_control", "rdc_primitive", "data", rdcCursorValue(0xFFFFFFFFu)),
       kDecl + "<rdc_control>\r\n   <rdc_primitive>\r\n      <data>\r\n"
               "         <cursor_info><type>4294967295</type></cursor_info>\r\n      </data>\r\n"
               "   </rdc_primitive>\r\n</rdc_control>\r\n"},
      {buildControlXmlEmpty("presentation_control", "pc_primitive", "release"),
       kDecl + "<presentation_control>\r\n   <pc_primitive>\r\n      <release/>\r\n   </pc_primitive>\r\n"
               "</presentation_control>\r\n"},
      {buildControlXmlEmpty("presentation_control", "pc_primitive", presentationRatioText(1.0f, 16.0f / 9.0f)),
       kDecl + "<presentation_control>\r\n   <pc_primitive>\r\n      <video value='1' />\r\n"
               "<content value='1.77778' />\r\n   </pc_primitive>\r\n</presentation_control>\r\n"},
  };
  // Whole strings are compared, so a change to the three-space indent, the line ends or the quote
  // style fails here even though the XML would mean the same.
  for (const Case& c : cases) EXPECT_EQ(c.built, c.wire);
}

// A value is returned only when the start tag comes first and the end tag follows it. Otherwise
// the result is nullopt, which is distinct from an element that is present with nothing in it.
TEST(InfoControlBody, TagValueNeedsAStartBeforeItsEnd) {
  EXPECT_EQ(extractTagValue("<a><guid>x y</guid></a>", "guid"), "x y");
  EXPECT_EQ(extractTagValue("<guid></guid>", "guid"), "");
  EXPECT_EQ(extractTagValue("<guid>x", "guid"), std::nullopt);
  EXPECT_EQ(extractTagValue("x</guid>", "guid"), std::nullopt);
  // Both tags are present but in the wrong order; finding each of them somewhere in the body is
  // not enough.
  EXPECT_EQ(extractTagValue("</guid><guid>", "guid"), std::nullopt);
  // Overlapping: the end tag's text inside the start tag's.
  EXPECT_EQ(extractTagValue("<guid/guid>", "guid"), std::nullopt);
  // Tag names are matched with case.
  EXPECT_EQ(extractTagValue("<GUID>x</GUID>", "guid"), std::nullopt);
}

// Kind and status are separate answers: a body can be recognised as a request or a release and
// still carry a status other than 0, so a caller has to look at the status before using the
// values.
TEST(InfoControlBody, RdcBodiesAreReadInTheirOrder) {
  struct Case {
    const char* body;
    RdcInfo::Kind kind;
    std::int32_t status;
    std::string first, second;
  };
  // The rows fix the precedence and the failures. A body holding both a request and a release
  // reads as the request. A missing or unclosed guid gives kInfoNotRecognised, but a grant_status
  // without its status gives kInfoValueMissing. Cursor data needs only the cursor_info element:
  // without a type it is still handled, whereas <data/> alone stays kUnknown.
  const Case cases[] = {
      {"<request><guid>G1</guid></request>", RdcInfo::kRequest, 0, "G1", ""},
      {"<request></request>", RdcInfo::kRequest, kInfoNotRecognised, "", ""},
      {"<request><guid>G2</guid></request><release/>", RdcInfo::kRequest, 0, "G2", ""},
      {"<release><guid>G3</guid></release>", RdcInfo::kRelease, 0, "G3", ""},
      {"<release><guid>G3", RdcInfo::kRelease, kInfoNotRecognised, "", ""},
      {"<grant_status><guid>G</guid><status>granted</status></grant_status>", RdcInfo::kGrantStatus, 0, "G", "granted"},
      {"<grant_status><guid>G</guid></grant_status>", RdcInfo::kGrantStatus, kInfoValueMissing, "", ""},
      {"<indication><controllee_guid>E</controllee_guid></indication>", RdcInfo::kIndication, 0, "E", ""},
      {"<data><cursor_info><type>17</type></cursor_info></data>", RdcInfo::kCursorData, 0, "", "17"},
      {"<data><cursor_info></cursor_info></data>", RdcInfo::kCursorData, 0, "", ""},
      {"<data/>", RdcInfo::kUnknown, kInfoNotRecognised, "", ""},
      {"", RdcInfo::kUnknown, kInfoNotRecognised, "", ""},
  };
  for (const Case& c : cases) {
    // The rows share the same expectations, so the body is added to a failure message to tell
    // which row broke.
    SCOPED_TRACE(c.body);
    const RdcInfo info = readRdcInfo(c.body);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.first, c.first);
    EXPECT_EQ(info.second, c.second);
  }
}

// Digits are read from the first character up to the first that is not one, so "32512x" gives
// 32512. A sign or a leading space already stops the reading and gives 0. A number beyond 32 bits
// also gives 0: 99999999999 is neither clamped to 4294967295 nor wrapped to 1215752191.
TEST(InfoControlBody, CursorTypeIsTheLeadingNumberOrZero) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"17", 17}, {"abc", 0}, {"32512x", 32512}, {"", 0}, {"-5", 0}, {" 4", 0}, {"99999999999", 0}};
  for (const auto& [type, value] : cases) {
    const RdcInfo info = readRdcInfo(std::string("<data><cursor_info><type>") + type + "</type></cursor_info></data>");
    EXPECT_EQ(info.cursor.value, value) << type;
    EXPECT_EQ(info.cursor.flags, RDC_INPUT_CURSOR);
    // The number is written out, so changing the constant behind it fails here; a comparison with
    // the constant itself would still pass.
    EXPECT_EQ(info.cursor.eventType, 200);
    EXPECT_EQ(info.cursor.data, 0u);
    EXPECT_EQ(info.cursor.sequence, 0u);
  }
}

// A response must say granted or denied; any other word keeps the kind but gives
// kInfoValueMissing. The two indication elements are told apart although one name ends with the
// other, and their flag is read even when a call_guid element follows it inside the same element.
// A content indication without a call_guid is still handled.
TEST(InfoControlBody, PresentationBodiesAreReadInTheirOrder) {
  struct Case {
    const char* body;
    PresentationInfo::Kind kind;
    std::int32_t status;
    bool flag;
    std::string guid;
  };
  const Case cases[] = {
      {"<request/>", PresentationInfo::kRequest, kInfoNotRecognised, false, ""},
      {"<response>granted</response>", PresentationInfo::kResponse, 0, true, ""},
      {"<response>denied</response>", PresentationInfo::kResponse, 0, false, ""},
      {"<response>maybe</response>", PresentationInfo::kResponse, kInfoValueMissing, false, ""},
      {"<release/>", PresentationInfo::kRelease, kInfoNotRecognised, false, ""},
      {"<contentindication>false</contentindication>", PresentationInfo::kContentIndication, 0, false, ""},
      {"<contentindication>true<call_guid>C</call_guid></contentindication>", PresentationInfo::kContentIndication, 0,
       true, "C"},
      {"<indication>true<call_guid>D</call_guid></indication>", PresentationInfo::kIndication, 0, true, "D"},
      {"<other/>", PresentationInfo::kUnknown, kInfoNotRecognised, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const PresentationInfo info = readPresentationInfo(c.body);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.flag, c.flag);
    EXPECT_EQ(info.guid, c.guid);
  }
}

// The call manager's side: the page's results, the token, and the steps of the content stream.
class Results : public talk_base::MessageHandler {
 public:
  // Nothing is dispatched to this handler in the tests; they take the messages off the queue
  // themselves and inspect them there.
  void OnMessage(talk_base::Message*) override {}
};

// Opens the manager's inner steps to the tests and replaces the three stream operations with
// recorders. Each vector keeps the order of its own calls, but nothing records the order between
// vectors.
class SeamsSeen : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  using SipManager::buildPresentationControlXml;
  using SipManager::buildSystemInfoXml;
  using SipManager::pushRdcInput;
  using SipManager::updateRdcState;
  void setContentCaptureView(bool view) override { captureViews.push_back(view); }
  void updateRemoteContentStream(bool on) override { contentStreams.push_back(on); }
  std::int32_t setContentRdcState(bool on) override {
    rdcStates.push_back(on);
    return 0;
  }
  std::vector<bool> captureViews, contentStreams, rdcStates;
};

class InfoResults : public ::testing::Test {
 protected:
  // Declared before the manager, which is given their addresses; members are destroyed in reverse,
  // so the manager goes first.
  talk_base::Thread sip, queue;
  Results results;
  SeamsSeen manager{&sip, &results, &queue, SipManagerSettings{}};

  // Takes exactly the next message without waiting, so a test has to ask for results in the order
  // they were posted. The payload is owned and freed here, and a copy of its data is returned. A
  // wrong payload type fails the expectation and yields a default value, which lets the test run
  // on without touching a null pointer.
  template <class T>
  T next(std::uint32_t id) {
    talk_base::Message msg;
    EXPECT_TRUE(queue.Get(&msg, 0, false));
    EXPECT_EQ(msg.message_id, id);
    std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
    auto* typed = dynamic_cast<talk_base::TypedMessageData<T>*>(payload.get());
    EXPECT_NE(typed, nullptr) << "result " << msg.message_id;
    return typed ? typed->data() : T{};
  }
  // Peeking leaves a message in the queue, so this check consumes nothing.
  bool none() {
    talk_base::Message msg;
    return !queue.Peek(&msg, 0);
  }
};

TEST_F(InfoResults, RdcBodiesReachThePage) {
  using Strings = std::pair<std::string, std::string>;
  EXPECT_EQ(manager.onRdcInfo("<request><guid>G1</guid></request>"), 0);
  EXPECT_EQ(next<Strings>(API_MSG_RDC_REQUEST).first, "G1");
  EXPECT_EQ(manager.onRdcInfo("<release><guid>G2</guid></release>"), 0);
  EXPECT_EQ(next<Strings>(API_MSG_RDC_RELEASE).first, "G2");
  // The request and the release together set the capture view once, to true.
  EXPECT_EQ(manager.captureViews, std::vector<bool>{true});
  EXPECT_TRUE(manager.rdcStates.empty());  // no call: no stream to switch
  EXPECT_EQ(manager.onRdcInfo("<grant_status><guid>G</guid><status>granted</status></grant_status>"), 0);
  EXPECT_EQ(next<Strings>(API_MSG_RDC_GRANT_STATUS), Strings("G", "granted"));
  EXPECT_EQ(manager.onRdcInfo("<indication><controller_guid>R</controller_guid></indication>"), 0);
  // An indication carries the controllee in the first string and the controller in the second.
  EXPECT_EQ(next<Strings>(API_MSG_RDC_INDICATION), Strings("", "R"));
  EXPECT_EQ(manager.onRdcInfo("<data><cursor_info><type>17</type></cursor_info></data>"), 0);
  // The page receives cursor input as a list of records, here with a single one.
  const auto records = next<std::vector<kst_rdc_input>>(API_MSG_RDC_INPUT);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value, 17u);
  // Refused bodies tell the page nothing.
  EXPECT_EQ(manager.onRdcInfo("<request/>"), kInfoNotRecognised);
  EXPECT_EQ(manager.onRdcInfo("<grant_status><guid>G</guid></grant_status>"), kInfoValueMissing);
  EXPECT_TRUE(none());
}

// The steps build on each other: each body starts from the token state the previous one left.
// Granted sets it, a false content indication clears it and switches the remote content stream
// off, a true indication sets it again, and denied clears it. Each change is therefore seen from
// the opposite state.
TEST_F(InfoResults, PresentationBodiesMoveTheToken) {
  EXPECT_EQ(manager.onPresentationInfo("<response>granted</response>"), 0);
  EXPECT_TRUE(next<bool>(API_MSG_TOKEN_RESPONSE));
  EXPECT_TRUE(manager.presentationGranted());
  EXPECT_EQ(manager.onPresentationInfo("<contentindication>false</contentindication>"), 0);
  const IndicationInfo content = next<IndicationInfo>(API_MSG_CONTENT_INDICATION);
  EXPECT_FALSE(content.flag);
  EXPECT_EQ(content.text, "");
  EXPECT_FALSE(manager.presentationGranted());
  EXPECT_EQ(manager.contentStreams, std::vector<bool>{false});
  EXPECT_EQ(manager.onPresentationInfo("<indication>true<call_guid>D</call_guid></indication>"), 0);
  const IndicationInfo token = next<IndicationInfo>(API_MSG_TOKEN_INDICATION);
  EXPECT_TRUE(token.flag);
  EXPECT_EQ(token.text, "D");
  EXPECT_TRUE(manager.presentationGranted());
  EXPECT_EQ(manager.onPresentationInfo("<response>denied</response>"), 0);
  EXPECT_FALSE(next<bool>(API_MSG_TOKEN_RESPONSE));
  EXPECT_FALSE(manager.presentationGranted());
  EXPECT_EQ(manager.onPresentationInfo("<request/>"), kInfoNotRecognised);
  EXPECT_TRUE(none());
}

// The far end's content indications, handled for real: the page gets a remote content stream
// for index 2 and later its removal.
TEST(RemoteContent, IndicationsCreateAndRemoveTheContentStream) {
  talk_base::Thread sip, queue;
  Results results;
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  // Unlike the fixture's reader, this one skips and frees messages with other ids until the wanted
  // one turns up. If the queue runs dry it returns null, and the ASSERT after the cast ends the
  // test before anything is dereferenced.
  auto next = [&](std::uint32_t id) {
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) {
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      if (msg.message_id == id) return payload;
    }
    return std::unique_ptr<talk_base::MessageData>();
  };
  EXPECT_EQ(manager.onPresentationInfo("<contentindication>true<call_guid>C</call_guid></contentindication>"), 0);
  const auto created = next(API_MSG_CREATE_REMOTE_STREAM);
  const auto* stream = dynamic_cast<const talk_base::TypedMessageData<CreateRemoteStream>*>(created.get());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->data().label, "remoteContentStream");
  EXPECT_EQ(stream->data().index, 2);
  EXPECT_EQ(stream->data().audioId, 0);
  EXPECT_EQ(stream->data().videoId, 0);
  EXPECT_TRUE(manager.remoteContentActive());
  EXPECT_EQ(manager.onPresentationInfo("<contentindication>false</contentindication>"), 0);
  const auto removed = next(API_MSG_REMOVE_STREAM);
  const auto* index = dynamic_cast<const talk_base::TypedMessageData<std::int32_t>*>(removed.get());
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->data(), 2);
  EXPECT_FALSE(manager.remoteContentActive());
  // The SIP thread's queue is not dispatched here, so whatever the manager posted to it is taken
  // off and its payload deleted by hand.
  talk_base::Message msg;
  while (sip.Get(&msg, 0, false)) delete msg.pdata;
}

// Without a call the senders put nothing on the wire and take none of the steps after it.
TEST_F(InfoResults, WithoutACallTheGrantStatusTakesNoSteps) {
  talk_base::Message msg;
  msg.message_id = MSG_SEND_RDC_GRANT_STATUS;
  msg.pdata = new talk_base::TypedMessageData<std::pair<std::string, std::string>>({"G", "granted"});
  // The handler is called directly on the test's thread, so its effects are complete when the
  // checks below run.
  manager.OnMessage(&msg);
  EXPECT_TRUE(manager.captureViews.empty());
  EXPECT_TRUE(manager.rdcStates.empty());
}

TEST_F(InfoResults, WithoutACallNoStreamIsTouched) {
  manager.rdcMode = RDC_CONTROLLED;
  // The -1 comes back without setContentRdcState having been called, even with the mode set to
  // RDC_CONTROLLED.
  EXPECT_EQ(manager.updateRdcState(), -1);
  EXPECT_TRUE(manager.rdcStates.empty());
  EXPECT_FALSE(manager.pushRdcInput(kst_rdc_input{}));
  // A record from the tile on the SIP thread finds no call either.
  talk_base::Message msg;
  msg.message_id = MSG_VIDEO_STREAM_OP;
  // The stream message carries the input record itself as its typed payload.
  msg.pdata = new talk_base::TypedMessageData<kst_rdc_input>(kst_rdc_input{});
  manager.OnMessage(&msg);
  EXPECT_TRUE(none());
}

TEST(InfoControlBody, NamedBodiesCarryTheirElement) {
  // The name becomes the element and the value its single-quoted value attribute, inside the same
  // three-level layout as the control bodies.
  EXPECT_EQ(SeamsSeen::buildSystemInfoXml("ecmode", "ecwebrtc"),
            kDecl + "<system_info>\r\n   <si_primitive>\r\n      <ecmode value='ecwebrtc'/>\r\n   </si_primitive>\r\n"
                    "</system_info>\r\n");
  EXPECT_EQ(SeamsSeen::buildPresentationControlXml("request", ""),
            kDecl + "<presentation_control>\r\n   <pc_primitive>\r\n      <request/>\r\n   </pc_primitive>\r\n"
                    "</presentation_control>\r\n");
}

}  // namespace
}  // namespace kst_loft
