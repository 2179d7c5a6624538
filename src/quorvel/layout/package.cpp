/*
 * Packs a layout document into a zip archive in the project's export folder, and compares an
 * uploaded archive with the files of the current project. build_package sorts panel ids into
 * packed, missing and runtime ones, stages figure snapshots, writes a hidden temporary archive
 * through ZipWriter and hands it to publish_unique for its final name. open_package checks upload
 * size, entry count and declared sizes before it parses the two JSON entries, then hashes project
 * files to tell missing from drifted. Both resolve ids through inside_file, so the same rule
 * decides what counts as a project file. The sweep depends on the pid inside the temporary name.
 */
#include "quorvel/layout/package.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/scopedtree.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/layout/docnames.h"
#include "quorvel/layout/layouts.h"
#include "quorvel/project/open/projects.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <ctime>
#include <list>
#include <set>

namespace quorvel::package {

namespace {

constexpr const char* LOGGER = "quorvel.package";

std::string local_time(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Such ids have no project file behind them, so both directions branch on this before any path
// lookup.
bool is_runtime_id(const std::string& id) { return core::starts_with(id, "runtime:"); }

// The real file of a project-relative id when it lies inside the project.
std::optional<fs::path> inside_file(const fs::path& root_real, std::string id) {
  // Ids may carry either slash; the path lookup below needs forward ones.
  std::replace(id.begin(), id.end(), '\\', '/');
  if (id.empty()) return std::nullopt;
  std::error_code ec;
  // Resolving symlinks and ".." first makes the prefix test below compare real locations. The
  // added "/" keeps a sibling out: with root /a/figs, /a/figs2/x.png does not match "/a/figs/".
  // The path need not exist for this call, hence the separate regular-file check after it.
  const fs::path real = fs::weakly_canonical(root_real / id, ec);
  if (ec || real.string().rfind(root_real.string() + "/", 0) != 0) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

// Returns the error instead of throwing it, so each caller writes the throw itself. The reason
// goes both into the message and into the details object.
Error invalid_package(const std::string& reason) {
  return Error("package_invalid", "不是有效的项目包: " + reason, 400, Json{{"reason", reason}});
}

// Works on bytes, so a UTF-8 character becomes several escapes: the bytes E5 9B BE give
// "%E5%9B%BE". A "/" is escaped too, which keeps the result a single path segment.
std::string percent_segment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Writes entries into a zip archive with Deflate; buffers stay alive until
// the archive is closed.
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path) {
    int err = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!zip_) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      std::string msg = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw std::runtime_error("zip_open: " + msg);
    }
  }
  ~ZipWriter() {
    // Still set when close() was not reached or failed; discarding drops the pending entries
    // without writing them. This body runs before buffers_ is destroyed, so the sources do not
    // outlive their bytes.
    if (zip_) zip_discard(zip_);
  }
  void add_bytes(const std::string& name, std::string bytes) {
    buffers_.push_back(std::move(bytes));
    const std::string& b = buffers_.back();
    // The final 0 leaves ownership of the bytes with buffers_; libzip keeps only the pointer and
    // reads through it in zip_close.
    zip_source_t* src = zip_source_buffer(zip_, b.data(), b.size(), 0);
    add(name, src);
  }
  void add_file(const std::string& name, const fs::path& file) { add(name, zip_source_file(zip_, file.c_str(), 0, -1)); }
  void close() {
    // The entries are compressed and written here, so a source file that cannot be read shows up
    // as a failure of this call. On failure zip_ stays set, because libzip has not freed the
    // archive and the destructor must discard it.
    if (zip_close(zip_) != 0) {
      std::string msg = zip_strerror(zip_);
      throw std::runtime_error("zip_close: " + msg);
    }
    zip_ = nullptr;
  }

 private:
  void add(const std::string& name, zip_source_t* src) {
    if (!src) throw std::runtime_error(std::string("zip source: ") + zip_strerror(zip_));
    zip_int64_t idx = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // libzip takes ownership of the source only when the entry is added, so a failed add has to
      // free it here.
      zip_source_free(src);
      throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(zip_));
    }
    zip_set_file_compression(zip_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  zip_t* zip_ = nullptr;
  // A list, because push_back leaves existing strings where they are. A vector would move them
  // when it grows, and the pointers already given to libzip would dangle, above all for short
  // strings stored inside the object.
  std::list<std::string> buffers_;
};

