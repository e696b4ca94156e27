// State dumps: the library's text, the client-information block, the inner library's dump, the
// service-provider and global event logs, and the extended dump as a zip archive or Base64.
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "Filum/Util/Time.h"
#include "voice/api/ApiCallLog.h"
#include "voice/api/ConfLib.h"
#include "voice/api/SystemInformationFields.h"
#include "voice/api/Texts.h"
#include "voice/api/client/ClientCallsImpl.h"
#include "voice/api/client/ExtendedStateDump.h"
#include "voice/api/client/InnerStateDumpImport.h"
#include "voice/client/EventRecord.h"
#include "voice/client/OVCL.h"
#include "voice/client/OVCL_Text.h"
#include "voice/client/StateDumpContent.h"
#include "voice/client/ZipArchive.h"
#include "voice/common/Base64.h"

namespace OVConferenceClient {

using Filum::Util::ScopedLock;

namespace {

// Builds the block as a heading and three lines, each closed by its own newline. BuildStateDump
// appends the system information directly after it, so the block has to end on a line boundary.
std::string ClientInformation() {
  std::string text = "[CLIENT INFORMATION]\n";
  // The clock reading and the formatting mode are both UTC, so the stamp doesn't depend on the
  // time zone of the machine that makes the dump.
  const std::string now = Filum::Util::FormatTime(Filum::Util::kLogTimeFormat, Filum::Util::GetUtcTimeMs(),
                                                  Filum::Util::kTimeModeUtc);
  text += OVCL::EventRecord::addField("LogGeneratedAt", now) + "\n";
  text += OVCL::EventRecord::addField("OVCCL", kVersion) + "\n";
  text += OVCL::EventRecord::addField("VPP", OVCL::VppVersionText()) + "\n";
  return text;
}

// A text entry of the content's own, kept alive until the content has copied it.
class TextEntry : public OVCL::SingleBufferStateDumpEntry {
 public:
  // The zip input is a virtual base: this class names it.
  TextEntry(const std::string& name, const std::string& text)
      : Zip::Input(name), SingleBufferStateDumpEntry(name, OVCCL_STATE_DUMP_TEXT) {
    // The length is text.size(), so the string's terminating zero doesn't become part of the
    // entry.
    Write(text.data(), static_cast<uint32_t>(text.size()));
  }
};

// Frees the library's state dump on every path.
struct DumpOwner {
  // Held by reference because the dump has to be freed through the same API object that made it.
  ClientCallsImpl& calls;
  // Null means there is nothing to free. It holds that value until CreateStateDump stores a dump,
  // and again once BuildExtendedDump has released the dump early.
  OVCCL_StateDump* dump = nullptr;
  ~DumpOwner() {
    // The test matters because DeleteStateDump treats null as a refused call: it would log a debug
    // line and return a null-parameter error.
    if (dump != nullptr) calls.DeleteStateDump(dump);
  }
};

// The zip archive of a library dump with its options.
std::vector<uint8_t> BuildExtendedDump(ClientCallsImpl& calls, OVCCL_ClientHandle handle, bool includeAudio,
                                       bool includeTunnel, const OVCCL_StateDumpExtraEntry* extra) {
  // Works in three steps: take an ordinary state dump, copy its entries into the archive, then
  // append the caller's extra entries. Failure to make the dump or to finish the archive is thrown
  // as an int32_t error code, which both callers turn into their return value.
  OVCL::ZipArchiveWriter writer(true);
  DumpOwner owner{calls};
  // Goes through the public call, so this inner dump gets its own API log scope and reports
  // refusals as a code instead of an exception.
  const OVCCL_ErrorCode r = calls.CreateStateDump(handle, &owner.dump);
  if (r != OVCCL_ERROR_OK) throw static_cast<int32_t>(r);
  for (uint32_t i = 0; i < owner.dump->count; ++i) {
    const OVCCL_StateDumpEntry& entry = owner.dump->entries[i];
    // Only the entry's type decides. With includeAudio false, audio entries are skipped and
    // entries of other types still go in.
    if (!includeAudio && entry.type == OVCCL_STATE_DUMP_AUDIO) continue;
    // The two fields are fixed-size arrays that may be filled to the last byte, so strnlen bounds
    // the read. They are joined without a separator: folder "state/" and file "ovccl.txt" give
    // "state/ovccl.txt", whereas "state" would give "stateovccl.txt".
    const std::string name = std::string(entry.folder, strnlen(entry.folder, sizeof entry.folder)) +
                             std::string(entry.file_name, strnlen(entry.file_name, sizeof entry.file_name));
    try {
      writer.addEntry(name, entry.data, entry.size, true);
    } catch (...) {
      // A member the writer refuses is left out; the rest still goes in.
    }
  }
  // Releases the dump as soon as its entries are in the archive, so its buffers don't stay
  // allocated while the extras are added and the image is built. The pointer must be cleared right
  // after, or ~DumpOwner would free the same dump a second time.
  calls.DeleteStateDump(owner.dump);
  owner.dump = nullptr;
  (void)includeTunnel;  // no tunnel library exists on this road: it adds nothing
  // Walks the caller's linked list in its own order; a null head adds nothing. A node without a
  // name is passed on with an empty one, because a std::string can't be built from a null pointer.
  // As above, a refused node is dropped and the walk goes on.
  for (const OVCCL_StateDumpExtraEntry* node = extra; node != nullptr; node = node->next) {
    try {
      writer.addEntry(node->name != nullptr ? node->name : "", node->data, node->size, true);
    } catch (...) {
    }
  }
  uint32_t size = 0;
  const uint8_t* image = writer.finish(&size);
  // A null image is the writer's failure result here. Throwing keeps it from being taken for an
  // empty archive.
  if (image == nullptr) throw static_cast<int32_t>(OVCCL_ERROR_INTERNAL);
  // Copies the image into a vector the caller owns, since the writer is a local object and is gone
  // after the return.
  return std::vector<uint8_t>(image, image + size);
}

}  // namespace

// Writes headings at prefix and their details one indent deeper. BuildStateDump passes an empty
// prefix and a tab, so headings start in column zero and nested lines begin with one tab. It takes
// no lock itself; BuildStateDump already holds the library lock when it calls this.
void ClientCallsImpl::WriteState(std::ostream& out, const std::string& prefix, const std::string& indent,
                                 int32_t clientId) {
  const std::string inner = prefix + indent;
  out << prefix << "ovccl_config: \n";
  PrintConfigBlock(out, library_.Config(), inner, indent);
  out << prefix << "selector: \n";
  library_.Selector().Dump(out, inner, indent);
  // Starts as null so that a defined value is printed even if the call below stores nothing; its
  // result isn't examined.
  void* event = nullptr;
  OVCL_GetEventHandle(&event);
  out << prefix << "ovcl_event_handle: " << PointerText(event) << "\n";
  out << prefix << "next_client_id: " << factory_.GetNextClientId() << "\n";
  library_.DumpQueues(out, prefix, indent);
  out << prefix << "timer_driver: \n";
  library_.Timers().Dump(out, inner, indent);
  // Reading the event may consume it: a set event is set again.
  Filum::Util::Event& timerEvent = library_.Timers().GetEvent().GetEvent();
  // A zero timeout makes this a poll: it reports the current state and doesn't hold up the dump.
  const bool timerEventSet = timerEvent.Wait(0);
  if (timerEventSet) timerEvent.Set();
  out << inner << "event: " << (timerEventSet ? "SET" : "NOT-SET") << "\n";
  // Adds this object's own part at the same level as the sections around it.
  Dump(out, prefix, indent);
  for (auto& [id, client] : library_.Clients()) {
    // Zero selects every client. With clientId 7, clients 3 and 9 are skipped and only 7 is
    // written; the library-wide sections appear in both cases.
    if (clientId != 0 && id != clientId) continue;
    out << prefix << "Client: " << id << "\n";
    client->Dump(out, inner, indent);
  }
  out << prefix << "Log backend: \n";
  library_.Router()->Dump(out, inner, indent);
  out << prefix << "logger: \n";
  library_.Logger().Dump(out, inner, indent);
  out << prefix << "api_logger: \n";
  library_.ApiLogger().Dump(out, inner, indent);
  out << prefix << "callback_target: \n";
  library_.HostLogTarget().Dump(out, inner, indent, true);
  out << prefix << library_.HostLogTarget().DescribeChannels() << "\n";
}

// Writes only what this object itself holds: the device list, the outstanding audio tests and two
// flags. The library's other parts are written around it by WriteState.
void ClientCallsImpl::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  const std::string inner = prefix + indent;
  out << prefix << "devices: \n";
  for (const auto& id : devices_) out << inner << OVCL::deviceIdToString(id) << "\n";
  out << prefix << "outstanding_tests: \n";
  for (const auto& [test, owned] : outstandingTests_) {
    // Only the addresses are printed. The callback is a function pointer, hence the cast to a data
    // pointer for PointerText; neither it nor the context is used otherwise.
    out << inner << "callback:" << PointerText(reinterpret_cast<const void*>(test->callback))
        << ", context:" << PointerText(test->context) << "\n";
  }
  out << prefix << "audio_logging_enabled: " << (audioLogging_ ? 1 : 0) << "\n";
  out << prefix << "unit_test_fake_audio_connection: " << (fakeAudioConnection_ ? 1 : 0) << "\n";
}

