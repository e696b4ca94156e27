/*
 * Turns a report descriptor into tables of button capabilities, one table per report type, and
 * sets buttons in a report from those tables. Parser walks the items once: global state persists,
 * local state lasts until the next main item, and each Input, Output or Feature item adds its
 * fields to the matching TypeState. Bit offsets run separately for each report id, data indices
 * run through a whole report type. The HidP_ functions only read the finished HidPreparsedData, so
 * HidD_GetPreparsedData comes first, then HidP_GetCaps for the report length that HidP_SetData
 * insists on.
 */
#include "platform/hid/HidReportParser.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace kst::platform::hidp {

namespace {

// Bounds on what a descriptor may declare; beyond them it is refused.
constexpr std::size_t kMaxGlobalStack = 16;
constexpr std::size_t kMaxCollectionDepth = 32;
constexpr std::size_t kMaxUsageEntries = 1024;
constexpr std::size_t kMaxCapsPerType = 4096;
constexpr std::uint32_t kMaxReportSizeBits = 32;
constexpr std::uint32_t kMaxDataIndices = 0xFFFF;

// One button capability with where its bits lie.
struct ButtonCap {
  // The data index range in here is the key by which HidP_SetData finds the capability.
  HIDP_BUTTON_CAPS caps;
  std::uint32_t bitOffset = 0;  // of the first field, counted from the byte after the report id
  std::uint32_t bitSize = 1;    // of one field
  // For an array these are interchangeable slots, each able to hold one selector; otherwise each
  // field is the single bit of one usage.
  std::uint32_t fieldCount = 1;
  bool isArray = false;
  std::int32_t logicalMin = 0;  // array selector of the first usage
};

// What one report type has gathered. dataIndices is the next free index and is shared by buttons
// and values, so value fields leave gaps in the indices of the buttons.
struct TypeState {
  std::vector<ButtonCap> buttons;
  std::uint16_t valueCaps = 0;
  std::uint32_t dataIndices = 0;
  std::map<std::uint8_t, std::uint64_t> bitsByReport;  // data bits of each report id
  // Stays 0 when the descriptor has no field of this type, which HidP_SetData takes as a type
  // without reports.
  std::uint16_t byteLength = 0;
};

}  // namespace

struct HidPreparsedData {
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  std::uint16_t collections = 0;
  // Indexed directly by HIDP_REPORT_TYPE, whose values are 0 to 2.
  std::array<TypeState, 3> types;
};

// Defined here because the header only declares HidPreparsedData, and delete needs the complete
// type.
void HidPreparsedDataDeleter::operator()(HidPreparsedData* data) const { delete data; }

