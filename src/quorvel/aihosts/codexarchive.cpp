/*
 * Installs the plugin's release branch as a local marketplace folder: it downloads the branch zip,
 * unpacks it into a staging folder, checks it against its own manifests and a separately
 * downloaded release asset, then swaps it into place by rename. fetch_stable_snapshot drives that
 * path. The state shared between runs is on disk: one lock file, the live folder, and one-shot
 * .staging- and .old- folders beside it. remove_one_shot_dirs deletes those and can put back an
 * interrupted swap, so it must run under the lock. The remaining functions recover, classify or
 * probe an installation without downloading.
 */
#include "quorvel/aihosts/codexarchive.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/aihosts/pluginmanifest.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/testseams.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>

namespace quorvel::aihosts::codexarchive {

namespace {

namespace pm = pluginmanifest;

// Lives in base_dir() and matches neither the .staging- nor the .old- prefix, so the sweep never
// deletes the lock it runs under. Install, recovery and probe_busy must all use this same name to
// exclude each other.
constexpr const char* LOCK_FILE = ".quorvel-marketplace.lock";

struct ZipCloser {
  void operator()(zip_t* z) const {
    // zip_discard closes the archive without writing anything back, and frees the source that the
    // archive took over when it was opened.
    if (z) zip_discard(z);
  }
};

// Returns the body of a 2xx answer. Transport errors, other statuses and oversized bodies all
// become ArchiveError, so callers have one failure type to handle.
std::string fetch(const std::string& url, size_t limit) {
  httpsclient::Request req;
  req.url = url;
  req.timeout_s = 60;
  // One byte above the limit, so that the check after the request can tell a body of exactly limit
  // bytes, which is accepted, from a longer one.
  req.max_body = limit + 1;
  req.https_only = true;
  req.headers = {{"User-Agent", std::string("Quorvel/") + brand::VERSION + " codex-install"}};
  httpsclient::Response res;
  try {
    res = httpsclient::perform(req);
  } catch (const std::exception& e) {
    throw ArchiveError("下载 " + url + " 失败：" + e.what());
  }
  if (res.status < 200 || res.status >= 300)
    throw ArchiveError("下载 " + url + " 失败：HTTP " + std::to_string(res.status));
  if (res.body.size() > limit)
    throw ArchiveError(url + " 超过 " + std::to_string(limit) + " 字节，不像是发行分支的压缩包");
  return res.body;
}

// Entry names are joined to the staging folder, and joining an absolute path would replace that
// folder altogether. Backslashes and colons are refused because Windows reads them as separators
// and drive marks. Only a whole ".." part counts: "a/../b" is bad, "a..b" is not.
bool bad_name(const std::string& n) {
  if (n.empty() || n[0] == '/' || n.find('\\') != std::string::npos || n.find(':') != std::string::npos) return true;
  for (const auto& part : core::split(n, '/'))
    if (part == "..") return true;
  return false;
}

std::string dest_name() {
  std::string url = repo_url();
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A URL ending in "/tool.git/" loses its trailing slash, then everything up to the last slash,
  // then ".git", and gives "tool-" plus the branch name. Without any slash, rfind returns npos,
  // npos + 1 wraps to 0 and the whole string is kept.
  std::string name = url.substr(url.rfind('/') + 1);
  if (core::ends_with(name, ".git")) name.resize(name.size() - 4);
  return name + "-" + brand::CODEX_PLUGIN_STABLE_BRANCH;
}

// Gives the digest the installed copy claims, or nothing when the receipt is absent, unparsable or
// names another branch or plugin. It does not look at the plugin files.
std::optional<std::string> receipt_digest(const fs::path& root) {
  auto text = atomicio::try_read_file(root / pm::RECEIPT_FILE);
  auto v = text ? core::try_parse_json(*text) : std::nullopt;
  if (!v || !v->is_object() || core::json_at(*v, "branch") != Json(brand::CODEX_PLUGIN_STABLE_BRANCH) ||
      core::json_at(*v, "plugin") != Json("quorvel"))
    return std::nullopt;
  return core::json_str(*v, "content_digest");
}

// The process id keeps concurrent runs apart, and the random part separates several names made by
// one process.
std::string unique_suffix() { return std::to_string(::getpid()) + "-" + core::random_hex(6); }

std::string joined_limited(const std::vector<std::string>& v, size_t n) {
  return core::utf8_prefix(core::join(v, "；"), n);
}

}  // namespace

// archive_url, asset_url and dest_name all build on this value, so a different URL changes the
// install folder's name as well as the downloads.
std::string repo_url() { return testseams::value("QUORVEL_CODEX_REPO_URL", brand::REPO_URL); }

std::string archive_url() {
  return repo_url() + "/archive/refs/heads/" + brand::CODEX_PLUGIN_STABLE_BRANCH + ".zip";
}

// The tag comes from the receipt inside the unpacked archive, so this URL can be built only after
// verify_stable_snapshot has accepted that receipt.
std::string asset_url(const std::string& tag) {
  return repo_url() + "/releases/download/" + tag + "/" + brand::CODEX_PLUGIN_BUILD_ASSET;
}

fs::path base_dir() { return config::data_dir() / "codex-marketplace"; }

fs::path archive_marketplace_dir() { return base_dir() / dest_name(); }

// Works in two passes. The first reads the whole listing and refuses bad names, symlinks, excess
// size or more than one top folder; the second writes. A bad last entry therefore stops the
// unpacking before any file exists. Failures in the second pass leave partial output in the
// folder, which the caller has to remove.
Unpacked unpack(const std::string& data, const fs::path& into) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer owned by the caller, so data must outlive the archive handle.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) throw ArchiveError(std::string("下载下来的不是 zip：") + zip_error_strerror(&err));
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    // libzip takes over the source only when the open succeeds; after a failure it still has to be
    // freed here. The message is copied before zip_error_fini, which may release its text.
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw ArchiveError("下载下来的不是 zip：" + why);
  }
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n < 0 || static_cast<size_t>(n) > ENTRIES_MAX)
    throw ArchiveError("压缩包里的条目超过 " + std::to_string(ENTRIES_MAX) + " 个");
  struct Entry {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size;
    bool dir, exec;
  };
  std::vector<Entry> entries;
  std::set<std::string> tops;
  unsigned long long declared = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      throw ArchiveError("压缩包里有不该有的条目：#" + std::to_string(i));
    std::string name = st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    // Unix archivers keep the file mode in the upper 16 bits of the external attributes. For mode
    // 0100755, the bits under 0111 are set and the entry counts as executable. Entries from other
    // systems get mode 0: neither a symlink nor executable.
    unsigned mode = opsys == ZIP_OPSYS_UNIX ? (attr >> 16) : 0;
    if (bad_name(name) || S_ISLNK(mode)) throw ArchiveError("压缩包里有不该有的条目：" + name);
    // Adding up the declared sizes turns away an openly oversized archive before anything is
    // inflated. The second pass counts again.
    declared += (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > UNPACKED_MAX)
      throw ArchiveError("压缩包解开后超过 " + std::to_string(UNPACKED_MAX) + " 字节，不像是发行分支的压缩包");
    // "top/a/b" and the folder entry "top/" both yield "top", so a well-formed archive leaves
    // exactly one name in the set. An empty archive leaves none and is refused as well, which is
    // why tops.begin() can be read afterwards.
    tops.insert(name.substr(0, name.find('/')));
    bool dir = core::ends_with(name, "/");
    entries.push_back({static_cast<zip_uint64_t>(i), name, st.size, dir, (mode & 0111) != 0});
  }
  if (tops.size() != 1) {
    std::vector<std::string> t(tops.begin(), tops.end());
    throw ArchiveError("压缩包顶层应当恰好一个目录，实际是：" + core::join(t, "、"));
  }
  Unpacked out;
  const std::string top = *tops.begin();
  out.top = into / top;
  if (const char* c = zip_get_archive_comment(z.get(), nullptr, 0)) {
    std::string comment = c;
    // git archive stores the commit id as the zip comment. Only 40 lowercase hex digits are taken
    // as one; any other comment leaves commit unset.
    if (comment.size() == 40 && std::all_of(comment.begin(), comment.end(), [](char ch) {
          return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
        }))
      out.commit = comment;
  }
  unsigned long long inflated = 0;
  std::string buf(65536, '\0');
  for (const auto& e : entries) {
    fs::path dest = into / e.name;
    try {
      if (e.dir) {
        core::makefolders::make(dest);
        continue;
      }
      core::makefolders::make(dest.parent_path());
    } catch (const std::exception& ex) {
      // Folder errors are rethrown as filesystem_error so that the caller reports them as a
      // failure to write, not as a damaged archive.
      throw fs::filesystem_error(ex.what(), dest, std::make_error_code(std::errc::io_error));
    }
    zip_file_t* f = zip_fopen_index(z.get(), e.index, 0);
    if (!f) throw ArchiveError("压缩包里的 " + e.name + " 读不出来：" + zip_strerror(z.get()));
    std::string content;
    // The bytes actually inflated count, not the sizes the entries declare.
    for (;;) {
      zip_int64_t got = zip_fread(f, buf.data(), buf.size());
      if (got < 0) {
        std::string why = zip_file_strerror(f);
        zip_fclose(f);
        throw ArchiveError("压缩包里的 " + e.name + " 读不出来：" + why);
      }
      if (got == 0) break;
      content.append(buf.data(), static_cast<size_t>(got));
      inflated += static_cast<unsigned long long>(got);
      // Stops at most one buffer past the declared size, so an entry that understates its size
      // cannot fill memory. The checks after the loop then turn the overrun into an error.
      if (content.size() > e.size || inflated > UNPACKED_MAX) break;
    }
    zip_fclose(f);
    if (inflated > UNPACKED_MAX)
      throw ArchiveError("压缩包解开后超过 " + std::to_string(UNPACKED_MAX) + " 字节，不像是发行分支的压缩包");
    if (content.size() != e.size)
      throw ArchiveError("压缩包里的 " + e.name + " 读不出来：解开的大小与它记录的 " + std::to_string(e.size) + " 字节不符");
    atomicio::write_bytes(dest, content, e.exec ? std::optional<unsigned>(0755) : std::nullopt, false);
    std::string below = e.name.substr(top.size() + 1);
    // Keys are relative to the top folder: "top/dir/x" is stored as "dir/x". The values are git's
    // mode strings, the form the manifest's modes are compared in. Folders never get here.
    out.modes[below] = e.exec ? "100755" : "100644";
  }
  return out;
}

