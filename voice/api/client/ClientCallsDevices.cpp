// Devices, the device database, wave files and audio tests through the library, and the
// library's picture of the devices as the inner library reports changes.
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "voice/api/ApiCallLog.h"
#include "voice/api/ConfLib.h"
#include "voice/api/Texts.h"
#include "voice/api/client/ClientCallsImpl.h"
#include "voice/client/OVCL.h"

namespace OVConferenceClient {

using Filum::Util::ScopedLock;

namespace {

// Change codes on which OnDeviceChange dispatches. The host is sent kAdded, kRemoved, kCurrent and
// kProperties under these same numbers; kRouting is not passed on as such, but is resolved to a
// real device first and reaches the host as kCurrent when the device in use has changed.
constexpr int32_t kAdded = 0, kRemoved = 1, kCurrent = 2, kRouting = 3, kProperties = 4;
// The inner library's result for an asynchronous operation that was interrupted.
constexpr int32_t kInnerInterrupted = 12;

// The API id and the inner id are separate types with the same bytes, so a raw copy converts them.
// The size is taken from the inner type, so the two structs must stay equal in size; Exported
// further down does the reverse.
OVCL_DeviceId IdOf(const OVCCL_DeviceId& id) {
  OVCL_DeviceId out;
  std::memcpy(&out, &id, sizeof out);
  return out;
}

// Builds a follower id: all bytes zero except the first, which holds the kind. Such an id names no
// concrete device but a role, and OVCL_GetFollowedDevice resolves it to the device that fills the
// role at the moment.
OVCL_DeviceId Follower(uint8_t kind) {
  OVCL_DeviceId id{};
  reinterpret_cast<uint8_t*>(&id)[0] = kind;
  return id;
}

// The zero id means no device. The device list skips it, and the handlers for added and removed
// devices ignore it.
const OVCL_DeviceId kNoDevice{};
const OVCL_DeviceId kDefaultAudio = Follower(1);
const OVCL_DeviceId kDefaultCommunications = Follower(2);

bool Same(const OVCL_DeviceId& a, const OVCL_DeviceId& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool IsFollower(const OVCL_DeviceId& id) { return Same(id, kDefaultAudio) || Same(id, kDefaultCommunications); }

// Used for the call log only, where an id has to appear as text.
std::string IdText(const OVCCL_DeviceId& id) {
  std::ostringstream out;
  PrintDeviceId(out, id);
  return out.str();
}

// Direction is a bit set: 1 is input, 2 is output and 3 is both. Values 0 to 3 pass unchanged;
// anything higher, such as 7, is logged and reported as input (1), so the host never receives a
// direction outside the range.
int32_t ToApiDirection(Filum::Util::LogFrontend& log, uint32_t direction) {
  if (direction <= 3) return static_cast<int32_t>(direction);
  log.Log("", Filum::Util::DEBUG, "OVCLToOVCCLDirection unknown dir:%d", static_cast<int32_t>(direction));
  return 1;
}

// Fills an API record from an inner one. The output is cleared first, so padding and fields that
// are not set below read as zero rather than as whatever the host's buffer held.
void Convert(Filum::Util::LogFrontend& log, const OVCL_DeviceInfo& in, OVCCL_Device& out) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out.id, &in.id, sizeof out.id);
  // At most 255 bytes of the name are copied and the last byte is set to zero, so the host gets a
  // terminated string even when the inner name fills its buffer.
  std::memcpy(out.name, in.name, 255);
  out.name[255] = '\0';
  out.type = static_cast<int32_t>(in.type);
  // Types 0 to 3 are known to the API. The raw value was stored just above and is replaced here,
  // so a type of 4 is logged with its number and leaves as 0.
  if (in.type > 3) {
    log.Log("", Filum::Util::DEBUG, "OVCLToOVCCLDeviceType unknown type:%d", static_cast<int32_t>(in.type));
    out.type = 0;
  }
  out.physical_type = static_cast<int32_t>(in.physical_type);
  // Same scheme as for the type, with 0 to 6 as the known range.
  if (in.physical_type > 6) {
    log.Log("", Filum::Util::DEBUG, "OVCLToOVCCLDevicePhysicalType unknown type:%d",
            static_cast<int32_t>(in.physical_type));
    out.physical_type = 0;
  }
  out.direction = ToApiDirection(log, in.direction);
  out.default_audio_device = static_cast<int32_t>(in.default_audio_device);
  out.default_communication_device = static_cast<int32_t>(in.default_communication_device);
  out.supported_formats = in.supported_formats;
}

}  // namespace

// ---- Device queries

