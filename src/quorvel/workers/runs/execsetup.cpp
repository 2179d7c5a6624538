/*
 * Describes how one script or module is launched, checks that description, and turns it into JSON
 * or into the command line of the process that runs it. The spec builders and spec_from_payload
 * fill a SetupFields and hand it to the ExecutionSetup constructor, which throws on combinations
 * it does not accept, so the argv builders can rely on its rules. to_payload carries every field,
 * while stable_payload and launch_context hold back argument tokens that are not the terminal
 * user's own. The shared state is the alias source, guarded by a mutex, and a random key made once
 * per process.
 */
#include "quorvel/workers/runs/execsetup.h"

#include "core/strutil.h"
#include "core/hashing.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/workers/runs/shadowscript.h"
#include "quorvel/base/config.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quorvel::execsetup {

namespace fs = std::filesystem;

const std::vector<std::string> PROFILES = {PROFILE_SAFE, PROFILE_NATIVE};
const std::vector<std::string> TARGET_KINDS = {TARGET_SCRIPT, TARGET_MODULE};
const std::vector<std::string> OWNERS = {OWNER_TERMINAL, OWNER_DESKTOP};
// With a single entry, a desktop-owned native setup has just one valid env_source, the one
// native_common fills in.
const std::vector<std::string> ENV_SOURCES = {ENV_SOURCE_SIDECAR};
const std::vector<std::string> STDIN_MODES = {STDIN_INHERIT, STDIN_PIPE, STDIN_NULL, STDIN_BRIDGE};
const std::vector<std::string> CWD_MODES = {CWD_SANDBOX, CWD_PROJECT, CWD_PROJECT_ROOT};
// launch_context writes these origins, and the write modes below, as literals of its own. A new
// value has to be added in both places.
const std::vector<std::string> CWD_ORIGINS = {"sandbox", "script.parent", "project.root", "invocation.cwd",
                                              "desktop.cwd"};
const std::vector<std::string> WRITE_MODES = {"sandboxed", "project_dir", "unrestricted"};
// The keys stable_payload writes for every setup, apart from spec_version. Its conditional keys,
// such as argv_count and owner, are not listed here.
const std::vector<std::string> STABLE_FIELDS = {"profile", "target_kind", "target", "entry",
                                                "argv",    "passthrough_savefig", "cwd_mode"};

