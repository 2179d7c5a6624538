/*
 * Maps a finished attempt to a ledger outcome, issues and checks confirmation tokens, and holds
 * the process-wide callbacks that stand between the follow-ups and other subsystems. The callbacks
 * live in one immutable snapshot behind a mutex: set_services replaces it whole, and services
 * copies it out, creating the defaults on first use. The remaining functions keep no state of
 * their own, and JSON of an unexpected shape falls back to an empty code, a null or a default
 * code.
 */
#include "quorvel/prep/prepfollow.h"

#include "core/hashing.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/http/errors.h"

#include <algorithm>
#include <mutex>

namespace quorvel::prepfollow {

const std::vector<std::string> WRONG_ENTRY_CODES = {"script_error", "no_figures_captured",
                                                    "no_figures_captured_silent"};

namespace {

// Guards the pointer below. Callbacks run on the caller's copy after the lock is released, so a
// slow one does not hold up other callers.
std::mutex services_mu;
std::shared_ptr<const Services> current;

// Null, a non-object and a code that is not text all read as empty, which registration_code takes
// as a cue to try the next source.
std::string code_in(const Json& obj) {
  if (!obj.is_object()) return "";
  auto it = obj.find("code");
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Fills each slot, because calling an empty std::function throws bad_function_call. Offers and
// changes that cannot be carried out throw MissingPiece, while queries answer null or false.
Services defaults() {
  Services s;
  s.repair_offer = [](const fs::path&, const std::string&, const std::string&) -> Json {
    throw http::MissingPiece(http::MissingPiece::DEPENDENCY_REPAIR, "依赖修复（缺失依赖的修复方案）");
  };
  s.preview_impact = [](const fs::path&, const std::string&, const std::string&, const std::string&) -> Json {
    throw http::MissingPiece(http::MissingPiece::DEPENDENCY_REPAIR, "依赖修复（单个依赖的影响预览）");
  };
  s.python_failure = [](const std::string&, const Json&, const Json&) -> Json { return nullptr; };
  s.plan_python_change = [](const Json&, const fs::path&) -> Json { return nullptr; };
  s.apply_python_change = [](const Json&, const std::function<void(const Json&)>&,
                             const std::shared_ptr<std::atomic<bool>>&) -> Json {
    throw http::MissingPiece(http::MissingPiece::DEPENDENCY_REPAIR, "依赖修复（更换 Python 版本）");
  };
  s.amend_diagnostic = [](const std::string&, const std::string&, const std::string&) {};
  s.auto_install_allowed = [](const std::string&, const std::string&) { return false; };
  // Keeps the {to, env} shape with null members, so a reader can look up both keys without a
  // special case.
  s.python_switch_target = [](const fs::path&, const std::string&, const Json&, const Json&,
                              const std::string&) -> Json { return Json{{"to", nullptr}, {"env", nullptr}}; };
  return s;
}

}  // namespace

bool wrong_entry(const std::string& code) {
  return std::find(WRONG_ENTRY_CODES.begin(), WRONG_ENTRY_CODES.end(), code) != WRONG_ENTRY_CODES.end();
}

std::string registration_code(const Json& registration) {
  if (registration.is_object()) {
    auto err = registration.find("error");
    if (err != registration.end()) {
      const std::string nested = code_in(*err);
      if (!nested.empty()) return nested;
    }
    const std::string own = code_in(registration);
    if (!own.empty()) return own;
  }
  return "registration_failed";
}

std::pair<std::string, std::string> outcome_of(const std::string& status, const Json& error, const Json& registration,
                                               bool may_fall_back) {
  if (status == "cancelled") return {"cancelled", "cancelled"};
  if (status == "ready") {
    // A ready result with no registration record, or one without `registered`, succeeded. The
    // contains test must come first, since operator[] on a const object requires the key to exist.
    if (registration.is_object() && registration.contains("registered") && registration["registered"] == false)
      return {"failed", registration_code(registration)};
    return {"succeeded", ""};
  }
  const std::string code = code_in(error);
  if (status == "error") return {may_fall_back ? "blocked" : "failed", code};
  return {"failed", code};
}

std::string new_confirm_token() { return core::base64url_nopad(core::random_bytes(32)); }

bool token_matches(const std::string& held, const std::optional<std::string>& echoed) {
  if (held.empty() || !echoed) return false;
  return core::constant_time_equal(held, *echoed);
}

Json PyChange::to_public() const {
  Json out = Json::object();
  // A key the plan lacks becomes null, so the shape is fixed; any other plan key stays out of the
  // public form.
  for (const char* k : {"from", "to", "base", "download_bytes"})
    out[k] = plan.is_object() && plan.contains(k) ? plan[k] : Json(nullptr);
  out["state"] = state;
  out["stage"] = stage;
  out["done"] = done;
  out["total"] = total;
  out["code"] = code;
  return out;
}

// Merges onto fresh defaults, not onto the current snapshot, so a slot left empty here drops what
// an earlier call had set.
void set_services(Services s) {
  Services merged = defaults();
#define QV_TAKE(f) \
  if (s.f) merged.f = std::move(s.f);
  QV_TAKE(repair_offer)
  QV_TAKE(preview_impact)
  QV_TAKE(python_failure)
  QV_TAKE(plan_python_change)
  QV_TAKE(apply_python_change)
  QV_TAKE(amend_diagnostic)
  QV_TAKE(auto_install_allowed)
  QV_TAKE(python_switch_target)
#undef QV_TAKE
  std::lock_guard<std::mutex> lk(services_mu);
  current = std::make_shared<const Services>(std::move(merged));
}

bool environment_chosen(const fs::path& project) {
  try {
    const Json record = projectenv::remembered_record(project);
    if (!record.is_object()) return false;
    if (projectenv::uses_default_chain(project)) return false;
    return projectenv::consent_of(record) == "confirmed";
  } catch (...) {
    // An unreadable record counts as chosen, so a read failure is not mistaken for a project that
    // left the choice open.
    return true;
  }
}

Services services() {
  std::lock_guard<std::mutex> lk(services_mu);
  if (!current) current = std::make_shared<const Services>(defaults());
  return *current;
}

}  // namespace quorvel::prepfollow
