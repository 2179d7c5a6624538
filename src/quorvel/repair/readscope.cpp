#include "quorvel/repair/readscope.h"

#include "core/filestamp.h"
#include "core/secretshapes.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/maker/diagnostictext.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fnmatch.h>
#include <cstring>
#include <fstream>
#include <chrono>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

namespace quorvel::readscope {

namespace fs = std::filesystem;

const std::vector<std::string> DENY_HOME_RELATIVE = {
    ".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker/config.json", ".config/gcloud", "Library/Keychains",
    ".netrc", "_netrc", ".pypirc", ".git-credentials", ".Xauthority", ".ICEauthority",
    ".codex/auth.json", ".claude/.credentials.json",
    ".cache/huggingface/token", ".cache/huggingface/stored_tokens", ".huggingface/token", ".npmrc", ".yarnrc",
    ".yarnrc.yml", ".cargo/credentials", ".cargo/credentials.toml", ".config/gh/hosts.yml", ".config/hub",
    ".kaggle/kaggle.json", ".config/openai", ".config/anthropic", ".wandb", ".config/wandb", ".databrickscfg",
    ".terraform.d/credentials.tfrc.json", ".config/rclone", ".s3cfg", ".boto", ".pgpass", ".my.cnf",
    ".jupyter/runtime", ".local/share/jupyter/runtime", "Library/Jupyter/runtime", ".config/configstore",
    "Library/Application Support/Google/Chrome", "Library/Application Support/Chromium",
    "Library/Application Support/Microsoft Edge", "Library/Application Support/BraveSoftware",
    "Library/Application Support/Firefox", "Library/Safari", "Library/Cookies", ".config/google-chrome",
    ".config/chromium", ".config/BraveSoftware", ".mozilla", "snap/firefox", "AppData/Local/Google/Chrome",
    "AppData/Local/Microsoft/Edge", "AppData/Local/BraveSoftware", "AppData/Roaming/Mozilla"};

const std::vector<std::string> DENY_NAME_PATTERNS = {
    ".env*", "*.pem", "*.key", "*.p12", "*.pfx", "*.keystore", "*.jks", "*.kdbx", "id_*", "token", ".token",
    "*.token", "credentials", "credentials.json", "credentials.toml", "credentials.yml", "credentials.yaml",
    "*-credentials.json", "client_secret*.json", "secrets.json", "secrets.yaml", "secrets.yml", "secrets.toml",
    "*.secret", "*.secrets", "service-account*.json", "password.txt", "passwords.txt"};

namespace {

#if defined(_WIN32) || defined(__APPLE__)
constexpr bool PLATFORM_FOLDS = true;
#else
constexpr bool PLATFORM_FOLDS = false;
#endif

std::string resolve(const std::string& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return fs::absolute(path).lexically_normal().string();
  return r.lexically_normal().string();
}

std::string strip_trailing(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> default_absolute_deny() {
  std::vector<std::string> out;
  try {
    out.push_back(config::config_path().string());
  } catch (const std::exception&) {
  }
  try {
    out.push_back(config::data_path({"session"}).string());
    out.push_back(config::data_path({"contact_messages.json"}).string());
  } catch (const std::exception&) {
  }
  return out;
}

ReadScope::ReadScope(const std::string& home, const std::string& project_root,
                     const std::vector<std::string>& env_prefixes,
                     const std::optional<std::vector<std::string>>& extra_deny, std::optional<bool> case_insensitive)
    : fold_(case_insensitive.value_or(PLATFORM_FOLDS)), identities_(std::make_shared<Identities>()) {
  home_disk_ = resolve(home);
  project_disk_ = resolve(project_root);
  home_norm_ = norm(home_disk_);
  project_norm_ = norm(project_disk_);
  roots_ = {home_norm_, project_norm_};
  for (const auto& p : env_prefixes) roots_.push_back(norm(resolve(p)));
  std::vector<std::string> deny;
  auto join_home = [](const std::string& base, const std::string& rel) {
    fs::path p(base);
    for (const auto& part : core::split(rel, '/')) p /= part;
    return p.string();
  };
  for (const auto& rel : DENY_HOME_RELATIVE) deny.push_back(norm(resolve(join_home(home_disk_, rel))));
  for (const auto& a : extra_deny ? *extra_deny : default_absolute_deny()) {
    deny.push_back(norm(resolve(a)));
    deny.push_back(norm(fs::absolute(a).string()));
  }
  std::string home_given = fs::absolute(home).string();
  for (const auto& rel : DENY_HOME_RELATIVE) deny.push_back(norm(join_home(home_given, rel)));
  for (const auto& rel : DENY_HOME_RELATIVE) deny_walk_.push_back(resolve(join_home(home_disk_, rel)));
  for (const auto& a : extra_deny ? *extra_deny : default_absolute_deny()) deny_walk_.push_back(resolve(a));
  // Where else the names of an environment's files stand: the package
  // caches environments are hard-linked from, then the other environments
  // of the same installation (linked from the same cache).
  std::vector<std::string> installations;
  for (const auto& p : env_prefixes) {
    const fs::path prefix = resolve(p);
    link_sources_.push_back((prefix / "pkgs").string());
    if (prefix.parent_path().filename() == "envs") {
      link_sources_.push_back((prefix.parent_path().parent_path() / "pkgs").string());
      installations.push_back(prefix.parent_path().parent_path().string());
    } else {
      installations.push_back((prefix / "envs").string());
    }
    link_sources_.push_back(prefix.string());
  }
  for (const char* rel : {".conda/pkgs", ".cache/uv", "Library/Caches/uv", ".cache/rattler"})
    link_sources_.push_back(resolve(join_home(home_disk_, rel)));
  link_sources_.insert(link_sources_.end(), installations.begin(), installations.end());
  std::sort(deny.begin(), deny.end());
  deny.erase(std::unique(deny.begin(), deny.end()), deny.end());
  deny_ = std::move(deny);
}

// What is known of file identities (device, inode) under the denied
// locations and the readable roots, gathered when a multiply linked file
// is first judged and again when a judged file changed after the last
// gathering began (making a link changes the file's status time).
struct ReadScope::Identities {
  std::mutex lock;
  bool built = false;
  // A walk was cut by its entry bound or met a folder it could not read.
  bool cut = false;
  long long started = 0;  // on the file clock
  // Every regular file that is denied by its location or its name.
  std::set<std::pair<dev_t, ino_t>> denied;
  // Multiply linked files outside the denied locations: how many links
  // the file has, how many of its names were seen, and whether it changed
  // while the identities were gathered.
  struct Linked {
    nlink_t links = 0;
    nlink_t seen = 0;
    bool changed = false;
  };
  std::map<std::pair<dev_t, ino_t>, Linked> linked;
  // The names seen of the multiply linked files that are denied or not
  // settled.
  std::vector<std::string> links;
};

namespace {

using FileId = std::pair<dev_t, ino_t>;

// A walk reads some 150,000 entries a second from a warm cache.
constexpr size_t DENIED_WALK_MAX = 100000;
constexpr size_t READABLE_WALK_MAX = 250000;

std::atomic<size_t> g_denied_walk_max{DENIED_WALK_MAX};
std::atomic<size_t> g_readable_walk_max{READABLE_WALK_MAX};

long long ns_of(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

const struct timespec& status_time(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

// Whether a file's status changed at or after a moment of the file clock.
bool changed_since(const struct stat& st, long long t_ns) { return ns_of(status_time(st)) >= t_ns; }

// Depth first below `top` without following links; every entry costs one
// unit of `budget`. `enter` decides about each folder below the top,
// `on_file` sees each regular file. Folders are entered once by identity.
// False when the budget ran out or a folder could not be read.
bool walk_tree(const std::string& top, size_t& budget, std::set<FileId>& folders,
               const std::function<bool(const std::string&)>& enter,
               const std::function<void(const std::string&, const struct stat&)>& on_file) {
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0) return true;
  if (S_ISREG(st.st_mode)) {
    on_file(top, st);
    return true;
  }
  if (!S_ISDIR(st.st_mode) || !folders.insert({st.st_dev, st.st_ino}).second) return true;
  bool whole = true;
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      whole = false;
      continue;
    }
    const int fd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (budget == 0) {
        ::closedir(d);
        return false;
      }
      --budget;
      struct stat es {};
      if (::fstatat(fd, name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = dir == "/" ? "/" + std::string(name) : dir + "/" + name;
      if (S_ISDIR(es.st_mode)) {
        if (folders.count({es.st_dev, es.st_ino}) || !enter(path)) continue;
        folders.insert({es.st_dev, es.st_ino});
        stack.push_back(std::move(path));
      } else if (S_ISREG(es.st_mode)) {
        on_file(path, es);
      }
    }
    ::closedir(d);
  }
  return whole;
}

}  // namespace

void set_identity_walk_limits(size_t denied_entries, size_t readable_entries) {
  g_denied_walk_max = denied_entries ? denied_entries : DENIED_WALK_MAX;
  g_readable_walk_max = readable_entries ? readable_entries : READABLE_WALK_MAX;
}

namespace {

// The environments conda keeps a list of (environments.txt in its folder
// of the home folder), each with the cache of its installation: files of
// one cache are linked into every environment made from it.
std::vector<std::string> registered_environments(const std::string& home) {
  std::vector<std::string> out;
  std::ifstream in(fs::path(home) / ".conda" / "environments.txt");
  size_t lines = 0;
  for (std::string line; lines < 1000 && std::getline(in, line); ++lines) {
    line = core::trim(line);
    if (line.empty() || !fs::path(line).is_absolute()) continue;
    const fs::path prefix = resolve(line);
    out.push_back(prefix.parent_path().filename() == "envs"
                      ? (prefix.parent_path().parent_path() / "pkgs").string()
                      : (prefix / "pkgs").string());
    out.push_back(prefix.string());
  }
  return out;
}

}  // namespace

// The denied locations first, most sensitive first, each file's identity
// kept whatever its link count (a link may be made later); then the
// project, the environments, the package caches they are linked from and
// the other environments of those caches, the other readable roots and
// the home folder, keeping the identity of each file named like a
// credential and, for each multiply linked file, how many of its names
// were seen. A file is settled only when every one of its links was seen
// in these walks, unchanged while they ran.
void ReadScope::gather_identities(Identities& ix) const {
  // What changed before this moment must read as older than the start:
  // let the coarse file clock pass it first.
  ix.started = core::file_clock_after_now();
  ix.built = true;
  ix.cut = false;
  ix.denied.clear();
  ix.linked.clear();
  ix.links.clear();
  std::set<FileId> folders;
  size_t budget = g_denied_walk_max;
  for (const auto& d : deny_walk_) {
    if (!walk_tree(
            d, budget, folders, [](const std::string&) { return true; },
            [&](const std::string&, const struct stat& st) { ix.denied.insert({st.st_dev, st.st_ino}); }))
      ix.cut = true;
  }
  std::vector<std::pair<FileId, std::string>> names;
  budget = g_readable_walk_max;
  std::vector<std::string> tops{project_disk_};
  tops.insert(tops.end(), link_sources_.begin(), link_sources_.end());
  for (auto& p : registered_environments(home_disk_)) tops.push_back(std::move(p));
  for (size_t i = 2; i < roots_.size(); ++i) tops.push_back(roots_[i]);
  tops.push_back(home_disk_);
  // A file that is a walk's top (a file the user picked) is counted once:
  // not again when it also lies in a folder that is walked.
  auto inside_folder_top = [&](const std::string& file) {
    const std::string n = norm(file);
    return std::any_of(tops.begin(), tops.end(), [&](const std::string& t) {
      std::error_code ec;
      return n != norm(t) && under(n, norm(t)) && fs::is_directory(t, ec);
    });
  };
  for (const auto& top : tops) {
    if (path_denied(norm(top), true)) continue;
    struct stat top_st {};
    if (::lstat(top.c_str(), &top_st) == 0 && S_ISREG(top_st.st_mode) && inside_folder_top(top)) continue;
    if (!walk_tree(
            top, budget, folders, [&](const std::string& p) { return !path_denied(norm(p), true); },
            [&](const std::string& p, const struct stat& st) {
              const FileId id{st.st_dev, st.st_ino};
              if (path_denied(norm(p), false)) ix.denied.insert(id);
              if (st.st_nlink > 1) {
                auto& l = ix.linked[id];
                l.links = std::max(l.links, st.st_nlink);
                ++l.seen;
                l.changed = l.changed || changed_since(st, ix.started);
                names.emplace_back(id, p);
              }
            }))
      ix.cut = true;
  }
  for (auto& [id, p] : names) {
    const auto& l = ix.linked[id];
    if (ix.denied.count(id) || l.changed || l.seen < l.links) ix.links.push_back(std::move(p));
  }
}

bool ReadScope::is_denied_file_identity(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  std::lock_guard<std::mutex> hold(identities_->lock);
  Identities& ix = *identities_;
  FileId id{st.st_dev, st.st_ino};
  if (!ix.built || (!ix.denied.count(id) && changed_since(st, ix.started))) {
    // A change within the tick the gathering starts in cannot be told
    // from one after it: let the file clock pass the change first.
    for (int i = 0; i < 25 && core::file_clock_ns() <= ns_of(status_time(st)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gather_identities(ix);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
    id = {st.st_dev, st.st_ino};
  }
  if (ix.denied.count(id)) return true;
  // Changed while the identities were gathered: not settled.
  if (changed_since(st, ix.started)) return true;
  // A name that no walk saw may be a credential's: not settled either.
  const auto seen = ix.linked.find(id);
  return seen == ix.linked.end() || seen->second.changed || seen->second.seen < st.st_nlink;
}

std::vector<std::string> ReadScope::denied_file_links(bool* complete) const {
  std::lock_guard<std::mutex> hold(identities_->lock);
  gather_identities(*identities_);
  if (complete) *complete = !identities_->cut;
  return identities_->links;
}

std::string ReadScope::norm(const std::string& path) const {
  std::string s = strip_trailing(fs::path(path).lexically_normal().string());
  return fold_ ? core::to_lower_unicode(s) : s;
}

bool ReadScope::under(const std::string& p, const std::string& root) const {
  if (p == root) return true;
  if (root == "/") return !p.empty() && p[0] == '/';
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

bool ReadScope::path_denied(const std::string& p, bool is_dir) const {
  for (const auto& d : deny_)
    if (under(p, d)) return true;
  if (is_dir) return false;
  std::string name = fs::path(p).filename().string();
  if (fold_) name = core::to_lower_unicode(name);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".pub") == 0) return false;
  for (const auto& pat : DENY_NAME_PATTERNS)
    if (fnmatch(pat.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

std::optional<std::string> ReadScope::expand(const Json& raw) const {
  if (!raw.is_string()) return std::nullopt;
  const std::string& s0 = raw.get_ref<const std::string&>();
  if (s0.find('\0') != std::string::npos) return std::nullopt;
  std::string s = core::trim_unicode(s0);
  if (s.empty()) return std::nullopt;
  fs::path p;
  if (s == "~") p = home_disk_;
  else if (s.rfind("~/", 0) == 0) p = fs::path(home_disk_) / s.substr(2);
  else if (fs::path(s).is_absolute()) p = s;
  else p = fs::path(project_disk_) / s;
  return strip_trailing(fs::absolute(p).lexically_normal().string());
}

Resolved ReadScope::judge(const Json& raw, bool granting) {
  auto lexical = expand(raw);
  if (!lexical) return Resolved{false, "", REASON_BAD_PATH, false};
  std::error_code ec;
  bool is_dir = fs::is_directory(*lexical, ec);
  if (path_denied(norm(*lexical), is_dir)) return Resolved{false, "", REASON_DENIED, false};
  std::string real = resolve(*lexical);
  std::string real_norm = norm(real);
  if (path_denied(real_norm, is_dir)) return Resolved{false, "", REASON_DENIED, false};
  if (!is_dir && is_denied_file_identity(real)) return Resolved{false, "", REASON_DENIED, false};
  bool inside = std::any_of(roots_.begin(), roots_.end(), [&](const std::string& r) { return under(real_norm, r); });
  if (!inside) {
    if (!granting) return Resolved{false, "", REASON_OUTSIDE, false};
    roots_.push_back(real_norm);
    // The new root's files are walked for identities at the next judgement.
    std::lock_guard<std::mutex> hold(identities_->lock);
    identities_->built = false;
  }
  return Resolved{true, real, "", under(real_norm, project_norm_)};
}

Resolved ReadScope::check(const Json& raw) const { return const_cast<ReadScope*>(this)->judge(raw, false); }

Resolved ReadScope::grant(const Json& raw) { return judge(raw, true); }

bool ReadScope::is_denied(const std::string& path) const {
  std::error_code ec;
  bool is_dir = fs::is_directory(path, ec);
  return path_denied(norm(resolve(path)), is_dir) || (!is_dir && is_denied_file_identity(path));
}

bool ReadScope::is_denied_as_named(const std::string& path, bool is_dir) const {
  return path_denied(norm(path), is_dir);
}



Json deny_spec() {
  return Json{{"home_relative", DENY_HOME_RELATIVE}, {"names", DENY_NAME_PATTERNS}, {"absolute", default_absolute_deny()}};
}

namespace {

std::string binary_kind(const std::string& head, const std::string& path) {
  auto starts = [&](std::string_view sig) { return head.size() >= sig.size() && head.compare(0, sig.size(), sig) == 0; };
  if (starts("\x89PNG\r\n\x1a\n")) return "PNG image";
  if (starts("\xFF\xD8\xFF")) return "JPEG image";
  if (starts("GIF8")) return "GIF image";
  if (starts("%PDF")) return "PDF document";
  if (starts(std::string_view("PK\x03\x04", 4))) return "ZIP archive (zip / whl / docx / xlsx)";
  if (starts("\x7F" "ELF")) return "ELF executable";
  if (starts("MZ")) return "Windows executable";
  if (starts("\xCF\xFA\xED\xFE")) return "Mach-O executable";
  if (starts("SQLite format 3")) return "SQLite database";
  std::string ext = core::to_lower_ascii(fs::path(path).extension().string());
  return "binary data (" + (ext.empty() ? std::string("no extension") : ext) + ")";
}

// The scan of a secret value that may go on past its line: a string of
// three quotes, or whose line ends in a backslash inside it, or (after a
// name that begins its line, outside any string) whose closing quote stands
// on a later line; a bracketed value; strings joined to it by `+`, by
// standing side by side or by a backslash at the end of a line; a bare
// value continued by such a backslash; and below a name that begins its
// line, the lines indented beyond it: a block scalar's, those of a value
// that stands on the lines below its name, and the continued lines of a
// bare value (unless a bracket opened after it: that is code going on, not
// the value). `Carry` is where a text ends inside one, so that the next
// text (the next line of a file read from the middle) goes on from there.
enum class In { none, value, quote, bracket, chain, joined };

struct Carry {
  In in = In::none;
  bool option = false;   // the value of a command-line option
  bool plain = false;    // a bare value stays (a key named "key")
  char quote = 0;        // the open string's quote
  char closed = 0;       // the quote of the string just closed
  bool any_quote = false;  // a string of either quote goes on with it
  bool triple = false;   // written three times
  bool shown = false;    // this line of the string shows its *** already
  std::string brackets;  // the value's open brackets, innermost last
  bool spans = false;    // a string it opens may go on past its line
  long lines = -1;       // the value goes on in the lines indented beyond this column
  bool entries = false;  // and in sequence entries at that column
  bool after_bare = false;  // those lines are armed by a bare value: a bracket after it disarms them
  bool active() const { return in != In::none || lines >= 0; }
};

// The two rules of the scrub whose values may go on past a line, each
// going on from where the previous text left it when `carried` is given.
std::string mask_options(std::string_view s, Carry* carried);
std::string mask_assignments(std::string_view s, Carry* carried);

// The index after the first begin (or end) line marker of a private key
// at or after `from` in a line, as the scrub's key rule reads them.
std::optional<size_t> key_marker(std::string_view line, size_t from, bool begin) {
  const std::string_view lead = begin ? "-----BEGIN " : "-----END ";
  for (size_t at = line.find(lead, from); at != std::string_view::npos; at = line.find(lead, at + 1)) {
    const size_t label = at + lead.size();
    const size_t close = line.find("-----", label);
    if (close == std::string_view::npos || line.find('\n', label) < close) continue;
    const std::string_view name = line.substr(label, close - label);
    if (name.size() >= 11 && name.substr(name.size() - 11) == "PRIVATE KEY") return close + 5;
  }
  return std::nullopt;
}

}  // namespace

ReadOutcome read_text_capped(const std::string& path, long start_line, std::optional<long> max_lines, size_t cap) {
  ReadOutcome out;
  out.start_line = start_line;
  out.end_line = start_line - 1;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    out.kind = "error";
    out.code = "not_a_file";
    return out;
  }
  auto fail = [&] {
    ReadOutcome e;
    e.kind = "error";
    e.code = "read_failed";
    e.start_line = start_line;
    e.end_line = start_line - 1;
    return e;
  };
  out.size = fs::file_size(path, ec);
  if (ec) return fail();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail();
  std::string head(SNIFF_BYTES, '\0');
  in.read(head.data(), static_cast<std::streamsize>(SNIFF_BYTES));
  if (in.bad()) return fail();
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.find('\0') != std::string::npos) {
    out.kind = "binary";
    out.note = binary_kind(head, path);
    return out;
  }
  in.clear();
  in.seekg(0);
  std::string collected, line;
  bool clipped = false, truncated = false, done = false;
  long number = 0, taken = 0, cut_line = 0;
  // A private key block begun before the first line shown is masked as a
  // whole from there through its end line: the scrub cannot know that
  // lines without its begin line belong to a key.
  bool in_key = false, carried = false, carried_shown = false;
  // Likewise a secret value that goes on past the line of its name: the
  // lines of it shown are masked here as the scrub masks them in the whole
  // file. Followed until the first line shown that begins outside one.
  Carry options, settings;
  bool following = true;
  auto finish_line = [&]() {
    ++number;
    if (number == start_line) carried = in_key;
    const bool in_carried = carried;
    size_t rest = std::string::npos;
    for (size_t pos = 0;;) {
      const auto at = key_marker(line, pos, !in_key);
      if (!at) break;
      pos = *at;
      in_key = !in_key;
      if (!in_key && carried) {
        carried = false;
        rest = pos;
      }
    }
    bool secret_carried = false;
    std::string masked;
    if (following) {
      secret_carried = number >= start_line && (options.active() || settings.active());
      if (number >= start_line && !secret_carried) following = false;
      else {
        // Most lines hold nothing either rule could begin at.
        const bool opts = options.active() || line.find('-') != std::string::npos;
        const std::string step = opts ? mask_options(line, &options) : std::string();
        const std::string& after = opts ? step : line;
        if (settings.active() || after.find_first_of(":=") != std::string::npos)
          masked = mask_assignments(after, &settings);
        else if (secret_carried)
          masked = after;
      }
    }
    if (number < start_line) return;
    if (max_lines && taken >= *max_lines) {
      truncated = done = true;
      return;
    }
    if (in_carried) {
      std::string shown = carried_shown ? "" : "[redacted private key]";
      carried_shown = true;
      if (rest != std::string::npos) shown += line.substr(rest);
      line = std::move(shown);
    } else if (secret_carried) {
      line = std::move(masked);
    }
    if (collected.size() + line.size() > cap || (clipped && taken > 0)) {
      truncated = done = true;
      return;
    }
    collected += line;
    ++taken;
    if (clipped) {
      truncated = done = true;
      cut_line = number;
    }
  };
  std::string chunk(CHUNK_BYTES, '\0');
  while (!done) {
    in.read(chunk.data(), static_cast<std::streamsize>(CHUNK_BYTES));
    if (in.bad()) return fail();
    size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    size_t pos = 0;
    while (pos < n && !done) {
      const char* nl = static_cast<const char*>(memchr(chunk.data() + pos, '\n', n - pos));
      size_t end = nl ? static_cast<size_t>(nl - chunk.data()) + 1 : n;
      size_t room = cap > line.size() ? cap - line.size() : 0;
      size_t take = std::min(room, end - pos);
      line.append(chunk, pos, take);
      if (take < end - pos) clipped = true;
      pos = end;
      // A line cut at the cap inside the wanted range settles the read:
      // the rest of it is never read, however long it is.
      if (clipped && number + 1 >= start_line) {
        finish_line();
        done = true;
        break;
      }
      if (nl) {
        finish_line();
        line.clear();
        clipped = false;
      }
    }
  }
  if (!done && (!line.empty() || clipped)) finish_line();
  out.kind = "text";
  out.text = core::decode_utf8_lossy(collected);
  out.truncated = truncated;
  out.end_line = start_line + taken - 1;
  if (truncated) {
    size_t cap_kib = cap / 1024;
    out.note = "[truncated: showing lines " + std::to_string(start_line) + "-" + std::to_string(out.end_line) +
               " of a " + std::to_string(out.size) + "-byte file; limit is " + std::to_string(cap_kib) +
               " KiB per read. Use start_line / max_lines to continue.]";
    if (cut_line)
      out.note += " [line " + std::to_string(cut_line) + " is longer than " + std::to_string(cap_kib) +
                  " KiB and was cut there; the rest of that line is not shown.]";
  }
  return out;
}


// ---- The secret scrub: one linear pass per rule, hand-written scanners.

namespace {

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool ieq_at(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (lower(s[i + k]) != word[k]) return false;
  return true;
}
bool starts_stars(std::string_view s, size_t i) { return s.compare(i, 3, "***") == 0 && i + 3 <= s.size(); }
size_t line_end(std::string_view s, size_t i) {
  size_t e = s.find('\n', i);
  return e == std::string_view::npos ? s.size() : e;
}

// Rule: PEM blocks of private keys.
std::string mask_private_keys(std::string_view s) {
  std::string out;
  size_t i = 0;
  const std::string_view begin = "-----BEGIN ", end = "-----END ";
  auto label_ok = [&](size_t from, size_t& after) {
    size_t close = s.find("-----", from);
    size_t le = line_end(s, from);
    if (close == std::string_view::npos || close > le) return false;
    std::string_view label = s.substr(from, close - from);
    after = close + 5;
    return label.size() >= 11 && label.substr(label.size() - 11) == "PRIVATE KEY";
  };
  while (i < s.size()) {
    size_t b = s.find(begin, i);
    if (b == std::string_view::npos) break;
    size_t after = 0;
    if (!label_ok(b + begin.size(), after)) {
      out.append(s.substr(i, b + 1 - i));
      i = b + 1;
      continue;
    }
    out.append(s.substr(i, b - i));
    size_t stop = s.size();
    for (size_t e = s.find(end, after); e != std::string_view::npos; e = s.find(end, e + 1)) {
      size_t e_after = 0;
      if (label_ok(e + end.size(), e_after)) {
        stop = e_after;
        break;
      }
    }
    out += "[redacted private key]";
    i = stop;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// A quoted string at i (within the line): the index after its closing quote.
std::optional<size_t> quoted_end(std::string_view s, size_t i, size_t le) {
  char q = s[i];
  for (size_t k = i + 1; k < le; ++k) {
    if (s[k] == '\\') {
      ++k;
      continue;
    }
    if (s[k] == q) return k + 1;
  }
  return std::nullopt;
}

// Rule: credential headers of HTTP.
std::string mask_headers(std::string_view s) {
  static const std::vector<std::string_view> names = {"proxy-authorization", "authorization", "set-cookie",
                                                      "cookie",              "x-api-key",     "x-auth-token"};
  std::string out;
  size_t i = 0, copied = 0;
  while (i < s.size()) {
    char prev = i == 0 ? '\n' : s[i - 1];
    bool boundary = prev == '\n' || is_space(prev) || prev == '{' || prev == ',' || prev == '"' || prev == '\'';
    if (!boundary) {
      ++i;
      continue;
    }
    std::string_view name;
    for (auto n : names)
      if (ieq_at(s, i, n)) {
        name = n;
        break;
      }
    if (name.empty()) {
      ++i;
      continue;
    }
    size_t le = line_end(s, i);
    size_t k = i + name.size();
    bool quote_after = k < le && (s[k] == '"' || s[k] == '\'');
    if (quote_after) ++k;
    while (k < le && (s[k] == ' ' || s[k] == '\t')) ++k;
    if (k >= le || (s[k] != ':' && s[k] != '=')) {
      ++i;
      continue;
    }
    bool eq = s[k] == '=';
    ++k;
    while (k < le && (s[k] == ' ' || s[k] == '\t')) ++k;
    if (eq && !(name.size() >= 13 && name.substr(name.size() - 13) == "authorization")) {
      i = k;
      continue;
    }
    bool quote_before = prev == '"' || prev == '\'';
    out.append(s.substr(copied, k - copied));
    if (quote_after && k < le && (s[k] == '"' || s[k] == '\'')) {
      auto qe = quoted_end(s, k, le);
      if (qe) {
        out += s[k];
        out += "***";
        out += s[k];
        copied = i = *qe;
        continue;
      }
    }
    if (!quote_after && quote_before) {
      size_t q = k;
      while (q < le && s[q] != prev) q += s[q] == '\\' ? 2 : 1;
      if (q < le) {
        out += "***";
        copied = i = q;
        continue;
      }
    }
    out += "***";
    copied = i = le;
  }
  out.append(s.substr(copied));
  return out;
}

// The sensitive keys (hyphen matching underscore), checked at position i of
// a lower-cased name; the length matched, or 0.
size_t sensitive_at(const std::string& n, size_t i) {
  static const std::vector<std::string> keys = {"password", "passwd",     "pwd",        "secret",
                                                "token",    "api-key",    "apikey",     "access-key",
                                                "credentials", "credential", "private-key", "authorization"};
  for (const auto& k : keys) {
    if (i + k.size() > n.size()) continue;
    bool ok = true;
    for (size_t j = 0; j < k.size() && ok; ++j) {
      char c = n[i + j];
      ok = k[j] == '-' ? (c == '-' || c == '_') : c == k[j];
    }
    if (ok) return k.size();
  }
  // "auth", alone or with _token / -key and the like, not followed by a letter or digit.
  if (n.compare(i, 4, "auth") == 0) {
    size_t e = i + 4;
    if (e < n.size() && (n[e] == '_' || n[e] == '-')) {
      if (n.compare(e + 1, 5, "token") == 0) e += 6;
      else if (n.compare(e + 1, 3, "key") == 0) e += 4;
    }
    if (e >= n.size() || !is_alnum(n[e])) return e - i;
  }
  return 0;
}

bool name_chars_only(const std::string& n, size_t from) {
  for (size_t k = from; k < n.size(); ++k)
    if (!(is_word(n[k]) || n[k] == '-')) return false;
  return true;
}

// A sensitive key somewhere whose rest is word characters or hyphens.
bool has_sensitive_tail(const std::string& n) {
  size_t last_dot = n.rfind('.');
  size_t from = last_dot == std::string::npos ? 0 : last_dot + 1;
  for (size_t i = from; i < n.size(); ++i) {
    size_t len = sensitive_at(n, i);
    if (len && name_chars_only(n, i + len)) return true;
  }
  return false;
}

bool ends_with(const std::string& n, std::string_view suffix) {
  return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool has_suffix_key(const std::string& n) {
  static const std::vector<std::string_view> suffixes = {
      "key",   "token", "tokens",      "secret",      "secrets", "password", "passwords",
      "passwd", "pwd",  "credential", "credentials", "auth",    "signature", "sig"};
  for (auto x : suffixes)
    if (ends_with(n, x)) return true;
  return false;
}

// Whole-name benign forms (the part after the last dot).
bool benign_name(const std::string& full) {
  size_t dot = full.rfind('.');
  std::string n = dot == std::string::npos ? full : full.substr(dot + 1);
  auto strip_sep = [](std::string_view s) -> std::string_view {
    if (!s.empty() && (s[0] == '_' || s[0] == '-')) return s.substr(1);
    return s;
  };
  auto one_of = [](std::string_view s, std::initializer_list<std::string_view> list) {
    for (auto x : list)
      if (s == x) return true;
    return false;
  };
  // token counters
  for (std::string_view pre : {"max", "min", "num", "n", "total", "count", "limit", "budget", "used", "prompt",
                               "completion", "input", "output"}) {
    if (n.compare(0, pre.size(), pre) == 0) {
      std::string_view rest = strip_sep(std::string_view(n).substr(pre.size()));
      if (rest == "token" || rest == "tokens") return true;
    }
  }
  for (std::string_view pre : {"tokens", "token"}) {
    if (n.compare(0, pre.size(), pre) == 0) {
      std::string_view rest = std::string_view(n).substr(pre.size());
      if (!rest.empty() && (rest[0] == '_' || rest[0] == '-') &&
          one_of(rest.substr(1), {"count", "limit", "budget", "used", "usage"}))
        return true;
    }
  }
  // tokenizer settings
  for (std::string_view pre : {"tokenizer", "tokeniser"}) {
    if (n.compare(0, pre.size(), pre) == 0) {
      std::string_view rest = std::string_view(n).substr(pre.size());
      if (rest.empty()) return true;
      if ((rest[0] == '_' || rest[0] == '-') && one_of(rest.substr(1), {"name", "path", "type"})) return true;
    }
  }
  // data keys
  for (std::string_view pre : {"primary", "foreign", "sort", "cache", "partition", "hot", "unique", "group", "join",
                               "lookup", "index", "row", "map", "dict", "shortcut", "composite", "natural",
                               "surrogate", "order", "range", "hash", "shard", "s3"}) {
    if (n.compare(0, pre.size(), pre) != 0) continue;
    std::string_view rest = std::string_view(n).substr(pre.size());
    if (pre == "s3") {
      std::string_view r2 = strip_sep(rest);
      if (r2.compare(0, 6, "object") == 0) rest = r2.substr(6);
    }
    rest = strip_sep(rest);
    if (rest == "key" || rest == "keys") return true;
  }
  if (one_of(n, {"monkey", "turkey", "hockey", "donkey", "whiskey", "jockey", "lackey"})) return true;
  if (n.compare(0, 8, "keyboard") == 0 && name_chars_only(n, 8)) return true;
  return false;
}

bool bare_value_char(char c) {
  return !is_space(c) && c != '"' && c != '\'' && !std::strchr(",;()[]{}<>", c);
}

bool null_like(std::string_view v) {
  std::string l;
  for (char c : v) l += lower(c);
  return l == "nil" || l == "none" || l == "null" || l == "true" || l == "false" || l == "undefined";
}

bool key_char(char c) { return is_word(c) || c == '.' || c == '-'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// The length of the line break at i ("\n" or "\r\n"), or 0.
size_t newline_len(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '\n') return 1;
  if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') return 2;
  return 0;
}

// A backslash at i that joins its line to the next: its length with the
// line break, or 0.
size_t join_len(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '\\') return 0;
  const size_t n = newline_len(s, i + 1);
  return n ? n + 1 : 0;
}

// Past spaces, tabs and line joins; `joined` says whether the last thing
// passed was a join.
size_t skip_gap(std::string_view s, size_t i, bool& joined) {
  joined = false;
  for (;;) {
    while (i < s.size() && blank(s[i])) ++i;
    const size_t j = join_len(s, i);
    if (!j) return i;
    i += j;
    joined = true;
  }
}

// Where the text of the line at i ends (before its line break).
size_t content_end(std::string_view s, size_t i) {
  size_t e = line_end(s, i);
  if (e > i && e < s.size() && s[e - 1] == '\r') --e;
  return e;
}

size_t line_begin(std::string_view s, size_t i) {
  const size_t nl = i == 0 ? std::string_view::npos : s.rfind('\n', i - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// The header of a block scalar at i (`|` or `>`, its indentation and
// chomping indicators, then at most a comment), or false.
bool block_header(std::string_view s, size_t i) {
  if (i >= s.size() || (s[i] != '|' && s[i] != '>')) return false;
  size_t k = i + 1;
  while (k < s.size() && (s[k] == '-' || s[k] == '+' || (s[k] >= '1' && s[k] <= '9'))) ++k;
  const size_t indicators = k;
  while (k < s.size() && blank(s[k])) ++k;
  return k == s.size() || newline_len(s, k) || (s[k] == '#' && k > indicators);
}

size_t run_value(std::string_view s, size_t i, Carry& c, std::string& out);

// Opens the string whose quote stands at i.
size_t open_string(std::string_view s, size_t i, Carry& c, std::string& out) {
  c.quote = s[i];
  c.triple = s.compare(i, 3, std::string(3, s[i])) == 0;
  const size_t n = c.triple ? 3 : 1;
  out.append(n, c.quote);
  out += "***";
  c.shown = true;
  c.in = In::quote;
  return i + n;
}

// Inside a string from i: each line of its content shows as ***, its line
// breaks and closing quote stay. The index after the closing quote (the
// quote is then cleared), or the text's end.
size_t in_string(std::string_view s, size_t i, Carry& c, std::string& out) {
  const std::string close(c.triple ? 3 : 1, c.quote);
  auto content = [&] {
    if (!c.shown) out += "***";
    c.shown = true;
  };
  while (i < s.size()) {
    if (s.compare(i, close.size(), close) == 0) {
      out += close;
      c.closed = c.quote;
      c.quote = 0;
      return i + close.size();
    }
    if (const size_t n = newline_len(s, i)) {
      out.append(s.substr(i, n));
      c.shown = false;
      i += n;
    } else if (s[i] == '\\') {
      content();
      // The escaped character is content, a line break too.
      if (const size_t n = newline_len(s, i + 1)) {
        out.append(s.substr(i + 1, n));
        c.shown = false;
        i += 1 + n;
      } else {
        i = std::min(i + 2, s.size());
      }
    } else {
      if (!blank(s[i])) content();
      else if (!c.shown) out += s[i];  // the indentation of a continued line
      ++i;
    }
  }
  return i;
}

// Inside brackets from i: strings and every other piece of the value show
// as ***, the brackets, separators and line breaks stay, a comment is
// masked to its line's end. The index after the last closing bracket, or
// where a string opens (In::quote), or the text's end.
size_t in_brackets(std::string_view s, size_t i, Carry& c, std::string& out) {
  while (i < s.size() && !c.brackets.empty()) {
    const char ch = s[i];
    if (ch == '(' || ch == '[' || ch == '{') {
      c.brackets += ch;
      out += ch;
      ++i;
    } else if (ch == ')' || ch == ']' || ch == '}') {
      if (c.brackets.back() == (ch == ')' ? '(' : ch == ']' ? '[' : '{')) c.brackets.pop_back();
      out += ch;
      ++i;
    } else if (ch == '"' || ch == '\'') {
      return open_string(s, i, c, out);
    } else if (is_space(ch) || ch == ',' || ch == ';' || ch == ':' || ch == '=') {
      out += ch;
      ++i;
    } else if (ch == '#') {
      const size_t e = content_end(s, i);
      out += e > i + 1 ? "#***" : "#";
      i = e;
    } else {
      size_t e = i + 1;
      while (e < s.size() && !is_space(s[e]) && !std::strchr("()[]{}\"',;:=", s[e])) ++e;
      out += "***";
      i = e;
    }
  }
  return i;
}

// After a string: another string that goes on with it (one of the same
// quote, or of either after a `+` or a join to the next line).
size_t in_chain(std::string_view s, size_t i, Carry& c, std::string& out) {
  size_t k = i;
  while (k < s.size() && blank(s[k])) ++k;
  bool any = c.any_quote;
  if (k < s.size() && s[k] == '+') {
    any = true;
    ++k;
    while (k < s.size() && blank(s[k])) ++k;
  }
  if (const size_t j = join_len(s, k)) {
    out.append(s.substr(i, k + j - i));
    c.any_quote = true;
    return k + j;
  }
  if (k < s.size() && (s[k] == '"' || s[k] == '\'') && (any || s[k] == c.closed)) {
    out.append(s.substr(i, k - i));
    c.any_quote = false;
    return open_string(s, k, c, out);
  }
  c.in = In::none;
  c.any_quote = false;
  return i;
}

// A bare value from v to e, masked; one that ends in a join goes on in
// the next line.
size_t bare(std::string_view s, size_t v, size_t e, Carry& c, std::string& out) {
  const size_t j = e > v && s[e - 1] == '\\' ? join_len(s, e - 1) : 0;
  out += "***";
  if (!j) {
    c.in = In::none;
    return e;
  }
  out.append(s.substr(e - 1, j));
  c.in = In::joined;
  return e - 1 + j;
}

// The value that begins at v (after its separator and the gap); `joined`:
// the gap ended in a join. Its end, with `c` saying whether and how it goes
// on, or nothing when no value stands there (nothing is written then).
std::optional<size_t> begin_value(std::string_view s, size_t v, Carry& c, std::string& out, bool joined) {
  if (v >= s.size()) {
    if (!joined) return std::nullopt;
    c.in = In::value;
    return v;
  }
  const char ch = s[v];
  if (newline_len(s, v)) {
    // Nothing on the line: the value, if any, stands on the lines below.
    if (c.option || c.plain || c.lines < 0) return std::nullopt;
    c.entries = true;
    c.in = In::none;
    return v;
  }
  if (starts_stars(s, v)) {
    out += "***";
    c.lines = -1;
    c.in = In::none;
    return v + 3;
  }
  if (ch == '"' || ch == '\'') {
    if (s.compare(v, 3, std::string(3, ch)) != 0 && !c.spans) {
      // A string that neither closes on its line nor ends it in a backslash
      // is no value here (the separator stood inside another string).
      size_t k = v + 1;
      bool goes_on = false;
      for (; k < s.size() && !newline_len(s, k) && s[k] != ch; ++k)
        if (s[k] == '\\') {
          if (newline_len(s, k + 1)) {
            goes_on = true;
            break;
          }
          ++k;
        }
      if (!goes_on && (k >= s.size() || s[k] != ch)) return std::nullopt;
    }
    c.lines = -1;
    return run_value(s, open_string(s, v, c, out), c, out);
  }
  if (c.plain && (ch == '(' || ch == '[' || ch == '{')) return std::nullopt;
  if (!c.option && (ch == '(' || ch == '[' || ch == '{')) {
    c.lines = -1;
    c.brackets = std::string(1, ch);
    out += ch;
    c.in = In::bracket;
    return run_value(s, v + 1, c, out);
  }
  if (!c.option && block_header(s, v)) {
    const size_t e = content_end(s, v);
    out.append(s.substr(v, e - v));
    if (c.lines < 0) {
      const size_t ls = line_begin(s, v);
      size_t w = ls;
      while (w < v && blank(s[w])) ++w;
      c.lines = static_cast<long>(w - ls);
    }
    c.in = In::none;
    return e;
  }
  size_t e = v;
  while (e < s.size() && bare_value_char(s[e])) ++e;
  if (e == v) return std::nullopt;
  if (c.plain || (!c.option && null_like(s.substr(v, e - v)))) {
    out.append(s.substr(v, e - v));
    c.lines = -1;
    c.in = In::none;
    return e;
  }
  c.after_bare = true;
  return run_value(s, bare(s, v, e, c, out), c, out);
}

// Goes on with the value `c` is in from i; where it ends (c.in is none
// then), or the text's end.
size_t run_value(std::string_view s, size_t i, Carry& c, std::string& out) {
  for (;;) {
    switch (c.in) {
      case In::none:
        return i;
      case In::value: {
        bool joined = false;
        const size_t v = skip_gap(s, i, joined);
        out.append(s.substr(i, v - i));
        if (v >= s.size() && joined) return v;
        c.in = In::none;
        const auto e = begin_value(s, v, c, out, false);
        return e ? *e : v;
      }
      case In::quote:
        i = in_string(s, i, c, out);
        if (c.quote) return i;
        c.in = !c.brackets.empty() ? In::bracket : c.option ? In::none : In::chain;
        break;
      case In::bracket:
        i = in_brackets(s, i, c, out);
        if (c.in == In::quote) break;
        if (!c.brackets.empty()) return i;
        c.in = In::none;
        break;
      case In::chain:
        i = in_chain(s, i, c, out);
        if (i >= s.size() && c.in == In::chain) return i;  // a join at the text's end
        break;
      case In::joined: {
        size_t k = i;
        while (k < s.size() && blank(s[k])) ++k;
        out.append(s.substr(i, k - i));
        size_t e = k;
        while (e < s.size() && bare_value_char(s[e])) ++e;
        if (e == k) {
          c.in = In::none;
          return k;
        }
        i = bare(s, k, e, c, out);
        break;
      }
    }
  }
}

// At the start of a line, below a key whose value goes on in the lines
// indented beyond `c.lines`: each such line shows as ***, blank lines stay.
// The start of the first line that is not one of them (c.lines is cleared
// then), or the text's end.
size_t in_lines(std::string_view s, size_t i, Carry& c, std::string& out) {
  while (i < s.size()) {
    size_t w = i;
    while (w < s.size() && blank(s[w])) ++w;
    const size_t end = content_end(s, w), le = line_end(s, i);
    if (end > w) {
      const long col = static_cast<long>(w - i);
      const bool entry = c.entries && col == c.lines && s[w] == '-' && (w + 1 == end || blank(s[w + 1]));
      if (col <= c.lines && !entry) {
        c.lines = -1;
        c.entries = c.after_bare = false;
        return i;
      }
      out.append(s.substr(i, w - i));
      out += "***";
      out.append(s.substr(end, le - end));
    } else {
      out.append(s.substr(i, le - i));
    }
    if (le >= s.size()) return s.size();
    out += '\n';
    i = le + 1;
  }
  return i;
}

// Rule: command-line options and the quoted -p value.
std::string mask_options(std::string_view s, Carry* carried) {
  Carry c = carried ? *carried : Carry{};
  std::string out;
  size_t copied = 0, i = 0;
  if (c.in != In::none) copied = i = run_value(s, 0, c, out);
  while (i < s.size()) {
    if (s[i] != '-' || (i > 0 && (is_word(s[i - 1]) || s[i - 1] == '-'))) {
      ++i;
      continue;
    }
    size_t k = i + 1;
    if (k < s.size() && s[k] == '-') ++k;
    size_t name_start = k;
    while (k < s.size() && (is_word(s[k]) || s[k] == '-')) ++k;
    std::string name;
    for (size_t j = name_start; j < k; ++j) name += lower(s[j]);
    // -p "quoted"
    if (name == "p" && name_start == i + 1) {
      size_t w = k;
      while (w < s.size() && is_space(s[w]) && s[w] != '\n') ++w;
      if (w > k && w < s.size() && (s[w] == '"' || s[w] == '\'')) {
        auto e = quoted_end(s, w, line_end(s, w));
        if (e) {
          out.append(s.substr(copied, w - copied));
          out += "***";
          copied = i = *e;
          continue;
        }
      }
    }
    bool sensitive = !name.empty() && (sensitive_at(name, 0) && name_chars_only(name, sensitive_at(name, 0)));
    bool suffixed = !name.empty() && name.size() <= 80 && has_suffix_key(name);
    if (name.empty() || !(sensitive || suffixed) || benign_name(name)) {
      i = k > i ? k : i + 1;
      continue;
    }
    bool joined = false;
    size_t v = skip_gap(s, k, joined);
    if (v < s.size() && s[v] == '=') {
      v = skip_gap(s, v + 1, joined);
    } else if (v == k) {
      i = k;
      continue;
    }
    Carry next;
    next.option = true;
    std::string value;
    const auto end = begin_value(s, v, next, value, joined);
    if (!end) {
      i = k;
      continue;
    }
    out.append(s.substr(copied, v - copied));
    out += value;
    copied = i = *end;
    c = next;
  }
  out.append(s.substr(copied));
  if (carried) *carried = c;
  return out;
}

// Python's annotated assignment, `name: type = value`: where the '=' stands
// when the text after the ':' is a type and then one, on the same line.
std::optional<size_t> annotation_end(std::string_view s, size_t colon) {
  size_t i = colon + 1;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i >= s.size() || !(is_alpha(s[i]) || s[i] == '_')) return std::nullopt;
  int depth = 0;
  for (; i < s.size() && s[i] != '\n'; ++i) {
    const char ch = s[i];
    if (ch == '[') {
      ++depth;
    } else if (ch == ']') {
      if (--depth < 0) return std::nullopt;
    } else if (ch == '=') {
      if (depth != 0 || (i + 1 < s.size() && s[i + 1] == '=')) return std::nullopt;
      return i;
    } else if (!(is_alnum(ch) || std::strchr("_. \t,|'\"", ch))) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Rule: key and value assignments, judged at each ':' or '='.
std::string mask_assignments(std::string_view s, Carry* carried) {
  Carry c = carried ? *carried : Carry{};
  std::string out;
  size_t copied = 0;
  if (c.in != In::none) copied = run_value(s, 0, c, out);
  else if (c.lines >= 0) copied = in_lines(s, 0, c, out);
  for (size_t sep = copied; sep < s.size(); ++sep) {
    if (c.after_bare && (s[sep] == '(' || s[sep] == '[' || s[sep] == '{')) {
      c.lines = -1;
      c.after_bare = false;
    }
    if (s[sep] == '\n') {
      if (c.lines >= 0 && c.in == In::none) {
        out.append(s.substr(copied, sep + 1 - copied));
        copied = in_lines(s, sep + 1, c, out);
        sep = copied - 1;
      }
      continue;
    }
    if (s[sep] != ':' && s[sep] != '=') continue;
    if (sep < copied) continue;
    size_t k = sep;
    while (k > copied && (s[k - 1] == ' ' || s[k - 1] == '\t')) --k;
    const bool closing_quote = k > copied && (s[k - 1] == '"' || s[k - 1] == '\'');
    if (closing_quote) --k;
    size_t key_end = k;
    size_t limit = key_end > 400 ? key_end - 400 : 0;
    while (k > limit && key_char(s[k - 1])) --k;
    if (k == key_end || (k > 0 && key_char(s[k - 1]))) continue;
    if (k < copied) continue;
    std::string key;
    for (size_t j = k; j < key_end; ++j) key += lower(s[j]);
    if (!(has_sensitive_tail(key) || has_suffix_key(key)) || benign_name(key)) continue;
    Carry next;
    const size_t dot = key.rfind('.');
    next.plain = (dot == std::string::npos ? key : key.substr(dot + 1)) == "key";
    // A key that begins its line (after its indentation, sequence entry
    // marks and its opening quote): its value goes on in the lines
    // indented beyond it.
    const size_t at = k > 0 && (s[k - 1] == '"' || s[k - 1] == '\'') ? k - 1 : k;
    size_t ls = at;
    while (ls > 0 && (blank(s[ls - 1]) || (s[ls - 1] == '-' && blank(s[ls])))) --ls;
    if (ls == 0 || s[ls - 1] == '\n') {
      next.lines = static_cast<long>(at - ls);
      // Outside any string: a string its value opens may go on below.
      next.spans = at == k || closing_quote;
    }
    bool joined = false;
    // After an annotation the value is what its '=' gives, and the type
    // goes with it.
    const auto annotated = s[sep] == ':' ? annotation_end(s, sep) : std::nullopt;
    const size_t v = skip_gap(s, annotated ? *annotated + 1 : sep + 1, joined);
    size_t shown = v;
    if (annotated) {
      shown = sep + 1;
      while (s[shown] == ' ' || s[shown] == '\t') ++shown;
    }
    std::string value;
    const auto end = begin_value(s, v, next, value, joined);
    if (!end) continue;
    out.append(s.substr(copied, shown - copied));
    out += value;
    if (next.lines < 0 && c.lines >= 0) {
      next.lines = c.lines;
      next.entries = c.entries;
      next.after_bare = c.after_bare;
    }
    c = next;
    copied = *end;
    sep = copied - 1;
  }
  out.append(s.substr(copied));
  if (carried) *carried = c;
  return out;
}

bool bearer_char(char c) { return is_alnum(c) || std::strchr("._~+/=-", c); }

// Rule: bearer tokens.
std::string mask_bearer(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!ieq_at(s, i, "bearer") || (i > 0 && is_word(s[i - 1])) || (i + 6 < s.size() && is_word(s[i + 6]))) continue;
    size_t k = i + 6;
    size_t w = k;
    while (w < s.size() && is_space(s[w])) ++w;
    if (w == k || starts_stars(s, w)) continue;
    size_t e = w;
    while (e < s.size() && bearer_char(s[e])) ++e;
    if (e - w < 12) continue;
    out.append(s.substr(copied, i - copied));
    out += "Bearer ***";
    copied = e;
    i = e - 1;
  }
  out.append(s.substr(copied));
  return out;
}

// Rule: the secret shapes of the one table (service tokens, web tokens,
// long hexadecimal runs).
std::string mask_provider_tokens(std::string_view s) { return core::secretshapes::mask(s, "***", {.word_char = diagnostictext::is_word_char}); }

bool scheme_char(char c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; }

// Rule: passwords in URLs.
std::string mask_url_passwords(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t p = s.find("://"); p != std::string_view::npos; p = s.find("://", p + 1)) {
    if (p < copied) continue;
    size_t lo = p;
    while (lo > 0 && p - (lo - 1) <= 31 && scheme_char(s[lo - 1])) --lo;
    bool scheme = false;
    for (size_t st = lo; st < p; ++st)
      if (is_alpha(s[st]) && (st == 0 || !is_word(s[st - 1]))) {
        scheme = true;
        break;
      }
    if (!scheme) continue;
    size_t u = p + 3, k = u;
    while (k < s.size() && k - u <= 100 && !is_space(s[k]) && !std::strchr(":/@?#*", s[k])) ++k;
    if (k >= s.size() || s[k] != ':' || k - u > 100) continue;
    size_t pw = k + 1, e = pw;
    while (e < s.size() && e - pw < 200 && !is_space(s[e]) && !std::strchr("@/?#", s[e])) ++e;
    if (e >= s.size() || s[e] != '@' || e == pw) continue;
    if (s.compare(pw, 4, "***@") == 0) continue;
    out.append(s.substr(copied, pw - copied));
    out += "***";
    copied = e;
  }
  out.append(s.substr(copied));
  return out;
}

bool entropy_char(char c) { return is_alnum(c) || std::strchr("+/=_-", c); }

// Rule: long mixed runs that look like keys.
std::string mask_high_entropy(std::string_view s) {
  std::string out;
  size_t copied = 0, i = 0;
  while (i < s.size()) {
    if (!entropy_char(s[i])) {
      ++i;
      continue;
    }
    size_t e = i;
    bool up = false, lo = false, dig = false;
    while (e < s.size() && entropy_char(s[e])) {
      unsigned char c = static_cast<unsigned char>(s[e]);
      up |= std::isupper(c) != 0;
      lo |= std::islower(c) != 0;
      dig |= std::isdigit(c) != 0;
      ++e;
    }
    if (e - i >= 32 && up && lo && dig) {
      int words = 0;
      size_t a = i;
      for (size_t k = i; k <= e; ++k) {
        if (k == e || s[k] == '_' || s[k] == '/' || s[k] == '-') {
          bool letters = k - a >= 3;
          for (size_t j = a; j < k && letters; ++j) letters = is_alpha(s[j]);
          words += letters;
          a = k + 1;
        }
      }
      if (words < 3) {
        out.append(s.substr(copied, i - copied));
        out += "***";
        copied = e;
      }
    }
    i = e;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string scrub(std::string_view text) {
  std::string t(text);
  // The diagnostics redaction first (home folder as ~, user name, e-mail
  // addresses, the install id, secret shapes); its failure leaves the text
  // to the rules below.
  try {
    t = diagnostictext::redact_text(t);
  } catch (...) {
  }
  t = mask_private_keys(t);
  t = mask_headers(t);
  t = mask_options(t, nullptr);
  t = mask_assignments(t, nullptr);
  t = mask_bearer(t);
  t = mask_provider_tokens(t);
  t = mask_url_passwords(t);
  t = mask_high_entropy(t);
  return t;
}

std::vector<std::string> scrub_kinds(std::string_view text) {
  auto count = [](const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
  };
  std::vector<std::string> kinds;
  auto add = [&](const char* kind) {
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  };
  std::string t(text);
  try {
    const std::string r = diagnostictext::redact_text(t);
    if (count(r, "***") > count(t, "***")) add("token");
    if (count(r, "<email>") > count(t, "<email>")) add("email");
    t = r;
  } catch (...) {
  }
  const std::pair<std::string (*)(std::string_view), const char*> rules[] = {
      {mask_private_keys, "private_key"},
      {mask_headers, "credential_header"},
      {[](std::string_view x) { return mask_options(x, nullptr); }, "secret_setting"},
      {[](std::string_view x) { return mask_assignments(x, nullptr); }, "secret_setting"},
      {mask_bearer, "token"},
      {mask_provider_tokens, "token"},
      {mask_url_passwords, "url_password"}, {mask_high_entropy, "random_string"}};
  for (const auto& [rule, kind] : rules) {
    std::string next = rule(t);
    if (next != t) add(kind);
    t = std::move(next);
  }
  // Keep the order of the rules, not of discovery.
  static const char* const ORDER[] = {"private_key", "credential_header", "secret_setting", "token",
                                      "url_password", "random_string",    "email"};
  std::vector<std::string> ordered;
  for (const char* k : ORDER)
    if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) ordered.push_back(k);
  return ordered;
}

}  // namespace quorvel::readscope