namespace {


// Marked noreturn, so a function such as run_cwd can end with this call without returning a value.
[[noreturn]] void invalid(const std::string& msg) { throw std::invalid_argument(msg); }

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. A two-byte
// letter therefore counts once against the argv limit.
size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// For error messages only: quotes inside the text are not escaped.
std::string q_(const std::string& s) { return "'" + s + "'"; }

core::DumpOptions compact_ascii() { return {core::DumpOptions::Separators::Compact, -1, true, false}; }

// An empty vector gives [] and not null. The payload relies on that to tell an empty list of write
// roots from none at all.
Json str_list(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json alias_list(const std::vector<StemAlias>& v) {
  Json a = Json::array();
  for (const auto& [x, y] : v) a.push_back(Json::array({x, y}));
  return a;
}

// Keeps two-element lists of texts.
std::vector<StemAlias> aliases_of(const Json& pairs) {
  // Entries of another shape are skipped without an error, and a value that is not an array gives
  // an empty list. Empty or repeated stems pass here and are refused later by the constructor.
  std::vector<StemAlias> out;
  if (!pairs.is_array()) return out;
  for (const auto& p : pairs)
    if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string())
      out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
  return out;
}

bool is_identifier(const std::string& s) {
  if (s.empty()) return false;
  // Bytes from 0x80 up count as letters, so module names outside ASCII pass without being decoded.
  // The unsigned type matters, since std::isalpha is undefined for negative values other than EOF.
  auto letter = [](unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; };
  if (!letter(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!letter(c) && !std::isdigit(c)) return false;
  return true;
}

std::mutex alias_mu;
AliasSource alias_source;

// Asks the installed source for a script's aliases. With no source, or one that throws, the result
// is an empty list, so a failing registry does not stop a setup from being built.
std::vector<StemAlias> registry_aliases(const std::string& figures_dir, const std::string& script) {
  AliasSource src;
  {
    std::lock_guard<std::mutex> lk(alias_mu);
    // The function is copied under the lock and called after its release. A slow source then does
    // not block others, and one that calls set_alias_source does not deadlock.
    src = alias_source;
  }
  if (!src) return {};
  try {
    return src(figures_dir, script);
  } catch (...) {
    return {};
  }
}

const std::string& process_key() {
  // Made on first use, with the thread-safe initialisation of a local static. Values keyed with it
  // match only within one process, so they must not be stored and compared after a restart.
  static const std::string key = core::random_bytes(32);
  return key;
}

// The path operator discards root when rel is absolute, so this depends on a relative target.
std::string join_path(const std::string& root, const std::string& rel) { return (fs::path(root) / rel).string(); }

}  // namespace

// A JSON value that is not a string is treated like an unusable path.
std::optional<RemapParts> remap_parts(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return remap_parts(value.get<std::string>());
}

// Splits a path into an absolute flag and its parts without touching the disk. For example
// C:\Data\.\x.csv gives true with the parts c:, Data and x.csv. Empty text, a NUL, a leading tilde
// or a URL scheme gives no result.
std::optional<RemapParts> remap_parts(const std::string& text) {
  std::string t = text;
  if (t.empty() || t.find('\0') != std::string::npos || t[0] == '~' || t.find("://") != std::string::npos)
    return std::nullopt;
  // Separators are unified first, so the share, root and drive tests below need to know only the
  // forward slash.
  std::replace(t.begin(), t.end(), '\\', '/');
  std::vector<std::string> raw;
  std::stringstream ss(t);
  std::string seg;
  while (std::getline(ss, seg, '/')) raw.push_back(seg);
  if (!t.empty() && t.back() == '/') raw.push_back("");
  std::vector<std::string> parts;
  bool absolute = false;
  size_t i = 0;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A network share becomes one first part: //Srv/Share/x gives //srv/share and x. Server and
  // share are lowercased so that spellings differing in case match, while the parts after them
  // keep their case. Without a usable server and share the text falls through to the plain rooted
  // branch.
  if (t.rfind("//", 0) == 0 && raw.size() >= 4 && !raw[2].empty() && raw[2] != "." && raw[2] != ".." &&
      !raw[3].empty()) {
    parts.push_back(lower("//" + raw[2] + "/" + raw[3]));
    absolute = true;
    // Skips the two empty segments before the server, then the server and the share, which are
    // already in the first part.
    i = 4;
  } else if (t[0] == '/') {
    parts.push_back("/");
    absolute = true;
    i = 1;
  } else if (raw.size() > 0 && raw[0].size() == 2 && std::isalpha(static_cast<unsigned char>(raw[0][0])) &&
             raw[0][1] == ':' && t.size() > 2) {
    // Only a first segment of exactly two characters gets here, so C:x is treated as relative. A
    // lone C: is as well, because the text must be longer than the drive itself.
    parts.push_back(lower(raw[0]));
    absolute = true;
    i = 1;
  }
  // Empty and single-dot segments vanish, so a//./b equals a/b. Double dots stay, because
  // remap_target has to see them to judge whether a path climbs out.
  for (; i < raw.size(); ++i)
    if (!raw[i].empty() && raw[i] != ".") parts.push_back(raw[i]);
  return std::make_pair(absolute, parts);
}

// Reduces rules to their valid, distinct form and drops the rest silently. The kept texts are
// copied as written, so cleaning a clean list changes nothing. The constructor relies on that: it
// compares the list with its cleaned copy and refuses any difference, including an extra key.
Json clean_remap_rules(const Json& rules) {
  Json out = Json::array();
  if (!rules.is_array()) return out;
  for (const auto& r : rules) {
    // The cap counts accepted rules, so malformed entries ahead of good ones use up none of it.
    if (out.size() >= MAX_REMAP_RULES) break;
    if (!r.is_object()) continue;
    std::string kind = core::json_str(r, "kind");
    if (kind != "prefix" && kind != "file") continue;
    if (!r.contains("from") || !r["from"].is_string() || !r.contains("to") || !r["to"].is_string()) continue;
    auto to = remap_parts(r["to"]);
    // The target must be absolute. A relative one would depend on the working folder of whichever
    // process opens it.
    if (!to || !to->first) continue;
    std::string from = r["from"].get<std::string>();
    // An empty source is allowed for a prefix rule only, where it matches every relative path.
    if (!(kind == "prefix" && from.empty()) && !remap_parts(r["from"])) continue;
    Json clean = Json::object();
    clean["kind"] = kind;
    clean["from"] = from;
    clean["to"] = r["to"];
    // The comparison is made on the rebuilt object, so two rules that differ only in unknown keys
    // count as duplicates and the first is kept.
    if (std::find(out.begin(), out.end(), clean) != out.end()) continue;
    out.push_back(clean);
  }
  return out;
}

namespace {

bool drive_root(const std::string& head) {
  return head.size() == 2 && std::isalpha(static_cast<unsigned char>(head[0])) && head[1] == ':';
}

}  // namespace

std::string join_parts(const std::vector<std::string>& parts) {
  if (parts.empty()) return "";
  std::vector<std::string> rest(parts.begin() + 1, parts.end());
  // The root part already contains the slash, and joining it like the others would double it: /
  // with a and b gives /a/b.
  if (parts[0] == "/") return "/" + core::join(rest, "/");
  // A drive on its own must keep its slash, giving c:/ and not c:, which Windows reads as the
  // current folder of that drive.
  if (drive_root(parts[0])) return parts[0] + "/" + core::join(rest, "/");
  return core::join(parts, "/");
}

// Maps a path through the rules, or gives no result when none applies. An exact file rule wins
// over every prefix wherever it stands in the list; otherwise the longest prefix wins. With data
// mapped to /mnt/a and data/raw to /mnt/b, the path data/raw/x.csv becomes /mnt/b/x.csv. The flag
// whole lets a prefix match a path equal to it, with nothing left over.
std::optional<std::string> remap_target(const Json& rules, const std::string& path, bool whole) {
  auto n = remap_parts(path);
  if (!n) return std::nullopt;
  const Json* best = nullptr;
  long best_len = -1;
  // This copy has to live until the end of the function, since best points into it.
  const Json clean = clean_remap_rules(rules);
  for (const auto& rule : clean) {
    const std::string kind = rule["kind"].get<std::string>();
    const std::string from = rule["from"].get<std::string>();
    RemapParts src{false, {}};
    if (!(kind == "prefix" && from.empty())) {
      auto p = remap_parts(from);
      if (!p) continue;
      src = *p;
    }
    // Relative rules apply to relative paths and absolute rules to absolute ones; the two are
    // never converted into each other.
    if (src.first != n->first) continue;
    if (kind == "file") {
      if (src.second == n->second) return rule["to"].get<std::string>();
      continue;
    }
    const long k = static_cast<long>(src.second.size());
    if (static_cast<long>(n->second.size()) < k ||
        !std::equal(src.second.begin(), src.second.end(), n->second.begin()))
      continue;
    // Without whole, at least one part must remain after the prefix. The strict comparison lets
    // the earlier of two equally long prefixes win, and the start value of -1 lets an empty
    // prefix, with length 0, win at all.
    if ((static_cast<long>(n->second.size()) > k || whole) && k > best_len) {
      best = &rule;
      best_len = k;
    }
  }
  if (!best) return std::nullopt;
  std::vector<std::string> rest(n->second.begin() + best_len, n->second.end());
  // Refuses a remainder that would climb out of the mapped folder at any point. a/../b goes
  // through 1, 0, 1 and passes, while a/../../b goes through 1, 0, -1 and gives no result.
  long depth = 0;
  for (const auto& part : rest) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return std::nullopt;
  }
  std::string to = (*best)["to"].get<std::string>();
  std::replace(to.begin(), to.end(), '\\', '/');
  std::string target;
  if (rest.empty()) {
    target = to;
  } else {
    while (!to.empty() && to.back() == '/') to.pop_back();
    // Trailing slashes were removed from the target first, so a target of / becomes empty and
    // still yields /x here, not //x.
    target = to + "/" + core::join(rest, "/");
  }
  // Splitting the path lost a trailing separator, so it is read from the original text and put
  // back on the result.
  if (!path.empty() && (path.back() == '/' || path.back() == '\\') && (target.empty() || target.back() != '/'))
    target += "/";
  return target;
}

