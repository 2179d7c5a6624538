/*
 * Copies the files that a source refers to into a workspace folder and writes a JSON manifest of
 * what was copied, left out and only partly covered. Each candidate goes through one path rule and
 * one read rule, under limits on depth, count and bytes. The source's string literals, calls and
 * Python imports seed a queue; every copied file is scanned in turn for further references,
 * breadth first. Callers install the services first, since with no readable callback each read is
 * refused. The manifest holds hashes of the raw and the scrubbed bytes, which a later check
 * compares with the disk.
 */
#include "quorvel/ai/convert/convertcontext.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/ai/figure/figure_edit.h"
#include "quorvel/depanalysis/importscan.h"
#include "quorvel/depanalysis/modsearch.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/pyast/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <set>

namespace quorvel::convertcontext {

namespace {

std::mutex& services_mu() {
  static std::mutex mu;
  return mu;
}
Services& services_slot() {
  static Services s;
  return s;
}
// Hands out a copy made under the lock, so the callbacks later run without the mutex held and a
// concurrent set_services does not alter a run in progress.
Services services() {
  std::lock_guard<std::mutex> g(services_mu());
  return services_slot();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Works on text alone and touches no disk, so links are not noticed here. The root itself gives
// "." and counts as not under: with root /w/proj, /w/proj/a passes, while /w/proj and /w/other
// (relative "../other") do not. `root` has to be normalised already, as absolute_root leaves it.
bool lexically_under(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_normal().lexically_relative(root);
  if (rel.empty()) return false;
  const std::string first = rel.begin()->string();
  return first != ".." && first != "." && !rel.is_absolute();
}

// The forward-slash relative path of an accepted path.
std::string rel_text(const fs::path& root, const fs::path& p) {
  return p.lexically_normal().lexically_relative(root).generic_string();
}

// The path rule: the accepted absolute path, or the reason of a refusal.
struct PathVerdict {
  // Set on acceptance, with `reason` empty; otherwise empty, with `reason` holding one of the
  // refusal constants.
  std::optional<fs::path> path;
  std::string reason;
};

// Checks the text first, then walks the path part by part on disk. A missing part is no refusal
// here, because lstat failures are passed over; callers find out for themselves whether the file
// exists. The result is `root` plus the walked parts, free of "." and "..", so it can be compared
// directly with an earlier result.
PathVerdict path_rule(const fs::path& root, const fs::path& raw) {
  const fs::path p = raw.is_absolute() ? raw : root / raw;
  if (!lexically_under(root, p)) return {std::nullopt, OUTSIDE_PROJECT};
  // The parts after the root as written (so that ".." is walked), or the
  // normalised ones when the raw path does not start with the root.
  std::vector<fs::path> parts;
  {
    auto ri = root.begin();
    auto pi = p.begin();
    while (ri != root.end() && pi != p.end() && *ri == *pi) ++ri, ++pi;
    // True when the whole root was matched. The second half allows for a root with a trailing
    // slash, whose last path element is empty.
    if (ri == root.end() || (std::next(ri) == root.end() && ri->empty())) {
      for (; pi != p.end(); ++pi)
        if (!pi->empty() && *pi != ".") parts.push_back(*pi);
    } else {
      for (const auto& part : p.lexically_normal().lexically_relative(root))
        if (!part.empty() && part != ".") parts.push_back(part);
    }
  }
  // Walking the parts as written catches what normalising hides. For "a/../b" the part "a" is
  // still tested for being a redirect, though it cancels out. For "../proj/x" under /w/proj the
  // normalised text is inside the root, but the first step leads to /w and is refused.
  fs::path cur = root;
  for (const auto& part : parts) {
    if (part == "..") {
      cur = cur.parent_path();
    } else {
      cur /= part;
    }
    // Being back at the root in mid-walk is allowed, as after "a/.."; the check after the loop
    // refuses a path that ends there.
    if (cur != root && !lexically_under(root, cur)) return {std::nullopt, OUTSIDE_PROJECT};
    if (part == "..") continue;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) == 0 && scanbudget::is_redirect(st)) return {std::nullopt, REDIRECT_OR_PARENT};
  }
  const fs::path rel = cur.lexically_relative(root);
  if (rel.empty() || rel == ".") return {std::nullopt, OUTSIDE_PROJECT};
  // A leading dot in any folder or file name below the root refuses the path; dots in the root's
  // own path do not count.
  for (const auto& part : rel)
    if (!part.empty() && part.string()[0] == '.') return {std::nullopt, HIDDEN_PATH};
  // Climbs from the file's folder towards the root and stops before it, so the root itself is not
  // tested as an environment.
  for (fs::path dir = cur.parent_path(); dir != root && lexically_under(root, dir); dir = dir.parent_path())
    if (ai_figure_edit::is_python_env_dir(dir)) return {std::nullopt, ENVIRONMENT};
  return {cur, ""};
}

// What read_rule compares to tell whether a path and an open descriptor still mean the same,
// unmodified file. The change time matters because a program can set the modification time back,
// while the kernel updates the change time itself.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool same(const Identity& o, bool with_ctime) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
           (!with_ctime || ctime_ns == o.ctime_ns);
  }
};
Identity identity_of(const struct stat& st) {
  Identity i;
  i.dev = st.st_dev;
  i.ino = st.st_ino;
  i.size = st.st_size;
  i.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  i.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return i;
}

