// The figure snapshot store on disk (see svgstore.h).
#include "core/atomicio.h"
#include "core/digests.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/export/exportreq.h"
#include "quorvel/export/svgstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvel::svgstore {

namespace {

using Clock = std::chrono::steady_clock;

// Threads of this process queue here before they reach the lock file, and guard gives up after
// LOCK_WAIT_S instead of blocking forever. g_refs_mu is separate and covers just the copying of
// g_refs, so installing a reference source does not wait for a running save.
std::timed_mutex g_store_mu;
std::mutex g_refs_mu;
ReferencedIds g_refs;

// The exception type matters to callers: save catches std::invalid_argument around its look at the
// old marker, and a broken record reaches it in that form.
[[noreturn]] void invalid(const std::string& message) { throw std::invalid_argument(message); }

// Wall clock and not a steady one, because the value goes into records and later processes compare
// it with their own time in within_age.
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One canonical text serves three uses: it is hashed for ids and file names, compared in same(),
// and written to disk as the record itself. A change to it would rename and invalidate stored
// records.
std::string canonical(const Json& v) { return core::canonical_json(v); }
std::string digest(const Json& v) { return core::sha256_hex(canonical(v)); }
// Equal values whatever the order of their keys.
bool same(const Json& a, const Json& b) { return canonical(a) == canonical(b); }

// Upper-case digits are refused, so a hash has a single spelling and can serve as a file name
// without two names for one content.
bool plain_hash(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
// The prefix takes 7 characters, so an accepted value is exactly 71 long. Receipt ids, receipt
// identities and patch hashes carry the prefix; byte hashes and static source hashes do not.
bool prefixed_hash(const Json& v) {
  return v.is_string() && core::starts_with(v.get_ref<const std::string&>(), "sha256:") &&
         plain_hash(v.get_ref<const std::string&>().substr(7));
}
// The limit counts code points, not bytes, so a text of 16384 two-byte characters still passes. An
// empty string is accepted just where the caller asks for it, as for the remap fingerprint.
bool text(const Json& v, bool allow_empty = false) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return (allow_empty || !s.empty()) && s.find('\0') == std::string::npos && core::utf8_code_points(s) <= 16384;
}
// NaN and infinity are turned away here, so the age tests and the oldest-first choices further
// down can compare times without special cases.
bool timestamp(const Json& v) {
  if (!v.is_number() || v.is_boolean()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && d >= 0 && d <= 1e12;
}
bool generation_ok(const Json& v) { return v.is_number_integer() && !v.is_boolean() && v.get<long long>() >= 1; }

// Counting replaces a search for unknown keys: with two required keys and one optional key
// present, n is 3, and an object that also holds a stray key has size 4 and fails. Later code can
// therefore index the required keys without testing for them again.
bool keys_exactly(const Json& o, std::initializer_list<const char*> keys, std::initializer_list<const char*> optional = {}) {
  if (!o.is_object()) return false;
  size_t n = 0;
  for (const char* k : keys) {
    if (!o.contains(k)) return false;
    ++n;
  }
  for (const char* k : optional)
    if (o.contains(k)) ++n;
  return o.size() == n;
}

// ---------------------------------------------------------------- folders

struct Store {
  fs::path root;
  // Set when the caller names the storage root. A durable store keeps archived versions under
  // snapshots/ and refuses to drop referenced ones; the other kind is a cache under the data
  // folder, whose records expire.
  bool durable = false;
  fs::path entries() const { return root / "entries"; }
  fs::path sources() const { return root / "sources"; }
  fs::path snapshots() const { return root / "snapshots"; }
  fs::path blobs() const { return root / "blobs"; }
};

// lstat does not follow links, so a link to a folder gives false. A missing path also gives false
// here, whereas check_dir throws for both.
bool real_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Store store_of(const std::optional<fs::path>& storage_root) {
  Store s;
  if (!storage_root) {
    s.root = config::data_dir() / STORE_DIRNAME;
    return s;
  }
  // Parts named ".." are refused before anything is resolved, since afterwards they could no
  // longer be seen.
  fs::path given = fs::absolute(*storage_root);
  for (const auto& part : given)
    if (part == "..") invalid("unsafe Figure snapshot storage root");
  std::error_code ec;
  // Links in the parent path are resolved but the last name is joined on as given. If the root
  // itself is a link, it stays visible to check_dir, which then refuses it.
  fs::path parent = fs::weakly_canonical(given.parent_path(), ec);
  if (ec) parent = given.parent_path();
  s.root = parent / given.filename();
  s.durable = true;
  return s;
}

// Two failures, two types: a missing folder raises std::system_error with errno, while a link or
// plain file in its place raises std::invalid_argument.
void check_dir(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Figure snapshot folder missing");
  if (!S_ISDIR(st.st_mode)) invalid("unsafe Figure snapshot directory");
}

void create_dirs(const Store& s) {
  // A durable store lies in its project's own folder, which it never makes:
  // a capture that comes late does not bring back a project folder that
  // was moved away.
  if (s.durable) {
    // create_directory makes a single level. For a root of /p/q/store, /p/q may be made here, but
    // if /p is gone the call throws and the save ends without rebuilding the path.
    if (!fs::exists(fs::symlink_status(s.root.parent_path()))) fs::create_directory(s.root.parent_path());
  } else {
    core::makefolders::make(s.root.parent_path());
  }
  // The root comes first because the others lie in it. symlink_status makes a dangling link count
  // as existing, so it is not created over but goes on to check_dir and is refused.
  for (const fs::path& p : {s.root, s.entries(), s.sources(), s.blobs()}) {
    if (!fs::exists(fs::symlink_status(p))) fs::create_directory(p);
    check_dir(p);
  }
  if (s.durable) {
    if (!fs::exists(fs::symlink_status(s.snapshots()))) fs::create_directory(s.snapshots());
    check_dir(s.snapshots());
  }
}

// A path that does not exist passes, so the same check serves before a first write and before a
// replacement.
void not_a_link(const fs::path& p) {
  if (fs::is_symlink(fs::symlink_status(p))) invalid("unsafe Figure snapshot file");
}

// --------------------------------------------------------------- file I/O

std::string read_bounded(const fs::path& path, long long limit) {
  // Size and type are settled before the open. An empty file is refused as well, so callers get at
  // least one byte, and the limit keeps a huge file from being read into memory.
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 1 || before.st_size > limit)
    invalid("unsafe or oversized Figure snapshot file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) invalid("Figure snapshot file changed during open");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The path could have been given another file between lstat and open. Device and inode must
  // agree, so the size checked above belongs to the file now open.
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_ino != before.st_ino || opened.st_dev != before.st_dev)
    invalid("Figure snapshot file changed during open");
  // Room for the size the file had and one byte more, which shows a file
  // that grew while it was read (a buffer of the limit would be zeroed on
  // every read of a small record).
  std::string data;
  data.resize(static_cast<size_t>(before.st_size) + 1);
  size_t got = 0;
  // read may return fewer bytes than asked for, hence the loop. For a file of 100 bytes the buffer
  // holds 101: an unchanged file ends at got = 100 with a zero read, while one that grew fills 101
  // and fails the comparison below.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) invalid("Figure snapshot file changed during read");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  struct stat after;
  if (::fstat(fd, &after) != 0 || static_cast<long long>(got) != before.st_size || after.st_size != before.st_size)
    invalid("Figure snapshot file changed during read");
  // The descriptor would still show the old file if another had been renamed over the path, so the
  // name is looked up once more.
  struct stat again;
  if (::lstat(path.c_str(), &again) != 0 || again.st_ino != before.st_ino) invalid("Figure snapshot file replaced during read");
  return data;
}

// Mode 0600 keeps the stored figures and receipts to the owning user.
void write_file(const fs::path& path, const std::string& bytes) {
  not_a_link(path);
  atomicio::write_bytes(path, bytes, 0600);
}

// The file must match its canonical form byte for byte. A repeated key collapses in parsing and
// then differs, but so does any other departure from that form, such as keys in another order.
Json parse_record_bytes(const std::string& bytes) {
  Json v = core::parse_json(bytes);  // repeated keys refused by the parser's own rule below
  if (canonical(v) != bytes) invalid("duplicate Figure snapshot metadata field");
  return v;
}

// A missing folder counts as empty. Names that are not 64 hex digits plus the suffix are passed
// over in silence, so stray files never reach the record readers; with ".json" a match has 69
// characters. Sorting makes the result independent of the order in which the file system lists
// names.
std::vector<fs::path> listing(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  if (!real_dir(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (out.size() >= MAX_LISTED) invalid("Figure snapshot directory is oversized");
    std::string name = e.path().filename().string();
    if (core::ends_with(name, suffix) && name.size() == 64 + suffix.size() && plain_hash(name.substr(0, 64)))
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool leftover_tmp(const std::string& name) {
  // <64 hex>.(pdf|svg|json).<digits>.<digits>.tmp
  if (name.size() < 64 || !plain_hash(name.substr(0, 64)) || !core::ends_with(name, ".tmp")) return false;
  // The subtraction cannot go below zero: in a name of 64 to 67 characters the dot of ".tmp" would
  // fall within the first 64, and plain_hash has already refused that.
  std::string rest = name.substr(64, name.size() - 64 - 4);
  for (const char* ext : {".pdf.", ".svg.", ".json."}) {
    if (!core::starts_with(rest, ext)) continue;
    // For a hash followed by ".svg.12.3.tmp", rest is ".svg.12.3" and nums is "12.3", which
    // passes. "12" has no dot, ".3" has nothing before it and "12." nothing after it, so those
    // names are left alone.
    std::string nums = rest.substr(std::string(ext).size());
    auto dot = nums.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= nums.size()) return false;
    return std::all_of(nums.begin(), nums.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
  }
  return false;
}

// Callers hold the store lock, so a temporary file met here is not one that another save under the
// same lock is still writing. Removal errors are ignored, and the next cleanup tries again.
void remove_tmps(const std::vector<fs::path>& dirs) {
  for (const auto& d : dirs) {
    if (!real_dir(d)) continue;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec))
      if (leftover_tmp(e.path().filename().string())) fs::remove(e.path(), ec);
  }
}

// ------------------------------------------------------------------ lock

struct Guard {
  // Members are destroyed in reverse order, so the file lock is released before the mutex. The
  // next thread to get the mutex then does not find this process still holding the file.
  std::unique_lock<std::timed_mutex> mem;
  std::optional<core::FileLock> file;
};

// The mutex is taken first and the lock file second, each with its own wait of LOCK_WAIT_S, so a
// caller may wait about twice that long. The folders must exist already, which is why writers call
// create_dirs before this.
Guard guard(const Store& s) {
  Guard g;
  g.mem = std::unique_lock<std::timed_mutex>(g_store_mu, std::defer_lock);
  if (!g.mem.try_lock_for(std::chrono::milliseconds(static_cast<int>(LOCK_WAIT_S * 1000))))
    throw Error("svg_snapshot_store_busy", "Figure snapshot store is busy", 503);
  for (const fs::path& p : {s.root, s.entries(), s.blobs(), s.sources()}) check_dir(p);
  fs::path lock = s.root / ".lock";
  not_a_link(lock);
  try {
    g.file.emplace(core::FileLock::acquire(lock, std::chrono::milliseconds(static_cast<int>(LOCK_WAIT_S * 1000))));
  } catch (const Error& e) {
    // A timeout on the file is reported with the same code and status as one on the mutex, so
    // callers need not know which of the two was busy. Other errors pass through unchanged.
    if (e.code() == "lock_timeout") throw Error("svg_snapshot_store_busy", "Figure snapshot store is busy", 503);
    throw;
  }
  // An empty lock file is given one byte; later calls find a size of 1 and skip this. A failed
  // open or write is ignored, because the lock is already held at this point.
  struct stat st;
  if (::lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      char nul = 0;
      if (::write(fd, &nul, 1) < 0) {
      }
      ::close(fd);
    }
  }
  return g;
}

// -------------------------------------------------------------- records

Json identity_of(const std::string& project, const std::string& source_id, const std::string& patch_hash,
                 const std::optional<std::string>& static_sha, const std::string& remap) {
  // These rules are applied both to arguments and, through check_record, to identities read back
  // from disk, so a stored identity cannot be looser than one that can be asked for.
  if (!text(Json(project)) || !text(Json(source_id)) || !prefixed_hash(Json(patch_hash)))
    invalid("invalid Figure snapshot identity");
  if (static_sha && !plain_hash(*static_sha)) invalid("invalid static source hash");
  if (!text(Json(remap), true)) invalid("invalid input remap fingerprint");
  // All five keys are present in every identity, with null for a missing static hash. The digest
  // of this object names the entry file, so a changed key or value form would make existing
  // entries impossible to find.
  return Json{{"project", project},
              {"source_id", source_id},
              {"patch_hash", patch_hash},
              {"static_sha256", static_sha ? Json(*static_sha) : Json(nullptr)},
              {"remap_fingerprint", remap}};
}

// Patch hash and static hash are left out, so every patched variant of a source shares one marker.
// Changing that marker's receipt puts all variants from the earlier execution out of use at once.
Json source_identity_of(const Json& identity) {
  return Json{{"project", identity["project"]},
              {"source_id", identity["source_id"]},
              {"remap_fingerprint", identity["remap_fingerprint"]}};
}

// A durable store records "." so its identities do not depend on where the project lies, and
// load_snapshot relies on that same value. The shared cache needs the normalized path to keep
// projects apart; if resolving fails, the path is used as given.
std::string project_value(const Store& s, const fs::path& project_root) {
  if (s.durable) return ".";
  std::error_code ec;
  fs::path real = fs::weakly_canonical(project_root, ec);
  return config::normalize_path_identity((ec ? project_root : real).string());
}

// A receipt key is the triple that tells one execution's output from another's. Markers and
// artifacts are compared by it, so a malformed part is refused before it can be stored.
void check_receipt_key(const Json& key) {
  if (!keys_exactly(key, {"receipt_id", "receipt_identity", "generation"}) || !prefixed_hash(key["receipt_id"]) ||
      !prefixed_hash(key["receipt_identity"]) || !generation_ok(key["generation"]))
    invalid("invalid Figure snapshot receipt");
}

Json receipt_key_of(const Json& receipt) {
  if (!receipt.is_object()) invalid("invalid Figure snapshot receipt");
  // receipt_identity wins over public_identity when both are there. Missing fields become null,
  // which check_receipt_key then refuses, so absence needs no tests of its own.
  Json identity = receipt.contains("receipt_identity") ? receipt["receipt_identity"]
                                                       : receipt.value("public_identity", Json(nullptr));
  Json key{{"receipt_id", receipt.value("receipt_id", Json(nullptr))},
           {"receipt_identity", identity},
           {"generation", receipt.value("generation", Json(nullptr))}};
  check_receipt_key(key);
  return key;
}

// Receipts are stored whole in the record, so fields that describe the local machine are refused
// rather than stripped. The caller has to pass a receipt already cleared of them.
void check_receipt(const Json& receipt, const Json& pdf_artifact) {
  if (!receipt.is_object()) invalid("invalid Figure snapshot receipt");
  for (const char* k : {"instance", "launcher", "interpreter", "project_root", "private_invalidation_key"})
    if (receipt.contains(k)) invalid("Figure snapshot receipt holds machine details");
  if (receipt.contains("runtime") && receipt["runtime"].is_object())
    for (const char* k : {"cwd", "argv0", "prefix", "executable", "base_prefix"})
      if (receipt["runtime"].contains(k)) invalid("Figure snapshot receipt holds machine details");
  if (!receipt.contains("receipt_identity") && !receipt.contains("public_identity"))
    invalid("invalid Figure snapshot receipt");
  // Either name for the identity will do, but if both are present both must equal the artifact's
  // value.
  for (const char* k : {"receipt_identity", "public_identity"})
    if (receipt.contains(k) && receipt[k] != pdf_artifact["receipt_identity"]) invalid("invalid Figure snapshot receipt");
  if (receipt.value("receipt_id", Json(nullptr)) != pdf_artifact["receipt_id"] ||
      !receipt.contains("generation") || receipt["generation"] != pdf_artifact["generation"])
    invalid("invalid Figure snapshot receipt");
}

// The artifact must name the same source and patch as the identity it is stored under; otherwise a
// figure could be filed under another figure's key. The size limit follows the kind, and a size of
// 0 is refused.
void check_artifact(const Json& a, const char* kind, const Json& identity) {
  if (!keys_exactly(a, {"source_id", "origin", "kind", "bytes_sha256", "size_bytes", "receipt_id", "generation",
                        "patch_hash", "receipt_identity", "source_artifact_version"}))
    invalid("invalid Figure snapshot artifact");
  long long limit = std::string(kind) == "pdf" ? MAX_PDF_BYTES : MAX_SVG_BYTES;
  if (a["source_artifact_version"] != Json(1) || a["origin"] != "execution" || a["kind"] != kind ||
      a["source_id"] != identity["source_id"] || a["patch_hash"] != identity["patch_hash"] ||
      !a["bytes_sha256"].is_string() || !plain_hash(a["bytes_sha256"].get<std::string>()) ||
      !a["size_bytes"].is_number_integer() || a["size_bytes"].get<long long>() < 1 ||
      a["size_bytes"].get<long long>() > limit || !prefixed_hash(a["receipt_id"]) ||
      !prefixed_hash(a["receipt_identity"]) || !generation_ok(a["generation"]))
    invalid("invalid Figure snapshot artifact");
}

// A checked snapshot record's payload.
Json check_record(const Json& record, const std::optional<Json>& expected_identity) {
  // The digest covers the payload alone, and it is checked before any field is trusted to have the
  // right form.
  if (!keys_exactly(record, {"payload", "sha256"}) || !record["sha256"].is_string() ||
      digest(record["payload"]) != record["sha256"].get<std::string>())
    invalid("invalid Figure snapshot record");
  const Json& p = record["payload"];
  if (!keys_exactly(p, {"version", "identity", "created_at", "pdf_artifact", "svg_artifact", "receipt"},
                    {"execution_owner"}))
    invalid("invalid Figure snapshot record");
  if (!p["version"].is_number_integer() || p["version"].get<long long>() != VERSION) invalid("invalid Figure snapshot record");
  if (p.contains("execution_owner")) validate_owner(p["execution_owner"]);
  const Json& id = p["identity"];
  if (!keys_exactly(id, {"project", "source_id", "patch_hash", "static_sha256", "remap_fingerprint"}))
    invalid("invalid Figure snapshot identity");
  std::optional<std::string> st;
  if (!id["static_sha256"].is_null()) {
    if (!id["static_sha256"].is_string()) invalid("invalid static source hash");
    st = id["static_sha256"].get<std::string>();
  }
  if (!id["project"].is_string() || !id["source_id"].is_string() || !id["patch_hash"].is_string() ||
      !id["remap_fingerprint"].is_string())
    invalid("invalid Figure snapshot identity");
  // Rebuilding the identity runs its fields through the same rules as a new one. The comparison
  // then shows that the stored object is exactly what identity_of would produce.
  if (!same(identity_of(id["project"], id["source_id"], id["patch_hash"], st, id["remap_fingerprint"]), id))
    invalid("invalid Figure snapshot identity");
  if (expected_identity && !same(*expected_identity, id)) invalid("Figure snapshot identity differs");
  if (!timestamp(p["created_at"])) invalid("invalid Figure snapshot time");
  check_artifact(p["pdf_artifact"], "pdf", id);
  check_artifact(p["svg_artifact"], "svg", id);
  // PDF and SVG must come from one execution. Later code reads the receipt key from the PDF
  // artifact alone and depends on this.
  for (const char* k : {"receipt_id", "receipt_identity", "generation"})
    if (p["pdf_artifact"][k] != p["svg_artifact"][k]) invalid("Figure snapshot pair differs");
  check_receipt(p["receipt"], p["pdf_artifact"]);
  return p;
}

Json check_marker(const Json& record, const std::string& file_key) {
  if (!keys_exactly(record, {"payload", "sha256"}) || !record["sha256"].is_string() ||
      digest(record["payload"]) != record["sha256"].get<std::string>())
    invalid("invalid Figure snapshot marker");
  const Json& p = record["payload"];
  if (!keys_exactly(p, {"receipt", "version", "identity", "updated_at"}) || p["version"] != Json(VERSION))
    invalid("invalid Figure snapshot marker");
  const Json& id = p["identity"];
  if (!keys_exactly(id, {"project", "source_id", "remap_fingerprint"}) || !text(id["project"]) ||
      !text(id["source_id"]) || !text(id["remap_fingerprint"], true))
    invalid("invalid Figure snapshot marker");
  // The file name is the digest of the identity inside, so a marker copied to another source's
  // name is refused instead of activating the wrong receipt.
  if (digest(id) != file_key) invalid("Figure snapshot marker misnamed");
  check_receipt_key(p["receipt"]);
  if (!timestamp(p["updated_at"])) invalid("invalid Figure snapshot marker");
  return p;
}

Json receipt_key_of_payload(const Json& p) {
  return Json{{"receipt_id", p["pdf_artifact"]["receipt_id"]},
              {"receipt_identity", p["pdf_artifact"]["receipt_identity"]},
              {"generation", p["pdf_artifact"]["generation"]}};
}

// created_at and the receipt body are not part of the id. Saving the same bytes for the same
// identity and receipt key at 10:00 and again at 11:00 therefore gives one id, and save finds the
// first archived version.
std::string snapshot_id_of(const Json& p) {
  Json v{{"identity", p["identity"]},
         {"receipt", receipt_key_of_payload(p)},
         {"pdf", p["pdf_artifact"]["bytes_sha256"]},
         {"svg", p["svg_artifact"]["bytes_sha256"]}};
  // The owner enters the id just when the record has one, so the same figure saved with and
  // without an owner yields two different snapshots.
  if (p.contains("execution_owner")) v["execution_owner"] = p["execution_owner"];
  return digest(v);
}

// This is the form handed out to callers and later checked by load_snapshot, which rebuilds it
// from the stored payload and compares every key. A field added here makes references issued
// earlier fail that comparison.
Json reference_of(const Json& p) {
  Json r{{"version", VERSION},
         {"sourceId", p["identity"]["source_id"]},
         {"patchHash", p["identity"]["patch_hash"]},
         {"receiptId", p["pdf_artifact"]["receipt_id"]},
         {"snapshotId", snapshot_id_of(p)}};
  if (p.contains("execution_owner"))
    r["executionOwner"] = Json{{"script", p["execution_owner"]["script"]}, {"run_config", p["execution_owner"]["run_config"]}};
  return r;
}

Json encode_record(const Json& payload) { return Json{{"payload", payload}, {"sha256", digest(payload)}}; }

Json read_record(const fs::path& path, const std::optional<Json>& expected_identity) {
  return check_record(parse_record_bytes(read_bounded(path, MAX_METADATA_BYTES)), expected_identity);
}

// Meant for names that listing has accepted, where the first 64 characters are known to be the
// hash.
std::string stem_of(const fs::path& p) { return p.filename().string().substr(0, 64); }

// ------------------------------------------------------------ full state

struct Rec {
  fs::path path;
  Json payload;
  // Bytes of the record file itself; the blobs are counted separately, because several records may
  // share them.
  long long size = 0;
};

struct State {
  std::map<std::string, Rec> markers;   // source key → marker
  std::map<std::string, Rec> entries;   // identity key → entry
  std::map<std::string, Rec> archived;  // snapshot id → archived version
};

// A file that cannot be measured counts as 0, so a missing blob does not stop the budget from
// being worked out.
long long size_of_file(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<long long>(n);
}

// Strict by design of its checks: one broken or misnamed record throws and stops the operation.
// The durable paths use it and so do not decide what to delete from a partly read store; prune,
// for the cache, deletes such records instead.
State read_state(const Store& s) {
  State st;
  for (const auto& p : listing(s.sources(), ".json")) {
    Json payload = check_marker(parse_record_bytes(read_bounded(p, MAX_METADATA_BYTES)), stem_of(p));
    st.markers[stem_of(p)] = Rec{p, payload, size_of_file(p)};
  }
  for (const auto& p : listing(s.entries(), ".json")) {
    Json payload = read_record(p, std::nullopt);
    if (digest(payload["identity"]) != stem_of(p)) invalid("Figure snapshot entry misnamed");
    st.entries[stem_of(p)] = Rec{p, payload, size_of_file(p)};
  }
  if (s.durable)
    for (const auto& p : listing(s.snapshots(), ".json")) {
      Json payload = read_record(p, std::nullopt);
      if (snapshot_id_of(payload) != stem_of(p)) invalid("Figure snapshot version misnamed");
      st.archived[stem_of(p)] = Rec{p, payload, size_of_file(p)};
    }
  return st;
}

// Blobs are named by content and kind, so equal output is stored once. A blob may go only when no
// remaining record names it.
std::string blob_name(const Json& artifact) {
  return artifact["bytes_sha256"].get<std::string>() + "." + artifact["kind"].get<std::string>();
}

std::set<std::string> referenced_ids(const Store& s) {
  ReferencedIds f;
  {
    // The function is copied under the mutex and called after it is released, so a callback that
    // itself calls set_referenced_ids does not deadlock. With no function installed the set is
    // empty, and every archived version but the one being saved may be reclaimed.
    std::lock_guard<std::mutex> g(g_refs_mu);
    f = g_refs;
  }
  if (!f) return {};
  try {
    return f(s.root);
  } catch (const std::exception& e) {
    // An unknown set of references protects everything.
    log::warning("export", "figure snapshot references unreadable: %s", e.what());
    throw StoreFull("Figure snapshot references cannot be read; nothing is reclaimed.");
  }
}

// The final state of a durable save, reclaiming unreferenced snapshots
// oldest first when it does not fit; the new marker's bytes.
std::string durable_admission(const Store& s, const Json& identity, const Json& payload, const std::string& encoded,
                              const std::string& sid, bool activate_flag, std::vector<fs::path>& reclaim) {
  // Nothing is written or deleted in this function. It works on a copy of the state and returns
  // paths in reclaim, so when it throws, the stored records are as they were.
  State st = read_state(s);
  const Json source_identity = source_identity_of(identity);
  const std::string source_key = digest(source_identity);
  const Json rkey = receipt_key_of_payload(payload);
  // A save that does not activate may join the execution named by the marker but not replace it,
  // which keeps a late result of an earlier run from displacing a newer one. With no marker yet,
  // the save goes ahead.
  if (!activate_flag) {
    auto it = st.markers.find(source_key);
    if (it != st.markers.end() &&
        (!same(it->second.payload["identity"], source_identity) || !same(it->second.payload["receipt"], rkey)))
      invalid("Figure snapshot belongs to an inactive execution");
  }
  Json marker{{"version", VERSION}, {"identity", source_identity}, {"receipt", rkey}, {"updated_at", now_s()}};
  std::string marker_bytes = canonical(encode_record(marker));

  // Kept entries: current ones of their source; the new one replaces its identity.
  const std::string entry_key = digest(identity);
  std::map<std::string, Rec> kept;
  for (auto& [k, rec] : st.entries) {
    Json src = source_identity_of(rec.payload["identity"]);
    std::string sk = digest(src);
    // For the source being saved, the new receipt is the one that counts, as its marker is about
    // to be replaced. Entries with another receipt are left out of the sums because
    // durable_cleanup deletes them after the save.
    Json current = sk == source_key ? rkey : Json();
    if (sk != source_key) {
      auto m = st.markers.find(sk);
      if (m == st.markers.end()) invalid("durable Figure snapshot has no source marker");
      current = m->second.payload["receipt"];
    }
    if (!same(receipt_key_of_payload(rec.payload), current)) continue;
    if (k == entry_key) continue;
    kept[k] = rec;
  }
  // The marker goes in at its new size before the sums, so the limits are tested against the store
  // as it will be, not as it is.
  st.markers[source_key] = Rec{s.sources() / (source_key + ".json"), marker, static_cast<long long>(marker_bytes.size())};

  // Blobs are summed once per name. In an empty store, a 600-byte marker, a 2000-byte record and
  // blobs of 50000 and 30000 come to 84600: the record counts twice, as entry and as archived
  // version. If sid is archived already, the second copy is not added.
  auto total_of = [&]() {
    long long total = 0;
    std::map<std::string, long long> blobs;
    auto add_blobs = [&](const Json& p) {
      for (const char* a : {"pdf_artifact", "svg_artifact"}) {
        std::string name = blob_name(p[a]);
        long long size = p[a]["size_bytes"].get<long long>();
        auto [it, fresh] = blobs.emplace(name, size);
        if (!fresh && it->second != size) invalid("Figure snapshot blob recorded with two sizes");
      }
    };
    for (auto& [k, m] : st.markers) total += m.size;
    for (auto& [k, e] : kept) {
      total += e.size;
      add_blobs(e.payload);
    }
    for (auto& [k, a] : st.archived) {
      total += a.size;
      add_blobs(a.payload);
    }
    total += static_cast<long long>(encoded.size());
    if (!st.archived.count(sid)) total += static_cast<long long>(encoded.size());
    add_blobs(payload);
    for (auto& [name, size] : blobs) total += size;
    return total;
  };
  // Entry and archived version count separately. A first save into an empty store gives 0 + 1 + 0
  // + 1 = 2, and saving the same snapshot again gives 0 + 1 + 1 + 0 = 2.
  auto count_of = [&]() { return kept.size() + 1 + st.archived.size() + (st.archived.count(sid) ? 0 : 1); };
  auto fits = [&]() {
    return st.markers.size() <= MAX_SOURCES && count_of() <= MAX_SNAPSHOTS && total_of() <= MAX_TOTAL_BYTES;
  };
  if (!fits()) {
    // Reclaim what nothing refers to, oldest first: archived versions and
    // the entries that name them, never the pair being saved.
    std::set<std::string> refs = referenced_ids(s);
    std::vector<std::pair<double, std::string>> candidates;
    for (auto& [id, a] : st.archived)
      if (id != sid && !refs.count(id)) candidates.push_back({a.payload["created_at"].get<double>(), id});
    // Equal creation times are ordered by id, so the choice of victims does not vary between runs.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [created, id] : candidates) {
      if (fits()) break;
      reclaim.push_back(st.archived[id].path);
      st.archived.erase(id);
      // An entry whose archived version goes must go with it: source_records_for_owner refuses a
      // durable entry that has no archive.
      for (auto it = kept.begin(); it != kept.end();) {
        if (snapshot_id_of(it->second.payload) == id) {
          reclaim.push_back(it->second.path);
          it = kept.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Markers are not reclaimed above, so too many sources always ends here. The other two limits
    // fail when what remains is referenced or belongs to current entries without being enough to
    // free.
    if (st.markers.size() > MAX_SOURCES) throw StoreFull("Figure snapshot store holds too many sources");
    if (count_of() > MAX_SNAPSHOTS) throw StoreFull("Figure snapshot store holds too many snapshots");
    if (total_of() > MAX_TOTAL_BYTES) throw StoreFull("durable Figure snapshot budget exceeded");
  }
  // Every blob the final state names must exist at its recorded size.
  auto check_blobs = [&](const Json& p) {
    // Type and size are compared without reading the contents, which keeps a save from hashing the
    // whole store; read_blobs does the hashing on load. The pair being saved is left out, since
    // write_blob has yet to put it in place.
    for (const char* a : {"pdf_artifact", "svg_artifact"}) {
      fs::path b = s.blobs() / blob_name(p[a]);
      struct stat bst;
      if (::lstat(b.c_str(), &bst) != 0 || !S_ISREG(bst.st_mode) || bst.st_size != p[a]["size_bytes"].get<long long>())
        invalid("Figure snapshot blob missing");
    }
  };
  for (auto& [k, e] : kept) check_blobs(e.payload);
  for (auto& [k, a] : st.archived)
    if (k != sid) check_blobs(a.payload);
  return marker_bytes;
}

void durable_cleanup(const Store& s) {
  // The state is read again from disk, so the decisions rest on what was really written, including
  // the new marker and entry.
  State st = read_state(s);
  std::set<std::string> named;
  for (auto& [k, e] : st.entries) {
    auto m = st.markers.find(digest(source_identity_of(e.payload["identity"])));
    if (m == st.markers.end()) invalid("durable Figure snapshot has no source marker");
    // The entry belongs to an execution that is no longer current. Its archived version stays and
    // keeps its blobs named below, so a reference to it can still be loaded.
    if (!same(m->second.payload["receipt"], receipt_key_of_payload(e.payload))) {
      std::error_code ec;
      fs::remove(e.path, ec);
      continue;
    }
    named.insert(blob_name(e.payload["pdf_artifact"]));
    named.insert(blob_name(e.payload["svg_artifact"]));
  }
  for (auto& [k, a] : st.archived) {
    named.insert(blob_name(a.payload["pdf_artifact"]));
    named.insert(blob_name(a.payload["svg_artifact"]));
  }
  // The sweep comes after every remaining record has added its names. listing returns well-formed
  // blob names, so other files in the folder are not touched.
  for (const char* ext : {".pdf", ".svg"})
    for (const auto& p : listing(s.blobs(), ext))
      if (!named.count(p.filename().string())) {
        std::error_code ec;
        fs::remove(p, ec);
      }
  remove_tmps({s.entries(), s.sources(), s.snapshots(), s.blobs()});
}

// A time slightly ahead of the clock is accepted up to FUTURE_TOLERANCE_S, which allows for a
// clock that was set back. Beyond that a record would seem fresh for too long, so it counts as
// expired.
bool within_age(const Json& t) {
  double v = t.get<double>(), now = now_s();
  return v <= now + FUTURE_TOLERANCE_S && v >= now - MAX_AGE_SECONDS;
}

// Local cache pruning: expired or broken records go, then the oldest
// entries until the budget (with `reserve` bytes) holds.
void prune(const Store& s, const std::string& protected_entry, const std::string& protected_source, long long reserve) {
  remove_tmps({s.entries(), s.blobs(), s.sources()});
  std::map<std::string, Rec> markers, entries;
  std::error_code ec;
  // Markers come before entries, because an entry is kept only if its source's marker has survived
  // this loop and names the same receipt. Broken, misnamed and expired markers all fall through to
  // the removal.
  for (const auto& p : listing(s.sources(), ".json")) {
    try {
      Json payload = check_marker(parse_record_bytes(read_bounded(p, MAX_METADATA_BYTES)), stem_of(p));
      if (within_age(payload["updated_at"])) {
        markers[stem_of(p)] = Rec{p, payload, size_of_file(p)};
        continue;
      }
    } catch (const std::exception&) {
    }
    fs::remove(p, ec);
  }
  for (const auto& p : listing(s.entries(), ".json")) {
    try {
      Json payload = read_record(p, std::nullopt);
      auto m = markers.find(digest(source_identity_of(payload["identity"])));
      if (digest(payload["identity"]) == stem_of(p) && within_age(payload["created_at"]) && m != markers.end() &&
          same(m->second.payload["receipt"], receipt_key_of_payload(payload))) {
        entries[stem_of(p)] = Rec{p, payload, size_of_file(p)};
        continue;
      }
    } catch (const std::exception&) {
    }
    fs::remove(p, ec);
  }
  // Blob sizes come from disk and each name counts once. Blobs of entries evicted during this call
  // drop out of the sum at once, though their files stay until a later sweep.
  auto total = [&]() {
    long long t = 0;
    std::set<std::string> blobs;
    for (auto& [k, m] : markers) t += m.size;
    for (auto& [k, e] : entries) {
      t += e.size;
      blobs.insert(blob_name(e.payload["pdf_artifact"]));
      blobs.insert(blob_name(e.payload["svg_artifact"]));
    }
    for (const auto& b : blobs) t += size_of_file(s.blobs() / b);
    return t;
  };
  {
    // Unlike durable_cleanup, this removes any unnamed file in the blobs folder whatever its name.
    // New blobs must therefore not be written before a prune unless their entry is written too.
    std::set<std::string> named;
    for (auto& [k, e] : entries) {
      named.insert(blob_name(e.payload["pdf_artifact"]));
      named.insert(blob_name(e.payload["svg_artifact"]));
    }
    for (const auto& d : fs::directory_iterator(s.blobs(), ec))
      if (!named.count(d.path().filename().string()) && !leftover_tmp(d.path().filename().string()))
        fs::remove(d.path(), ec);
  }
  // The entry about to be saved adds one to the count unless it is already there and will be
  // replaced. With reserve at 0 the save is finished and nothing is added.
  auto over = [&]() {
    size_t n = entries.size() + (reserve > 0 && !entries.count(protected_entry) ? 1 : 0);
    return total() + reserve > MAX_TOTAL_BYTES || n > MAX_SNAPSHOTS || markers.size() > MAX_SOURCES;
  };
  while (over()) {
    std::string victim;
    double oldest = 1e300;
    // With too many sources, dropping entries would not help, so the search for an entry is
    // skipped and the oldest marker goes instead. Each pass removes something or throws, so the
    // loop ends.
    if (markers.size() <= MAX_SOURCES)
      for (auto& [k, e] : entries)
        if (k != protected_entry && e.payload["created_at"].get<double>() < oldest) {
          oldest = e.payload["created_at"].get<double>();
          victim = k;
        }
    if (!victim.empty()) {
      fs::remove(entries[victim].path, ec);
      entries.erase(victim);
      continue;
    }
    std::string source;
    for (auto& [k, m] : markers)
      if (k != protected_source && m.payload["updated_at"].get<double>() < oldest) {
        oldest = m.payload["updated_at"].get<double>();
        source = k;
      }
    // Nothing is left but the protected source and its protected entry, so the budget cannot be
    // met.
    if (source.empty()) throw StoreFull("Figure snapshot cache budget exceeded");
    fs::remove(markers[source].path, ec);
    markers.erase(source);
    // Without their marker these entries could not be loaded any more, so they leave together with
    // it.
    for (auto it = entries.begin(); it != entries.end();) {
      if (digest(source_identity_of(it->second.payload["identity"])) == source) {
        fs::remove(it->second.path, ec);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
}

LoadResult result_of(const Store& s, const Json& payload, std::string pdf, std::string svg, bool with_ref) {
  LoadResult r;
  r.pdf_artifact = payload["pdf_artifact"];
  r.svg_artifact = payload["svg_artifact"];
  r.pdf_path = s.blobs() / blob_name(r.pdf_artifact);
  r.svg_path = s.blobs() / blob_name(r.svg_artifact);
  r.receipt = payload["receipt"];
  r.execution_owner = payload.value("execution_owner", Json(nullptr));
  r.pdf = std::move(pdf);
  r.svg = std::move(svg);
  r.snapshot_id = snapshot_id_of(payload);
  // The reference is filled in just when the caller knows the archived version exists, since
  // load_snapshot looks it up under snapshots/.
  if (with_ref) r.snapshot_ref = reference_of(payload);
  return r;
}

// Hash and size are both checked against the record on every load, so altered bytes end in an
// exception instead of a wrong figure.
std::pair<std::string, std::string> read_blobs(const Store& s, const Json& payload) {
  std::string pdf = read_bounded(s.blobs() / blob_name(payload["pdf_artifact"]), MAX_PDF_BYTES);
  std::string svg = read_bounded(s.blobs() / blob_name(payload["svg_artifact"]), MAX_SVG_BYTES);
  if (core::sha256_hex(pdf) != payload["pdf_artifact"]["bytes_sha256"] ||
      static_cast<long long>(pdf.size()) != payload["pdf_artifact"]["size_bytes"].get<long long>() ||
      core::sha256_hex(svg) != payload["svg_artifact"]["bytes_sha256"] ||
      static_cast<long long>(svg.size()) != payload["svg_artifact"]["size_bytes"].get<long long>())
    invalid("Figure snapshot blob changed");
  return {std::move(pdf), std::move(svg)};
}

// A blob's name fixes its content, so an existing one is compared and left in place rather than
// rewritten. The read limit is the new size: a longer file is refused in read_bounded, a shorter
// or different one by the comparison.
void write_blob(const Store& s, const Json& artifact, const std::string& bytes) {
  fs::path p = s.blobs() / blob_name(artifact);
  not_a_link(p);
  if (fs::exists(fs::symlink_status(p))) {
    std::string existing = read_bounded(p, static_cast<long long>(bytes.size()));
    if (existing != bytes) invalid("corrupt immutable Figure snapshot blob");
    return;
  }
  write_file(p, bytes);
}

}  // namespace

void set_referenced_ids(ReferencedIds source) {
  std::lock_guard<std::mutex> g(g_refs_mu);
  g_refs = std::move(source);
}

// Returns a copy, so a caller can keep the current function, install another and put the first one
// back.
ReferencedIds installed_referenced_ids() {
  std::lock_guard<std::mutex> g(g_refs_mu);
  return g_refs;
}

LoadResult save(const SaveArgs& a) {
  Store s = store_of(a.storage_root);
  Json identity = identity_of(project_value(s, a.project_root), a.source_id, a.patch_hash, a.static_sha256,
                              a.remap_fingerprint);
  if (a.pdf.empty() || a.svg.empty()) invalid("empty Figure snapshot");
  if (static_cast<long long>(a.pdf.size()) > MAX_PDF_BYTES || static_cast<long long>(a.svg.size()) > MAX_SVG_BYTES)
    invalid("oversized Figure snapshot");
  Json pdf_artifact = a.pdf_artifact;
  check_artifact(pdf_artifact, "pdf", identity);
  if (pdf_artifact["bytes_sha256"] != core::sha256_hex(a.pdf) ||
      pdf_artifact["size_bytes"].get<long long>() != static_cast<long long>(a.pdf.size()))
    invalid("Figure snapshot PDF differs from its artifact");
  // The SVG artifact copies the PDF's and replaces kind, hash and size. Source, patch, receipt and
  // generation thus agree, as check_record demands of a pair.
  Json svg_artifact = pdf_artifact;
  svg_artifact["kind"] = "svg";
  svg_artifact["bytes_sha256"] = core::sha256_hex(a.svg);
  svg_artifact["size_bytes"] = static_cast<long long>(a.svg.size());
  Json payload{{"version", VERSION},   {"identity", identity},         {"created_at", now_s()},
               {"pdf_artifact", pdf_artifact}, {"svg_artifact", svg_artifact}, {"receipt", a.receipt}};
  if (!a.execution_owner.is_null()) payload["execution_owner"] = validate_owner(a.execution_owner);
  std::string encoded = canonical(encode_record(payload));
  if (static_cast<long long>(encoded.size()) > MAX_METADATA_BYTES) invalid("oversized Figure snapshot metadata");
  // The encoded record is read back through the loader's own checks before any folder is made. A
  // bad receipt or identity fails here and leaves no trace on disk.
  check_record(parse_record_bytes(encoded), identity);

  create_dirs(s);
  Guard g = guard(s);
  const std::string entry_key = digest(identity);
  const fs::path entry_path = s.entries() / (entry_key + ".json");
  not_a_link(entry_path);
  std::string sid = snapshot_id_of(payload);
  std::string marker_bytes;
  std::vector<fs::path> reclaim;
  if (s.durable) {
    fs::path archived = s.snapshots() / (sid + ".json");
    if (fs::exists(fs::symlink_status(archived))) {
      // The same snapshot was saved before, so its first payload is used, with the original
      // created_at. encoded is rebuilt to match, and the entry then carries the same content as
      // the archive.
      payload = read_record(archived, identity);
      encoded = canonical(encode_record(payload));
    }
    marker_bytes = durable_admission(s, identity, payload, encoded, sid, a.activate, reclaim);
  }
  // The source marker.
  const Json source_identity = source_identity_of(identity);
  const std::string source_key = digest(source_identity);
  const fs::path marker_path = s.sources() / (source_key + ".json");
  not_a_link(marker_path);
  if (!s.durable) {
    // A marker that cannot be read is treated as absent and replaced, since this store is a cache.
    // One that reads well but names another receipt stops the save.
    if (!a.activate && fs::exists(fs::symlink_status(marker_path))) {
      try {
        Json m = check_marker(parse_record_bytes(read_bounded(marker_path, MAX_METADATA_BYTES)), source_key);
        if (!same(m["receipt"], receipt_key_of_payload(payload))) invalid("Figure snapshot belongs to an inactive execution");
      } catch (const std::invalid_argument& e) {
        // The two cases are told apart by the message text, so the string here and the one thrown
        // above must be changed together.
        if (std::string(e.what()) == "Figure snapshot belongs to an inactive execution") throw;
      }
    }
    marker_bytes = canonical(encode_record(Json{{"version", VERSION},
                                                {"identity", source_identity},
                                                {"receipt", receipt_key_of_payload(payload)},
                                                {"updated_at", now_s()}}));
  }
  for (const auto& p : reclaim) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  // The marker is written before the entry. If the process stops in between, an older entry with
  // another receipt no longer matches, and load returns nothing instead of a figure from the wrong
  // execution.
  write_file(marker_path, marker_bytes);
  // Space is made before the blobs are written, with their size held in reserve. It has to follow
  // the marker, because prune uses it to drop this source's entries from other executions.
  if (!s.durable)
    prune(s, entry_key, source_key, static_cast<long long>(a.pdf.size() + a.svg.size() + encoded.size()));
  // Blobs go first, then the archived version, then the entry, so a stop partway does not leave a
  // new record that names blobs not yet written.
  write_blob(s, pdf_artifact, a.pdf);
  write_blob(s, svg_artifact, a.svg);
  if (s.durable) {
    fs::path archived = s.snapshots() / (sid + ".json");
    if (!fs::exists(fs::symlink_status(archived))) write_file(archived, encoded);
  }
  // This must come before the last cleanup, which deletes blobs that no record names; for the
  // cache, the new pair would otherwise be swept away.
  write_file(entry_path, encoded);
  if (s.durable)
    durable_cleanup(s);
  else
    prune(s, entry_key, source_key, 0);
  return result_of(s, payload, a.pdf, a.svg, s.durable);
}

void activate(const fs::path& project_root, const std::string& source_id, const Json& receipt,
              const std::string& remap_fingerprint, const std::optional<fs::path>& storage_root) {
  Store s = store_of(storage_root);
  // source_identity_of drops the patch hash and the static hash again, so the constant passed here
  // just satisfies identity_of and does not reach the marker.
  Json identity = identity_of(project_value(s, project_root), source_id, ZERO_PATCH_HASH, std::nullopt,
                              remap_fingerprint);
  Json rkey = receipt_key_of(receipt);
  create_dirs(s);
  Guard g = guard(s);
  const Json source_identity = source_identity_of(identity);
  const std::string source_key = digest(source_identity);
  Json marker{{"version", VERSION}, {"identity", source_identity}, {"receipt", rkey}, {"updated_at", now_s()}};
  const fs::path marker_path = s.sources() / (source_key + ".json");
  if (s.durable) {
    State st = read_state(s);
    // Replacing a marker leaves the number of sources as it is, so the limit is tested for a new
    // source alone, and before anything is written.
    if (!st.markers.count(source_key) && st.markers.size() + 1 > MAX_SOURCES)
      throw StoreFull("Figure snapshot store holds too many sources");
  }
  // From here on, entries with another receipt are out of date, and the cleanup that follows
  // removes them. Activating the receipt that is already current keeps them.
  write_file(marker_path, canonical(encode_record(marker)));
  if (s.durable)
    durable_cleanup(s);
  else
    prune(s, "", source_key, 0);
}

std::optional<LoadResult> load(const fs::path& project_root, const std::string& source_id,
                               const std::string& patch_hash, const std::optional<std::string>& static_sha256,
                               const std::string& remap_fingerprint, const std::optional<fs::path>& storage_root) {
  // Every failure is a miss: a broken record, a changed blob or a busy store gives nullopt, and
  // the caller sees no exception. The early test of the root means that a lookup does not create
  // the store.
  try {
    Store s = store_of(storage_root);
    Json identity = identity_of(project_value(s, project_root), source_id, patch_hash, static_sha256, remap_fingerprint);
    if (!real_dir(s.root)) return std::nullopt;
    Guard g = guard(s);
    fs::path entry = s.entries() / (digest(identity) + ".json");
    Json payload = read_record(entry, identity);
    const Json source_identity = source_identity_of(identity);
    const std::string source_key = digest(source_identity);
    Json marker =
        check_marker(parse_record_bytes(read_bounded(s.sources() / (source_key + ".json"), MAX_METADATA_BYTES)), source_key);
    // Finding the entry is not enough; its receipt must also be the one its source's marker names,
    // or it belongs to an execution that has been replaced.
    if (!same(marker["identity"], source_identity) || !same(marker["receipt"], receipt_key_of_payload(payload))) return std::nullopt;
    // Age matters to the cache alone. A durable figure stays loadable for as long as its marker
    // names it.
    if (!s.durable && (!within_age(marker["updated_at"]) || !within_age(payload["created_at"]))) return std::nullopt;
    auto [pdf, svg] = read_blobs(s, payload);
    bool with_ref = false;
    if (s.durable) {
      std::string sid = snapshot_id_of(payload);
      fs::path archived = s.snapshots() / (sid + ".json");
      // The figure is returned even if its archived version is missing or unreadable, but then
      // without a reference, as that reference could not be resolved later.
      try {
        Json arch = read_record(archived, identity);
        with_ref = same(arch["pdf_artifact"], payload["pdf_artifact"]) && same(arch["svg_artifact"], payload["svg_artifact"]);
      } catch (const std::exception&) {
        with_ref = false;
      }
    }
    return result_of(s, payload, std::move(pdf), std::move(svg), with_ref);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<LoadResult> load_snapshot(const fs::path& project_root, const Json& reference,
                                        const std::string& source_id, const std::string& patch_hash,
                                        const std::optional<std::string>& static_sha256,
                                        const std::string& remap_fingerprint,
                                        const std::optional<fs::path>& storage_root) {
  try {
    // Archived versions exist in durable stores alone, so without a storage root there is nothing
    // to look up.
    if (!storage_root) return std::nullopt;
    Json ref = validate_reference(reference);
    if (ref["sourceId"] != source_id || ref["patchHash"] != patch_hash) return std::nullopt;
    Store s = store_of(storage_root);
    // "." is what project_value gives for a durable store, so this identity matches the one save
    // wrote. No marker is consulted: an archived version loads even after its source has moved on
    // to another execution.
    Json identity = identity_of(".", source_id, patch_hash, static_sha256, remap_fingerprint);
    check_dir(s.snapshots());
    check_dir(s.blobs());
    Json payload = read_record(s.snapshots() / (ref["snapshotId"].get<std::string>() + ".json"), identity);
    Json rebuilt = reference_of(payload);
    // Every key in the reference must match the rebuilt one, and the size test below catches keys
    // it lacks. A reference without its executionOwner is thus refused for a snapshot that has an
    // owner.
    for (auto it = ref.begin(); it != ref.end(); ++it)
      if (!rebuilt.contains(it.key()) || !same(rebuilt[it.key()], it.value())) return std::nullopt;
    if (rebuilt.size() != ref.size()) return std::nullopt;
    auto [pdf, svg] = read_blobs(s, payload);
    return result_of(s, payload, std::move(pdf), std::move(svg), true);
  } catch (...) {
    return std::nullopt;
  }
}

Json source_records_for_owner(const fs::path& project_root, const std::string& script,
                              const std::optional<std::string>& run_config,
                              const std::optional<fs::path>& storage_root) {
  Json owner = validate_owner(Json{{"script", script}, {"run_config", run_config ? Json(*run_config) : Json(nullptr)}});
  Store s = store_of(storage_root);
  const std::string project = project_value(s, project_root);
  // A store that does not exist yet has no records, so the answer is an empty array. Broken
  // records further down do throw, because a partial list of ownership could be taken for a
  // complete one.
  if (!fs::exists(fs::symlink_status(s.root))) return Json::array();
  check_dir(s.root);
  std::vector<fs::path> files;
  for (const fs::path& d : {s.entries(), s.snapshots()}) {
    if (!fs::exists(fs::symlink_status(d))) continue;
    check_dir(d);
    for (const auto& p : listing(d, ".json")) files.push_back(p);
  }
  // Entries and archived versions are counted together, as in durable_admission, so a store within
  // its limits passes here.
  if (files.size() > MAX_SNAPSHOTS) invalid("Figure ownership metadata budget exceeded");
  long long total = 0;
  std::set<std::string> archived_ids;
  std::vector<Json> payloads;
  for (const auto& p : files) {
    total += size_of_file(p);
    if (total > MAX_TOTAL_BYTES) invalid("Figure ownership metadata budget exceeded");
    Json payload = read_record(p, std::nullopt);
    // The ids are gathered in full before the rows are built, because entries are read first and
    // the archived versions that the check below needs come after them.
    if (p.parent_path().filename() == "snapshots") archived_ids.insert(snapshot_id_of(payload));
    payloads.push_back(payload);
  }
  std::map<std::tuple<std::string, std::string, std::string, long long>, bool> rows;
  for (const auto& payload : payloads) {
    if (payload["identity"]["project"] != project) continue;
    if (!payload.contains("execution_owner") || !same(payload["execution_owner"], owner)) continue;
    if (s.durable && !archived_ids.count(snapshot_id_of(payload)))
      invalid("Figure execution ownership archive is missing");
    Json rk = receipt_key_of_payload(payload);
    bool current = false;
    Json source_identity = source_identity_of(payload["identity"]);
    fs::path marker = s.sources() / (digest(source_identity) + ".json");
    if (fs::exists(fs::symlink_status(marker))) {
      Json m = check_marker(parse_record_bytes(read_bounded(marker, MAX_METADATA_BYTES)), digest(source_identity));
      // The marker decides what is current. For the cache, marker and record must also be within
      // age, so a row is not called current when load would refuse it as expired.
      current = same(m["identity"], source_identity) && same(m["receipt"], rk) &&
                (s.durable || (within_age(m["updated_at"]) && within_age(payload["created_at"])));
    }
    auto key = std::make_tuple(payload["identity"]["source_id"].get<std::string>(), rk["receipt_id"].get<std::string>(),
                               rk["receipt_identity"].get<std::string>(), rk["generation"].get<long long>());
    // An entry and its archived version share a key and become one row. A new key starts as false,
    // and one current record is enough to make the row true.
    rows[key] = rows[key] || current;
  }
  Json out = Json::array();
  // The map is ordered by its key, so rows come out sorted by source id, then receipt id, receipt
  // identity and generation.
  for (const auto& [k, current] : rows)
    out.push_back(Json{{"source_id", std::get<0>(k)},
                       {"receipt_id", std::get<1>(k)},
                       {"receipt_identity", std::get<2>(k)},
                       {"generation", std::get<3>(k)},
                       {"current", current}});
  return out;
}

}  // namespace quorvel::svgstore