// Digest of a rule set, or empty text when no valid rule is left. The rows are sorted, so the same
// rules in another order give the same value.
std::string remap_fingerprint(const Json& rules) {
  const Json clean = clean_remap_rules(rules);
  if (clean.empty()) return "";
  std::vector<std::array<std::string, 3>> rows;
  for (const auto& r : clean)
    rows.push_back({r["kind"].get<std::string>(), r["from"].get<std::string>(), r["to"].get<std::string>()});
  std::sort(rows.begin(), rows.end());
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(Json::array({row[0], row[1], row[2]}));
  // The separators and escaping are part of the hashed text, so changing these options changes
  // every fingerprint.
  return core::sha256_hex(core::dump_json(list, {core::DumpOptions::Separators::Python, -1, false, false}));
}

// Takes the fields by value because it also adjusts them: the script target is normalised, a
// native setup without an owner becomes terminal-owned, and an empty script source is unset. The
// first broken rule throws std::invalid_argument, and f_ is filled only after all of them have
// passed.
ExecutionSetup::ExecutionSetup(SetupFields f) {
  // 1.
  if (!core::contains(PROFILES, f.profile)) invalid("profile 必须是 safe 或 native: " + q_(f.profile));
  if (!core::contains(TARGET_KINDS, f.target_kind)) invalid("target_kind 必须是 script 或 module: " + q_(f.target_kind));
  bool safe = f.profile == PROFILE_SAFE;
  // 2.
  if (f.target_kind == TARGET_MODULE) {
    // Each dotted part must be an identifier. A doubled or leading dot produces an empty part,
    // which is_identifier refuses.
    bool ok = !f.target.empty();
    std::stringstream ss(f.target);
    std::string part;
    size_t parts = 0;
    while (ok && std::getline(ss, part, '.')) {
      ++parts;
      ok = is_identifier(part);
    }
    // std::getline gives no empty last part for a name such as pkg., so the trailing dot needs its
    // own test.
    if (!f.target.empty() && f.target.back() == '.') ok = false;
    if (!ok || parts == 0) invalid("module 目标必须是合法模块名: " + q_(f.target));
  } else {
    try {
      // The normalised form replaces what the caller gave, so payloads and comparisons see one
      // spelling of the same script.
      f.target = figcapture::normalize_relative_script(Json(f.target));
    } catch (const std::invalid_argument& e) {
      invalid(std::string("target: ") + e.what());
    }
  }
  // 3.
  if (f.interpreter.empty()) invalid("interpreter 必须是非空字符串");
  if (f.entry && f.entry->empty()) invalid("entry 必须是非空字符串或不给");
  // worker_argv reads the entry without checking it, which is valid only because of this rule.
  if (safe && !f.entry) invalid("safe 的 entry 必须给出");
  // 4.
  for (const auto& t : f.argv)
    if (t.find('\0') != std::string::npos) invalid("argv 的 token 不能含 NUL（操作系统的 argv 装不下）");
  // 5.
  if (safe) {
    // The limits on tokens and characters hold for the safe profile only. Characters are code
    // points, not bytes, and the serialised form has a separate limit below.
    size_t chars = 0;
    for (const auto& t : f.argv) chars += code_points(t);
    if (f.argv.size() > MAX_ARGV_TOKENS || chars > MAX_ARGV_CHARS) invalid("argv 超出上限（token 数或总字符数）");
    if (argv_wire(f.argv).size() > MAX_ARGV_WIRE_CHARS) invalid("argv 序列化后超出载荷长度上限");
  }
  // 6.
  if (safe && !f.argv.empty() && f.run_config.empty())
    invalid("safe 的 argv 非空时 run_config 必须非空（产物要绑定到它的配置）");
  // 7.
  if (!safe && f.owner.empty()) f.owner = OWNER_TERMINAL;
  // An unset owner has just been replaced for native setups, so the owner checks from here on see
  // terminal and not empty text. A safe setup must leave all three of these fields at their
  // defaults.
  if (safe && (!f.owner.empty() || !f.env_source.empty() || f.stdin_mode != STDIN_INHERIT))
    invalid("owner / env_source / stdin 只属于 native profile（safe 不接受这些开关）");
  if (!f.owner.empty() && !core::contains(OWNERS, f.owner)) invalid("owner 不认识: " + q_(f.owner));
  if (!core::contains(STDIN_MODES, f.stdin_mode)) invalid("stdin 不认识: " + q_(f.stdin_mode));
  // 8.
  if (!safe && f.owner == OWNER_TERMINAL) {
    // In a terminal the command line, environment and standard input already belong to the user's
    // session, so any setting that would override them is refused, not ignored.
    if (!f.run_config.empty()) invalid("terminal 拥有的 native 没有运行配置引用（argv 是用户自己的命令行）");
    if (f.env) invalid("terminal 拥有的 native 没有 env 增量（环境是用户终端的）");
    if (!f.env_source.empty()) invalid("terminal 拥有的 native 没有 env_source");
    if (f.stdin_mode != STDIN_INHERIT) invalid("terminal 拥有的 native 的 stdin 只能是 inherit");
  }
  // 9.
  if (!safe && f.owner == OWNER_DESKTOP) {
    if (!f.argv.empty() && f.run_config.empty()) invalid("桌面拥有的 native 的 argv 非空时 run_config 必须非空");
    if (!core::contains(ENV_SOURCES, f.env_source)) invalid("env_source 不认识: " + q_(f.env_source));
    // Inherit is the one mode refused here. Bridge passes as well and makes bridge_argv add its
    // input option.
    if (f.stdin_mode == STDIN_INHERIT) invalid("桌面没有可继承的 stdin：必须是 pipe 或 null");
    // A desktop launch has no shell folder against which a relative path could be resolved.
    if (!fs::path(f.cwd).is_absolute() || !fs::path(f.interpreter).is_absolute())
      invalid("桌面拥有的 native 必须给显式的绝对 cwd 与解释器");
  }
  // 10.
  if (!core::contains(CWD_MODES, f.cwd_mode)) invalid("cwd_mode 不认识: " + q_(f.cwd_mode));
  // 11.
  if (!f.input_remap.is_array() || clean_remap_rules(f.input_remap) != f.input_remap)
    invalid("input_remap 含无效、重复或超出上限的规则");
  // 12.
  for (const auto& p : f.ignored_paths)
    if (p.empty()) invalid("ignored_paths 里不能有空路径");
  // Each name may occur once on the left and once on the right. The pairs a-b and c-b fail because
  // b repeats on the right, while a-b and b-c pass.
  std::set<std::string> firsts, seconds;
  for (const auto& [a, b] : f.stem_aliases) {
    if (a.empty() || b.empty() || a == b) invalid("stem_aliases 的一对必须是两个不同的非空 stem: " + q_(a));
    if (!firsts.insert(a).second || !seconds.insert(b).second)
      invalid("stem_aliases 必须一一对应: " + q_(a) + " / " + q_(b));
  }
  // 13.
  if (f.write_roots) {
    for (const auto& r : *f.write_roots)
      if (r.empty()) invalid("write_roots 里不能有空路径");
    // The presence of the list is what counts, so even an empty one is refused for a native setup.
    if (!safe) invalid("写入根绊线只属于 safe profile（native 是用户自己的 python）");
  }
  // 14.
  if (!safe) {
    // These fields have no meaning when the user's own interpreter runs the whole program. The raw
    // target is required because bridge_argv passes that text, not the normalised target.
    if (f.cwd_mode != CWD_SANDBOX) invalid("native profile 没有 cwd_mode 这个维度（cwd 是用户的）");
    if (!f.input_remap.empty()) invalid("native profile 没有 input_remap");
    if (f.entry) invalid("native profile 没有 entry（整个脚本都会运行）");
    if (!f.passthrough_savefig) invalid("native profile 的 passthrough_savefig 必须为 true");
    if (f.raw_target.empty()) invalid("native profile 的 raw_target 必须非空");
  }
  // Empty text means no other source. Left set, it would make worker_argv pass an option with an
  // empty value.
  if (f.script_source && f.script_source->empty()) f.script_source.reset();
  f_ = std::move(f);
}

