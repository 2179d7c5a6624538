// Execution receipts: which self-reports are accepted, the projections of
// untrusted sections, the binding check, the three identities, the public
// forms without machine paths, the local record round trip, and a receipt
// of a real build under /usr/bin/python3.
#include "quorvel/workers/records/receipt.h"

#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/render/testsession.h"
#include "quorvel/workers/session/worker_services.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::receipt {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Reports whatever child pid the test hands it, or none, so the pid checks can be driven without
// starting a process.
class PidStub : public testing::StubSession {
 public:
  PidStub(const pool::WorkerOptions& o, std::optional<long long> pid) : StubSession(o), pid_(pid) {}
  std::optional<long long> child_pid() const override { return pid_; }

 private:
  std::optional<long long> pid_;
};

// 16 zeros followed by 32 letters gives 48 characters, a form from_worker takes over as the
// instance; a short word such as "nope" is turned into an empty one.
const std::string EXEC_ID = std::string(16, '0') + std::string(32, 'a');

// A complete report from which the tests change one field at a time. The ppid of 1 equals none of
// the pids the tests expect, so a match can come only from pid unless a test sets ppid itself. Of
// the two input files one has a hash and one has null, which the binding check and observed_files
// treat differently.
Json build_report(long long pid) {
  return Json{{"report_origin", "build"},
              {"pid", pid},
              {"ppid", 1},
              {"python_version", "3.12.1"},
              {"python_implementation", "CPython"},
              {"platform", "linux"},
              {"machine", "x86_64"},
              {"packages", {{"matplotlib", "3.9.0"}}},
              {"executable", "/home/u/venv/bin/python"},
              {"prefix", "/home/u/venv"},
              {"base_prefix", "/usr"},
              {"cwd", "/home/u/project/scripts"},
              {"argv0", "/home/u/project/scripts/plot.py"},
              {"inputs",
               {{"observation", "partial"},
                {"files", Json::array({Json{{"path", "data/a.csv"}, {"size", 3}, {"sha256", "aa"}},
                                       Json{{"path", "data/big.h5"}, {"size", 9}, {"sha256", nullptr}}})}}},
              {"fidelity", {{"level", "none_observed"}, {"blocked", Json::array()}}}};
}

// A session with all that from_worker needs besides the reply: a spec, the interpreter's source
// and the script's hash. The paths are plain strings that the assertions look for later, so a
// change to root or to the interpreter must be carried over to the expected values.
struct Fixture {
  fs::path root = "/home/u/project";
  std::shared_ptr<PidStub> worker;
  explicit Fixture(std::optional<long long> pid = 4242, const std::string& plane = "python") {
    pool::WorkerOptions o;
    o.script_name = "scripts/plot.py";
    o.figures_dir = root.string();
    worker = std::make_shared<PidStub>(o, pid);
    execsetup::SafeArgs a;
    a.interpreter = "/home/u/venv/bin/python";
    a.sandbox = "/tmp/sandbox";
    a.stem_aliases = Json::array();
    worker->spec.emplace(execsetup::safe_spec("scripts/plot.py", root.string(), "__main__", a));
    worker->python_source = "project_venv";
    worker->script_sha1 = std::string(40, 'f');
    (void)plane;
  }
  // Wraps the report in a build reply the way a worker would send it. The bare 7 among the
  // descriptors is there on purpose: the first receipt test counts on its being dropped, which
  // leaves one descriptor of two.
  ExecutionReceipt receipt(const Json& report, const std::optional<Json>& grant = std::nullopt,
                           const std::optional<Json>& binding = std::nullopt) const {
    Json reply{{"runtime", report}, {"descriptors", Json::array({Json{{"stem", "fig"}}, 7})}, {"execution_id", EXEC_ID}};
    return from_worker(*worker, reply, PLANE_POOL, grant, binding);
  }
};

