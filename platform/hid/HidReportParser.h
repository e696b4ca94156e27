// The HID parser calls the device layer makes (preparsed data, capabilities, button
// capabilities, building reports), over our own report-descriptor parser (USB HID 1.11 items).
// Records and status values keep the system parser's names; report byte lengths include the
// leading report-id byte, which is 0 for a descriptor without report ids.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kst::platform::hidp {

using NTSTATUS = std::uint32_t;
inline constexpr NTSTATUS HIDP_STATUS_SUCCESS = 0x00110000;
inline constexpr NTSTATUS HIDP_STATUS_INVALID_PREPARSED_DATA = 0xC0110001;
inline constexpr NTSTATUS HIDP_STATUS_INVALID_REPORT_TYPE = 0xC0110002;
inline constexpr NTSTATUS HIDP_STATUS_INVALID_REPORT_LENGTH = 0xC0110003;
inline constexpr NTSTATUS HIDP_STATUS_BUFFER_TOO_SMALL = 0xC0110007;
inline constexpr NTSTATUS HIDP_STATUS_INCOMPATIBLE_REPORT_ID = 0xC011000A;
inline constexpr NTSTATUS HIDP_STATUS_DATA_INDEX_NOT_FOUND = 0xC011000D;

enum HIDP_REPORT_TYPE { HidP_Input = 0, HidP_Output = 1, HidP_Feature = 2 };

struct HIDP_CAPS {
  std::uint16_t Usage = 0;
  std::uint16_t UsagePage = 0;
  std::uint16_t InputReportByteLength = 0;
  std::uint16_t OutputReportByteLength = 0;
  std::uint16_t FeatureReportByteLength = 0;
  std::uint16_t NumberLinkCollectionNodes = 0;
  std::uint16_t NumberInputButtonCaps = 0;
  std::uint16_t NumberInputValueCaps = 0;
  std::uint16_t NumberInputDataIndices = 0;
  std::uint16_t NumberOutputButtonCaps = 0;
  std::uint16_t NumberOutputValueCaps = 0;
  std::uint16_t NumberOutputDataIndices = 0;
  std::uint16_t NumberFeatureButtonCaps = 0;
  std::uint16_t NumberFeatureValueCaps = 0;
  std::uint16_t NumberFeatureDataIndices = 0;
};

// One button capability: a run of one-bit fields with consecutive usages, or an array field
// whose selectors are the usages. The range and not-range forms share their storage, as in the
// system's record: NotRange.Usage is Range.UsageMin and NotRange.DataIndex is Range.DataIndexMin.
struct HIDP_BUTTON_CAPS {
  std::uint16_t UsagePage = 0;
  std::uint8_t ReportID = 0;
  bool IsRange = false;
  bool IsAbsolute = true;
  std::uint16_t LinkUsage = 0;
  std::uint16_t LinkUsagePage = 0;
  struct {
    std::uint16_t UsageMin = 0, UsageMax = 0;
    std::uint16_t DataIndexMin = 0, DataIndexMax = 0;
  } Range;
  std::uint16_t notRangeUsage() const { return Range.UsageMin; }
  std::uint16_t notRangeDataIndex() const { return Range.DataIndexMin; }
};

struct HIDP_DATA {
  std::uint16_t DataIndex = 0;
  std::uint32_t RawValue = 0;  // for a button: on when non-zero
};

// What the parser keeps of one descriptor; made by HidD_GetPreparsedData.
struct HidPreparsedData;
struct HidPreparsedDataDeleter {
  void operator()(HidPreparsedData* data) const;
};
using PreparsedDataPtr = std::unique_ptr<HidPreparsedData, HidPreparsedDataDeleter>;

// Parses a report descriptor. A descriptor that is malformed or whose sizes are out of range
// is refused: null, with the reason in `error` when given.
PreparsedDataPtr HidD_GetPreparsedData(std::span<const std::uint8_t> descriptor, std::string* error = nullptr);

NTSTATUS HidP_GetCaps(const HidPreparsedData* data, HIDP_CAPS& caps);

// Fills `caps` with up to caps.size() button capabilities of the report type; `length` becomes
// the number written. Fewer room than capabilities gives HIDP_STATUS_BUFFER_TOO_SMALL.
NTSTATUS HidP_GetButtonCaps(HIDP_REPORT_TYPE type, std::span<HIDP_BUTTON_CAPS> caps, std::uint16_t& length,
                            const HidPreparsedData* data);

// Sets the data items (buttons by data index) in `report`, whose length must be the report
// type's byte length; writes the items' report id into byte 0. `dataLength` becomes the number
// of items done.
NTSTATUS HidP_SetData(HIDP_REPORT_TYPE type, std::span<const HIDP_DATA> items, std::uint32_t& dataLength,
                      const HidPreparsedData* data, std::span<std::uint8_t> report);

// Largest report, id byte included, that a descriptor may declare.
inline constexpr std::size_t kMaxReportBytes = 4096;

}  // namespace kst::platform::hidp
