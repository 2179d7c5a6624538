/*
 * Finds the installed command line tool and desktop program, and keeps a JSON manifest that
 * records where they are. The platform's name, environment, file check and registry lookup come in
 * through a Platform, so the path rules of one system can run on another; the manifest itself is
 * read from and written to the real disk. refresh_manifest joins describe_self with the previous
 * record and stores the result, which find_cli and desktop_app_candidates read back later.
 */
#include "quorvel/base/locate.h"

#include "core/atomicio.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace quorvel::locate {

namespace {

std::string env_of(const Platform& p, const char* name) {
  auto it = p.env.find(name);
  return it == p.env.end() ? std::string() : it->second;
}

// Stops at one character, so "/" stays the root instead of becoming empty.
std::string strip_trailing(const Platform& p, std::string s) {
  while (s.size() > 1 && (s.back() == '/' || (p.windows() && s.back() == '\\'))) s.pop_back();
  return s;
}

std::string strip_quotes_blanks(const std::string& s) {
  std::string t = core::trim(s);
  while (!t.empty() && t.front() == '"') t.erase(0, 1);
  while (!t.empty() && t.back() == '"') t.pop_back();
  // Trimmed again because blanks may sit inside the quotes: "C:\Q " ends as C:\Q.
  return core::trim(t);
}

// Follows symbolic links and accepts regular files only, so a folder called Quorvel does not pass
// for the program.
bool real_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json text_or_null(const Json& m, const char* key) {
  if (m.contains(key) && m[key].is_string() && !m[key].get<std::string>().empty()) return m[key];
  return nullptr;
}

}  // namespace

Platform current() {
  Platform p;
  p.name = "linux";
  p.env = core::current_environment();
  p.exists = real_exists;
  p.registry = [] { return std::optional<std::string>(); };
  return p;
}

std::string cli_name(const Platform& p) { return p.windows() ? "quorvel-cli.exe" : "quorvel-cli"; }
std::string desktop_name(const Platform& p) { return p.windows() ? "Quorvel.exe" : "Quorvel"; }

std::string join(const Platform& p, const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  std::string base = a;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  return base + p.sep() + b;
}

std::pair<std::string, std::string> split(const Platform& p, const std::string& path) {
  size_t pos = p.windows() ? path.find_last_of("\\/") : path.rfind('/');
  if (pos == std::string::npos) return {"", path};
  // A separator at the start is kept as the folder: "/quorvel" splits into "/" and "quorvel", not
  // an empty folder.
  if (pos == 0) return {path.substr(0, 1), path.substr(1)};
  return {path.substr(0, pos), path.substr(pos + 1)};
}

// The order is one of preference, as find_install_root takes the first root that holds the desktop
// program. Linux has no built-in root, so there only `extra` can supply one.
std::vector<std::string> install_roots(const Platform& p, const std::vector<std::string>& extra) {
  std::vector<std::string> roots;
  if (p.mac()) {
    roots.push_back("/Applications/Quorvel.app");
    std::string home = env_of(p, "HOME");
    if (!home.empty()) roots.push_back(join(p, join(p, home, "Applications"), "Quorvel.app"));
  } else if (p.windows()) {
    for (const char* var : {"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"}) {
      std::string base = env_of(p, var);
      if (base.empty()) continue;
      while (!base.empty() && base.back() == '\\') base.pop_back();
      roots.push_back(base + "\\Quorvel");
    }
  }
  for (const auto& e : extra) {
    std::string r = strip_trailing(p, strip_quotes_blanks(e));
    if (r.empty()) continue;
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  }
  return roots;
}

std::string desktop_exe_for(const Platform& p, const std::string& root) {
  if (p.mac()) return join(p, join(p, join(p, root, "Contents"), "MacOS"), "Quorvel");
  return join(p, root, desktop_name(p));
}

std::string resource_dir_for(const Platform& p, const std::string& root) {
  if (p.mac()) return join(p, join(p, root, "Contents"), "Resources");
  return root;
}

// For root /opt/q on Linux this is /opt/q/sidecar/Quorvel/quorvel-cli. describe_self climbs back
// up the same folders, so a change to this depth has to be made there too.
std::string cli_exe_for(const Platform& p, const std::string& root) {
  return join(p, join(p, join(p, resource_dir_for(p, root), "sidecar"), "Quorvel"), cli_name(p));
}