OVCCL_ErrorCode ClientCallsImpl::GetAvailableDevices(OVCCL_Device* devices, uint32_t* count) {
  // The count is both input and output: on entry it is the capacity of the host's array, on return
  // the number of records written or, with OVCCL_ERROR_ARRAY_TOO_SMALL, the number of records the
  // inner library has. The array pointer must not be null even when the host only asks for the
  // size.
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetAvailableInputDevices", "input_devices:%s, len:%s",
                   PointerText(devices).c_str(), PointerText(count).c_str());
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() != kInitialized) {
    Debug("OVCCL library not initialized");
    return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  if (devices == nullptr || count == nullptr) {
    Debug("len or devices is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  const uint32_t capacity = *count;
  std::vector<OVCL_DeviceInfo> records(capacity);
  uint32_t innerCount = capacity;
  // With a capacity of zero the inner library gets an explicit null pointer, because data() of an
  // empty vector need not be null.
  const int32_t r = OVCL_GetDeviceList(capacity != 0 ? records.data() : nullptr, &innerCount);
  if (r == 15) return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  if (r == 2) return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  // A capacity of zero counts as too small even if the inner call succeeded, so a host can call
  // once with 0 to learn the size and again with an array of that size.
  if (r == 16 || capacity == 0) {
    *count = innerCount;
    return scope.ReturnResult(OVCCL_ERROR_ARRAY_TOO_SMALL);
  }
  // Followers and empty entries are left out, so the final count can be lower than the size
  // reported earlier. With five inner records, two of them followers, the host is told 5 when it
  // asks for the size and gets 3 records in the second call.
  uint32_t copied = 0;
  // Both bounds are needed: innerCount may be smaller than the capacity, and the capacity limits
  // both arrays. Since copied never runs ahead of i, the writes stay within the host's array.
  for (uint32_t i = 0; i < innerCount && i < capacity; ++i) {
    if (Same(records[i].id, kNoDevice) || IsFollower(records[i].id)) continue;
    Convert(library_.Logger(), records[i], devices[copied++]);
  }
  *count = copied;
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

OVCCL_ErrorCode ClientCallsImpl::GetDevice(OVCCL_DeviceId id, OVCCL_Device* device) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetDevice", "guid:%s, device:%s", IdText(id).c_str(),
                   PointerText(device).c_str());
  if (device == nullptr) return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  ScopedLock hold(library_.LibraryLock());
  OVCL_DeviceInfo info{};
  const int32_t r = OVCL_GetDevice(IdOf(id), &info);
  // There is no check of State() here; the inner library's own result 2 tells that it is not
  // running.
  if (r == 2) return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  if (r == 9) return scope.ReturnResult(OVCCL_ERROR_INVALID_DEVICE);
  Convert(library_.Logger(), info, *device);
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

// Resolves one of the two follower ids to the device behind it for a given direction. A concrete
// device id is refused with OVCCL_ERROR_INVALID_DEVICE before the inner library is asked.
OVCCL_ErrorCode ClientCallsImpl::GetFollowedDevice(OVCCL_DeviceId id, OVCCL_Direction direction, OVCCL_Device* device) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetFollowedDevice", "guid:%s, direction:%s, device:%s",
                   IdText(id).c_str(), std::to_string(direction).c_str(), PointerText(device).c_str());
  if (device == nullptr) return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  if (!IsFollower(IdOf(id))) return scope.ReturnResult(OVCCL_ERROR_INVALID_DEVICE);
  // The cast to unsigned lets one comparison catch both ends of the range: a direction of -1
  // becomes 4294967295 and is refused just like 4.
  if (static_cast<uint32_t>(direction) > 3) return scope.ReturnResult(OVCCL_ERROR_INVALID_PARAMETER);
  ScopedLock hold(library_.LibraryLock());
  OVCL_DeviceInfo info{};
  if (OVCL_GetFollowedDevice(IdOf(id), direction, &info) == 2) return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  Convert(library_.Logger(), info, *device);
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

namespace {
// Maps an inner device lookup: 2, 15 and 9 have their own codes, others are internal errors.
int32_t MapLookup(ClientCallsImpl& calls, Filum::Util::LogFrontend& log, int32_t r, const char* text) {
  // The text is used as a format with r as its one argument, so each caller must pass a string
  // with a single %d.
  switch (r) {
    case 0: return 0;
    case 2: return OVCCL_ERROR_NOT_INITIALIZED;
    case 15: return OVCCL_ERROR_NULL_PARAMETER;
    case 9: return OVCCL_ERROR_INVALID_DEVICE;
    default: log.Log("", Filum::Util::DEBUG, text, r); return OVCCL_ERROR_INTERNAL;
  }
}
}  // namespace

// Works in two steps: read the selected id, then fetch its record. The selection may be a
// follower, in which case the host gets the real input device behind it (direction 1) and not the
// follower itself.
OVCCL_ErrorCode ClientCallsImpl::GetCurrentInputDevice(OVCCL_Device* device) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetCurrentInputDevice", "input_device:%s", PointerText(device).c_str());
  if (device == nullptr) {
    Debug("input device is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  ScopedLock hold(library_.LibraryLock());
  OVCL_DeviceId id{};
  int32_t r = MapLookup(*this, library_.Logger(), OVCL_GetInputDevice(&id),
                        "OVCL_GetInputDevice returned unexpected error:%d");
  if (r != 0) return scope.ReturnResult(r);
  OVCL_DeviceInfo info{};
  if (IsFollower(id)) {
    r = MapLookup(*this, library_.Logger(), OVCL_GetFollowedDevice(id, 1, &info),
                  "OVCL_GetFollowedDevice returned unexpected error:%d");
  } else {
    r = MapLookup(*this, library_.Logger(), OVCL_GetDevice(id, &info), "OVCL_GetInputDevice returned unexpected error:%d");
    // No selected device is a valid state, so the failed lookup of the zero id is dropped and the
    // host gets OVCCL_ERROR_OK instead of an invalid device error.
    if (Same(id, kNoDevice)) r = 0;
  }
  if (r != 0) return scope.ReturnResult(r);
  Convert(library_.Logger(), info, *device);
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

// Follows the same two steps as GetCurrentInputDevice, with direction 2 for the follower. The
// renderer pointer is optional; the device pointer is required. The state is checked before the
// pointers, so an uninitialized library is reported first.
OVCCL_ErrorCode ClientCallsImpl::GetCurrentOutputDevice(OVCCL_Device* device, OVCCL_OutputFormat* renderer) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetCurrentOutputDevice", "output_device:%s, renderer:%s",
                   PointerText(device).c_str(), PointerText(renderer).c_str());
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() != kInitialized) {
    Debug("OVCCL library not initialized");
    return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  if (device == nullptr) {
    Debug("output_device is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  OVCL_DeviceId id{};
  uint32_t format = 0;
  int32_t r = MapLookup(*this, library_.Logger(), OVCL_GetOutputDevice(&id, &format),
                        "OVCL_GetOutputDevice returned unexpected error:%d");
  if (r != 0) return scope.ReturnResult(r);
  OVCL_DeviceInfo info{};
  if (IsFollower(id)) {
    r = MapLookup(*this, library_.Logger(), OVCL_GetFollowedDevice(id, 2, &info),
                  "OVCL_GetFollowedDevice returned unexpected error:%d");
  } else {
    r = MapLookup(*this, library_.Logger(), OVCL_GetDevice(id, &info), "OVCL_GetOutputDevice returned unexpected error:%d");
    if (Same(id, kNoDevice)) r = 0;
  }
  if (r != 0) return scope.ReturnResult(r);
  Convert(library_.Logger(), info, *device);
  if (renderer != nullptr) {
    // The resolved record is tested, not the selected id, because a follower can also resolve to
    // no device. The format is then 0. Otherwise 0 to 2 are passed on, and a higher value is
    // logged and given as 0 while the call still succeeds.
    if (Same(info.id, kNoDevice)) {
      *renderer = 0;
    } else if (format <= 2) {
      *renderer = static_cast<OVCCL_OutputFormat>(format);
    } else {
      library_.Logger().Log("OVCCLLB069", Filum::Util::WARNING, "Requested output format (%d) is unsupported by OVCCL",
                            static_cast<int32_t>(format));
      *renderer = 0;
    }
  }
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

// ---- Preferred devices

OVCCL_ErrorCode ClientCallsImpl::SetPreferredInputDevice(OVCCL_DeviceId id) {
  return SetPreferred(id, 1, "OVCCL_SetPreferredInputDevice", "input_device_guid:%s");
}
OVCCL_ErrorCode ClientCallsImpl::SetPreferredOutputDevice(OVCCL_DeviceId id) {
  return SetPreferred(id, 2, "OVCCL_SetPreferredOutputDevice", "output_device_guid:%s");
}
OVCCL_ErrorCode ClientCallsImpl::SetPreferredDevice(OVCCL_DeviceId id) {
  return SetPreferred(id, 3, "OVCCL_SetPreferredDevice", "guid:%s");
}

namespace {
// Requests the inner library still holds. A shutdown may end it before it completed them:
// their owner then frees them, and a late completion finds nothing to free.
std::mutex& PendingRequestsLock() {
  // The lock and the set are static inside functions, so they are created on first use and are
  // shared by all ClientCallsImpl objects. Each request therefore carries its owner in calls.
  static std::mutex lock;
  return lock;
}
// Membership decides whether a request is still alive. A completion holds only a raw pointer and
// must find it here before reading through it.
std::set<ClientCallsImpl::DeviceRequest*>& PendingRequests() {
  static std::set<ClientCallsImpl::DeviceRequest*> requests;
  return requests;
}
}  // namespace

// The request enters the set before the inner library sees the pointer, because OnSetDeviceDone
// may come at once and treats a request that is not in the set as already freed.
ClientCallsImpl::DeviceRequest* ClientCallsImpl::NewDeviceRequest(const OVCL_DeviceInfo& record, int32_t kind) {
  auto* request = new DeviceRequest{record, kind, this};
  std::lock_guard<std::mutex> guard(PendingRequestsLock());
  PendingRequests().insert(request);
  return request;
}

// For requests the inner library refused, for which no completion is expected. The entry leaves
// the set before the memory is freed, so the set never holds a pointer to a deleted request. An
// accepted request is freed by OnSetDeviceDone or DropDeviceRequests instead.
void ClientCallsImpl::DeleteDeviceRequest(DeviceRequest* request) {
  {
    std::lock_guard<std::mutex> guard(PendingRequestsLock());
    PendingRequests().erase(request);
  }
  delete request;
}

static std::mutex& LiveTestsLock() {
  static std::mutex lock;
  return lock;
}
// Holds the tests that may still complete, for all objects together. The map outstandingTests_
// owns the records but can only be reached through the test itself, so a late completion needs
// this separate set to learn whether its pointer may be read.
static std::set<const ClientCallsImpl::AudioTest*>& LiveTests() {
  static std::set<const ClientCallsImpl::AudioTest*> tests;
  return tests;
}

// Erasing the map entry destroys the test, so the pointer must not be used after this call. The
// live entry goes first, so that no completion can find a test there that is already destroyed.
// Both callers hold the library lock, which guards outstandingTests_.
void ClientCallsImpl::ForgetTest(AudioTest* test) {
  {
    std::lock_guard<std::mutex> guard(LiveTestsLock());
    LiveTests().erase(test);
  }
  outstandingTests_.erase(test);
}

// Forgets all tests of this object at once. The live set is shared, so entries are removed one by
// one and those of other objects stay. Completions that arrive afterwards return early in
// OnAudioTestDone, and their host callbacks are not queued.
void ClientCallsImpl::ForgetTests() {
  {
    std::lock_guard<std::mutex> guard(LiveTestsLock());
    for (const auto& [test, owned] : outstandingTests_) LiveTests().erase(test);
  }
  outstandingTests_.clear();
}

// Frees the requests of this object that have not completed yet. A completion that comes later
// fails to erase its pointer from the set and returns without touching the memory.
void ClientCallsImpl::DropDeviceRequests() {
  std::lock_guard<std::mutex> guard(PendingRequestsLock());
  for (auto it = PendingRequests().begin(); it != PendingRequests().end();) {
    if ((*it)->calls == this) {
      delete *it;
      // The iterator returned by erase is the next element; incrementing the erased one would be
      // undefined.
      it = PendingRequests().erase(it);
    } else {
      ++it;
    }
  }
}

namespace {
// Starts the asynchronous selection with OnSetDeviceDone as the completion for each kind. A result
// of 0 means the inner library has taken the context; with any other result the caller still owns
// it and must free or reuse it.
int32_t Select(int32_t kind, const OVCL_DeviceId& id, ClientCallsImpl::DeviceRequest* context) {
  switch (kind) {
    case 1: return OVCL_SetInputDevice(id, &ClientCallsImpl::OnSetDeviceDone, context);
    case 2: return OVCL_SetOutputDevice(id, &ClientCallsImpl::OnSetDeviceDone, context);
    default: return OVCL_SetDevice(id, id, &ClientCallsImpl::OnSetDeviceDone, context);
  }
}
}  // namespace

// Stores the host's wish, then tries the device itself and, if that fails, the default
// communications follower. OVCCL_ERROR_OK means only that a selection was accepted, possibly the
// fallback; a later failure is merely logged by OnSetDeviceDone.
OVCCL_ErrorCode ClientCallsImpl::SetPreferred(OVCCL_DeviceId exportedId, int32_t kind, const char* scopeName,
                                              const char* argument) {
  ApiCallLog scope(library_.ApiLogger(), scopeName, argument, IdText(exportedId).c_str());
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() == kNotInitialized) return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  const OVCL_DeviceId id = IdOf(exportedId);
  OVCL_DeviceInfo request{};
  request.id = id;
  // The preference is stored before the device is tried, so a device that is absent now is
  // remembered. When it is plugged in later, OnDeviceAdded finds it here through
  // ReapplyPreferredDevice and selects it. Kind 3 sets both fields.
  if (kind & 1) preferredInput_ = request;
  if (kind & 2) preferredOutput_ = request;
  DeviceRequest* context = NewDeviceRequest(request, kind);
  OVCL_DeviceInfo probe{};
  // The lookup comes first so that an unknown device is noticed without starting a selection. From
  // here h holds the first failure, from either the lookup or the selection.
  int32_t h = OVCL_GetDevice(id, &probe);
  if (h == 0) h = Select(kind, id, context);
  if (h == 0) return scope.ReturnResult(OVCCL_ERROR_OK);
  // Results 2 and 21 mean not initialized and not supported, which concern the library rather than
  // this device, so the fallback is not tried.
  if (h == 2 || h == 21) {
    DeleteDeviceRequest(context);
    return scope.ReturnResult(h == 2 ? OVCCL_ERROR_NOT_INITIALIZED : OVCCL_ERROR_NOT_SUPPORTED);
  }
  // The device cannot be used: follow the default communications device instead; the stored
  // preference keeps what the host asked for.
  context->record = {};
  context->record.id = kDefaultCommunications;
  // The same context serves the second attempt, as the first one was not accepted. For an
  // unplugged headset h is 9 from the lookup, the follower is then selected, l is 0 and the host
  // gets OVCCL_ERROR_OK.
  const int32_t l = Select(kind, kDefaultCommunications, context);
  if (l == 0) return scope.ReturnResult(OVCCL_ERROR_OK);
  Debug("%s", kind == 1   ? "Failed to set preferred input device to OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER"
              : kind == 2 ? "Failed to set preferred output device to OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER"
                          : "Failed to set preferred device to OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER");
  DeleteDeviceRequest(context);
  // When the fallback fails too, its results 2 and 21 take precedence; otherwise the first failure
  // is reported, since it concerns the device the host named. With h as 9 and l as 9 the host gets
  // OVCCL_ERROR_INVALID_DEVICE.
  if (l == 2) return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  if (l == 21) return scope.ReturnResult(OVCCL_ERROR_NOT_SUPPORTED);
  if (h == 9) return scope.ReturnResult(OVCCL_ERROR_INVALID_DEVICE);
  Debug(kind == 1   ? "OVCL_SetInputDevice returned unexpected error:%d"
        : kind == 2 ? "OVCL_SetOutputDevice returned unexpected error:%d"
                    : "OVCL_SetDevice returned unexpected error:%d",
        h);
  return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
}

OVCCL_ErrorCode ClientCallsImpl::SetPreferredOutputFormat(OVCCL_OutputFormat format) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetPreferredOutputFormat", "output_format:%s",
                   std::to_string(format).c_str());
  // The unsigned cast refuses negative formats along with those above 2.
  if (static_cast<uint32_t>(format) > 2) return scope.ReturnResult(OVCCL_ERROR_INVALID_OUTPUT_FORMAT);
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() == kNotInitialized) return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  const int32_t r = OVCL_SetPreferredOutputFormat(static_cast<uint32_t>(format));
  return scope.ReturnResult(r == 2 ? OVCCL_ERROR_NOT_INITIALIZED : OVCCL_ERROR_OK);
}

