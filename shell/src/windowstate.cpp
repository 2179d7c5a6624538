/*
 * Converts window geometry to and from a JSON object keyed by window label, and reads and writes
 * it as a file. Reading is lenient entry by entry, so one bad window does not cost the others
 * their saved state.
 */
#include "windowstate.h"

#include "core/atomicio.h"

namespace quorvel::shell::windowstate {

using core::Json;

std::optional<std::filesystem::path> store_path(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::nullopt;
  return *dir / ".window-state.json";
}

Json to_json(const Store& store) {
  Json j = Json::object();
  for (const auto& [label, g] : store)
    j[label] = Json{{"width", g.width}, {"height", g.height}, {"x", g.x}, {"y", g.y},
                    {"maximized", g.maximized}, {"fullscreen", g.fullscreen}};
  return j;
}

Store from_json(const Json& j) {
  Store store;
  if (!j.is_object()) return store;
  for (const auto& [label, v] : j.items()) {
    if (!v.is_object()) continue;
    auto integer = [&](const char* key) -> std::optional<int> {
      auto it = v.find(key);
      if (it == v.end() || !it->is_number_integer()) return std::nullopt;
      long long n = it->get<long long>();
      // The bound also keeps the value within int for the cast below.
      if (n < -100000 || n > 100000) return std::nullopt;
      return static_cast<int>(n);
    };
    auto w = integer("width"), h = integer("height"), x = integer("x"), y = integer("y");
    // Positions may be negative, but sizes must be positive; one missing or fractional number
    // drops the whole entry.
    if (!w || !h || !x || !y || *w <= 0 || *h <= 0) continue;
    store[label] = Geometry{*w, *h, *x, *y, core::json_bool(v, "maximized"), core::json_bool(v, "fullscreen")};
  }
  return store;
}

Store read_store(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto text = atomicio::try_read_file(*path);
  if (!text) return {};
  auto j = core::try_parse_json(*text);
  return j ? from_json(*j) : Store{};
}

bool write_store(const std::filesystem::path& path, const Store& store) {
  try {
    std::error_code ec;
    // The error code is ignored: if the folder is still missing, the write is what decides the
    // result.
    std::filesystem::create_directories(path.parent_path(), ec);
    atomicio::write_json(path, to_json(store));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quorvel::shell::windowstate