// Equality covers what to_payload writes, argv and environment included. A new field must be added
// there, or two setups that differ in it compare equal.
bool ExecutionSetup::operator==(const ExecutionSetup& o) const { return to_payload(*this) == to_payload(o); }

std::string ExecutionSetup::describe() const {
  Json p = to_payload(*this);
  // The tokens and environment values are removed before dumping, so they do not show up wherever
  // this text is printed.
  p.erase("argv");
  p.erase("env");
  return "ExecutionSetup(" + core::dump_compact(p) + ")";
}

RunSelection::RunSelection(std::string config_id, std::vector<std::string> argv, bool sensitive)
    : config_id_(std::move(config_id)), argv_(std::move(argv)), sensitive_(sensitive) {
  // Choosing no configuration is expressed by an empty optional, as run_kwargs accepts, and not by
  // a selection without tokens.
  if (config_id_.empty() || argv_.empty()) invalid("RunSelection 需要配置引用与非空 argv（空 argv = 不选配置）");
}

// Identifies a selection by configuration, tokens and sensitivity, cut to 16 hex digits. It is
// keyed with the per-process secret, so the same selection gets another key after a restart.
// Hashing a JSON list keeps the tokens a and b distinct from the single token a b.
std::string RunSelection::key() const {
  Json arr = Json::array({config_id_, str_list(argv_), sensitive_});
  std::string text = core::dump_json(arr, {core::DumpOptions::Separators::Python, -1, true, false});
  return core::hmac_sha256_hex(process_key(), text).substr(0, 16);
}

