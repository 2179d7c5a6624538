/*
 * Bounds a file scan and finds the links on a path before anything is read through it. A Budget
 * counts entries and source bytes, merges what went wrong into a short list of issue rows, and
 * keeps the first reason to stop. PathWalker charges a budget for each level it looks up and
 * caches the answers, while redirected_component walks the levels below a root without one.
 * no_follow_isfile builds on that walk, and read_regular_text makes its own checks and reports
 * each refusal by throwing std::system_error.
 */
#include "quorvel/project/common/scanbudget.h"

#include "core/strutil.h"
#include "quorvel/pyast/decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

namespace quorvel::scanbudget {

namespace {
}  // namespace

// An empty clock falls back to the monotonic one. The start is read in the body, once clock_ has
// been set, so elapsed() counts from construction.
Budget::Budget(Limits limits, std::function<bool()> cancel, Clock clock)
    : limits_(limits), cancel_(std::move(cancel)), clock_(clock ? std::move(clock) : Clock(core::monotonic_seconds)) {
  start_ = clock_();
}

void Budget::note(const std::string& code, const std::string& severity, const std::string& scope,
                  const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& row : rows_) {
    // Code, scope and path identify a row; severity does not, so a repeat raises the count and the
    // first severity stays.
    if (row["code"] == code && row["scope"] == scope && core::json_str(row, "path") == path) {
      row["count"] = row["count"].get<long>() + 1;
      return;
    }
  }
  // The cap limits distinct rows only. Repeats of a known row were handled above and still count
  // when the list is full.
  if (static_cast<int>(rows_.size()) >= MAX_ISSUES) {
    ++overflow_;
    return;
  }
  Json row = Json::object();
  row["code"] = code;
  row["severity"] = severity;
  row["scope"] = scope;
  row["count"] = 1;
  if (!path.empty()) row["path"] = path;
  rows_.push_back(std::move(row));
}

Json Budget::issues() const {
  std::lock_guard<std::mutex> lock(mu_);
  Json out = Json::array();
  for (const auto& row : rows_) out.push_back(row);
  // The closing row is built for the caller and not stored, so the result can hold one row more
  // than MAX_ISSUES.
  if (overflow_ > 0) {
    out.push_back(Json{{"code", ISSUE_MORE}, {"severity", SEVERITY_PARTIAL}, {"scope", "walk"}, {"count", overflow_}});
  }
  return out;
}

std::optional<std::string> Budget::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

std::optional<std::string> Budget::stop_reason() {
  // The first reason is final: once it is set, neither the cancel callback nor the clock is asked
  // again.
  if (auto s = stopped()) return s;
  std::optional<std::string> found;
  if (cancel_ && cancel_()) {
    found = ISSUE_CANCELLED;
  } else if (elapsed() > limits_.max_seconds) {
    found = ISSUE_TIME;
  } else if (entries.load() > limits_.max_entries) {
    found = ISSUE_ENTRIES;
  }
  if (!found) return std::nullopt;
  {
    // The lock must end with this block, because note() takes the same mutex and would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    if (!stop_) stop_ = found;
  }
  note(*found, SEVERITY_PARTIAL, "walk", "");
  return found;
}

bool Budget::charge_entry() {
  if (stopped()) return false;
  // The full check runs on every 64th entry and on any past the limit, so a cancel or timeout may
  // be noticed up to 63 entries late. With a limit of 100, entry 100 passes and entry 101 is
  // counted but refused.
  long n = ++entries;
  if (n % 64 == 0 || n > limits_.max_entries) return !stop_reason().has_value();
  return true;
}

std::optional<std::string> Budget::charge_source(long long size) {
  // A refusal charges nothing and does not stop the budget, so a smaller file may still fit. With
  // 90 of 100 bytes used, a file of 20 is refused and one of 10 is taken.
  if (size > limits_.max_file_bytes) return std::string(ISSUE_TOO_LARGE);
  if (source_bytes.load() + size > limits_.max_source_bytes) return std::string(ISSUE_SOURCE_BYTES);
  source_bytes += size;
  return std::nullopt;
}

double Budget::elapsed() const { return clock_() - start_; }

