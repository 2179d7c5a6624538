// Target facts of the joint dependency plan: the probe child, the
// process-wide caches and the digests (see depplan.h).
#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/distmeta.h"
#include "quorvel/envs/factrecord.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/interpreterpath.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace quorvel::depplan {

namespace {

const char* const FACTS_LOGGER = "quorvel.depplan";

// The probe: prints one JSON object on one line and nothing else. It
// imports nothing of the engine and writes nothing. Before it reads
// anything it takes the state of what it is about to read (`watched`, see
// factrecord::watch_program, joined in front of this text), and it says its
// answer with `_said`, so that the engine reads which program ran it.
const char* const PROBE = R"PY(import json, os, platform, re, sys

def _key(p):
    return os.path.normcase(os.path.abspath(p))

def _marker_env():
    impl = getattr(sys, "implementation", None)
    name = impl.name if impl is not None else "cpython"
    if impl is not None:
        v = impl.version
        iver = "%d.%d.%d" % (v.major, v.minor, v.micro)
        if v.releaselevel != "final":
            iver += v.releaselevel[0] + str(v.serial)
    else:
        iver = "0"
    return {
        "implementation_name": name,
        "implementation_version": iver,
        "os_name": os.name,
        "platform_machine": platform.machine(),
        "platform_release": platform.release(),
        "platform_system": platform.system(),
        "platform_version": platform.version(),
        "python_full_version": platform.python_version(),
        "platform_python_implementation": platform.python_implementation(),
        "python_version": ".".join(platform.python_version_tuple()[:2]),
        "sys_platform": sys.platform,
    }

def _installed():
    out = {}
    try:
        import importlib.metadata as md
        dists = md.distributions()
    except Exception:
        return out
    for d in dists:
        try:
            name = d.metadata["Name"]
        except Exception:
            name = None
        if not isinstance(name, str) or not name:
            continue
        key = re.sub(r"[^a-z0-9]+", "-", name.lower())
        if key in out:
            continue
        try:
            version = d.version
        except Exception:
            version = None
        out[key] = version if isinstance(version, str) else ""
    return out

def _roots():
    install = set()
    for p in (sys.prefix, sys.exec_prefix, getattr(sys, "base_prefix", None),
              getattr(sys, "base_exec_prefix", None), getattr(sys, "real_prefix", None)):
        if isinstance(p, str) and p:
            install.add(_key(p))
    for exe in (sys.executable, getattr(sys, "_base_executable", None)):
        if isinstance(exe, str) and exe:
            install.add(_key(os.path.dirname(exe)))
    install.add(_key(os.getcwd()))
    known = set()
    try:
        import site
        try:
            for p in site.getsitepackages():
                known.add(_key(p))
        except Exception:
            pass
        try:
            if site.ENABLE_USER_SITE:
                known.add(_key(site.getusersitepackages()))
        except Exception:
            pass
    except Exception:
        pass
    stdlib_dirs = set()
    try:
        stdlib_dirs.add(_key(os.path.dirname(os.__file__)))
    except Exception:
        pass
    try:
        import sysconfig
        paths = sysconfig.get_paths()
        for k in ("stdlib", "platstdlib"):
            if paths.get(k):
                stdlib_dirs.add(_key(paths[k]))
    except Exception:
        pass

    def under_stdlib(k):
        for s in stdlib_dirs:
            if k == s or k.startswith(s.rstrip(os.sep) + os.sep):
                return True
        return False

