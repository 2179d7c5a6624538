/*
 * Stores each hand-off as a JSON file named after its id in one owner-only folder. create writes a
 * pending record, peek and sanitized read it while it is live, and mark_consumed or cancel
 * replaces it with a tombstone that has no token. prune_stale deletes whatever has expired,
 * tombstones included. The files carry the state between calls; the only state in memory is the
 * set of ids that an ApprovalClaim currently holds.
 */
#include "quorvel/native/nativehandoff.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/native/runcodes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

namespace quorvel::nativehandoff {

using runcodes::RunError;

// The metadata keys that sanitized hands out. A key that create adds stays hidden until it is
// listed here, and a listed key that a record lacks comes out as null.
const std::vector<std::string> METADATA_KEYS = {"project_root",   "interpreter",         "cwd",
                                                "target_kind",    "target_display",      "arg_count",
                                                "command_fingerprint", "permission_key", "python_version"};

namespace {

double clock_of(std::optional<double> now) { return now ? *now : core::now_seconds(); }

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? fs::absolute(p, ec).lexically_normal() : r;
}

// The file of an id, refused unless the id is well formed and the file,
// links followed, lies directly in the folder.
fs::path path_of(const std::string& id) {
  if (!valid_id(id)) throw RunError(runcodes::NATIVE_HANDOFF_INVALID);
  const fs::path dir = native_dir();
  const fs::path path = dir / (id + ".json");
  // A well-formed id has no separators, but its file could still be a link; resolving both sides
  // catches one that leads out of the folder.
  if (resolved(path).parent_path() != resolved(dir)) throw RunError(runcodes::NATIVE_HANDOFF_INVALID);
  return path;
}

[[noreturn]] void refuse_folder(const fs::path& dir, const char* why) {
  throw std::system_error(EPERM, std::generic_category(),
                          "credential folder " + dir.string() + " " + why + "; nothing was written");
}

// Makes the folder owner-only and checks that it is: a real folder (not a
// link) of this user with no rights for anyone else. A folder that others
// can write into could be made to take the token or to truncate a file.
void private_folder(const fs::path& dir) {
  config::ensure_private_data_dir();
  std::error_code ec;
  core::makefolders::make(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
  struct stat st;
  // lstat does not follow links, so a link to a folder fails the S_ISDIR check below.
  if (::lstat(dir.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot inspect " + dir.string());
  if (!S_ISDIR(st.st_mode)) refuse_folder(dir, "is not a folder");
  if (st.st_uid != ::getuid()) refuse_folder(dir, "belongs to another user");
  // 0755 & 077 is 055, so such a folder is narrowed to 0700. The mode is then read again, because
  // on some file systems chmod can succeed without taking effect.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) refuse_folder(dir, "cannot be made owner-only");
  if (::lstat(dir.c_str(), &st) != 0 || (st.st_mode & 077) != 0) refuse_folder(dir, "is open to other users");
}

std::string record_text(const Json& record) {
  core::DumpOptions opts;
  opts.sort_keys = true;
  return core::dump_json(record, opts);
}

// The folder is checked before every write, tombstones included, and not just when it is first
// made.
void write_record(const fs::path& path, const Json& record) {
  private_folder(path.parent_path());
  atomicio::replace_private_file(path, record_text(record), 0600);
}

// The parsed record of an id: native_handoff_invalid when it is missing,
// unreadable, not JSON, not an object, of another schema or another id.
Json load(const std::string& id, const fs::path& path) {
  auto text = atomicio::try_read_file(path);
  if (!text || !core::is_valid_utf8(*text)) throw RunError(runcodes::NATIVE_HANDOFF_INVALID);
  auto j = core::try_parse_json(*text);
  if (!j || !j->is_object()) throw RunError(runcodes::NATIVE_HANDOFF_INVALID);
  const Json& schema = j->value("schema", Json());
  // The schema must be a whole number, and the id inside must match the one asked for, so a record
  // copied to another id's file is refused.
  if (!(schema.is_number_integer() || schema.is_number_unsigned()) || schema.get<long long>() != SCHEMA ||
      j->value("native_id", Json()) != Json(id))
    throw RunError(runcodes::NATIVE_HANDOFF_INVALID);
  return *j;
}

double number_or_zero(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return 0;
  const Json& v = obj[key];
  if (v.is_number() && !v.is_boolean()) return v.get<double>();
  return 0;
}

// The state is tested before the expiry, so a consumed record past its time still reports
// consumed. A missing expires_at reads as 0 and counts as expired; at exactly expires_at a pending
// record is still live.
void check_live(const Json& record, double now) {
  const Json state = record.value("state", Json());
  if (state == Json(STATE_CONSUMED)) throw RunError(runcodes::NATIVE_HANDOFF_CONSUMED);
  if (state == Json(STATE_CANCELLED)) throw RunError(runcodes::NATIVE_ATTACH_CANCELLED);
  if (state != Json(STATE_PENDING)) throw RunError(runcodes::NATIVE_HANDOFF_INVALID);
  if (now > number_or_zero(record, "expires_at")) throw RunError(runcodes::NATIVE_HANDOFF_EXPIRED);
}

// Writes a record without token, relay address or metadata, so the id keeps being refused with the
// right reason. The original expiry is kept, so prune_stale can remove the tombstone when the
// record itself would have gone; an unreadable record gets now plus TTL_SECONDS.
void tombstone(const std::string& id, const fs::path& path, const char* state, double now) {
  double expires = 0;
  try {
    expires = number_or_zero(load(id, path), "expires_at");
  } catch (const RunError&) {
  }
  if (expires == 0) expires = now + TTL_SECONDS;
  Json t = Json::object();
  t["schema"] = SCHEMA;
  t["native_id"] = id;
  t["state"] = state;
  t["created_at"] = now;
  t["expires_at"] = expires;
  write_record(path, t);
}

}  // namespace

fs::path native_dir() { return config::data_path({"session", "native"}); }

std::string new_id() { return core::random_hex(16); }

// discard relies on this check alone to stay in the folder: an id can hold neither a slash nor a
// dot.
bool valid_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A malformed id is refused before anything is written. The clock is read once for the record, so
// expires_at lies ttl after created_at.
std::pair<std::string, fs::path> create(const CreateArgs& a) {
  const std::string id = a.native_id.empty() ? new_id() : a.native_id;
  const fs::path path = path_of(id);
  private_folder(native_dir());
  prune_stale();
  const double created = clock_of(a.now);
  Json meta = Json::object();
  meta["project_root"] = a.project_root;
  meta["interpreter"] = a.interpreter;
  meta["cwd"] = a.cwd;
  meta["target_kind"] = a.target_kind;
  meta["target_display"] = a.target_display;
  meta["arg_count"] = a.arg_count;
  meta["command_fingerprint"] = a.command_fingerprint;
  meta["permission_key"] = a.permission_key;
  meta["python_version"] = a.python_version;
  Json r = Json::object();
  r["schema"] = SCHEMA;
  r["native_id"] = id;
  r["state"] = STATE_PENDING;
  r["created_at"] = created;
  r["expires_at"] = created + a.ttl;
  r["relay"] = Json{{"host", a.attach_host}, {"attach_port", a.attach_port}};
  r["attach_token"] = a.attach_token;
  r["out_dir"] = a.out_dir;
  r["metadata"] = meta;
  write_record(path, r);
  return {id, path};
}

Json peek(const std::string& id, std::optional<double> now) {
  const fs::path path = path_of(id);
  Json r = load(id, path);
  check_live(r, clock_of(now));
  return r;
}

// Starts from an empty object, so the token, the relay address and out_dir are left out. peek
// throws first if the record is not live.
Json sanitized(const std::string& id, std::optional<double> now) {
  Json r = peek(id, now);
  Json out = Json::object();
  out["native_id"] = id;
  out["created_at"] = r.value("created_at", Json(nullptr));
  out["expires_at"] = r.value("expires_at", Json(nullptr));
  const Json meta = r.value("metadata", Json::object());
  for (const auto& key : METADATA_KEYS)
    out[key] = meta.is_object() ? meta.value(key, Json(nullptr)) : Json(nullptr);
  return out;
}

namespace {
std::mutex& approvals_mu() {
  static std::mutex m;
  return m;
}
std::set<std::string>& approvals() {
  static std::set<std::string> s;
  return s;
}
}  // namespace

// insert reports false while another claim on the id exists. The throw leaves that claim in place,
// because no destructor runs for an object whose constructor failed.
ApprovalClaim::ApprovalClaim(const std::string& id) : id_(id) {
  std::lock_guard<std::mutex> g(approvals_mu());
  if (!approvals().insert(id).second) throw RunError(runcodes::NATIVE_HANDOFF_CONSUMED);
}

ApprovalClaim::~ApprovalClaim() {
  std::lock_guard<std::mutex> g(approvals_mu());
  approvals().erase(id_);
}

bool mark_consumed(const std::string& id, std::optional<double> now) {
  const fs::path path = path_of(id);
  // If the tombstone cannot be written, the file is unlinked so that the pending record does not
  // stay usable. After that a lookup reports the id as invalid, not consumed, and the caller gets
  // false.
  try {
    tombstone(id, path, STATE_CONSUMED, clock_of(now));
    return true;
  } catch (const std::exception&) {
    ::unlink(path.c_str());
    return false;
  }
}

void cancel(const std::string& id, std::optional<double> now) {
  const fs::path path = path_of(id);
  const double t = clock_of(now);
  // Cancelling a consumed or cancelled record does nothing; an expired or invalid one throws.
  try {
    check_live(load(id, path), t);
  } catch (const RunError& e) {
    if (e.code() == runcodes::NATIVE_HANDOFF_CONSUMED || e.code() == runcodes::NATIVE_ATTACH_CANCELLED) return;
    throw;
  }
  tombstone(id, path, STATE_CANCELLED, t);
}

// Leaves no tombstone, unlike cancel, and a missing file is not an error.
void discard(const std::string& id) {
  if (!valid_id(id)) throw RunError(runcodes::NATIVE_HANDOFF_INVALID);
  ::unlink((native_dir() / (id + ".json")).c_str());
}

int prune_stale(std::optional<double> now) {
  const double t = clock_of(now);
  const fs::path dir = native_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  // The names are collected first, so no file is deleted while readdir is still walking the
  // folder.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  int removed = 0;
  for (const auto& name : names) {
    if (!core::ends_with(name, ".json")) continue;
    const fs::path p = dir / name;
    // A file that cannot be read or parsed, or has no numeric expiry, keeps 0 here and is removed
    // as expired.
    double expires = 0;
    if (auto text = atomicio::try_read_file(p)) {
      auto j = core::is_valid_utf8(*text) ? core::try_parse_json(*text) : std::nullopt;
      if (j) expires = number_or_zero(*j, "expires_at");
    }
    if (t > expires && ::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quorvel::nativehandoff