// The prefix separates this value from key(), so the two cannot be mistaken for each other. It is
// left at the full 64 digits.
std::string RunSelection::input_key() const { return core::hmac_sha256_hex(process_key(), "input:" + key()); }

RunKwargs run_kwargs(const std::optional<RunSelection>& selection) {
  if (!selection) return {};
  return {selection->argv(), selection->config_id()};
}

void set_alias_source(AliasSource source) {
  std::lock_guard<std::mutex> lk(alias_mu);
  // Installing an empty function removes the source, and registry_aliases then returns no aliases.
  alias_source = std::move(source);
}

AliasSource installed_alias_source() {
  std::lock_guard<std::mutex> lk(alias_mu);
  return alias_source;
}

// Gives the working folder for a mode, or no value for the sandbox, whose location only the caller
// knows. An unknown mode throws.
std::optional<std::string> run_cwd(const std::string& figures_dir, const std::string& script,
                                   const std::string& cwd_mode) {
  if (cwd_mode == CWD_SANDBOX) return std::nullopt;
  if (cwd_mode == CWD_PROJECT_ROOT) return figures_dir;
  if (cwd_mode == CWD_PROJECT) {
    std::string rel = figcapture::normalize_relative_script(Json(script));
    return (fs::path(figures_dir) / rel).parent_path().string();
  }
  invalid("cwd_mode 不认识: " + q_(cwd_mode));
}

// Differs from run_cwd in that every mode other than the project root, sandbox included, leads to
// the script's folder, and the mode is not checked.
std::string desktop_cwd(const std::string& figures_dir, const std::string& script, const std::string& cwd_mode) {
  if (cwd_mode == CWD_PROJECT_ROOT) return figures_dir;
  std::string rel = figcapture::normalize_relative_script(Json(script));
  return (fs::path(figures_dir) / rel).parent_path().string();
}

std::string write_roots_key(const std::optional<std::vector<std::string>>& roots) {
  // No list gives empty text, while an empty list gives a real key, so the two cases stay apart.
  if (!roots) return "";
  std::vector<std::string> sorted = *roots;
  std::sort(sorted.begin(), sorted.end());  // UTF-8 byte order is code-point order
  return "wr" + core::sha256_hex(core::dump_json(str_list(sorted), compact_ascii())).substr(0, 12);
}

std::vector<std::string> redirect_entries(const std::string& project_folder, const std::string& redirect_folder) {
  return {REDIRECT_PROJECT_PREFIX + project_folder, REDIRECT_DIR_PREFIX + redirect_folder};
}

// Builds the setup of a safe run. Fields that exist only for native runs stay at their defaults,
// as the constructor demands.
ExecutionSetup safe_spec(const std::string& script, const std::string& figures_dir, const std::string& entry,
                        const SafeArgs& a) {
  SetupFields f;
  f.profile = PROFILE_SAFE;
  f.interpreter = a.interpreter;
  f.target_kind = TARGET_SCRIPT;
  f.target = script;
  f.entry = entry;
  f.argv = a.argv;
  auto cwd = run_cwd(figures_dir, script, a.cwd_mode);
  // Sandbox mode yields no folder from run_cwd, so the sandbox itself becomes the working folder.
  f.cwd = cwd ? *cwd : a.sandbox;
  f.env = a.env;
  f.project_root = figures_dir;
  f.passthrough_savefig = false;
  f.cwd_mode = a.cwd_mode;
  f.sandbox = a.sandbox;
  // Invalid rules are dropped here, so they do not reach the constructor, which would throw on
  // them.
  f.input_remap = clean_remap_rules(a.input_remap);
  f.run_config = a.run_config;
  f.write_roots = a.write_roots;
  f.ignored_paths = a.ignored_paths;
  // A list given by the caller settles the matter, even an empty one; the registry is asked only
  // when there is none.
  f.stem_aliases = a.stem_aliases ? aliases_of(*a.stem_aliases) : registry_aliases(figures_dir, script);
  if (a.write_roots) {
    // The lookup key is derived from the same write roots as the setup, so an entry made for other
    // roots has another key.
    f.script_source = shadowscript::lookup(figures_dir, script, write_roots_key(a.write_roots));
  }
  return ExecutionSetup(std::move(f));
}