// Each row gives a report and the pid the session started, and states three results: whether the
// report is kept, why it was refused, and how the pid was confirmed. A refused report has no
// pid_check, and a kept one has no reason for refusal.
TEST(Receipt, AcceptsOnlyBuildReportsOfTheStartedProcess) {
  struct Case {
    const char* name;
    Json report;
    std::optional<long long> expected;
    bool kept;
    std::optional<std::string> rejected, pid_check;
  };
  Json probe = build_report(7);
  probe["report_origin"] = "probe";
  // JSON true could pass for the number 1 in a loose conversion, so a pid of that type has to be
  // refused by its type, before any comparison.
  Json bool_pid = build_report(7);
  bool_pid["pid"] = true;
  bool_pid["ppid"] = 1;
  Json zero_pid = build_report(0);
  // When a launcher starts the interpreter, the session knows the launcher's pid and the report
  // carries the child's. Here pid 99 differs from the expected 7, but ppid 7 equals it, so the
  // report is kept with a pid_check of its own.
  Json via_launcher = build_report(99);
  via_launcher["ppid"] = 7;
  std::vector<Case> cases = {
      {"matching pid", build_report(7), 7, true, std::nullopt, PID_OK},
      {"probe report with matching pid", probe, 7, false, REJECT_NOT_BUILD, std::nullopt},
      {"boolean pid", bool_pid, 1 + 6, false, REJECT_PID, std::nullopt},
      {"zero pid", zero_pid, 7, false, REJECT_PID, std::nullopt},
      {"launcher child", via_launcher, 7, true, std::nullopt, PID_OK_VIA_LAUNCHER},
      {"unknown child pid", build_report(12345), std::nullopt, true, std::nullopt, PID_UNAVAILABLE},
      {"empty report", Json::object(), 7, false, std::nullopt, std::nullopt},
      {"not an object", Json::array(), 7, false, std::nullopt, std::nullopt},
      {"other process", build_report(8), 7, false, REJECT_PID, std::nullopt},
  };
  // The empty object and the array are a third outcome: nothing is kept, yet no reason is given
  // either, because there was no report to refuse. An unknown child pid, by contrast, keeps the
  // report and says that the check was unavailable.
  for (const auto& c : cases) {
    Acceptance a = accept_runtime(c.report, c.expected);
    EXPECT_EQ(a.runtime.has_value(), c.kept) << c.name;
    EXPECT_EQ(a.rejected, c.rejected) << c.name;
    EXPECT_EQ(a.pid_check, c.pid_check) << c.name;
  }
}

TEST(Receipt, FromWorkerJoinsBothHalves) {
  Fixture fx;
  ExecutionReceipt r = fx.receipt(build_report(4242));
  EXPECT_EQ(r.completeness(), COMPLETE);
  EXPECT_EQ(r->pid_check, std::optional<std::string>(PID_OK));
  EXPECT_EQ(r->instance, EXEC_ID);
  EXPECT_EQ(r->generation, 1);
  EXPECT_EQ(r->python_source, "project_venv");
  EXPECT_EQ(r->descriptors.size(), 1u);  // the non-object entry is dropped
  // The file without a hash stays in the map with null, so a reader can tell "seen but not hashed"
  // from "not seen".
  EXPECT_EQ(r.observed_files(), (Json{{"data/a.csv", "aa"}, {"data/big.h5", nullptr}}));

  EXPECT_FALSE(r->session_env);  // a session that never gathered its start facts
  EXPECT_FALSE(r->launcher);
  // What the session found at its start: generation, prefix state, launcher.
  fx.worker->python_generation = "0123456789abcdef";
  // The launch context and the launcher facts name the same conda prefix, and the last part of the
  // context equals python_env_state. The receipt is expected to carry the generation and the state
  // together as session_env.
  fx.worker->launch_context = "conda|/c/bin/conda|/c/envs/lab|fedcba9876543210";
  fx.worker->python_env_state = "fedcba9876543210";
  fx.worker->launcher_facts = Json{{"kind", "conda"}, {"conda_exe", "/c/bin/conda"}, {"prefix", "/c/envs/lab"}};
  ExecutionReceipt started = fx.receipt(build_report(4242));
  EXPECT_EQ(started->session_env, std::optional<Json>(Json{{"generation", "0123456789abcdef"},
                                                           {"env_state", "fedcba9876543210"}}));
  EXPECT_EQ(started->launcher, std::optional<Json>(fx.worker->launcher_facts));
  // The launcher facts hold paths of this machine, so the public payload leaves the whole key out
  // instead of blanking its values.
  EXPECT_FALSE(started.to_payload(false).contains("launcher"));

  // Neither pid 1 nor ppid 1 equals 4242. The build still gets a receipt, but a partial one: it
  // holds the reason for the refusal and no runtime, so nothing from the refused report can be
  // read as fact.
  ExecutionReceipt refused = fx.receipt(build_report(1));
  EXPECT_EQ(refused.completeness(), PARTIAL);
  EXPECT_EQ(refused->runtime_rejected, std::optional<std::string>(REJECT_PID));
  EXPECT_FALSE(refused->runtime);

  Fixture unknown_pid(std::nullopt);
  EXPECT_EQ(unknown_pid.receipt(build_report(1))->pid_check, std::optional<std::string>(PID_UNAVAILABLE));

  // An execution id that is not well formed leaves the instance empty.
  Json reply{{"runtime", build_report(4242)}, {"execution_id", "nope"}};
  // This runs before last_build_execution_id is set below, so the order of the two checks matters:
  // a malformed id is tested with no recorded id to fall back on.
  EXPECT_EQ(from_worker(*fx.worker, reply, PLANE_ZUDIRUZ)->instance, "");
  // Without the key, the session's last recorded id.
  fx.worker->last_build_execution_id = EXEC_ID;
  EXPECT_EQ(from_worker(*fx.worker, Json{{"runtime", build_report(4242)}}, PLANE_POOL)->instance, EXEC_ID);
}

