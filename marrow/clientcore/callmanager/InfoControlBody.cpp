/*
 * Writes and reads the small XML bodies of call control messages. Bodies are built by joining
 * text, and the readers use plain substring searches instead of an XML parser. The two readers
 * therefore depend on the order of their tests: the first matching word decides the kind, and the
 * tag values are then extracted for that kind.
 */
#include "marrow/clientcore/callmanager/InfoControlBody.h"

#include <charconv>
#include <sstream>

namespace kst_loft {
namespace {

bool contains(const std::string& body, const char* word) { return body.find(word) != std::string::npos; }

}  // namespace

// The value goes in unescaped, which lets it carry markup of its own, such as the tags made by the
// rdc helpers below.
std::string buildControlXml(const std::string& root, const std::string& primitive, const std::string& inner,
                            const std::string& value) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n";
  body += "<" + root + ">\r\n";
  body += "   <" + primitive + ">\r\n";
  body += "      <" + inner + ">\r\n";
  body += "         " + value + "\r\n";
  body += "      </" + inner + ">\r\n";
  body += "   </" + primitive + ">\r\n";
  body += "</" + root + ">\r\n";
  return body;
}

// Takes the first opening and the first closing tag: "<guid>42</guid>" gives "42". A start tag
// with attributes does not match, and surrounding blanks or line breaks stay in the value.
std::optional<std::string> extractTagValue(const std::string& body, const std::string& name) {
  const std::string start = "<" + name + ">";
  const std::size_t at = body.find(start);
  const std::size_t end = body.find("</" + name + ">");
  // The last test covers a closing tag that comes before the opening one; the length computed
  // below would wrap around without it.
  if (at == std::string::npos || end == std::string::npos || end < at + start.size()) return std::nullopt;
  return body.substr(at + start.size(), end - at - start.size());
}

// A fragment, not a complete element: it lacks the first "<" and the last ">", which the
// surrounding text has to supply.
std::string presentationRatioText(float video, float content) {
  std::ostringstream text;
  text << "video value='" << video << "' />\r\n<content value='" << content << "' ";
  return text.str();
}

std::string rdcGuidValue(const std::string& guid) { return "<guid>" + guid + "</guid>"; }

std::string rdcGrantStatusValue(const std::string& guid, const std::string& status) {
  return rdcGuidValue(guid) + "<status>" + status + "</status>";
}

std::string rdcCursorValue(std::uint32_t cursorType) {
  return "<cursor_info><type>" + std::to_string(cursorType) + "</type></cursor_info>";
}

RdcInfo readRdcInfo(const std::string& body) {
  RdcInfo info;
  // The words are looked for anywhere in the body, so one holding both "request" and "release"
  // reads as a request. Without a guid the kind is set but the status keeps its default.
  if (contains(body, "request") || contains(body, "release")) {
    info.kind = contains(body, "request") ? RdcInfo::kRequest : RdcInfo::kRelease;
    if (std::optional<std::string> guid = extractTagValue(body, "guid")) {
      info.first = *guid;
      info.status = kInfoHandled;
    }
    return info;
  }
  if (contains(body, "grant_status")) {
    info.kind = RdcInfo::kGrantStatus;
    std::optional<std::string> guid = extractTagValue(body, "guid");
    std::optional<std::string> status = extractTagValue(body, "status");
    info.status = kInfoValueMissing;
    if (guid && status) {
      info.first = *guid;
      info.second = *status;
      info.status = kInfoHandled;
    }
    return info;
  }
  if (contains(body, "indication")) {
    info.kind = RdcInfo::kIndication;
    // Missing guids become empty strings here and the message still counts as handled, unlike a
    // grant status, which needs both of its values.
    info.first = extractTagValue(body, "controllee_guid").value_or("");
    info.second = extractTagValue(body, "controller_guid").value_or("");
    info.status = kInfoHandled;
    return info;
  }
  if (contains(body, "data") && contains(body, "cursor_info")) {
    info.kind = RdcInfo::kCursorData;
    info.second = extractTagValue(body, "type").value_or("");
    // The decimal number the type text starts with; none, or one too large, reads 0.
    std::uint32_t value = 0;
    const char* begin = info.second.data();
    // "12ab" reads 12. from_chars skips no leading blanks, so a text starting with one reads 0;
    // info.second keeps the text as received.
    if (std::from_chars(begin, begin + info.second.size(), value).ec != std::errc()) value = 0;
    info.cursor.flags = RDC_INPUT_CURSOR;
    info.cursor.eventType = kRdcCursorEventType;
    info.cursor.value = value;
    info.status = kInfoHandled;
    return info;
  }
  return info;
}

// "request" is tested first and wins over the later words. Requests and releases carry no value to
// read, so they return with the status at its default.
PresentationInfo readPresentationInfo(const std::string& body) {
  PresentationInfo info;
  if (contains(body, "request")) {
    info.kind = PresentationInfo::kRequest;
    return info;
  }
  if (contains(body, "response")) {
    info.kind = PresentationInfo::kResponse;
    if (contains(body, "granted") || contains(body, "denied")) {
      // With both words present, "granted" wins; with neither, the status tells that the value is
      // missing.
      info.flag = contains(body, "granted");
      info.status = kInfoHandled;
    } else {
      info.status = kInfoValueMissing;
    }
    return info;
  }
  if (contains(body, "release")) {
    info.kind = PresentationInfo::kRelease;
    return info;
  }
  // "contentindication" holds "indication": it is tested first.
  if (contains(body, "contentindication") || contains(body, "indication")) {
    info.kind = contains(body, "contentindication") ? PresentationInfo::kContentIndication : PresentationInfo::kIndication;
    info.flag = contains(body, "true");
    info.guid = extractTagValue(body, "call_guid").value_or("");
    info.status = kInfoHandled;
  }
  return info;
}

}  // namespace kst_loft