namespace {

ExecutionSetup native_common(const std::string& raw_target, const NativeArgs& a, const std::string& owner) {
  SetupFields f;
  f.profile = PROFILE_NATIVE;
  f.interpreter = a.interpreter;
  f.target_kind = a.target_kind;
  if (a.target_kind == TARGET_MODULE) {
    // A module name is not a path, so it is neither made absolute nor related to the project root.
    f.target = raw_target;
  } else {
    // Both paths are compared as text after normalising, so links are not resolved, and a relative
    // one starts from this process's working folder.
    fs::path target = fs::absolute(raw_target).lexically_normal();
    fs::path root = fs::absolute(a.project_root).lexically_normal();
    // Paths on different drives have no relative form. lexically_relative would return an empty
    // path, so this case gets its own message first.
    if (target.root_name() != root.root_name())
      invalid("脚本与项目根不在同一个盘符上，算不出项目相对路径: " + q_(raw_target) + " / " +
              q_(a.project_root));
    f.target = target.lexically_relative(root).generic_string();
  }
  f.argv = a.argv;
  f.cwd = a.cwd;
  f.project_root = a.project_root;
  f.passthrough_savefig = true;
  f.raw_target = raw_target;
  f.owner = owner;
  f.ignored_paths = a.ignored_paths;
  // These values are taken from the arguments for a desktop launch only. For a terminal launch
  // they are ignored without an error.
  if (owner == OWNER_DESKTOP) {
    f.run_config = a.run_config;
    f.env = a.env;
    f.env_source = ENV_SOURCE_SIDECAR;
    f.stdin_mode = a.stdin_mode;
  }
  // As in safe_spec, a given list wins even when empty. Modules get no registry lookup, because
  // the registry is asked by script path.
  if (a.stem_aliases) f.stem_aliases = aliases_of(*a.stem_aliases);
  else if (a.target_kind == TARGET_SCRIPT) f.stem_aliases = registry_aliases(a.project_root, f.target);
  return ExecutionSetup(std::move(f));
}

}  // namespace

ExecutionSetup native_spec(const std::string& raw_target, const NativeArgs& args) {
  return native_common(raw_target, args, OWNER_TERMINAL);
}

// The caller must supply an absolute working folder and interpreter in args, or the constructor
// throws.
ExecutionSetup desktop_native_spec(const std::string& raw_target, const NativeArgs& args) {
  return native_common(raw_target, args, OWNER_DESKTOP);
}

// The full form, which spec_from_payload reads back. It holds argument tokens and environment
// values in plain text, so what is meant for display should start from stable_payload or
// launch_context.
Json to_payload(const ExecutionSetup& spec) {
  const SetupFields& f = spec.fields();
  Json p = Json::object();
  p["profile"] = f.profile;
  p["interpreter"] = f.interpreter;
  p["target_kind"] = f.target_kind;
  p["target"] = f.target;
  p["entry"] = f.entry ? Json(*f.entry) : Json(nullptr);
  p["argv"] = str_list(f.argv);
  p["cwd"] = f.cwd;
  if (f.env) {
    Json e = Json::object();
    for (const auto& [k, v] : *f.env) e[k] = v;
    p["env"] = e;
  } else {
    // Null stands for no environment changes and is kept apart from an empty object. Entry, write
    // roots and script source follow the same pattern.
    p["env"] = nullptr;
  }
  p["project_root"] = f.project_root;
  p["passthrough_savefig"] = f.passthrough_savefig;
  p["raw_target"] = f.raw_target;
  p["cwd_mode"] = f.cwd_mode;
  p["sandbox"] = f.sandbox;
  p["input_remap"] = f.input_remap;
  p["run_config"] = f.run_config;
  p["owner"] = f.owner;
  p["env_source"] = f.env_source;
  p["stdin"] = f.stdin_mode;
  p["write_roots"] = f.write_roots ? str_list(*f.write_roots) : Json(nullptr);
  p["script_source"] = f.script_source ? Json(*f.script_source) : Json(nullptr);
  p["ignored_paths"] = str_list(f.ignored_paths);
  p["stem_aliases"] = alias_list(f.stem_aliases);
  p["spec_version"] = SPEC_VERSION;
  return p;
}

namespace {
// Decides whether argument tokens may appear in the reduced forms. They may only when a terminal
// user typed them; for other setups a count and the configuration reference take their place.
bool tokens_public(const SetupFields& f) { return f.profile == PROFILE_NATIVE && f.owner == OWNER_TERMINAL; }
}  // namespace

// Leaves out interpreter, working folder, project root and sandbox, so the result does not vary
// with where things are installed. A safe run with three tokens shows an empty argv, an argv_count
// of 3 and its run_config.
Json stable_payload(const ExecutionSetup& spec) {
  const SetupFields& f = spec.fields();
  Json p = Json::object();
  p["profile"] = f.profile;
  p["target_kind"] = f.target_kind;
  p["target"] = f.target;
  p["entry"] = f.entry ? Json(*f.entry) : Json(nullptr);
  p["argv"] = tokens_public(f) ? str_list(f.argv) : Json::array();
  p["passthrough_savefig"] = f.passthrough_savefig;
  p["cwd_mode"] = f.cwd_mode;
  if (!f.argv.empty() && !tokens_public(f)) {
    p["argv_count"] = f.argv.size();
    p["run_config"] = f.run_config;
  }
  // Written only when it applies, like the aliases below, so setups without it keep the same set
  // of keys.
  if (f.owner == OWNER_DESKTOP) p["owner"] = f.owner;
  if (!f.stem_aliases.empty()) p["stem_aliases"] = alias_list(f.stem_aliases);
  p["spec_version"] = SPEC_VERSION;
  return p;
}