// Checks the marketplace entry, then the receipt, then the plugin files against their manifest,
// and returns the receipt for the caller's later checks. Any mismatch throws ArchiveError.
Json verify_stable_snapshot(const fs::path& root) {
  auto mtext = atomicio::try_read_file(root / ".agents" / "plugins" / "marketplace.json");
  auto m = mtext ? core::try_parse_json(*mtext) : std::nullopt;
  if (!m || !m->is_object()) throw ArchiveError("发行分支的市场清单 .agents/plugins/marketplace.json 读不出来");
  if (core::json_at(*m, "name") != Json("quorvel")) throw ArchiveError("发行分支的市场清单 name 不是 quorvel");
  const Json* elem = nullptr;
  for (const auto& p : core::json_at(*m, "plugins"))
    if (core::json_at(p, "name") == Json("quorvel")) elem = &p;
  // The whole object is compared, so an extra key in the source is refused too. plugin_channel is
  // more lenient about how the same source may be written.
  Json want{{"source", "local"}, {"path", "./codex-plugin"}};
  if (!elem || core::json_at(*elem, "source") != want)
    throw ArchiveError("发行分支的市场清单里没有来源为 ./codex-plugin 的 quorvel 插件");
  auto rtext = atomicio::try_read_file(root / pm::RECEIPT_FILE);
  auto r = rtext ? core::try_parse_json(*rtext) : std::nullopt;
  if (!r || !r->is_object()) throw ArchiveError("收据 plugin-release.json 读不出来");
  if (core::json_at(*r, "branch") != Json(brand::CODEX_PLUGIN_STABLE_BRANCH)) throw ArchiveError("收据 plugin-release.json 缺 branch");
  if (core::json_at(*r, "plugin") != Json("quorvel")) throw ArchiveError("收据 plugin-release.json 缺 plugin");
  // All three must be non-empty: version and digest are handed to verify_dir below, and the
  // release tag goes into the asset's URL.
  for (const char* k : {"version", "content_digest", "release_tag"}) {
    auto v = core::json_text(*r, k);
    if (!v || v->empty()) throw ArchiveError(std::string("收据 plugin-release.json 缺 ") + k);
  }
  pm::VerifyOptions o;
  o.version = core::json_str(*r, "version");
  o.expect_content_digest = core::json_str(*r, "content_digest");
  o.command_policy = false;
  auto problems = pm::verify_dir(root / pm::PLUGIN_DIR, o);
  if (!problems.empty()) throw ArchiveError("插件与随包清单对不上：" + joined_limited(problems, 600));
  return *r;
}

