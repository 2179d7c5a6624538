#include "filedrop.h"

#include "core/strutil.h"

#include <atomic>
#include <filesystem>
#include <system_error>

namespace quorvel::shell::filedrop {

using core::Json;
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_bridge{false};

// The last component of a canonical path, or the whole path when it has
// none (the root).
std::string name_of(const fs::path& p) {
  std::string name = p.filename().string();
  return core::decode_utf8_lossy(name.empty() ? p.string() : name);
}

struct Candidate {
  fs::path path;
  bool file = false;
  bool directory = false;
};

}  // namespace

std::optional<std::string> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (!core::is_utf8(ext)) return std::nullopt;
  return ext;
}

std::optional<Json> classify_drop(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  std::vector<Candidate> candidates;
  for (const std::string& raw : paths) {
    fs::path p(raw);
    if (!p.is_absolute()) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    if (ec || !core::is_utf8(canonical.string())) continue;
    Candidate c{canonical};
    // A metadata read that fails leaves the candidate to none of the passes.
    fs::file_status st = fs::status(canonical, ec);
    if (!ec) {
      c.file = fs::is_regular_file(st);
      c.directory = fs::is_directory(st);
    }
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return std::nullopt;
  const uint64_t ignored = paths.size() - 1;
  auto script = [&](const char* kind, const Candidate& c) {
    return Json{{"kind", kind},
                {"folder", c.path.parent_path().string()},
                {"script", c.path.string()},
                {"name", name_of(c.path)},
                {"ignored", ignored}};
  };
  for (const Candidate& c : candidates) {
    auto ext = extension_of(c.path.filename().string());
    if (c.file && ext && core::to_lower_ascii(*ext) == "py") return script("script", c);
  }
  for (const Candidate& c : candidates) {
    auto ext = extension_of(c.path.filename().string());
    if (c.file && ext && (*ext == "R" || *ext == "r" || *ext == "m")) return script("foreign_script", c);
  }
  for (const Candidate& c : candidates)
    if (c.directory)
      return Json{{"kind", "folder"}, {"folder", c.path.string()}, {"name", name_of(c.path)}, {"ignored", ignored}};
  return Json{{"kind", "unsupported"}, {"name", name_of(candidates.front().path)}};
}

bool is_file_drop_message(const std::optional<std::string>& text) {
  if (!text) return false;
  auto message = core::try_parse_json(*text);
  if (!message || !message->is_object()) return false;
  const Json* tag = core::json_member(*message, "quorvel");
  return tag && tag->is_string() && tag->get<std::string>() == "file-drop";
}

void DropPairing::native_drop(std::vector<std::string> paths, Clock::time_point now) {
  paths_.clear();
  for (std::string& p : paths)
    if (!p.empty()) paths_.push_back(std::move(p));
  at_ = now;
}

std::vector<std::string> DropPairing::take(Clock::time_point now) {
  std::vector<std::string> paths;
  paths.swap(paths_);
  if (paths.empty() || now < at_ || now - at_ > PAIRING_WINDOW) return {};
  return paths;
}

void on_page_message(DropPairing& pairing, const std::optional<std::string>& text, Clock::time_point now,
                     const std::function<void(const Json& verdict)>& emit) {
  if (!is_file_drop_message(text)) return;
  if (auto verdict = classify_drop(pairing.take(now))) emit(*verdict);
}

bool bridge_installed() { return g_bridge.load(); }
void mark_bridge_installed() { g_bridge.store(true); }

void register_commands(commands::Registry& registry) {
  registry.add("native_file_drop",
               {commands::Runs::Inline, [](const commands::Call&) { return commands::Answer::of(bridge_installed()); }});
}

}  // namespace quorvel::shell::filedrop