namespace {

// State that carries over from item to item. Push and Pop copy it whole, the report id included.
struct Globals {
  std::uint16_t usagePage = 0;
  std::int32_t logicalMin = 0;
  std::int32_t logicalMax = 0;
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint8_t reportId = 0;
};

// One usage or an inclusive range of usages. Without `extended` the page is provisional: pageOf
// replaces it with the page in force at the main item.
struct UsageEntry {
  std::uint16_t page = 0;
  bool extended = false;  // page given with the usage
  std::uint16_t min = 0;
  std::uint16_t max = 0;
};

// State for the next main item only. A usage minimum and maximum wait here until both have come,
// in either order, and then become one entry in usages.
struct Locals {
  std::vector<UsageEntry> usages;
  std::optional<std::uint32_t> usageMin;
  std::optional<std::uint32_t> usageMax;
  bool minExtended = false;
  bool maxExtended = false;
};

// Serves one run over bytes it does not own; the descriptor must outlive it. Problems travel up as
// static strings, null meaning success.
class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Owns the result in `data` while data_ is the plain pointer the item handlers write through.
  // Any failure returns null and frees the half-filled tables.
  PreparsedDataPtr run(std::string& error) {
    auto data = PreparsedDataPtr(new HidPreparsedData);
    data_ = data.get();
    std::size_t pos = 0;
    while (pos < bytes_.size()) {
      const std::uint8_t prefix = bytes_[pos++];
      if (prefix == 0xFE) {  // long item: size, tag, data; nothing in it is used
        // pos never passes the end, so these subtractions cannot wrap around.
        if (bytes_.size() - pos < 2) return fail(error, "long item cut short");
        const std::size_t size = bytes_[pos];
        pos += 2;
        if (bytes_.size() - pos < size) return fail(error, "long item cut short");
        pos += size;
        continue;
      }
      // The low two bits are a size code, not a size: code 3 means four bytes. Prefix 0x26 is tag
      // 2, type 1, two data bytes, so 26 FF 00 sets the logical maximum to 255, while 25 FF, with
      // one byte, sets it to -1.
      static constexpr std::size_t kSizes[] = {0, 1, 2, 4};
      const std::size_t size = kSizes[prefix & 0x03];
      if (bytes_.size() - pos < size) return fail(error, "item cut short");
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < size; ++i) value |= std::uint32_t(bytes_[pos + i]) << (8 * i);
      pos += size;
      const std::int32_t signedValue = signExtend(value, size);
      const int type = (prefix >> 2) & 0x03;
      const int tag = prefix >> 4;
      const char* problem = nullptr;
      if (type == 0) {
        problem = mainItem(tag, value);
      } else if (type == 1) {
        problem = globalItem(tag, value, signedValue, size);
      } else if (type == 2) {
        problem = localItem(tag, value, size);
      } else {
        problem = "reserved item type";
      }
      if (problem) return fail(error, problem);
    }
    if (!collections_.empty()) return fail(error, "collection not closed");
    if (!sawTopLevel_) return fail(error, "no top-level collection");
    for (TypeState& t : data_->types) {
      std::uint64_t bits = 0;
      // One length serves all reports of the type, so the longest report id decides it.
      for (const auto& [id, b] : t.bitsByReport) bits = std::max(bits, b);
      if (t.bitsByReport.empty()) continue;
      // Rounds up to whole bytes and adds the id byte, which counts even without report ids: 12
      // data bits give 2 + 1 = 3 bytes.
      const std::uint64_t bytes = (bits + 7) / 8 + 1;
      if (bytes > kMaxReportBytes) return fail(error, "report longer than allowed");
      t.byteLength = static_cast<std::uint16_t>(bytes);
    }
    return data;
  }

 private:
  // Sizes 0 and 4 need no extension and pass through unchanged.
  static std::int32_t signExtend(std::uint32_t v, std::size_t size) {
    if (size == 1) return static_cast<std::int8_t>(v);
    if (size == 2) return static_cast<std::int16_t>(v);
    return static_cast<std::int32_t>(v);
  }

  static PreparsedDataPtr fail(std::string& error, const char* problem) {
    error = problem;
    return nullptr;
  }

  const char* mainItem(int tag, std::uint32_t flags) {
    const char* problem = nullptr;
    switch (tag) {
      case 0x8: problem = field(HidP_Input, flags); break;
      case 0x9: problem = field(HidP_Output, flags); break;
      case 0xB: problem = field(HidP_Feature, flags); break;
      case 0xA:  // Collection
        if (collections_.size() >= kMaxCollectionDepth) return "collections nested too deep";
        {
          const UsageEntry u = firstUsage();
          // Only the first top-level collection gives the device its usage. Fields of later ones
          // still go into the same tables.
          if (collections_.empty() && !sawTopLevel_) {
            sawTopLevel_ = true;
            data_->usagePage = u.page;
            data_->usage = u.min;
          }
          collections_.push_back(u);
          // Counts nested and closed collections too, so the depth limit does not bound it and the
          // 16-bit counter needs its own check.
          if (data_->collections == 0xFFFF) return "too many collections";
          ++data_->collections;
        }
        break;
      case 0xC:  // End Collection
        if (collections_.empty()) return "end of a collection that was not opened";
        collections_.pop_back();
        break;
      default:
        return "unknown main item";
    }
    // Local items must not leak into the next main item. The early returns above skip this, but
    // they end the parse.
    locals_ = Locals{};
    return problem;
  }

  const char* globalItem(int tag, std::uint32_t value, std::int32_t signedValue, std::size_t size) {
    switch (tag) {
      case 0x0: globals_.usagePage = static_cast<std::uint16_t>(value); break;
      case 0x1: globals_.logicalMin = signedValue; break;
      case 0x2: globals_.logicalMax = size == 4 ? static_cast<std::int32_t>(value) : signedValue; break;
      case 0x3: case 0x4: case 0x5: case 0x6: break;  // physical range, unit exponent, unit
      case 0x7:
        // At most 32 bits, so that a field fits the 32-bit values of getBits and setBits.
        if (value > kMaxReportSizeBits) return "report size out of range";
        globals_.reportSize = value;
        break;
      case 0x8:
        // Id 0 is refused because field() reads reportId 0 as "no report id given yet".
        if (value == 0 || value > 0xFF) return "report id out of range";
        globals_.reportId = static_cast<std::uint8_t>(value);
        break;
      case 0x9:
        if (value > kMaxReportBytes * 8) return "report count out of range";
        globals_.reportCount = value;
        break;
      case 0xA:
        if (stack_.size() >= kMaxGlobalStack) return "push stack full";
        stack_.push_back(globals_);
        break;
      case 0xB:
        if (stack_.empty()) return "pop without push";
        // Also brings back the report id that was current at the push.
        globals_ = stack_.back();
        stack_.pop_back();
        break;
      default:
        return "unknown global item";
    }
    return nullptr;
  }

  const char* localItem(int tag, std::uint32_t value, std::size_t size) {
    // A four-byte usage carries its page in the upper half: 0x000C00CD is usage 0xCD on page 0x0C.
    const bool extended = size == 4;
    switch (tag) {
      case 0x0:
        if (locals_.usages.size() >= kMaxUsageEntries) return "too many usages";
        locals_.usages.push_back(entry(value, extended, value, extended));
        break;
      case 0x1:
        locals_.usageMin = value;
        locals_.minExtended = extended;
        break;
      case 0x2:
        locals_.usageMax = value;
        locals_.maxExtended = extended;
        break;
      default:
        break;  // designators, strings and delimiters name nothing the parser reports
    }
    // Clearing both halves once paired lets several ranges precede one main item.
    if (locals_.usageMin && locals_.usageMax) {
      UsageEntry e = entry(*locals_.usageMin, locals_.minExtended, *locals_.usageMax, locals_.maxExtended);
      locals_.usageMin.reset();
      locals_.usageMax.reset();
      // Compares the 16-bit usages without their pages. field() relies on min <= max when it
      // computes widths as max - min + 1.
      if (e.min > e.max) return "usage minimum above maximum";
      if (locals_.usages.size() >= kMaxUsageEntries) return "too many usages";
      locals_.usages.push_back(e);
    }
    return nullptr;
  }

  UsageEntry entry(std::uint32_t min, bool minExtended, std::uint32_t max, bool maxExtended) const {
    UsageEntry e;
    e.extended = minExtended || maxExtended;
    // A page in the minimum wins over one in the maximum; with neither, the current page stands
    // in.
    e.page = minExtended ? static_cast<std::uint16_t>(min >> 16)
                         : maxExtended ? static_cast<std::uint16_t>(max >> 16) : globals_.usagePage;
    e.min = static_cast<std::uint16_t>(min);
    e.max = static_cast<std::uint16_t>(max);
    return e;
  }

  // The usage a collection or field takes when it names none: usage 0 of the current page.
  UsageEntry firstUsage() const {
    if (!locals_.usages.empty()) return pageOf(locals_.usages.front());
    return UsageEntry{globals_.usagePage, false, 0, 0};
  }
  // Resolves the page late, so a Usage Page item that follows a short usage but precedes the main
  // item still applies to it.
  UsageEntry pageOf(UsageEntry e) const {
    if (!e.extended) e.page = globals_.usagePage;
    return e;
  }

  // Reserves the bits of one main item and records its buttons as array selectors or single bits.
  // Offsets come from a running total per report id, so the order of items in the descriptor fixes
  // the layout.
  const char* field(HIDP_REPORT_TYPE type, std::uint32_t flags) {
    // A descriptor numbers all its reports or none.
    bool& kind = globals_.reportId == 0 ? fieldsWithoutId_ : fieldsWithId_;
    // Fails when the other kind was seen earlier, in any report type, as the flags belong to the
    // whole parser.
    if (globals_.reportId == 0 ? fieldsWithId_ : fieldsWithoutId_) return "field outside a report id";
    kind = true;
    if (collections_.empty()) return "field outside a collection";
    TypeState& t = data_->types[type];
    std::uint64_t& bits = t.bitsByReport[globals_.reportId];
    const std::uint64_t offset = bits;
    const std::uint64_t span = std::uint64_t(globals_.reportSize) * globals_.reportCount;
    // Advances before the padding check, since constant bits take room too: five buttons and three
    // constant bits put the next field at offset 8.
    bits += span;
    // Checked before offsets are narrowed to 32 bits; it also keeps later bit positions inside the
    // payload.
    if ((bits + 7) / 8 + 1 > kMaxReportBytes) return "report longer than allowed";
    const bool constant = flags & 0x01;
    const bool variable = flags & 0x02;
    if (constant || span == 0) return nullptr;  // padding
    // The innermost open collection is the one reported as the link usage.
    const UsageEntry link = collections_.back();
    auto base = [&] {
      ButtonCap cap;
      cap.caps.ReportID = globals_.reportId;
      cap.caps.IsAbsolute = !(flags & 0x04);
      cap.caps.LinkUsage = link.min;
      cap.caps.LinkUsagePage = link.page;
      cap.bitSize = globals_.reportSize;
      return cap;
    };
    if (!variable) {  // array: one capability per usage entry, whose selectors are its usages
      // Selectors count on across the entries. With logical minimum 1, usage 0xCD and the range
      // 0xE9 to 0xEA, the first capability has selector 1 and the second 2 to 3; both share the
      // same slots.
      std::int32_t selector = globals_.logicalMin;
      const std::vector<UsageEntry> usages = locals_.usages.empty() ? std::vector<UsageEntry>{firstUsage()} : locals_.usages;
      for (const UsageEntry& raw : usages) {
        const UsageEntry u = pageOf(raw);
        ButtonCap cap = base();
        cap.isArray = true;
        cap.fieldCount = globals_.reportCount;
        cap.bitOffset = static_cast<std::uint32_t>(offset);
        cap.logicalMin = selector;
        cap.caps.UsagePage = u.page;
        cap.caps.IsRange = u.min != u.max;
        if (const char* p = addButton(t, cap, u.min, u.max)) return p;
        selector += static_cast<std::int32_t>(u.max - u.min) + 1;
      }
      return nullptr;
    }
    // Values get no button entry but still use up data indices, so three 8-bit values before the
    // first button give that button index 3.
    if (globals_.reportSize != 1) {  // values: counted, one data index per field
      ++t.valueCaps;
      if (t.dataIndices + globals_.reportCount > kMaxDataIndices) return "too many data indices";
      t.dataIndices += globals_.reportCount;
      return nullptr;
    }
    // One-bit variable fields take the usages in order; fields past the last usage repeat it.
    std::uint32_t fieldIndex = 0;
    const std::uint32_t count = globals_.reportCount;
    UsageEntry last = firstUsage();
    for (const UsageEntry& raw : locals_.usages) {
      if (fieldIndex == count) break;
      const UsageEntry u = pageOf(raw);
      // A range longer than the fields left is cut short. With 8 fields, usages 1 to 5 make one
      // capability of width 5, and usages 1 to 10 one of width 8.
      const std::uint32_t width = std::min<std::uint32_t>(std::uint32_t(u.max - u.min) + 1, count - fieldIndex);
      ButtonCap cap = base();
      cap.caps.UsagePage = u.page;
      cap.caps.IsRange = width > 1;
      cap.bitOffset = static_cast<std::uint32_t>(offset + fieldIndex);
      cap.fieldCount = width;
      if (const char* p = addButton(t, cap, u.min, static_cast<std::uint16_t>(u.min + width - 1))) return p;
      fieldIndex += width;
      // Keeps the resolved page and the entry's highest usage for the fields that remain.
      last = UsageEntry{u.page, true, u.max, u.max};
    }
    // Each remaining field becomes a capability with its own data index: usages 1 to 5 over 8
    // fields leave three more, all with usage 5. Without any usage, every field lands here with
    // usage 0.
    for (; fieldIndex < count; ++fieldIndex) {
      ButtonCap cap = base();
      cap.caps.UsagePage = last.page;
      cap.bitOffset = static_cast<std::uint32_t>(offset + fieldIndex);
      if (const char* p = addButton(t, cap, last.max, last.max)) return p;
    }
    return nullptr;
  }

  // Gives the capability the next run of data indices, one per usage: with dataIndices at 3,
  // usages 1 to 5 get 3 to 7 and the next run starts at 8. Both limits are tested before anything
  // changes.
  const char* addButton(TypeState& t, ButtonCap& cap, std::uint16_t usageMin, std::uint16_t usageMax) {
    if (t.buttons.size() >= kMaxCapsPerType) return "too many capabilities";
    const std::uint32_t indices = std::uint32_t(usageMax - usageMin) + 1;
    if (t.dataIndices + indices > kMaxDataIndices) return "too many data indices";
    cap.caps.Range.UsageMin = usageMin;
    cap.caps.Range.UsageMax = usageMax;
    cap.caps.Range.DataIndexMin = static_cast<std::uint16_t>(t.dataIndices);
    cap.caps.Range.DataIndexMax = static_cast<std::uint16_t>(t.dataIndices + indices - 1);
    t.dataIndices += indices;
    t.buttons.push_back(cap);
    return nullptr;
  }

  std::span<const std::uint8_t> bytes_;
  HidPreparsedData* data_ = nullptr;
  Globals globals_;
  std::vector<Globals> stack_;
  Locals locals_;
  // The open collections, outermost first; fields link to the last.
  std::vector<UsageEntry> collections_;
  bool sawTopLevel_ = false;
  bool fieldsWithId_ = false;
  bool fieldsWithoutId_ = false;
};

