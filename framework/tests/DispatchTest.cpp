/*
 * Calls a script object by member name through Invoke, GetProperty and SetProperty, then checks
 * the returned variant, the thrown error or what the object recorded. Arguments go in as a
 * VariantList and are converted to the C++ parameter types before the member runs. Each Dispatch
 * test builds its own DispatchTestObject, so the fields it reads afterwards hold that test's calls
 * alone. The last test leaves the object out and converts variants directly, to pin down numeric
 * limits and text parsing.
 */
#include <gtest/gtest.h>

#include "DispatchTestObject.h"

namespace {

using FB::FBNull;
using FB::variant;
using FB::VariantList;

// Turns an expected failure into text a table can compare. Only invalid_arguments is caught, so
// another exception type escapes and fails the test; a call that succeeds gives "(no error)",
// which matches no row.
std::string errorOf(DispatchTestObject& object, const std::string& method, const VariantList& args) {
  try {
    object.Invoke(method, args);
  } catch (const FB::invalid_arguments& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Dispatch, ArgumentCountAndConversionErrors) {
  DispatchTestObject object;
  // Positions in the messages count from 1 and name the first argument that fails:
  // presentationStart2 with one argument stops at 2, and setDeviceState {1, null} gets past its
  // number and stops at index 2. 65536 is one above the largest uint16_t. A bare string is not
  // wrapped into a one-element list.
  struct Case {
    const char* method;
    VariantList args;
    const char* error;
  } cases[] = {
      {"getErrorString", {}, "Error: Argument 1is not optional."},
      {"getErrorString", {1, 2}, "Too many arguments, expected 1."},
      {"enumerateScreenDevices", {FBNull{}, 1, 2, 3}, "Too many arguments, expected 3."},
      {"presentationStart2", {"a"}, "Error: Argument 2is not optional."},
      {"setLogLevel", {-1},
       "Invalid argument conversion from int to unsigned int at index 1"},
      {"setLogLevel", {"three"},
       "Invalid argument conversion from std::string to unsigned int at index 1"},
      {"setDeviceState", {65536, true},
       "Invalid argument conversion from int to unsigned short at index 1"},
      {"setDeviceState", {1, FBNull{}},
       "Invalid argument conversion from FB::FBNull to bool at index 2"},
      {"getUserMedia", {"audio", FBNull{}, FBNull{}},
       "Invalid argument conversion from std::string to std::vector<std::string> at index 1"},
      {"mixStreams", {-1.0},
       "Invalid argument conversion from double to unsigned long long at index 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(object, c.method, c.args), c.error) << c.method;
}

TEST(Dispatch, ConversionsThatSucceed) {
  DispatchTestObject object;
  // A method without parameters ignores extra arguments, while getErrorString above rejects its
  // second.
  EXPECT_EQ(object.Invoke("getVersion", {"ignored", 2}), variant("2.240.19.5"));
  EXPECT_EQ(object.Invoke("getErrorString", {"7"}), variant("error 7"));
  EXPECT_EQ(object.Invoke("getErrorString", {true}), variant("error 1"));
  EXPECT_EQ(object.Invoke("getErrorString", {3.9}), variant("error 3"));  // doubles truncate
  // Spaces around the digits are accepted.
  object.Invoke("setLogLevel", {" 3 "});
  EXPECT_EQ(object.lastLevel, 3u);
  EXPECT_EQ(object.Invoke("echo", {42}), variant("42"));
  EXPECT_EQ(object.Invoke("echo", {2.5}), variant("2.5"));
  EXPECT_EQ(object.Invoke("echo", {false}), variant("false"));
  EXPECT_EQ(object.Invoke("setPresentationRatio", {0.5}), variant(50));
  // A double holds 2^52 exactly, so the id arrives without rounding.
  object.Invoke("mixStreams", {double(1ull << 52)});
  EXPECT_EQ(object.lastId, 1ull << 52);
  // List elements are converted one by one, so the number 1 becomes "1"; the nulls stand for the
  // two page functions.
  EXPECT_EQ(object.Invoke("getUserMedia", {VariantList{"audio", 1}, FBNull{}, FBNull{}}), variant(2));
  EXPECT_EQ(object.lastKinds, (std::vector<std::string>{"audio", "1"}));
  EXPECT_EQ(object.Invoke("namedValues", {}), variant(FB::VariantMap{{"x", 1}, {"name", "tile"}}));
}

TEST(Dispatch, OptionalArgumentsLeftOutNullOrUndefined) {
  DispatchTestObject object;
  // The first list stops short of both optional values; the second passes null for one and an
  // empty variant for the other. The fields start at 5, so a call that left them untouched would
  // fail the checks.
  for (const VariantList& args : {VariantList{FBNull{}}, VariantList{FBNull{}, FBNull{}, variant()}}) {
    object.lastWidth = 5;
    object.lastHeight = 5;
    EXPECT_EQ(object.Invoke("enumerateScreenDevices", args), variant(0));
    EXPECT_FALSE(object.lastWidth);
    EXPECT_FALSE(object.lastHeight);
  }
  object.Invoke("enumerateScreenDevices", {FBNull{}, "640", 480});
  EXPECT_EQ(object.lastWidth, 640);
  EXPECT_EQ(object.lastHeight, 480);
  object.Invoke("presentationStart2", {"a", "b"});
  EXPECT_EQ(object.lastText, "a|b|(none)");
}

TEST(Dispatch, PropertiesReadOnlyAndWritable) {
  DispatchTestObject object;
  object.SetProperty("width", 1);  // read-only: dropped without an error
  EXPECT_EQ(object.GetProperty("width"), variant(640));
  // The text is parsed, not tested for being non-empty: "false" switches the flag off from its
  // initial true.
  object.SetProperty("enabled", "false");
  EXPECT_EQ(object.setterCalls, 1);
  EXPECT_EQ(object.GetProperty("enabled"), variant(false));
  // The conversion fails before the setter runs, so the count stays at 1.
  EXPECT_THROW(object.SetProperty("enabled", "maybe"), FB::invalid_arguments);
  EXPECT_EQ(object.setterCalls, 1);
  EXPECT_THROW(object.GetProperty("nothing"), FB::invalid_member);
}

TEST(Dispatch, BuiltInMembersAndRegistrationOrder) {
  DispatchTestObject object;
  auto names = object.getMemberNames();
  // The five built-in names come first, then the object's own in the order its constructor
  // registers them.
  std::vector<std::string> first(names.begin(), names.begin() + 7);
  EXPECT_EQ(first, (std::vector<std::string>{"toString", "getAttribute", "setAttribute", "value", "valid",
                                             "getVersion", "getErrorString"}));
  EXPECT_EQ(names.back(), "enabled");
  EXPECT_EQ(object.Invoke("toString", {}), variant("<JSAPI-Auto Javascript Object>"));
  EXPECT_EQ(object.GetProperty("value"), variant("<JSAPI-Auto Javascript Object>"));
  EXPECT_EQ(object.GetProperty("valid"), variant(true));
  object.Invoke("setAttribute", {"colour", "blue"});
  EXPECT_EQ(object.Invoke("getAttribute", {"colour"}), variant("blue"));
  // An unknown attribute gives an empty variant, whereas an unknown property throws.
  EXPECT_TRUE(object.Invoke("getAttribute", {"missing"}).empty());
}

TEST(Variant, NumericRangesAndText) {
  EXPECT_EQ(variant(int64_t(1) << 40).convert_cast<double>(), double(int64_t(1) << 40));
  // 4294967296 is 2^32, one above the uint32_t maximum that the next line accepts.
  EXPECT_THROW(variant(4294967296.0).convert_cast<uint32_t>(), FB::bad_variant_cast);
  EXPECT_EQ(variant(4294967295.0).convert_cast<uint32_t>(), 4294967295u);
  EXPECT_THROW(variant(-2147483649.0).convert_cast<int32_t>(), FB::bad_variant_cast);
  EXPECT_THROW(variant(std::nan("")).convert_cast<int32_t>(), FB::bad_variant_cast);
  EXPECT_THROW(variant(1e300).convert_cast<float>(), FB::bad_variant_cast);
  EXPECT_THROW(variant("").convert_cast<int32_t>(), FB::bad_variant_cast);
  EXPECT_THROW(variant("12abc").convert_cast<int32_t>(), FB::bad_variant_cast);
  EXPECT_EQ(variant("18446744073709551615").convert_cast<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(variant("true").convert_cast<bool>(), true);
  EXPECT_EQ(variant(0.0).convert_cast<bool>(), false);
  // An empty variant has no text form and throws, but as an object pointer it is simply null.
  EXPECT_THROW(variant().convert_cast<std::string>(), FB::bad_variant_cast);
  EXPECT_EQ(variant().convert_cast<FB::JSObjectPtr>(), nullptr);
}

}  // namespace