// A failing registry lookup counts as no entry, so that find_cli can still go on with the other
// roots.
std::vector<std::string> hkcu_install_dirs(const Platform& p) {
  if (!p.windows() || !p.registry) return {};
  try {
    auto v = p.registry();
    if (!v) return {};
    std::string s = strip_quotes_blanks(*v);
    if (s.empty()) return {};
    return {s};
  } catch (...) {
    return {};
  }
}

// The override is used as it is, with no product folder appended. On Linux, HOME=/home/u without
// XDG_CONFIG_HOME gives /home/u/.config/quorvel.
std::string manifest_dir(const Platform& p) {
  std::string over = env_of(p, "QUORVEL_CONFIG_DIR");
  if (!over.empty()) return over;
  if (p.windows()) {
    std::string appdata = env_of(p, "APPDATA");
    if (appdata.empty()) appdata = env_of(p, "USERPROFILE");
    return join(p, appdata, "Quorvel");
  }
  std::string home = env_of(p, "HOME");
  if (p.mac()) return join(p, join(p, join(p, home, "Library"), "Application Support"), "Quorvel");
  std::string xdg = env_of(p, "XDG_CONFIG_HOME");
  if (!xdg.empty()) return join(p, xdg, "quorvel");
  return join(p, join(p, home.empty() ? "/" : home, ".config"), "quorvel");
}

std::string manifest_path(const Platform& p) { return join(p, manifest_dir(p), MANIFEST_NAME); }

// Gives nothing when the file can't be read, is not a JSON object or carries another protocol
// number, so callers treat these like a missing manifest. `path` and `stale` are added here and
// are not stored by write_manifest.
std::optional<Json> read_manifest(const Platform& p, const std::optional<std::string>& path) {
  std::string file = path ? *path : manifest_path(p);
  auto text = atomicio::try_read_file(file);
  if (!text) return std::nullopt;
  auto m = core::try_parse_json(*text);
  if (!m || !m->is_object()) return std::nullopt;
  const Json& proto = m->contains("protocol") ? (*m)["protocol"] : Json();
  if (!proto.is_number_integer() || proto.get<long long>() != PROTOCOL_VERSION) return std::nullopt;
  Json out = Json::object();
  out["protocol"] = PROTOCOL_VERSION;
  out["product"] = m->contains("product") ? (*m)["product"] : Json("Quorvel");
  out["version"] = m->contains("version") ? (*m)["version"] : Json();
  bool stale = false;
  for (const char* key : {"cli", "desktop"}) {
    Json v = text_or_null(*m, key);
    // A recorded program that is gone is dropped and marks the record stale; the other entry is
    // kept. install_dir below is passed on without a look at the disk.
    if (v.is_string() && !p.exists(v.get<std::string>())) {
      stale = true;
      v = nullptr;
    }
    out[key] = v;
  }
  out["install_dir"] = text_or_null(*m, "install_dir");
  out["source"] = m->contains("source") ? (*m)["source"] : Json();
  out["updated"] = m->contains("updated") ? (*m)["updated"] : Json();
  out["path"] = file;
  out["stale"] = stale;
  return out;
}

// Takes the known keys from `record`, with null for missing ones and "installer" for a missing
// source; protocol, product and time are set here whatever the record says.
std::string write_manifest(const Json& record, const Platform& p, const std::optional<std::string>& path) {
  std::string file = path ? *path : manifest_path(p);
  std::filesystem::path fp(file);
  // The configuration folder holds secrets: created owner-only, like the
  // manifest itself, which names where the user's programs live.
  if (!fp.parent_path().empty() && !std::filesystem::exists(fp.parent_path())) {
    core::makefolders::make(fp.parent_path());
    ::chmod(fp.parent_path().c_str(), 0700);
  }
  Json m = Json::object();
  m["protocol"] = PROTOCOL_VERSION;
  m["product"] = "Quorvel";
  m["version"] = record.value("version", Json());
  m["cli"] = record.value("cli", Json());
  m["desktop"] = record.value("desktop", Json());
  m["install_dir"] = record.value("install_dir", Json());
  m["source"] = record.value("source", Json("installer"));
  m["updated"] = core::utc_iso_seconds();
  std::string bytes = core::dump_indent(m, 2) + "\n";
  // Written beside the target and renamed over it, so a reader finds the old manifest or the
  // complete new one. Sharing the folder keeps the rename on one file system.
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp);
    out << bytes;
    // Closed before the check because buffered bytes may fail only when they are flushed.
    out.close();
    if (!out) throw std::system_error(EIO, std::generic_category(), "cannot write " + tmp);
  }
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), file.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot replace " + file);
  return file;
}

