/*
 * Tests the state dumps in two layers. The import of the inner library's dump runs on a scripted
 * list, where entry types, failures and the freeing of the list can be controlled; the exported
 * dumps run on an initialised library and are read back as entries, as a zip archive and as Base64
 * text. Helpers turn each form into names and text for comparison. A dump made by an export stays
 * allocated until its matching delete call, so the tests read it first and delete it after.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "voice/api/client/ExtendedStateDump.h"
#include "voice/api/client/InnerStateDumpImport.h"
#include "voice/common/Base64.h"
#include "voice/common/Exception.h"

namespace OVConferenceClient {
namespace {

using ovccl_test::Library;

// ---- Import of the inner library's dump, on a scripted list.

struct ScriptedDump {
  // The import takes plain function pointers without a context, so the script lives in statics.
  // They outlast a test, and each test has to set or restore what it relies on.
  static inline std::vector<OVCL_DumpEntry> entries;
  static inline int32_t createResult = 0;
  static inline int freed = 0;
  // The list borrows the entries vector, which must not change until Release. On a scripted
  // failure the output pointer is left untouched.
  static OVCL_Result Create(OVCL_Handle, OVCL_StateDump** out) {
    if (createResult != 0) return createResult;
    *out = new OVCL_StateDump{entries.data(), static_cast<int32_t>(entries.size())};
    return 0;
  }
  // Deletes only the list, since the entries belong to the vector, and counts the call so that
  // tests can see exactly one release.
  static OVCL_Result Release(OVCL_StateDump* list) {
    ++freed;
    delete list;
    return 0;
  }
  // The entry starts zeroed and the copies leave out the last byte, so path and name always end in
  // a zero. The data is only pointed to, so callers pass string literals.
  static OVCL_DumpEntry Entry(int32_t type, const char* path, const char* name, const char* data) {
    OVCL_DumpEntry e{};
    e.type = type;
    std::strncpy(e.path, path, sizeof e.path - 1);
    std::strncpy(e.name, name, sizeof e.name - 1);
    e.size = static_cast<uint32_t>(std::strlen(data));
    e.data = const_cast<char*>(data);
    return e;
  }
};

// Takes the entries out of the content, so a later call shows only what was added since. Path and
// name are joined exactly as they stand.
std::vector<std::string> Names(OVCL::MemoryStateDumpContent& content) {
  std::vector<std::string> names;
  OVCL_StateDump* list = content.TakeList();
  for (int32_t i = 0; list != nullptr && i < list->count; ++i) {
    names.push_back(std::string(list->entries[i].path) + list->entries[i].name);
  }
  OVCL::FreeStateDump(list);
  return names;
}

// Entries named "spdumps" go, in their order, into the service provider text; the others go into
// the content. Path and name are joined without a separator, so "state/" with "a.txt" gives
// "state/a.txt" but "dir" with "x.bin" gives "dirx.bin".
TEST(InnerDumpImport, RoutesServiceProviderDumpsAndJoinsPathAndName) {
  const InnerDumpSource source{&ScriptedDump::Create, &ScriptedDump::Release};
  ScriptedDump::entries = {ScriptedDump::Entry(1, "state/", "a.txt", "A"), ScriptedDump::Entry(1, "", "spdumps", "one;"),
                           ScriptedDump::Entry(2, "", "bare.wav", "W"), ScriptedDump::Entry(4, "dir", "x.bin", "B"),
                           ScriptedDump::Entry(1, "", "spdumps", "two")};
  ScriptedDump::freed = 0;
  OVCL::MemoryStateDumpContent content;
  std::string serviceProvider;
  ImportInnerStateDump(nullptr, content, serviceProvider, source);
  EXPECT_EQ(serviceProvider, "one;two");
  const std::vector<std::string> expected = {"state/a.txt", "bare.wav", "dirx.bin"};
  EXPECT_EQ(Names(content), expected);
  EXPECT_EQ(ScriptedDump::freed, 1);

  // An empty dump adds and writes nothing.
  ScriptedDump::entries.clear();
  ImportInnerStateDump(nullptr, content, serviceProvider, source);
  EXPECT_TRUE(Names(content).empty());
  // The import appends to the text and does not clear it, so the earlier value is still there.
  EXPECT_EQ(serviceProvider, "one;two");
}

// Entry type 3 stops the import with an exception: the entry before it is kept, the one after it
// is not reached, and the list is still released once. If creating the inner dump fails, the
// import throws as well, with another message.
TEST(InnerDumpImport, FailuresKeepWhatCameBeforeAndFreeTheList) {
  const InnerDumpSource source{&ScriptedDump::Create, &ScriptedDump::Release};
  ScriptedDump::entries = {ScriptedDump::Entry(1, "", "first.txt", "1"), ScriptedDump::Entry(3, "", "odd", "?"),
                           ScriptedDump::Entry(1, "", "never.txt", "2")};
  ScriptedDump::freed = 0;
  OVCL::MemoryStateDumpContent content;
  std::string serviceProvider;
  try {
    ImportInnerStateDump(nullptr, content, serviceProvider, source);
    ADD_FAILURE() << "an entry of type 3 passed";
  } catch (const OVC::Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid OVCL Dump file type.");
  }
  EXPECT_EQ(ScriptedDump::freed, 1);
  EXPECT_EQ(Names(content), std::vector<std::string>{"first.txt"});
  ScriptedDump::createResult = 2;
  try {
    ImportInnerStateDump(nullptr, content, serviceProvider, source);
    ADD_FAILURE() << "a failed inner dump passed";
  } catch (const OVC::Exception& e) {
    EXPECT_STREQ(e.what(), "Can not create OVCL dump.");
  }
  // The result is static and would make later imports fail too.
  ScriptedDump::createResult = 0;
}

// ---- The library's dumps through the exports.

std::string EntryText(const OVCCL_StateDump& dump, const std::string& name) {
  // A missing entry and an empty one both give an empty string. The size is taken from the entry,
  // so the data needs no terminator.
  for (uint32_t i = 0; i < dump.count; ++i) {
    if (std::string(dump.entries[i].folder) + dump.entries[i].file_name == name) {
      return std::string(static_cast<const char*>(dump.entries[i].data), dump.entries[i].size);
    }
  }
  return {};
}

// Reads a zip from memory into name and content pairs, in archive order. Data that cannot be
// opened gives an empty list, the same as an archive without members.
std::vector<std::pair<std::string, std::string>> ArchiveMembers(const uint8_t* data, size_t size) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, data, size) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      std::string content;
      char buffer[4096];
      la_ssize_t n;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
      // The read loop ends on 0 at the end of a member and on a negative value for an error, so
      // after an error the member holds only what was read before it.
      out.emplace_back(archive_entry_pathname(entry), content);
    }
  }
  archive_read_free(a);
  return out;
}

// Handle 0 dumps the whole library and a client's handle only that client. Before Init the call
// answers 2, for a null output 5 and for the unknown handle 7 it answers 11.
TEST(DumpCalls, LibraryDumpListsClientsAndRefusesOutsideItsLife) {
  Library lib;
  // No host log callback: nothing is queued for the host, so the queue shows empty.
  lib.config.logging.callback = nullptr;
  OVCCL_StateDump* dump = nullptr;
  EXPECT_EQ(OVCCL_CreateStateDump(0, &dump), 2) << "before initialise";
  ASSERT_EQ(lib.Init(), 0);
  EXPECT_EQ(OVCCL_CreateStateDump(0, nullptr), 5);
  const OVCCL_ClientHandle first = lib.Client(), second = lib.Client();
  EXPECT_EQ(OVCCL_CreateStateDump(7, &dump), 11);
  lib.PumpUntil([] { return false; }, 100);

  ASSERT_EQ(OVCCL_CreateStateDump(0, &dump), 0);
  const std::string all = EntryText(*dump, "state/ovccl.txt");
  EXPECT_NE(all.find("Client: 1\n"), std::string::npos) << all;
  // Clients are listed in the order of their ids.
  EXPECT_LT(all.find("Client: 1\n"), all.find("Client: 2\n"));
  // Ids 1 and 2 are taken, so the next one is 3.
  EXPECT_NE(all.find("next_client_id: 3\n"), std::string::npos);
  EXPECT_NE(all.find("tick_ops: "), std::string::npos);
  // The text ends with the host-callback target and the channels it listens on.
  const size_t target = all.find("callback_target: \n");
  ASSERT_NE(target, std::string::npos);
  // Searching from the target's position shows that the channel lines come after it.
  EXPECT_NE(all.find(" Ch 1: ", target), std::string::npos) << all.substr(target);
  EXPECT_NE(all.find(" Ch 2: ", target), std::string::npos);
  const std::string provider = EntryText(*dump, "service_provider_log.txt");
  // A reverse search limited to position 0 matches only at the start, so this heading must open
  // the text.
  EXPECT_EQ(provider.rfind("[CLIENT INFORMATION]\n", 0), 0u) << provider.substr(0, 200);
  EXPECT_NE(provider.find("OVCCL:{2.8.1}"), std::string::npos);
  EXPECT_NE(provider.find("\n[EVENT LOG]\n"), std::string::npos);
  EXPECT_FALSE(EntryText(*dump, "global_event_log.txt").empty());
  EXPECT_EQ(OVCCL_DeleteStateDump(dump), 0);

  ASSERT_EQ(OVCCL_CreateStateDump(second, &dump), 0);
  const std::string one = EntryText(*dump, "state/ovccl.txt");
  EXPECT_EQ(one.find("Client: 1\n"), std::string::npos) << "a handle lists only its own client";
  EXPECT_NE(one.find("Client: 2\n"), std::string::npos);
  // The state line follows the count directly, which leaves no room for item lines.
  EXPECT_NE(one.find("pending_callbacks: 0\nstate: 1\n"), std::string::npos) << "an empty queue has no item lines";
  EXPECT_EQ(OVCCL_DeleteStateDump(dump), 0);
  EXPECT_EQ(OVCCL_DeleteStateDump(nullptr), 5);
  (void)first;
}

// Dumps the library as an archive with two extra host entries, then as Base64 of such an archive,
// and reads both back. Null options or a null text pointer give 5.
TEST(DumpCalls, ExtendedDumpAndBase64) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  lib.Client();
  OVCCL_ExtendedStateDump extended{};
  EXPECT_EQ(OVCCL_CreateExtendedStateDump(0, &extended, nullptr), 5);
  // The extra entries form a linked list, so the tail is declared first. The archive has to follow
  // the links, first and then second, and not the order of declaration.
  OVCCL_StateDumpExtraEntry second{"second", 6, "host/second.txt", nullptr};
  OVCCL_StateDumpExtraEntry first{"first", 5, "host/first.txt", &second};
  OVCCL_ExtendedStateDumpOptions options{0, 0, &first};
  ASSERT_EQ(OVCCL_CreateExtendedStateDump(0, &extended, &options), 0);
  const auto members = ArchiveMembers(extended.data, extended.size);
  // Also protects the indexing below, which counts back from the end, where the host's entries
  // are.
  ASSERT_GE(members.size(), 4u);
  EXPECT_EQ(members[members.size() - 2].first, "host/first.txt");
  EXPECT_EQ(members[members.size() - 2].second, "first");
  EXPECT_EQ(members.back().first, "host/second.txt");
  bool text = false;
  for (const auto& [name, content] : members) {
    text |= name == "state/ovccl.txt";
    EXPECT_EQ(name.find(".wav"), std::string::npos) << "no audio entry without include_audio: " << name;
  }
  EXPECT_TRUE(text);

  char* base64 = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(OVCCL_CreateStateDumpBase64(0, nullptr, &size), 5);
  ASSERT_EQ(OVCCL_CreateStateDumpBase64(0, &base64, &size), 0);
  // The reported size leaves out the terminating zero.
  EXPECT_EQ(size, std::strlen(base64));
  std::string archive;
  OVC::Base64::Decode(base64, archive);
  // Base64 writes 4 characters for each started group of 3 bytes: 100 bytes give (100 + 2) / 3 =
  // 34 groups, so 136 characters.
  EXPECT_EQ(size, 4 * ((archive.size() + 2) / 3)) << "the Base64 size of the archive";
  EXPECT_FALSE(ArchiveMembers(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()).empty());

  // Only with this variable set are the results kept in its directory and checked with the
  // system's unzip and base64 tools, so a normal run does not need them.
  if (const char* keep = std::getenv("KST_VOICE_KEEP")) {
    namespace fs = std::filesystem;
    fs::create_directories(keep);
    const fs::path zip = fs::path(keep) / "extended.zip", b64 = fs::path(keep) / "dump.b64";
    // The streams are temporaries that close at the end of their statement, so both files are
    // complete before the tools open them.
    std::ofstream(zip, std::ios::binary).write(reinterpret_cast<const char*>(extended.data), extended.size);
    std::ofstream(b64) << base64;
    EXPECT_EQ(std::system(("unzip -tq " + zip.string() + " >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("base64 -d " + b64.string() + " >/dev/null").c_str()), 0);
  }
  // Each form has its own delete call, made last because the checks above still read both buffers.
  EXPECT_EQ(OVCCL_DeleteStateDumpBase64(base64), 0);
  EXPECT_EQ(OVCCL_DeleteExtendedStateDump(&extended), 0);
}

}  // namespace
}  // namespace OVConferenceClient
