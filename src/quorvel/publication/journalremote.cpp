/*
 * Keeps a local copy of a signed journal catalogue and fetches single journal packs and snapshot
 * images on demand. sync fetches the index, verify_envelope checks its signature and fields, and
 * store_index writes it; ensure_journal then gets one pack, whose size and hash must match that
 * index. load_cached rebuilds the catalogue from the cache folder and repeats these checks, so the
 * files are the state that processes share. state.json holds the highest revision accepted, the
 * last attempt and the locale. sync and ensure_journal report a RemoteCatalogError from a base
 * address as a state in their answer.
 */
#include "quorvel/publication/journalremote.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/netregion.h"
#include "quorvel/maker/installation.h"
#include "quorvel/publication/journals.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#ifndef QUORVEL_JOURNAL_KEY_PROD1
// The maker's public key for the catalogue index; configured per build.
#define QUORVEL_JOURNAL_KEY_PROD1 ""
#endif
#ifndef QUORVEL_JOURNAL_CATALOG_CN
#define QUORVEL_JOURNAL_CATALOG_CN "https://catalog-cn.quorvel.invalid/v1/journal-catalog/"
#endif
#ifndef QUORVEL_JOURNAL_CATALOG_GLOBAL
#define QUORVEL_JOURNAL_CATALOG_GLOBAL "https://catalog.quorvel.invalid/v1/journal-catalog/"
#endif