bool remove_manifest(const Platform& p, const std::optional<std::string>& path) {
  std::string file = path ? *path : manifest_path(p);
  return ::unlink(file.c_str()) == 0;
}

bool is_frozen() {
#ifdef QUORVEL_FROZEN
  return true;
#else
  return false;
#endif
}

// A frozen build works out its places from its own path, any other from `prefix` and the known
// install roots. Values set in `args` replace the running program's own.
Json describe_self(const Platform& p, const SelfArgs& args) {
  Json d = Json::object();
  d["version"] = args.version.value_or(brand::VERSION);
  d["cli"] = nullptr;
  d["desktop"] = nullptr;
  d["install_dir"] = nullptr;
  bool frozen = args.frozen.value_or(is_frozen());
  d["source"] = frozen ? "app" : "module";
  d["frozen"] = frozen;
  std::string exe = args.executable.value_or(core::self_executable());
  auto [folder, name] = split(p, exe);
  if (frozen) {
    if (name == cli_name(p)) d["cli"] = exe;
    else if (p.exists(join(p, folder, cli_name(p)))) d["cli"] = join(p, folder, cli_name(p));
    // From /opt/q/sidecar/Quorvel/quorvel-cli, `res` is /opt/q, the install root. On macOS `res`
    // is Quorvel.app/Contents/Resources and `above`, two levels higher, is the bundle itself.
    std::string res = split(p, split(p, folder).first).first;
    std::string above = split(p, split(p, res).first).first;
    for (const auto& cand : {res, above}) {
      if (cand.empty()) continue;
      if (p.exists(desktop_exe_for(p, cand))) {
        d["desktop"] = desktop_exe_for(p, cand);
        d["install_dir"] = cand;
        return d;
      }
    }
    d["install_dir"] = folder;
    return d;
  }
  if (args.prefix) {
    std::string cmd = join(p, join(p, *args.prefix, p.windows() ? "Scripts" : "bin"),
                           p.windows() ? "quorvel.exe" : "quorvel");
    if (p.exists(cmd)) d["cli"] = cmd;
  }
  if (auto root = find_install_root(p)) {
    d["desktop"] = desktop_exe_for(p, *root);
    d["install_dir"] = *root;
  }
  return d;
}

std::optional<std::string> find_install_root(const Platform& p, const std::vector<std::string>& extra) {
  for (const auto& r : install_roots(p, extra))
    if (p.exists(desktop_exe_for(p, r))) return r;
  return std::nullopt;
}

// The list is in order of preference, without duplicates. The path from the environment goes in
// unchecked, which is why find_desktop_app tests each entry.
std::vector<std::string> desktop_app_candidates(const Platform& p, const SelfArgs& args) {
  std::vector<std::string> out;
  auto add = [&](const std::string& path) {
    if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  };
  add(core::trim(env_of(p, DESKTOP_APP_ENV)));
  const std::string exe = args.executable.value_or(core::self_executable());
  const Json self = describe_self(p, args);
  // Limited to frozen builds, since otherwise `desktop` comes from find_install_root, which has to
  // rank after the manifest.
  if (self["frozen"] == Json(true) && self["desktop"].is_string()) add(self["desktop"].get<std::string>());
  if (!exe.empty()) {
    const std::string beside = join(p, split(p, exe).first, DESKTOP_BESIDE_NAME);
    if (p.exists(beside)) add(beside);
  }
  if (auto m = read_manifest(p); m && (*m)["desktop"].is_string() && p.exists((*m)["desktop"].get<std::string>()))
    add((*m)["desktop"].get<std::string>());
  if (auto root = find_install_root(p)) add(desktop_exe_for(p, *root));
  return out;
}