// Call only while holding the marketplace lock, because it deletes every staging folder, including
// one another run would be using. Returns the paths it could not clear, sorted and without
// duplicates; a missing base folder gives an empty list.
std::vector<std::string> remove_one_shot_dirs(const fs::path& base, const fs::path& dest) {
  std::vector<std::string> stuck;
  std::error_code ec;
  if (!fs::exists(base, ec)) return stuck;
  std::vector<fs::path> staging, old;
  fs::directory_iterator it(base, ec), end;
  if (ec) return {base.string()};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (core::starts_with(name, ".staging-")) staging.push_back(it->path());
    else if (core::starts_with(name, ".old-")) old.push_back(it->path());
  }
  // A swap killed between its two renames left the only checked copy in an
  // old folder: it goes back before anything is deleted.
  if (!fs::exists(fs::symlink_status(dest, ec)) && !old.empty()) {
    auto mtime = [](const fs::path& p) {
      std::error_code e;
      auto t = fs::last_write_time(p, e);
      // A folder whose time cannot be read counts as the oldest, so it is chosen only if no other
      // candidate has a later time.
      return e ? fs::file_time_type::min() : t;
    };
    auto newest = std::max_element(old.begin(), old.end(), [&](const auto& a, const auto& b) { return mtime(a) < mtime(b); });
    std::error_code e;
    fs::rename(*newest, dest, e);
    if (e) stuck.push_back(newest->string());
    // Taken off the list even when the rename failed, so that the deletion below cannot destroy
    // the last good copy. It is then reported as stuck instead.
    old.erase(newest);
  }
  for (const auto& p : staging) old.push_back(p);
  for (const auto& p : old) {
    std::error_code e;
    fs::remove_all(p, e);
    // An error counts only if something is still there. symlink_status does not follow links, so a
    // dangling link is reported too.
    if (e && fs::exists(fs::symlink_status(p))) stuck.push_back(p.string());
  }
  std::sort(stuck.begin(), stuck.end());
  stuck.erase(std::unique(stuck.begin(), stuck.end()), stuck.end());
  return stuck;
}

