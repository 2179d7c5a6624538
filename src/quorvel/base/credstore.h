// The engine's credential store: secrets (API keys, account tokens) kept
// outside the configuration file, which holds only a reference to each.
// The operating system's Secret Service (over libsecret) is the store;
// where none answers (a headless machine without a session bus or keyring)
// the secrets go into one file of the data folder, `secrets/ai-credentials.json`,
// 0600 in a 0700 folder, with one warning per process. A reference says
// which store holds its secret, so a secret is always read back from where
// it was put.
//
// Entries are never rewritten: every put makes a fresh entry name, so a
// reader holding an old reference never sees a newer secret under it, and
// a failed configuration write leaves the old references valid.
#pragma once

#include "core/json.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::credstore {

namespace fs = std::filesystem;
using core::Json;

// The names of the stores, as references and public views carry them.
constexpr const char* SECRET_SERVICE = "secret_service";
constexpr const char* FILE_STORE = "file";
inline constexpr std::array<std::string_view, 2> STORES = {"secret_service", "file"};

// The fallback file's place inside the data folder.
inline constexpr std::array<const char*, 2> FILE_PARTS = {"secrets", "ai-credentials.json"};

// A store that cannot take or give a secret right now.
class StoreUnavailable : public std::runtime_error {
 public:
  explicit StoreUnavailable(const std::string& why) : std::runtime_error(why) {}
};

// One place that holds secrets by entry name.
class Backend {
 public:
  virtual ~Backend() = default;
  // One of STORES.
  virtual std::string name() const = 0;
  // Whether the store can be asked at all (cheap, no waiting).
  virtual bool reachable() = 0;
  // Throws StoreUnavailable.
  virtual void put(const std::string& entry, const std::string& label, const std::string& secret) = 0;
  // Nothing when the entry does not exist; throws StoreUnavailable.
  virtual std::optional<std::string> get(const std::string& entry) = 0;
  // An absent entry is no failure; throws StoreUnavailable.
  virtual void remove(const std::string& entry) = 0;
};

// The Secret Service of the session bus (libsecret, default collection).
// Unreachable without a session bus: no DBUS_SESSION_BUS_ADDRESS and no
// socket at $XDG_RUNTIME_DIR/bus (the bus is never auto-launched).
std::unique_ptr<Backend> secret_service_backend();
// A JSON object file of entry names to secrets, 0600 in a 0700 folder,
// its read-modify-write under a lock file beside it.
std::unique_ptr<Backend> file_backend(const fs::path& file);

// Whether a configuration value is a reference: {"secret_ref": entry,
// "store": one of STORES}.
bool is_reference(const Json& value);
// The store a reference names; nothing for anything else.
std::optional<std::string> store_of(const Json& value);

// Puts a secret under a fresh entry whose name begins with `purpose` (a
// short slug such as "ai.minimax-oauth.access", no secret in it) and gives
// its reference. The Secret Service takes it when it answers; else the
// file does, and the first fall-back of the process logs one warning. From
// then on this process writes to the file. Throws StoreUnavailable when
// neither store can take it.
Json put(std::string_view secret, std::string_view purpose);
// The secret a reference names, or nothing (not a reference, entry gone,
// its store not answering). Answers come from a per-process cache of the
// immutable entries.
std::optional<std::string> get(const Json& ref);
// Removes the entry a reference names; never throws (a failure is logged).
void remove(const Json& ref);

// Tests: the two stores in place of the real ones (null restores the
// default of each), and the process's fall-back verdict, cache and warning
// reset.
void set_backends_for_tests(std::shared_ptr<Backend> primary, std::shared_ptr<Backend> fallback);
void reset_for_tests();

}  // namespace quorvel::credstore
