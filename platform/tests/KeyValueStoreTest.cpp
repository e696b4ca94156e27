/*
 * Checks the registry-like store at two levels: the text format in memory, then FileKeyValueStore
 * on a real file below a ScratchDir. The format tests pair formatKeyValueFile with
 * parseKeyValueFile and look at both the values and the count of bad lines. The store tests write
 * through one instance, read back through the same or a second one, and list keys by their
 * backslash-separated parts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/KeyValueFile.h"
#include "platform/fake/ScratchDir.h"
#include "platform/linux/FileKeyValueStore.h"

namespace kst::platform {
namespace {

TEST(KeyValueFile, EscapedFieldsRoundTrip) {
  KeyValueMap values;
  // Tab and newline separate fields and lines, and backslash starts an escape, so a value holding
  // them survives only if the formatter escapes them.
  values[{"HKCU\\Software\\Kestrin\\kstplugin", "Uninstall"}] = "/opt/k st/uninstall\t--quiet\nx\\y\r";
  // An empty name and an empty value are both legal; only an empty key is refused.
  values[{"HKCU\\Software\\Kestrin\\gkstplugin", ""}] = "";
  std::string text = formatKeyValueFile(values);
  auto parsed = parseKeyValueFile(text);
  EXPECT_EQ(parsed.badLines, 0);
  EXPECT_EQ(parsed.values, values);
}

TEST(KeyValueFile, MalformedLinesAreSkippedAndCounted) {
  // A good line has exactly three fields, a non-empty key and known escapes only. An unknown
  // escape (\q) or a lone backslash at the end spoils the line. The last case is good: its name
  // ends in an escaped tab and its value is empty.
  struct Case {
    const char* line;
    bool good;
  } cases[] = {
      {"k\tn\tv", true},     {"k\tn", false},      {"k\tn\tv\textra", false}, {"\tn\tv", false},
      {"k\\q\tn\tv", false}, {"k\tn\tv\\", false}, {"k\\\\x\tn\\t\t", true},
  };
  for (const auto& c : cases) {
    auto parsed = parseKeyValueFile(std::string(c.line) + "\n");
    EXPECT_EQ(parsed.badLines, c.good ? 0 : 1) << c.line;
    EXPECT_EQ(parsed.values.size(), c.good ? 1u : 0u) << c.line;
  }
  // A bad line does not take its neighbours with it.
  auto parsed = parseKeyValueFile("a\tb\tc\ngarbage\n\nd\te\tf");
  // Only "garbage" counts: the blank line is not an error, and the last line is read without a
  // closing newline.
  EXPECT_EQ(parsed.badLines, 1);
  EXPECT_EQ(parsed.values.size(), 2u);
}

TEST(FileKeyValueStore, ValuesPersistAcrossInstances) {
  ScratchDir scratch;
  auto dir = scratch.path();
  // The test never makes "sub", so the first write succeeds only if the store creates the folder.
  std::string path = (dir / "sub" / "registry").string();
  {
    FileKeyValueStore store(path);
    EXPECT_FALSE(store.readValue("HKCU\\Software\\Kestrin\\kstplugin", "Uninstall"));
    EXPECT_TRUE(store.writeValue("HKCU\\Software\\Kestrin\\kstplugin", "Uninstall", "u1"));
    EXPECT_TRUE(store.writeValue("HKCU\\Software\\Kestrin\\rkstplugin", "Uninstall", "u2"));
    EXPECT_TRUE(store.writeValue("HKCU\\Software\\Kestrin\\kstplugin", "Uninstall", "u3"));
  }
  // The first store is gone by now, so these values can come only from the file; u3 has replaced
  // u1.
  FileKeyValueStore again(path);
  EXPECT_EQ(again.readValue("HKCU\\Software\\Kestrin\\kstplugin", "Uninstall"), "u3");
  EXPECT_EQ(again.readValue("HKCU\\Software\\Kestrin\\rkstplugin", "Uninstall"), "u2");
  EXPECT_TRUE(again.removeValue("HKCU\\Software\\Kestrin\\rkstplugin", "Uninstall"));
  EXPECT_FALSE(again.removeValue("HKCU\\Software\\Kestrin\\rkstplugin", "Uninstall"));
  EXPECT_FALSE(again.readValue("HKCU\\Software\\Kestrin\\rkstplugin", "Uninstall"));
  EXPECT_FALSE(again.writeValue("", "x", "y"));
}

TEST(FileKeyValueStore, SubKeysAreTheNamesDirectlyBelowAKey) {
  ScratchDir scratch;
  FileKeyValueStore store((scratch.path() / "registry").string());
  EXPECT_TRUE(store.listSubKeys("K").empty());
  for (const char* key : {"K", "K\\a", "K\\a b", "K\\a\\deep", "K\\b\\only\\deeper", "KX\\c", "L\\K\\d"})
    EXPECT_TRUE(store.writeValue(key, "v", "1"));
  // "b" is listed though only a deeper key was written, and "a" once despite "K\a\deep". "K\a b"
  // sorts between those two, so comparing neighbours alone would not remove the duplicate. "KX\c"
  // shares only a prefix of characters, not the key.
  EXPECT_EQ(store.listSubKeys("K"), (std::vector<std::string>{"a", "a b", "b"}));
  EXPECT_EQ(store.listSubKeys("K\\a"), (std::vector<std::string>{"deep"}));
  EXPECT_TRUE(store.listSubKeys("K\\a\\deep").empty());
  EXPECT_TRUE(store.listSubKeys("").empty());
}

TEST(FileKeyValueStore, DamagedFileKeepsItsGoodValues) {
  ScratchDir scratch;
  auto dir = scratch.path();
  std::string path = (dir / "registry").string();
  // The first line has no tab and the last only two fields; the good line sits between them.
  std::ofstream(path, std::ios::binary) << "\x01\x02 junk\nK\tUninstall\tkept\nhalf\tline";
  FileKeyValueStore store(path);
  EXPECT_EQ(store.readValue("K", "Uninstall"), "kept");
  EXPECT_TRUE(store.writeValue("K", "Other", "v"));
  // The write must carry over what was loaded from the damaged file.
  EXPECT_EQ(store.readValue("K", "Uninstall"), "kept");
}

}  // namespace
}  // namespace kst::platform
