#include "platform/desktop.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/detached.h"
#include "platform/user_env.h"

namespace fernhold::platform {
namespace {

std::atomic<Opener> opener_override{nullptr};
std::atomic<Revealer> revealer_override{nullptr};

// How long the file manager may take to answer (it may be started for the
// call) before the folder is opened instead.
constexpr int kShowItemsTimeoutMs = 3000;

constexpr char kOpener[] = "xdg-open";

// The opener's absolute path, looked up through PATH.
util::Result<std::string> find_opener() {
  std::string path = system_env()->var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + kOpener;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return util::fail(util::Error("xdg-open is not installed"));
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Asks the session's file manager to show the item; false when there is no
// session bus or no file manager on it answers.
bool show_items(const std::filesystem::path& item) {
  // Without a session bus address GLib would try to launch a bus of its
  // own for the call; there is no file manager to ask then anyway.
  if (!system_env()->var("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!bus) return false;
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(item.c_str(), nullptr, nullptr),
                                                g_free);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &raw);
  error.reset(raw);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

util::Result<void> open_with_default(const std::string& target) {
  if (Opener o = opener_override.load()) return o(target);
  auto opener = find_opener();
  if (!opener) return util::fail(std::move(opener.error()));
  return start_detached({*opener, target});
}

Opener set_opener(Opener opener) {
  return opener_override.exchange(opener);
}

util::Result<void> reveal_in_file_manager(const std::filesystem::path& item) {
  if (Revealer r = revealer_override.load()) return r(item);
  if (show_items(item)) return {};
  return open_with_default(item.parent_path().string());
}

Revealer set_revealer(Revealer revealer) {
  return revealer_override.exchange(revealer);
}

}  // namespace fernhold::platform