    site_roots, extra, skipped, order, pth = [], [], [], [], []
    opaque = 0
    seen = set()
    for entry in sys.path:
        if not isinstance(entry, str) or not entry:
            continue
        a = os.path.abspath(entry)
        k = _key(a)
        if k in seen:
            continue
        seen.add(k)
        base = os.path.basename(a.rstrip(os.sep)).lower()
        if os.path.isdir(a):
            if k not in install and (k in known or base in ("site-packages", "dist-packages")):
                site_roots.append(a)
                order.append(a)
                if k in known:
                    pth.append(a)
            elif k in install or base in ("lib-dynload", "dlls") or under_stdlib(k):
                skipped.append(a)
            else:
                extra.append(a)
                order.append(a)
        elif os.path.exists(a):
            if not re.match(r"python\d+t?\.zip$", base):
                opaque += 1
    return site_roots, extra, opaque, pth, order, skipped

def _main():
    watched = _watched(True)
    try:
        import importlib.machinery as machinery
        suffixes = list(machinery.EXTENSION_SUFFIXES)
    except Exception:
        suffixes = []
    site_roots, extra, opaque, pth, order, skipped = _roots()
    out = {
        "marker_env": _marker_env(),
        "stdlib": sorted(getattr(sys, "stdlib_module_names", ())),
        "builtin": sorted(sys.builtin_module_names),
        "ext_suffixes": suffixes,
        "installed": _installed(),
        "prefix": sys.prefix,
        "executable": sys.executable or "",
        "site_roots": site_roots,
        "extra_roots": extra,
        "opaque_roots": opaque,
        "pth_roots": pth,
        "path_order": order,
        "skipped_roots": skipped,
        "watched": watched,
    }
    _said(out)

_main()
)PY";

// Caches: facts key -> facts; the same kind of key -> static index.
struct Caches {
  std::mutex mu;  // never held across a child or an index build
  std::map<std::string, Facts> facts;
  // An index is built from the facts under the same key, so it has to go whenever those facts are
  // replaced. An entry may be absent while its facts are present; static_index then builds it on
  // demand.
  std::map<std::string, std::shared_ptr<const distmeta::Index>> index;
};
Caches& caches() {
  // A function-local static is constructed on first use, and C++ makes that construction
  // thread-safe, so no start-up order has to be arranged.
  static Caches c;
  return c;
}

std::string interpreter_key(const std::string& python) { return interpreterpath::normalize(python); }
// The "|" ends the interpreter part, which lets reset_cache find each launch context of one
// interpreter by prefix. Both caches use this key form, so a change here must also be made in
// static_index and reset_cache.
std::string facts_key(const std::string& python, const std::string& ctx) { return interpreter_key(python) + "|" + ctx; }

// A missing key and a JSON null both read as "". Other non-string values come back as their
// compact JSON text, so 3 becomes "3" instead of failing the whole record.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.contains(key)) return "";
  const Json& v = obj[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return core::dump_compact(v);
}
std::string any_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : core::dump_compact(v); }

