/*
 * Presents PulseAudio sinks and sources as devices and runs one I/O thread for each opened device.
 * A refresh reads the server into the endpoint map, compares it with the previous map and reports
 * the differences; lookups and opens then work from the map without listing the server again. A
 * device handle is the address of its I/O thread: Open creates it, StartDevice and StopDevice run
 * and join it, and CloseDevice deletes it. deviceLock_ guards the map and threadLock_ the sets of
 * open and running threads; the two are taken one after the other, not nested.
 */
#include "voice/devices/WASAPI_SubSystem.h"

#include <sys/utsname.h>

#include <bit>
#include <cstring>
#include <sstream>

#include "Filum/Util/Log.h"
#include "Filum/Util/StateDumper.h"
#include "voice/client/EventRecord.h"
#include "voice/common/Md5.h"
#include "voice/devices/HardwareIds.h"
#include "voice/devices/PulseAudioClient.h"
#include "voice/devices/PulseConnection.h"
#include "voice/devices/WASAPI_DeviceMonitor.h"
#include "voice/devices/WasapiThreads.h"

namespace OVCL {

using Filum::Util::INFO;
using Filum::Util::NOTICE;
using Filum::Util::WARNING;

namespace {

// Stands in when no logger was given, so callers can log without a null check. The static object
// lives until the program ends, so the pointer may be kept.
Filum::Util::LogFrontend* quiet() {
  static Filum::Util::NullLogFrontend none;
  return &none;
}

std::string property(pa_proplist* props, const char* key) {
  // A null list and a missing key both become an empty string; building a std::string from a null
  // pointer would be undefined.
  const char* value = props != nullptr ? pa_proplist_gets(props, key) : nullptr;
  return value != nullptr ? value : "";
}

// One template serves pa_sink_info and pa_source_info, whose fields used here have the same names.
// The strings are copied because the server's structure is valid only during the callback.
template <typename Info>
ServerEndpoint endpointOf(const Info& info, bool render) {
  ServerEndpoint e;
  e.name = info.name != nullptr ? info.name : "";
  e.description = info.description != nullptr ? info.description : e.name;
  e.render = render;
  e.format = {info.sample_spec.channels, info.sample_spec.rate, speakerMaskOf(info.channel_map)};
  e.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
  e.vendor_id = property(info.proplist, PA_PROP_DEVICE_VENDOR_ID);
  e.product_id = property(info.proplist, PA_PROP_DEVICE_PRODUCT_ID);
  e.form_factor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
  e.sysfs_path = property(info.proplist, "sysfs.path");
  return e;
}

// Passed as user data to the three queries of listServer. It carries the connection so that a
// callback, which gets just one pointer, can both store its result and signal.
struct ServerListing {
  explicit ServerListing(PulseConnection* c) : connection(c) {}
  PulseConnection* connection;
  std::string default_sink, default_source;
  std::vector<ServerEndpoint> sinks, sources;
  std::vector<std::pair<ServerEndpoint, bool>> candidates;  // sources, with "is a monitor"
};

// Lock held. False when the server could not be read.
bool listServer(ServerListing* listing) {
  PulseConnection& c = *listing->connection;
  if (!c.Ready()) return false;
  // The queries run one after the other, and "ok &&" skips the rest once one has failed. The
  // server information comes first and supplies the default names used by the filter below and by
  // EnumerateDevices.
  bool ok = c.Complete(pa_context_get_server_info(
      c.Context(),
      [](pa_context*, const pa_server_info* info, void* self) {
        auto* l = static_cast<ServerListing*>(self);
        if (info != nullptr) {
          l->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
          l->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
        }
        // Signalled for a null info too, so that a failed query also ends; the default names then
        // stay empty.
        l->connection->Signal();
      },
      listing));
  ok = ok && c.Complete(pa_context_get_sink_info_list(
                 c.Context(),
                 [](pa_context*, const pa_sink_info* info, int eol, void* self) {
                   auto* l = static_cast<ServerListing*>(self);
                   if (eol == 0 && info != nullptr) l->sinks.push_back(endpointOf(*info, true));
                   // PulseAudio calls back once per entry with eol 0 and once more with a non-zero
                   // eol at the end or on an error. Signalling on each entry would announce the
                   // list before it is complete.
                   if (eol != 0) l->connection->Signal();
                 },
                 listing));
  ok = ok && c.Complete(pa_context_get_source_info_list(
                 c.Context(),
                 [](pa_context*, const pa_source_info* info, int eol, void* self) {
                   auto* l = static_cast<ServerListing*>(self);
                   if (eol == 0 && info != nullptr)
                     l->candidates.emplace_back(endpointOf(*info, false), info->monitor_of_sink != PA_INVALID_INDEX);
                   if (eol != 0) l->connection->Signal();
                 },
                 listing));
  if (!ok) return false;
  // A sink's monitor is a microphone only while it is the default one.
  for (auto& [endpoint, monitor] : listing->candidates) {
    // With "mic", "a.monitor" and "b.monitor" on the server and "a.monitor" as the default source,
    // "mic" and "a.monitor" are kept and "b.monitor" is left out. The endpoint is moved, so
    // candidates must not be read after this loop.
    if (!monitor || endpoint.name == listing->default_source) listing->sources.push_back(std::move(endpoint));
  }
  return true;
}

std::string kernelVersion() {
  utsname names = {};
  if (::uname(&names) != 0) return {};
  int major = 0, minor = 0;
  // Both numbers must be read: "6.8.0-generic" gives "6.8", while a release that does not start
  // with two dotted numbers gives an empty string.
  if (std::sscanf(names.release, "%d.%d", &major, &minor) != 2) return {};
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

// The id depends only on the identifier, the direction and the server's name, so an endpoint keeps
// its id from one refresh to the next. refreshDevices relies on that to tell a changed device from
// a new one.
OVCL_DeviceId WASAPI_SubSystem::makeDeviceId(uint8_t identifier, bool render, const std::string& serverName) {
  OVCL_DeviceId id = {};
  const OVC::Md5::Result digest = OVC::Md5().Digest(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(serverName.data()), serverName.size()));
  id.bytes[0] = identifier;
  id.bytes[1] = 'W';
  id.bytes[2] = 'S';
  // Keeps a sink and a source of the same name apart, since their digests are equal.
  id.bytes[3] = render ? 1 : 0;
  // The digest fills bytes 4 to 19, so the id uses 20 bytes in all.
  std::memcpy(&id.bytes[4], digest.data(), 16);
  return id;
}

SubSystem::SSDevice WASAPI_SubSystem::makeDevice(uint8_t identifier, const ServerEndpoint& e, bool defaultEndpoint) {
  SSDevice d;
  const uint32_t direction = e.render ? OVCL_DIRECTION_OUTPUT : OVCL_DIRECTION_INPUT;
  d.ovcl_device.id = makeDeviceId(identifier, e.render, e.name);
  setDeviceName(d.ovcl_device, e.description, 254);
  d.ovcl_device.type = OVCL_DEVICE_TYPE_PHYSICAL;
  d.ovcl_device.direction = direction;
  // The server has one default per direction, so it is marked as the default for both audio and
  // communication. The direction value itself serves as the flag.
  if (defaultEndpoint) {
    d.ovcl_device.default_audio_device = direction;
    d.ovcl_device.default_communication_device = direction;
  }
  if (e.render) {
    d.ovcl_device.supported_formats = OVCL_OUTPUT_FORMAT_MONO;
    // Counts the distinct speaker positions, which can be fewer than the channels when positions
    // repeat or are not in the mask.
    const auto bits = static_cast<uint32_t>(std::popcount(e.format.channel_mask));
    const bool frontPair = (e.format.channel_mask & (kSpeakerFrontLeft | kSpeakerFrontRight)) ==
                           (kSpeakerFrontLeft | kSpeakerFrontRight);
    // Two channels qualify whatever their mask. More than two qualify when each has its own
    // position and the front pair is among them: six channels with six bits including front left
    // and right pass, six channels with five bits leave mono alone.
    if (e.format.channels == 2 || (e.format.channels > 2 && bits == e.format.channels && frontPair))
      d.ovcl_device.supported_formats |= OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE;
  }
  d.hardware_id.name = composeDeviceInterface(e.bus, e.vendor_id, e.product_id);
  uint16_t vendor = 0, product = 0, revision = 0;
  uint32_t type = 0;
  // When the composed name cannot be parsed, the numeric hardware fields keep their initial values
  // and just the name is set.
  if (parseHardwareId(d.hardware_id.name, &vendor, &product, &revision, &type)) {
    // A revision found in the name is kept; sysfs is searched only for a USB device whose name
    // gave zero.
    if (revision == 0 && type == static_cast<uint32_t>(HardwareType::USB))
      findRevisionBySysfs("/sys", e.sysfs_path, vendor, product, &revision);
    d.hardware_id.type = type;
    d.hardware_id.vendor = vendor;
    d.hardware_id.product = product;
    d.hardware_id.revision = revision;
  }
  // The form factor wins over the bus: a USB device marked "handset" is a handset. Without one of
  // these three words, a USB device counts as a headset and anything else as built-in.
  if (e.form_factor == "headset" || e.form_factor == "headphone")
    d.ovcl_device.physical_type = OVCL_DEVICE_PHYSICAL_TYPE_HEADSET;
  else if (e.form_factor == "handset")
    d.ovcl_device.physical_type = OVCL_DEVICE_PHYSICAL_TYPE_HANDSET;
  else
    d.ovcl_device.physical_type = d.hardware_id.type == static_cast<uint32_t>(HardwareType::USB)
                                      ? OVCL_DEVICE_PHYSICAL_TYPE_HEADSET
                                      : OVCL_DEVICE_PHYSICAL_TYPE_BUILTIN_IO;
  // Holds the one rate the server runs the endpoint at; the state dumps read element 0.
  d.supported_sample_rates = {e.format.sample_rate};
  return d;
}

WASAPI_SubSystem::WASAPI_SubSystem() : version_(kernelVersion()) {}

WASAPI_SubSystem::~WASAPI_SubSystem() {
  // The monitor thread calls refreshDevices on this object, so it must be joined before any member
  // is destroyed.
  Shutdown();
  Filum::Util::ScopedLock hold(&threadLock_);
  running_.clear();
  open_.clear();
}

int32_t WASAPI_SubSystem::Initialize(uint8_t identifier, uint32_t option, Filum::Util::LogFrontend* logger,
                                     const OwnerCallbacks* callbacks) {
  SubSystem::Initialize(identifier, option, logger, callbacks);
  Filum::Util::LogFrontend* log = logger_ != nullptr ? logger_ : quiet();
  // Both must exist for the call to be refused. Shutdown drops the monitor but keeps the
  // connection, so a later Initialize passes this test and builds both anew.
  if (enumerator_ && monitor_) {
    log->Log("CLWASS01", NOTICE, "WASAPI subsystem is already initialized");
    return AlreadyInitialized;
  }
  auto enumerator = std::make_unique<PulseConnection>("voice devices");
  if (enumerator->Loop() == nullptr) {
    log->Log("CLWASS02", WARNING, "Failed to create an instance of MMDeviceEnumerator (%s)",
             "hr = 0x80004005: no main loop");
    return COMError;
  }
  // An unreachable server leaves the list empty; the monitor keeps trying.
  enumerator->Connect();
  // A monitor's destructor unregisters through its raw connection pointer, so a monitor has to go
  // before the connection it was built on is replaced.
  monitor_.reset();
  enumerator_ = std::move(enumerator);
  // Subscribed before the first list: a device that comes between the two is an event the
  // monitor answers, never a change nobody reports.
  monitor_ = std::make_unique<WASAPI_DeviceMonitor>(enumerator_.get());
  monitor_->Subscribe();
  // Runs on the caller's thread before the monitor thread exists, so the two cannot refresh at
  // once. On the first call the old map is empty and each device found is reported as added.
  refreshDevices();
  monitor_->SetName("WASAPI device monitor");
  if (!monitor_->Start(this)) {
    log->Log("CLWASS03", WARNING, "Failed to start WASAPI device monitor");
    // The connection and the list just read stay in place. With no monitor, Initialize can be
    // called again.
    monitor_.reset();
    return ThreadStartError;
  }
  return NoError;
}

void WASAPI_SubSystem::Shutdown() {
  if (!monitor_) return;
  monitor_->RequestStop();
  // The join waits for a refresh in progress to finish, so Shutdown must not be called from a
  // device-change callback on the monitor thread. The list stays as the last refresh left it.
  monitor_->Join();
  monitor_.reset();
}

bool WASAPI_SubSystem::MonitorRunning() const { return monitor_ && monitor_->IsStarted(); }

void WASAPI_SubSystem::EnumerateDevices() {
  Filum::Util::LogFrontend* log = logger_ != nullptr ? logger_ : quiet();
  // Held during the server queries, so lookups wait for the complete new list. The order is
  // deviceLock_ first, then the connection's Locker; code that holds the Locker must not call in
  // here, which is why the monitor closes its Locker scope before refreshing.
  Filum::Util::ScopedLock hold(&deviceLock_);
  // Cleared before anything can fail: an unreadable server leaves an empty map, which
  // refreshDevices turns into a removal for each device it had before.
  endpoints_.clear();
  if (!enumerator_) {
    log->Log("CLWASS24", WARNING, "Internal error. Enumerator is NULL");
    return;
  }
  ServerListing listing(enumerator_.get());
  {
    PulseConnection::Locker loop(*enumerator_);
    if (!listServer(&listing)) {
      log->Log("CLWASS29", NOTICE, "Failed to enumerate audio endpoints, COM error (%s)",
               pa_strerror(enumerator_->LastError()));
      return;
    }
  }
  auto add = [&](const ServerEndpoint& e, const std::string& defaultName) {
    // An endpoint without channels or a rate has no usable format and is not listed.
    if (e.format.channels == 0 || e.format.sample_rate == 0) return;
    SSDevice device = makeDevice(identifier_, e, e.name == defaultName);
    // Copied out first because the next statement moves the device away. Should two endpoints give
    // the same id, emplace keeps the first.
    const OVCL_DeviceId id = device.ovcl_device.id;
    endpoints_.emplace(id, EndpointEntry{e.format, e.name, std::make_shared<SSDevice>(std::move(device))});
  };
  for (const auto& e : listing.sources) add(e, listing.default_source);
  for (const auto& e : listing.sinks) add(e, listing.default_sink);
}

// Compares the map before and after a new listing. From {A, B} to {B with a new name, C}, B is
// reported as changed, C as added and A as removed.
void WASAPI_SubSystem::refreshDevices() {
  std::map<OVCL_DeviceId, EndpointEntry> old;
  {
    Filum::Util::ScopedLock hold(&deviceLock_);
    // The copy shares the device records. EnumerateDevices makes new records instead of editing
    // these, so the old values stay intact for the comparison.
    old = endpoints_;
  }
  EnumerateDevices();
  std::vector<std::tuple<int32_t, OVCL_DeviceId, int32_t>> changes;
  {
    Filum::Util::ScopedLock hold(&deviceLock_);
    for (const auto& [id, entry] : endpoints_) {
      const auto was = old.find(id);
      const auto direction = static_cast<int32_t>(entry.device->ovcl_device.direction);
      if (was == old.end()) {
        changes.emplace_back(OVCL_DEVICE_CHANGE_ADDED, id, direction);
        continue;
      }
      // Compares the ovcl_device part, which includes the default flags. When the default moves
      // from one sink to another, both are reported as changed.
      if (was->second.device->ovcl_device != entry.device->ovcl_device)
        changes.emplace_back(OVCL_DEVICE_CHANGE_PROPERTIES, id, direction);
      // Each match is taken out, so what remains in old after the loop is exactly what has
      // disappeared.
      old.erase(was);
    }
  }
  for (const auto& [id, entry] : old)
    changes.emplace_back(OVCL_DEVICE_CHANGE_REMOVED, id, static_cast<int32_t>(entry.device->ovcl_device.direction));
  // Reported after deviceLock_ is released, so a receiver that asks for the device list in
  // response does not meet a lock held by this same thread.
  for (const auto& [kind, id, direction] : changes) ReportDeviceChange(kind, id, direction);
}

int32_t WASAPI_SubSystem::GetDeviceList(SSDevice* devices, uint32_t* count) {
  if (count == nullptr) return UnknownDevice;
  Filum::Util::ScopedLock hold(&deviceLock_);
  return copyDeviceList(endpoints_, devices, count, [](const EndpointEntry& e) { return *e.device; });
}

int32_t WASAPI_SubSystem::GetDevice(const OVCL_DeviceId* id, SSDevice& out) {
  {
    Filum::Util::ScopedLock hold(&deviceLock_);
    // A null id takes the same path as an unknown one. out is left untouched when nothing is
    // found.
    const auto it = id != nullptr ? endpoints_.find(*id) : endpoints_.end();
    if (it != endpoints_.end()) {
      out = *it->second.device;
      return NoError;
    }
  }
  (logger_ != nullptr ? logger_ : quiet())
      ->Log("CLWASS04", NOTICE, "Device with GUID (%s) is not found",
            id != nullptr ? deviceIdToString(*id).c_str() : "null");
  return UnknownDevice;
}

bool WASAPI_SubSystem::HasDevice(const OVCL_DeviceId* id) {
  Filum::Util::ScopedLock hold(&deviceLock_);
  // The answer holds just for the moment of the call: a refresh on the monitor thread may change
  // the map as soon as the lock is released.
  return id != nullptr && endpoints_.count(*id) != 0;
}

// Copies the entry out so that callers can work without the lock. The copied shared pointer keeps
// the device record alive even if a refresh drops the endpoint meanwhile.
int32_t WASAPI_SubSystem::findDeviceEntry(const OVCL_DeviceId* id, EndpointEntry* out) {
  Filum::Util::ScopedLock hold(&deviceLock_);
  const auto it = id != nullptr ? endpoints_.find(*id) : endpoints_.end();
  if (it == endpoints_.end()) return UnknownDevice;
  *out = it->second;
  return NoError;
}

int32_t WASAPI_SubSystem::GetInputNativeDeviceInfo(const OVCL_DeviceId* id, DeviceParams, NativeDeviceInfo* out) {
  EndpointEntry entry;
  if (out == nullptr || findDeviceEntry(id, &entry) != NoError) {
    (logger_ != nullptr ? logger_ : quiet())
        ->Log("CLWASS42", NOTICE, "Failed to find device (%s) when getting native device info",
              id != nullptr ? deviceIdToString(*id).c_str() : "null");
    return UnknownDevice;
  }
  // Zeroing the buffer and copying at most one byte less than its size keeps the result
  // terminated; a longer server name is cut.
  std::memset(out->native_id, 0, sizeof out->native_id);
  std::strncpy(out->native_id, entry.endpoint_id.c_str(), sizeof out->native_id - 1);
  const uint32_t type = entry.device->hardware_id.type;
  out->hardware_type = type == static_cast<uint32_t>(HardwareType::PCI)   ? 1
                       : type == static_cast<uint32_t>(HardwareType::USB) ? 2
                                                                          : 0;
  out->product = static_cast<uint16_t>(entry.device->hardware_id.product);
  out->vendor = static_cast<uint16_t>(entry.device->hardware_id.vendor);
  out->revision = static_cast<uint16_t>(entry.device->hardware_id.revision);
  return NoError;
}

int32_t WASAPI_SubSystem::GetOutputNativeDeviceInfo(const OVCL_DeviceId* id, DeviceParams params,
                                                    NativeDeviceInfo* out) {
  // Inputs and outputs share one map and the lookup does not test the direction, so the same code
  // answers for both.
  return GetInputNativeDeviceInfo(id, params, out);
}

int32_t WASAPI_SubSystem::OpenInputDevice(const OVCL_DeviceId* id, DeviceParams params,
                                          const StreamCallbacks* callbacks, DeviceHandle* handle) {
  return Open(true, id, params, callbacks, handle);
}

int32_t WASAPI_SubSystem::OpenOutputDevice(const OVCL_DeviceId* id, DeviceParams params,
                                           const StreamCallbacks* callbacks, DeviceHandle* handle) {
  return Open(false, id, params, callbacks, handle);
}

int32_t WASAPI_SubSystem::Open(bool input, const OVCL_DeviceId* id, DeviceParams params,
                               const StreamCallbacks* callbacks, DeviceHandle* handle) {
  Filum::Util::LogFrontend* log = logger_ != nullptr ? logger_ : quiet();
  const std::string idText = id != nullptr ? deviceIdToString(*id) : "null";
  const char* word = input ? "input" : "output";
  log->Log(input ? "CLWASS05" : "CLWASS06", INFO, "Opening %s device with GUID (%s)", word, idText.c_str());
  EndpointEntry entry;
  if (findDeviceEntry(id, &entry) != NoError) {
    log->Log(input ? "CLWASS07" : "CLWASS08", NOTICE, "Failed to open %s device with GUID (%s), device not found (%d)",
             word, idText.c_str(), static_cast<int>(UnknownDevice));
    return UnknownDevice;
  }
  // The id exists but belongs to the other direction, for example a sink passed to
  // OpenInputDevice. The caller gets the same result as for an unknown id; the log tells them
  // apart by the final 0.
  if ((entry.device->ovcl_device.direction & (input ? OVCL_DIRECTION_INPUT : OVCL_DIRECTION_OUTPUT)) == 0) {
    log->Log(input ? "CLWASS07" : "CLWASS08", NOTICE, "Failed to open %s device with GUID (%s), device not found (%d)",
             word, idText.c_str(), 0);
    return UnknownDevice;
  }
  // Tested after the lookup, so an unknown id gives UnknownDevice even when these pointers are
  // null.
  if (handle == nullptr || callbacks == nullptr) return DeviceFailed;
  int error = 0;
  std::unique_ptr<PulseAudioClient> client = PulseAudioClient::Open(entry.endpoint_id, input, &error);
  if (!client) {
    // pa_strerror takes the positive code, hence the sign change.
    log->Log(input ? "CLWASS09" : "CLWASS10", NOTICE, "Failed to open %s device with GUID (%s), COM error (%s)", word,
             idText.c_str(), pa_strerror(-error));
    return DeviceFailed;
  }
  std::unique_ptr<WASAPI_IOThread> thread;
  if (input) {
    // The client is handed to the thread object, and the unique_ptr owns that object until release
    // below, so the early return after Prepare needs no clean-up of its own.
    auto t = std::make_unique<WASAPI_InputThread>(std::move(client), log);
    t->SetAudioCallback(callbacks->input_data);
    thread = std::move(t);
  } else {
    auto t = std::make_unique<WASAPI_OutputThread>(std::move(client), log);
    t->SetAudioCallback(callbacks->output_data);
    thread = std::move(t);
  }
  // Two contexts are in play: audio and error callbacks come from whoever opens the device, while
  // log and volume reports go to the owner given to Initialize. They are set before Prepare, and
  // so before the thread can start.
  thread->SetErrorCallback(callbacks->device_error, callbacks->context);
  thread->SetReportCallback(callbacks_.log, callbacks_.context);
  thread->SetVolumeCallback(callbacks_.volume_change, callbacks_.context);
  thread->SetName(entry.device->ovcl_device.name);
  if (!thread->Prepare(params)) {
    log->Log("CLWASS25", NOTICE, "Failed to open %s device (%s)", word, thread->GetName().c_str());
    return DeviceFailed;
  }
  // From here the raw pointer in open_ stands for ownership, and CloseDevice is what deletes it.
  // The handle is written only after the insert, so a caller who has it can start the device at
  // once.
  WASAPI_IOThread* raw = thread.release();
  {
    Filum::Util::ScopedLock hold(&threadLock_);
    open_.insert(raw);
  }
  *handle = raw;
  log->Log(input ? "CLWASS11" : "CLWASS12", INFO, "Opened %s device (%s) with GUID (%s) creating handle (%p)", word,
           raw->GetName().c_str(), idText.c_str(), static_cast<void*>(raw));
  return NoError;
}

int32_t WASAPI_SubSystem::StartDevice(DeviceHandle handle) {
  Filum::Util::LogFrontend* log = logger_ != nullptr ? logger_ : quiet();
  log->Log("CLWASS16", INFO, "Starting device with handle (%p)", handle);
  Filum::Util::ScopedLock hold(&threadLock_);
  auto* thread = static_cast<WASAPI_IOThread*>(handle);
  // The handle is compared with the set before it is dereferenced, so a value that is not in open_
  // is refused without being touched.
  if (open_.count(thread) == 0) {
    log->Log("CLWASS17", NOTICE, "Internal Error. Failed to start device because of invalid handle (%p)", handle);
    return UnknownDevice;
  }
  // A device that is already running gives ThreadStartError, and the short circuit keeps Start
  // from being called on it twice.
  if (running_.count(thread) != 0 || !thread->Start(nullptr)) {
    log->Log("CLWASS18", NOTICE, "Failed to start device with handle (%p)", handle);
    return ThreadStartError;
  }
  running_.insert(thread);
  log->Log("CLWASS19", INFO, "Started device with handle (%p)", handle);
  return NoError;
}

int32_t WASAPI_SubSystem::StopDevice(DeviceHandle handle) {
  Filum::Util::LogFrontend* log = logger_ != nullptr ? logger_ : quiet();
  log->Log("CLWASS20", INFO, "Stopping device with handle (%p)", handle);
  auto* thread = static_cast<WASAPI_IOThread*>(handle);
  {
    Filum::Util::ScopedLock hold(&threadLock_);
    // running_ records a successful StartDevice, not a live thread: one that has ended by itself
    // stays in the set until StopDevice or CloseDevice takes it out.
    if (running_.count(thread) == 0) {
      log->Log("CLWASS21", WARNING, "Internal Error. Failed to stop device because of invalid handle (%p)", handle);
      return UnknownDevice;
    }
  }
  // Stopping and joining happen outside threadLock_, so state dumps and calls for other devices
  // are not held up while the stream winds down. The entry stays in running_ until the join is
  // over, so a StartDevice in between is refused.
  thread->RequestStop();
  thread->Join();
  {
    Filum::Util::ScopedLock hold(&threadLock_);
    running_.erase(thread);
  }
  log->Log("CLWASS22", INFO, "Stopped device with handle (%p)", handle);
  return NoError;
}

int32_t WASAPI_SubSystem::CloseDevice(DeviceHandle handle) {
  Filum::Util::LogFrontend* log = logger_ != nullptr ? logger_ : quiet();
  Filum::Util::ScopedLock hold(&threadLock_);
  log->Log("CLWASS13", INFO, "Closing device with handle (%p)", handle);
  auto* thread = static_cast<WASAPI_IOThread*>(handle);
  if (open_.count(thread) == 0) {
    log->Log("CLWASS14", NOTICE, "Internal Error. Failed to close device because of invalid handle (%p)", handle);
    return UnknownDevice;
  }
  if (running_.count(thread) != 0) {
    // Here the join happens with threadLock_ held, unlike in StopDevice. A callback running on the
    // I/O thread must therefore not call anything that takes this lock, or both threads would wait
    // forever.
    thread->RequestStop();
    thread->Join();
    running_.erase(thread);
  }
  open_.erase(thread);
  // Read after the join, when the count is final, and before the delete. It keeps the closed
  // device's glitches in the total of UnderrunCount.
  closedUnderruns_ += thread->GlitchCount();
  log->Log("CLWASS15", INFO, "Closed device with handle (%p)", handle);
  delete thread;
  return NoError;
}

uint32_t WASAPI_SubSystem::UnderrunCount() {
  Filum::Util::ScopedLock hold(&threadLock_);
  // Closed devices with 3 glitches in all and one open device with 2 give 5, so closing a device
  // does not lower the total.
  uint32_t count = closedUnderruns_;
  for (auto* t : open_) count += t->GlitchCount();
  return count;
}

std::string WASAPI_SubSystem::StateText() {
  std::ostringstream out;
  // Zeroed so that a failing uname prints empty fields instead of stray memory.
  utsname names = {};
  ::uname(&names);
  out << "System Information:\n\t" << names.sysname << " " << names.release << " " << names.machine << "\n";
  out << "WASAPI_SubSystem state\nAvailable devices:\n";
  {
    Filum::Util::ScopedLock hold(&deviceLock_);
    for (const auto& [id, entry] : endpoints_) {
      out << "\tWASAPI endpoint ID: " << entry.endpoint_id << "\n\t\tdevice : ";
      printDeviceInfo(out, entry.device->ovcl_device);
      out << "\n\t\tsample rate: "
          << (entry.device->supported_sample_rates.empty() ? 0 : entry.device->supported_sample_rates[0])
          << "\n\t\tchannels: " << printSpeakerMask(entry.mix_format.channel_mask) << "\n\n";
    }
    if (endpoints_.empty()) out << "\tNo devices found\n";
  }
  out << "Device monitor: " << (MonitorRunning() ? "is running" : "is not running") << "\n";
  Filum::Util::ScopedLock hold(&threadLock_);
  // Reads running_, so it may be used only while threadLock_ is held, as it is from here to the
  // return.
  auto line = [&](WASAPI_IOThread* t) {
    out << "\t" << t->GetName() << " (id " << t->ThreadId() << ")"
        << (running_.count(t) != 0 ? " is running," : " is not running,") << "\n";
  };
  out << "Opened threads:\n";
  for (auto* t : open_) line(t);
  if (open_.empty()) out << "\tNo I/O threads are open\n";
  out << "Running threads:\n";
  // A running thread was also printed under the opened ones, since StartDevice accepts only
  // handles in open_. This second entry adds the stream's figures.
  for (auto* t : running_) {
    line(t);
    out << "\t\tchannels (" << t->DeviceFormat().channels << "), sample rate (" << t->DeviceFormat().sample_rate
        << "), buffer size (" << t->BufferSize() << " frames) , stream latency (" << t->StreamLatencyMs()
        << " ms), glitches (" << t->GlitchCount() << ")\n";
  }
  if (running_.empty()) out << "\tNo I/O threads are running\n";
  return out.str();
}

std::string WASAPI_SubSystem::SpDumpsText() {
  std::ostringstream out;
  Filum::Util::ScopedLock hold(&deviceLock_);
  for (const auto& [id, entry] : endpoints_) {
    const SSDevice& device = *entry.device;
    out << (device.supported_sample_rates.empty()
                ? EventRecord::DeviceField("Device", device.ovcl_device)
                : EventRecord::DeviceField("Device", device.ovcl_device, device.supported_sample_rates[0]))
        << "\n";
  }
  return out.str();
}

void WASAPI_SubSystem::StateDump(const std::string& description, Filum::Util::StateDumper* dumper) {
  if (dumper == nullptr) return;
  Filum::Util::StateDumpFile* spdumps = dumper->Open(Filum::Util::StateDumpFile::kText, "spdumps", "");
  // A first file that cannot be opened does not prevent the second. Each file that was opened is
  // given back through Close.
  if (spdumps != nullptr) {
    *spdumps->stream << SpDumpsText();
    dumper->Close(spdumps);
  }
  Filum::Util::StateDumpFile* file = dumper->Open(Filum::Util::StateDumpFile::kText, "wasapi.txt", description);
  if (file == nullptr) return;
  *file->stream << StateText();
  dumper->Close(file);
}

}  // namespace OVCL