// Adds the library's text first, then the inner library's or the client's entries, and the two
// event logs last. Both refusals come before the first Add, so a refused call leaves content as it
// was. The scoped lock covers the whole build and is released on a throw too.
void ClientCallsImpl::BuildStateDump(OVCL::StateDumpContent& content, int32_t clientId) {
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() != kInitialized) {
    Debug("OVCCL library not initialized");
    throw static_cast<int32_t>(OVCCL_ERROR_NOT_INITIALIZED);
  }
  // The lookup also runs for id 0, but its result is then ignored, because 0 stands for the
  // library as a whole. For other ids, found is used again further down, under the same hold of
  // the lock.
  auto found = library_.Clients().find(clientId);
  if (clientId != 0 && found == library_.Clients().end()) {
    Debug("Handle: %s not found in set", HandleText(clientId).c_str());
    throw static_cast<int32_t>(OVCCL_ERROR_INVALID_HANDLE);
  }
  library_.FlushLogs();
  std::ostringstream state;
  WriteState(state, "", "\t", clientId);
  // ovccl is a local object, so content must have what it needs from it before this method
  // returns.
  TextEntry ovccl("state/ovccl.txt", state.str());
  content.Add(ovccl);

  // This text is gathered in stages: client and system information here, whatever the import below
  // appends through the reference, then the event log heading. It becomes an entry only after the
  // last stage.
  std::string serviceProvider = ClientInformation() + SystemInformation::Defaults().DumpText();
  if (clientId == 0) {
    tunnels_.Dump();
    // The null handle asks for the library-wide inner dump; a single client passes its own engine
    // handle instead.
    ImportInnerStateDump(nullptr, content, serviceProvider);
  } else {
    found->second->CreateStateDump(content, serviceProvider);
  }
  // Has to follow the import, so that the heading stands directly before the log entries added to
  // the collection after head.
  serviceProvider += "\n[EVENT LOG]\n";
  // The collection is given the address of head, not a copy. Head must therefore stay alive until
  // content.Add(providerLog) has run, and the order of the two Add calls puts the text ahead of
  // the log.
  TextEntry head("", serviceProvider);
  OVCL::StateDumpEntryCollection providerLog("service_provider_log.txt", OVCCL_STATE_DUMP_TEXT);
  providerLog.Add(&head);
  providerLog.Add(&library_.GlobalLogRef().ServiceProviderEntry());
  content.Add(providerLog);
  OVCL::StateDumpEntryCollection events("global_event_log.txt", OVCCL_STATE_DUMP_TEXT);
  library_.GlobalLogRef().GlobalEventLogEntry(events);
  content.Add(events);
}