Json Budget::snapshot() const {
  Json j = Json::object();
  j["entries"] = entries.load();
  j["scripts"] = scripts.load();
  j["assets"] = assets.load();
  j["source_bytes"] = source_bytes.load();
  // Rounded to milliseconds: 1.23456 becomes 1.235.
  j["elapsed_s"] = std::round(elapsed() * 1000.0) / 1000.0;
  j["limits"] = Json{{"entries", limits_.max_entries},     {"scripts", limits_.max_scripts},
                     {"assets", limits_.max_assets},       {"file_bytes", limits_.max_file_bytes},
                     {"source_bytes", limits_.max_source_bytes}, {"seconds", limits_.max_seconds}};
  return j;
}

Budget system_sub_budget(Budget& parent) {
  Limits lim;
  lim.max_entries = SYSTEM_MAX_ENTRIES;
  // The sub-budget may not outlast its parent: with one second left it gets at most one second,
  // and an overdue parent gives 0 instead of a negative limit. Limits not set here keep their
  // defaults.
  double left = parent.limits().max_seconds - parent.elapsed();
  lim.max_seconds = std::max(0.0, std::min(SYSTEM_MAX_SECONDS, left));
  return Budget(lim, parent.cancel(), parent.clock());
}

void fold_system_issues(Budget& parent, const Budget& sub) {
  for (const auto& row : sub.issues()) {
    std::string code = row["code"].get<std::string>();
    // The parent shares the cancel callback and finds a cancellation itself. Every other row
    // becomes one note in the parent whatever its count, with its severity set to SEVERITY_NOTE.
    if (code == ISSUE_CANCELLED) continue;
    if (code == ISSUE_MORE) code = ISSUE_ENTRIES;
    parent.note(code, SEVERITY_NOTE, SCOPE_SYSTEM, "");
  }
}

// These tests need the result of lstat; stat follows the link and would describe its target.
bool is_symlink(const struct stat& st) { return S_ISLNK(st.st_mode); }
bool is_redirect(const struct stat& st) { return S_ISLNK(st.st_mode); }
bool is_placeholder(const struct stat&) { return false; }

// Returns the part below the root up to the first level that is a link, cannot be examined, or is
// "." or "..". With root /p and path /p/a/link/x.png, where link is a symlink, the result is
// "a/link". An empty result also covers a missing level and a path that is not below the root.
std::optional<std::string> redirected_component(const fs::path& root, const fs::path& path, bool allow_final_link) {
  const fs::path nroot = root.lexically_normal();
  std::vector<std::string> rootparts;
  for (const auto& p : nroot) {
    // A trailing slash gives an empty last component, which would otherwise spoil the comparison
    // with the candidate.
    if (!p.empty()) rootparts.push_back(p.string());
  }
  while (!rootparts.empty() && rootparts.back().empty()) rootparts.pop_back();
  auto remaining = [&](const fs::path& candidate) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> parts;
    for (const auto& p : candidate) {
      if (!p.empty()) parts.push_back(p.string());
    }
    if (parts.size() <= rootparts.size()) return std::nullopt;
    for (size_t k = 0; k < rootparts.size(); ++k)
      if (parts[k] != rootparts[k]) return std::nullopt;
    return std::vector<std::string>(parts.begin() + rootparts.size(), parts.end());
  };
  // The path is tried as written first, because normalising would hide a "..": /p/a/../b is
  // reported as "a/.." and not walked as /p/b.
  auto rest = remaining(path);
  if (!rest) rest = remaining(path.lexically_normal());
  if (!rest) return std::nullopt;
  fs::path cur = nroot;
  std::string rel;
  for (size_t k = 0; k < rest->size(); ++k) {
    const std::string& part = (*rest)[k];
    rel = rel.empty() ? part : rel + "/" + part;
    if (part == ".." || part == "." || part.find('/') != std::string::npos) return rel;
    cur /= part;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      // Nothing exists from here on, so no link can follow. Any other error leaves the level
      // unknown, and it is reported.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return rel;
    }
    if (is_redirect(st)) {
      if (k + 1 == rest->size() && allow_final_link && is_symlink(st)) return std::nullopt;
      return rel;
    }
  }
  return std::nullopt;
}

// ---- Machine paths -------------------------------------------------------

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

