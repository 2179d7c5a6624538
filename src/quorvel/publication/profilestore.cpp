/*
 * Reads and writes two JSON lists of user profiles, one per kind, and joins them with built-in
 * records computed on each call. Mutations follow one path: take StoreLock(true), call read_user,
 * build a changed copy of the record list, then pass it to write_user with the same UserFile,
 * whose state decides whether replacing the file is allowed. Plain reads take StoreLock(false), so
 * they share the process mutex but normally leave the lock file alone. Records have one shape,
 * made by record_fields; stored_entry trims it for disk and coerce rebuilds it on reading.
 * Incoming content passes through validate_data or clean_style before it is stored.
 */
#include "quorvel/publication/profilestore.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/publication/profiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>

namespace quorvel::profilestore {

namespace pr = quorvel::profiles;

namespace {

constexpr const char* LOGGER = "quorvel.profilestore";
// Handed to FileLock::acquire as the wait for the store's lock file.
constexpr auto STORE_LOCK_WAIT = std::chrono::seconds(10);

// ------------------------------------------------------------------ locks

// One re-entrant lock per process for every read-and-write step, and,
// while a step may write, the lock file of the store folder, so that the
// read-modify-write of two engine processes never interleaves.
std::recursive_mutex& store_mutex() {
  static std::recursive_mutex m;
  return m;
}
// Counts the nested cross-process StoreLocks in this process. The first takes the lock file and
// the last gives it up, so create_locked can hold one while read_user asks for another.
int g_file_lock_depth = 0;  // guarded by store_mutex()
// Engaged exactly while the depth above is greater than zero; guarded by the same mutex.
std::optional<core::FileLock> g_file_lock;

// Scope guard for one step on the store. With cross_process false it holds the process mutex
// alone; with true it also holds the lock file. Both kinds nest on one thread because the mutex is
// recursive and the file lock is counted.
class StoreLock {
 public:
  // The mutex is taken in the initializer list, before the depth is read. If acquire throws, the
  // depth has not been raised and the destructor does not run, while the guard_ member still
  // unlocks the mutex.
  explicit StoreLock(bool cross_process) : guard_(store_mutex()), cross_(cross_process) {
    if (!cross_) return;
    if (g_file_lock_depth == 0) {
      std::error_code ec;
      // The folder has to exist first, because the lock file lives inside it.
      core::makefolders::make(store_dir(), ec);
      g_file_lock.emplace(core::FileLock::acquire(store_dir() / ".store.lock", STORE_LOCK_WAIT));
    }
    ++g_file_lock_depth;
  }
  // This body runs before guard_ is destroyed, so the depth and the lock file are still changed
  // under the mutex.
  ~StoreLock() {
    if (cross_ && --g_file_lock_depth == 0) g_file_lock.reset();
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> guard_;
  bool cross_;
};

// Call with store_mutex() held, otherwise the depth may change during the read.
bool holds_file_lock() { return g_file_lock_depth > 0; }

// ---------------------------------------------------------------- helpers

[[noreturn]] void fail(const std::string& code, const std::string& message, int status = 400) {
  throw ProfileStoreError(code, message, status);
}

void check_kind(const std::string& kind) {
  if (kind != KIND_STYLE && kind != KIND_SPEC) fail("profile_bad_kind", "未知的 profile 类型: " + pr::py_literal(kind));
}

// Turns a JSON value into display text with Python's spelling for floats and booleans: null gives
// "", true gives "True", 3 gives "3". Arrays and objects become their JSON dump.
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return core::python_float_repr(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return core::dump_json(v);
}

bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Accepts 1 to 64 characters, the first a letter or digit: "style-1a" passes, while "", ".x" and
// "a/b" fail. Ids made by new_id fit this pattern, so coerce accepts them again on the next read.
bool valid_id(const std::string& id) {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return std::regex_match(id, re);
}

std::string cut(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

// The one place that lays out a full record. read_only simply mirrors built_in, and schema_version
// is the current PROFILE_SCHEMA whatever a stored entry said.
Json record_fields(const std::string& id, const std::string& kind, long long revision, const std::string& name,
                   const std::string& name_key, const std::string& version, long long created, long long updated,
                   bool built_in, bool is_default, const std::string& derived_from, const Json& warnings,
                   const Json& data) {
  Json r = Json::object();
  r["id"] = id;
  r["kind"] = kind;
  r["schema_version"] = PROFILE_SCHEMA;
  r["revision"] = revision;
  r["display_name"] = name;
  r["name_key"] = name_key;
  r["version"] = version;
  r["created_at"] = created;
  r["updated_at"] = updated;
  r["built_in"] = built_in;
  r["read_only"] = built_in;
  r["is_default"] = is_default;
  r["derived_from"] = derived_from;
  r["warnings"] = warnings;
  r["data"] = data;
  return r;
}

// Leaves out kind, name_key, built_in, read_only and is_default, since coerce sets them again from
// the file's kind and fixed values for user records. The input must come from record_fields, so
// that each key copied here exists.
Json stored_entry(const Json& r) {
  Json e = Json::object();
  for (const char* k : {"id", "schema_version", "revision", "display_name", "version", "created_at", "updated_at",
                        "derived_from", "warnings", "data"})
    e[k] = r[k];
  return e;
}

// Rebuilds a full record from a stored entry. Without a valid id and an object as data there is
// nothing to repair and the result is empty; any other missing or mistyped field gets a default
// instead.
std::optional<Json> coerce(const Json& e, const std::string& kind) {
  if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || !valid_id(e["id"].get<std::string>()) ||
      !e.contains("data") || !e["data"].is_object())
    return std::nullopt;
  const std::string id = e["id"].get<std::string>();
  const long long now = core::now_ms();
  const Json name = e.value("display_name", Json());
  // A blank or missing name falls back to the id, so a listed record has something to show.
  const std::string display = pr::is_nonblank(name) ? cut(core::trim(name.get<std::string>()), MAX_NAME_LEN) : id;
  const Json rev = e.value("revision", Json());
  // Revisions start at 1: a stored 7 stays 7, while 0, -2, "7" or no value reads as 1.
  const long long revision = is_int(rev) && rev.get<long long>() > 0 ? rev.get<long long>() : 1;
  // Both timestamps default to the same moment. An entry without updated_at therefore counts as
  // just changed and sorts near the top in list_profiles.
  auto ms = [&](const char* k) {
    const Json v = e.value(k, Json());
    return is_int(v) ? v.get<long long>() : now;
  };
  Json warnings = Json::array();
  if (e.contains("warnings") && e["warnings"].is_array())
    for (const Json& w : e["warnings"]) warnings.push_back(text_of(w));
  return record_fields(id, kind, revision, display, "", text_of(e.value("version", Json())), ms("created_at"),
                       ms("updated_at"), false, false, text_of(e.value("derived_from", Json())), warnings, e["data"]);
}

// ------------------------------------------------------- reading the file

// What the store file of a kind holds now, and whether it may be replaced.
struct UserFile {
  // Absent and Parsed allow a rewrite. BadSchema allows one after the file has been moved aside;
  // Unreadable, QuarantineFailed and Newer refuse it.
  enum class State { Absent, Parsed, Unreadable, QuarantineFailed, BadSchema, Newer };
  State state = State::Absent;
  // Filled by read_user in the Parsed state alone. An empty list by itself does not mean that the
  // file is empty, so check state before writing.
  std::vector<Json> records;
  std::string detail;  // why it cannot be read
};

std::string stem_of(const fs::path& p) { return p.stem().string(); }

// Moves a damaged file into the backup folder; false when it stays.
bool quarantine(const fs::path& file, const std::string& why) {
  std::error_code ec;
  core::makefolders::make(backup_dir(), ec);
  // The name is stem, reason and time in milliseconds, such as styles-malformed-<ms>.json. When
  // that exists, -1, -2 and so on are added, because a rename can replace an existing file on
  // POSIX systems.
  fs::path dest = backup_dir() / (stem_of(file) + "-" + why + "-" + std::to_string(core::now_ms()) +
                                  file.extension().string());
  for (int n = 1; fs::exists(dest, ec); ++n)
    dest = backup_dir() / (stem_of(file) + "-" + why + "-" + std::to_string(core::now_ms()) + "-" + std::to_string(n) +
                           file.extension().string());
  // The backup folder lies under the data folder like the sources, so a plain rename is used; on
  // an error the damaged file stays in place and the caller learns it from the false result.
  fs::rename(file, dest, ec);
  if (ec) {
    log::warning(LOGGER, "损坏的配置文件挪不走: %s", ec.message());
    return false;
  }
  log::warning(LOGGER, "损坏的配置文件已挪到 backup: %s", why);
  return true;
}

// Holds the replaceable reader that read_user calls. It returns a reference so that
// set_file_reader_for_testing can assign to it; access is under store_mutex().
std::function<std::string(const fs::path&)>& file_reader() {
  static std::function<std::string(const fs::path&)> reader = [](const fs::path& p) { return atomicio::read_file(p); };
  return reader;
}

// Reads one store file and sorts the outcome into a UserFile state, without throwing for read
// errors or bad content. The caller must hold a StoreLock, and a caller that means to write needs
// the cross-process kind from before this read until write_user is done.
UserFile read_user(const std::string& kind) {
  UserFile out;
  const fs::path path = store_path(kind);
  std::string raw;
  try {
    raw = file_reader()(path);
  } catch (const std::system_error& e) {
    // A missing file or folder is the normal first-run case and stays Absent. Any other read error
    // becomes Unreadable, because the records may still be on disk and must not be overwritten.
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) return out;
    out.state = UserFile::State::Unreadable;
    out.detail = e.code().message();
    return out;
  } catch (const std::exception& e) {
    out.state = UserFile::State::Unreadable;
    out.detail = e.what();
    return out;
  }
  std::optional<Json> doc;
  // Bytes that are not UTF-8 skip the parser and leave doc empty, so they count as unparsable too.
  if (core::is_valid_utf8(raw)) doc = core::try_parse_json(raw);
  const char* why = nullptr;
  if (!doc) why = "unparsable";
  else if (!doc->is_object() || !doc->contains("profiles") || !(*doc)["profiles"].is_array()) why = "malformed";
  if (why) {
    // Moving the file aside is a change of the store: it happens under the
    // store's lock file, after reading the bytes once more, so that a file
    // another process has just replaced is never the one moved.
    if (!holds_file_lock()) {
      StoreLock lock(true);
      // The second call finds the lock file held and goes on to the quarantine, so this recurses
      // at most once. If the new bytes turn out well formed, their records are returned as usual.
      return read_user(kind);
    }
    // After a successful move the path is free, so the state becomes Absent and a later write may
    // create a new file there.
    out.state = quarantine(path, why) ? UserFile::State::Absent : UserFile::State::QuarantineFailed;
    if (out.state == UserFile::State::QuarantineFailed) out.detail = why;
    return out;
  }
  // The file stays where it is on a mere read. It is moved only when write_user is about to
  // replace it.
  const Json schema = doc->value("schema", Json());
  if (!is_int(schema)) {
    out.state = UserFile::State::BadSchema;
    return out;
  }
  // With STORE_SCHEMA at 1, a file saying 2 is reported as Newer with no records, and one saying 1
  // is read below.
  if (schema.get<long long>() > STORE_SCHEMA) {
    out.state = UserFile::State::Newer;
    return out;
  }
  out.state = UserFile::State::Parsed;
  std::set<std::string> seen;
  for (const Json& e : (*doc)["profiles"]) {
    auto r = coerce(e, kind);
    if (!r) continue;
    const std::string id = (*r)["id"].get<std::string>();
    // On duplicate ids the first entry wins, so lookups by id in update_profile and delete_profile
    // meet one record.
    if (!seen.insert(id).second) continue;
    out.records.push_back(std::move(*r));
  }
  return out;
}

// The only path that writes a store file. The file is replaced only when
// it was absent or parsed; a file without a valid schema is moved aside
// first and replaced only when that worked.
void write_user(const std::string& kind, UserFile& file, const std::vector<Json>& records) {
  using S = UserFile::State;
  // The state comes from the read made under the same lock. The refusing cases throw before
  // anything on disk has changed.
  switch (file.state) {
    case S::Newer:
      fail("profile_store_unsupported_schema", "这份配置是更高版本的 Quorvel 写的，本版本只读不写", 409);
    case S::Unreadable:
    case S::QuarantineFailed:
      throw ProfileStoreError("profile_store_unavailable",
                              "配置文件现在读不出来，为免覆盖里面已有的配置，这次没有写入", 503);
    case S::BadSchema:
      if (!quarantine(store_path(kind), "badschema")) {
        file.state = S::QuarantineFailed;
        throw ProfileStoreError("profile_store_unavailable",
                                "配置文件现在读不出来，为免覆盖里面已有的配置，这次没有写入", 503);
      }
      // With the old file moved away, the state is corrected before the write, so it stays true
      // even if write_json throws.
      file.state = S::Absent;
      break;
    case S::Absent:
    case S::Parsed:
      break;
  }
  Json profiles = Json::array();
  // The list given here replaces the whole file, so callers pass the complete set of records and
  // not just the changed one.
  for (const auto& r : records) profiles.push_back(stored_entry(r));
  Json doc = Json::object();
  doc["schema"] = STORE_SCHEMA;
  doc["kind"] = kind;
  doc["profiles"] = profiles;
  std::error_code ec;
  core::makefolders::make(store_dir(), ec);
  atomicio::write_json(store_path(kind), doc, 1);
  // Updated after the write has returned; if it throws, the UserFile still describes what was read
  // before.
  file.state = S::Parsed;
  file.records = records;
}

// ------------------------------------------------------------- built-ins

double secondary_font_pt(const Json& p, double base) {
  auto num = [&](const char* k) {
    const Json v = p.value(k, Json());
    return pr::is_number(v) ? v.get<double>() : pr::FALLBACK_MIN_FONT_SIZE_PT;
  };
  const double larger = std::max(num("absolute_min_font_size_pt"), num("min_effective_font_size_pt"));
  // The tiny subtraction absorbs floating-point noise. A size already on the grid, such as 7 (14
  // steps), would otherwise jump to 7.5 if the division came out slightly above 14.
  const double size = std::ceil(larger / FONT_GRID_PT - 0.000000001) * FONT_GRID_PT;
  return std::min(size, base);
}

// Translates a rule profile into style data. Values that are missing or of the wrong type are left
// out and not guessed, so an empty object still gives a usable result with a white background and
// no font sizes.
Json style_data_from(const Json& p) {
  Json element = Json::object();
  std::optional<double> base;
  if (p.contains("default_font_size_pt") && pr::is_number(p["default_font_size_pt"]))
    base = p["default_font_size_pt"].get<double>();
  auto sub = [&](const char* k) { return p.contains(k) && p[k].is_object() ? p[k] : Json::object(); };
  const Json legend = sub("legend_policy"), axis = sub("axis_policy"), fonts = sub("font_family");
  if (base) {
    const double second = secondary_font_pt(p, *base);
    for (const char* role : {"text", "title", "axis_label"}) element[role]["fontsize"] = *base;
    element["ticks"]["fontsize"] = second;
    // Starts from the secondary size, then applies the legend minimum and after it the maximum, so
    // the maximum wins if they conflict. From 6.5, a minimum of 7 gives 7; a maximum of 6 would
    // bring it down to 6.
    double lf = second;
    if (legend.contains("min_font_size_pt") && pr::is_number(legend["min_font_size_pt"]))
      lf = std::max(lf, legend["min_font_size_pt"].get<double>());
    if (legend.contains("max_font_size_pt") && pr::is_number(legend["max_font_size_pt"]))
      lf = std::min(lf, legend["max_font_size_pt"].get<double>());
    element["legend"]["fontsize"] = lf;
  }
  if (fonts.contains("latin") && fonts["latin"].is_string() && !fonts["latin"].get<std::string>().empty())
    for (const char* role : {"text", "title", "axis_label", "ticks", "legend_text"})
      element[role]["fontfamily"] = fonts["latin"];
  const Json weights = sub("text_weight_policy");
  for (const char* role : {"title", "axis_label"})
    if (weights.contains(role) && (weights[role] == "normal" || weights[role] == "bold"))
      element[role]["weight"] = weights[role];
  // The first number of the array is used as the line width; the rest are ignored.
  if (axis.contains("frame_linewidth_pt") && axis["frame_linewidth_pt"].is_array() &&
      !axis["frame_linewidth_pt"].empty() && pr::is_number(axis["frame_linewidth_pt"][0]))
    element["axes"]["spine_linewidth"] = axis["frame_linewidth_pt"][0].get<double>();
  if (axis.contains("tick_direction") &&
      (axis["tick_direction"] == "in" || axis["tick_direction"] == "out" || axis["tick_direction"] == "inout"))
    element["ticks"]["direction"] = axis["tick_direction"];
  // An explicit false alone is carried over. A missing value or true leaves frameon unset.
  if (legend.contains("frame") && legend["frame"] == Json(false)) element["legend"]["frameon"] = false;
  Json data = Json::object();
  data["element"] = element;
  data["palette"] = Json::array();
  data["annotation"] = base ? Json{{"sizePt", *base}} : Json::object();
  data["background"] = "#ffffff";
  data["derived_from_spec"] = p.contains("profile_id") && p["profile_id"].is_string() ? p["profile_id"] : Json("");
  data["pt_basis"] = "page";
  return data;
}

Json builtin_style_record() {
  Json p = Json::object();
  try {
    // If the rule profile cannot be loaded, p stays empty and the built-in style is still
    // returned, with an empty version and without the values taken from a rule profile.
    p = pr::load();
  } catch (const pr::ProfileError&) {
  }
  // Built-in records are not stored, so both timestamps are the time of this call and change from
  // one listing to the next.
  const long long now = core::now_ms();
  return record_fields(BUILTIN_STYLE_ID, KIND_STYLE, 1, "默认样式", "builtin.style.default",
                       text_of(p.value("version", Json())), now, now, true, true, "", Json::array(),
                       style_data_from(p));
}

Json builtin_spec_records() {
  Json out = Json::array();
  Json list;
  std::string def;
  try {
    list = pr::list_profiles();
    def = pr::default_profile_id();
  } catch (const pr::ProfileError&) {
    // When the list or the default id cannot be had, the built-in part is empty and the user's own
    // records can still be listed.
    return out;
  }
  const long long now = core::now_ms();
  for (const Json& s : list) {
    const std::string id = s["profile_id"].get<std::string>();
    Json data;
    try {
      data = pr::load(id);
    } catch (const pr::ProfileError&) {
      // One profile that fails to load is left out without hiding the others.
      continue;
    }
    const Json label = data.value("label", Json());
    const std::string name = pr::is_nonblank(label) ? label.get<std::string>() : id;
    out.push_back(record_fields(id, KIND_SPEC, 1, name, "builtin.spec." + id, text_of(s["version"]), now, now, true,
                                id == def, "", Json::array(), data));
  }
  return out;
}

// --------------------------------------------------------- data checking

const char* const STYLE_KEYS[] = {"element", "palette", "annotation", "subLabel", "page",
                                  "background", "derived_from_spec", "pt_basis", "extra"};

// Reduces style data to the known keys with expected types. A non-object element is the one input
// that throws; other known keys with a wrong type are dropped, and unknown keys are kept under
// extra.
Json clean_style(const Json& data) {
  Json out = Json::object();
  if (data.contains("element") && !data["element"].is_object())
    fail("profile_bad_style", "样式的 element 必须是对象");
  Json element = Json::object();
  if (data.contains("element"))
    for (auto it = data["element"].begin(); it != data["element"].end(); ++it)
      if (it.value().is_object()) element[it.key()] = it.value();
  out["element"] = element;
  Json palette = Json::array();
  // Palette entries are turned into text, and those after the first 32 are dropped.
  if (data.contains("palette") && data["palette"].is_array())
    for (size_t i = 0; i < data["palette"].size() && i < 32; ++i) palette.push_back(text_of(data["palette"][i]));
  out["palette"] = palette;
  for (const char* k : {"annotation", "subLabel", "page"})
    if (data.contains(k) && data[k].is_object()) out[k] = data[k];
  if (data.contains("background") && pr::is_nonblank(data["background"]))
    out["background"] = cut(core::trim(data["background"].get<std::string>()), 32);
  if (data.contains("derived_from_spec") && data["derived_from_spec"].is_string())
    out["derived_from_spec"] = cut(data["derived_from_spec"].get<std::string>(), 64);
  if (data.contains("pt_basis") && data["pt_basis"] == "page") out["pt_basis"] = "page";
  // Existing extra fields are taken first, then unknown top-level keys are added, replacing one of
  // the same name. As extra is itself a known key, cleaning already cleaned data does not nest it
  // again.
  Json extra = data.contains("extra") && data["extra"].is_object() ? data["extra"] : Json::object();
  for (auto it = data.begin(); it != data.end(); ++it)
    if (!pr::member_of(STYLE_KEYS, it.key())) extra[it.key()] = it.value();
  if (!extra.empty()) out["extra"] = extra;
  return out;
}

// Lists the fields that clean_style set aside: extra {"b": 1, "a": 2} gives unmapped_field:a, then
// unmapped_field:b. Sorting keeps the result independent of key order.
Json warnings_of(const Json& data) {
  std::vector<std::string> keys;
  if (data.is_object() && data.contains("extra") && data["extra"].is_object())
    for (auto it = data["extra"].begin(); it != data["extra"].end(); ++it) keys.push_back("unmapped_field:" + it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::array();
  for (auto& k : keys) out.push_back(k);
  return out;
}

// Checks content for a record whose id is already decided. Null counts as an empty object, and a
// rule profile that is refused becomes profile_bad_spec with the validator's message.
Json validate_data(const std::string& kind, const Json& data, const std::string& id) {
  if (!data.is_null() && !data.is_object()) fail("profile_bad_data", "配置内容必须是对象");
  const Json obj = data.is_object() ? data : Json::object();
  if (kind == KIND_SPEC) {
    Json copy = obj;
    // Stamps the record's own id over whatever the data carried, so a copied or imported rule
    // profile does not keep the id of its source.
    copy["profile_id"] = id;
    try {
      return pr::validate_spec(copy, id);
    } catch (const pr::ProfileError& e) {
      fail("profile_bad_spec", e.message());
    }
  }
  return clean_style(obj);
}

// Trims and shortens the wish, then tries suffixes from 2 upward: with "A" and "A (2)" taken, "A"
// becomes "A (3)". The taken set is finite, so the loop ends.
std::string unique_name(const std::string& wanted, const std::set<std::string>& taken) {
  std::string base = cut(core::trim(wanted), MAX_NAME_LEN);
  if (base.empty()) base = "未命名";
  if (!taken.count(base)) return base;
  for (int n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!taken.count(candidate)) return candidate;
  }
}

// except_id leaves out the record being renamed. Without it, saving "A" under its unchanged name
// would turn it into "A (2)".
std::set<std::string> taken_names(const Json& built, const std::vector<Json>& users, const std::string& except_id = "") {
  std::set<std::string> names;
  for (const Json& r : built) names.insert(r["display_name"].get<std::string>());
  for (const Json& r : users)
    if (r["id"] != except_id) names.insert(r["display_name"].get<std::string>());
  return names;
}

// Builds kind plus the current time in hexadecimal milliseconds. At time 255 that is style-ff, and
// a second id in the same millisecond becomes style-ff-1.
std::string new_id(const std::string& kind, const Json& built, const std::vector<Json>& users) {
  std::set<std::string> taken;
  for (const Json& r : built) taken.insert(r["id"].get<std::string>());
  for (const Json& r : users) taken.insert(r["id"].get<std::string>());
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(core::now_ms()));
  const std::string base = kind + "-" + hex;
  if (!taken.count(base)) return base;
  for (int n = 1;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
}

Json not_found(const std::string& pid) { fail("profile_not_found", "没有这条配置: " + pid, 404); }

bool is_builtin_id(const Json& built, const std::string& pid) {
  for (const Json& r : built)
    if (r["id"] == pid) return true;
  return false;
}

// Shared end of creating, duplicating and importing. The count, the name and the id are all
// checked against one read under the lock file, so two processes cannot pick the same id from
// stale lists.
Json create_locked(const std::string& kind, const Json& data, const std::string& display_name,
                   const std::string& derived_from) {
  StoreLock lock(true);
  UserFile file = read_user(kind);
  // States other than Parsed have no records and pass this test; write_user is what turns down a
  // file that must not be replaced.
  if (static_cast<int>(file.records.size()) >= MAX_USER_PROFILES)
    fail("profile_limit_reached", "自定义配置最多 200 条", 409);
  const Json built = builtins(kind);
  // The id comes before validation because validate_data writes it into rule profiles.
  const std::string id = new_id(kind, built, file.records);
  Json clean = validate_data(kind, data, id);
  const long long now = core::now_ms();
  Json record = record_fields(id, kind, 1, unique_name(display_name, taken_names(built, file.records)), "", "", now, now,
                              false, false, derived_from, warnings_of(clean), clean);
  std::vector<Json> records = file.records;
  records.push_back(record);
  write_user(kind, file, records);
  return record;
}

}  // namespace

void set_file_reader_for_testing(std::function<std::string(const fs::path&)> reader) {
  std::lock_guard<std::recursive_mutex> g(store_mutex());
  file_reader() = reader ? std::move(reader) : [](const fs::path& p) { return atomicio::read_file(p); };
}

// The message reads current before it is moved into current_, because a base class is initialized
// before the members.
RevisionConflict::RevisionConflict(Json current)
    : ProfileStoreError("profile_revision_conflict",
                        "这条配置已被改过（磁盘上是第 " + text_of(current.value("revision", Json())) + " 版）", 409),
      current_(std::move(current)) {}

fs::path store_dir() { return config::data_path({"profiles"}); }
fs::path store_path(const std::string& kind) {
  // The check comes first, so the choice below can treat anything but style as spec.
  check_kind(kind);
  return store_dir() / (kind == KIND_STYLE ? "styles.json" : "specs.json");
}
fs::path backup_dir() { return store_dir() / "backup"; }
fs::path legacy_styles_path() { return config::data_path({"layouts", "_styles.json"}); }

Json builtins(const std::string& kind) {
  check_kind(kind);
  if (kind == KIND_STYLE) return Json::array({builtin_style_record()});
  return builtin_spec_records();
}

Json list_profiles(const std::string& kind) {
  check_kind(kind);
  // Reading needs the process mutex alone; read_user takes the lock file itself if it finds a
  // damaged file to move. A file that cannot be read leaves just the built-ins in the answer,
  // without an error.
  StoreLock lock(false);
  Json out = builtins(kind);
  std::vector<Json> users = read_user(kind).records;
  // A stable sort keeps the file's order for records with equal timestamps.
  std::stable_sort(users.begin(), users.end(), [](const Json& a, const Json& b) {
    return a["updated_at"].get<long long>() > b["updated_at"].get<long long>();
  });
  for (auto& r : users) out.push_back(std::move(r));
  return out;
}

std::optional<Json> get_profile(const std::string& kind, const std::string& pid) {
  // Built-ins come first in the list, so a built-in record is found before a user record with the
  // same id.
  for (const Json& r : list_profiles(kind))
    if (r["id"] == pid) return r;
  return std::nullopt;
}

Json require_profile(const std::string& kind, const std::string& pid) {
  auto r = get_profile(kind, pid);
  if (!r) not_found(pid);
  return *r;
}

Json create_profile(const std::string& kind, const Json& data, const std::string& display_name,
                    const std::string& derived_from) {
  check_kind(kind);
  return create_locked(kind, data, display_name, derived_from);
}

Json duplicate_profile(const std::string& kind, const std::string& pid,
                       const std::optional<std::string>& display_name) {
  check_kind(kind);
  // The source is read and its lock released before create_locked takes its own; the copy holds
  // the content as read here.
  const Json source = require_profile(kind, pid);
  // The name still passes through unique_name, so copying the same record twice gives a second
  // name ending in " (2)".
  const std::string name = display_name ? *display_name : source["display_name"].get<std::string>() + " 副本";
  return create_locked(kind, source["data"], name, source["id"].get<std::string>());
}

// Reads, compares the revision and writes under one lock, so no other writer gets in between.
// Changes go to copies, and a failed check leaves the stored record as it was.
Json update_profile(const std::string& kind, const std::string& pid, const Json& patch,
                    std::optional<long long> expected_revision) {
  check_kind(kind);
  StoreLock lock(true);
  UserFile file = read_user(kind);
  auto it = std::find_if(file.records.begin(), file.records.end(), [&](const Json& r) { return r["id"] == pid; });
  if (it == file.records.end()) {
    if (is_builtin_id(builtins(kind), pid)) fail("profile_read_only", "内置配置不能直接改，请先复制一份", 409);
    not_found(pid);
  }
  Json record = *it;
  // Tested before the patch is looked at. If two callers hold revision 3, the first save makes it
  // 4, and the second gets RevisionConflict carrying the record at 4.
  if (expected_revision && *expected_revision != record["revision"].get<long long>()) throw RevisionConflict(record);
  if (patch.is_object() && patch.contains("display_name")) {
    if (!pr::is_nonblank(patch["display_name"])) fail("name_missing", "名称不能为空");
    record["display_name"] =
        unique_name(patch["display_name"].get<std::string>(), taken_names(builtins(kind), file.records, pid));
  }
  if (patch.is_object() && patch.contains("data")) {
    record["data"] = validate_data(kind, patch["data"], pid);
    record["warnings"] = warnings_of(record["data"]);
  }
  // Goes up by one on each save, even when the patch holds neither known field.
  record["revision"] = record["revision"].get<long long>() + 1;
  record["updated_at"] = core::now_ms();
  std::vector<Json> records = file.records;
  // records is a copy of file.records, so the position found there is valid here and the record
  // keeps its place in the file.
  records[static_cast<size_t>(it - file.records.begin())] = record;
  write_user(kind, file, records);
  return record;
}

// Collects the records to keep and writes them back. Built-in ids are looked up after the user's
// list has no match, to tell a read-only record from an unknown one.
void delete_profile(const std::string& kind, const std::string& pid) {
  check_kind(kind);
  StoreLock lock(true);
  UserFile file = read_user(kind);
  std::vector<Json> records;
  bool found = false;
  for (const Json& r : file.records) {
    if (r["id"] == pid) found = true;
    else records.push_back(r);
  }
  if (!found) {
    if (is_builtin_id(builtins(kind), pid)) fail("profile_read_only", "内置配置不能删除", 409);
    not_found(pid);
  }
  write_user(kind, file, records);
}

// Puts back the data of the built-in record this one came from; its name and id stay. The search
// covers built-ins alone, so a copy of a user's copy ends in profile_no_origin.
Json reset_profile(const std::string& kind, const std::string& pid) {
  check_kind(kind);
  const Json record = require_profile(kind, pid);
  if (record["built_in"] == true) fail("profile_read_only", "内置配置本来就是默认值", 409);
  std::string origin = record["derived_from"].get<std::string>();
  // Records with no source, such as imported ones, go back to the default built-in of their kind.
  if (origin.empty()) origin = kind == KIND_SPEC ? pr::default_profile_id() : BUILTIN_STYLE_ID;
  std::optional<Json> source;
  for (const Json& b : builtins(kind))
    if (b["id"] == origin) source = b;
  if (!source) fail("profile_no_origin", "这条配置不是从内置复制来的，没有可恢复的默认值");
  // No lock is held between the read above and this call. Passing the revision makes a change in
  // that gap fail as a conflict instead of being overwritten.
  return update_profile(kind, pid, Json{{"data", (*source)["data"]}}, record["revision"].get<long long>());
}

// Leaves out id, revision and derived_from, since import_profile creates a fresh record with its
// own id at revision 1.
Json export_profile(const std::string& kind, const std::string& pid) {
  check_kind(kind);
  const Json r = require_profile(kind, pid);
  Json env = Json::object();
  env["format"] = EXPORT_FORMAT;
  env["schema"] = PROFILE_SCHEMA;
  env["kind"] = kind;
  env["display_name"] = r["display_name"];
  env["version"] = r["version"];
  env["exported_at"] = core::now_ms();
  env["data"] = r["data"];
  return env;
}

Json import_profile(std::string_view raw, const std::optional<std::string>& kind) {
  if (kind) check_kind(*kind);
  // The byte limit is tested before any parsing, so an oversized input costs no parse.
  if (raw.size() > MAX_IMPORT_BYTES) fail("profile_too_large", "导入文件过大");
  Json payload;
  try {
    if (!core::is_valid_utf8(raw)) throw core::JsonParseError("not UTF-8 text");
    payload = core::parse_json(raw);
  } catch (const std::exception& e) {  // refused text, or a number out of range
    fail("profile_bad_json", std::string("不是合法的 JSON: ") + e.what());
  }
  return import_profile(payload, kind);
}

Json import_profile(const Json& payload, const std::optional<std::string>& kind) {
  if (kind) check_kind(*kind);
  if (!payload.is_object()) fail("profile_bad_payload", "导入内容必须是对象");
  if (payload.value("format", Json()) != EXPORT_FORMAT) fail("profile_bad_format", "这不是 Quorvel 导出的配置文件");
  const Json schema = payload.value("schema", Json());
  // With PROFILE_SCHEMA at 1, an envelope saying 2 is refused, and so is one with no integer
  // schema.
  if (!is_int(schema) || schema.get<long long>() > PROFILE_SCHEMA)
    fail("profile_bad_schema", "这份配置来自更新的版本，当前版本读不了");
  const Json k = payload.value("kind", Json());
  if (!(k == KIND_STYLE || k == KIND_SPEC) || (kind && k != *kind)) fail("profile_bad_kind", "配置类型对不上");
  const Json name = payload.value("display_name", Json());
  if (!pr::is_nonblank(name)) fail("name_missing", "配置缺少名称");
  Json data = payload.value("data", Json());
  // Empty content is accepted as an empty object. A non-empty value that is not an object goes on
  // to validate_data and fails there as profile_bad_data.
  if (!core::truthy(data)) data = Json::object();
  return create_locked(k.get<std::string>(), data, name.get<std::string>(), "");
}

// Converts the older list in a fixed order: save a backup, write the new records, then remove the
// source. An error before the last step leaves the source in place.
Json migrate_legacy_styles() {
  Json report{{"migrated", 0}, {"skipped", 0}, {"warnings", Json::array()}, {"backup", ""}};
  // The first look needs the process mutex alone, so calls with nothing to migrate do not touch
  // the lock file.
  StoreLock lock(false);
  const fs::path legacy = legacy_styles_path();
  auto raw = atomicio::try_read_file(legacy);
  if (!raw) return report;
  StoreLock writing(true);
  raw = atomicio::try_read_file(legacy);  // another process may have moved it meanwhile
  if (!raw) return report;
  // Ends the run for a file that cannot be understood: adds the warning, moves the file to the
  // backup folder and returns the report with both counts at zero.
  auto move_aside = [&](const char* warning, const char* why) {
    report["warnings"].push_back(warning);
    quarantine(legacy, why);
    return report;
  };
  std::optional<Json> doc;
  if (core::is_valid_utf8(*raw)) doc = core::try_parse_json(*raw);
  if (!doc) return move_aside("legacy_unparsable", "legacy-unparsable");
  if (!doc->is_object() || !doc->contains("styles") || !(*doc)["styles"].is_array())
    return move_aside("legacy_malformed", "legacy-malformed");
  const fs::path backup = backup_dir() / ("legacy-styles-" + std::to_string(core::now_ms()) + ".json");
  try {
    atomicio::write_bytes(backup, *raw);
  } catch (const atomicio::AtomicWriteError& e) {
    report["warnings"].push_back("backup_failed:" + e.code());
    // Without a backup nothing has been changed yet, and the older list stays for a later call.
    return report;
  }
  report["backup"] = backup.string();
  UserFile file = read_user(KIND_STYLE);
  const Json built = builtins(KIND_STYLE);
  std::set<std::string> ids, names = taken_names(built, file.records);
  for (const Json& r : built) ids.insert(r["id"].get<std::string>());
  for (const Json& r : file.records) ids.insert(r["id"].get<std::string>());
  std::vector<Json> records = file.records;
  int migrated = 0, skipped = 0;
  for (const Json& entry : (*doc)["styles"]) {
    if (!entry.is_object()) {
      ++skipped;
      continue;
    }
    if (!entry.contains("name") || !pr::is_nonblank(entry["name"])) {
      ++skipped;
      report["warnings"].push_back("legacy_unnamed");
      continue;
    }
    Json data = entry;
    // id and name are handled separately below; left in data, clean_style would put them under
    // extra and cause warnings.
    data.erase("id");
    data.erase("name");
    Json clean;
    try {
      clean = clean_style(data);
    } catch (const ProfileStoreError&) {
      // Reached when element is present but not an object; that entry is skipped and the rest go
      // on.
      ++skipped;
      continue;
    }
    const Json warnings = warnings_of(clean);
    for (const Json& w : warnings) report["warnings"].push_back(w);
    std::string id;
    // A valid id that is still free is kept. Otherwise new_id makes one.
    if (entry.contains("id") && entry["id"].is_string() && valid_id(entry["id"].get<std::string>()) &&
        !ids.count(entry["id"].get<std::string>()))
      id = entry["id"].get<std::string>();
    else {
      std::vector<Json> taken_records = records;
      // new_id reads nothing but the id of each record, so bare objects are enough to mark ids as
      // taken, including the built-in ones.
      for (const auto& t : ids) taken_records.push_back(Json{{"id", t}});
      id = new_id(KIND_STYLE, Json::array(), taken_records);
    }
    const std::string name = unique_name(entry["name"].get<std::string>(), names);
    const long long now = core::now_ms();
    records.push_back(record_fields(id, KIND_STYLE, 1, name, "", "", now, now, false, false, "", warnings, clean));
    // Ids and names are added as they are used, so two older entries both named "A" become "A" and
    // "A (2)".
    ids.insert(id);
    names.insert(name);
    ++migrated;
  }
  // Must come before the removal: if it throws, the older list is still on disk.
  write_user(KIND_STYLE, file, records);
  std::error_code ec;
  fs::remove(legacy, ec);
  if (ec) report["warnings"].push_back("legacy_not_removed:" + ec.message());
  report["migrated"] = migrated;
  report["skipped"] = skipped;
  return report;
}

Json resolve_spec(const std::string& profile_id, const Json& journal) {
  const std::string id = profile_id.empty() ? pr::default_profile_id() : profile_id;
  std::vector<std::string> ids;
  try {
    // If the built-in ids cannot be listed, ids stays empty and the lookup continues with the
    // user's records.
    ids = pr::all_profile_ids();
  } catch (const pr::ProfileError&) {
  }
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
    try {
      // Built-in ids are tried first, and the override is applied by load itself; a refusal is
      // reported as profile_bad_journal.
      return pr::load(id, journal);
    } catch (const pr::ProfileError& e) {
      fail("profile_bad_journal", e.message());
    }
  }
  std::optional<Json> record;
  {
    // The lock covers just the read. The record is copied out, and validation and merging run
    // after it is released.
    StoreLock lock(false);
    for (const Json& r : read_user(KIND_SPEC).records)
      if (r["id"] == id) record = r;
  }
  if (!record) fail("profile_not_found", "没有这个出版规范: " + id, 404);
  // Validated again on use, because coerce checks no more of the stored data than that it is an
  // object.
  Json spec = pr::validate_spec((*record)["data"], id);
  if (!core::truthy(journal)) return spec;
  if (!journal.is_object()) fail("profile_bad_journal", "journal 覆盖必须是对象");
  Json merged = pr::merge_journal(spec, journal);
  // Set after the merge, so an override cannot change the identity or version of the result.
  merged["profile_id"] = id;
  merged["version"] = spec.contains("version") ? spec["version"] : Json("");
  merged["derived_from"] = id;
  merged["journal"] = journal;
  // The override can bring in values that break the rules even when the stored profile was valid,
  // so the merged form is checked too.
  return pr::validate_spec(merged, id);
}

}  // namespace quorvel::profilestore
