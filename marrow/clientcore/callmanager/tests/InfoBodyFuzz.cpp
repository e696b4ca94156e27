// Incoming INFO control bodies from a far end: both readers over any bytes answer one of
// their three codes, and a handled body yields a well-formed result.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marrow/clientcore/callmanager/InfoControlBody.h"

using namespace kst_loft;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool knownStatus(std::int32_t s) { return s == kInfoHandled || s == kInfoValueMissing || s == kInfoNotRecognised; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const RdcInfo rdc = readRdcInfo(body);
  check(knownStatus(rdc.status));
  check(rdc.status != kInfoHandled || rdc.kind != RdcInfo::kUnknown);
  if (rdc.kind == RdcInfo::kCursorData) {
    check(rdc.cursor.flags == RDC_INPUT_CURSOR && rdc.cursor.eventType == kRdcCursorEventType);
  }
  // A value lies inside the body.
  check(rdc.first.size() <= body.size() && rdc.second.size() <= body.size());
  const PresentationInfo presentation = readPresentationInfo(body);
  check(knownStatus(presentation.status));
  check(presentation.status != kInfoHandled || presentation.kind != PresentationInfo::kUnknown);
  check(presentation.guid.size() <= body.size());
  // What the reader takes back out of a body the client built is what went in.
  const std::string value = extractTagValue(body, "guid").value_or("");
  if (value.find("</guid>") == std::string::npos && value.find("<guid>") == std::string::npos) {
    const RdcInfo back = readRdcInfo(buildControlXml("rdc_control", "rdc_primitive", "request", "<guid>" + value + "</guid>"));
    check(back.status == kInfoHandled && back.first == value);
  }
  return 0;
}