// Collects the content in memory, then copies it entry by entry into the exported record. *dump is
// assigned last, so a refusal thrown by BuildStateDump leaves the caller's pointer unchanged.
OVCCL_ErrorCode ClientCallsImpl::CreateStateDumpList(OVCCL_ClientHandle handle, OVCCL_StateDump** dump) {
  OVCL::MemoryStateDumpContent content;
  BuildStateDump(content, handle);
  OVCL_StateDump* list = content.TakeList();
  // The exported record has the inner list's layout but is handed out in its own allocation.
  auto* out = new OVCCL_StateDump{nullptr, 0};
  // With no list or an empty one, the record keeps null entries and a count of 0, and the call
  // still succeeds.
  if (list != nullptr && list->count > 0) {
    out->entries = new OVCCL_StateDumpEntry[list->count];
    out->count = static_cast<uint32_t>(list->count);
    for (int32_t i = 0; i < list->count; ++i) {
      const OVCL_DumpEntry& from = list->entries[i];
      OVCCL_StateDumpEntry& to = out->entries[i];
      // Clearing first matters for the folder: only 255 bytes of the path are copied, and bytes of
      // the field beyond those keep the zero written here.
      std::memset(&to, 0, sizeof to);
      to.type = from.type;
      std::memcpy(to.file_name, from.name, sizeof to.file_name);
      std::memcpy(to.folder, from.path, 255);
      to.size = from.size;
      // Allocates at least one byte, so an empty entry has size 0 but a non-null data pointer, and
      // DeleteStateDump can free it like the rest.
      auto* bytes = new uint8_t[from.size != 0 ? from.size : 1];
      if (from.size != 0) std::memcpy(bytes, from.data, from.size);
      to.data = bytes;
    }
  }
  // The exported entries have their own copies of the bytes by now, so nothing in out points into
  // the list being freed.
  OVCL::FreeStateDump(list);
  *dump = out;
  return OVCCL_ERROR_OK;
}