// The temporary archives of package writers that were killed, in the
// export folder: ".<base>.<pid>.<n>.tmp" and libzip's own temporary file
// beside it (that name and "." with six letters or digits), removed once
// their writer is gone and they are old enough to be no write in flight
// (a day old in any case).
void sweep_package_temporaries(const fs::path& export_dir) {
  static const std::regex libzip_tail(R"(^(.+\.tmp)\.[A-Za-z0-9]{6}$)");
  const double now = core::now_seconds();
  std::error_code ec;
  // An unreadable folder or a failed step ends the sweep quietly; the package being built does not
  // depend on it.
  for (fs::directory_iterator it(export_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] != '.') continue;
    std::string own = name;
    std::smatch m;
    // Strips libzip's tail so that both kinds of leftover reach the same pid check:
    // ".p.12.5.tmp.Ab3xZ9" is judged as ".p.12.5.tmp". The unlink below still uses the full name.
    if (std::regex_match(name, m, libzip_tail)) own = m[1].str();
    auto pid = atomicio::orphan_pid(own);
    if (!pid) continue;
    struct stat st;
    // lstat looks at the entry itself, so a symlink is skipped rather than judged by its target.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const double age = now - (static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
    if (age < atomicio::ORPHAN_TMP_WRITER_GONE_MIN_AGE_S) continue;
    // Between the two ages a file goes only if its writer is known to be gone: an unknown answer
    // counts as alive, and a pid of zero or less cannot be asked about. From the maximum age on
    // the pid no longer matters, which also covers a pid that another process has since reused.
    if (age < atomicio::ORPHAN_TMP_MAX_AGE_S && (*pid <= 0 || core::pid_alive(*pid).value_or(true))) continue;
    if (::unlink(it->path().c_str()) == 0) log::info(LOGGER, "清理中断的项目包临时文件: %s", name);
  }
}

// Moves the finished temporary archive to the first free name of the
// series <base>.quorvel, <base>_2.quorvel, ...; never replaces a file.
std::string publish_unique(const fs::path& tmp, const fs::path& dir, const std::string& base) {
  // The contents reach the disk before the name does, so a crash after the rename cannot leave a
  // published package with unwritten data.
  atomicio::fsync_file(tmp);
  for (int n = 1; n < 10000; ++n) {
    const std::string name = (n == 1 ? base : base + "_" + std::to_string(n)) + brand::PACKAGE_EXT;
    // The kernel tests and renames in one step, so two builds that want the same name cannot both
    // get it; the loser sees EEXIST and tries the next number. Any other errno ends the search,
    // since another name would not help.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, (dir / name).c_str(), RENAME_NOREPLACE) == 0) {
      // The package already has its final name here, so a failed folder sync must not turn into an
      // error that makes the caller report no package.
      try {
        atomicio::fsync_dir(dir);
      } catch (...) {
      }
      return name;
    }
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "rename package");
  }
  throw std::runtime_error("no free package name");
}

// Inflates one entry into memory and parses it, with loads_document for the layout and the plain
// JSON parser for the manifest. A missing entry, a read error and a parse error all become
// package_invalid; only the size cap has its own code.
Json parse_entry(zip_t* z, const char* name, bool document) {
  zip_int64_t idx = zip_name_locate(z, name, 0);
  if (idx < 0) throw invalid_package(std::string("缺少 ") + name);
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0);
  if (!f) throw invalid_package(zip_strerror(z));
  std::string data;
  char buf[65536];
  while (true) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      // Copied before zip_fclose, because the text belongs to the open entry.
      std::string msg = zip_file_strerror(f);
      zip_fclose(f);
      throw invalid_package(msg);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Counts the bytes that really came out, whatever size the entry declares. The string exceeds
    // the cap by at most one 64 KiB chunk before reading stops.
    if (data.size() > PACKAGE_MAX_DOCUMENT_BYTES) {
      zip_fclose(f);
      throw Error("package_uncompressed_too_large", "项目包解压后太大", 400, Json{{"limit", PACKAGE_MAX_DOCUMENT_BYTES}});
    }
  }
  zip_fclose(f);
  try {
    return document ? layoutdoc::loads_document(data) : core::parse_json(data);
  } catch (const std::exception& e) {
    throw invalid_package(std::string(name) + ": " + e.what());
  }
}

}  // namespace

