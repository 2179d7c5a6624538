#include "quorvel/project/open/readiness.h"

#include "core/hashing.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/registry/foreignsource.h"
#include "quorvel/project/registry/registry.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <unordered_map>

namespace quorvel::readiness {

const std::vector<std::string> STATUSES = {"editable", "auto_linkable", "needs_probe",
                                           "conflict", "source_missing", "layout_only"};
const std::vector<std::pair<std::string, std::vector<std::string>>> REASONS_BY_STATUS = {
    {"editable", {"registered_source"}},
    {"auto_linkable", {"registry_invalid", "project_read_only", "registry_write_failed", "static_unique_candidate"}},
    {"needs_probe", {"runtime_output_unknown"}},
    {"conflict", {"multiple_source_candidates"}},
    {"source_missing", {"registered_script_missing"}},
    {"layout_only", {"no_source_candidate", "source_scan_unavailable"}},
};
const std::vector<std::string> CAPABILITY_FIELDS = {"status",  "reason_code",     "script",        "candidates",
                                                    "can_probe", "can_manual_link", "foreign_source"};

namespace {

using RefreshStateRef = std::shared_ptr<project_refresh::RefreshState>;
std::mutex services_mu;
Services current_services = default_services();

Services services() {
  std::lock_guard<std::mutex> g(services_mu);
  return current_services;
}

Json sorted_array(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  Json out = Json::array();
  for (auto& s : items) out.push_back(std::move(s));
  return out;
}

// (key, size, mtime_ns) of every script drafting considers, in walk order.
std::string script_signature(const fs::path& root) {
  Json rows = Json::array();
  for (const auto& script : discover::iter_scripts(root)) {
    struct stat st {};
    if (::stat(script.c_str(), &st) != 0) continue;
    rows.push_back(Json::array({discover::rel_key(script, root), static_cast<long long>(st.st_size),
                                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec}));
  }
  return canonical_digest(rows);
}

// Null without a registry file; false when it cannot be read back by a
// fresh registry; true otherwise.
Json registry_read_back(const fs::path& root) {
  if (!registry::existing_registry_path(root)) return nullptr;
  try {
    registry::Registry fresh;
    fresh.load(root);
    return true;
  } catch (const registry::RegistryNotFound&) {
    return nullptr;  // removed meanwhile
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// A registry file's identity: which file it is, its size and times. A file
// whose identity did not move reads back as it did.
struct RegistryStamp {
  std::string path;
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const RegistryStamp&) const = default;
};
constexpr size_t READ_BACK_MEMO_MAX = 64;
// A file changed this recently may change again within the same time stamp
// tick: its answer is not remembered.
constexpr long long READ_BACK_SETTLED_NS = 2'000'000'000LL;

long long ns_of(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// registry_read_back, remembered by the file's identity, so that a listing
// does not parse the whole registry again while the file stays the same.
Json registry_on_disk_ok(const fs::path& root) {
  static std::mutex& mu = *new std::mutex;
  static auto& memo = *new std::unordered_map<std::string, std::pair<RegistryStamp, Json>>;
  auto existing = registry::existing_registry_path(root);
  struct stat st {};
  if (!existing || ::stat(existing->c_str(), &st) != 0) return registry_read_back(root);
  const RegistryStamp stamp{existing->string(), static_cast<unsigned long long>(st.st_dev),
                            static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                            ns_of(st.st_mtim), ns_of(st.st_ctim)};
  const std::string key = root.string();
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = memo.find(key);
    if (it != memo.end() && it->second.first == stamp) return it->second.second;
  }
  Json answer = registry_read_back(root);
  struct stat after {};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Remembered only when the file is still the one read and has settled.
  const bool same = ::stat(existing->c_str(), &after) == 0 && after.st_dev == st.st_dev && after.st_ino == st.st_ino &&
                    after.st_size == st.st_size && ns_of(after.st_mtim) == stamp.mtime_ns &&
                    ns_of(after.st_ctim) == stamp.ctime_ns;
  std::lock_guard<std::mutex> g(mu);
  if (same && ns_of(now) - std::max(stamp.mtime_ns, stamp.ctime_ns) >= READ_BACK_SETTLED_NS) {
    if (memo.size() >= READ_BACK_MEMO_MAX) memo.clear();
    memo[key] = {stamp, answer};
  } else {
    memo.erase(key);
  }
  return answer;
}

// The cached static report when the script signature is unchanged; else a
// fresh scan. Nothing when the scan fails (and nothing of it is cached).
std::optional<Json> static_report(const fs::path& root, ReadinessCache& cache, const std::string& scan_sig) {
  if (cache.scan_sig && *cache.scan_sig == scan_sig && cache.report) return cache.report;
  try {
    Json report = services().discover(root);
    cache.scan_sig = scan_sig;
    cache.report = report;
    return report;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    cache.scan_sig.reset();
    cache.report.reset();
    return std::nullopt;
  }
}

struct Inputs {
  bool scanned = false;
  std::map<std::string, std::vector<std::string>> claims;  // stem -> scripts
  std::vector<std::string> dynamic;                        // sorted
  std::optional<std::string> blocked;
  bool writable = true;
};

// The stem of an asset id as std::filesystem::path::stem gives it (the last
// name without its last extension), read from the text without making a
// path of each id.
std::string stem_of(const std::string& id) {
  const size_t slash = id.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(id) : std::string_view(id).substr(slash + 1);
  if (name == "." || name == "..") return std::string(name);
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

Json capability(const ProjectRef& ctx, const std::string& stem, const Inputs& in) {
  Json fact = Json::object();
  std::string status, reason;
  Json script = nullptr;
  std::vector<std::string> candidates;
  Json details = Json::object();
  std::string scope = "panel";

  std::optional<Json> owner = ctx.registry ? ctx.registry->for_stem(stem) : std::nullopt;
  auto claims_it = in.claims.find(stem);
  const std::vector<std::string> claimants =
      claims_it == in.claims.end() ? std::vector<std::string>{} : claims_it->second;

  if (owner) {
    const std::string owner_script = owner->value("script", std::string());
    std::error_code ec;
    const bool exists = fs::exists(ctx.path / owner_script, ec);
    script = owner_script;
    details["entry"] = owner->contains("entry") ? (*owner)["entry"] : Json(nullptr);
    details["cost"] = owner->contains("cost") ? (*owner)["cost"] : Json(nullptr);
    if (exists) {
      status = "editable";
      reason = "registered_source";
    } else {
      status = "source_missing";
      reason = "registered_script_missing";
      for (const auto& c : claimants)
        if (c != owner_script) candidates.push_back(c);
    }
  } else if (!in.scanned) {
    status = "layout_only";
    reason = "source_scan_unavailable";
  } else if (claimants.size() >= 2) {
    status = "conflict";
    reason = "multiple_source_candidates";
    candidates = claimants;
  } else if (claimants.size() == 1) {
    status = "auto_linkable";
    reason = in.blocked.value_or("static_unique_candidate");
    candidates = claimants;
  } else if (!in.dynamic.empty()) {
    status = "needs_probe";
    reason = "runtime_output_unknown";
    candidates = in.dynamic;
    scope = "project";
  } else {
    status = "layout_only";
    reason = "no_source_candidate";
  }

  Json cands = sorted_array(candidates);
  if (!cands.empty()) details["candidate_scope"] = scope;
  fact["status"] = status;
  fact["reason_code"] = reason;
  fact["script"] = script;
  fact["can_probe"] = !cands.empty();
  fact["candidates"] = std::move(cands);
  fact["can_manual_link"] = in.writable;
  fact["details"] = std::move(details);
  return fact;
}

// Keys inserted one by one in this order (an initializer list of pairs
// costs a check of every element on each of thousands of panels).
Json panel_fact(const std::string& id, const std::string& stem, const Json& cap, Json foreign) {
  Json fact = Json::object();
  fact.get_ref<Json::object_t&>().reserve(10);
  fact["id"] = id;
  fact["stem"] = stem;
  for (const char* key : {"status", "reason_code", "script", "candidates", "can_probe", "can_manual_link", "details"})
    fact[key] = cap[key];
  fact["foreign_source"] = std::move(foreign);
  return fact;
}

}  // namespace

std::string canonical_digest(const Json& value) {
  core::DumpOptions opts;
  opts.separators = core::DumpOptions::Separators::Compact;
  opts.sort_keys = true;
  opts.ensure_ascii = false;
  return core::sha256_hex(core::dump_json(value, opts)).substr(0, 32);
}

std::string fingerprint(const Json& body) {
  Json copy = body;
  if (copy.is_object()) copy.erase("fingerprint");
  return canonical_digest(copy);
}

Services default_services() {
  Services s;
  s.discover = [](const fs::path& root) { return discover::discover(root); };
  s.writable = [](const fs::path& root) { return ::access(root.c_str(), W_OK) == 0; };
  return s;
}

void set_services(Services s) {
  Services d = default_services();
  if (!s.discover) s.discover = d.discover;
  if (!s.writable) s.writable = d.writable;
  std::lock_guard<std::mutex> g(services_mu);
  current_services = std::move(s);
}

ReadinessCache& cache_of(const ProjectRef& ctx) {
  auto held = project_refresh::state_of(ctx.id);
  auto& state = *held;
  if (!state.readiness) state.readiness = std::make_shared<ReadinessCache>();
  return *std::static_pointer_cast<ReadinessCache>(state.readiness);
}

void invalidate(const ProjectRef& ctx) {
  auto held = project_refresh::state_of(ctx.id);
  auto& state = *held;
  std::lock_guard<std::recursive_mutex> g(state.lock);
  state.readiness.reset();
}

namespace {

// The inputs of one computation and the digest of them all; the caller
// holds the refresh lock.
struct Gathered {
  const AssetRows* given = nullptr;
  AssetRows walked;
  bool writable = true;
  Json registry_valid;
  bool write_failed = false;
  std::string scan_sig;
  std::optional<foreignsource::DirCache> dirs;
  std::string body_sig;
  const AssetRows& assets() const { return given ? *given : walked; }
};

void gather(const ProjectRef& ctx, const RefreshStateRef& state, const AssetRows* given, Gathered& g) {
  const fs::path& root = ctx.path;
  const Services s = services();
  const Json entries = ctx.registry ? ctx.registry->entries() : Json::object();
  g.given = given;
  if (!given) {
    project_refresh::WalkOptions walk;
    walk.reg = ctx.registry;
    for (const auto& [file, kind] : project_refresh::iter_assets(root, walk))
      g.walked.emplace_back(file.lexically_relative(root).string(), kind);
  }
  const AssetRows& assets = g.assets();
  // The asset rows enter the signature as one digest, streamed: no JSON
  // copy of a large project's walk is built on every listing.
  core::Sha256 asset_digest;
  for (const auto& [id, kind] : assets) {
    asset_digest.update(id);
    asset_digest.update(std::string_view("\0", 1));
    asset_digest.update(kind);
    asset_digest.update(std::string_view("\0", 1));
  }
  const std::string asset_rows = asset_digest.hex_digest();
  g.writable = s.writable(root);
  g.registry_valid = registry_on_disk_ok(root);
  g.write_failed = state->registry_write_failed;
  g.scan_sig = script_signature(root);
  g.dirs.emplace(root);
  std::vector<std::string> ids;
  ids.reserve(assets.size());
  for (const auto& a : assets) ids.push_back(a.first);
  const Json foreign_sig = foreignsource::signature_of(root, *g.dirs, ids);
  g.body_sig = canonical_digest(Json{{"foreign", foreign_sig},
                                     {"registry", entries},
                                     {"assets", asset_rows},
                                     {"scan", g.scan_sig},
                                     {"writable", g.writable},
                                     {"registry_valid", g.registry_valid},
                                     {"write_failed", g.write_failed}});
}

// What the capabilities are decided from: the static report's claims and
// computed names, and what keeps a unique candidate from being registered.
Inputs inputs_of(const Gathered& g, const std::optional<Json>& report) {
  Inputs in;
  in.writable = g.writable;
  if (report) {
    in.scanned = true;
    const Json scripts = report->contains("scripts") ? (*report)["scripts"] : Json::object();
    const Json claims = discover::claims_of(scripts);
    for (const auto& [stem, claimants] : claims.items()) {
      std::vector<std::string> list = claimants.get<std::vector<std::string>>();
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      in.claims[stem] = std::move(list);
    }
    std::vector<std::string> dynamic;
    for (const auto& [key, info] : scripts.items())
      if (info.is_object() && info.value("dynamic_names", false)) dynamic.push_back(key);
    std::sort(dynamic.begin(), dynamic.end());
    in.dynamic = std::move(dynamic);
  }
  if (g.registry_valid.is_boolean() && !g.registry_valid.get<bool>())
    in.blocked = "registry_invalid";
  else if (!g.writable)
    in.blocked = "project_read_only";
  else if (g.write_failed)
    in.blocked = "registry_write_failed";
  return in;
}

// The capability of each asset row, visited in `order`: one capability per
// distinct stem, and beside a row whose stem has no source candidate the
// foreign script next to it (else null). `each(row, stem, capability,
// foreign)`.
template <class Each>
void decide_rows(const ProjectRef& ctx, Gathered& g, const Inputs& in, const std::vector<size_t>& order,
                 Each&& each) {
  const AssetRows& assets = g.assets();
  using Decided = std::pair<Json, bool>;  // (capability, has no source candidate)
  auto decided = [&](const std::string& stem) {
    Json cap = capability(ctx, stem, in);
    const bool no_source = cap["reason_code"] == "no_source_candidate";
    return Decided(std::move(cap), no_source);
  };
  // A stem no script is registered for or claims has the capability every
  // such stem has: it is decided once.
  std::optional<Decided> unowned;
  std::unordered_map<std::string, Decided> by_stem;  // the other stems
  for (size_t i : order) {
    const std::string& id = assets[i].first;
    std::string stem = stem_of(id);
    const Decided* d = nullptr;
    if (auto it = by_stem.find(stem); it != by_stem.end()) {
      d = &it->second;
    } else if (!in.claims.count(stem) && !(ctx.registry && ctx.registry->for_stem(stem))) {
      if (!unowned) unowned = decided(stem);
      d = &*unowned;
    } else {
      d = &by_stem.emplace(stem, decided(stem)).first->second;
    }
    Json foreign = nullptr;
    if (d->second) {
      if (auto sib = foreignsource::sibling_of(ctx.path, *g.dirs, id)) foreign = *sib;
    }
    each(i, stem, d->first, std::move(foreign));
  }
}

// The report, the cached one when no input moved; the caller holds the
// refresh lock.
std::shared_ptr<const Json> report_of(const ProjectRef& ctx, ReadinessCache& cache, const RefreshStateRef& state,
                                      const AssetRows* given) {
  const fs::path& root = ctx.path;
  // 1. Inputs.
  Gathered g;
  gather(ctx, state, given, g);
  const AssetRows& assets = g.assets();
  const bool writable = g.writable;
  const Json& registry_valid = g.registry_valid;
  const bool write_failed = g.write_failed;

  // 2. The whole report from cache when no input moved.
  if (cache.body_sig && *cache.body_sig == g.body_sig && cache.body) return cache.body;

  // 3. The static report; 4. what keeps a unique candidate from being registered.
  const std::optional<Json> report = static_report(root, cache, g.scan_sig);
  const Inputs in = inputs_of(g, report);

  // 5. One capability per distinct stem; the panels sorted by id (the ids
  // are compared as strings once, not read out of each panel per step).
  std::vector<size_t> by_id(assets.size());
  for (size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::stable_sort(by_id.begin(), by_id.end(), [&](size_t a, size_t b) { return assets[a].first < assets[b].first; });
  Json panels = Json::array();
  panels.get_ref<Json::array_t&>().reserve(assets.size());
  decide_rows(ctx, g, in, by_id, [&](size_t i, const std::string& stem, const Json& cap, Json foreign) {
    panels.push_back(panel_fact(assets[i].first, stem, cap, std::move(foreign)));
  });

  // 6. Summary.
  Json summary = Json::object();
  summary["total"] = panels.size();
  for (const auto& status : STATUSES) summary[status] = 0;
  for (const auto& p : panels) summary[p["status"].get<std::string>()] = summary[p["status"].get<std::string>()].get<int>() + 1;

  // 7. Assembly.
  Json conflicts = nullptr;
  if (report) {
    conflicts = Json::array();
    std::map<std::string, Json> ordered;  // by stem
    if (report->contains("conflicts") && (*report)["conflicts"].is_object())
      for (const auto& [stem, claimants] : (*report)["conflicts"].items()) ordered[stem] = claimants;
    for (const auto& [stem, claimants] : ordered) {
      std::optional<Json> owner = ctx.registry ? ctx.registry->for_stem(stem) : std::nullopt;
      conflicts.push_back(Json{{"stem", stem},
                               {"candidates", sorted_array(claimants.get<std::vector<std::string>>())},
                               {"resolved_by", owner ? Json(owner->value("script", std::string())) : Json(nullptr)}});
    }
  }
  Json issues = Json::array();
  if (registry_valid.is_boolean() && !registry_valid.get<bool>())
    issues.push_back(Json{{"code", "registry_invalid"}, {"params", Json{{"file", registry::REGISTRY_NAME}}}});
  if (!writable) issues.push_back(Json{{"code", "project_read_only"}, {"params", Json::object()}});
  if (write_failed) issues.push_back(Json{{"code", "registry_write_failed"}, {"params", Json::object()}});
  if (!report) issues.push_back(Json{{"code", "source_scan_unavailable"}, {"params", Json::object()}});

  Json body = Json::object();
  body["project_id"] = ctx.id;
  body["summary"] = std::move(summary);
  body["panels"] = std::move(panels);
  body["conflicts"] = std::move(conflicts);
  body["project"] = Json{{"writable", writable},
                         {"registry_valid", registry_valid},
                         {"scan_ok", report.has_value()},
                         {"can_rescan", true}};
  body["issues"] = std::move(issues);
  // The body has no fingerprint yet: its digest is the fingerprint, no
  // copy without the field needed.
  body["fingerprint"] = canonical_digest(body);

  // 8. Only a report built on a scan is kept.
  auto shared = std::make_shared<const Json>(std::move(body));
  if (report) {
    cache.body_sig = g.body_sig;
    cache.body = shared;
  }
  return shared;
}

// The capabilities alone, decided as the report decides them (one per
// distinct stem, the foreign script beside a panel without a source
// candidate), without the report's panels, summary and fingerprint.
std::shared_ptr<const CapabilityMap> capabilities_of(const ProjectRef& ctx, ReadinessCache& cache, Gathered& g) {
  const std::optional<Json> report = static_report(ctx.path, cache, g.scan_sig);
  const Inputs in = inputs_of(g, report);
  const AssetRows& assets = g.assets();
  auto out = std::make_shared<CapabilityMap>();
  out->reserve(assets.size());
  std::vector<size_t> in_order(assets.size());
  for (size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  decide_rows(ctx, g, in, in_order, [&](size_t i, const std::string&, const Json& full, Json foreign) {
    Json cap = Json::object();
    cap.get_ref<Json::object_t&>().reserve(CAPABILITY_FIELDS.size());
    for (const auto& field : CAPABILITY_FIELDS) {
      if (field == "foreign_source")
        cap[field] = std::move(foreign);
      else
        cap[field] = full[field];
    }
    (*out)[assets[i].first] = std::move(cap);
  });
  // Only capabilities decided on a scan are kept, as only such a report is.
  if (report) {
    cache.caps_sig = g.body_sig;
    cache.caps = out;
  }
  return out;
}

}  // namespace

Json compute(const ProjectRef& ctx) {
  auto held = project_refresh::state_of(ctx.id);
  std::lock_guard<std::recursive_mutex> g(held->lock);
  return *report_of(ctx, cache_of(ctx), held, nullptr);
}

std::shared_ptr<const CapabilityMap> capability_map(const ProjectRef& ctx, const AssetRows* assets) {
  auto held = project_refresh::state_of(ctx.id);
  std::lock_guard<std::recursive_mutex> g(held->lock);
  ReadinessCache& cache = cache_of(ctx);
  Gathered inputs;
  gather(ctx, held, assets, inputs);
  if (cache.caps && cache.caps_sig && *cache.caps_sig == inputs.body_sig) return cache.caps;
  return capabilities_of(ctx, cache, inputs);
}

}  // namespace quorvel::readiness
