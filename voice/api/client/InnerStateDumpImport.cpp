/*
 * Copies the entries of an engine state dump into the caller's content, except for the service
 * provider text, which is collected in a separate string. The create and release functions come in
 * as a pair, so another source can replace the engine's.
 */
#include "voice/api/client/InnerStateDumpImport.h"

#include <cstring>
#include <memory>

#include "voice/client/OVCL.h"
#include "voice/client/StateDumpEntry.h"
#include "voice/common/Exception.h"

namespace OVConferenceClient {

InnerDumpSource RealInnerDumpSource() { return {&OVCL_CreateStateDump, &OVCL_FreeStateDump}; }

void ImportInnerStateDump(OVCL_Handle handle, OVCL::StateDumpContent& content, std::string& serviceProvider,
                          const InnerDumpSource& source) {
  OVCL_StateDump* list = nullptr;
  if (source.create(handle, &list) != 0) throw OVC::Exception("Can not create OVCL dump.");
  // Releases the list on every later exit, including the throws below; a null list is not passed
  // to the release function.
  std::unique_ptr<OVCL_StateDump, OVCL_Result (*)(OVCL_StateDump*)> owned(list, source.release);
  if (list == nullptr) return;
  for (int32_t i = 0; i < list->count; ++i) {
    const OVCL_DumpEntry& entry = list->entries[i];
    // The length is bounded because a name that fills its array may have no terminator.
    const std::string name(entry.name, strnlen(entry.name, sizeof(entry.name)));
    if (name == "spdumps") {
      if (entry.data != nullptr) serviceProvider.append(static_cast<const char*>(entry.data), entry.size);
      continue;
    }
    // Entries added before a bad type stay in the content when this throws.
    if (entry.type != 1 && entry.type != 2 && entry.type != 4) throw OVC::Exception("Invalid OVCL Dump file type.");
    const std::string path(entry.path, strnlen(entry.path, sizeof(entry.path)));
    // The content copies the bytes when the entry is added.
    OVCL::MemoryStateDumpEntry imported(path + name, entry.type, entry.data, entry.size);
    content.Add(imported);
  }
}

}  // namespace OVConferenceClient
