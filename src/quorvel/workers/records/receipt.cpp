/*
 * Builds execution receipts from a worker session or a native session, and derives digests,
 * payloads and records from them. The builders pass the self-report through accept_runtime, which
 * either lets it into the fields or leaves only a rejection reason; the constructor then checks
 * the fields as a whole. Nothing derived is stored: each reader works from the fields on every
 * call, and public_identity feeds private_invalidation_key, while both feed receipt_id. Fidelity
 * and import-skip sections stay raw in the fields and are projected when they are read out.
 * to_record and from_record are a pair, and reading back recomputes the id to compare it with the
 * stored one.
 */
#include "quorvel/workers/records/receipt.h"

#include "core/digests.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/capture/blockedops.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/runs/executionfact.h"
#include "quorvel/workers/session/worker_session.h"

#include <algorithm>
#include <stdexcept>

namespace quorvel::receipt {

const std::vector<std::string> COMPLETENESS = {COMPLETE, PARTIAL};
const std::vector<std::string> CONTROL_PLANES = {PLANE_POOL, PLANE_ZUDIRUZ, PLANE_NATIVE};
const std::vector<std::string> RUNTIME_REJECTIONS = {REJECT_NOT_BUILD, REJECT_PID};
const std::vector<std::string> PID_CHECKS = {PID_OK, PID_OK_VIA_LAUNCHER, PID_UNAVAILABLE};
const std::vector<std::string> FIDELITY_LEVELS = {"deviated", "suspect", "none_observed"};
// Copied from blockedops::OPS, so an operation added there passes project_fidelity with no edit
// here. The kinds, vias and unobserved names below are kept by hand: a value missing from them
// makes its row or entry vanish from the projection.
const std::vector<std::string> FIDELITY_OPS(blockedops::OPS.begin(), blockedops::OPS.end());
const std::vector<std::string> FIDELITY_KINDS = {"rename", "delete", "delete_dir", "write", "savefig"};
const std::vector<std::string> FIDELITY_VIAS = {"stat", "probe_failed", "listing", "move_failed", "rename_src"};
const std::vector<std::string> FIDELITY_UNOBSERVED = {"native_io", "network", "subprocess", "os_open"};

namespace {

// Report keys that name places on this machine.
const std::vector<std::string> PRIVATE_REPORT_KEYS = {"executable", "prefix", "base_prefix", "cwd", "argv0"};

[[noreturn]] void invalid(const std::string& message) { throw std::invalid_argument(message); }

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// 3 passes, while 3.0 is held as a float and does not.
bool whole_number(const Json& v) { return v.is_number_integer(); }  // booleans are not numbers here

// Absent, textual, zero and negative pids all become nullopt, so in accept_runtime they can never
// equal a known expected pid.
std::optional<long long> positive_pid(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  long long n = v.get<long long>();
  if (n <= 0) return std::nullopt;
  return n;
}

// Null stands for "not set", which keeps the key present in payloads and records; opt_json and
// opt_text in from_record turn it back into nullopt.
Json or_null(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A missing report, a report that is no object and a missing key all give null, so digests built
// from this value cannot tell an absent key from an explicit null.
Json report_value(const std::optional<Json>& report, const char* key) {
  if (!report || !report->is_object() || !report->contains(key)) return nullptr;
  return (*report)[key];
}

// Works on a copy. Leaving the grant out of public_identity means that giving or withdrawing one
// does not change the identity, although the stored launch_context still carries it.
Json without_grant(const Json& context) {
  Json c = context;
  if (c.is_object()) c.erase("grant");
  return c;
}

Json sorted_texts(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  Json out = Json::array();
  for (auto& s : v) out.push_back(std::move(s));
  return out;
}

}  // namespace

// Key order in the objects hashed below does not matter, but array order does, so a list has to be
// put in a fixed order before it is digested.
std::string canonical_digest(const Json& value) { return core::canonical_sha256(value); }

// ------------------------------------------------------------ projections

std::optional<Json> project_fidelity(const Json& raw) {
  // The result is built up from known keys instead of being copied and trimmed, so an unknown key
  // in the report never gets through. A bad level discards the whole section; a bad row costs only
  // that row. The catch-all turns a failure on odd input into nullopt, as the header promises.
  try {
    if (!raw.is_object()) return std::nullopt;
    const Json& level = raw.value("level", Json(nullptr));
    if (!level.is_string() || !core::contains(FIDELITY_LEVELS, level.get<std::string>())) return std::nullopt;
    Json out = Json::object();
    out["level"] = level;
    auto text_in = [](const Json& row, const char* key, const std::vector<std::string>& set) {
      auto it = row.find(key);
      return it != row.end() && it->is_string() && core::contains(set, it->get<std::string>());
    };
    // Keeps a row only if both named texts are in their sets and the count is in range. A row with
    // op, kind "write", count 3 and an extra path comes out with op, kind and count alone.
    auto rows = [&](const char* name, const char* a, const std::vector<std::string>& aset, const char* b,
                    const std::vector<std::string>& bset) {
      Json list = Json::array();
      const Json& src = raw.value(name, Json(nullptr));
      if (src.is_array()) {
        // The cap counts source rows, not kept ones: of 40 rows the last 8 are never looked at,
        // even when some of the first 32 were dropped.
        size_t n = std::min(src.size(), FIDELITY_ROWS);
        for (size_t i = 0; i < n; ++i) {
          const Json& row = src[i];
          if (!row.is_object() || !text_in(row, a, aset) || !text_in(row, b, bset)) continue;
          auto c = row.find("count");
          if (c == row.end() || !whole_number(*c)) continue;
          long long count = c->get<long long>();
          // An out-of-range count drops the row and is not clamped: 9999 stays, 10000 goes.
          if (count < 0 || count > FIDELITY_COUNT_MAX) continue;
          Json kept = Json::object();
          kept[a] = row[a];
          kept[b] = row[b];
          kept["count"] = count;
          list.push_back(std::move(kept));
        }
      }
      // Written even when the source list is missing or is no array, so readers find an empty list
      // and not a missing key.
      out[name] = std::move(list);
    };
    rows("blocked", "op", FIDELITY_OPS, "kind", FIDELITY_KINDS);
    rows("intercepted", "op", FIDELITY_OPS, "kind", FIDELITY_KINDS);
    rows("signals", "kind", FIDELITY_KINDS, "via", FIDELITY_VIAS);
    Json unobserved = Json::array();
    const Json& u = raw.value("unobserved", Json(nullptr));
    if (u.is_array()) {
      size_t n = std::min(u.size(), FIDELITY_ROWS);
      for (size_t i = 0; i < n; ++i)
        if (u[i].is_string() && core::contains(FIDELITY_UNOBSERVED, u[i].get<std::string>())) unobserved.push_back(u[i]);
    }
    out["unobserved"] = std::move(unobserved);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// Accepts one to nine parts of ASCII letters, digits and underscores, none empty or starting with
// a digit: "pkg.sub_1" passes, "pkg.3d" and "pkg/sub" do not. This keeps path-like text out of the
// public module field.
bool dotted_module_name(const std::string& s) {
  auto parts = core::split(s, '.');
  if (parts.empty() || parts.size() > 9) return false;
  for (const auto& p : parts) {
    if (p.empty() || (p[0] >= '0' && p[0] <= '9')) return false;
    for (char c : p)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Rows failing a check are skipped one by one, and if something throws midway, the rows gathered
// so far are still returned.
Json project_import_skips(const Json& raw, bool include_private) {
  Json out = Json::array();
  try {
    if (!raw.is_array()) return out;
    size_t n = std::min(raw.size(), IMPORT_SKIP_ROWS);
    for (size_t i = 0; i < n; ++i) {
      const Json& row = raw[i];
      if (!row.is_object()) continue;
      const Json& m = row.value("module", Json(nullptr));
      if (!m.is_string() || !dotted_module_name(m.get<std::string>())) continue;
      Json kept = Json::object();
      kept["module"] = m;
      // A fixed text, so whatever the row itself says about its error never reaches the output.
      kept["error"] = "PermissionError";
      // The entry is free text from the report, unlike the checked module name, so it is given
      // only on private request and cut to a bounded length.
      if (include_private) {
        const Json& e = row.value("entry", Json(nullptr));
        if (e.is_string()) kept["entry"] = core::utf8_prefix(e.get<std::string>(), IMPORT_SKIP_ENTRY_CHARS);
      }
      out.push_back(std::move(kept));
    }
  } catch (...) {
  }
  return out;
}

// -------------------------------------------------------------- acceptance

Acceptance accept_runtime(const Json& runtime, std::optional<long long> expected_pid) {
  Acceptance a;
  // No report is not a rejection: all three results stay empty and the receipt simply ends up
  // partial.
  if (!runtime.is_object() || runtime.empty()) return a;
  // The origin is tested before any pid, so a report from something other than a build is refused
  // even when its pid would match.
  const Json& origin = runtime.value("report_origin", Json(nullptr));
  if (!origin.is_string() || origin.get<std::string>() != REPORT_ORIGIN_BUILD) {
    a.rejected = REJECT_NOT_BUILD;
    return a;
  }
  // With nothing to compare against, the report is accepted and the label records that no pid
  // check took place.
  if (!expected_pid) {
    a.runtime = runtime;
    a.pid_check = PID_UNAVAILABLE;
    return a;
  }
  if (positive_pid(runtime.value("pid", Json(nullptr))) == expected_pid) {
    a.runtime = runtime;
    a.pid_check = PID_OK;
    return a;
  }
  // Covers a launcher that starts the interpreter as its child. With 500 expected, a report of pid
  // 512 and ppid 500 is accepted here; pid 512 with ppid 1 falls through to the mismatch below.
  if (positive_pid(runtime.value("ppid", Json(nullptr))) == expected_pid) {
    a.runtime = runtime;
    a.pid_check = PID_OK_VIA_LAUNCHER;
    return a;
  }
  a.rejected = REJECT_PID;
  return a;
}

// Zero or a negative pid counts as unknown, which makes accept_runtime answer PID_UNAVAILABLE
// instead of rejecting the report.
std::optional<long long> worker_pid(const pool::WorkerSession& worker) {
  auto pid = worker.child_pid();
  if (pid && *pid > 0) return pid;
  return std::nullopt;
}

// Any label other than "zudiruz" maps to the pool plane, so a new control plane needs its own case
// here and an entry in CONTROL_PLANES.
std::string control_plane_of(const pool::WorkerSession& worker) {
  return std::string(worker.control_plane()) == "zudiruz" ? PLANE_ZUDIRUZ : PLANE_POOL;
}

// ----------------------------------------------------------------- receipt

ExecutionReceipt::ExecutionReceipt(ReceiptFields fields) : f_(std::move(fields)) {
  // The checks read f_ because the parameter has already been moved from. The first failing check
  // decides the message, and the methods below rely on the object and array shapes established
  // here.
  if (f_.profile != execsetup::PROFILE_SAFE && f_.profile != execsetup::PROFILE_NATIVE)
    invalid("profile 非法: " + in_quotes(f_.profile));
  if (!core::contains(CONTROL_PLANES, f_.control_plane))
    invalid("control_plane 非法: " + in_quotes(f_.control_plane) + "，只能是 " + core::join(CONTROL_PLANES, " / "));
  // Has to come before the range test, since get<long long>() on text or null would throw the JSON
  // library's own exception and not std::invalid_argument.
  if (!whole_number(f_.generation)) invalid("generation 必须是整数");
  if (f_.generation.get<long long>() < 1) invalid("generation 从 1 起：0 或负数说明没起过会话");
  if (!f_.spec_stable.is_object() || !f_.launch_context.is_object()) invalid("spec_stable / launch_context 必须是对象");
  if (f_.runtime && !f_.runtime->is_object()) invalid("runtime 必须是对象或不给");
  if (!f_.descriptors.is_array()) invalid("descriptors 必须是列表");
  if (f_.runtime_rejected && !core::contains(RUNTIME_REJECTIONS, *f_.runtime_rejected))
    invalid("runtime_rejected 非法: " + in_quotes(*f_.runtime_rejected));
  // Keeps the two outcomes of accept_runtime exclusive; otherwise completeness could say
  // "complete" for a report that was refused.
  if (f_.runtime_rejected && f_.runtime) invalid("被拒的自报不能同时留在 runtime 里");
  if (f_.binding && !f_.binding->is_object()) invalid("binding 必须是对象或不给");
}

// An empty object counts as partial too. accept_runtime never lets one through, but a record read
// back can hold one.
std::string ExecutionReceipt::completeness() const {
  return f_.runtime && f_.runtime->is_object() && !f_.runtime->empty() ? COMPLETE : PARTIAL;
}

std::optional<Json> ExecutionReceipt::inputs() const {
  Json v = report_value(f_.runtime, "inputs");
  if (v.is_object()) return v;
  return std::nullopt;
}

// Projected at each read because the stored report keeps its raw section.
std::optional<Json> ExecutionReceipt::fidelity() const {
  return project_fidelity(report_value(f_.runtime, "fidelity"));
}

// A file listed without a text digest stays in the map with null, meaning "read, content not
// known". If a path appears twice, the later entry wins.
Json ExecutionReceipt::observed_files() const {
  Json out = Json::object();
  auto in = inputs();
  if (!in) return out;
  const Json& files = in->value("files", Json(nullptr));
  if (!files.is_array()) return out;
  for (const auto& f : files) {
    if (!f.is_object()) continue;
    const Json& p = f.value("path", Json(nullptr));
    if (!p.is_string()) continue;
    const Json& d = f.value("sha256", Json(nullptr));
    out[p.get<std::string>()] = d.is_string() ? d : Json(nullptr);
  }
  return out;
}

// Sorts each expected path into one of three lists. With a, b and c expected, a observed with the
// same digest, b with another and c not at all, the result is same [a], changed [b], unobserved
// [c] and matched false.
Json ExecutionReceipt::binding_check() const {
  Json observed = observed_files();
  std::vector<std::string> same, changed, unobserved;
  Json expected = f_.binding ? f_.binding->value("expected", Json::object()) : Json::object();
  if (expected.is_object()) {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      auto o = observed.find(it.key());
      // A file seen without a digest is as unproven as one not seen, so it must not count as
      // changed.
      if (o == observed.end() || !o->is_string()) {
        unobserved.push_back(it.key());
      } else if (*o == it.value()) {
        same.push_back(it.key());
      } else {
        changed.push_back(it.key());
      }
    }
  }
  // One change is enough for false. True needs at least one equal digest and no change, and may
  // still come with unobserved files. If nothing could be compared, as with no binding, the value
  // stays null.
  Json matched = nullptr;
  if (!changed.empty())
    matched = false;
  else if (!same.empty())
    matched = true;
  Json out = Json::object();
  out["revision"] = f_.binding ? f_.binding->value("revision", Json(nullptr)) : Json(nullptr);
  out["matched"] = matched;
  out["same"] = sorted_texts(same);
  out["changed"] = sorted_texts(changed);
  out["unobserved"] = sorted_texts(unobserved);
  auto in = inputs();
  out["observation"] = in ? in->value("observation", Json(nullptr)) : Json(nullptr);
  return out;
}

// Generation, instance, interpreter and project root are left out, so repeated runs of the same
// kind share this value. Adding, dropping or renaming a key here changes every identity, and
// from_record then refuses records whose stored receipt_id was computed the old way.
std::string ExecutionReceipt::public_identity() const {
  Json inputs = Json::array();
  Json files = observed_files();
  std::vector<std::string> paths;
  for (auto it = files.begin(); it != files.end(); ++it) paths.push_back(it.key());
  // The pairs go into an array, whose order the digest keeps, so they are sorted explicitly.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) inputs.push_back(Json::array({p, files[p]}));
  Json packages = report_value(f_.runtime, "packages");
  Json o = Json::object();
  o["receipt_version"] = RECEIPT_VERSION;
  o["profile"] = f_.profile;
  o["control_plane"] = f_.control_plane;
  o["python_source"] = f_.python_source;
  o["spec"] = f_.spec_stable;
  o["launch_context"] = without_grant(f_.launch_context);
  o["source_revision"] = f_.source_revision;
  o["python_version"] = report_value(f_.runtime, "python_version");
  o["python_implementation"] = report_value(f_.runtime, "python_implementation");
  o["platform"] = report_value(f_.runtime, "platform");
  o["machine"] = report_value(f_.runtime, "machine");
  // A report without packages hashes like one with an empty set.
  o["packages"] = packages.is_null() ? Json::object() : packages;
  // Makes a partial receipt differ from a complete one even when all other facts agree.
  o["completeness"] = completeness();
  o["inputs"] = inputs;
  return canonical_digest(o);
}

// Contains public_identity, so any public change also changes this key. The report's argv0, the
// launcher and session_env take no part.
std::string ExecutionReceipt::private_invalidation_key() const {
  Json o = Json::object();
  o["public"] = public_identity();
  o["interpreter"] = f_.interpreter;
  o["project_root"] = f_.project_root;
  for (const char* k : {"executable", "prefix", "base_prefix", "cwd"}) o[k] = report_value(f_.runtime, k);
  return canonical_digest(o);
}

// Binding, descriptors and pid_check do not enter, so attaching or altering them leaves the id as
// it was.
std::string ExecutionReceipt::receipt_id() const {
  Json o = Json::object();
  o["public"] = public_identity();
  o["private"] = private_invalidation_key();
  o["generation"] = f_.generation;
  // Added only when known. Without an instance, two runs with equal facts in the same generation
  // get the same id.
  if (!f_.instance.empty()) o["instance"] = f_.instance;
  return canonical_digest(o);
}

Json ExecutionReceipt::public_facts() const {
  Json packages = report_value(f_.runtime, "packages");
  Json check = binding_check();
  auto in = inputs();
  Json o = Json::object();
  o["receipt_identity"] = public_identity();
  o["receipt_id"] = receipt_id();
  o["completeness"] = completeness();
  o["runtime_rejected"] = or_null(f_.runtime_rejected);
  o["pid_check"] = or_null(f_.pid_check);
  o["control_plane"] = f_.control_plane;
  o["python_source"] = f_.python_source;
  o["generation"] = f_.generation;
  o["source_revision"] = f_.source_revision;
  o["python_version"] = report_value(f_.runtime, "python_version");
  o["python_implementation"] = report_value(f_.runtime, "python_implementation");
  o["platform"] = report_value(f_.runtime, "platform");
  o["machine"] = report_value(f_.runtime, "machine");
  // Anything that is no object becomes an empty object here, while public_identity replaces only
  // null.
  o["packages"] = packages.is_object() ? packages : Json::object();
  // Only this one key is taken from the launch context, not the whole object.
  o["cwd_origin"] = f_.launch_context.value("cwd_origin", Json(nullptr));
  o["observation"] = in ? in->value("observation", Json(nullptr)) : Json(nullptr);
  o["fidelity"] = or_null(fidelity());
  Json b = Json::object();
  b["revision"] = check["revision"];
  b["matched"] = check["matched"];
  // Counts instead of lists: the changed and unobserved file names stay out of the facts, so
  // changed ["b.csv"] appears as 1.
  b["changed"] = check["changed"].size();
  b["unobserved"] = check["unobserved"].size();
  o["binding"] = b;
  return o;
}

// Edits a copy of the report, so the receipt and its digests are unaffected by what is removed for
// the caller. session_env is not given even with include_private; only to_record carries it.
Json ExecutionReceipt::to_payload(bool include_private) const {
  Json report = nullptr;
  if (f_.runtime) {
    report = *f_.runtime;
    // The section is replaced only if present, so a report that never had one does not gain a
    // null.
    if (report.contains("fidelity")) report["fidelity"] = or_null(project_fidelity(report["fidelity"]));
    if (report.contains("import_skips"))
      report["import_skips"] = project_import_skips(report["import_skips"], include_private);
    if (!include_private)
      for (const auto& k : PRIVATE_REPORT_KEYS) report.erase(k);
  }
  Json o = Json::object();
  o["receipt_version"] = RECEIPT_VERSION;
  o["receipt_id"] = receipt_id();
  o["public_identity"] = public_identity();
  o["completeness"] = completeness();
  o["profile"] = f_.profile;
  o["control_plane"] = f_.control_plane;
  o["python_source"] = f_.python_source;
  o["generation"] = f_.generation;
  o["source_revision"] = f_.source_revision;
  o["spec"] = f_.spec_stable;
  o["launch_context"] = f_.launch_context;
  o["runtime"] = report;
  o["runtime_rejected"] = or_null(f_.runtime_rejected);
  o["pid_check"] = or_null(f_.pid_check);
  o["inputs"] = or_null(inputs());
  o["fidelity"] = or_null(fidelity());
  o["binding"] = or_null(f_.binding);
  o["binding_check"] = binding_check();
  o["descriptors"] = f_.descriptors;
  if (include_private) {
    o["private_invalidation_key"] = private_invalidation_key();
    o["interpreter"] = f_.interpreter;
    o["project_root"] = f_.project_root;
    if (f_.launcher) o["launcher"] = *f_.launcher;
    if (!f_.instance.empty()) o["instance"] = f_.instance;
  }
  return o;
}

// Holds the report as accepted, without projection, because the digests are computed from these
// raw fields and must come out the same after reading back.
Json ExecutionReceipt::to_record() const {
  Json o = Json::object();
  o["record_version"] = RECORD_VERSION;
  o["profile"] = f_.profile;
  o["control_plane"] = f_.control_plane;
  o["python_source"] = f_.python_source;
  o["generation"] = f_.generation;
  o["source_revision"] = f_.source_revision;
  o["spec_stable"] = f_.spec_stable;
  o["launch_context"] = f_.launch_context;
  o["interpreter"] = f_.interpreter;
  o["project_root"] = f_.project_root;
  o["runtime"] = or_null(f_.runtime);
  o["descriptors"] = f_.descriptors;
  o["runtime_rejected"] = or_null(f_.runtime_rejected);
  o["pid_check"] = or_null(f_.pid_check);
  o["binding"] = or_null(f_.binding);
  o["launcher"] = or_null(f_.launcher);
  o["session_env"] = or_null(f_.session_env);
  // Written even when empty, since from_record requires text for this key.
  o["instance"] = f_.instance;
  o["receipt_id"] = receipt_id();
  return o;
}

ExecutionReceipt from_record(const Json& r) {
  if (!r.is_object()) invalid("receipt record 必须是对象");
  // Tested before any field is read, so a record of another layout fails with the version message
  // and not with a complaint about some field.
  const Json& v = r.value("record_version", Json(nullptr));
  if (!v.is_number_integer() || v.get<long long>() != RECORD_VERSION) invalid("不认识的 receipt record 版本");
  // For required texts: a missing key reads as null and is refused, while an empty string is
  // allowed.
  auto text = [&](const char* k) {
    const Json& x = r.value(k, Json(nullptr));
    if (!x.is_string()) invalid(std::string(k) + " 必须是文本");
    return x.get<std::string>();
  };
  auto opt_json = [&](const char* k) -> std::optional<Json> {
    const Json& x = r.value(k, Json(nullptr));
    if (x.is_null()) return std::nullopt;
    return x;
  };
  auto opt_text = [&](const char* k) -> std::optional<std::string> {
    const Json& x = r.value(k, Json(nullptr));
    if (x.is_null()) return std::nullopt;
    if (!x.is_string()) invalid(std::string(k) + " 必须是文本");
    return x.get<std::string>();
  };
  ReceiptFields f;
  f.profile = text("profile");
  f.control_plane = text("control_plane");
  f.python_source = text("python_source");
  // Passed on unchecked for the constructor to judge. A missing key becomes null and overrides the
  // field's default, so a record lacking generation, spec_stable or descriptors is refused instead
  // of being filled in.
  f.generation = r.value("generation", Json(nullptr));
  f.source_revision = text("source_revision");
  f.spec_stable = r.value("spec_stable", Json(nullptr));
  f.launch_context = r.value("launch_context", Json(nullptr));
  f.interpreter = text("interpreter");
  f.project_root = text("project_root");
  f.runtime = opt_json("runtime");
  f.descriptors = r.value("descriptors", Json(nullptr));
  f.runtime_rejected = opt_text("runtime_rejected");
  f.pid_check = opt_text("pid_check");
  f.binding = opt_json("binding");
  f.launcher = opt_json("launcher");
  f.session_env = opt_json("session_env");
  f.instance = text("instance");
  ExecutionReceipt rec(std::move(f));
  // Recomputed from the rebuilt receipt, so a changed generation, profile or report value shows up
  // as a different id.
  const Json& id = r.value("receipt_id", Json(nullptr));
  if (id.is_string() && id.get<std::string>() != rec.receipt_id()) invalid("receipt record 与其 receipt_id 不符");
  return rec;
}

// --------------------------------------------------------------- builders

namespace {

// Shared by from_worker and current, which differ only in where the report, descriptors and
// execution id come from.
ExecutionReceipt worker_receipt(const pool::WorkerSession& w, const Json& raw, const Json& descriptors_in,
                                const std::optional<std::string>& execution_id, const std::string& control_plane,
                                const std::optional<Json>& grant, const std::optional<Json>& binding) {
  // Must stay ahead of the dereference on the next line.
  if (!w.spec) invalid("会话还没有执行描述，拼不出回执");
  const execsetup::ExecutionSetup& spec = *w.spec;
  Acceptance a = accept_runtime(raw, worker_pid(w));
  ReceiptFields f;
  f.profile = spec->profile;
  f.control_plane = control_plane.empty() ? receipt::control_plane_of(w) : control_plane;
  f.python_source = w.python_source;
  f.generation = w.generation;
  f.source_revision = w.script_sha1;
  f.spec_stable = execsetup::stable_payload(spec);
  f.launch_context = execsetup::launch_context(spec, grant);
  f.interpreter = spec->interpreter;
  f.project_root = spec->project_root;
  f.runtime = a.runtime;
  f.runtime_rejected = a.rejected;
  f.pid_check = a.pid_check;
  // Entries that are not objects are dropped, and the result is always an array, as the
  // constructor demands.
  Json descriptors = Json::array();
  if (descriptors_in.is_array())
    for (const auto& d : descriptors_in)
      if (d.is_object()) descriptors.push_back(d);
  f.descriptors = descriptors;
  // A binding of another type is treated as none; passing it on would make the constructor throw.
  if (binding && binding->is_object()) f.binding = *binding;
  // The interpreter's environment as the session found it at start, so a
  // venv rebuilt or a conda transaction during the run does not pass as the
  // one used; and the Conda launcher that activated it.
  Json env = Json::object();
  if (!w.python_generation.empty()) env["generation"] = w.python_generation;
  if (!w.launch_context.empty()) env["env_state"] = w.python_env_state;
  // With neither part known the field stays unset, and to_record writes null for it instead of an
  // empty object.
  if (!env.empty()) f.session_env = env;
  if (w.launcher_facts.is_object()) f.launcher = w.launcher_facts;
  // An id that fails the check is dropped, which leaves the instance empty and out of receipt_id.
  if (execution_id && executionfact::valid_id(*execution_id)) f.instance = *execution_id;
  return ExecutionReceipt(std::move(f));
}

}  // namespace

ExecutionReceipt from_worker(const pool::WorkerSession& worker, const Json& build_resp,
                             const std::string& control_plane, const std::optional<Json>& grant,
                             const std::optional<Json>& binding) {
  Json raw = build_resp.is_object() ? build_resp.value("runtime", Json(nullptr)) : Json(nullptr);
  Json descriptors = build_resp.is_object() ? build_resp.value("descriptors", Json(nullptr)) : Json(nullptr);
  std::optional<std::string> execution_id;
  // The key's presence decides, not its type: a reply with a null execution_id gives a receipt
  // without an instance, and does not borrow the id of the session's last build. The session's id
  // is used only when the reply has no such key.
  if (build_resp.is_object() && build_resp.contains("execution_id")) {
    const Json& e = build_resp["execution_id"];
    if (e.is_string()) execution_id = e.get<std::string>();
  } else {
    execution_id = worker.last_build_execution_id;
  }
  return worker_receipt(worker, raw, descriptors, execution_id, control_plane, grant, binding);
}

// The kept report goes through accept_runtime again, against the pid the session gives now and not
// the one it had at build time.
ExecutionReceipt current(const pool::WorkerSession& worker, const std::string& control_plane,
                         const std::optional<Json>& grant, const std::optional<Json>& binding) {
  Json raw = worker.last_build_runtime ? *worker.last_build_runtime : Json(nullptr);
  return worker_receipt(worker, raw, worker.last_build_descriptors, worker.last_build_execution_id, control_plane,
                        grant, binding);
}

ExecutionReceipt from_native_session(const NativeSessionFacts& s, const std::string& script,
                                     const std::optional<Json>& grant) {
  std::optional<execsetup::ExecutionSetup> spec;
  // A desktop-owned description is used as it stands; otherwise one is rebuilt from the session's
  // facts. script matters only in the second case.
  if (s.desktop_spec) {
    spec.emplace(execsetup::spec_from_payload(*s.desktop_spec));
  } else {
    execsetup::NativeArgs a;
    a.interpreter = s.interpreter;
    a.cwd = s.cwd;
    a.project_root = s.project_root;
    a.target_kind = s.target_kind.empty() ? execsetup::TARGET_SCRIPT : s.target_kind;
    // Keeps the number of arguments but not their text: argc 3 gives three "<argv>" entries.
    a.argv.assign(s.argc, NATIVE_ARGV_PLACEHOLDER);
    // A module name is passed unchanged, while a script is joined to the root: "/p" and "plot.py"
    // give "/p/plot.py". An absolute script path replaces the root, as std::filesystem joins
    // paths.
    std::string raw = a.target_kind == execsetup::TARGET_MODULE
                          ? script
                          : (fs::path(s.project_root) / script).string();
    spec.emplace(execsetup::native_spec(raw, a));
  }
  Acceptance a = accept_runtime(s.last_build_report, s.reported_pid);
  ReceiptFields f;
  f.profile = execsetup::PROFILE_NATIVE;
  f.control_plane = PLANE_NATIVE;
  f.python_source = "";
  // An unknown generation becomes 1, the lowest the constructor takes; a recorded 0 is not
  // replaced and makes it throw.
  f.generation = s.generation.value_or(1);
  f.source_revision = "";
  f.spec_stable = execsetup::stable_payload(*spec);
  f.launch_context = execsetup::launch_context(*spec, grant);
  f.interpreter = (*spec)->interpreter;
  f.project_root = (*spec)->project_root;
  f.runtime = a.runtime;
  f.runtime_rejected = a.rejected;
  f.pid_check = a.pid_check;
  Json descriptors = Json::array();
  if (s.descriptors.is_array())
    for (const auto& d : s.descriptors)
      if (d.is_object()) descriptors.push_back(d);
  f.descriptors = descriptors;
  // Session "s1" at epoch 4 gives "s1:4", so each epoch has its own receipt_id while
  // public_identity can stay the same.
  f.instance = s.session_id + ":" + std::to_string(s.snapshot_epoch);
  return ExecutionReceipt(std::move(f));
}

// Stores both identities with the file: receipt_id ties it to this one run, public_identity to the
// kind of run.
figcapture::SourceArtifact source_artifact_for(const ExecutionReceipt& receipt, const fs::path& path,
                                            const Json& source_id, const Json& patch_hash) {
  return figcapture::source_artifact_from_file(path, source_id, std::string("execution"), receipt.receipt_id(),
                                            receipt->generation, patch_hash, receipt.public_identity());
}

}  // namespace quorvel::receipt