// Null for missing data or a type outside the enum's range, which would otherwise index past
// `types`.
const TypeState* typeOf(const HidPreparsedData* data, HIDP_REPORT_TYPE type) {
  if (!data || type < HidP_Input || type > HidP_Feature) return nullptr;
  return &data->types[type];
}

// Writes the lowest bit first and clears as well as sets, so old contents do not matter. Offset 6,
// size 4, value 0b1011 sets bits 6 and 7 of byte 0, clears bit 0 of byte 1 and sets its bit 1. The
// caller guarantees the range lies in the payload.
void setBits(std::span<std::uint8_t> payload, std::uint32_t bitOffset, std::uint32_t bitSize, std::uint32_t value) {
  for (std::uint32_t i = 0; i < bitSize; ++i) {
    const std::uint32_t bit = bitOffset + i;
    const std::uint8_t m = std::uint8_t(1u << (bit % 8));
    if ((value >> i) & 1u) {
      payload[bit / 8] |= m;
    } else {
      payload[bit / 8] &= std::uint8_t(~m);
    }
  }
}

// Reads in the same bit order as setBits.
std::uint32_t getBits(std::span<const std::uint8_t> payload, std::uint32_t bitOffset, std::uint32_t bitSize) {
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < bitSize; ++i) {
    const std::uint32_t bit = bitOffset + i;
    if (payload[bit / 8] & (1u << (bit % 8))) value |= 1u << i;
  }
  return value;
}

}  // namespace

