/*
 * Keeps verified copies of scripts in a folder and tells which scripts have changed since. write
 * stores the bytes first and the manifest last, while read starts from the manifest, so a folder
 * left half written yields nothing. The scripts that read returns carry the backup's bytes, and
 * differing compares those with the files on disk. The folder is the only state the calls share.
 */
#include "quorvel/repair/fixtools/scriptbackup.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/makefolders.h"
#include "quorvel/repair/fixtools/snapshots.h"

#include <cstdio>

namespace quorvel::fixtools::scriptbackup {

using core::Json;

namespace {

const char* const BACKUP_MANIFEST = "manifest.json";

// Names come from the position, not from the script, so two scripts with the same file name do not
// collide. Index 0 gives 0001.bak.
std::string backup_file_name(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "%04zu.bak", i + 1);
  return name;
}

}  // namespace

fs::path folder(const std::string& session_id, long long step) {
  return snapshots::snapshot_root(session_id) / ("scripts_" + std::to_string(step));
}

bool write(const fs::path& dir, const fs::path& project_real, const std::vector<Script>& scripts) {
  try {
    // A manifest left from an older backup would describe files that are being replaced, so the
    // folder is emptied first.
    remove_folder(dir);
    core::makefolders::make(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    Json rows = Json::array();
    for (size_t i = 0; i < scripts.size(); ++i) {
      const Script& s = scripts[i];
      atomicio::write_bytes(dir / backup_file_name(i), s.bytes, 0600, false);
      rows.push_back(Json{{"path", s.path.string()},
                          {"rel", s.rel},
                          {"mode", s.mode},
                          {"size", s.bytes.size()},
                          {"sha256", core::sha256_hex(s.bytes)},
                          {"file", backup_file_name(i)}});
    }
    const Json manifest{{"schema", 1}, {"project", project_real.string()}, {"scripts", rows}};
    atomicio::write_bytes(dir / BACKUP_MANIFEST, manifest.dump(1, ' ', false, Json::error_handler_t::replace), 0600, false);
    atomicio::fsync_dir(dir);
    return true;
  } catch (...) {
    remove_folder(dir);
    return false;
  }
}

std::optional<std::vector<Script>> read(const fs::path& dir) {
  try {
    const auto text = atomicio::try_read_file(dir / BACKUP_MANIFEST);
    if (!text) return std::nullopt;
    const Json manifest = Json::parse(*text);
    if (!manifest.is_object() || !manifest.contains("scripts") || !manifest["scripts"].is_array()) return std::nullopt;
    std::vector<Script> out;
    for (const Json& row : manifest["scripts"]) {
      const std::string file = row.at("file").get<std::string>();
      // Must be a plain file name, so that the join below stays inside `dir`.
      if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") return std::nullopt;
      auto bytes = atomicio::try_read_file(dir / file);
      // One file that is missing, of another size or with another digest rejects the whole backup.
      // The size test spares hashing a file that cannot match.
      if (!bytes || bytes->size() != row.at("size").get<size_t>() ||
          core::sha256_hex(*bytes) != row.at("sha256").get<std::string>())
        return std::nullopt;
      out.push_back(Script{row.at("path").get<std::string>(), row.at("rel").get<std::string>(), std::move(*bytes),
                           row.at("mode").get<unsigned>() & 07777});
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<Script> differing(const std::vector<Script>& scripts) {
  std::vector<Script> out;
  for (const auto& s : scripts) {
    const auto now = atomicio::try_read_file(s.path);
    // Compares contents only; a change of permission bits alone does not count.
    if (!now || *now != s.bytes) out.push_back(s);
  }
  return out;
}

bool remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Looks at the entry without following it, so a dangling link still counts as left over.
  return !ec && !fs::exists(fs::symlink_status(dir, ec));
}

}  // namespace quorvel::fixtools::scriptbackup