// The constructor is the gate for every rule listed here. Each case starts from a minimal valid
// set of fields and breaks one thing, so the message has to come from that rule; the text is
// searched for as a part of what(), which allows more words around it.
TEST(Receipt, ConstructionChecks) {
  auto base = [] {
    ReceiptFields f;
    f.profile = "safe";
    f.control_plane = PLANE_POOL;
    return f;
  };
  struct Case {
    const char* name;
    std::function<void(ReceiptFields&)> edit;
    const char* message;
  };
  // The case with a boolean generation stands apart from the one with 0: true must fail for its
  // type and not pass as 1, while 0 has the right type and fails the range.
  std::vector<Case> cases = {
      {"profile", [](ReceiptFields& f) { f.profile = "other"; }, "profile 非法: 'other'"},
      {"plane", [](ReceiptFields& f) { f.control_plane = "python"; }, "control_plane 非法: 'python'"},
      {"generation bool", [](ReceiptFields& f) { f.generation = true; }, "generation 必须是整数"},
      {"generation 0", [](ReceiptFields& f) { f.generation = 0; }, "generation 从 1 起"},
      {"spec", [](ReceiptFields& f) { f.spec_stable = Json::array(); }, "spec_stable / launch_context 必须是对象"},
      {"rejection", [](ReceiptFields& f) { f.runtime_rejected = "odd"; }, "runtime_rejected 非法: 'odd'"},
      {"rejected and kept",
       [](ReceiptFields& f) {
         // Each of the two values is valid alone. Together they would let a refused report be used
         // as if it had been accepted.
         f.runtime_rejected = REJECT_PID;
         f.runtime = Json{{"a", 1}};
       },
       "被拒的自报不能同时留在 runtime 里"},
  };
  for (const auto& c : cases) {
    ReceiptFields f = base();
    c.edit(f);
    try {
      ExecutionReceipt r(f);
      // Reached only when the constructor did not throw. An exception of another type is not
      // caught here and fails the test as well.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(Receipt, FidelityProjectionKeepsOnlyValidRowsOfTheFirst32) {
  Json rows = Json::array();
  for (int i = 0; i < 40; ++i) rows.push_back(Json{{"op", "os.remove"}, {"kind", "delete"}, {"count", i}});
  // Three rows are spoiled in three ways: a count above the accepted range, a count that is a
  // boolean, and an operation that is not on the accepted list. All three lie within the first 32
  // rows, which the expected size below relies on.
  rows[3]["count"] = 10000;
  rows[4]["count"] = true;
  rows[5]["op"] = "os.system";
  Json raw{{"level", "deviated"},
           {"blocked", rows},
           {"signals", Json::array({Json{{"kind", "write"}, {"via", "stat"}, {"count", 1}, {"extra", 1}}})},
           {"unobserved", Json::array({"network", "telepathy", 3})},
           {"secret", "/home/u"}};
  auto p = project_fidelity(raw);
  ASSERT_TRUE(p);
  // The cut comes before the validity check: 40 rows are cut to 32, and then the 3 spoiled ones
  // go, which leaves 29. Filtering first would leave 37 and then 32. Row 0 is among the 29, so a
  // count of 0 is valid.
  EXPECT_EQ((*p)["blocked"].size(), 29u);
  // A list the report did not send comes out as an empty array, so readers need not test for the
  // key.
  EXPECT_EQ((*p)["intercepted"], Json::array());
  EXPECT_EQ((*p)["signals"], Json::array({Json{{"kind", "write"}, {"via", "stat"}, {"count", 1}}}));
  EXPECT_EQ((*p)["unobserved"], Json::array({"network"}));
  EXPECT_FALSE(p->contains("secret"));
  // Without a known level the projection gives no value at all, whatever else the object holds.
  EXPECT_FALSE(project_fidelity(Json{{"level", "fine"}}));
  EXPECT_FALSE(project_fidelity(Json::array()));

  // An unknown level vanishes from the public form entirely.
  Fixture fx;
  Json report = build_report(4242);
  report["fidelity"] = Json{{"level", "unheard_of"}, {"blocked", rows}};
  ExecutionReceipt r = fx.receipt(report);
  EXPECT_TRUE(r.public_facts()["fidelity"].is_null());
  EXPECT_TRUE(r.to_payload()["runtime"]["fidelity"].is_null());
}

// The module name decides whether a row survives. A name that starts with a digit, one of ten
// dotted parts, a row without an entry and a bare number show the refusals, while a wrong entry
// costs the row only that field. The error text is filled in by the projection, since none of the
// input rows has one.
TEST(Receipt, ImportSkipsProjection) {
  Json raw = Json::array({Json{{"module", "pkg.sub"}, {"entry", std::string(2000, 'x')}},
                          Json{{"module", "1bad"}}, Json{{"module", "a.b.c.d.e.f.g.h.i.j"}}, 5,
                          Json{{"module", "ok_name"}, {"entry", 3}}});
  EXPECT_EQ(project_import_skips(raw),
            Json::array({Json{{"module", "pkg.sub"}, {"error", "PermissionError"}},
                         Json{{"module", "ok_name"}, {"error", "PermissionError"}}}));
  Json priv = project_import_skips(raw, true);
  // In the private form the 2000 characters of the entry are cut to 1024; in the public form above
  // the entry is missing altogether. The 3 given as an entry is not a string and is left out even
  // here.
  EXPECT_EQ(priv[0]["entry"].get<std::string>().size(), 1024u);
  EXPECT_FALSE(priv[1].contains("entry"));
  EXPECT_EQ(project_import_skips(Json{{"module", "x"}}), Json::array());
}

// Compares the hashes expected by the binding with those in the report. One equal hash is enough
// for matched to be true, even though data/missing.csv was not seen; such files are listed as
// unobserved so that the reader can judge how much the match covers.
TEST(Receipt, BindingCheck) {
  Fixture fx;
  Json binding{{"revision", "sha256:r"}, {"expected", {{"data/a.csv", "aa"}, {"data/missing.csv", "bb"}}}};
  Json check = fx.receipt(build_report(4242), std::nullopt, binding).binding_check();
  EXPECT_EQ(check["matched"], true);
  EXPECT_EQ(check["same"], Json::array({"data/a.csv"}));
  EXPECT_EQ(check["unobserved"], Json::array({"data/missing.csv"}));
  EXPECT_EQ(check["revision"], "sha256:r");
  EXPECT_EQ(check["observation"], "partial");

  // A single file with another hash turns the whole result to false, whatever the others say.
  binding["expected"]["data/a.csv"] = "other";
  EXPECT_EQ(fx.receipt(build_report(4242), std::nullopt, binding).binding_check()["matched"], false);

  // Only an unhashed file and a missing one: nothing was checked.
  Json none{{"revision", "sha256:r"}, {"expected", {{"data/big.h5", "cc"}, {"data/missing.csv", "bb"}}}};
  // matched has three values, and null means that no hash could be compared. Code that reads it as
  // a plain boolean would take "not checked" for "changed".
  Json c3 = fx.receipt(build_report(4242), std::nullopt, none).binding_check();
  EXPECT_TRUE(c3["matched"].is_null());
  EXPECT_EQ(c3["unobserved"], Json::array({"data/big.h5", "data/missing.csv"}));
  // No binding, no report.
  Json c4 = fx.receipt(Json::object()).binding_check();
  EXPECT_TRUE(c4["matched"].is_null());
  EXPECT_TRUE(c4["revision"].is_null());
  EXPECT_TRUE(c4["observation"].is_null());
}

// Three identities answer three questions: whether this was the same kind of execution
// (public_identity), whether results kept on this machine still hold (private_invalidation_key),
// and whether this is the very same receipt (receipt_id). Each part changes one input and states
// which of them must move.
TEST(Receipt, IdentitiesSeparateWhatTheyShould) {
  Fixture fx;
  ExecutionReceipt a = fx.receipt(build_report(4242), Json{{"cwd_write", {{"granted", false}}}});
  ExecutionReceipt b = fx.receipt(build_report(4242), Json{{"cwd_write", {{"granted", true}}}});
  // The grant is not another kind of execution.
  EXPECT_EQ(a.public_identity(), b.public_identity());
  EXPECT_EQ(a.public_identity().rfind("sha256:", 0), 0u);
  // The prefix has 7 characters, and a SHA-256 digest written in hex has 64.
  EXPECT_EQ(a.public_identity().size(), 7u + 64u);
  // Other data is another execution; fidelity is not.
  Json other_data = build_report(4242);
  other_data["inputs"]["files"][0]["sha256"] = "bb";
  EXPECT_NE(fx.receipt(other_data).public_identity(), a.public_identity());
  Json suspect = build_report(4242);
  suspect["fidelity"] = Json{{"level", "suspect"}};
  EXPECT_EQ(fx.receipt(suspect).public_identity(), a.public_identity());
  // Another virtual environment at another path: same public identity,
  // other invalidation key.
  Json moved = build_report(4242);
  moved["prefix"] = "/home/u/venv2";
  EXPECT_EQ(fx.receipt(moved).public_identity(), a.public_identity());
  EXPECT_NE(fx.receipt(moved).private_invalidation_key(), a.private_invalidation_key());
  // A new session generation of the same environment is a new receipt.
  Fixture fx2;
  // The options are given by position, and the 2 in ninth place is the generation. Spec,
  // interpreter source and script hash are taken over from the first session, so the generation is
  // the one difference that can explain the new receipt_id.
  fx2.worker = std::make_shared<PidStub>(
      pool::WorkerOptions{"scripts/plot.py", fx.root.string(), "__main__", {}, {}, {}, nullptr, {}, 2, {}}, 4242);
  fx2.worker->spec = fx.worker->spec;
  fx2.worker->python_source = fx.worker->python_source;
  fx2.worker->script_sha1 = fx.worker->script_sha1;
  ExecutionReceipt g2 = fx2.receipt(build_report(4242));
  EXPECT_EQ(g2.public_identity(), a.public_identity());
  EXPECT_NE(g2.receipt_id(), a.receipt_id());
}

// Paths enter the receipt from several sides here: the report, the spec's sandbox and the entry of
// a skipped import. The test searches the whole serialized text, so a path in a field added later
// is found too, as long as the fixture supplies one.
TEST(Receipt, PublicFormsCarryNoMachinePath) {
  Fixture fx;
  Json report = build_report(4242);
  report["import_skips"] = Json::array({Json{{"module", "pkg"}, {"entry", "/home/u/secret/pkg"}}});
  ExecutionReceipt r = fx.receipt(report, Json{{"cwd_write", {{"granted", false}}}});
  for (const Json& form : {r.to_payload(), r.public_facts()}) {
    std::string text = core::dump_compact(form);
    EXPECT_EQ(text.find("/home/u"), std::string::npos) << text;
    EXPECT_EQ(text.find("/tmp/sandbox"), std::string::npos) << text;
  }
  Json p = r.to_payload();
  EXPECT_EQ(p["runtime"]["import_skips"], Json::array({Json{{"module", "pkg"}, {"error", "PermissionError"}}}));
  EXPECT_EQ(p["launch_context"]["grant"], (Json{{"cwd_write", {{"granted", false}}}}));
  EXPECT_FALSE(p.contains("interpreter"));
  // The comparison covers the order as well as the names. A new key in the public payload fails
  // here until it is listed, which makes publishing a field a deliberate step.
  Json keys = Json::array();
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, Json::array({"receipt_version", "receipt_id", "public_identity", "completeness", "profile",
                               "control_plane", "python_source", "generation", "source_revision", "spec",
                               "launch_context", "runtime", "runtime_rejected", "pid_check", "inputs", "fidelity",
                               "binding", "binding_check", "descriptors"}));
  // The local form keeps the private facts for this machine.
  Json local = r.to_payload(true);
  EXPECT_EQ(local["interpreter"], "/home/u/venv/bin/python");
  EXPECT_EQ(local["runtime"]["prefix"], "/home/u/venv");
  EXPECT_EQ(local["instance"], EXEC_ID);
  EXPECT_EQ(r.public_facts()["cwd_origin"], "sandbox");
  // With no binding the public facts keep the same shape, with null for the unknowns and 0 for the
  // counts. They carry the number of files, not their names.
  EXPECT_EQ(r.public_facts()["binding"], (Json{{"revision", nullptr}, {"matched", nullptr}, {"changed", 0}, {"unobserved", 0}}));
}

TEST(Receipt, RecordRoundTripAndTamperCheck) {
  Fixture fx;
  ExecutionReceipt r = fx.receipt(build_report(4242), Json{{"cwd_write", {{"granted", true}}}},
                                  Json{{"revision", "sha256:r"}, {"expected", {{"data/a.csv", "aa"}}}});
  // Goes through text, as a stored record does, so a value that changes its type or order in
  // serialization would show up in the comparisons below.
  Json rec = core::parse_json(core::dump_compact(r.to_record()));
  ExecutionReceipt back = from_record(rec);
  EXPECT_EQ(back.receipt_id(), r.receipt_id());
  EXPECT_EQ(back.to_payload(true), r.to_payload(true));
  // The stored receipt_id was made for Python 3.12.1, so the edited record no longer agrees with
  // it and is refused.
  rec["runtime"]["python_version"] = "3.11.0";
  EXPECT_THROW(from_record(rec), std::invalid_argument);
  // With no id in the record there is nothing to compare, and the record is accepted with the
  // edited version in it.
  rec.erase("receipt_id");
  EXPECT_EQ(from_record(rec).completeness(), COMPLETE);
  EXPECT_THROW(from_record(Json{{"record_version", 2}}), std::invalid_argument);
}

// A native session has no stored spec, so one is put together from its facts. Of the arguments
// only the number is known: argc 3 becomes three "<argv>" placeholders.
TEST(Receipt, NativeSessionRebuildsItsDescription) {
  NativeSessionFacts s;
  s.project_root = "/home/u/project";
  s.interpreter = "/usr/bin/python3";
  s.cwd = "/home/u/project";
  s.argc = 3;
  s.last_build_report = build_report(77);
  s.reported_pid = 77;
  s.session_id = "abc";
  s.snapshot_epoch = 4;
  ExecutionReceipt r = from_native_session(s, "plot.py");
  EXPECT_EQ(r->spec_stable["argv"], Json::array({"<argv>", "<argv>", "<argv>"}));
  EXPECT_EQ(r->control_plane, PLANE_NATIVE);
  // The instance joins the session id and the snapshot epoch, so each new epoch is told apart,
  // while the generation stays 1.
  EXPECT_EQ(r->instance, "abc:4");
  EXPECT_EQ(r->generation, 1);
  EXPECT_EQ(r->source_revision, "");
  EXPECT_EQ(r.completeness(), COMPLETE);
  // The interpreter is required: a description without one is refused instead of being issued with
  // a gap.
  s.interpreter.clear();
  EXPECT_THROW(from_native_session(s, "plot.py"), std::invalid_argument);
}

class ReceiptFiles : public quorvel::testing::TempFolders {};

TEST_F(ReceiptFiles, SourceArtifactCarriesTheReceipt) {
  fs::path file = root_ / "fig.pdf";
  // The stream is a temporary, closed at the end of this statement, so all 8 bytes are on disk
  // before the artifact is measured; the size check at the end depends on it.
  std::ofstream(file) << "%PDF-1.4";
  Fixture fx;
  ExecutionReceipt r = fx.receipt(build_report(4242));
  auto art = source_artifact_for(r, file, "fig.pdf", "sha256:p");
  EXPECT_EQ(art.origin, "execution");
  EXPECT_EQ(art.receipt_id, r.receipt_id());
  EXPECT_EQ(art.receipt_identity, r.public_identity());
  EXPECT_EQ(art.generation, 1);
  EXPECT_EQ(art.size_bytes, 8);
}

}  // namespace
}  // namespace quorvel::receipt
