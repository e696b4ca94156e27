/*
 * Checks the HID descriptor parser against results worked out by hand. The table test parses a set
 * of descriptors, compares the overall capabilities, and hands the button capabilities of the
 * input and output reports to checkCaps, which also builds a report from each one. Parsing has to
 * come first, as the other calls read the preparsed data it returns. The remaining tests cover
 * setting several items in one report, array fields, the status codes of wrong calls, and
 * descriptors that must be refused with a given error text.
 */
#include <gtest/gtest.h>

#include "platform/hid/HidReportParser.h"
#include "platform/hid/tests/Descriptors.h"

namespace kst::platform::hidp {
namespace {

namespace d = kst::platform::test_descriptors;
using Bytes = std::vector<std::uint8_t>;

// One button capability as worked out by hand from the descriptor.
struct Cap {
  std::uint16_t page, usageMin, usageMax;
  // 0 stands for a descriptor without report ids; its reports still begin with a byte, which stays
  // 0.
  std::uint8_t reportId;
  // Data indices run on across the report ids of one report type, so they are not bit positions.
  // In the headset's output, index 2 is the first bit of report 3.
  std::uint16_t dataIndexMin, dataIndexMax;
  Bytes setDataReport;  // the report HidP_SetData builds from zeros for the first data index
};

struct DescriptorCase {
  const char* name;
  // Held by reference, so the descriptor must outlive the table.
  const Bytes& descriptor;
  std::uint16_t usagePage, usage;
  // Lengths in bytes with the leading id byte counted: the volume control's 2 is the id byte plus
  // one byte of buttons. A report type that the descriptor does not use has length 0.
  std::uint16_t inputLength, outputLength;
  std::vector<Cap> input, output;
};

// Uses EXPECT and not ASSERT because a fatal gtest assertion can only return from a void function.
// A count of 0 must succeed too and gives an empty list.
std::vector<HIDP_BUTTON_CAPS> buttonCaps(HIDP_REPORT_TYPE type, const HidPreparsedData* data, std::uint16_t count) {
  std::vector<HIDP_BUTTON_CAPS> caps(count);
  // Goes in as the room available and comes back as the number of entries filled, to which the
  // list is then cut.
  std::uint16_t length = count;
  EXPECT_EQ(HidP_GetButtonCaps(type, caps, length, data), HIDP_STATUS_SUCCESS);
  caps.resize(length);
  return caps;
}

void checkCaps(HIDP_REPORT_TYPE type, const HidPreparsedData* data, std::uint16_t reportLength,
               const std::vector<Cap>& want, std::uint16_t count) {
  // Must be fatal: the loop indexes caps by the positions in want, so unequal counts would read
  // past the end.
  ASSERT_EQ(count, want.size());
  const auto caps = buttonCaps(type, data, count);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(caps[i].UsagePage, want[i].page);
    EXPECT_EQ(caps[i].Range.UsageMin, want[i].usageMin);
    EXPECT_EQ(caps[i].Range.UsageMax, want[i].usageMax);
    // A single usage is expected as a range of one that is not marked as a range: usages 1 to 8
    // give true, 0x20 to 0x20 gives false.
    EXPECT_EQ(caps[i].IsRange, want[i].usageMin != want[i].usageMax);
    EXPECT_EQ(caps[i].ReportID, want[i].reportId);
    EXPECT_EQ(caps[i].Range.DataIndexMin, want[i].dataIndexMin);
    EXPECT_EQ(caps[i].Range.DataIndexMax, want[i].dataIndexMax);
    // Starts from zeros for each capability, so the id byte in the expected report must come from
    // HidP_SetData. The headset's first output button turns 00 00 00 into 02 01 00.
    Bytes report(reportLength, 0);
    // For a range this is its first data index: the range with indices 0 to 7 is expected to set
    // bit 0 only, giving 00 01 00.
    const HIDP_DATA item{caps[i].notRangeDataIndex(), 1};
    std::uint32_t done = 0;
    EXPECT_EQ(HidP_SetData(type, {&item, 1}, done, data, report), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(report, want[i].setDataReport);
  }
}

TEST(HidReportParser, CapabilitiesOfRealDeviceKinds) {
  // Each capability reads page, lowest and highest usage, report id, first and last data index,
  // expected report. In the usage range case the eight buttons take indices 0 to 7, and usage 8
  // then appears twice more with indices 8 and 9 of its own, which land in the second data byte as
  // 01 and 02.
  const DescriptorCase cases[] = {
      {"telephony headset", d::kTelephonyHeadset, 0x0B, 0x05, 2, 3,
       {{0x0B, 0x20, 0x20, 1, 0, 0, {0x01, 0x01}},
        {0x0B, 0x2F, 0x2F, 1, 1, 1, {0x01, 0x02}},
        {0x0B, 0x21, 0x21, 1, 2, 2, {0x01, 0x04}}},
       {{0x08, 0x17, 0x17, 2, 0, 0, {0x02, 0x01, 0x00}},
        {0x08, 0x18, 0x18, 2, 1, 1, {0x02, 0x02, 0x00}},
        {0x08, 0x20, 0x20, 3, 2, 2, {0x03, 0x01, 0x00}},
        {0x08, 0x09, 0x09, 3, 3, 3, {0x03, 0x02, 0x00}}}},
      {"consumer volume", d::kConsumerVolume, 0x0C, 0x01, 2, 0,
       {{0x0C, 0xE9, 0xE9, 0, 0, 0, {0x00, 0x01}},
        {0x0C, 0xEA, 0xEA, 0, 1, 1, {0x00, 0x02}},
        {0x0C, 0xE2, 0xE2, 0, 2, 2, {0x00, 0x04}}},
       {}},
      {"speakerphone", d::kSpeakerphone, 0x0B, 0x01, 2, 2,
       {{0x0B, 0x20, 0x20, 3, 0, 0, {0x03, 0x01}},
        {0x0B, 0x2F, 0x2F, 3, 1, 1, {0x03, 0x02}},
        {0x0B, 0x97, 0x97, 3, 2, 2, {0x03, 0x04}}},
       {{0x08, 0x17, 0x17, 0x19, 0, 0, {0x19, 0x01}}, {0x08, 0x09, 0x09, 0x19, 1, 1, {0x19, 0x02}}}},
      {"usage range", d::kButtonRange, 0x0C, 0x01, 3, 0,
       {{0x09, 1, 8, 0, 0, 7, {0x00, 0x01, 0x00}},
        {0x09, 8, 8, 0, 8, 8, {0x00, 0x00, 0x01}},
        {0x09, 8, 8, 0, 9, 9, {0x00, 0x00, 0x02}},
        {0x0C, 0xE9, 0xE9, 0, 10, 10, {0x00, 0x00, 0x04}}},
       {}},
      {"push and pop", d::kPushPop, 0x0B, 0x05, 2, 2,
       {{0x0B, 0x20, 0x20, 1, 0, 0, {0x01, 0x01}}, {0x0B, 0x2F, 0x2F, 1, 1, 1, {0x01, 0x02}}},
       {{0x08, 0x09, 0x09, 1, 0, 0, {0x01, 0x01}}, {0x08, 0x17, 0x17, 1, 1, 1, {0x01, 0x02}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    PreparsedDataPtr data = HidD_GetPreparsedData(c.descriptor, &error);
    // Ends the whole test, as nothing below can run without parsed data; the parser's own message
    // is printed with the failure.
    ASSERT_TRUE(data) << error;
    HIDP_CAPS caps;
    ASSERT_EQ(HidP_GetCaps(data.get(), caps), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(caps.UsagePage, c.usagePage);
    EXPECT_EQ(caps.Usage, c.usage);
    EXPECT_EQ(caps.InputReportByteLength, c.inputLength);
    EXPECT_EQ(caps.OutputReportByteLength, c.outputLength);
    // A fatal failure inside checkCaps returns from checkCaps alone, so the output side and the
    // later cases are still checked.
    checkCaps(HidP_Input, data.get(), c.inputLength, c.input, caps.NumberInputButtonCaps);
    checkCaps(HidP_Output, data.get(), c.outputLength, c.output, caps.NumberOutputButtonCaps);
  }
}

TEST(HidReportParser, RangeDataIndicesSetTheirOwnBits) {
  PreparsedDataPtr data = HidD_GetPreparsedData(d::kButtonRange);
  ASSERT_TRUE(data);
  Bytes report(3, 0);
  // Indices 3 and 7 fall in the first data byte as 0x08 and 0x80, together 0x88. Index 9 is bit 1
  // of the second data byte, 0x02.
  const HIDP_DATA items[] = {{3, 1}, {7, 1}, {9, 1}};
  std::uint32_t done = 0;
  ASSERT_EQ(HidP_SetData(HidP_Input, items, done, data.get(), report), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(report, (Bytes{0x00, 0x88, 0x02}));
  // A value of 0 clears just the bit of its index: 0x88 becomes 0x08, and the bits set by the
  // earlier call stay.
  const HIDP_DATA off{7, 0};
  ASSERT_EQ(HidP_SetData(HidP_Input, {&off, 1}, done, data.get(), report), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(report, (Bytes{0x00, 0x08, 0x02}));
}

TEST(HidReportParser, ArraySelectorsGoIntoFreeSlots) {
  // Consumer array of two 8-bit slots, selectors 1..3 = Volume Up, Volume Down, Mute.
  const Bytes descriptor = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x01, 0x25, 0x03, 0x09, 0xE9, 0x09, 0xEA,
                            0x09, 0xE2, 0x75, 0x08, 0x95, 0x02, 0x81, 0x00, 0xC0};
  PreparsedDataPtr data = HidD_GetPreparsedData(descriptor);
  ASSERT_TRUE(data);
  const auto caps = buttonCaps(HidP_Input, data.get(), 3);
  ASSERT_EQ(caps.size(), 3u);
  Bytes report(3, 0);
  // Slots are filled in the order of the items, not of the selectors: the third usage puts 3 in
  // the first slot, then the first usage puts 1 in the second.
  const HIDP_DATA items[] = {{caps[2].notRangeDataIndex(), 1}, {caps[0].notRangeDataIndex(), 1}};
  std::uint32_t done = 0;
  ASSERT_EQ(HidP_SetData(HidP_Input, items, done, data.get(), report), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(report, (Bytes{0x00, 0x03, 0x01}));
  // Both slots are taken by now, so a further selector has nowhere to go and the call must report
  // it.
  const HIDP_DATA third{caps[1].notRangeDataIndex(), 1};
  EXPECT_EQ(HidP_SetData(HidP_Input, {&third, 1}, done, data.get(), report), HIDP_STATUS_BUFFER_TOO_SMALL);
}

TEST(HidReportParser, CallErrors) {
  PreparsedDataPtr data = HidD_GetPreparsedData(d::kTelephonyHeadset);
  ASSERT_TRUE(data);
  HIDP_CAPS caps;
  EXPECT_EQ(HidP_GetCaps(nullptr, caps), HIDP_STATUS_INVALID_PREPARSED_DATA);

  // Room for one of the three input capabilities: the call reports the shortage but still fills
  // the entry it has room for, and length tells how many are valid.
  std::vector<HIDP_BUTTON_CAPS> room(1);
  std::uint16_t length = 1;
  EXPECT_EQ(HidP_GetButtonCaps(HidP_Input, room, length, data.get()), HIDP_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(room[0].Range.UsageMin, 0x20);

  std::uint32_t done = 0;
  // The headset's output reports are three bytes long, so two bytes are refused.
  Bytes shortReport(2, 0);
  const HIDP_DATA item{0, 1};
  EXPECT_EQ(HidP_SetData(HidP_Output, {&item, 1}, done, data.get(), shortReport), HIDP_STATUS_INVALID_REPORT_LENGTH);
  Bytes report(3, 0);
  // The output indices of this descriptor end at 3.
  const HIDP_DATA unknown{9, 1};
  EXPECT_EQ(HidP_SetData(HidP_Output, {&unknown, 1}, done, data.get(), report), HIDP_STATUS_DATA_INDEX_NOT_FOUND);
  report[0] = 0x03;  // a report of id 3 cannot take a report-2 field
  EXPECT_EQ(HidP_SetData(HidP_Output, {&item, 1}, done, data.get(), report), HIDP_STATUS_INCOMPATIBLE_REPORT_ID);
  EXPECT_EQ(HidP_SetData(HidP_Feature, {&item, 1}, done, data.get(), report), HIDP_STATUS_INVALID_REPORT_LENGTH);
}

// The text in why is also the exact error expected, so rewording a parser message means changing
// it here. The length cases sit on numbers: 4096 fields of 8 bits make 4096 bytes at once, while
// 512 fields of 32 bits make 2048 bytes and only the second such field passes the limit. The push
// case repeats the push item 17 times.
TEST(HidReportParser, RefusesMalformedAndOutOfRangeDescriptors) {
  const struct {
    const char* why;
    Bytes descriptor;
  } cases[] = {
      {"item cut short", {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x06, 0x0B}},
      {"long item cut short", {0xFE, 0x05, 0x00, 0x01}},
      {"report size out of range", {0x75, 0x21}},
      {"report count out of range", {0x96, 0x01, 0x80}},
      {"report longer than allowed",
       {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x09, 0x20, 0x75, 0x08, 0x96, 0x00, 0x10, 0x81, 0x02, 0xC0}},
      {"report longer than allowed",  // two fields that together pass the limit
       {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x20, 0x96, 0x00, 0x02, 0x81, 0x03, 0x81, 0x03, 0xC0}},
      {"report id out of range", {0x85, 0x00}},
      {"pop without push", {0xB4}},
      {"push stack full", Bytes(17, 0xA4)},
      {"end of a collection that was not opened", {0xC0}},
      {"collection not closed", {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01}},
      {"no top-level collection", {0x05, 0x0B}},
      {"usage minimum above maximum", {0x19, 0x05, 0x29, 0x01}},
      {"field outside a collection", {0x75, 0x01, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02}},
      {"field outside a report id",
       {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02, 0x85, 0x01,
        0x81, 0x02, 0xC0}},
      {"reserved item type", {0x0C}},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(HidD_GetPreparsedData(c.descriptor, &error)) << c.why;
    EXPECT_EQ(error, c.why);
  }
  // An empty descriptor is refused as well, here without asking for the error text.
  EXPECT_FALSE(HidD_GetPreparsedData({}));
}

}  // namespace
}  // namespace kst::platform::hidp