// The rows of one site root's .pth files for the layer digest.
Json pth_rows(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  // A folder that cannot be opened gets a row of its own, so its digest differs from that of a
  // folder without .pth files, which gives an empty array.
  if (!d) return Json::array({"unreadable"});
  std::vector<std::string> names;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // The suffix is compared without regard to case, so "A.PTH" counts too. The length test comes
    // first because substr would throw on an offset that wrapped around for a shorter name.
    if (n.size() < 4 || core::to_lower_ascii(n.substr(n.size() - 4)) != ".pth") continue;
    struct stat st;
    // The entry itself is examined, not what it points to, so a symbolic link is kept even when
    // its target is gone and shows up below as an unreadable row.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order. Without the sort, the same folder could yield different digests,
  // and the cut at MAX_PTH_FILES could pick different files.
  std::sort(names.begin(), names.end());
  Json rows = Json::array();
  for (size_t k = 0; k < names.size() && k < static_cast<size_t>(MAX_PTH_FILES); ++k) {
    const std::string& n = names[k];
    const std::string path = root + "/" + n;
    // The link's target becomes part of the row, so pointing a link at another file with identical
    // content still changes the digest. It stays empty for a regular file.
    std::string target;
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      char buf[4096];
      const ssize_t len = ::readlink(path.c_str(), buf, sizeof buf);
      // readlink adds no terminating zero, so the text is built from the returned length.
      if (len > 0) target.assign(buf, static_cast<size_t>(len));
    }
    struct stat st;
    // This stat follows links, unlike the lstat above, so it fails on a dangling link and
    // otherwise describes the file that would really be read.
    if (::stat(path.c_str(), &st) != 0) {
      rows.push_back(Json::array({n, "unreadable"}));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      rows.push_back(Json::array({n, target, "unreadable"}));
      continue;
    }
    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the stat above.
    const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) {
      rows.push_back(Json::array({n, "unreadable"}));
      continue;
    }
    std::string bytes;
    bool failed = false;
    char chunk[65536];
    // Reading goes at most one byte past the limit. A file of exactly 262144 bytes therefore
    // records that size, while any longer one records 262145, without being read whole.
    while (bytes.size() < static_cast<size_t>(PTH_READ_LIMIT + 1)) {
      const size_t want = std::min(sizeof chunk, static_cast<size_t>(PTH_READ_LIMIT + 1) - bytes.size());
      const ssize_t got = ::read(f, chunk, want);
      if (got < 0) {
        // A read interrupted by a signal is repeated; counting it as a failure would change the
        // digest of an unchanged file.
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (got == 0) break;
      bytes.append(chunk, static_cast<size_t>(got));
    }
    ::close(f);
    if (failed) {
      rows.push_back(Json::array({n, "unreadable"}));
      continue;
    }
    // The hash covers at most the first PTH_READ_LIMIT bytes. The extra byte shows up only in the
    // recorded size.
    const std::string digest = core::sha256_hex(std::string_view(bytes).substr(0, PTH_READ_LIMIT));
    rows.push_back(Json::array({n, target, static_cast<long long>(bytes.size()), digest}));
  }
  // With more files than the limit, a last row holds the total count. With 205 files there are 200
  // file rows and one row with 205, so adding a further file still changes the digest.
  if (names.size() > static_cast<size_t>(MAX_PTH_FILES))
    rows.push_back(Json::array({"\u2026", static_cast<long long>(names.size())}));
  return rows;
}

// Each call reads the .pth files from disk again, so the result describes the folders now, not
// when the facts were measured. Facts_hold depends on this to notice edits. Only site roots have
// their .pth files read; extra roots count by path and opaque roots by number.
std::string measure_layers(const TargetFacts& f) {
  Json pth = Json::object();
  for (const auto& root : f.site_roots) pth[root] = pth_rows(root);
  return short_digest(Json{{"site", f.site_roots},
                           {"extra", f.extra_roots},
                           {"opaque", f.opaque_roots},
                           {"order", f.path_order},
                           {"pth", pth}});
}