// Turns the exceptions of the build into return codes: a thrown int32_t is returned as it stands,
// anything else becomes the internal error. On success the caller owns the record and gives it
// back through DeleteStateDump.
OVCCL_ErrorCode ClientCallsImpl::CreateStateDump(OVCCL_ClientHandle handle, OVCCL_StateDump** dump) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_CreateStateDump", "handle:%s, state_dump:%s",
                   HandleText(handle).c_str(), PointerText(dump).c_str());
  if (dump == nullptr) {
    Debug("state_dump is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  try {
    return scope.ReturnResult(CreateStateDumpList(handle, dump));
  } catch (int32_t code) {
    return scope.ReturnResult(code);
  } catch (...) {
    return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  }
}

OVCCL_ErrorCode ClientCallsImpl::DeleteStateDump(OVCCL_StateDump* dump) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_DeleteStateDump", "state_dump:%s", PointerText(dump).c_str());
  if (dump == nullptr) {
    Debug("state_dump is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  // Undoes CreateStateDumpList from the inside out: each entry's bytes, then the entry array, then
  // the record. The cast restores the uint8_t type the bytes were allocated with, which delete[]
  // needs. For an empty record the loop doesn't run and delete[] of null entries does nothing.
  for (uint32_t i = 0; i < dump->count; ++i) delete[] static_cast<uint8_t*>(dump->entries[i].data);
  delete[] dump->entries;
  delete dump;
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

OVCCL_ErrorCode ClientCallsImpl::CreateStateDumpBase64(OVCCL_ClientHandle handle, char** text, uint32_t* size) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_CreateStateDumpBase64", "handle:%s, state_dump:%s, state_dump_size:%s",
                   HandleText(handle).c_str(), PointerText(text).c_str(), PointerText(size).c_str());
  if (text == nullptr) {
    Debug("state_dump is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  try {
    // This form has no options: audio is always included and there are no extra entries.
    const std::vector<uint8_t> archive = BuildExtendedDump(*this, handle, true, false, nullptr);
    *text = OVC::Base64::EncodeToCString(archive.data(), archive.size());
    // The size is optional; a caller that passes null still gets the text. It is worked out from
    // the archive's byte count, not by measuring the string.
    if (size != nullptr) *size = static_cast<uint32_t>(OVC::Base64::EncodedLength(archive.size()));
    return scope.ReturnResult(OVCCL_ERROR_OK);
  } catch (int32_t code) {
    return scope.ReturnResult(code);
  } catch (...) {
    return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  }
}

OVCCL_ErrorCode ClientCallsImpl::DeleteStateDumpBase64(char* text) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_DeleteStateDumpBase64", "state_dump:%s", PointerText(text).c_str());
  if (text == nullptr) {
    Debug("state_dump is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  // Accepts only a pointer obtained from CreateStateDumpBase64, and the text must not be read
  // afterwards.
  delete[] text;
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

OVCCL_ErrorCode ClientCallsImpl::CreateExtendedStateDump(OVCCL_ClientHandle handle, OVCCL_ExtendedStateDump* dump,
                                                         const OVCCL_ExtendedStateDumpOptions* options) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_CreateExtendedStateDump", "handle:%s, state_dump:%s, options:%s",
                   HandleText(handle).c_str(), PointerText(dump).c_str(), PointerText(options).c_str());
  if (dump == nullptr) {
    Debug("state_dump is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  if (options == nullptr) {
    Debug("options is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  try {
    // Maps the options onto the build: flag1 includes audio, flag2 is the tunnel switch, and
    // pointer is the head of the extra-entry list, which may be null. The cast takes the list's
    // type on trust from the caller.
    const std::vector<uint8_t> archive =
        BuildExtendedDump(*this, handle, options->flag1 != 0, options->flag2 != 0,
                          static_cast<const OVCCL_StateDumpExtraEntry*>(options->pointer));
    // The buffer is a new[] array that passes to the caller. The caller's struct isn't written
    // until the archive is complete, so a failed build leaves its fields unchanged.
    dump->data = new uint8_t[archive.size()];
    std::memcpy(dump->data, archive.data(), archive.size());
    dump->size = static_cast<uint32_t>(archive.size());
    return scope.ReturnResult(OVCCL_ERROR_OK);
  } catch (int32_t code) {
    return scope.ReturnResult(code);
  } catch (...) {
    return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  }
}

void RtpClient::CreateStateDump(OVCL::StateDumpContent& content, std::string& text) {
  // Loads the atomic handle once, so the value tested is the value used. The test also keeps a
  // client without an engine handle from passing null, which BuildStateDump uses to request the
  // library-wide dump; such a client adds nothing.
  if (OVCL_Handle handle = engineClient_.load()) ImportInnerStateDump(handle, content, text);
}

}  // namespace OVConferenceClient
