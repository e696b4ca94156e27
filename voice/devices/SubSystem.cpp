/*
 * Holds the base behaviour of a device source: it keeps what Initialize is handed, turns error
 * codes into text, and refuses opens and native descriptions with NotSupported. Subclasses
 * override the calls they can serve.
 */
#include "voice/devices/SubSystem.h"

namespace OVCL {

const char* SubSystem::errorToString(int32_t error) {
  // Indexed by the Error value, so the order must follow the enum: 8 gives MoreData, while -1 and
  // 16 fall outside the 16 entries and give Unknown.
  static const char* const kTexts[] = {"NoError",
                                       "NotSupported",
                                       "DynamicLibraryLoadError",
                                       "NotInitialized",
                                       "AlreadyInitialized",
                                       "ThreadStartError",
                                       "DeviceFailed",
                                       "UnknownDevice",
                                       "MoreData",
                                       "InsufficientResources",
                                       "InsufficientPermissions",
                                       "IOError",
                                       "AudioUnavailable",
                                       "COMError",
                                       "OptionsRequired",
                                       "Unknown"};
  if (error < 0 || error >= static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0])) return "Unknown";
  return kTexts[error];
}

int32_t SubSystem::Initialize(uint8_t identifier, uint32_t, Filum::Util::LogFrontend* logger,
                              const OwnerCallbacks* callbacks) {
  identifier_ = identifier;
  logger_ = logger;
  // Copied, so the caller's struct need not outlive the call, though what its context points to
  // must. A null pointer leaves empty callbacks, which Log and ReportDeviceChange skip.
  callbacks_ = callbacks != nullptr ? *callbacks : OwnerCallbacks{};
  return NoError;
}

// This and the refusals below write nothing through their out pointers, so a handle or description
// has no meaning after NotSupported.
int32_t SubSystem::OpenDualDevice(const OVCL_DeviceId*, DeviceParams, const OVCL_DeviceId*, DeviceParams,
                                  const StreamCallbacks*, DeviceHandle*) {
  return NotSupported;
}
int32_t SubSystem::OpenInputDevice(const OVCL_DeviceId*, DeviceParams, const StreamCallbacks*,
                                   DeviceHandle*) {
  return NotSupported;
}
int32_t SubSystem::OpenOutputDevice(const OVCL_DeviceId*, DeviceParams, const StreamCallbacks*,
                                    DeviceHandle*) {
  return NotSupported;
}
int32_t SubSystem::GetDualNativeDeviceInfo(const OVCL_DeviceId*, DeviceParams, DeviceParams,
                                           NativeDeviceInfo*) {
  return NotSupported;
}
int32_t SubSystem::GetInputNativeDeviceInfo(const OVCL_DeviceId*, DeviceParams, NativeDeviceInfo*) {
  return NotSupported;
}
int32_t SubSystem::GetOutputNativeDeviceInfo(const OVCL_DeviceId*, DeviceParams, NativeDeviceInfo*) {
  return NotSupported;
}

}  // namespace OVCL