// Counts code points, not bytes, so a cut never splits a UTF-8 character. For "aéb" with n = 2 the
// count is 3, one character is skipped, i stops at 1 and "éb" is returned.
std::string tail_chars(const std::string& text, size_t n) {
  const size_t count = core::utf8_code_points(text);
  if (count <= n) return text;
  size_t skip = count - n, i = 0;
  while (skip > 0 && i < text.size()) {
    // Steps over a lead byte; the loop after it then passes the continuation bytes, which have the
    // bit form 10xxxxxx.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return text.substr(i);
}

// Owns the probe's working folder and removes it on every way out of measure, including a thrown
// launcher error. An empty path means no folder was made. Removal errors are swallowed because a
// destructor must not throw.
struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The probe's program text: the watch function, then the probe.
const std::string& probe_text() {
  // The order of the two parts matters: the probe's last line calls _main(), which uses _watched
  // and _said, so both must be defined by then. The text is joined once and shared by every later
  // call.
  static const std::string text = factrecord::watch_program() + "\n" + PROBE;
  return text;
}

// The last line of a child's output as a JSON object, or nothing.
std::optional<Json> last_json_object(const std::string& output) {
  const std::string stripped = core::trim(output);
  if (stripped.empty()) return std::nullopt;
  // Only the last line counts, so anything printed before the answer, such as output of start-up
  // hooks in the target, does no harm. "notice\n{...}" yields the object.
  const size_t nl = stripped.find_last_of('\n');
  std::string last = nl == std::string::npos ? stripped : stripped.substr(nl + 1);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  auto j = core::try_parse_json(last);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// The result of one probe run. Null facts mean that the measurement failed; target_facts then
// returns nothing and stores nothing.
struct Measured {
  Facts facts;
  // What the facts were read from (see facts_hold); null when the child did
  // not say, and then the facts are not recorded.
  Json identity;
};

// One measurement; nothing on failure. Throws the launcher's unavailable error.
Measured measure(const std::string& python, const std::string& ctx) {
  // Declared before anything that uses the folder, so it is destroyed last, after the child's run
  // is over.
  ScratchDir scratch;
  try {
    scratch.path = healthprobe::make_scratch_dir();
  } catch (const std::exception& e) {
    log::warning(FACTS_LOGGER, "目标环境事实探测失败: %s: %s", python, e.what());
    return {};
  }
  std::optional<core::Environment> env;
  // Activation and probe share one budget. If activation leaves 48 of the 60 seconds, the child
  // gets 48000 ms.
  double left = FACTS_TIMEOUT_S;
  try {
    std::tie(env, left) = launcher::activate_within(python, runtime::owned_env(python), FACTS_TIMEOUT_S);
  } catch (const launcher::LauncherUnavailable&) {
    log::warning(FACTS_LOGGER, "目标环境事实探测失败（%s）: %s", launcher::UNAVAILABLE_CODE, python);
    // This error passes through to the caller, while the other failures here become an empty
    // result. Its handler must stay ahead of the std::exception one, which would otherwise take it
    // if the type derives from that.
    throw;
  } catch (const std::exception& e) {
    log::warning(FACTS_LOGGER, "目标环境事实探测失败: %s: %s", python, e.what());
    return {};
  }
  // The interpreter's identity is taken before the child starts: a change
  // while it runs is seen by the next process.
  const Json before = factrecord::identity(python);
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : runtime::probe_args()) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back(probe_text());
  o.env = env;
  // The probe counts its working folder among the install folders, so if the scratch folder
  // appears on sys.path it is reported as skipped and not as an extra import root.
  o.cwd = scratch.path.string();
  // Standard error is kept apart from the JSON answer on standard output, and its last 400
  // characters go into the log when the child exits with an error.
  o.stderr_mode = core::Stdio::Pipe;
  // The lower bound of 1 ms keeps the timeout positive when activation has used up nearly
  // everything: 0.0002 s left would otherwise round to 0.
  const auto timeout = std::chrono::milliseconds(std::max<long long>(1, std::llround(left * 1000)));
  const factrecord::Probed probed = factrecord::run_probe(o, timeout);
  const core::RunResult& r = probed.run;
  // The three outcomes are told apart in this order because the exit status says something about
  // the probe only if the child started and ended by itself.
  if (!r.started) {
    log::warning(FACTS_LOGGER, "目标环境事实探测失败: %s: %s", python, r.start_error);
    return {};
  }
  if (r.timed_out) {
    log::warning(FACTS_LOGGER, "目标环境事实探测失败: %s: %s", python,
                 "timed out after " + std::to_string(std::llround(left)) + "s");
    return {};
  }
  if (r.status != 0) {
    log::warning(FACTS_LOGGER, "目标环境事实探测退出 %s: %s", std::to_string(r.status),
                 tail_chars(core::decode_utf8_lossy(r.err), 400));
    return {};
  }
  // Invalid UTF-8, for instance from an unusual folder name, is replaced instead of making the
  // whole answer unusable.
  const std::string output = core::decode_utf8_lossy(r.out);
  Facts parsed = facts_from_output(python, output);
  if (!parsed) return {};
  // Facts point to const data, so the layer digest and the context are filled in on a copy before
  // it is shared. After that nothing changes it.
  auto f = std::make_shared<TargetFacts>(*parsed);
  // Taken after the child has ended and from the roots it reported, since the folders are not
  // known earlier.
  f->layers = measure_layers(*f);
  f->context = ctx;
  Json identity = nullptr;
  if (auto line = last_json_object(output)) identity = factrecord::recorded_identity(before, *line, probed);
  // The digest also goes into the identity, where facts_hold compares it with a fresh one. A null
  // identity is left alone and makes record_facts forget the old record.
  if (identity.is_object()) identity["layers"] = f->layers;
  return {f, identity};
}

// Facts as recorded in the data folder (the probe's fields), and back.
Json record_of(const TargetFacts& f) {
  // Serves both the sets and the vectors, and starts from an array so that an empty container is
  // written as [] and not as null.
  auto list = [](const auto& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(i);
    return out;
  };
  Json marker = Json::object(), installed = Json::object();
  for (const auto& [k, v] : f.marker_env) marker[k] = v;
  for (const auto& [k, v] : f.installed) installed[k] = v;
  // Except for context and layers, the keys must match those that facts_from_output reads. It
  // treats an absent optional key as empty, so a misspelt one would lose a field without any
  // error.
  return Json{{"marker_env", marker},       {"stdlib", list(f.stdlib)},
              {"installed", installed},     {"prefix", f.prefix},
              {"executable", f.executable}, {"builtin", list(f.builtin)},
              {"ext_suffixes", list(f.ext_suffixes)}, {"context", f.context},
              {"site_roots", list(f.site_roots)},     {"extra_roots", list(f.extra_roots)},
              {"opaque_roots", f.opaque_roots},       {"pth_roots", list(f.pth_roots)},
              {"path_order", list(f.path_order)},     {"skipped_roots", list(f.skipped_roots)},
              {"layers", f.layers}};
}

// The record is the probe's own line with the context and the layer digest
// added, read back as the probe's output is read.
std::shared_ptr<TargetFacts> facts_of_record(const std::string& python, const Json& r) {
  if (!r.is_object()) return nullptr;
  Facts parsed = facts_from_output(python, core::dump_compact(r));
  if (!parsed) return nullptr;
  auto f = std::make_shared<TargetFacts>(*parsed);
  // facts_from_output ignores these two because the probe does not print them. Without the
  // context, recorded_facts would reject each record measured under a non-empty one.
  f->context = text_of(r, "context");
  f->layers = text_of(r, "layers");
  return f;
}

// Whether recorded facts still hold: the interpreter's identity as it is
// now equals the one taken before the probe; every path the probe watched
// (the import folders, present or absent, and the interpreter that ran) is
// as the probe found it before it read anything (an install or removal
// changes its folder, a user site folder made later is no longer absent);
// the layer digest of the .pth files is unchanged; and a launcher still
// leads to the program that ran (factrecord::still_leads; a launcher is
// asked only when `may_start` allows a child).
bool facts_hold(const std::string& python, const TargetFacts& f, const Json& identity, bool may_start) {
  // A record without a layer digest yields null here, which never equals a string, so it does not
  // hold. The object check must come first because the lookup needs an object.
  if (!identity.is_object() || identity.value("layers", Json(nullptr)) != Json(measure_layers(f))) return false;
  return factrecord::identity_holds(python, identity, {}, may_start);
}

// The same kind has to be used to recall, remember and forget, or a reset would leave the record
// in place.
constexpr const char* RECORD_KIND = "target_facts";

// The facts an earlier engine process recorded for this interpreter, while
// they still hold.
Facts recorded_facts(const std::string& python, const std::string& ctx, bool may_start) {
  // Set inside the callback so that the facts are parsed once, for the check and for the result.
  // It can be set even when the check refuses the record, hence the test of `kept` as well.
  std::shared_ptr<TargetFacts> restored;
  auto kept = factrecord::recall(RECORD_KIND, python, [&](const Json& record, const Json& identity) {
    restored = facts_of_record(python, record);
    // The record is looked up by interpreter alone, so one measured under another launch context
    // is found too and has to be turned down here. The cheap comparisons run before facts_hold
    // reads any files.
    return restored && restored->context == ctx && facts_hold(python, *restored, identity, may_start);
  });
  if (!kept || !restored) return nullptr;
  return restored;
}

// Records what was measured; facts whose sources the probe did not name
// are not recorded, and an older record of the interpreter goes.
void record_facts(const std::string& python, const Measured& m) {
  if (m.identity.is_null())
    factrecord::forget(RECORD_KIND, python);
  else
    factrecord::remember(RECORD_KIND, python, m.identity, record_of(*m.facts));
}

}  // namespace