std::optional<std::string> find_desktop_app(const Platform& p, const SelfArgs& args) {
  for (const auto& c : desktop_app_candidates(p, args))
    if (p.exists(c)) return c;
  return std::nullopt;
}

// Tries the environment, PATH, the manifest and then the install roots. The first two return at
// once, with `desktop` null and `searched` empty, and the environment's path is not checked for
// existence.
Json find_cli(const Platform& p, const std::function<std::string(const std::string&)>& which_fn) {
  Json result = Json::object();
  result["cmd"] = nullptr;
  result["source"] = nullptr;
  result["desktop"] = nullptr;
  result["searched"] = Json::array();
  std::string env_cli = core::trim(env_of(p, CLI_ENV));
  if (!env_cli.empty()) {
    result["cmd"] = Json::array({env_cli});
    result["source"] = "env";
    return result;
  }
  std::string on_path;
  if (which_fn) on_path = which_fn("quorvel");
  else {
    auto it = p.env.find("PATH");
    on_path = core::which("quorvel", it == p.env.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  if (!on_path.empty()) {
    result["cmd"] = Json::array({on_path});
    result["source"] = "path";
    return result;
  }
  Json desktop = nullptr;
  if (auto m = read_manifest(p)) {
    result["searched"].push_back((*m)["path"]);
    if ((*m)["desktop"].is_string()) desktop = (*m)["desktop"];
    if ((*m)["cli"].is_string()) {
      result["cmd"] = Json::array({(*m)["cli"]});
      result["source"] = "manifest";
      result["desktop"] = desktop;
      return result;
    }
  }
  auto known = install_roots(p);
  auto reg = hkcu_install_dirs(p);
  // Known roots come first and duplicates are dropped, so "registry" marks only a root that the
  // built-in list lacks.
  for (const auto& root : install_roots(p, reg)) {
    std::string cli = cli_exe_for(p, root);
    result["searched"].push_back(cli);
    bool is_known = std::find(known.begin(), known.end(), root) != known.end();
    if (p.exists(cli)) {
      result["cmd"] = Json::array({cli});
      result["source"] = is_known ? "install" : "registry";
      if (desktop.is_null() && p.exists(desktop_exe_for(p, root))) desktop = desktop_exe_for(p, root);
      result["desktop"] = desktop;
      return result;
    }
    // Remembered from a root without a cli, so the cli and desktop of the result may come from
    // different roots.
    if (desktop.is_null() && p.exists(desktop_exe_for(p, root))) desktop = desktop_exe_for(p, root);
  }
  result["desktop"] = desktop;
  return result;
}

std::optional<std::string> refresh_manifest(const Platform& p, const std::string& source, const SelfArgs& args) {
  try {
    Json d = describe_self(p, args);
    d["source"] = source;
    if (auto prev = read_manifest(p)) {
      // Fills gaps from the previous record. read_manifest has already dropped programs that are
      // gone, so a dead cli or desktop path is not carried forward.
      for (const char* key : {"cli", "desktop", "install_dir"})
        if (d[key].is_null() && (*prev)[key].is_string()) d[key] = (*prev)[key];
    }
    return write_manifest(d, p);
  } catch (...) {
    return std::nullopt;
  }
}

// Leaves the marker in place; consume() deletes it and is true only when that succeeded.
bool is_reinstall(const Platform& p) {
  if (!p.windows()) return false;
  try {
    return p.exists(join(p, manifest_dir(p), "reinstall-marker"));
  } catch (...) {
    return false;
  }
}

bool consume(const Platform& p) {
  if (!p.windows()) return false;
  std::string marker = join(p, manifest_dir(p), "reinstall-marker");
  return ::unlink(marker.c_str()) == 0;
}

// Climbs from the executable's folder towards the root and takes the nearest match. With no match
// it still gives a path, beside the executable, so the result may name a file that is not there.
std::string shipped_resource(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path rel = fs::path("resources") / name;
  std::error_code ec;
  fs::path exe = fs::path(core::self_executable());
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / rel, ec)) return (dir / rel).string();
    // The parent of "/" is "/" itself, so the loop would not end without this.
    if (dir == dir.parent_path()) break;
  }
  return (exe.parent_path() / rel).string();
}

}  // namespace quorvel::locate
