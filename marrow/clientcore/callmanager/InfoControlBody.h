// The control bodies that travel inside the call as INFO requests: remote desktop control
// ("application/rdc_control+xml") and the presentation token
// ("application/presentation_control+xml"), both ways. Building and reading them needs no
// call, so the readers can be driven by any body a far end might send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sipstack/pjmedia/include/pjmedia/rdc_input.h"

namespace kst_loft {

inline constexpr const char* kRdcControlType = "application/rdc_control+xml";
inline constexpr const char* kPresentationControlType = "application/presentation_control+xml";

// What a reader answers: handled, a required value missing, or a body it does not know.
inline constexpr std::int32_t kInfoHandled = 0;
inline constexpr std::int32_t kInfoValueMissing = 70012;
inline constexpr std::int32_t kInfoNotRecognised = 70013;

// The value form: the XML declaration, <root>, 3 spaces <primitive>, 6 spaces <inner>, 9
// spaces the value, 6 spaces </inner>, 3 spaces </primitive>, </root>, each line ended by
// CR LF.
std::string buildControlXml(const std::string& root, const std::string& primitive, const std::string& inner,
                            const std::string& value);

// The text between the first <name> and the first </name>; none when either is missing or
// the end comes before the start. A plain case-sensitive search, no XML parsing.
std::optional<std::string> extractTagValue(const std::string& body, const std::string& name);

// The element text of a presentation ratio: "video value='VR' />" CR LF "<content value='CR' ",
// closed by the enclosing line; each ratio printed with six significant digits.
std::string presentationRatioText(float video, float content);

// The rdc values the client sends.
std::string rdcGuidValue(const std::string& guid);
std::string rdcGrantStatusValue(const std::string& guid, const std::string& status);
std::string rdcCursorValue(std::uint32_t cursorType);
// Cursor records go out only when their event type has one of these bits.
inline constexpr std::uint8_t kRdcCursorEventMask = 0xC8;
inline constexpr std::uint8_t kRdcCursorEventType = 200;

// An incoming rdc body, as the tests in order find it.
struct RdcInfo {
  enum Kind { kUnknown, kRequest, kRelease, kGrantStatus, kIndication, kCursorData };
  Kind kind = kUnknown;
  std::int32_t status = kInfoNotRecognised;
  std::string first;   // GUID; the controllee for an indication
  std::string second;  // grant status; the controller for an indication; the cursor type text
  kst_rdc_input cursor;  // kCursorData only
};
RdcInfo readRdcInfo(const std::string& body);

// An incoming presentation body.
struct PresentationInfo {
  enum Kind { kUnknown, kRequest, kResponse, kRelease, kContentIndication, kIndication };
  Kind kind = kUnknown;
  std::int32_t status = kInfoNotRecognised;
  bool flag = false;  // granted, or the indication's "true"
  std::string guid;
};
PresentationInfo readPresentationInfo(const std::string& body);

}  // namespace kst_loft