// Has no year and no extension: stem "p" on 4 March at 05:06:07 gives "p_0304_050607". Two calls
// in one second agree, which publish_unique resolves with its suffix.
std::string package_name(const std::string& stem) { return stem + "_" + local_time("%m%d_%H%M%S"); }

Json build_package(const http::ProjectPtr& ctx, const Json& body) {
  // An absent doc becomes null and fails the schema test below, before the export folder is
  // created or swept.
  Json doc = body.contains("doc") ? body["doc"] : Json();
  const bool schema_ok = doc.is_object() && doc.contains("schema") && doc["schema"].is_number_integer() &&
                         (doc["schema"] == 2 || doc["schema"] == 3);
  if (!schema_ok) throw Error("invalid_document", "无效的排版", 400);
  std::string stem;
  if (body.contains("stem") && body["stem"].is_string()) stem = body["stem"];
  if (stem.empty()) {
    // Schema 3 keeps the name under "project", schema 2 at the top level. The name is used only
    // when the body brings no stem.
    const Json* named = doc["schema"] == 3 ? (doc.contains("project") && doc["project"].is_object() ? &doc["project"] : nullptr)
                                           : &doc;
    if (named && named->contains("name") && (*named)["name"].is_string()) stem = (*named)["name"];
  }
  if (stem.empty()) stem = "package";
  stem = docnames::sanitize(stem, true);
  // Tested again because sanitizing can leave nothing of a stem that was not empty.
  if (stem.empty()) stem = "package";
  layouts::require_fitting_stem(stem);

  // The set drops repeated panels and fixes the order: the asset, missing and runtime lists and
  // the panel entries of the archive all follow the sorted ids.
  std::set<std::string> ids_set;
  for (const auto& o : layouts::doc_objects(doc))
    if (o.contains("type") && o["type"] == "panel" && o.contains("fileId") && o["fileId"].is_string() &&
        !o["fileId"].get<std::string>().empty())
      ids_set.insert(o["fileId"].get<std::string>());
  const std::vector<std::string> ids(ids_set.begin(), ids_set.end());

  // This ec must keep its value until the scripts are added below. When the root cannot be
  // resolved, every disk panel counts as missing, no script is packed and figures_dir falls back
  // to the context's path.
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(ctx->path, ec);
  Json assets = Json::array(), missing = Json::array(), runtime_assets = Json::array();
  std::vector<std::pair<std::string, fs::path>> panel_files;
  std::vector<std::string> scripts;  // in the order the panels were listed
  // Keeps the first occurrence of each script, so several panels drawn by one script add it once.
  auto add_script = [&](const Json& info) {
    if (info.is_object() && info.contains("script") && info["script"].is_string()) {
      const std::string s = info["script"];
      if (!s.empty() && std::find(scripts.begin(), scripts.end(), s) == scripts.end()) scripts.push_back(s);
    }
  };
  for (const auto& id : ids) {
    if (is_runtime_id(id)) {
      // Recorded even when the runtime asset cannot be resolved; the entry then holds just its id
      // and kind, and the id does not join the missing list.
      Json entry{{"id", id}, {"kind", "runtime"}};
      if (auto info = http::resolve_runtime_asset(id)) {
        if (info->contains("script")) entry["script"] = (*info)["script"];
        if (info->contains("stem")) entry["stem"] = (*info)["stem"];
        add_script(*info);
      }
      runtime_assets.push_back(entry);
      continue;
    }
    auto real = ec ? std::nullopt : inside_file(root, id);
    if (!real) {
      missing.push_back(id);
      continue;
    }
    // Hash and byte count come from this one read. panel_files keeps only the path, and libzip
    // reads the file for itself when the archive is closed.
    const std::string bytes = atomicio::read_file(*real);
    struct stat st;
    ::stat(real->c_str(), &st);
    Json entry{{"id", id},
               {"sha1", core::sha1_hex(bytes)},
               {"mtime", static_cast<long long>(st.st_mtim.tv_sec)},
               {"bytes", static_cast<long long>(bytes.size())}};
    // The lookup gets forward slashes, while the manifest and the archive entry keep the id as the
    // document spells it.
    std::string rel = id;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    auto [panel_stem, info] = http::disk_panel_rel(rel);
    if (info && info->contains("script")) {
      entry["script"] = (*info)["script"];
      add_script(*info);
    }
    assets.push_back(entry);
    panel_files.emplace_back(id, *real);
  }
  std::vector<std::string> sorted_scripts = scripts;
  std::sort(sorted_scripts.begin(), sorted_scripts.end());

  const fs::path export_dir = http::project_export_dir(ctx);
  core::makefolders::make(export_dir);
  // Runs before this build creates its own temporary archive.
  sweep_package_temporaries(export_dir);

  const auto svc = layouts::services();
  // Takes the document by mutable reference, so it has to come before doc is used for the
  // snapshots and written as layout.json.
  layouts::SnapshotBinding binding = svc.bind_figure_snapshots(doc);

  // Figure snapshots, staged in a private temporary folder.
  int snapshot_count = 0;
  bool snapshot_failed = false;
  std::vector<std::pair<std::string, fs::path>> snapshot_files;
  fs::path staging;
  // Snapshots are optional: a failure in this block is logged and flagged in the manifest, and the
  // package is built without them. The handler also clears the list, so a half-gathered set is not
  // packed.
  try {
    staging = core::new_temp_dir("quorvel-svg-package");
    const fs::path store = staging / "figure_snapshots";
    snapshot_count = svc.package_snapshots(doc, store);
    if (snapshot_count > 0 && fs::is_directory(store)) {
      // Only the snapshots' own files: the store's lock and any hidden
      // temporary beside them stay out of the package.
      for (auto it = fs::recursive_directory_iterator(store); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && it->path().filename().string().rfind('.', 0) != 0)
          snapshot_files.emplace_back(it->path().lexically_relative(store).generic_string(), it->path());
      // Directory iteration has no defined order; sorting gives the archive a repeatable one.
      std::sort(snapshot_files.begin(), snapshot_files.end());
    }
  } catch (const std::exception& e) {
    log::info(LOGGER, "项目包没能带上图形快照: %s", e.what());
    snapshot_count = 0;
    snapshot_failed = true;
    snapshot_files.clear();
  }

  Json manifest = Json::object();
  manifest["kind"] = brand::PACKAGE_KIND;
  manifest["version"] = PACKAGE_VERSION;
  manifest["created_at"] = local_time("%Y-%m-%d %H:%M:%S");
  // Where the package was made: opening it elsewhere compares against the
  // folder it is opened in, never this path.
  manifest["figures_dir"] = (ec ? ctx->path : root).string();
  manifest["page"] = doc.contains("page") ? doc["page"] : Json(nullptr);
  manifest["export_settings"] = body.contains("settings") && body["settings"].is_object() ? body["settings"] : Json::object();
  manifest["assets"] = assets;
  manifest["missing_at_pack_time"] = missing;
  // The manifest names every script found, including one the archive leaves out because it does
  // not resolve inside the project.
  manifest["scripts"] = sorted_scripts;
  manifest["runtime_assets"] = runtime_assets;
  if (!binding.warnings.empty()) manifest["svg_snapshot_warnings"] = binding.warnings;
  manifest["figure_snapshots"] = snapshot_count;
  if (snapshot_failed) manifest["svg_snapshot_warning"] = true;

  const std::string base = package_name(stem);
  // "." + the atomic writer's orphan pattern (pid, then decimal digits), so
  // that the sweep above knows a killed writer's leftovers.
  uint64_t salt = 0;
  // Random bits keep two builds of one process apart when they share stem, second and pid.
  const std::string salt_bytes = core::random_bytes(sizeof salt);
  std::memcpy(&salt, salt_bytes.data(), sizeof salt);
  const fs::path tmp =
      export_dir / ("." + base + "." + std::to_string(::getpid()) + "." + std::to_string(salt) + ".tmp");
  std::string name;
  try {
    // Declared inside the try block, so on an error its destructor discards the archive before the
    // handler removes the temporary file.
    ZipWriter zip(tmp);
    for (const auto& [rel, file] : snapshot_files) zip.add_file(std::string("assets/") + SNAPSHOT_STORE_ROOT + "/" + rel, file);
    zip.add_bytes("layout.json", atomicio::dumps_json(doc, 1));
    zip.add_bytes("package_manifest.json", atomicio::dumps_json(manifest, 1));
    for (const auto& [id, file] : panel_files) zip.add_file("assets/" + id, file);
    for (const auto& s : scripts)
      if (auto real = ec ? std::nullopt : inside_file(root, s)) zip.add_file("scripts/" + s, *real);
    zip.close();
    name = publish_unique(tmp, export_dir, base);
  } catch (...) {
    // A separate error code swallows cleanup failures, so the exception that is rethrown stays the
    // original one.
    std::error_code rec;
    fs::remove(tmp, rec);
    if (!staging.empty()) fs::remove_all(staging, rec);
    throw;
  }
  if (!staging.empty()) fs::remove_all(staging, ec);
  log::info(LOGGER, "项目包已生成: %s（%d 个面板文件，%d 个脚本）", name, static_cast<int>(panel_files.size()),
            static_cast<int>(scripts.size()));
  // "assets" counts the packed panel files only; missing and runtime panels are not in it.
  return Json{{"name", name}, {"url", "/exports/" + percent_segment(name)}, {"assets", panel_files.size()}, {"missing", missing}};
}