// The lock is held from here until the function returns, through every sweep and the swap. The
// live folder is not touched until the download has passed all checks, so an earlier failure
// leaves the installed copy as it was.
Json fetch_stable_snapshot() {
  const fs::path base = base_dir();
  const fs::path dest = archive_marketplace_dir();
  std::error_code ec;
  core::makefolders::make(base, ec);
  core::FileLock lock = [&] {
    try {
      return core::FileLock::try_acquire(base / LOCK_FILE);
    } catch (const std::exception& e) {
      throw ArchiveError("拿不到本地市场 " + base.string() + " 的锁：" + e.what());
    }
  }();
  if (!lock.locked())
    throw ArchiveError("另一个 quorvel codex install / upgrade 正在更新本地市场 " + base.string() + "：等它结束后重跑本命令");
  std::vector<std::string> leftovers;
  fs::path staging;
  try {
    core::makefolders::make(base);
    // Must come before the new staging folder is created, since the sweep would delete that one as
    // well.
    leftovers = remove_one_shot_dirs(base, dest);
    staging = base / (".staging-" + unique_suffix());
    fs::create_directory(staging);
  } catch (const std::exception& e) {
    throw ArchiveError("建不了本地市场目录 " + base.string() + "：" + e.what());
  }
  // Sweeps first and returns the error for the caller to throw, with any folders that could not be
  // deleted added to the message.
  auto fail = [&](const std::string& msg) {
    auto stuck = remove_one_shot_dirs(base, dest);
    std::string t = msg;
    if (!stuck.empty()) t += "；另有删不掉的一次性目录（下次运行开头再收）：" + core::join(stuck, "、");
    return ArchiveError(t);
  };
  try {
    std::string data = fetch(archive_url(), ARCHIVE_MAX);
    Unpacked u;
    try {
      u = unpack(data, staging);
    } catch (const fs::filesystem_error& e) {
      throw ArchiveError("解包写不进 " + staging.string() + "：" + e.what());
    } catch (const atomicio::AtomicWriteError& e) {
      throw ArchiveError("解包写不进 " + staging.string() + "：" + e.what());
    }
    Json receipt = verify_stable_snapshot(u.top);
    // The modes the archive records, against the manifest's.
    auto manifest = pm::read_manifest(u.top / pm::PLUGIN_DIR);
    std::vector<std::string> diffs;
    if (manifest)
      for (const auto& f : (*manifest)["files"]) {
        std::string p = f["path"].get<std::string>();
        // A manifest path "bin/x" is looked up under the plugin folder's name, as the archive
        // records it. A file the archive lacks shows as "?" and so always differs.
        auto it = u.modes.find(std::string(pm::PLUGIN_DIR) + "/" + p);
        std::string have = it == u.modes.end() ? "?" : it->second;
        if (have != f["mode"].get<std::string>())
          diffs.push_back(p + "（清单 " + f["mode"].get<std::string>() + "，压缩包 " + have + "）");
      }
    if (!diffs.empty()) throw ArchiveError("插件文件的模式与随包清单对不上：" + joined_limited(diffs, 600));
    const std::string tag = core::json_str(receipt, "release_tag");
    const std::string aurl = asset_url(tag);
    std::string asset = fetch(aurl, ASSET_MAX);
    Json a;
    try {
      a = core::parse_json(asset);
    } catch (const std::exception& e) {
      throw ArchiveError(aurl + " 不是合法 JSON：" + e.what());
    }
    const std::string digest = core::json_str(receipt, "content_digest");
    std::string adigest = a.is_object() ? core::json_str(a, "content_digest") : "";
    // The branch and the release asset are fetched separately and must name the same content. An
    // asset that is not an object gives an empty digest, which cannot match because the receipt's
    // digest was checked to be non-empty.
    if (adigest != digest)
      throw ArchiveError("发行分支的 content_digest（" + digest.substr(0, 12) + "…）与 " + tag + " 附带的构建清单（" +
                         adigest.substr(0, 12) + "…）对不上——不装一份来历对不上的插件");
    // Has to be read before the swap; afterwards dest holds the new receipt and "changed" would
    // always be false.
    auto before = receipt_digest(dest);
    try {
      fs::path old = base / (".old-" + unique_suffix());
      bool had = fs::exists(fs::symlink_status(dest));
      // Between this rename and the next, dest does not exist. A run killed there leaves the
      // previous copy in the .old- folder, where the next sweep finds it and puts it back.
      if (had) fs::rename(dest, old);
      std::error_code e;
      fs::rename(u.top, dest, e);
      if (e) {
        // Puts the previous copy back at once. If this rename fails too, the sweep inside fail
        // tries again before deleting anything.
        if (had && fs::exists(old) && !fs::exists(fs::symlink_status(dest))) fs::rename(old, dest, ec);
        throw ArchiveError("换不进 " + dest.string() + "：" + e.message());
      }
    } catch (const fs::filesystem_error& e) {
      throw ArchiveError("换不进 " + dest.string() + "：" + e.what());
    }
    // Removes the replaced copy and the staging folder, whose content has just been moved out.
    auto more = remove_one_shot_dirs(base, dest);
    leftovers.insert(leftovers.end(), more.begin(), more.end());
    std::sort(leftovers.begin(), leftovers.end());
    leftovers.erase(std::unique(leftovers.begin(), leftovers.end()), leftovers.end());
    return Json{{"root", dest.string()},   {"commit", u.commit},
                {"version", core::json_str(receipt, "version")}, {"content_digest", digest},
                {"release_tag", tag},      {"changed", !before || *before != digest},
                {"leftovers", leftovers}};
  } catch (const ArchiveError& e) {
    throw fail(e.what());
  } catch (const pm::ManifestError& e) {
    throw fail(std::string("压缩包内容的形状不对，核对不下去：") + e.what());
  } catch (const fs::filesystem_error& e) {
    throw fail("核对或换进 " + dest.string() + " 时读写失败：" + e.what());
  } catch (const core::JsonParseError& e) {
    throw fail(std::string("压缩包内容的形状不对，核对不下去：") + e.what());
  } catch (...) {
    // Other exceptions keep their type, but the staging folder is still cleared before they travel
    // on.
    remove_one_shot_dirs(base, dest);
    throw;
  }
}