const std::string& facts_probe() { return probe_text(); }

// The exact text matters, since these digests are stored and compared later. {"b":1,"a":2} is
// hashed as {"a": 2, "b": 1}, so key order has no influence, but another separator style would
// make recorded layer digests stop matching.
std::string short_digest(const Json& value) {
  core::DumpOptions o;
  o.separators = core::DumpOptions::Separators::Python;
  o.ensure_ascii = true;
  o.sort_keys = true;
  return core::sha256_hex(core::dump_json(value, o)).substr(0, 16);
}

std::string TargetFacts::python_version() const {
  auto it = marker_env.find("python_full_version");
  return it == marker_env.end() ? "" : it->second;
}

// Changes when a distribution is added, removed or given another version, say numpy from 1.26 to
// 2.0. Search-path folders and .pth files are not part of it; layer_digest covers those.
std::string TargetFacts::digest() const { return short_digest(Json{{"env", marker_env}, {"installed", installed}}); }

Json TargetFacts::to_payload() const {
  auto env = [&](const char* k) {
    auto it = marker_env.find(k);
    return it == marker_env.end() ? std::string() : it->second;
  };
  return Json{{"python_version", python_version()},
              {"sys_platform", env("sys_platform")},
              {"platform_machine", env("platform_machine")},
              {"installed_count", installed.size()},
              {"digest", digest()}};
}

