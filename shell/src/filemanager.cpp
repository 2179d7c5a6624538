#include "filemanager.h"

#include <gio/gio.h>

namespace quorvel::shell::filemanager {

namespace {

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::optional<std::string> show_items(const std::vector<std::filesystem::path>& items) {
  GError* error = nullptr;
  GPtrArray* uris = g_ptr_array_new_with_free_func(g_free);
  for (const auto& item : items) {
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
    if (!uri) {
      g_ptr_array_unref(uris);
      return take_message(error);
    }
    g_ptr_array_add(uris, uri);
  }
  g_ptr_array_add(uris, nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_ptr_array_unref(uris);
    return take_message(error);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", reinterpret_cast<gchar**>(uris->pdata), ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_ptr_array_unref(uris);
  g_object_unref(bus);
  if (!reply) return take_message(error);
  g_variant_unref(reply);
  return std::nullopt;
}

}  // namespace quorvel::shell::filemanager