// Rebuilds a setup from its full payload. Absent fields become empty or default values, a wrong
// type throws with the field's name, and the constructor then applies all its rules, so stored
// data gets no easier treatment than new data.
ExecutionSetup spec_from_payload(const Json& data) {
  if (!data.is_object()) invalid("ExecutionSetup payload 必须是对象");
  if (data.contains("spec_version")) {
    const Json& v = data["spec_version"];
    // A payload without a version is accepted, but one that is present must be an integer and
    // match. The text 1 or the number 1.0 is refused.
    if (!(v.is_number_integer() && v.get<long long>() == SPEC_VERSION)) {
      std::string shown = v.is_string() ? v.get<std::string>() : core::dump_compact(v);
      invalid("不认识的 spec_version: " + q_(shown) + "（本实现说 v" + std::to_string(SPEC_VERSION) + "）");
    }
  }
  auto text = [&](const char* k) -> std::string {
    if (!data.contains(k) || data[k].is_null()) return "";
    if (!data[k].is_string()) invalid(std::string(k) + " 必须是字符串");
    return data[k].get<std::string>();
  };
  auto texts = [&](const Json& v, const char* k) {
    std::vector<std::string> out;
    if (!v.is_array()) invalid(std::string(k) + " 必须是列表");
    for (const auto& t : v) {
      if (!t.is_string()) invalid(std::string(k) + " 的每一项必须是字符串");
      out.push_back(t.get<std::string>());
    }
    return out;
  };
  SetupFields f;
  f.profile = text("profile");
  f.interpreter = text("interpreter");
  f.target_kind = text("target_kind");
  f.target = text("target");
  // An empty text is kept as a set entry, so the constructor refuses it, whereas null means that
  // there is none.
  if (data.contains("entry") && !data["entry"].is_null()) f.entry = text("entry");
  // A null argv is an error here, unlike null write_roots or ignored_paths, which count as absent.
  if (data.contains("argv")) f.argv = texts(data["argv"], "argv");
  f.cwd = text("cwd");
  if (data.contains("env") && !data["env"].is_null()) {
    if (!data["env"].is_object()) invalid("env 必须是对象或 null");
    Env e;
    for (const auto& [k, v] : data["env"].items()) {
      if (!v.is_string()) invalid("env 的值必须是字符串: " + q_(k));
      e[k] = v.get<std::string>();
    }
    f.env = e;
  }
  f.project_root = text("project_root");
  if (data.contains("passthrough_savefig")) {
    const Json& v = data["passthrough_savefig"];
    // Values that are not booleans are judged by emptiness or zero: 0, empty text, an empty list
    // and null are false. The text false is not empty and therefore counts as true.
    f.passthrough_savefig = v.is_boolean() ? v.get<bool>()
                            : v.is_number() ? v.get<double>() != 0
                            : v.is_string() ? !v.get<std::string>().empty()
                            : (v.is_array() || v.is_object()) ? !v.empty()
                                                              : false;
  }
  f.raw_target = text("raw_target");
  f.cwd_mode = text("cwd_mode");
  if (f.cwd_mode.empty()) f.cwd_mode = CWD_SANDBOX;
  f.sandbox = text("sandbox");
  // Rules that are no longer valid are dropped, so they do not make the whole payload unreadable.
  f.input_remap = clean_remap_rules(data.value("input_remap", Json::array()));
  f.run_config = text("run_config");
  f.owner = text("owner");
  f.env_source = text("env_source");
  f.stdin_mode = text("stdin");
  if (f.stdin_mode.empty()) f.stdin_mode = STDIN_INHERIT;
  if (data.contains("write_roots") && !data["write_roots"].is_null())
    f.write_roots = texts(data["write_roots"], "write_roots");
  std::string source = text("script_source");
  if (!source.empty()) f.script_source = source;
  if (data.contains("ignored_paths") && !data["ignored_paths"].is_null())
    f.ignored_paths = texts(data["ignored_paths"], "ignored_paths");
  f.stem_aliases = aliases_of(data.value("stem_aliases", Json::array()));
  return ExecutionSetup(std::move(f));
}