// Plays or records through files in place of real devices. A null file name leaves that side as it
// is. The stored preferences are not changed, and a failure on the output side does not undo an
// input device that was already set.
OVCCL_ErrorCode ClientCallsImpl::SetFileAudioDevice(const char* inputFile, const char* outputFile,
                                                    OVCCL_OutputFormat rendering) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetFileAudioDevice", "input_file:%s, output_file:%s, rendering:%s",
                   StringText(inputFile).c_str(), StringText(outputFile).c_str(), std::to_string(rendering).c_str());
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() != kInitialized) {
    Debug("OVCCL library not initialized");
    return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  if (inputFile != nullptr) {
    const std::string name = std::string("Input File Device (") + inputFile + ")";
    OVCL_DeviceId id{};
    // The file becomes a device of its own first; the id it receives is then selected like that of
    // any other device.
    int32_t r = OVCL_AddFileInputDevice(name.c_str(), inputFile, 1, &id);
    if (r != 0) {
      Debug("Error creating fake input file device: %d:%s", r, OVCL_ErrorToString(r));
      return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
    }
    OVCL_DeviceInfo record{};
    record.id = id;
    DeviceRequest* context = NewDeviceRequest(record, 1);
    r = OVCL_SetInputDevice(id, &ClientCallsImpl::OnSetDeviceDone, context);
    if (r != 0) {
      Debug("Error setting fake input file device: %d:%s", r, OVCL_ErrorToString(r));
      // A refused selection would leave a file device that nobody uses, so it is removed again.
      // The request is freed here because no completion will do it.
      OVCL_RemDevice(id);
      DeleteDeviceRequest(context);
      return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
    }
  }
  if (outputFile != nullptr) {
    const std::string name = std::string("Output File Device (") + outputFile + ")";
    OVCL_DeviceId id{};
    int32_t r = OVCL_AddFileOutputDevice(name.c_str(), outputFile, &id);
    if (r != 0) {
      Debug("Error creating fake output file device: %d:%s", r, OVCL_ErrorToString(r));
      OVCL_RemDevice(id);
      return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
    }
    OVCL_DeviceInfo record{};
    record.id = id;
    DeviceRequest* context = NewDeviceRequest(record, 2);
    r = OVCL_SetOutputDevice(id, &ClientCallsImpl::OnSetDeviceDone, context);
    if (r != 0) {
      Debug("Error setting fake output file device: %d:%s", r, OVCL_ErrorToString(r));
      OVCL_RemDevice(id);
      DeleteDeviceRequest(context);
      return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
    }
    // An unknown rendering is no error here, unlike in SetPreferredOutputFormat: the call warns
    // and goes on with format 2.
    uint32_t format = 2;
    if (static_cast<uint32_t>(rendering) <= 2) {
      format = static_cast<uint32_t>(rendering);
    } else {
      library_.Logger().Log("OVCCLLB068", Filum::Util::WARNING, "Requestes rendering type (%d) is unsupported by OVCCL",
                            rendering);
    }
    r = OVCL_SetPreferredOutputFormat(format);
    if (r != 0) {
      Debug("Error setting outformat on file device: %d:%s", r, OVCL_ErrorToString(r));
      return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
    }
  }
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

// The inner library's result 2 alone decides whether this fails; State() is not consulted.
// ResumeAudio works the same way.
OVCCL_ErrorCode ClientCallsImpl::PauseAudio() {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_PauseAudio");
  ScopedLock hold(library_.LibraryLock());
  return scope.ReturnResult(OVCL_PauseAudio() == 2 ? OVCCL_ERROR_NOT_INITIALIZED : OVCCL_ERROR_OK);
}

OVCCL_ErrorCode ClientCallsImpl::ResumeAudio() {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_ResumeAudio");
  ScopedLock hold(library_.LibraryLock());
  return scope.ReturnResult(OVCL_ResumeAudio() == 2 ? OVCCL_ERROR_NOT_INITIALIZED : OVCCL_ERROR_OK);
}

OVCCL_ErrorCode ClientCallsImpl::SetNetworkType(OVCCL_NetworkType type) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetNetworkType", "network_type:%s", std::to_string(type).c_str());
  ScopedLock hold(library_.LibraryLock());
  // The type is kept here as well as passed to the present clients. With no clients, storing it is
  // all the call does.
  networkType_ = type;
  for (auto& [id, client] : library_.Clients()) client->SetNetworkType(type);
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

OVCCL_ErrorCode ClientCallsImpl::GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetDeviceDatabaseVersion", "major:%s, minor:%s, patch:%s",
                   PointerText(major).c_str(), PointerText(minor).c_str(), PointerText(patch).c_str());
  // Null pointers give OVCCL_ERROR_INVALID_PARAMETER here, the same code as the inner library's
  // own complaint about them (14), and not the null parameter code used by most other calls.
  if (major == nullptr || minor == nullptr || patch == nullptr) return scope.ReturnResult(OVCCL_ERROR_INVALID_PARAMETER);
  ScopedLock hold(library_.LibraryLock());
  switch (OVCL_GetDeviceDatabaseVersion(major, minor, patch)) {
    case 0: return scope.ReturnResult(OVCCL_ERROR_OK);
    case 2: Debug("OVCL library not initialized"); return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
    case 14: Debug("Invalid out pointers"); return scope.ReturnResult(OVCCL_ERROR_INVALID_PARAMETER);
    default:
      Debug("OVCL_GetDeviceDatabaseVersion failed with unknown error");
      return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  }
}

