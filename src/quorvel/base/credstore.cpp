/*
 * Keeps secrets in the desktop's Secret Service or, when that fails, in a private JSON file, and
 * gives callers a small JSON reference in place of the secret. Storing picks the backend and
 * writes its name into the reference; reading and removing follow that name, so references made
 * before a switch to the file still lead to the right store. The backends, the switch and a cache
 * of secrets are shared by the whole process under one mutex, which is released before a backend
 * is called because those calls can block.
 */
#include "quorvel/base/credstore.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "quorvel/base/config.h"
#include "quorvel/base/logsafe.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

namespace quorvel::credstore {

namespace {

constexpr const char* LOGGER = "quorvel.credstore";
// The longest an edit of the secrets file waits for another process to release the lock file.
constexpr auto FILE_LOCK_DEADLINE = std::chrono::seconds(10);

// ------------------------------------------------------------ Secret Service

const SecretSchema* schema() {
  // Items are looked up by the single attribute "entry", and the schema name takes part in the
  // match too. Changing either would leave items stored earlier unfindable.
  static const SecretSchema s = {"org.quorvel.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The GError's message as a failure, and the error freed.
[[noreturn]] void fail_with(GError* error, const char* what) {
  // The message belongs to the GError, so it is copied before the error is freed. The error may be
  // null when a call reports failure without details.
  std::string why = std::string(what) + (error && error->message ? std::string(": ") + error->message : "");
  if (error) g_error_free(error);
  throw StoreUnavailable(why);
}

class SecretServiceBackend : public Backend {
 public:
  std::string name() const override { return SECRET_SERVICE; }

  // A cheap check that opens no connection: a non-empty bus address is taken at its word,
  // otherwise a socket named "bus" must exist in the runtime folder. True is therefore only a
  // hint, and the calls that follow can still fail.
  bool reachable() override {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  void put(const std::string& entry, const std::string& label, const std::string& secret) override {
    if (!reachable()) throw StoreUnavailable("no session bus");
    GError* error = nullptr;
    // The attributes are a variadic list of name and value pairs, and the closing nullptr is what
    // ends it. Storing under an entry that exists replaces its secret.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "entry", entry.c_str(), nullptr);
    if (!ok || error) fail_with(error, "secret service store");
  }

  std::optional<std::string> get(const std::string& entry) override {
    if (!reachable()) throw StoreUnavailable("no session bus");
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "entry", entry.c_str(), nullptr);
    if (error) {
      if (value) secret_password_free(value);
      fail_with(error, "secret service lookup");
    }
    // No value and no error means that the entry does not exist, which is a normal answer and not
    // a failure.
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void remove(const std::string& entry) override {
    if (!reachable()) throw StoreUnavailable("no session bus");
    GError* error = nullptr;
    // The result is not checked because false without an error only means that nothing matched;
    // removing an absent entry succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "entry", entry.c_str(), nullptr);
    if (error) fail_with(error, "secret service clear");
  }
};

// ------------------------------------------------------------ the file

class FileBackend : public Backend {
 public:
  // Takes a function instead of a path, so the location is worked out again for each operation and
  // can follow a changed environment.
  explicit FileBackend(std::function<fs::path()> file) : file_of_(std::move(file)) {}
  std::string name() const override { return FILE_STORE; }
  bool reachable() override { return true; }

  void put(const std::string& entry, const std::string&, const std::string& secret) override {
    // The file holds only entry names and secrets; the label has no place in it.
    edit([&](Json& all) { all[entry] = secret; });
  }

  std::optional<std::string> get(const std::string& entry) override {
    std::lock_guard<std::mutex> g(m_);
    // Reading takes the mutex but not the lock file, and relies on writers replacing the file as a
    // whole instead of editing it in place.
    Json all = read(file_of_());
    auto it = all.find(entry);
    // A value that is not a string counts as absent, so a hand-edited entry does not cause a type
    // error.
    if (it == all.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  void remove(const std::string& entry) override {
    edit([&](Json& all) { all.erase(entry); });
  }

 private:
  // The mode is applied on every edit and not just at creation, so an existing folder with wider
  // rights is narrowed as well.
  void ensure_folder(const fs::path& file) {
    const fs::path dir = file.parent_path();
    std::error_code ec;
    core::makefolders::make(dir, ec);
    if (ec) throw StoreUnavailable("cannot create the secrets folder");
    ::chmod(dir.c_str(), 0700);
  }

  // The stored object; a missing file is empty, an unreadable or malformed
  // one is a failure (it is never overwritten with less).
  static Json read(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return Json::object();
    auto text = atomicio::try_read_file(file);
    if (!text) throw StoreUnavailable("cannot read the secrets file");
    auto parsed = core::try_parse_json(*text);
    if (!parsed || !parsed->is_object()) throw StoreUnavailable("the secrets file is malformed");
    return std::move(*parsed);
  }

  template <class F>
  void edit(F&& change) {
    // The mutex orders threads and the lock file orders processes. The folder must exist before
    // the lock file can be created in it, and the read has to happen under the lock: two processes
    // that had read the same content would otherwise each write back a version lacking the other's
    // entry.
    std::lock_guard<std::mutex> g(m_);
    const fs::path file = file_of_();
    ensure_folder(file);
    try {
      // The lock is a sibling file, for example keys.json.lock for keys.json, because the secrets
      // file itself is replaced and a lock on the old file would not hold off users of the new
      // one.
      auto lock = core::FileLock::acquire(file.parent_path() / (file.filename().string() + ".lock"),
                                          FILE_LOCK_DEADLINE);
      Json all = read(file);
      change(all);
      atomicio::replace_private_file(file, atomicio::dumps_json(all), 0600);
    } catch (const StoreUnavailable&) {
      // Passed on unchanged, so a failed read is not reported as a failed write.
      throw;
    } catch (const std::exception& e) {
      // Other failures, a lock timeout among them, become the one type that callers in this
      // namespace catch.
      throw StoreUnavailable(std::string("cannot write the secrets file: ") + e.what());
    }
  }

  std::function<fs::path()> file_of_;
  std::mutex m_;
};

// ------------------------------------------------------------ process state

struct State {
  // Guards every field below.
  std::mutex m;
  std::shared_ptr<Backend> primary;
  std::shared_ptr<Backend> fallback;
  bool use_file = false;  // the Secret Service failed once: this process writes to the file
  bool warned = false;
  std::map<std::string, std::string> cache;  // "store\nentry" to secret
};

State& state() {
  // Deliberately left allocated, so code that runs during static destruction can still use it.
  static State* s = new State;
  return *s;
}

// The caller must hold s.m. The shared pointer it returns keeps the backend alive after the mutex
// is released, even if the backends are exchanged meanwhile.
std::shared_ptr<Backend> primary_locked(State& s) {
  if (!s.primary) s.primary = secret_service_backend();
  return s.primary;
}

std::shared_ptr<Backend> fallback_locked(State& s) {
  // The data folder is read at every use: it follows QUORVEL_DATA_DIR.
  if (!s.fallback)
    s.fallback = std::make_unique<FileBackend>([] { return config::data_path({FILE_PARTS[0], FILE_PARTS[1]}); });
  return s.fallback;
}

std::shared_ptr<Backend> backend_named(const std::string& store) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (store == SECRET_SERVICE) return primary_locked(s);
  if (store == FILE_STORE) return fallback_locked(s);
  return nullptr;
}

std::string cache_key(const std::string& store, const std::string& entry) { return store + "\n" + entry; }

// Builds a fresh entry name from at most 80 bytes of the purpose: "ai key/1" becomes "ai_key_1."
// plus random hex. The random part lets two secrets with the same purpose coexist. Replacement is
// by byte, so a three-byte character turns into three underscores.
std::string entry_name(std::string_view purpose) {
  std::string clean;
  for (char c : purpose.substr(0, 80)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    clean.push_back(ok ? c : '_');
  }
  if (clean.empty()) clean = "secret";
  return clean + "." + core::random_hex(8);
}

}  // namespace

std::unique_ptr<Backend> secret_service_backend() { return std::make_unique<SecretServiceBackend>(); }
std::unique_ptr<Backend> file_backend(const fs::path& file) {
  return std::make_unique<FileBackend>([file] { return file; });
}

// The match is strict: exactly two members, both strings, a non-empty entry and a known store. An
// object with a third member is treated as ordinary data, and get and remove then ignore it.
bool is_reference(const Json& value) {
  if (!value.is_object() || value.size() != 2) return false;
  auto ref = value.find("secret_ref");
  auto store = value.find("store");
  if (ref == value.end() || store == value.end() || !ref->is_string() || !store->is_string()) return false;
  if (ref->get_ref<const std::string&>().empty()) return false;
  const auto& name = store->get_ref<const std::string&>();
  return name == SECRET_SERVICE || name == FILE_STORE;
}

std::optional<std::string> store_of(const Json& value) {
  if (!is_reference(value)) return std::nullopt;
  return value["store"].get<std::string>();
}

Json put(std::string_view secret, std::string_view purpose) {
  State& s = state();
  const std::string entry = entry_name(purpose);
  const std::string label = "Quorvel " + std::string(purpose);
  std::shared_ptr<Backend> primary, fallback;
  bool use_file;
  {
    std::lock_guard<std::mutex> g(s.m);
    primary = primary_locked(s);
    fallback = fallback_locked(s);
    use_file = s.use_file;
  }
  std::shared_ptr<Backend> used;
  // A failure to store is swallowed here and leaves "used" empty, which leads to the file below.
  if (!use_file && primary->reachable()) {
    try {
      primary->put(entry, label, std::string(secret));
      used = primary;
    } catch (const StoreUnavailable&) {
    }
  }
  if (!used) {
    bool warn = false;
    {
      std::lock_guard<std::mutex> g(s.m);
      // From now on puts in this process go straight to the file. The decision to warn is taken
      // under the mutex, so that of several threads failing together just one logs.
      s.use_file = true;
      warn = !s.warned;
      s.warned = true;
    }
    if (warn)
      log::warning(LOGGER,
                   "系统密钥服务不可用，AI 密钥与令牌改存数据文件夹的 secrets/ai-credentials.json（仅本用户可读）");
    // There is no further fallback: if the file cannot be written either, the exception reaches
    // the caller and nothing is cached.
    fallback->put(entry, label, std::string(secret));
    used = fallback;
  }
  {
    std::lock_guard<std::mutex> g(s.m);
    // Cached under the name of the store actually used, the same one that goes into the reference,
    // so a later get finds it.
    s.cache[cache_key(used->name(), entry)] = std::string(secret);
  }
  return Json{{"secret_ref", entry}, {"store", used->name()}};
}

// An empty result covers a malformed reference, an unreachable or failing store and a missing
// entry alike; callers cannot tell these apart.
std::optional<std::string> get(const Json& ref) {
  if (!is_reference(ref)) return std::nullopt;
  const std::string store = ref["store"].get<std::string>();
  const std::string entry = ref["secret_ref"].get<std::string>();
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.cache.find(cache_key(store, entry));
    if (it != s.cache.end()) return it->second;
  }
  auto backend = backend_named(store);
  if (!backend || !backend->reachable()) return std::nullopt;
  std::optional<std::string> value;
  try {
    value = backend->get(entry);
  } catch (const StoreUnavailable&) {
    return std::nullopt;
  }
  // Only secrets that were found are cached. A miss is looked up again next time, so a store that
  // becomes available later is noticed.
  if (value) {
    std::lock_guard<std::mutex> g(s.m);
    s.cache[cache_key(store, entry)] = *value;
  }
  return value;
}

void remove(const Json& ref) {
  if (!is_reference(ref)) return;
  const std::string store = ref["store"].get<std::string>();
  const std::string entry = ref["secret_ref"].get<std::string>();
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.m);
    // The cached copy goes first, so even if the store then refuses the removal, later reads ask
    // the store and do not answer from memory.
    s.cache.erase(cache_key(store, entry));
  }
  auto backend = backend_named(store);
  if (!backend) return;
  try {
    if (backend->reachable()) backend->remove(entry);
  } catch (const StoreUnavailable&) {
    log::warning(LOGGER, "密钥条目删不掉（%s）", logsafe::known(store, STORES));
  }
}

void set_backends_for_tests(std::shared_ptr<Backend> primary, std::shared_ptr<Backend> fallback) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  // Null pointers are allowed: the next use then creates the standard backend. Clearing the flags
  // and the cache as well keeps one test's fallback or secrets from reaching the next.
  s.primary = std::move(primary);
  s.fallback = std::move(fallback);
  s.use_file = false;
  s.warned = false;
  s.cache.clear();
}

void reset_for_tests() { set_backends_for_tests(nullptr, nullptr); }

}  // namespace quorvel::credstore