namespace quorvel::journalremote {

namespace {

// Reads two digits at a time; a single digit left at the end is dropped, and std::stoi throws when
// a pair does not start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

[[noreturn]] void fail(const char* code, const char* message) { throw RemoteCatalogError(code, message); }

// Floats and booleans are refused, so neither 1.0 nor true passes where a whole number is wanted.
bool is_json_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Later code indexes the result without looking again, for example
// index["journals"][id]["bundle"]["sha256"], so whatever it reads unconditionally has to be
// checked here.
void check_index(const Json& idx) {
  static const std::regex pub_re("^[a-z0-9][a-z0-9_.-]{0,63}$");
  static const std::regex jr_re("^[a-z0-9][a-z0-9_.-]{0,95}$");
  static const std::regex date_re("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
  static const std::regex sha_re("^[0-9a-f]{64}$");
  // is_object comes first because value() throws on anything but an object.
  if (!idx.is_object() || !is_json_int(idx.value("schema", Json())) || idx["schema"] != 1 ||
      idx.value("kind", Json()) != INDEX_KIND)
    fail("index_invalid", "索引 schema / kind 不对");
  // A missing key yields a null value, kept alive by the const reference, and is then refused like
  // a value of the wrong type.
  const Json& rev = idx.contains("catalog_rev") ? idx["catalog_rev"] : Json();
  if (!is_json_int(rev) || rev.get<long long>() < 1) fail("index_invalid", "catalog_rev 必须是正整数");
  const Json& issued = idx.contains("issued") ? idx["issued"] : Json();
  if (!issued.is_string() || !std::regex_match(issued.get<std::string>(), date_re))
    fail("index_invalid", "issued 不是日期");
  if (!idx.contains("publishers") || !idx["publishers"].is_object() || !idx.contains("journals") ||
      !idx["journals"].is_object())
    fail("index_invalid", "缺 publishers / journals");
  for (auto it = idx["publishers"].begin(); it != idx["publishers"].end(); ++it) {
    const Json& p = it.value();
    // A publisher holds a label and nothing else, whereas a journal below may carry more fields,
    // such as `issn` and `aliases`.
    if (!std::regex_match(it.key(), pub_re) || !p.is_object() || p.size() != 1 || !p.contains("label") ||
        !p["label"].is_string())
      fail("index_invalid", "出版社条目不合法");
  }
  for (auto it = idx["journals"].begin(); it != idx["journals"].end(); ++it) {
    const Json& j = it.value();
    // The chain relies on short-circuiting: each lookup is preceded by the test that the field
    // exists and has its type. The publisher must be one of those listed, and `bundle` has exactly
    // a lower-case SHA-256 and a size from 1 to MAX_BUNDLE_BYTES.
    bool ok = std::regex_match(it.key(), jr_re) && j.is_object() && j.contains("label") && j["label"].is_string() &&
              j.contains("publisher") && j["publisher"].is_string() &&
              idx["publishers"].contains(j["publisher"].get<std::string>()) && j.contains("bundle") &&
              j["bundle"].is_object() && j["bundle"].size() == 2 && j["bundle"].contains("sha256") &&
              j["bundle"]["sha256"].is_string() &&
              std::regex_match(j["bundle"]["sha256"].get<std::string>(), sha_re) && j["bundle"].contains("bytes") &&
              is_json_int(j["bundle"]["bytes"]) && j["bundle"]["bytes"].get<long long>() >= 1 &&
              j["bundle"]["bytes"].get<long long>() <= static_cast<long long>(MAX_BUNDLE_BYTES);
    if (!ok) fail("index_invalid", "期刊条目不合法");
  }
}

}  // namespace

// Declared ahead because the short verify_envelope needs it, while its body depends on the
// services further down.
const KeyTable& active_keys();

const KeyTable& trusted_keys() {
  static const KeyTable keys = [] {
    KeyTable t;
    std::string k = QUORVEL_JOURNAL_KEY_PROD1;
    if (!k.empty()) t["prod-1"] = k;
    return t;
  }();
  return keys;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // libsodium reads a fixed number of bytes through the bare pointers, so a shorter key or
  // signature must be turned away before the call.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  // sodium_init returns 1 when it has run before, so calling it each time is fine; only a negative
  // result is a failure.
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

Json verify_envelope(std::string_view raw) { return verify_envelope(raw, active_keys()); }

// Goes from the outside in: the envelope's form, then algorithm and key id, then the signature,
// and the payload is parsed last. The error codes follow this order, so an index with a bad
// signature reports signature_invalid whatever its payload holds.
Json verify_envelope(std::string_view raw, const KeyTable& keys) {
  auto env = core::try_parse_json(raw);
  if (!env || !core::is_valid_utf8(raw)) fail("index_invalid", "索引信封不是 JSON");
  if (!env->is_object()) fail("index_invalid", "索引信封不是对象");
  // A field that is missing, null or an empty text counts as absent, which gives
  // signature_missing; one of another type passes here and ends as signature_invalid, since it is
  // not decoded.
  auto nonempty = [&](const char* k) {
    return env->contains(k) && !(*env)[k].is_null() && !((*env)[k].is_string() && (*env)[k].get<std::string>().empty());
  };
  if (!nonempty("sig") || !nonempty("payload")) fail("signature_missing", "索引没有签名");
  if (env->value("alg", Json()) != "ed25519") fail("signature_invalid", "不支持的签名算法");
  const Json& kid = env->contains("key_id") ? (*env)["key_id"] : Json();
  if (!kid.is_string() || !keys.count(kid.get<std::string>())) fail("key_unknown", "签名钥不在内置公钥里");
  std::optional<std::string> payload, sig, key;
  if ((*env)["payload"].is_string()) payload = core::base64_decode_strict((*env)["payload"].get<std::string>());
  if ((*env)["sig"].is_string()) sig = core::base64_decode_strict((*env)["sig"].get<std::string>());
  key = core::base64_decode_strict(keys.at(kid.get<std::string>()));
  if (!payload || !sig || !key) fail("signature_invalid", "签名或载荷不是合法 base64");
  // The signature covers the decoded payload bytes, not the base64 text, so exactly these bytes
  // are parsed below.
  if (!ed25519_verify(*key, *payload, *sig)) fail("signature_invalid", "签名不匹配");
  auto idx = core::try_parse_json(*payload);
  if (!idx || !core::is_valid_utf8(*payload)) fail("index_invalid", "索引载荷不是 JSON");
  check_index(*idx);
  return *idx;
}

// Builds the skeleton catalogue of names alone. The `bundle` entry is left out on purpose of the
// result's shape: it describes a download, and assemble later replaces the skeleton entry by the
// pack's own journal.
Json assemble_without_packs(const Json& index) {
  Json publishers = Json::object();
  for (auto it = index["publishers"].begin(); it != index["publishers"].end(); ++it)
    publishers[it.key()] = Json{{"label", it.value()["label"]}};
  Json journals = Json::object();
  for (auto it = index["journals"].begin(); it != index["journals"].end(); ++it) {
    const Json& j = it.value();
    Json s = Json{{"label", j["label"]}, {"publisher", j["publisher"]}};
    if (j.contains("issn")) s["issn"] = j["issn"];
    if (j.contains("aliases")) s["aliases"] = j["aliases"];
    journals[it.key()] = s;
  }
  return Json{{"schema", 1}, {"catalog_rev", index["catalog_rev"]}, {"publishers", publishers}, {"journals", journals}};
}

// Checks the verifier itself, then optionally an index file against the given keys. Problems with
// either come out as std::runtime_error, with the catalogue error's code put in front of its
// message.
void selftest(const std::optional<std::string>& index_path, const KeyTable& keys) {
  // RFC 8032, section 7.1, test 1: the empty message.
  const std::string pk = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  if (!ed25519_verify(pk, "", sig)) throw std::runtime_error("journal Ed25519 selftest failed: RFC 8032 vector rejected");
  // The same signature over another message must fail; a verifier that accepts everything would
  // pass the first check.
  if (ed25519_verify(pk, "tampered", sig))
    throw std::runtime_error("journal Ed25519 selftest accepted a tampered message");
  if (index_path) {
    std::string raw;
    try {
      raw = atomicio::read_file(*index_path);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot read index: ") + e.what());
    }
    Json index;
    try {
      index = verify_envelope(raw, keys);
    } catch (const RemoteCatalogError& e) {
      throw std::runtime_error(e.code() + ": " + e.message());
    }
    Json catalog = assemble_without_packs(index);
    std::printf("journal catalog rev=%s journals=%zu\n", core::dump_compact(catalog["catalog_rev"]).c_str(),
                catalog["journals"].size());
  }
  std::printf("journal Ed25519 selftest passed\n");
  std::fflush(stdout);
}


// ------------------------------------------------------------ services

namespace {

constexpr const char* LOGGER = "quorvel.journalremote";

// The mutexes and shared values below are statics inside functions, so they are built on first use
// and do not depend on the order in which source files are initialised.
std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
Services& services_ref() {
  static Services s;
  return s;
}
// Returns a copy, so the mutex is not held while a transport runs; a request in progress keeps the
// services it started with.
Services current_services() {
  std::lock_guard<std::mutex> g(services_mutex());
  return services_ref();
}

// The module lock: sync, ensure_journal and the download part of
// snapshot_path run one at a time in a process.
std::recursive_mutex& module_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::mutex& memory_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& set_client() {
  static std::optional<std::string> v;
  return v;
}
std::map<std::string, double>& snapshot_failures() {
  static std::map<std::string, double> m;
  return m;
}

// Overload for composed messages and for a waiting time; a call with two string literals still
// picks the `const char*` form above.
[[noreturn]] void fail(const std::string& code, const std::string& message,
                       std::optional<long long> retry = std::nullopt) {
  throw RemoteCatalogError(code, message, retry);
}

bool quota_code(const std::string& code) {
  for (const char* q : QUOTA_CODES)
    if (code == q) return true;
  return false;
}

const std::regex& journal_id_re() {
  static const std::regex re("^[a-z0-9][a-z0-9_.-]{0,95}$");
  return re;
}

// The narrow alphabet also keeps line breaks out of the X-Quorvel-Device header, where the token
// is sent.
bool valid_token(const Json& v) {
  static const std::regex re("^[A-Za-z0-9_-]{16,128}$");
  return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

// Keeps the unreserved URL characters and writes the rest byte by byte, so "a+b" becomes "a%2Bb"
// and a UTF-8 letter yields one escape per byte.
std::string pct_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

fs::path index_path() { return cache_dir() / INDEX_NAME; }
fs::path state_path() { return cache_dir() / "state.json"; }
fs::path device_path() { return cache_dir() / "device.json"; }
fs::path bundles_dir() { return cache_dir() / "bundles"; }

// A missing file, broken JSON and a value that is not an object all read as {}, so callers can go
// straight to value() with a default.
Json read_json_object(const fs::path& p) {
  auto raw = atomicio::try_read_file(p);
  if (!raw) return Json::object();
  auto j = core::try_parse_json(*raw);
  return j && j->is_object() ? *j : Json::object();
}

// ---------------------------------------------------------- directory lock

// Serialises state.json updates and token issue across the processes that
// share the cache folder; never waits longer than 10 s, and goes ahead
// without the lock when it cannot have it (every write is atomic).
class DirLock {
 public:
  // Not re-entrant: a second DirLock in the same thread finds the file of the first and waits for
  // it. Code that holds one must therefore not call patch_state or token.
  DirLock() {
    std::error_code ec;
    core::makefolders::make(cache_dir(), ec);
    if (ec) return;
    path_ = cache_dir() / "lock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      // O_EXCL makes creation fail when the file exists, so creating it is the act of taking the
      // lock; the descriptor itself is not needed.
      int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        held_ = true;
        return;
      }
      // Age is judged by the file's modification time, so a lock left behind by a process that
      // ended is removed after LOCK_STALE_S and creation is tried again at once.
      struct stat st {};
      if (::stat(path_.c_str(), &st) == 0 && core::now_seconds() - static_cast<double>(st.st_mtime) > LOCK_STALE_S) {
        ::unlink(path_.c_str());
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A lock that could not be had belongs to someone else, so the file is removed only when this
  // object made it.
  ~DirLock() {
    if (held_) ::unlink(path_.c_str());
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  fs::path path_;
  bool held_ = false;
};

// Reads, merges and writes under the lock, so keys set by other calls, such as `locale`, survive
// an update of `max_rev`. A null in the patch is stored as null and does not remove the key. A
// failure is logged and swallowed: the caller's own result does not depend on it.
void patch_state(const Json& patch) {
  try {
    DirLock lock;
    Json state = read_json_object(state_path());
    for (auto it = patch.begin(); it != patch.end(); ++it) state[it.key()] = it.value();
    atomicio::write_json(state_path(), state);
  } catch (const std::exception& e) {
    log::info(LOGGER, "期刊库状态写不进去: %s", std::string(typeid(e).name()));
  }
}

// ----------------------------------------------------------------- requests

Headers common_headers() {
  return {{"User-Agent", "Quorvel/" + installation::current_version()},
          {"Accept", "*/*"},
          {"X-Quorvel-Client", client_type()}};
}

// The body of a 200 answer of at most `cap` bytes; every other answer
// becomes the error its status and body name.
std::string fetch(const std::string& method, const std::string& url, size_t cap, const Headers& extra = {}) {
  // An injected transport takes precedence over HTTPS, and its reply passes through the same size
  // and status checks.
  Services svc = current_services();
  Transport transport = svc.transport ? svc.transport : https_transport();
  Headers headers = common_headers();
  for (const auto& h : extra) headers.push_back(h);
  TransportReply reply = transport(method, url, cap, headers);
  if (reply.status == 200) {
    if (reply.body.size() > cap) fail("bundle_invalid", "响应超过体积上限");
    return std::move(reply.body);
  }
  // An error body cut here may no longer parse; its code is then empty and the answer ends as
  // server_error.
  if (reply.body.size() > MAX_ERROR_BODY_BYTES) reply.body.resize(MAX_ERROR_BODY_BYTES);
  auto body = core::try_parse_json(reply.body);
  const std::string code = body && body->is_object() ? core::json_str(*body, "code") : "";
  if (reply.status == 429 && quota_code(code)) {
    std::optional<long long> retry;
    // Only a non-negative integer is taken as the waiting time; otherwise the quota error carries
    // none.
    const Json r = body->value("retry_after_s", Json());
    if (is_json_int(r) && r.get<long long>() >= 0) retry = r.get<long long>();
    fail(code, code, retry);
  }
  // These two codes are kept apart because download_pack reacts to them: a new token for
  // device_unknown, a new index for stale_rev.
  if (reply.status == 401 && code == "device_unknown") fail("device_unknown", "device_unknown");
  if (reply.status == 404 && code == "stale_rev") fail("stale_rev", "stale_rev");
  if (reply.status == 404 && code == "no_such_journal") fail("unknown_journal", "unknown_journal");
  fail("server_error", "HTTP " + std::to_string(reply.status));
}

// The device token, issued once by the service and shared through
// device.json by every process on the machine.
std::string token(bool renew = false, const std::string& stale = "") {
  // The ordinary case reads the file without taking the lock.
  if (!renew) {
    const Json stored = read_json_object(device_path()).value("token", Json());
    if (valid_token(stored)) return stored.get<std::string>();
  }
  DirLock lock;
  // Read again under the lock, since another process may have stored a token while this one
  // waited. In a renewal, a stored token that differs from `stale` is such a newer one and is
  // used; the rejected token itself is not.
  const Json stored = read_json_object(device_path()).value("token", Json());
  if (valid_token(stored) && stored.get<std::string>() != stale && (!renew || !stale.empty()))
    return stored.get<std::string>();
  const auto bases = base_urls();
  if (bases.empty()) fail("network", "no service base");
  std::optional<RemoteCatalogError> error;
  // The next base is tried after a failure, except after a quota error, which ends the loop. The
  // list is not empty here, so `error` is set when the loop runs out.
  for (const auto& base : bases) {
    try {
      const std::string raw = fetch("POST", base + "device", MAX_DEVICE_BYTES);
      auto j = core::try_parse_json(raw);
      if (!j || !j->is_object() || !valid_token(j->value("token", Json()))) fail("server_error", "令牌形状不对");
      const std::string t = (*j)["token"].get<std::string>();
      // Mode 0600 keeps the token readable by its owner alone.
      atomicio::write_bytes(device_path(), atomicio::dumps_json(Json{{"token", t}}), 0600);
      return t;
    } catch (const RemoteCatalogError& e) {
      error = e;
      if (quota_code(e.code())) break;
    }
  }
  throw *error;
}

// --------------------------------------------------------------- the cache

Json index_from_base(const std::string& base) {
  const std::string raw = fetch("GET", base + INDEX_NAME, MAX_INDEX_BYTES);
  Json idx = verify_envelope(raw);
  const long long rev = idx["catalog_rev"].get<long long>();
  // An equal revision passes, as sync needs it to find that nothing changed: with a floor of 12,
  // revision 11 is refused and 12 accepted.
  const long long floor = rev_floor();
  if (rev < floor) fail("rev_rollback", "catalog_rev " + std::to_string(rev) + " < " + std::to_string(floor));
  idx["_raw"] = raw;  // kept only while the fetch runs; removed before use
  return idx;
}

// Must run before the index is assembled or stored, so that the helper key `_raw` does not travel
// on with it.
std::string take_raw(Json& idx) {
  std::string raw = idx["_raw"].get<std::string>();
  idx.erase("_raw");
  return raw;
}

// Deletes packs that the given index does not name by hash. Files without the .json ending stay.
void prune(const Json& index) {
  std::set<std::string> keep;
  for (auto it = index["journals"].begin(); it != index["journals"].end(); ++it)
    keep.insert(it.value()["bundle"]["sha256"].get<std::string>() + ".json");
  std::error_code ec;
  if (!fs::is_directory(bundles_dir(), ec)) return;
  for (const auto& entry : fs::directory_iterator(bundles_dir())) {
    const std::string name = entry.path().filename().string();
    if (core::ends_with(name, ".json") && !keep.count(name)) fs::remove(entry.path());
  }
}

// The raw envelope is written, not the parsed index, because load_cached verifies the signature
// again. Pruning comes last: before the new index is in place, the old one may still refer to
// those packs.
void store_index(const std::string& raw, const Json& index) {
  atomicio::write_bytes(index_path(), raw);
  // The maximum keeps the floor from falling.
  patch_state(Json{{"max_rev", std::max(rev_floor(), index["catalog_rev"].get<long long>())}});
  prune(index);
}

// When the stored packs do not make a valid catalogue with this index, the index is used without
// them rather than lost. If it fails on its own too, the error goes to the caller.
Cached build_cached(const Json& index, const std::map<std::string, Json>& packs) {
  try {
    return make_cached(index, packs);
  } catch (const RemoteCatalogError&) {
    return make_cached(index, {});
  }
}

void carry_cache(Json& answer, const std::optional<Cached>& cache, long long have) {
  answer["rev"] = cache ? Json(cache->rev) : Json();
  // The catalogue is sent when it is newer than the caller's or when packs are loaded, since a
  // pack changes the content without changing the revision. With have = 5, a cached revision 5 and
  // no pack, it is null; `rev` and `loaded` are filled in either way.
  answer["catalog"] = cache && (cache->rev > have || !cache->bundles.empty()) ? cache->catalog : Json();
  Json loaded = Json::array();
  if (cache)
    for (const auto& id : cache->loaded_ids) loaded.push_back(id);
  answer["loaded"] = loaded;
}

// Without a recorded attempt the answer is yes. Otherwise the waiting time depends on how the last
// attempt ended.
bool due(double now) {
  const Json state = read_json_object(state_path());
  const Json attempt = state.value("last_attempt", Json());
  if (!attempt.is_number() || attempt.is_boolean()) return true;
  const Json ok = state.value("last_ok", Json());
  const double since = now - attempt.get<double>();
  // A success stores the same `now` under both keys and a failure sets last_ok to null, so
  // equality means that the latest attempt succeeded.
  const bool succeeded = ok.is_number() && ok.get<double>() == attempt.get<double>();
  return since >= (succeeded ? SYNC_INTERVAL_S : RETRY_AFTER_FAILURE_S);
}

Json ensure_answer(const char* state, const Json& code, const Json& retry = nullptr, const Json& bundle = nullptr) {
  return Json{{"state", state}, {"code", code}, {"retry_after_s", retry}, {"bundle", bundle}};
}

// One pack from one base, checked against the index in use and proven to
// assemble before anything is written.
Json download_pack(const std::string& base, const std::string& journal_id, Json index) {
  // Filled only after a stale_rev answer; the newer index waits here until a pack has been proven
  // against it.
  std::optional<std::string> refetched_raw;
  bool renewed = false, refetched = false;
  std::string tok = token();
  // Each of the two recoveries below can happen once, so the loop makes at most three pack
  // requests.
  while (true) {
    // Looked up afresh in each round, because a refetched index brings a new hash, size and
    // revision.
    const Json& entry = index["journals"][journal_id];
    const size_t cap = entry["bundle"]["bytes"].get<size_t>();
    const std::string url =
        base + "journals/" + pct_encode(journal_id) + "?rev=" + std::to_string(index["catalog_rev"].get<long long>());
    try {
      const std::string raw = fetch("GET", url, cap, {{"X-Quorvel-Device", tok}});
      Json pack = check_bundle(index, journal_id, raw);
      std::map<std::string, Json> packs = bundles_on_disk(index);
      packs[journal_id] = pack;
      // The result is dropped; the call is there to throw catalog_invalid before a pack that
      // spoils the catalogue reaches the disk.
      assemble(index, packs);
      // Before the pack is written, as store_index prunes by the new index and a later load looks
      // for packs under its hashes.
      if (refetched_raw) store_index(*refetched_raw, index);
      std::error_code ec;
      core::makefolders::make(bundles_dir(), ec);
      // Stored byte for byte under its hash, so bundles_on_disk can run the same size and hash
      // check on it.
      atomicio::write_bytes(bundles_dir() / (entry["bundle"]["sha256"].get<std::string>() + ".json"), raw);
      patch_state(Json{{"max_rev", std::max(rev_floor(), index["catalog_rev"].get<long long>())}});
      return pack;
    } catch (const RemoteCatalogError& e) {
      if (e.code() == "device_unknown" && !renewed) {
        renewed = true;
        // The rejected token is passed along so that token() can tell it from one that another
        // process has renewed since.
        tok = token(true, tok);
        continue;
      }
      if (e.code() == "stale_rev" && !refetched) {
        refetched = true;
        Json fresh = index_from_base(base);
        refetched_raw = take_raw(fresh);
        // The journal may be gone from the newer index, and the lookup at the top of the loop
        // relies on its being there.
        if (!fresh["journals"].contains(journal_id)) fail("unknown_journal", "索引里没有这本刊");
        index = fresh;
        continue;
      }
      throw;
    }
  }
}

}  // namespace

// With injected keys the reference points to a per-thread copy, which the next call on this thread
// overwrites; do not keep it across calls.
const KeyTable& active_keys() {
  static thread_local KeyTable copy;
  Services svc = current_services();
  if (!svc.keys) return trusted_keys();
  copy = *svc.keys;
  return copy;
}

const std::vector<std::string>& catalog_urls() {
  static const std::vector<std::string> urls = {QUORVEL_JOURNAL_CATALOG_CN, QUORVEL_JOURNAL_CATALOG_GLOBAL};
  return urls;
}

void set_services(Services services) {
  std::lock_guard<std::mutex> g(services_mutex());
  services_ref() = std::move(services);
}

Transport https_transport(const std::string& ca_file) {
  return [ca_file](const std::string& method, const std::string& url, size_t cap, const Headers& headers) {
    httpsclient::Request req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    req.timeout_s = NETWORK_TIMEOUT_S;
    // One byte above the cap, so that an oversized body can still be told from one of exactly
    // `cap` bytes by the check in fetch.
    req.max_body = cap + 1;
    req.https_only = true;
    req.ca_file = ca_file;
    try {
      auto res = httpsclient::perform(req);
      return TransportReply{res.status, std::move(res.body)};
    } catch (const httpsclient::TransportError& e) {
      // An HTTP error status is an answer, and fetch reads the service's code from its body.
      // Failures without a status become the code "network".
      if (e.type_name() == "HTTPError" && e.status() > 0) return TransportReply{e.status(), e.body()};
      throw RemoteCatalogError("network", e.type_name());
    }
  };
}

Json check_bundle(const Json& index, const std::string& journal_id, std::string_view raw) {
  if (!index["journals"].contains(journal_id)) fail("unknown_journal", "索引里没有这本刊");
  const Json& entry = index["journals"][journal_id];
  // The signature covers the index and the index names this size and hash, which ties the pack to
  // the signature without one of its own. Parsing follows only after that.
  if (raw.size() != entry["bundle"]["bytes"].get<size_t>() ||
      core::sha256_hex(raw) != entry["bundle"]["sha256"].get<std::string>())
    fail("bundle_invalid", "刊包大小或哈希与签名索引不符");
  auto pack = core::try_parse_json(raw);
  if (!pack || !core::is_valid_utf8(raw)) fail("bundle_invalid", "刊包不是 JSON");
  const Json& p = *pack;
  // Exactly four keys, and the ids repeated inside the pack must agree with the index entry, so a
  // pack cannot be filed under another journal or publisher.
  const bool ok = p.is_object() && p.size() == 4 && p.value("journal_id", Json()) == journal_id &&
                  p.value("publisher_id", Json()) == entry["publisher"] && p.contains("journal") &&
                  p["journal"].is_object() && p["journal"].value("publisher", Json()) == entry["publisher"] &&
                  p.contains("publisher") && p["publisher"].is_object();
  if (!ok) fail("bundle_invalid", "刊包形状不对");
  return p;
}

// Merges three layers in which the later one wins: names from the index, then the seed catalogue,
// then loaded packs. A journal in both seed and pack thus has the pack's content. Changing the
// order of the loops changes which content is shown.
Json assemble(const Json& index, const std::map<std::string, Json>& packs) {
  const Json skeleton = assemble_without_packs(index);
  const Json seed = seed_catalog();
  Json publishers = skeleton["publishers"], journals = skeleton["journals"];
  for (auto it = seed["publishers"].begin(); it != seed["publishers"].end(); ++it) publishers[it.key()] = it.value();
  for (const auto& [id, pack] : packs) publishers[pack["publisher_id"].get<std::string>()] = pack["publisher"];
  for (auto it = seed["journals"].begin(); it != seed["journals"].end(); ++it) journals[it.key()] = it.value();
  for (const auto& [id, pack] : packs) journals[id] = pack["journal"];
  Json catalog{{"schema", 1}, {"catalog_rev", index["catalog_rev"]}, {"publishers", publishers}, {"journals", journals}};
  try {
    // The merged whole is validated, since parts that are valid alone may not fit together; a
    // failure becomes catalog_invalid.
    return journals::validate_catalog(catalog);
  } catch (const journals::JournalCatalogError& e) {
    fail("catalog_invalid", e.code() + ": " + e.message());
  }
}

Cached make_cached(const Json& index, const std::map<std::string, Json>& packs) {
  Cached c;
  c.catalog = assemble(index, packs);
  c.index = index;
  c.bundles = packs;
  c.rev = index["catalog_rev"].get<long long>();
  // The set merges seed and pack ids without repeats and leaves them sorted.
  std::set<std::string> ids;
  const Json seed = seed_catalog();
  for (auto it = seed["journals"].begin(); it != seed["journals"].end(); ++it) ids.insert(it.key());
  for (const auto& [id, pack] : packs) ids.insert(id);
  c.loaded_ids.assign(ids.begin(), ids.end());
  return c;
}

// Unset, empty, "0", "false" and "no" leave syncing on, ignoring case and outer blanks; another
// value such as "1" turns it off.
bool disabled() {
  auto v = core::env_get("QUORVEL_NO_JOURNAL_SYNC");
  if (!v) return false;
  const std::string s = core::to_lower_ascii(core::trim(*v));
  return !(s.empty() || s == "0" || s == "false" || s == "no");
}

std::vector<std::string> base_urls(const std::optional<std::string>& locale) {
  if (auto env = core::env_get("QUORVEL_JOURNAL_CATALOG_URL")) {
    std::string url = core::trim(*env);
    if (!url.empty()) {
      // An override that is not https gives an empty list rather than the built-in addresses; sync
      // and ensure_journal then answer "offline" with "network".
      if (!core::starts_with(core::to_lower_ascii(url), "https://")) return {};
      // Paths are appended directly to the base, so it has to end in a slash.
      if (!core::ends_with(url, "/")) url += "/";
      return {url};
    }
  }
  std::optional<std::string> loc = locale;
  if (!loc) {
    // Without a locale from the caller, the one kept by remember_locale decides.
    const Json stored = read_json_object(state_path()).value("locale", Json());
    if (stored.is_string()) loc = stored.get<std::string>();
  }
  Services svc = current_services();
  const bool cn = svc.region_is_cn ? svc.region_is_cn(loc) : netregion::region_is_cn(loc);
  const auto& urls = catalog_urls();
  // Both addresses are returned in either case; the region settles only which is tried first.
  return cn ? std::vector<std::string>{urls[0], urls[1]} : std::vector<std::string>{urls[1], urls[0]};
}

// Accepts a language with at most one subtag, such as "zh-CN"; "zh_CN" is ignored. An unchanged
// locale returns early and spares the lock and the write.
void remember_locale(const std::optional<std::string>& locale) {
  static const std::regex re("^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})?$");
  if (!locale || !std::regex_match(*locale, re)) return;
  if (read_json_object(state_path()).value("locale", Json()) == *locale) return;
  patch_state(Json{{"locale", *locale}});
}

// The environment wins over set_client_type, which wins over CLIENT_TYPE. A value that does not
// fit the pattern is passed over, so the request header gets no odd text from there.
std::string client_type() {
  static const std::regex re("^(app|agent-[a-z0-9][a-z0-9-]{0,31})$");
  if (auto env = core::env_get("QUORVEL_JOURNAL_CLIENT")) {
    const std::string v = core::to_lower_ascii(core::trim(*env));
    if (std::regex_match(v, re)) return v;
  }
  std::lock_guard<std::mutex> g(memory_mutex());
  return set_client() ? *set_client() : CLIENT_TYPE;
}

// Nothing, or a value outside the pattern, clears an earlier setting instead of keeping it.
void set_client_type(const std::optional<std::string>& value) {
  static const std::regex re("^(app|agent-[a-z0-9][a-z0-9-]{0,31})$");
  std::lock_guard<std::mutex> g(memory_mutex());
  if (value && std::regex_match(*value, re)) set_client() = *value;
  else set_client().reset();
}

fs::path cache_dir() { return config::data_path({"journal-catalog"}); }

// An empty catalogue stands in for a seed that cannot be loaded, so assemble can still work from
// the index and packs.
Json seed_catalog() {
  try {
    return journals::load_catalog();
  } catch (const std::exception&) {
    return Json{{"schema", 1}, {"catalog_rev", 1}, {"publishers", Json::object()}, {"journals", Json::object()}};
  }
}

long long seed_rev() {
  try {
    return journals::catalog_rev();
  } catch (const std::exception&) {
    return 0;
  }
}

// The lowest revision accepted: the higher of the seed's and the stored `max_rev`. A missing or
// damaged state.json falls back to the seed's revision.
long long rev_floor() {
  const Json max_rev = read_json_object(state_path()).value("max_rev", Json());
  return std::max(seed_rev(), is_json_int(max_rev) ? max_rev.get<long long>() : 0LL);
}

// A pack that is missing or fails its check is skipped, and the journal then counts as not loaded,
// so ensure_journal fetches it anew.
std::map<std::string, Json> bundles_on_disk(const Json& index) {
  std::map<std::string, Json> out;
  for (auto it = index["journals"].begin(); it != index["journals"].end(); ++it) {
    auto raw = atomicio::try_read_file(bundles_dir() / (it.value()["bundle"]["sha256"].get<std::string>() + ".json"));
    if (!raw) continue;
    try {
      out[it.key()] = check_bundle(index, it.key(), *raw);
    } catch (const RemoteCatalogError&) {
    }
  }
  return out;
}

// Reads and verifies from disk at each call, so it sees what other processes have stored. An index
// that no longer verifies gives nothing, as if none were cached.
std::optional<Cached> load_cached() {
  auto raw = atomicio::try_read_file(index_path());
  if (!raw) return std::nullopt;
  Json index;
  try {
    index = verify_envelope(*raw);
  } catch (const RemoteCatalogError&) {
    return std::nullopt;
  }
  try {
    return build_cached(index, bundles_on_disk(index));
  } catch (const RemoteCatalogError&) {
    return std::nullopt;
  }
}

Json sync(long long have, bool force, double now, const std::optional<std::string>& locale) {
  std::lock_guard<std::recursive_mutex> g(module_mutex());
  Json answer = Json::object();
  if (disabled()) {
    answer["fetch"] = "disabled";
    answer["code"] = "disabled";
    carry_cache(answer, load_cached(), have);
    return answer;
  }
  // `force` skips the waiting time but not the switch tested above.
  if (!force && !due(now)) {
    answer["fetch"] = "throttled";
    answer["code"] = nullptr;
    carry_cache(answer, load_cached(), have);
    return answer;
  }
  remember_locale(locale);
  // Stands when there is no base to try; otherwise the error of the last base tried replaces it.
  std::string last_code = "network";
  for (const auto& base : base_urls(locale)) {
    try {
      Json idx = index_from_base(base);
      const std::string raw = take_raw(idx);
      std::optional<Cached> cache = load_cached();
      // The same revision means nothing to store; the attempt is still recorded so that the
      // waiting time starts again.
      if (cache && cache->rev == idx["catalog_rev"].get<long long>()) {
        patch_state(Json{{"last_attempt", now}, {"last_ok", now}});
        answer["fetch"] = "unchanged";
        answer["code"] = nullptr;
        carry_cache(answer, cache, have);
        return answer;
      }
      // Built before anything is written: if it throws, the cached index stays and the next base
      // is tried.
      Cached candidate = build_cached(idx, bundles_on_disk(idx));
      store_index(raw, idx);
      patch_state(Json{{"last_attempt", now}, {"last_ok", now}});
      answer["fetch"] = "updated";
      answer["code"] = nullptr;
      carry_cache(answer, candidate, have);
      return answer;
    } catch (const RemoteCatalogError& e) {
      last_code = e.code();
    }
  }
  // A null last_ok makes due() use RETRY_AFTER_FAILURE_S for the next attempt.
  patch_state(Json{{"last_attempt", now}, {"last_ok", nullptr}});
  log::info(LOGGER, "期刊库同步失败: %s", last_code);
  // "offline" is for a service that could not be reached or failed, "rejected" for an answer that
  // was refused, such as rev_rollback. The cached catalogue is handed out in both cases.
  answer["fetch"] = last_code == "network" || last_code == "server_error" ? "offline" : "rejected";
  answer["code"] = last_code;
  carry_cache(answer, load_cached(), have);
  return answer;
}

Json ensure_journal(const Json& journal_id, const std::optional<std::string>& locale) {
  // The id becomes part of a URL and a lookup key, so its form is tested before either use.
  if (!journal_id.is_string() || !std::regex_match(journal_id.get<std::string>(), journal_id_re()))
    return ensure_answer("unknown", "unknown_journal");
  const std::string id = journal_id.get<std::string>();
  std::lock_guard<std::recursive_mutex> g(module_mutex());
  std::optional<Cached> cache = load_cached();
  if (cache && cache->bundles.count(id)) return ensure_answer("ready", nullptr, nullptr, cache->bundles[id]);
  // A journal of the seed is ready without a download, and its `bundle` stays null.
  if (seed_catalog()["journals"].contains(id)) return ensure_answer("ready", nullptr);
  // With a cached index, a journal missing from it is unknown. Without one this cannot be told, so
  // the answer is "offline" unless syncing is switched off.
  if (!cache || !cache->index["journals"].contains(id)) {
    if (disabled() || cache) return ensure_answer("unknown", "unknown_journal");
    return ensure_answer("offline", "network");
  }
  if (disabled()) return ensure_answer("offline", "disabled");
  remember_locale(locale);
  std::optional<RemoteCatalogError> last;
  for (const auto& base : base_urls(locale)) {
    try {
      return ensure_answer("ready", nullptr, nullptr, download_pack(base, id, cache->index));
    } catch (const RemoteCatalogError& e) {
      last = e;
      // A quota error ends the search here as in token(); other errors move on to the next base.
      if (quota_code(e.code())) break;
    }
  }
  if (!last) return ensure_answer("offline", "network");
  const std::string code = last->code();
  if (quota_code(code))
    return ensure_answer("quota", code, last->retry_after_s() ? Json(*last->retry_after_s()) : Json());
  if (code == "network" || code == "server_error") return ensure_answer("offline", code);
  return ensure_answer("rejected", code);
}

// The file name is the hash of its content, so a file already in the cache needs no request and is
// returned before the module lock is taken.
std::optional<fs::path> snapshot_path(const std::string& file) {
  static const std::regex re("^snapshots/([0-9a-f]{64})\\.webp$");
  std::smatch m;
  // Just "snapshots/", 64 hex digits and ".webp" pass, so joining the name to the cache folder
  // cannot lead out of it.
  if (!std::regex_match(file, m, re)) return std::nullopt;
  const std::string sha = m[1];
  const fs::path local = cache_dir() / file;
  std::error_code ec;
  if (fs::is_regular_file(local, ec)) return local;
  if (disabled() || !load_cached()) return std::nullopt;
  std::lock_guard<std::recursive_mutex> g(module_mutex());
  const double now = core::now_seconds();
  {
    // A recent failure of the same file answers at once. The memory is kept per process and is not
    // written to disk.
    std::lock_guard<std::mutex> mg(memory_mutex());
    auto it = snapshot_failures().find(file);
    if (it != snapshot_failures().end() && now - it->second < SNAPSHOT_RETRY_S) return std::nullopt;
  }
  for (const auto& base : base_urls()) {
    try {
      const std::string body = fetch("GET", base + file, MAX_SNAPSHOT_BYTES, {{"X-Quorvel-Device", token()}});
      // Content that does not match its name is not stored, and the next base gets its chance.
      if (core::sha256_hex(body) != sha) continue;
      atomicio::write_bytes(local, body);
      return local;
    } catch (const RemoteCatalogError& e) {
      log::info(LOGGER, "期刊库截图取不到: %s", e.code());
    }
  }
  std::lock_guard<std::mutex> mg(memory_mutex());
  snapshot_failures()[file] = now;
  return std::nullopt;
}

Json agent_catalog(const std::optional<std::string>& locale) {
  // The sync answer is ignored: whether it updated, was throttled or failed, the catalogue is read
  // from the cache below.
  if (!disabled()) sync(0, false, core::now_seconds(), locale);
  auto cache = load_cached();
  return cache ? cache->catalog : Json();
}

Json agent_resolve(const Json& journal_id, const std::optional<std::string>& locale) {
  // Syncs only when nothing usable is cached, because ensure_journal needs an index to find the
  // journal's pack.
  if (!disabled() && !load_cached()) sync(0, false, core::now_seconds(), locale);
  Json answer = ensure_journal(journal_id, locale);
  // Loaded after ensure_journal, so that a pack fetched there is already part of the catalogue
  // returned.
  auto cache = load_cached();
  answer["catalog"] = cache ? cache->catalog : Json();
  return answer;
}

std::vector<std::string> loaded_ids() {
  auto cache = load_cached();
  return cache ? cache->loaded_ids : std::vector<std::string>{};
}

}  // namespace quorvel::journalremote