OVCCL_ErrorCode ClientCallsImpl::SetDeviceDatabase(const void* database, uint32_t size) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetDeviceDatabase", "database:%s, size:%s",
                   PointerText(database).c_str(), std::to_string(size).c_str());
  ScopedLock hold(library_.LibraryLock());
  // A size beyond the inner library's signed count is not a database it could read.
  const int32_t length = size > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(size);
  // A length of -1 stands in for result 32 without asking the inner library, so a size of
  // 0x80000000 is reported as a corrupted database.
  switch (length < 0 ? 32 : OVCL_SetDeviceDatabase(database, length)) {
    case 0: return scope.ReturnResult(OVCCL_ERROR_OK);
    case 2: Debug("OVCL library not initialized"); return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
    case 31: Debug("Database version is not supported"); return scope.ReturnResult(OVCCL_ERROR_DEVICE_DATABASE_INCOMPATIBLE);
    case 32: Debug("Database structure is corrupted"); return scope.ReturnResult(OVCCL_ERROR_DEVICE_DATABASE_CORRUPTED);
    default:
      Debug("OVCL_SetDeviceDatabase failed with unknown error");
      return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  }
}

// Returns its codes directly and not through ReturnResult, unlike the other calls. The host's
// struct is written only after the inner call succeeded, so on an error it keeps its earlier
// content.
OVCCL_ErrorCode ClientCallsImpl::GetAudioStats(OVCCL_AudioStats* stats) {
  QuietApiCallLog scope(library_.ApiLogger(), "OVCCL_GetAudioStats");
  if (stats == nullptr) {
    Debug("OVCCL_AudioStats struct is NULL");
    return OVCCL_ERROR_NULL_PARAMETER;
  }
  ScopedLock hold(library_.LibraryLock());
  OVCL_AudioStats inner{};
  const int32_t r = OVCL_GetStats(&inner);
  if (r != 0) {
    library_.Logger().Log("OVCCLLB108", Filum::Util::WARNING, "Internal error. OVCL_GetStats failed. Error: %d:%s", r,
                          OVCL_ErrorToString(r));
    return OVCCL_ERROR_INTERNAL;
  }
  stats->transmit_level = inner.transmit_level;
  stats->avg_gain = inner.avg_gain;
  stats->snr = inner.snr;
  stats->ser = inner.ser;
  stats->mic_clipping = inner.mic_clipping;
  stats->output_level = inner.output_level;
  return OVCCL_ERROR_OK;
}