Facts facts_from_output(const std::string& python, const std::string& output) {
  auto j = last_json_object(output);
  // marker_env is the one required field. Other fields fall back to empty values, so an answer
  // lacking one of them still gives usable facts.
  if (!j || !j->contains("marker_env") || !(*j)["marker_env"].is_object()) return nullptr;
  auto f = std::make_shared<TargetFacts>();
  f->python = python;
  for (const auto& [k, v] : (*j)["marker_env"].items()) f->marker_env[k] = any_text(v);
  for (const auto& s : core::json_strings(j->value("stdlib", Json::array()))) f->stdlib.insert(s);
  if (j->contains("installed") && (*j)["installed"].is_object())
    for (const auto& [k, v] : (*j)["installed"].items()) f->installed[k] = any_text(v);
  f->prefix = text_of(*j, "prefix");
  f->executable = text_of(*j, "executable");
  for (const auto& s : core::json_strings(j->value("builtin", Json::array()))) f->builtin.insert(s);
  f->ext_suffixes = core::json_strings(j->value("ext_suffixes", Json::array()));
  f->site_roots = core::json_strings(j->value("site_roots", Json::array()));
  f->extra_roots = core::json_strings(j->value("extra_roots", Json::array()));
  // Anything but an integer counts as 0, and static_index then does not mark the index incomplete
  // on its account.
  const Json opaque = j->value("opaque_roots", Json(0));
  f->opaque_roots = opaque.is_number_integer() ? opaque.get<long>() : 0;
  f->pth_roots = core::json_strings(j->value("pth_roots", Json::array()));
  f->path_order = core::json_strings(j->value("path_order", Json::array()));
  f->skipped_roots = core::json_strings(j->value("skipped_roots", Json::array()));
  return f;
}