// `bytes` is empty on refusal and `reason` says why. An empty file yields an engaged, zero-length
// string, so test the optional and not the size. `path` stays blank when the path rule itself
// refused.
struct ReadResult {
  std::optional<std::string> bytes;
  std::string reason;
  fs::path path;
};

// Closes the descriptor on each of the many early returns of read_rule; a negative value from a
// failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The read rule under `root` with the read scope of `root`.
ReadResult read_rule(const fs::path& root, const fs::path& raw, const Services& svc) {
  const PathVerdict v = path_rule(root, raw);
  if (!v.path) return {std::nullopt, v.reason, {}};
  const fs::path& p = *v.path;
  try {
    // A missing callback, a false answer and an exception all count as sensitive, so a failure in
    // the service refuses the read.
    if (!svc.readable || !svc.readable(root, p)) return {std::nullopt, SENSITIVE_PATH, p};
  } catch (const std::exception&) {
    return {std::nullopt, SENSITIVE_PATH, p};
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {std::nullopt, NOT_LOCAL_REGULAR, p};
    return {std::nullopt, UNREADABLE, p};
  }
  if (!S_ISREG(st.st_mode) || scanbudget::is_placeholder(st)) return {std::nullopt, NOT_LOCAL_REGULAR, p};
  if (static_cast<uintmax_t>(st.st_size) > MAX_FILE_BYTES) return {std::nullopt, FILE_BUDGET, p};
  const Identity before = identity_of(st);
  // O_NOFOLLOW makes open fail with ELOOP if the last part has become a symbolic link since the
  // lstat. O_NONBLOCK keeps open from hanging if a FIFO has taken the file's place; the S_ISREG
  // test on the descriptor then rejects it.
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return {std::nullopt, errno == ELOOP ? NOT_LOCAL_REGULAR : UNREADABLE, p};
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return {std::nullopt, UNREADABLE, p};
  // Ties the descriptor to the file seen by lstat and repeats the path rule, since a parent folder
  // could have been swapped in between. A refusal there gives an empty optional, which also
  // compares unequal to `p`.
  if (!S_ISREG(fst.st_mode) || !identity_of(fst).same(before, true) || path_rule(root, p).path != p)
    return {std::nullopt, NOT_LOCAL_REGULAR, p};
  std::string data;
  // One byte above the limit, so that an oversized file can be told from one of exactly
  // MAX_FILE_BYTES without reading it to the end.
  const size_t cap = MAX_FILE_BYTES + 1;
  data.resize(cap);
  size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on until end of file or the cap;
  // EINTR only repeats the call.
  while (got < cap) {
    const ssize_t n = ::read(fd.get(), data.data() + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, UNREADABLE, p};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  struct stat after_fd {}, after_path {};
  if (::fstat(fd.get(), &after_fd) != 0 || ::lstat(p.c_str(), &after_path) != 0 ||
      !identity_of(after_fd).same(before, true) || !identity_of(after_path).same(before, true) ||
      path_rule(root, p).path != p)
    return {std::nullopt, RESOURCE_CHANGED, p};
  if (got > MAX_FILE_BYTES) return {std::nullopt, FILE_BUDGET, p};
  return {std::move(data), "", p};
}

// The copy shown to the agent: UTF-8 text scrubbed, other bytes as they are.
std::string disclosed(const std::string& bytes, const Services& svc) {
  if (!core::is_utf8(bytes) || !svc.scrub) return bytes;
  return svc.scrub(bytes);
}

bool scanned_suffix(const fs::path& p) {
  const std::string ext = lower(p.extension().string());
  return ext == ".py" || ext == ".r" || ext == ".m";
}

// Quoted strings of R and MATLAB text ('' and "" stand for one quote, no
// line break inside), and the text with them blanked out.
std::pair<std::vector<std::string>, std::string> quoted_strings(const std::string& text) {
  std::vector<std::string> out;
  std::string blanked = text;
  size_t i = 0;
  while (i < text.size()) {
    const char q = text[i];
    if (q != '\'' && q != '"') {
      ++i;
      continue;
    }
    std::string value;
    size_t j = i + 1;
    bool closed = false;
    while (j < text.size() && text[j] != '\n' && text[j] != '\r') {
      if (text[j] == q) {
        if (j + 1 < text.size() && text[j + 1] == q) {
          value.push_back(q);
          j += 2;
          continue;
        }
        closed = true;
        break;
      }
      value.push_back(text[j++]);
    }
    // A quote without a partner on its line, such as MATLAB's transpose in a', is no string. Only
    // that one character is skipped, so the rest of the line is still searched.
    if (!closed) {
      ++i;
      continue;
    }
    out.push_back(value);
    for (size_t k = i; k <= j; ++k) blanked[k] = ' ';
    i = j + 1;
  }
  return {out, blanked};
}

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Names called in MATLAB text: an identifier, optional blanks, "(".
std::vector<std::string> matlab_calls(const std::string& blanked) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < blanked.size()) {
    if (!ident_start(blanked[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < blanked.size() && ident_char(blanked[j])) ++j;
    size_t k = j;
    while (k < blanked.size() && (blanked[k] == ' ' || blanked[k] == '\t')) ++k;
    if (k < blanked.size() && blanked[k] == '(') out.push_back(blanked.substr(i, j - i));
    i = j;
  }
  return out;
}

void string_constants(const pyast::Node* module, const std::function<void(std::string_view)>& fn) {
  pyast::walk_breadth_first(module, [&](const pyast::Node* n) {
    if (n->kind == pyast::Kind::Constant) {
      const pyast::Value* v = n->value(pyast::Constant_f::value);
      if (v && v->type == pyast::Value::Type::Str) fn(v->text.view());
    }
    return true;
  });
}

struct References {
  std::vector<std::string> literals;
  std::vector<std::string> calls;  // MATLAB only
};

// Other suffixes, text that is not UTF-8 and Python that does not parse give empty lists, not an
// error. The same file may be listed twice here; the Snapshotter removes duplicates later.
References references_of(const fs::path& file, const std::string& bytes) {
  References r;
  if (!scanned_suffix(file) || !core::is_utf8(bytes)) return r;
  const std::string ext = lower(file.extension().string());
  if (ext == ".py") {
    auto parsed = discover::parse_source(bytes);
    if (!parsed.tree || !parsed.tree->root) return r;
    const pyast::Node* module = parsed.tree->root;
    string_constants(module, [&](std::string_view s) { r.literals.emplace_back(s); });
    const auto names = modsearch::search_path_names(module);
    const auto consts = modsearch::dir_consts(module);
    // Adds paths built by calls from several segments, which appear in no single string constant.
    // Segments "data" and "a.csv" become data/a.csv; a join that ends up empty stands for the
    // current folder, ".".
    pyast::walk_breadth_first(module, [&](const pyast::Node* n) {
      if (n->kind != pyast::Kind::Call) return true;
      if (auto c = modsearch::literal_candidate(n, names, consts)) {
        fs::path joined;
        for (const auto& seg : c->segments) joined /= seg;
        std::string text = joined.generic_string();
        if (text.empty()) text = ".";
        r.literals.push_back(text);
      }
      return true;
    });
    return r;
  }
  auto [quoted, blanked] = quoted_strings(bytes);
  r.literals = std::move(quoted);
  if (ext == ".m") r.calls = matlab_calls(blanked);
  return r;
}

// The limit counts code points, not bytes. NUL is refused because a path handed to lstat as a C
// string would end there.
bool usable_literal(const std::string& s) {
  if (s.empty() || core::utf8_code_points(s) > MAX_LITERAL_CHARS) return false;
  return s.find('\0') == std::string::npos && s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

// A symbolic link to a file gives false, as lstat describes the link itself.
bool is_file_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Used for literals the path rule refused: "data/x" and "x.csv" are worth reporting as omitted, a
// plain word such as "hello" is not.
bool looks_like_path(const std::string& s) {
  return s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
         !fs::path(s).extension().empty();
}

// Holds the queue and budgets of one snapshot. The order of calls matters: see() for the source,
// nominate() for the selected files and imports, scan() for the source's own text, then run(). The
// queue is first in, first out, so files nominated earlier get the budget first.
class Snapshotter {
 public:
  Snapshotter(fs::path root, fs::path workspace, Services svc, std::set<std::string> selected)
      : root_(std::move(root)), out_(std::move(workspace) / DIRECTORY), svc_(std::move(svc)),
        selected_(std::move(selected)) {}

  Json files = Json::array();
  Json omitted = Json::array();
  // Turns true as soon as the count reaches MAX_REFERENCES, even if that last nomination was still
  // accepted.
  bool references_reached = false;

  // Marks a path as handled without queueing it, so a file that names the source does not get the
  // source copied.
  void see(const std::string& rel) { seen_.insert(rel); }

  // Counts attempts, not files: duplicates and paths outside the root also use up nominations. The
  // relative path is the key for duplicates, so a file reached by two spellings is queued once,
  // with the depth of the first.
  void nominate(const fs::path& p, int depth) {
    if (nominations_ >= MAX_REFERENCES) {
      references_reached = true;
      return;
    }
    ++nominations_;
    if (nominations_ >= MAX_REFERENCES) references_reached = true;
    if (!lexically_under(root_, p)) return;
    const std::string rel = rel_text(root_, p);
    if (!seen_.insert(rel).second) return;
    queue_.push_back({p, rel, depth});
  }

  // Relative literals are tried against the file's own folder and the root, and both may match:
  // "d.csv" in sub/a.py can bring in sub/d.csv and d.csv. An accepted path that is no regular file
  // is dropped silently. A refused one is queued if it looks like a path, so that run() meets the
  // refusal again and lists it under `omitted`.
  void scan(const fs::path& file, const std::string& bytes, int depth) {
    const References refs = references_of(file, bytes);
    const fs::path own = file.parent_path();
    for (const auto& lit : refs.literals) {
      if (!usable_literal(lit)) continue;
      std::vector<fs::path> joined;
      if (fs::path(lit).is_absolute())
        joined.push_back(fs::path(lit));
      else
        joined = {own / lit, root_ / lit};
      for (const auto& j : joined) {
        const PathVerdict v = path_rule(root_, j);
        if (v.path) {
          if (is_file_nofollow(*v.path)) nominate(*v.path, depth + 1);
        } else if (looks_like_path(lit)) {
          nominate(j, depth + 1);
        }
      }
    }
    for (const auto& call : refs.calls) {
      const PathVerdict v = path_rule(root_, own / (call + ".m"));
      if (v.path && is_file_nofollow(*v.path)) nominate(*v.path, depth + 1);
    }
  }

  // Empties the queue, which grows as copied files are scanned. It ends because seen_ admits each
  // path once and nominations are capped.
  void run() {
    while (!queue_.empty()) {
      Item item = queue_.front();
      queue_.pop_front();
      const bool selected = selected_.count(item.rel) > 0;
      // A file the user chose must not go missing quietly, so its refusal aborts the snapshot with
      // an exception; other files are noted and skipped.
      auto refuse = [&](const std::string& reason) {
        if (selected) throw ReferenceInvalid(item.rel + ": " + reason);
        omitted.push_back(Json{{"path", item.rel}, {"reason", reason}});
      };
      if (item.depth > MAX_DEPTH || files.size() >= MAX_FILES || total_ >= MAX_BYTES) {
        refuse(CONTEXT_BUDGET);
        continue;
      }
      ReadResult r = read_rule(root_, item.path, svc_);
      if (!r.bytes) {
        refuse(r.reason);
        continue;
      }
      const std::string& raw = *r.bytes;
      // Tested before scrubbing, so no scrubbing is done for a file whose raw size already exceeds
      // the budget.
      if (total_ + raw.size() > MAX_BYTES) {
        refuse(CONTEXT_BUDGET);
        continue;
      }
      const std::string copy = disclosed(raw, svc_);
      // Scrubbing can lengthen or shorten text, and the larger size is charged. With 1000 raw
      // bytes and a copy of 1200, total_ grows by 1200; with a copy of 800, by 1000.
      const uintmax_t larger = std::max<uintmax_t>(raw.size(), copy.size());
      if (copy.size() > MAX_FILE_BYTES || total_ + larger > MAX_BYTES) {
        refuse(CONTEXT_BUDGET);
        continue;
      }
      const std::string rel = rel_text(root_, r.path);
      const fs::path dest = out_ / fs::path(rel);
      core::makefolders::make(dest.parent_path());
      atomicio::write_bytes(dest, copy, std::nullopt, false);
      files.push_back(Json{{"path", rel},
                           {"sha256", core::sha256_hex(raw)},
                           {"bytes", raw.size()},
                           {"snapshot_sha256", core::sha256_hex(copy)},
                           {"snapshot_bytes", copy.size()},
                           {"redacted", copy != raw}});
      total_ += larger;
      // Scans the raw bytes, not the copy, so a path altered by scrubbing is still followed.
      scan(r.path, raw, item.depth);
    }
  }

 private:
  struct Item {
    fs::path path;
    std::string rel;
    int depth;
  };
  fs::path root_, out_;
  Services svc_;
  std::set<std::string> selected_;
  std::set<std::string> seen_;
  std::deque<Item> queue_;
  size_t nominations_ = 0;
  uintmax_t total_ = 0;
};

// Turns "/w/proj/" into "/w/proj", while "/" stays as it is. path_rule compares paths with the
// root by equality, which a trailing slash would defeat.
fs::path absolute_root(const fs::path& root) {
  fs::path p = fs::absolute(root).lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

// `s` must not be empty, as s[0] is read. A leading backslash and drive forms such as "C:x" count
// as absolute on this platform too, where std::filesystem would call them relative.
bool absolute_text(const std::string& s) {
  if (fs::path(s).is_absolute() || s[0] == '/' || s[0] == '\\') return true;
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

}  // namespace

void set_services(Services s) {
  std::lock_guard<std::mutex> g(services_mu());
  services_slot() = std::move(s);
}
const Services& installed_services() { return services_slot(); }

// Checks the user's choice and returns root-relative paths in the given order. Null means nothing
// chosen; the first bad entry throws ReferenceInvalid, so no partial list comes back. Each file is
// really read, so that an unreadable or oversized choice fails here and not in the middle of a
// snapshot.
std::vector<std::string> selected_paths(const fs::path& root_in, const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_array() || value.size() > MAX_SELECTED_FILES) throw ReferenceInvalid("not a list of at most 16");
  const fs::path root = absolute_root(root_in);
  const Services svc = services();
  std::vector<std::string> out;
  std::set<std::string> seen;
  uintmax_t total = 0;
  for (const auto& item : value) {
    if (!item.is_string()) throw ReferenceInvalid("not text");
    const std::string s = item.get<std::string>();
    if (core::trim_unicode(s).empty() || core::utf8_code_points(s) > MAX_LITERAL_CHARS || !core::is_utf8(s))
      throw ReferenceInvalid("blank or too long");
    // The cast keeps UTF-8 bytes above 127 from looking negative, and so below 32, where char is
    // signed.
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
      throw ReferenceInvalid("control character");
    if (absolute_text(s)) throw ReferenceInvalid("absolute");
    const PathVerdict v = path_rule(root, root / s);
    if (!v.path) throw ReferenceInvalid(v.reason);
    const std::string rel = rel_text(root, *v.path);
    // "a.csv" and "./a.csv" share one relative path, so the second is skipped and its bytes are
    // not charged twice.
    if (!seen.insert(rel).second) continue;
    ReadResult r = read_rule(root, *v.path, svc);
    if (!r.bytes) throw ReferenceInvalid(r.reason);
    total += std::max<uintmax_t>(r.bytes->size(), disclosed(*r.bytes, svc).size());
    if (total > MAX_BYTES) throw ReferenceInvalid(CONTEXT_BUDGET);
    out.push_back(rel);
  }
  return out;
}

// Scans the source from `source_bytes`, not from disk, so the caller's text decides which
// references are found. The selection is validated again before anything is written. The manifest
// is written last, so an exception on the way means this call has written none.
Json snapshot(const fs::path& root_in, const std::string& source_rel, std::string_view source_bytes,
              const fs::path& workspace, const std::vector<std::string>& reference_files) {
  const fs::path root = absolute_root(root_in);
  Json selection = Json::array();
  for (const auto& r : reference_files) selection.push_back(r);
  const std::vector<std::string> selected = selected_paths(root, reference_files.empty() ? Json(nullptr) : selection);
  std::string fingerprint;
  {
    // The fingerprint is taken under the project's mutex, the same one unchanged() holds when it
    // takes its own for comparison.
    std::lock_guard<std::recursive_mutex> g(inputremap::project_mutex(root));
    fingerprint = inputremap::fingerprint(root);
  }
  const std::string source = fs::path(source_rel).generic_string();
  Json manifest = Json{{"version", VERSION},
                       {"source", source},
                       {"directory", DIRECTORY},
                       {"coverage", "static_partial"},
                       {"input_remap_fingerprint", fingerprint},
                       {"input_read_policy",
                        Json{{"project_mappings_configured", !fingerprint.empty()},
                             {"mapping_applies_to", "missing_read_open"},
                             {"filesystem_probes_remapped", false},
                             {"target_availability", "verify_by_reading_in_application"}}},
                       {"user_selected", selected},
                       {"files", Json::array()},
                       {"omitted", Json::array()},
                       {"limitations", Json::array({LIMIT_DYNAMIC})}};
  Snapshotter s(root, workspace, services(), std::set<std::string>(selected.begin(), selected.end()));
  s.see(rel_text(root, root / source_rel));
  // Selected files come first and at depth 0, ahead of imports and literals at depth 1, so they
  // have first claim on the budgets.
  for (const auto& rel : selected) s.nominate(root / rel, 0);
  const fs::path source_path = root / source_rel;
  const std::string bytes(source_bytes);
  if (lower(source_path.extension().string()) == ".py") {
    importscan::ScanOptions o;
    o.no_follow = true;
    bool incomplete = false;
    // A failed or cut-short import scan does not stop the snapshot; it adds LIMIT_IMPORTS to the
    // manifest, and the literal scan below still runs.
    try {
      const auto scan = importscan::scan(root, source, o);
      incomplete = !scan.search_complete || scan.truncated;
      for (const auto& f : scan.files) {
        const fs::path p = root / f;
        if (is_file_nofollow(p)) s.nominate(p, 1);
      }
    } catch (const std::exception&) {
      incomplete = true;
    }
    if (incomplete) manifest["limitations"].push_back(LIMIT_IMPORTS);
  }
  s.scan(source_path, bytes, 0);
  s.run();
  if (s.references_reached) manifest["limitations"].push_back(LIMIT_REFERENCES);
  manifest["files"] = s.files;
  manifest["omitted"] = s.omitted;
  // Makes the folder exist even when no file was copied.
  core::makefolders::make(workspace / DIRECTORY);
  atomicio::write_bytes(workspace / MANIFEST, atomicio::dumps_json(manifest, 2));
  return manifest;
}

// Reads each listed file again through read_rule and compares hashes, so a file that has become
// unreadable counts as changed. Entries under `omitted` are not looked at. A malformed manifest or
// an exception gives false, and an absent fingerprint skips that one comparison.
bool unchanged(const fs::path& root_in, const Json& manifest, const std::optional<fs::path>& snapshot_dir) {
  try {
    if (!manifest.is_object() || !manifest.contains("version") || manifest["version"] != VERSION) return false;
    if (!manifest.contains("files") || !manifest["files"].is_array()) return false;
    const fs::path root = absolute_root(root_in);
    if (manifest.contains("input_remap_fingerprint")) {
      if (!manifest["input_remap_fingerprint"].is_string()) return false;
      std::string now;
      {
        std::lock_guard<std::recursive_mutex> g(inputremap::project_mutex(root));
        now = inputremap::fingerprint(root);
      }
      if (now != manifest["input_remap_fingerprint"].get<std::string>()) return false;
    }
    const Services svc = services();
    for (const auto& entry : manifest["files"]) {
      if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return false;
      const std::string rel = entry["path"].get<std::string>();
      const ReadResult r = read_rule(root, root / rel, svc);
      if (!r.bytes || core::sha256_hex(*r.bytes) != core::json_str(entry, "sha256")) return false;
    }
    if (snapshot_dir) {
      // With a snapshot folder given, the copies are checked as well, with the copy folder as
      // root. They are compared with `snapshot_sha256`, since a scrubbed copy differs from the raw
      // file; an entry without it falls back to `sha256`. The loop above has already established
      // that each `path` is text.
      const fs::path ws = absolute_root(*snapshot_dir);
      const PathVerdict dir = path_rule(ws, ws / DIRECTORY);
      if (!dir.path) return false;
      for (const auto& entry : manifest["files"]) {
        const std::string rel = entry["path"].get<std::string>();
        const std::string want = entry.contains("snapshot_sha256") && entry["snapshot_sha256"].is_string()
                                     ? entry["snapshot_sha256"].get<std::string>()
                                     : core::json_str(entry, "sha256");
        const ReadResult r = read_rule(*dir.path, *dir.path / rel, svc);
        if (!r.bytes || core::sha256_hex(*r.bytes) != want) return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Tells whether a string constant in the module contains the workspace path. Backslashes become
// slashes on both sides, so the two spellings match. The test looks at single constants, so a path
// put together from pieces is not found.
bool transient_reference(const pyast::Node* module, const fs::path& workspace) {
  if (!module) return false;
  std::string ws = workspace.string();
  std::replace(ws.begin(), ws.end(), '\\', '/');
  // An empty search text would be found in every string, so it is answered here.
  if (ws.empty()) return false;
  bool found = false;
  string_constants(module, [&](std::string_view s) {
    if (found) return;
    std::string t(s);
    std::replace(t.begin(), t.end(), '\\', '/');
    found = t.find(ws) != std::string::npos;
  });
  return found;
}

}  // namespace quorvel::convertcontext