OVCCL_ErrorCode ClientCallsImpl::SetAudioLogging(int32_t on) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetAudioLogging", "on:%s", std::to_string(on).c_str());
  ScopedLock hold(library_.LibraryLock());
  if (OVCL_SetAudioLogging(on) == 2) return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  // Only a library that took the request keeps the flag.
  audioLogging_ = on != 0;
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

// Answers from the flag that SetAudioLogging stored, without asking the inner library. The flag is
// a bool, so a host that switched logging on with 5 reads back 1.
OVCCL_ErrorCode ClientCallsImpl::GetAudioLogging(int32_t* on) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetAudioLogging");
  if (on == nullptr) {
    Debug("on is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  ScopedLock hold(library_.LibraryLock());
  *on = audioLogging_ ? 1 : 0;
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

// ---- Wave files

namespace {
// Translates inner wave results. Result 18 is a wave file error only where a file is opened or
// played (openCodes true); for stop and close it is unexpected and falls through to the logged
// internal error.
int32_t MapWave(ClientCallsImpl& calls, int32_t r, bool openCodes, const char* text) {
  switch (r) {
    case 0: return OVCCL_ERROR_OK;
    case 2: return OVCCL_ERROR_NOT_INITIALIZED;
    case 14: return OVCCL_ERROR_INVALID_PARAMETER;
    case 18:
      if (openCodes) return OVCCL_ERROR_WAVE_FILE;
      [[fallthrough]];
    default:
      calls.Library().Logger().Log("", Filum::Util::DEBUG, text, r);
      return OVCCL_ERROR_INTERNAL;
  }
}

// Carries the host's callback and context through the inner library, which passes back just one
// pointer. It exists only for playbacks started with a callback, and OnPlayWaveDone frees it.
struct WaveCompletion {
  ClientCallsImpl* calls;
  OVCCL_PlayWaveCallback callback;
  void* context;
};
}  // namespace

OVCCL_ErrorCode ClientCallsImpl::OpenWaveFile(const char* fileName, OVCCL_WaveHandle* wave) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_OpenWaveFile", "filename:%s handle:%s", StringText(fileName).c_str(),
                   PointerText(wave).c_str());
  if (fileName == nullptr || wave == nullptr) {
    Debug("filename, handle or both have null value");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  ScopedLock hold(library_.LibraryLock());
  return scope.ReturnResult(
      MapWave(*this, OVCL_OpenWaveFile(wave, fileName), true, "OVCL_OpenpWaveFile returned unexpected error:%d"));
}

OVCCL_ErrorCode ClientCallsImpl::OpenWaveData(const void* data, uint32_t length, OVCCL_WaveHandle* wave) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_OpenWaveData", "len:%u, handle:%s", length, PointerText(wave).c_str());
  // Null data is refused whatever the length, so an empty image with a null pointer is an error
  // too.
  if (data == nullptr || wave == nullptr) {
    Debug("data, handle or both are null");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  // The inner count is signed: a larger image cannot be a wave this library reads.
  if (length > 0x7FFFFFFFu) return scope.ReturnResult(OVCCL_ERROR_INVALID_PARAMETER);
  ScopedLock hold(library_.LibraryLock());
  return scope.ReturnResult(MapWave(*this, OVCL_OpenWaveData(wave, data, static_cast<int32_t>(length)), true,
                                    "OVCL_OpenWaveData returned unexpected error:%d"));
}

// Takes over the record that PlayWaveFile allocated and frees it on return, so it must run only
// once for each playback. The host's callback is queued rather than called from here.
void ClientCallsImpl::OnPlayWaveDone(OVCL_Result result, void* context) {
  std::unique_ptr<WaveCompletion> done(static_cast<WaveCompletion*>(context));
  // The player's completion code goes to the host as it is (0 played out, 12 stopped).
  done->calls->Library().QueueWaveDone(result, done->callback, done->context);
}

OVCCL_ErrorCode ClientCallsImpl::PlayWaveFile(OVCCL_WaveHandle wave, float volume, OVCCL_PlayWaveCallback callback,
                                              void* context) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_PlayWaveFile", "handle:%s volume:%f", PointerText(wave).c_str(),
                   static_cast<double>(volume));
  ScopedLock hold(library_.LibraryLock());
  // Without a host callback there is nothing to report, so neither a record nor a completion
  // function is given to the inner library.
  WaveCompletion* done = callback != nullptr ? new WaveCompletion{this, callback, context} : nullptr;
  const int32_t r = OVCL_PlayWaveFile(wave, volume, done != nullptr ? &ClientCallsImpl::OnPlayWaveDone : nullptr, done);
  // Only an accepted playback passes ownership to OnPlayWaveDone. After a failure the record is
  // still ours; deleting null does nothing when there was no callback.
  if (r != 0) delete done;
  return scope.ReturnResult(MapWave(*this, r, true, "OVCL_PlayWaveFile returned unexpected error:%d"));
}

OVCCL_ErrorCode ClientCallsImpl::StopWaveFile(OVCCL_WaveHandle wave) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_StopWaveFile", "handle:%s", PointerText(wave).c_str());
  ScopedLock hold(library_.LibraryLock());
  return scope.ReturnResult(
      MapWave(*this, OVCL_StopWaveFile(wave), false, "OVCL_StopWaveFile returned unexpected error:%d"));
}

OVCCL_ErrorCode ClientCallsImpl::CloseWaveFile(OVCCL_WaveHandle wave) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_CloseWaveFile", "handle:%s", PointerText(wave).c_str());
  ScopedLock hold(library_.LibraryLock());
  return scope.ReturnResult(
      MapWave(*this, OVCL_CloseWaveFile(wave), false, "OVCL_CloseWaveFile returned unexpected error:%d"));
}