Json open_package(std::string_view upload) {
  if (upload.size() > PACKAGE_MAX_UPLOAD_BYTES)
    throw Error("package_too_large", "上传的项目包太大", 413, Json{{"limit", PACKAGE_MAX_UPLOAD_BYTES}});
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 means libzip borrows the upload's memory, so the caller's bytes must outlive the
  // archive, which the Closer below ends on return.
  zip_source_t* src = zip_source_buffer_create(upload.data(), upload.size(), 0, &ze);
  if (!src) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw invalid_package(msg);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    std::string msg = zip_error_strerror(&ze);
    // A successful open hands the source to the archive; after a failed one it is still ours to
    // free.
    zip_source_free(src);
    zip_error_fini(&ze);
    throw invalid_package(msg);
  }
  zip_error_fini(&ze);
  // Closes the archive on each later exit, including the throws from parse_entry. Discarding suits
  // an archive opened read-only, as there is nothing to write back.
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{z};
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count > PACKAGE_MAX_ENTRIES)
    throw Error("package_too_many_entries", "项目包里的文件太多", 400, Json{{"limit", PACKAGE_MAX_ENTRIES}});
  // Sums the declared sizes without inflating anything and stops at the first entry that crosses
  // the limit. An entry without a known size adds nothing; parse_entry counts for itself what the
  // two documents inflate to.
  unsigned long long total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) total += st.size;
    if (total > PACKAGE_MAX_UNCOMPRESSED_BYTES)
      throw Error("package_uncompressed_too_large", "项目包解压后太大", 400,
                  Json{{"limit", PACKAGE_MAX_UNCOMPRESSED_BYTES}});
  }
  Json doc = parse_entry(z, "layout.json", true);
  Json manifest = parse_entry(z, "package_manifest.json", false);
  if (!manifest.is_object()) throw invalid_package("package_manifest.json 不是对象");
  const bool schema_ok = doc.is_object() && doc.contains("schema") && doc["schema"].is_number_integer() &&
                         (doc["schema"] == 2 || doc["schema"] == 3);
  if (!schema_ok)
    throw Error("package_schema_unsupported", "项目包里的布局既不是 schema 2 也不是 schema 3", 400);
  const auto ctx = http::current_ctx();
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(ctx->path, ec);
  Json missing = Json::array(), drifted = Json::array();
  // Without an asset list nothing is compared and both result lists stay empty; malformed elements
  // are skipped one by one.
  if (manifest.contains("assets") && manifest["assets"].is_array()) {
    for (const auto& a : manifest["assets"]) {
      if (!a.is_object() || !a.contains("id") || !a["id"].is_string()) continue;
      const std::string id = a["id"];
      if (is_runtime_id(id)) continue;
      auto real = ec ? std::nullopt : inside_file(root, id);
      if (!real) {
        missing.push_back(id);
        continue;
      }
      // An id lands in at most one list: missing files have already left the loop. A file that
      // exists but cannot be read counts as drifted, and without a recorded hash only existence is
      // checked.
      if (a.contains("sha1") && a["sha1"].is_string()) {
        auto bytes = atomicio::try_read_file(*real);
        if (!bytes || core::sha1_hex(*bytes) != a["sha1"].get<std::string>()) drifted.push_back(id);
      }
    }
  }
  // Passes on a fixed choice of manifest fields, with null for an absent one. The asset list stays
  // out, since its outcome is in missing and drifted.
  Json summary = Json::object();
  for (const char* k : {"created_at", "figures_dir", "page", "export_settings", "scripts"})
    summary[k] = manifest.contains(k) ? manifest[k] : Json(nullptr);
  return Json{{"doc", doc}, {"manifest", summary}, {"missing", missing}, {"drifted", drifted}};
}

}  // namespace quorvel::package