// Tries three sources in turn: the memory cache, the record kept in the data folder, then a probe
// child. With use_cache false it goes straight to the probe, yet still stores the result, so later
// cached calls see the new facts. A failed measurement leaves existing entries as they were.
Facts target_facts(const std::string& python, bool use_cache) {
  const std::string ctx = launcher::context_key(python);
  const std::string key = facts_key(python, ctx);
  if (use_cache) {
    {
      std::lock_guard<std::mutex> g(caches().mu);
      if (auto it = caches().facts.find(key); it != caches().facts.end()) return it->second;
    }
    if (Facts kept = recorded_facts(python, ctx, true)) {
      {
        std::lock_guard<std::mutex> g(caches().mu);
        // emplace keeps an entry that another thread stored in the meantime. After a real
        // measurement, plain assignment is used instead, so the newest facts win.
        caches().facts.emplace(key, kept);
      }
      // Must run after the lock is released, because static_index takes the same mutex and
      // std::mutex cannot be locked twice by one thread.
      static_index(kept);
      return kept;
    }
  }
  Measured m = measure(python, ctx);
  if (!m.facts) return nullptr;
  record_facts(python, m);
  Facts f = m.facts;
  {
    std::lock_guard<std::mutex> g(caches().mu);
    caches().facts[key] = f;
    // The old index describes the environment before this measurement. If it stayed, the
    // static_index call below would find and return it.
    caches().index.erase(key);
  }
  static_index(f);
  return f;
}

bool facts_cached(const std::string& python) {
  const std::string ctx = launcher::context_key(python);
  const std::string key = facts_key(python, ctx);
  {
    std::lock_guard<std::mutex> g(caches().mu);
    if (caches().facts.count(key) > 0) return true;
  }
  // Facts recorded by an earlier engine process that still hold are taken
  // into the cache: nothing needs to be measured. This starts no process,
  // so a launcher's record that would have to be asked where it leads is
  // left to target_facts.
  Facts kept = recorded_facts(python, ctx, false);
  // Facts that would need a launcher to be started also end here, so false means only that
  // target_facts may have work to do, not that nothing is recorded.
  if (!kept) return false;
  std::lock_guard<std::mutex> g(caches().mu);
  caches().facts.emplace(key, kept);
  return true;
}

void reset_cache(const std::optional<std::string>& python) {
  // The record goes before the memory entries, so a caller that misses in the emptied cache does
  // not simply restore the old facts from it.
  factrecord::forget(RECORD_KIND, python);
  std::lock_guard<std::mutex> g(caches().mu);
  if (!python) {
    caches().facts.clear();
    caches().index.clear();
    return;
  }
  // With the separator included, resetting /usr/bin/python3 leaves /usr/bin/python3.11 alone,
  // although one path begins with the other.
  const std::string prefix = interpreter_key(*python) + "|";
  for (auto* table : {&caches().facts}) {
    for (auto it = table->begin(); it != table->end();)
      it = core::starts_with(it->first, prefix) ? table->erase(it) : std::next(it);
  }
  for (auto it = caches().index.begin(); it != caches().index.end();)
    it = core::starts_with(it->first, prefix) ? caches().index.erase(it) : std::next(it);
}

void forget_process_cache_for_tests() {
  std::lock_guard<std::mutex> g(caches().mu);
  caches().facts.clear();
  caches().index.clear();
}