// ---- Audio tests

void ClientCallsImpl::OnAudioTestDone(OVCL_Result result, void* context) {
  auto* test = static_cast<AudioTest*>(context);
  ClientCallsImpl* calls = nullptr;
  {
    // A test forgotten by a shutdown is gone: its completion has nothing left to finish.
    std::lock_guard<std::mutex> guard(LiveTestsLock());
    // The set is searched by pointer value alone. The test is read only after it was found,
    // because a forgotten test has been destroyed.
    if (LiveTests().count(test) == 0) return;
    calls = test->calls;
  }
  // The live-tests lock is released before this one is taken. StartAudioTest and ForgetTest take
  // them in the opposite order, library lock first, so holding both here could deadlock.
  ScopedLock hold(calls->library_.LibraryLock());
  auto& log = calls->library_.Logger();
  log.Log("", Filum::Util::DEBUG, "ConfLib::OnOVCLSpkTest; audio_test_state=%d error=%d context->state=%d",
          calls->audioTestState_, result, test->kind);
  // A recording ends interrupted when the playback starts; only the test that owns the state
  // lifts the mutes.
  if ((test->kind == 1 && result == kInnerInterrupted) ||
      ((test->kind == 2 || test->kind == 3) && test->kind == calls->audioTestState_)) {
    calls->audioTestState_ = 0;
    for (auto& [id, client] : calls->library_.Clients()) {
      client->SetInputMute(false, kMuteByAudioTest);
      client->SetOutputMute(false, kMuteByAudioTest);
    }
  }
  auto found = calls->outstandingTests_.find(test);
  if (found == calls->outstandingTests_.end()) {
    log.Log("OVCCLLB121", Filum::Util::WARNING,
            "Internal error. Output test (%p) completed but has no entry in outstanding_tests",
            static_cast<void*>(test));
    return;
  }
  // The host sees three outcomes: 0 stays success, 12 becomes OVCCL_ERROR_TEST_INTERRUPTED without
  // a warning, and any other result is logged with its text and becomes an internal error.
  int32_t code = OVCCL_ERROR_OK;
  if (result == kInnerInterrupted) {
    log.Log("", Filum::Util::DEBUG, "Speaker/Mic test was interrupted");
    code = OVCCL_ERROR_TEST_INTERRUPTED;
  } else if (result != 0) {
    log.Log("OVCCLLB120", Filum::Util::WARNING, "Internal error. Output test failed. Error: %d:%s", result,
            OVCL_ErrorToString(result));
    code = OVCCL_ERROR_INTERNAL;
  }
  // The callback and context are read from the test before ForgetTest destroys it, so these two
  // calls must keep their order.
  calls->library_.QueueAudioTestDone(code, test->callback, test->context);
  calls->ForgetTest(test);
}

// Starts a recording (kind 1), a speaker test (2) or the playback of a recording (3). The record
// is registered first, then the inner test is started, and each failing path drops the record
// again. A null format means the call is logged without arguments.
OVCCL_ErrorCode ClientCallsImpl::StartAudioTest(int32_t kind, OVCCL_AudioTestCallback callback, void* context,
                                                const char* scopeName, const char* format) {
  ApiCallLog scope = format != nullptr ? ApiCallLog(library_.ApiLogger(), scopeName, format,
                                                    PointerText(reinterpret_cast<const void*>(callback)).c_str(),
                                                    PointerText(context).c_str())
                                       : ApiCallLog(library_.ApiLogger(), scopeName);
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() != kInitialized) {
    Debug("OVCCL library not initialized");
    return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  // The raw pointer is taken before ownership moves into the map. It serves as the map key, as the
  // entry in the live set and as the context that comes back to OnAudioTestDone.
  auto owned = std::make_unique<AudioTest>(AudioTest{this, callback, kind, context});
  AudioTest* test = owned.get();
  outstandingTests_.emplace(test, std::move(owned));
  {
    std::lock_guard<std::mutex> guard(LiveTestsLock());
    // Registered before the start, since a completion that does not find its test in this set
    // returns without telling the host.
    LiveTests().insert(test);
  }
  int32_t r;
  switch (kind) {
    case 1: r = OVCL_StartMicTestPhase1(&ClientCallsImpl::OnAudioTestDone, test); break;
    case 3: r = OVCL_StartMicTestPhase2(&ClientCallsImpl::OnAudioTestDone, test); break;
    default: r = OVCL_StartSpkTest(0, &ClientCallsImpl::OnAudioTestDone, test); break;
  }
  // No completion follows a failed start, so each error path below must call this; otherwise the
  // record would stay in the map and the live set.
  auto remove = [&] { ForgetTest(test); };
  auto& log = library_.Logger();
  // Clients are muted only once the test has started. The library lock is still held, so a
  // completion on another thread waits until the mutes and the state are set and can then undo
  // them.
  if (r == 0) {
    for (auto& [id, client] : library_.Clients()) {
      client->SetInputMute(true, kMuteByAudioTest);
      client->SetOutputMute(true, kMuteByAudioTest);
    }
    audioTestState_ = kind;
    return scope.ReturnResult(OVCCL_ERROR_OK);
  }
  if (r == 10) {
    // Already running: the running test goes on and keeps its record; this one is dropped.
    if (kind == 3) Debug("Already in play input test");
    remove();
    return scope.ReturnResult(OVCCL_ERROR_INVALID_STATE);
  }
  // Result 13 means the needed device cannot be used. A recording needs the input device, while a
  // speaker test and a playback need the output device, and the returned code names the one
  // concerned.
  if (r == 13) {
    if (kind == 3) {
      log.Log("OVCCLLB117", Filum::Util::WARNING, "Failed to start input test recording. Error: %d:%s", r,
              OVCL_ErrorToString(r));
    } else if (kind == 2) {
      log.Log("OVCCLLB109", Filum::Util::WARNING, "Internal error. OVCL_StartSpkTest failed. Error: %d:%s", r,
              OVCL_ErrorToString(r));
    }
    remove();
    return scope.ReturnResult(kind == 1 ? OVCCL_ERROR_INVALID_INPUT_DEVICE : OVCCL_ERROR_INVALID_OUTPUT_DEVICE);
  }
  // A playback needs a recording before it, so 11 is a plain wrong state for kind 3. For the other
  // kinds it is unexpected and ends as an internal error below.
  if (r == 11 && kind == 3) {
    Debug("Not currently in a mic test");
    remove();
    return scope.ReturnResult(OVCCL_ERROR_INVALID_STATE);
  }
  if (kind == 1) {
    log.Log("OVCCLLB114", Filum::Util::WARNING, "Internal error. OVCL_StartMicTestPhase1 failed. Error: %d:%s", r,
            OVCL_ErrorToString(r));
  } else if (kind == 3) {
    log.Log("OVCCLLB118", Filum::Util::WARNING, "Internal error. OVCL_StartMicTestPhase2 failed. Error: %d:%s", r,
            OVCL_ErrorToString(r));
  } else {
    log.Log("OVCCLLB110", Filum::Util::WARNING, "Internal error. OVCL_StartSpkTest failed. Error: %d:%s", r,
            OVCL_ErrorToString(r));
  }
  remove();
  return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
}