// Summarises a launch: where it runs, how far it may write and under which grant. Both origin and
// write mode follow from profile, owner and cwd_mode, so no input can make them disagree.
Json launch_context(const ExecutionSetup& spec, const std::optional<Json>& grant) {
  if (grant && !grant->is_object() && !grant->is_null()) invalid("grant 必须是对象或不给");
  const SetupFields& f = spec.fields();
  std::string origin, mode;
  if (f.profile == PROFILE_NATIVE) {
    origin = f.owner == OWNER_DESKTOP ? "desktop.cwd" : "invocation.cwd";
    mode = "unrestricted";
  } else if (f.cwd_mode == CWD_SANDBOX) {
    origin = "sandbox";
    mode = "sandboxed";
  } else {
    origin = f.cwd_mode == CWD_PROJECT ? "script.parent" : "project.root";
    mode = "project_dir";
  }
  Json c = Json::object();
  c["launch_context_version"] = LAUNCH_CONTEXT_VERSION;
  c["profile"] = f.profile;
  c["target_kind"] = f.target_kind;
  c["target"] = f.target;
  c["entry"] = f.entry ? Json(*f.entry) : Json(nullptr);
  c["argv"] = tokens_public(f) ? str_list(f.argv) : Json::array();
  c["cwd_mode"] = f.cwd_mode;
  c["cwd_origin"] = origin;
  c["write_mode"] = mode;
  c["passthrough_savefig"] = f.passthrough_savefig;
  // The key is present in every case, with null when no grant was given or the grant was null
  // itself.
  c["grant"] = grant && grant->is_object() ? *grant : Json(nullptr);
  if (!f.argv.empty() && !tokens_public(f)) {
    c["argv_count"] = f.argv.size();
    c["run_config"] = f.run_config;
  }
  if (f.owner == OWNER_DESKTOP) {
    c["owner"] = f.owner;
    c["env_source"] = f.env_source;
    Json keys = Json::array();
    // Only the names of the variables are recorded, not their values.
    if (f.env)
      for (const auto& [k, v] : *f.env) keys.push_back(k);  // std::map keeps them sorted
    c["env_keys"] = keys;
    c["stdin"] = f.stdin_mode;
  }
  return c;
}

// Builds the command line of the worker for a safe script. Optional settings add an option only
// when they are set.
std::vector<std::string> worker_argv(const ExecutionSetup& spec, const std::string& worker_py,
                                     const std::string& out_dir, const std::vector<std::string>& runtime_args) {
  const SetupFields& f = spec.fields();
  if (f.profile != PROFILE_SAFE || f.target_kind != TARGET_SCRIPT)
    invalid("worker_argv 只服务 safe profile 的脚本目标");
  std::vector<std::string> a = {f.interpreter};
  // Placed before the worker script, so the interpreter takes them as its own options and does not
  // pass them on to the worker.
  a.insert(a.end(), runtime_args.begin(), runtime_args.end());
  a.push_back(worker_py);
  a.insert(a.end(), {"--script", join_path(f.project_root, f.target)});
  a.insert(a.end(), {"--figures-dir", f.project_root});
  a.insert(a.end(), {"--out-dir", out_dir});
  a.insert(a.end(), {"--sandbox", f.sandbox.empty() ? f.cwd : f.sandbox});
  a.insert(a.end(), {"--entry", *f.entry});
  if (f.cwd_mode != CWD_SANDBOX) a.insert(a.end(), {"--cwd", f.cwd});
  if (!f.input_remap.empty()) a.insert(a.end(), {"--input-remap", core::dump_compact(f.input_remap)});
  // The tokens themselves are not put on the command line, only the reference to their
  // configuration. The constructor guarantees that it is not empty whenever argv has tokens.
  if (!f.argv.empty()) a.insert(a.end(), {"--run-config", f.run_config});
  if (f.script_source) a.insert(a.end(), {"--script-source", *f.script_source});
  // An empty list is still passed, as [], because it means something other than having no list.
  if (f.write_roots) a.insert(a.end(), {"--write-roots", core::dump_compact(str_list(*f.write_roots))});
  if (!f.ignored_paths.empty()) a.insert(a.end(), {"--ignore-paths", core::dump_compact(str_list(f.ignored_paths))});
  if (!f.stem_aliases.empty()) a.insert(a.end(), {"--stem-aliases", core::dump_compact(alias_list(f.stem_aliases))});
  return a;
}

std::vector<std::string> bridge_argv(const ExecutionSetup& spec, const BridgeArgs& b) {
  const SetupFields& f = spec.fields();
  if (f.profile != PROFILE_NATIVE) invalid("bridge_argv 只服务 native profile（safe 走 worker_argv）");
  std::vector<std::string> a = {f.interpreter, b.runner_py};
  // The target is passed as the caller wrote it, not in the normalised project-relative form.
  a.insert(a.end(), {"--target-kind", f.target_kind, "--target", f.raw_target, "--out-dir", b.out_dir,
                     "--preview-dpi", std::to_string(b.preview_dpi), "--project-root", f.project_root});
  // Port 0 means that there is no control channel, and then the host is left out as well.
  if (b.control_port != 0)
    a.insert(a.end(), {"--control-host", b.control_host.empty() ? "127.0.0.1" : b.control_host, "--control-port",
                       std::to_string(b.control_port)});
  if (!b.report.empty()) a.insert(a.end(), {"--report", b.report});
  if (!f.run_config.empty()) a.insert(a.end(), {"--run-config", f.run_config});
  if (f.stdin_mode == STDIN_BRIDGE) a.push_back("--input-bridge");
  if (f.owner == OWNER_DESKTOP) a.push_back("--observe-inputs");
  if (!f.ignored_paths.empty()) a.insert(a.end(), {"--ignore-paths", core::dump_compact(str_list(f.ignored_paths))});
  if (!f.stem_aliases.empty()) a.insert(a.end(), {"--stem-aliases", core::dump_compact(alias_list(f.stem_aliases))});
  // Ends the runner's own options. A user token such as --report after it belongs to the script
  // and is not read as an option of the runner. It is written even when there are no tokens.
  a.push_back("--");
  a.insert(a.end(), f.argv.begin(), f.argv.end());
  return a;
}

}  // namespace quorvel::execsetup