std::shared_ptr<const distmeta::Index> static_index(const Facts& facts) {
  // Also protects against a wrong hit: fresh_venv_facts keeps the base's python and context, so
  // its key would find the base's index. Its empty prefix stops the lookup first.
  if (!facts || facts->prefix.empty()) return nullptr;
  // Must equal the key from facts_key, or the erase in target_facts would miss the entry. The
  // prefix stands in only for facts without an interpreter path.
  const std::string key = interpreter_key(facts->python.empty() ? facts->prefix : facts->python) + "|" + facts->context;
  {
    std::lock_guard<std::mutex> g(caches().mu);
    if (auto it = caches().index.find(key); it != caches().index.end()) return it->second;
  }
  // The index is built without the lock, so two threads may both build it for one key. Each
  // returns its own, and the one stored last stays in the cache.
  auto paths = [](const std::vector<std::string>& v) { return std::vector<fs::path>(v.begin(), v.end()); };
  distmeta::EnvironmentOptions o;
  o.site_paths = paths(facts->site_roots);
  o.extra_paths = paths(facts->extra_roots);
  // Empty lists are not passed on, which leaves the option's own default in force. The same goes
  // for pth_roots below.
  if (!facts->ext_suffixes.empty()) o.ext_suffixes = facts->ext_suffixes;
  if (!facts->pth_roots.empty()) o.pth_paths = paths(facts->pth_roots);
  o.layer_order = paths(facts->path_order);
  o.skipped_paths = paths(facts->skipped_roots);
  auto index = std::make_shared<distmeta::Index>(distmeta::index_environment(facts->prefix, o));
  // A failed check is not cached, so the next call tries again.
  if (!index->checked) return nullptr;
  // An opaque root is an existing search-path entry that is not a folder, such as a zip archive.
  // It may provide names this index cannot see, so a name that is not found must not count as
  // surely absent. This has to be set before the index is shared.
  if (facts->opaque_roots > 0) index->names_complete = false;
  std::lock_guard<std::mutex> g(caches().mu);
  caches().index[key] = index;
  return index;
}

std::string layer_digest(const Facts& facts) {
  // Facts without any roots, such as those of fresh_venv_facts, have no layers to compare and give
  // "" rather than the digest of empty lists.
  if (!facts || (facts->site_roots.empty() && facts->extra_roots.empty() && facts->opaque_roots == 0)) return "";
  // This is the digest from measuring time, not the present state of the folders. To notice later
  // edits, the facts must be obtained again.
  if (!facts->layers.empty()) return facts->layers;
  return measure_layers(*facts);
}

std::string provider_digest(const Facts& facts, const std::vector<std::string>& names_in) {
  auto index = static_index(facts);
  if (!index || names_in.empty()) return "";
  // The set sorts the names and removes duplicates, so {numpy, attrs, numpy} and {attrs, numpy}
  // give the same digest.
  const std::set<std::string> names(names_in.begin(), names_in.end());
  Json states = Json::array();
  for (const auto& n : names) states.push_back(Json::array({n, index->name_state(n)}));
  // Completeness and uncovered paths are hashed too, because the same name states mean less when
  // part of the search path could not be seen.
  return short_digest(Json{{"names", states}, {"names_complete", index->names_complete}, {"uncovered", index->uncovered_paths}});
}

Facts fresh_venv_facts(const std::string& base, bool use_cache, const std::vector<std::string>& provided) {
  Facts measured = target_facts(base, use_cache);
  if (!measured) return nullptr;
  // Builds a new object because the measured facts are shared with the cache. Prefix, roots and
  // layers stay empty, so static_index and layer_digest return nothing for the result and the
  // base's packages are not taken for those of the new environment.
  auto f = std::make_shared<TargetFacts>();
  f->python = measured->python;
  f->marker_env = measured->marker_env;
  f->stdlib = measured->stdlib;
  f->builtin = measured->builtin;
  f->ext_suffixes = measured->ext_suffixes;
  f->context = measured->context;
  // Keys are normalized so that they compare with the names the probe reports, which writes
  // Foo_Bar as foo-bar. Two spellings of one name end up as a single entry.
  for (const auto& p : provided) f->installed[depresolve::normalize_distribution(p)] = "";
  return f;
}

}  // namespace quorvel::depplan