std::string upper(std::string s) {
  // The cast keeps bytes above 127 from reaching toupper as negative values, which is undefined.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

PathWalker::PathWalker(std::optional<bool> nt, Budget* budget, DriveType drive_type)
    : nt_(nt.value_or(false)), budget_(budget), drive_type_(std::move(drive_type)) {
  // The default answers 3 for each letter, a value that redirected() accepts, so no drive is
  // refused without a real lookup.
  if (!drive_type_) drive_type_ = [](const std::string&) -> std::optional<int> { return 3; };
}

void PathWalker::note(const char* code) {
  if (budget_) budget_->note(code, SEVERITY_NOTE, SCOPE_MACHINE, "");
}

std::optional<std::string> PathWalker::redirected(const std::string& path) {
  // Without nt_ the walk is switched off and no path is reported.
  if (!nt_) return std::nullopt;
  // Split the drive: a UNC share or device path, a drive letter, or none.
  std::string drive, rest;
  // A path starting with two separators is refused without touching the disk. For \\srv\share\x
  // the result is \\srv\share; with fewer than two names the whole path is returned.
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    note(ISSUE_SYMLINK_DIR);
    // The share itself (\\server\share) is the drive.
    size_t i = 2;
    int parts = 0;
    while (i < path.size() && parts < 2) {
      size_t j = i;
      while (j < path.size() && !is_sep(path[j])) ++j;
      ++parts;
      i = j < path.size() ? j + 1 : j;
      if (parts == 2) return path.substr(0, j);
    }
    return path;
  }
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    drive = path.substr(0, 2);
    rest = path.substr(2);
    std::string letter = upper(drive.substr(0, 1));
    // Cached under the upper-case letter, so c: and C: cost one lookup between them.
    auto known = drives_.find(letter);
    bool allowed;
    if (known != drives_.end()) {
      allowed = known->second;
    } else {
      std::optional<int> type = drive_type_(letter + ":\\");
      allowed = type && *type != 0 && *type != 1 && *type != 4;
      drives_[letter] = allowed;
    }
    if (!allowed) {
      note(ISSUE_SYMLINK_DIR);
      return drive;
    }
  } else {
    rest = path;
  }
  // Levels are joined with the separator of the system that examines them.
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  std::string prefix = drive;
  if (!rest.empty() && is_sep(rest[0])) prefix += sep;
  std::vector<std::string> parts;
  {
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && is_sep(rest[i])) ++i;
      size_t j = i;
      while (j < rest.size() && !is_sep(rest[j])) ++j;
      if (j > i) {
        std::string part = rest.substr(i, j - i);
        // Runs of separators and "." vanish here, but ".." is kept so that the loop below can
        // refuse it.
        if (part != ".") parts.push_back(part);
      }
      i = j;
    }
  }
  for (const auto& part : parts) {
    auto join = [&](const std::string& p) {
      if (prefix.empty() || is_sep(prefix.back())) return prefix + p;
      return prefix + sep + p;
    };
    if (part == "..") {
      note(ISSUE_SYMLINK_DIR);
      return join("..");
    }
    prefix = join(part);
    // Levels are cached in lower case, so spellings that differ only in ASCII case share one
    // answer.
    const std::string key = lower(prefix);
    if (missing_.count(key)) return std::nullopt;
    auto seen = levels_.find(key);
    if (seen != levels_.end()) {
      // A remembered refusal comes back without a second note or charge.
      if (seen->second) return seen->second;
      continue;
    }
    // With the budget spent, the unexamined level is reported as if redirected. It is not cached,
    // since nothing was learned about it.
    if (budget_ && !budget_->charge_entry()) return prefix;
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        missing_.insert(key);
        return std::nullopt;
      }
      // A level that cannot be read is refused and remembered like a link.
      levels_[key] = prefix;
      note(ISSUE_UNREADABLE_FILE);
      return prefix;
    }
    if (is_redirect(st)) {
      levels_[key] = prefix;
      note(ISSUE_SYMLINK_DIR);
      return prefix;
    }
    levels_[key] = std::nullopt;
  }
  return std::nullopt;
}

// ---- Bounded reads ---------------------------------------------------------

namespace {

[[noreturn]] void refuse(int err, const std::string& why) {
  throw std::system_error(err, std::generic_category(), why);
}

}  // namespace