// `error` is left untouched on success. An empty descriptor is refused, as it opens no top-level
// collection.
PreparsedDataPtr HidD_GetPreparsedData(std::span<const std::uint8_t> descriptor, std::string* error) {
  std::string problem;
  PreparsedDataPtr data = Parser(descriptor).run(problem);
  if (!data && error) *error = problem;
  return data;
}

// Without data, `caps` stays as it was. The narrowing casts hold because the parser limits
// capabilities to 4096 and data indices to 0xFFFF per type.
NTSTATUS HidP_GetCaps(const HidPreparsedData* data, HIDP_CAPS& caps) {
  if (!data) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  caps = HIDP_CAPS{};
  caps.Usage = data->usage;
  caps.UsagePage = data->usagePage;
  caps.NumberLinkCollectionNodes = data->collections;
  const TypeState& in = data->types[HidP_Input];
  const TypeState& out = data->types[HidP_Output];
  const TypeState& feature = data->types[HidP_Feature];
  caps.InputReportByteLength = in.byteLength;
  caps.OutputReportByteLength = out.byteLength;
  caps.FeatureReportByteLength = feature.byteLength;
  caps.NumberInputButtonCaps = static_cast<std::uint16_t>(in.buttons.size());
  caps.NumberInputValueCaps = in.valueCaps;
  caps.NumberInputDataIndices = static_cast<std::uint16_t>(in.dataIndices);
  caps.NumberOutputButtonCaps = static_cast<std::uint16_t>(out.buttons.size());
  caps.NumberOutputValueCaps = out.valueCaps;
  caps.NumberOutputDataIndices = static_cast<std::uint16_t>(out.dataIndices);
  caps.NumberFeatureButtonCaps = static_cast<std::uint16_t>(feature.buttons.size());
  caps.NumberFeatureValueCaps = feature.valueCaps;
  caps.NumberFeatureDataIndices = static_cast<std::uint16_t>(feature.dataIndices);
  return HIDP_STATUS_SUCCESS;
}