OVCCL_ErrorCode ClientCallsImpl::StartInputTestRecord(OVCCL_AudioTestCallback callback, void* context) {
  return StartAudioTest(1, callback, context, "OVCCL_StartInputTest_Record", nullptr);
}
OVCCL_ErrorCode ClientCallsImpl::StartInputTestPlay(OVCCL_AudioTestCallback callback, void* context) {
  return StartAudioTest(3, callback, context, "OVCCL_StartInputTest_Play", "callback:%s, callback_context:%s");
}
OVCCL_ErrorCode ClientCallsImpl::StartOutputTest(OVCCL_AudioTestCallback callback, void* context) {
  return StartAudioTest(2, callback, context, "OVCCL_StartOutputTest", "callback:%s, callback_context:%s");
}

// Stops both phases of the microphone test, recording and playback. The state and the mutes are
// not touched here; OnAudioTestDone deals with them when the test completes.
OVCCL_ErrorCode ClientCallsImpl::StopInputTest() {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_StopInputTest");
  ScopedLock hold(library_.LibraryLock());
  const int32_t r = OVCL_StopMicTest();
  if (r != 0) {
    library_.Logger().Log("OVCCLLB119", Filum::Util::WARNING, "Internal error. OVCL_StopMicTest failed. Error: %d:%s", r,
                          OVCL_ErrorToString(r));
    return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  }
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

OVCCL_ErrorCode ClientCallsImpl::StopOutputTest() {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_StopOutputTest");
  ScopedLock hold(library_.LibraryLock());
  const int32_t r = OVCL_StopSpkTest();
  if (r != 0) {
    library_.Logger().Log("OVCCLLB111", Filum::Util::WARNING, "Internal error. OVCL_StopSpkTest failed. Error: %d:%s", r,
                          OVCL_ErrorToString(r));
    return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  }
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

// Asks for both kinds of test to stop without looking at which one runs. The results are ignored,
// and unlike the stop calls for the host it takes no lock itself.
void ClientCallsImpl::StopAudioTests() {
  OVCL_StopSpkTest();
  OVCL_StopMicTest();
}

// ---- Device changes and routing

void ClientCallsImpl::OnDeviceChange(uint32_t change, const OVCCL_DeviceId& exportedId) {
  const OVCL_DeviceId id = IdOf(exportedId);
  // The inner report names no direction: take the device's own, and for the device in use the
  // direction it is in use for.
  int32_t direction = 3;
  OVCL_DeviceInfo info{};
  // A follower, a failed lookup or a device without a valid direction keeps the default of 3, both
  // directions.
  if (!IsFollower(id) && OVCL_GetDevice(id, &info) == 0 && info.direction >= 1 && info.direction <= 3) {
    direction = static_cast<int32_t>(info.direction);
  }
  // A headset that can do both (3) but is selected only for output gives in false and out true,
  // hence 2. Selected for both it gives 3. If it is selected for neither, the device's own
  // direction stands.
  if (change == kCurrent) {
    OVCL_DeviceId input{}, output{};
    uint32_t format = 0;
    const bool in = OVCL_GetInputDevice(&input) == 0 && Same(input, id);
    const bool out = OVCL_GetOutputDevice(&output, &format) == 0 && Same(output, id);
    if (in || out) direction = (in ? 1 : 0) | (out ? 2 : 0);
  }
  switch (change) {
    case kAdded: OnDeviceAdded(id, direction); break;
    case kRemoved: OnDeviceRemoved(id, direction); break;
    case kCurrent: OnCurrentDeviceChanged(id, direction); break;
    case kRouting: {
      OVCL_DeviceInfo unset;
      // OnDeviceRoutingChange skips a result equal to its last argument, and here nothing is to be
      // skipped. The zero id would not do, because a follower that resolves to no device would
      // match it and never reach the fallback.
      std::memset(&unset, 0xFF, sizeof unset);
      OnDeviceRoutingChange(id, direction, unset.id);
      break;
    }
    // Changed properties affect none of the state kept here, so the report goes straight to the
    // host.
    case kProperties: library_.QueueDeviceChangeCallback(kProperties, exportedId, direction); break;
    default: break;
  }
}

namespace {
OVCCL_DeviceId Exported(const OVCL_DeviceId& id) {
  OVCCL_DeviceId out;
  std::memcpy(&out, &id, sizeof out);
  return out;
}
}  // namespace

// Called for reported additions and by ApplyRoutingChange, so the same device can arrive more than
// once. The search in devices_ makes the host hear of it only once. After the host is told, the
// device is selected if it is the one the host prefers.
void ClientCallsImpl::OnDeviceAdded(const OVCL_DeviceId& id, int32_t direction) {
  if (Same(id, kNoDevice)) return;
  for (const auto& known : devices_) {
    if (Same(known, id)) return;
  }
  devices_.push_back(id);
  library_.QueueDeviceChangeCallback(kAdded, Exported(id), direction);
  ReapplyPreferredDevice(id, direction);
}

// Only a device in devices_ is reported as removed, so a second report for the same device does
// nothing.
void ClientCallsImpl::OnDeviceRemoved(const OVCL_DeviceId& id, int32_t direction) {
  if (Same(id, kNoDevice)) return;
  auto found = std::find_if(devices_.begin(), devices_.end(), [&](const OVCL_DeviceId& d) { return Same(d, id); });
  if (found == devices_.end()) return;
  devices_.erase(found);
  // If the lost device was in use, the default communications device takes over. Its own id goes
  // along as the one to skip, in case the follower still resolves to it. The host hears of the
  // replacement before the removal.
  if (IsCurrentDevice(id)) OnDeviceRoutingChange(kDefaultCommunications, direction, id);
  library_.QueueDeviceChangeCallback(kRemoved, Exported(id), direction);
}

void ClientCallsImpl::OnCurrentDeviceChanged(const OVCL_DeviceId& id, int32_t direction) {
  // Runs before anything is rerouted, because a running test is bound to the device that has just
  // been changed.
  StopAudioTest(direction);
  // The inner library now uses no device. If that is what the host prefers, it is accepted and
  // recorded; otherwise the default communications follower is selected so that audio continues.
  if (Same(id, kNoDevice)) {
    if (IsPreferredDevice(id, direction)) {
      ApplyRoutingChange(id, direction);
    } else if (int32_t r = SelectInnerDevice(kDefaultCommunications, direction); r != 0) {
      Debug("Failed to set device to follower in OnDeviceChange. Error: %s", OVCL_ErrorToString(r));
    }
    return;
  }
  // A follower is not a concrete device, so it must not end up in currentInput_ or currentOutput_.
  if (IsFollower(id)) return;
  ApplyRoutingChange(id, direction);
}

// Resolves a follower to its device and makes that the current one. Nothing happens when the
// result is the id in other, which OnDeviceRemoved sets to the device that has just gone.
void ClientCallsImpl::OnDeviceRoutingChange(const OVCL_DeviceId& id, int32_t direction, const OVCL_DeviceId& other) {
  OVCL_DeviceInfo record{};
  const int32_t r = OVCL_GetFollowedDevice(id, direction, &record);
  if (Same(record.id, other)) return;
  if (r != 0) {
    Debug("Failed to run OVCL_GetFollowedDevice in OnDeviceRoutingChange. Error: %s", OVCL_ErrorToString(r));
    return;
  }
  // The lookup succeeded but found no device for this direction, so other directions are tried.
  if (Same(record.id, kNoDevice)) {
    OnDeviceRoutingChangeFallback(id, direction);
  } else {
    ApplyRoutingChange(record.id, direction);
  }
}

// Asks again with a different direction. For both directions together, input and output are
// resolved separately: if the microphone is device A and the speaker device B, no single device
// fits 3, but A is applied for 1 and B for 2. Both lookups must succeed, or neither is applied.
void ClientCallsImpl::OnDeviceRoutingChangeFallback(const OVCL_DeviceId& id, int32_t direction) {
  if (direction == 3) {
    OVCL_DeviceInfo input{}, output{};
    const int32_t ri = OVCL_GetFollowedDevice(id, 1, &input);
    const int32_t ro = OVCL_GetFollowedDevice(id, 2, &output);
    if (ri == 0 && ro == 0) {
      ApplyRoutingChange(input.id, 1);
      ApplyRoutingChange(output.id, 2);
    } else {
      Debug("Failed to run OVCL_GetFollowedDevice in OnDeviceRoutingChangeFallback. Input error: %s, Output error: %s.",
            OVCL_ErrorToString(ri), OVCL_ErrorToString(ro));
    }
    return;
  }
  OVCL_DeviceInfo record{};
  // For a single direction, the device that serves both directions is taken and applied to the
  // requested one only.
  const int32_t r = OVCL_GetFollowedDevice(id, 3, &record);
  if (r == 0) {
    ApplyRoutingChange(record.id, direction);
  } else {
    Debug("Failed to run OVCL_GetFollowedDevice in OnDeviceRoutingChangeFallback. Error: %s", OVCL_ErrorToString(r));
  }
}

// The one place where the current devices are set. OnDeviceAdded comes first, so the host knows of
// a device before it is told that the device is in use.
void ClientCallsImpl::ApplyRoutingChange(const OVCL_DeviceId& id, int32_t direction) {
  OnDeviceAdded(id, direction);
  if (direction == 3) {
    // Unchanged devices return early, which spares clients and host a repeated report. For
    // direction 3 both must match: with input A and output B, a change to A sets both to A and is
    // reported.
    if (Same(id, currentOutput_) && Same(id, currentInput_)) return;
    currentInput_ = currentOutput_ = id;
  } else if (direction == 1) {
    if (Same(id, currentInput_)) return;
    currentInput_ = id;
  } else if (direction == 2) {
    if (Same(id, currentOutput_)) return;
    currentOutput_ = id;
  }
  // The clients are told after the fields above have their new values, and before the host's
  // callback is queued.
  for (auto& [clientId, client] : library_.Clients()) client->OnDeviceRoutingChange();
  library_.QueueDeviceChangeCallback(kCurrent, Exported(id), direction);
}

// Brings back a preferred device that was absent when the host chose it. SetPreferred stored the
// id and fell back to the follower; once the device is added, it is selected here. A failure is
// only logged, as no host call is waiting for it.
void ClientCallsImpl::ReapplyPreferredDevice(const OVCL_DeviceId& id, int32_t direction) {
  if (!IsPreferredDevice(id, direction)) return;
  if (int32_t r = SelectInnerDevice(id, direction); r != 0) {
    Debug("Failed to setting preferred device in OnDeviceChange. Error:%s", OVCL_ErrorToString(r));
  }
}

// Compares with what the host asked for, not with what is in use, so it also holds while the
// fallback is active.
bool ClientCallsImpl::IsPreferredDevice(const OVCL_DeviceId& id, int32_t direction) const {
  if (direction == 1 || direction == 3) return Same(id, preferredInput_.id);
  if (direction == 2) return Same(id, preferredOutput_.id);
  return false;
}

// Being in use for one of the two directions is enough.
bool ClientCallsImpl::IsCurrentDevice(const OVCL_DeviceId& id) const {
  return Same(id, currentOutput_) || Same(id, currentInput_);
}

// The selection for the library's own purposes. There is no completion and no entry in the pending
// requests, so a failure shows only in the returned value. A direction outside 1 to 3 makes no
// inner call and returns a nonzero result, which callers log as a failure.
int32_t ClientCallsImpl::SelectInnerDevice(const OVCL_DeviceId& id, int32_t direction) {
  switch (direction) {
    case 1: return OVCL_SetInputDevice(id, nullptr, nullptr);
    case 2: return OVCL_SetOutputDevice(id, nullptr, nullptr);
    case 3: return OVCL_SetDevice(id, id, nullptr, nullptr);
    default: return 33;
  }
}

// Stops a running test only if the change affects the device it uses. During a recording (state 1)
// an output change (2) leaves the test running, while an input change (1) or one for both (3)
// stops it. With no test running nothing is called and r stays 0.
void ClientCallsImpl::StopAudioTest(int32_t direction) {
  const int32_t state = audioTestState_;
  const bool input = direction == 1 || direction == 3;
  const bool output = direction == 2 || direction == 3;
  int32_t r = 0;
  // A recording needs the microphone; a speaker test and a playback need the speaker.
  if ((state == 1 && input) || (state == 3 && output)) {
    ++audioTestStops_;
    r = OVCL_StopMicTest();
  } else if (state == 2 && output) {
    ++audioTestStops_;
    r = OVCL_StopSpkTest();
  }
  if (r != 0) Debug("Failed to stop audio test. Error:%s", OVCL_ErrorToString(r));
}

// Completion for each selection started through Select or SetFileAudioDevice. It frees the request
// whether the selection succeeded or not, and a failure is only logged because the host's call has
// already returned.
void ClientCallsImpl::OnSetDeviceDone(OVCL_Result result, void* context) {
  auto* pending = static_cast<DeviceRequest*>(context);
  {
    std::lock_guard<std::mutex> guard(PendingRequestsLock());
    // Erasing under the lock decides who frees the request: either this call or DropDeviceRequests
    // gets it, not both. Until the erase has succeeded, only the pointer value may be used.
    if (PendingRequests().erase(pending) == 0) return;  // freed by a shutdown already
  }
  std::unique_ptr<DeviceRequest> request(pending);
  if (result == 0) return;
  const char* format = request->kind == 3   ? "Failed to set device %s error:%s"
                       : request->kind == 1 ? "Failed to set input device %s error:%s"
                                            : "Failed to set output device %s error:%s";
  request->calls->Debug(format, request->record.name, OVCL_ErrorToString(result));
}

}  // namespace OVConferenceClient