// Restores the managed folder after an interrupted swap, without downloading. It acts only if root
// is that folder and the folder is missing; otherwise the default Recovery is returned.
Recovery recover_managed_marketplace(const std::string& root) {
  Recovery r;
  const fs::path dest = archive_marketplace_dir();
  std::error_code ec;
  // weakly_canonical accepts paths that do not exist, which is needed because dest is missing in
  // the very case handled here.
  fs::path a = fs::weakly_canonical(root, ec), b = fs::weakly_canonical(dest, ec);
  if (a != b || fs::exists(dest, ec)) return r;
  const fs::path base = base_dir();
  try {
    core::makefolders::make(base);
    core::FileLock lock = core::FileLock::try_acquire(base / LOCK_FILE);
    if (!lock.locked()) {
      r.exists = false;
      // Here stuck carries a sentence for the user, not a bare path.
      r.stuck = {base.string() + "（另一个 quorvel codex install / upgrade 正在更新它，等它结束后重跑）"};
      return r;
    }
    r.stuck = remove_one_shot_dirs(base, dest);
  } catch (const std::exception& e) {
    r.exists = false;
    r.stuck = {base.string() + "（拿不到锁：" + e.what() + "）"};
    return r;
  }
  r.exists = fs::exists(dest, ec);
  // dest was missing at the check above, so its presence now counts as a restoration.
  r.restored = r.exists;
  return r;
}

