#include "engine/realtime_kit.h"

#include <gio/gio.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/realtime_scheduler.h"

namespace bridge {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";
// What the service grants by default, for a service that does not say.
constexpr int64_t kDefaultRtTimeUsec = 200000;

// One exchange with the bus on a main context of its own, so the calls wait
// for nothing but their own answers and never run the application's loop. A
// timer cancels whatever is under way once the deadline passes.
class Exchange {
 public:
  explicit Exchange(int timeoutMs)
      : context_(g_main_context_new()), cancel_(g_cancellable_new()), timer_(g_timeout_source_new(timeoutMs)) {
    g_main_context_push_thread_default(context_);
    g_source_set_callback(
        timer_,
        [](gpointer cancel) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(cancel));
          return G_SOURCE_REMOVE;
        },
        cancel_, nullptr);
    g_source_attach(timer_, context_);
  }

  ~Exchange() {
    if (bus_) {
      // Closed without waiting for the flush; nothing is left to send.
      g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_object_unref(cancel_);
    // Callbacks already queued for this context are run, so none is left
    // pointing at this frame.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // False with `why` set when the bus cannot be reached.
  bool connect(std::string& why) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel_, &error);
    if (address == nullptr) return failed("no system bus", error, why);
    g_dbus_connection_new_for_address(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, keep, this);
    g_free(address);
    GAsyncResult* result = await();
    bus_ = g_dbus_connection_new_for_address_finish(result, &error);
    g_object_unref(result);
    if (bus_ == nullptr) return failed("no system bus", error, why);
    return true;
  }

  // The service's reply to `method` (null with `why` set when there is none).
  // The caller unrefs it.
  GVariant* call(const char* interface, const char* method, GVariant* arguments, const GVariantType* replyType,
                 std::string& why) {
    g_dbus_connection_call(bus_, kService, kObject, interface, method, arguments, replyType,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancel_, keep, this);
    GAsyncResult* result = await();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus_, result, &error);
    g_object_unref(result);
    if (reply == nullptr) failed(nullptr, error, why);
    return reply;
  }

  // A property of the service, as a 64-bit integer; false when unreadable.
  bool property(const char* name, int64_t& value, std::string& why) {
    GVariant* reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kInterface, name),
                           G_VARIANT_TYPE("(v)"), why);
    if (reply == nullptr) return false;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    bool ok = true;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32))
      value = g_variant_get_int32(inner);
    else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT64))
      value = g_variant_get_int64(inner);
    else
      ok = false;
    if (!ok) why = std::string("its property ") + name + " is not an integer";
    g_variant_unref(inner);
    g_variant_unref(reply);
    return ok;
  }

 private:
  static void keep(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<Exchange*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  // Every asynchronous call ends in `keep`, cancelled or not.
  GAsyncResult* await() {
    while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
    return std::exchange(result_, nullptr);
  }

  bool failed(const char* what, GError* error, std::string& why) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr && g_dbus_error_is_remote_error(error)) {
      g_dbus_error_strip_remote_error(error);
      message = error->message;
    }
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) message = "no answer in time";
    const bool absent = error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    if (what != nullptr)
      why = std::string(what) + " (" + message + ")";
    else if (absent)
      why = "RealtimeKit is not running (" + message + ")";
    else
      why = "RealtimeKit refused (" + message + ")";
    if (error != nullptr) g_error_free(error);
    return false;
  }

  GMainContext* context_;
  GCancellable* cancel_;
  GSource* timer_;
  GDBusConnection* bus_ = nullptr;
  GAsyncResult* result_ = nullptr;
};

// The service refuses a process whose threads could run at real-time priority
// without ever blocking: the hard RLIMIT_RTTIME must be within its maximum.
bool limitRtTime(int64_t maxUsec, std::string& why) {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
    why = std::string("RLIMIT_RTTIME unreadable (") + std::strerror(errno) + ")";
    return false;
  }
  const auto max = static_cast<rlim_t>(maxUsec);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= max && limit.rlim_cur <= limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max = max;
  if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
    why = std::string("RLIMIT_RTTIME could not be set (") + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace

RealtimeKitAnswer askRealtimeKit(pid_t thread, int priority, bool carrier, int timeoutMs) {
  RealtimeKitAnswer answer;
  Exchange bus(timeoutMs);
  if (!bus.connect(answer.why)) return answer;
  int64_t maxPriority = 0;
  int64_t rtTimeUsec = kDefaultRtTimeUsec;
  if (!bus.property("MaxRealtimePriority", maxPriority, answer.why)) return answer;
  std::string ignored;
  if (!bus.property("RTTimeUSecMax", rtTimeUsec, ignored) || rtTimeUsec <= 0) rtTimeUsec = kDefaultRtTimeUsec;
  if (maxPriority < 1) {
    answer.why = "RealtimeKit grants no real-time priority (its maximum is " + std::to_string(maxPriority) + ")";
    return answer;
  }
  const int cap = static_cast<int>(std::min<int64_t>(maxPriority, 99));
  answer.priority = carrier ? carrierPriorityUnder(priority, cap) : std::min(priority, cap);
  if (!limitRtTime(rtTimeUsec, answer.why)) return answer;
  GVariant* reply = bus.call(kInterface, "MakeThreadRealtime",
                             g_variant_new("(tu)", static_cast<guint64>(thread), static_cast<guint32>(answer.priority)),
                             nullptr, answer.why);
  if (reply == nullptr) return answer;
  g_variant_unref(reply);
  answer.granted = true;
  return answer;
}

}  // namespace bridge
