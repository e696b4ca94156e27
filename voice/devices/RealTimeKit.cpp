/*
 * Gets the calling thread real-time scheduling by way of a D-Bus service, over a system bus
 * connection opened for the one request. The order matters: the service's limits are read first,
 * the process's RLIMIT_RTTIME is brought within them, and only then is the grant asked for. A step
 * that fails ends the attempt with false, but a limit already lowered stays lowered.
 */
#include "voice/devices/RealTimeKit.h"

#include <dbus/dbus.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace OVCL {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// Bounds each call; the three calls of one request can together hold the calling thread for about
// 1.5 s.
constexpr int kReplyWaitMs = 500;

// A private connection has to be closed before its last reference goes; unref alone is not enough.
struct ConnectionCloser {
  void operator()(DBusConnection* bus) const {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// The request stays the caller's. An error reply or a timeout comes back as null, so callers test
// the result before reading it.
Message call(DBusConnection* bus, DBusMessage* request) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, request, kReplyWaitMs, &error);
  dbus_error_free(&error);
  return Message(reply);
}

// One integer property of the service; false when it does not answer one.
bool readProperty(DBusConnection* bus, const char* name, std::int64_t& value) {
  Message request(dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get"));
  if (!request) return false;
  const char* iface = kService;
  dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  Message reply = call(bus, request.get());
  DBusMessageIter top, variant;
  if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN ||
      !dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT)
    return false;
  dbus_message_iter_recurse(&top, &variant);
  // Both integer widths are taken; for another type value is left as it was.
  switch (dbus_message_iter_get_arg_type(&variant)) {
    case DBUS_TYPE_INT32: {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(&variant, &v);
      value = v;
      return true;
    }
    case DBUS_TYPE_INT64: {
      dbus_int64_t v = 0;
      dbus_message_iter_get_basic(&variant, &v);
      value = v;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool AskRealTimeKit(int priority) {
  DBusError error;
  dbus_error_init(&error);
  Connection bus(dbus_bus_get_private(DBUS_BUS_SYSTEM, &error));
  dbus_error_free(&error);
  if (!bus) return false;
  // By default libdbus ends the whole process when a bus connection drops.
  dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);

  std::int64_t ceiling = 0, rttimeMax = 0;
  if (!readProperty(bus.get(), "MaxRealtimePriority", ceiling) || !readProperty(bus.get(), "RTTimeUSecMax", rttimeMax) ||
      ceiling < 1 || rttimeMax < 1)
    return false;
  // The service grants only to a process that bounds its real-time threads' CPU time.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  // With a service maximum of 200000, an unlimited process gets 200000 for both limits, while a
  // hard limit of 150000 is kept. An unprivileged process cannot raise its hard limit again.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(rttimeMax)) {
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(rttimeMax);
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  }

  Message request(dbus_message_new_method_call(kService, kPath, kService, "MakeThreadRealtime"));
  if (!request) return false;
  // The kernel's thread id, which the service can use; a pthread_t means nothing outside this
  // process.
  dbus_uint64_t thread = static_cast<dbus_uint64_t>(::syscall(SYS_gettid));
  // The ceiling was checked to be at least 1, as clamp needs its bounds in order. Asking for 98
  // under a ceiling of 20 gives 20.
  dbus_uint32_t granted = static_cast<dbus_uint32_t>(std::clamp<std::int64_t>(priority, 1, ceiling));
  dbus_message_append_args(request.get(), DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &granted, DBUS_TYPE_INVALID);
  Message reply = call(bus.get(), request.get());
  return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

}  // namespace OVCL