// Looks only at the receipt's branch and plugin name. It does not compare files with the manifest,
// so edited plugin files still pass.
bool has_valid_receipt(const fs::path& root) {
  auto text = atomicio::try_read_file(root / pm::RECEIPT_FILE);
  auto v = text ? core::try_parse_json(*text) : std::nullopt;
  return v && v->is_object() && core::json_at(*v, "branch") == Json(brand::CODEX_PLUGIN_STABLE_BRANCH) &&
         core::json_at(*v, "plugin") == Json("quorvel");
}

// Classifies a marketplace by its quorvel entry. An unreadable manifest, or one without that
// entry, is "unknown"; a readable source that fits no known form is "custom".
Channel plugin_channel(const std::string& root) {
  auto text = atomicio::try_read_file(fs::path(root) / ".agents" / "plugins" / "marketplace.json");
  auto m = text ? core::try_parse_json(*text) : std::nullopt;
  if (!m || !m->is_object()) return {"unknown", nullptr};
  const Json* elem = nullptr;
  for (const auto& p : core::json_at(*m, "plugins"))
    if (core::json_at(p, "name") == Json("quorvel")) elem = &p;
  if (!elem) return {"unknown", nullptr};
  Json source = core::json_at(*elem, "source");
  // The short form, a plain string, is rewritten as an object, so "./codex-plugin" takes the same
  // route as a local source with that path.
  if (source.is_string()) source = Json{{"source", "local"}, {"path", source.get<std::string>()}};
  if (!source.is_object()) return {"unknown", source};
  const std::string kind = core::json_str(source, "source");
  if (kind == "local") {
    const std::string path = core::json_str(source, "path");
    // The path alone cannot tell the two local kinds apart; a receipt naming the release branch
    // makes it "stable-archive".
    if (path == "./codex-plugin" || path == "codex-plugin")
      return {has_valid_receipt(root) ? "stable-archive" : "legacy-local", source};
    return {"custom", source};
  }
  if (kind == "git-subdir") {
    const std::string url = core::json_str(source, "url");
    if ((url == brand::REPO_URL || url == brand::CODEX_PLUGIN_SOURCE_URL()) &&
        core::json_str(source, "ref") == brand::CODEX_PLUGIN_STABLE_BRANCH)
      return {"stable", source};
  }
  return {"custom", source};
}

// True means another run holds the lock, false that it was free, and nothing that it could not be
// determined. The probe takes the lock itself for a moment, so the answer describes only that
// instant and reserves nothing.
std::optional<bool> probe_busy() {
  try {
    std::error_code ec;
    core::makefolders::make(base_dir(), ec);
    core::FileLock lock = core::FileLock::try_acquire(base_dir() / LOCK_FILE);
    return !lock.locked();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvel::aihosts::codexarchive
