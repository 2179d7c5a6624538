/*
 * Turns a build reply into a receipt and keeps it in two places: on the session, under the
 * session's own mutex, and in one JSON file per project, under a mutex shared by the whole
 * process. Writing goes from issue through load to a rewrite of the file; reading goes through
 * receipt::from_record, which checks the record again. Errors while storing end in a log line, and
 * errors while reading end in an empty result, so neither reaches the caller.
 */
#include "quorvel/workers/records/runrecords.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "quorvel/base/config.h"
#include "quorvel/workers/records/launchctx.h"
#include "quorvel/workers/session/worker_session.h"

#include <sys/stat.h>

#include <mutex>

namespace quorvel::runrecords {

namespace {

constexpr const char* LOGGER = "quorvel.receipts";
constexpr int STORE_VERSION = 1;

std::mutex& store_mu() {
  static std::mutex m;
  return m;
}

// Makes the path absolute first, so a relative and an absolute spelling of one project lead to the
// same store file. If that fails, the path is used as given.
std::string identity(const fs::path& project) {
  std::error_code ec;
  fs::path abs = fs::absolute(project, ec);
  return config::normalize_path_identity(config::normal_path((ec ? project : abs).string()));
}

// No readable text counts as a new, empty store, while text of another version or shape throws.
// store relies on that difference to avoid overwriting it.
Json load(const fs::path& path) {
  auto text = atomicio::try_read_file(path);
  if (!text) return Json{{"version", STORE_VERSION}, {"project", ""}, {"scripts", Json::object()}};
  Json j = core::parse_json(*text);
  if (!j.is_object() || j.value("version", Json(nullptr)) != Json(STORE_VERSION) || !j.contains("scripts") ||
      !j["scripts"].is_object())
    throw std::runtime_error("receipt store of another format");
  return j;
}

// The lock covers reading, changing and writing; otherwise two builds could each load the old file
// and the later write would drop the other's script.
void store(const fs::path& project, const std::string& script, const Json& record) {
  std::lock_guard<std::mutex> g(store_mu());
  const fs::path path = store_path(project);
  Json s;
  try {
    s = load(path);
  } catch (const std::exception& e) {
    // A store this engine cannot read is left as it is.
    log::warning(LOGGER, "receipt store left unchanged: %s", e.what());
    return;
  }
  s["project"] = identity(project);
  s["scripts"][script] = record;
  if (!fs::is_directory(path.parent_path())) {
    core::makefolders::make(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
  }
  atomicio::write_bytes(path, atomicio::dumps_json(s, 2), 0600);
}

}  // namespace

fs::path store_path(const fs::path& project) {
  return config::data_path({"receipts", core::sha256_hex(identity(project)).substr(0, 24) + ".json"});
}

void issue(pool::WorkerSession& session, const Json& reply) {
  const std::string plane = receipt::control_plane_of(session);
  std::optional<Json> binding;
  if (session.run_binding.is_object()) binding = session.run_binding;
  receipt::ExecutionReceipt r = receipt::from_worker(session, reply, plane, session.run_grant, binding);
  Json record = r.to_record();
  {
    // The session copy is set before the disk work, so it exists even when storing fails, and the
    // lock is not held during that work.
    std::lock_guard<std::mutex> g(session.receipt_mu);
    session.last_receipt = record;
  }
  try {
    store(session.figures_dir, session.script_name, record);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "receipt could not be stored: %s", e.what());
  }
  try {
    launchctx::record_success(session.figures_dir, session.script_name, r, session.run, false);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "launch record could not be written: %s", e.what());
  }
}

std::optional<receipt::ExecutionReceipt> of_session(const pool::WorkerSession& session) {
  Json record;
  {
    // Copies under the lock and rebuilds the receipt outside it.
    std::lock_guard<std::mutex> g(session.receipt_mu);
    record = session.last_receipt;
  }
  if (!record.is_object()) return std::nullopt;
  try {
    return receipt::from_record(record);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<receipt::ExecutionReceipt> latest(const fs::path& project, const std::string& script) {
  std::lock_guard<std::mutex> g(store_mu());
  try {
    Json s = load(store_path(project));
    if (!s["scripts"].contains(script)) return std::nullopt;
    return receipt::from_record(s["scripts"][script]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvel::runrecords