NTSTATUS HidP_GetButtonCaps(HIDP_REPORT_TYPE type, std::span<HIDP_BUTTON_CAPS> caps, std::uint16_t& length,
                            const HidPreparsedData* data) {
  if (!data) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  const TypeState* t = typeOf(data, type);
  if (!t) return HIDP_STATUS_INVALID_REPORT_TYPE;
  // A short buffer still receives the first capabilities; `length` is set then too, but not when
  // the data or type is refused.
  const std::size_t n = std::min(caps.size(), t->buttons.size());
  for (std::size_t i = 0; i < n; ++i) caps[i] = t->buttons[i].caps;
  length = static_cast<std::uint16_t>(n);
  return n < t->buttons.size() ? HIDP_STATUS_BUFFER_TOO_SMALL : HIDP_STATUS_SUCCESS;
}

// Applies the items in order and stops at the first that fails. Earlier items stay in the report,
// and dataLength tells how many they are.
NTSTATUS HidP_SetData(HIDP_REPORT_TYPE type, std::span<const HIDP_DATA> items, std::uint32_t& dataLength,
                      const HidPreparsedData* data, std::span<std::uint8_t> report) {
  dataLength = 0;
  if (!data) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  const TypeState* t = typeOf(data, type);
  if (!t) return HIDP_STATUS_INVALID_REPORT_TYPE;
  // Wants exactly the length of the type's longest report, even when the items belong to a shorter
  // one.
  if (t->byteLength == 0 || report.size() != t->byteLength) return HIDP_STATUS_INVALID_REPORT_LENGTH;
  // Bit offsets exclude the id byte.
  const std::span<std::uint8_t> payload = report.subspan(1);
  for (const HIDP_DATA& item : items) {
    const ButtonCap* cap = nullptr;
    // Only buttons are searched, so the index of a value field ends as not found.
    for (const ButtonCap& c : t->buttons) {
      if (item.DataIndex >= c.caps.Range.DataIndexMin && item.DataIndex <= c.caps.Range.DataIndexMax) {
        cap = &c;
        break;
      }
    }
    if (!cap) return HIDP_STATUS_DATA_INDEX_NOT_FOUND;
    // A zero in byte 0 means no id is chosen yet. The first item fixes it, and an item of another
    // report is then refused.
    if (report[0] != 0 && report[0] != cap->caps.ReportID) return HIDP_STATUS_INCOMPATIBLE_REPORT_ID;
    report[0] = cap->caps.ReportID;
    const std::uint32_t position = item.DataIndex - cap->caps.Range.DataIndexMin;
    if (!cap->isArray) {
      setBits(payload, cap->bitOffset + position * cap->bitSize, cap->bitSize, item.RawValue ? 1u : 0u);
    } else {
      // With logical minimum 1 and a capability starting at data index 2, index 4 is position 2
      // and selector 3.
      const std::uint32_t selector = static_cast<std::uint32_t>(cap->logicalMin) + position;
      // Cuts the selector to the field's width so it compares equal to what getBits returns.
      // Shifting a 32-bit value by 32 is undefined, hence the separate case.
      const std::uint32_t keep = cap->bitSize >= 32 ? 0xFFFFFFFFu : (1u << cap->bitSize) - 1;
      std::optional<std::uint32_t> slot;
      for (std::uint32_t i = 0; i < cap->fieldCount; ++i) {
        const std::uint32_t v = getBits(payload, cap->bitOffset + i * cap->bitSize, cap->bitSize);
        // Switching on looks for an empty slot, one that holds 0; switching off looks for the slot
        // holding this selector.
        if (item.RawValue ? v == 0 : v == (selector & keep)) {
          slot = i;
          break;
        }
      }
      if (!slot) {
        // Only switching on needs a slot. A button to switch off that is in no slot is off already
        // and counts as done.
        if (item.RawValue) return HIDP_STATUS_BUFFER_TOO_SMALL;
      } else {
        setBits(payload, cap->bitOffset + *slot * cap->bitSize, cap->bitSize, item.RawValue ? selector : 0u);
      }
    }
    ++dataLength;
  }
  return HIDP_STATUS_SUCCESS;
}

}  // namespace kst::platform::hidp