std::string read_regular_text(const fs::path& base, const std::vector<std::string>& parts, const ReadOptions& o) {
  if (parts.empty()) refuse(EINVAL, "bad path component: ''");
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\\') != std::string::npos || part.find('\0') != std::string::npos)
      refuse(EINVAL, "bad path component: '" + part + "'");
  }
  const fs::path nbase = base.lexically_normal();
  fs::path target = nbase;
  for (const auto& part : parts) target /= part;
  target = target.lexically_normal();
  std::string base_text = nbase.string();
  while (base_text.size() > 1 && base_text.back() == '/') base_text.pop_back();
  const std::string t = target.string();
  // The slash is part of the prefix so that /data/ab does not pass as lying below /data/a. A base
  // of "/" already ends in one.
  if (t != base_text && !core::starts_with(t, base_text == "/" ? "/" : base_text + "/"))
    refuse(EINVAL, "path escapes base");
  if (o.no_follow) {
    // O_NOFOLLOW guards only the last component, so the folders between are checked one by one.
    // The base itself is not examined.
    fs::path level = nbase;
    for (const auto& part : parts) {
      level /= part;
      struct stat st;
      if (::lstat(level.c_str(), &st) != 0) refuse(errno, level.string());
      if (is_redirect(st)) refuse(ELOOP, "redirect refused: '" + part + "'");
    }
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // refuses it.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (o.no_follow) flags |= O_NOFOLLOW;
  int fd = ::open(target.c_str(), flags);
  if (fd < 0) refuse(errno, target.string());
  // refuse() throws, so the descriptor is closed by a destructor on every way out.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Type and size are taken from the open descriptor, so they describe the very file that is read.
  if (::fstat(fd, &st) != 0) refuse(errno, target.string());
  if (!S_ISREG(st.st_mode) || (o.max_bytes && !o.prefix_only && st.st_size > *o.max_bytes))
    refuse(EINVAL, "not a bounded regular file");
  std::string bytes;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    // In prefix mode the last read shrinks to what is left. For a limit of 100000, full reads take
    // 65536 and then 34464 bytes, and a want of 0 ends the loop.
    if (o.max_bytes && o.prefix_only)
      want = std::min<size_t>(want, static_cast<size_t>(*o.max_bytes) - std::min(bytes.size(), static_cast<size_t>(*o.max_bytes)));
    if (want == 0) break;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse(errno, target.string());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // The size was checked before reading, but the file may have grown since.
    if (o.max_bytes && static_cast<long long>(bytes.size()) > *o.max_bytes) refuse(EFBIG, "file grew past the limit");
  }
  if (o.raw) return bytes;
  if (o.python_source) {
    std::string text;
    pyast::SourceEncoding enc;
    pyast::Refusal refusal;
    if (!pyast::detect_encoding(bytes, &enc, &refusal)) refuse(EILSEQ, "source decode failed: SyntaxError");
    // The three bytes of the UTF-8 byte order mark are cut off before decoding.
    const std::string_view body = enc.bom ? std::string_view(bytes).substr(3) : std::string_view(bytes);
    std::string error;
    if (!pyast::decode_bytes(body, enc.codec, &text, &error)) refuse(EILSEQ, "source decode failed: UnicodeDecodeError");
    return text;
  }
  return core::decode_utf8_lossy(bytes);
}

std::function<bool(const fs::path&)> no_follow_isfile(const fs::path& root, std::function<bool()> charge) {
  const fs::path nroot = root.lexically_normal();
  std::string root_text = nroot.string();
  while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
  // The captures are copies, so the returned function may outlive the arguments.
  return [nroot, root_text, charge](const fs::path& path) {
    // Charged before any test, so a path outside the root also uses up budget.
    if (charge && !charge()) return false;
    const fs::path np = path.lexically_normal();
    const std::string t = np.string();
    if (!core::starts_with(t, root_text == "/" ? "/" : root_text + "/") || t.size() <= root_text.size() + 1) return false;
    // A name that is no regular file answers no whatever its folders are;
    // only a file found is checked for a link on its way.
    struct stat st;
    if (::lstat(np.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || is_redirect(st)) return false;
    return !redirected_component(nroot, np);
  };
}

}  // namespace quorvel::scanbudget
