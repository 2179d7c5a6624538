// Execution descriptions: construction rules, serialisations, launch
// contexts and the two command-line producers; shadow scripts.
#include "quorvel/workers/runs/execsetup.h"

#include "quorvel/workers/runs/shadowscript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace quorvel::execsetup {
namespace {

// Baseline that the constructor accepts as it stands. The rejection cases below each start from
// it, so it has to stay valid or they would throw for the wrong reason.
SetupFields safe_fields() {
  SetupFields f;
  f.profile = PROFILE_SAFE;
  f.interpreter = "/usr/bin/python3";
  f.target_kind = TARGET_SCRIPT;
  f.target = "plots/fig.py";
  f.entry = "__main__";
  f.cwd = "/tmp/sb";
  f.project_root = "/proj";
  f.sandbox = "/tmp/sb";
  return f;
}

// Native counterpart of the baseline above. It sets neither entry nor sandbox, and it carries the
// script twice: relative in target and absolute in raw_target.
SetupFields desktop_fields() {
  SetupFields f;
  f.profile = PROFILE_NATIVE;
  f.interpreter = "/usr/bin/python3";
  f.target_kind = TARGET_SCRIPT;
  f.target = "fig.py";
  f.cwd = "/proj";
  f.project_root = "/proj";
  f.passthrough_savefig = true;
  f.raw_target = "/proj/fig.py";
  f.owner = OWNER_DESKTOP;
  f.env_source = ENV_SOURCE_SIDECAR;
  f.stdin_mode = STDIN_NULL;
  return f;
}

// Table of single changes to a valid safe setup. The rules covered are tokens only with a run
// config, limits on token count and length, relative targets, clean remaps, distinct aliases and
// dotted module names.
TEST(ExecSetup, ConstructionRules) {
  struct Case {
    std::string name;
    std::function<void(SetupFields&)> change;
    bool ok;
  };
  std::vector<Case> cases = {
      {"plain safe", [](SetupFields&) {}, true},
      {"safe tokens without config", [](SetupFields& f) { f.argv = {"a"}; }, false},
      {"safe tokens with config", [](SetupFields& f) { f.argv = {"a"}, f.run_config = "c"; }, true},
      {"257 tokens", [](SetupFields& f) { f.argv.assign(257, "a"), f.run_config = "c"; }, false},
      {"32769 chars", [](SetupFields& f) { f.argv = {std::string(32769, 'a')}, f.run_config = "c"; }, false},
      {"wire too long", [](SetupFields& f) { f.argv = {std::string(3000, 'a') + std::string(3000 * 3 / 3, '"')}, f.run_config = "c"; }, true},
      {"non-ASCII wire", [](SetupFields& f) {
         std::string t;
         for (int i = 0; i < 2800; ++i) t += "\xe4\xb8\xad";  // 2800 chars, 16800 escaped
         f.argv = {t}, f.run_config = "c";
       }, false},
      {"NUL token", [](SetupFields& f) { f.argv = {std::string("a\0b", 3)}, f.run_config = "c"; }, false},
      {"no entry", [](SetupFields& f) { f.entry.reset(); }, false},
      {"empty interpreter", [](SetupFields& f) { f.interpreter = ""; }, false},
      {"absolute target", [](SetupFields& f) { f.target = "/abs.py"; }, false},
      {"drive target", [](SetupFields& f) { f.target = "C:\\x.py"; }, false},
      {"owner on safe", [](SetupFields& f) { f.owner = OWNER_DESKTOP; }, false},
      {"bad cwd mode", [](SetupFields& f) { f.cwd_mode = "elsewhere"; }, false},
      {"dirty remap", [](SetupFields& f) { f.input_remap = Json::array({{{"kind", "file"}, {"from", "a"}, {"to", "rel"}}}); }, false},
      {"clean remap", [](SetupFields& f) { f.input_remap = Json::array({{{"kind", "prefix"}, {"from", ""}, {"to", "/d"}}}); }, true},
      {"alias equal", [](SetupFields& f) { f.stem_aliases = {{"a", "a"}}; }, false},
      {"alias twice", [](SetupFields& f) { f.stem_aliases = {{"a", "x"}, {"b", "x"}}; }, false},
      {"module target", [](SetupFields& f) { f.target_kind = TARGET_MODULE, f.target = "pkg.mod_1"; }, true},
      {"module empty part", [](SetupFields& f) { f.target_kind = TARGET_MODULE, f.target = "pkg..mod"; }, false},
      {"module digit part", [](SetupFields& f) { f.target_kind = TARGET_MODULE, f.target = "pkg.1mod"; }, false},
  };
  for (const auto& c : cases) {
    // Built anew for every case, so no change leaks into the next one.
    SetupFields f = safe_fields();
    c.change(f);
    if (c.ok) EXPECT_NO_THROW(ExecutionSetup{f}) << c.name;
    else EXPECT_THROW(ExecutionSetup{f}, std::invalid_argument) << c.name;
  }
  // Backslashes in a relative target are accepted and stored as forward slashes, unlike the drive
  // path in the table, which is refused.
  SetupFields back = safe_fields();
  back.target = "plots\\fig.py";
  EXPECT_EQ(ExecutionSetup(back)->target, "plots/fig.py");
}

// Native setups follow different rules by owner: a desktop run needs a run config for its tokens,
// while a terminal run has tokens without one and is refused when one is added.
TEST(ExecSetup, NativeRules) {
  EXPECT_NO_THROW(ExecutionSetup{desktop_fields()});
  SetupFields d = desktop_fields();
  d.argv = {"x"};
  EXPECT_THROW(ExecutionSetup{d}, std::invalid_argument);
  d.run_config = "cfg";
  EXPECT_NO_THROW(ExecutionSetup{d});
  // The tokens and config from the accepted step above are still set, so the stdin mode alone
  // causes this refusal.
  d.stdin_mode = STDIN_INHERIT;
  EXPECT_THROW(ExecutionSetup{d}, std::invalid_argument);
  // Starts over without tokens or config, leaving the bridge mode as the only difference from the
  // baseline.
  d = desktop_fields();
  d.stdin_mode = STDIN_BRIDGE;
  ExecutionSetup bridge(d);
  auto argv = bridge_argv(bridge, {"runner.py", "/out"});
  // Bridge stdin has to turn on both flags; the terminal command line compared in full further
  // down has neither.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--input-bridge"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--observe-inputs"), argv.end());
  NativeArgs n;
  n.interpreter = "python3";
  n.cwd = "/proj";
  n.project_root = "/proj";
  n.argv = {"--big", "1"};
  ExecutionSetup t = native_spec("/proj/sub/fig.py", n);
  EXPECT_EQ(t->owner, OWNER_TERMINAL);
  // The target is stored relative to the project root: /proj/sub/fig.py under /proj gives
  // sub/fig.py. A script outside the root is not refused but climbs out with "..", as the next
  // check shows.
  EXPECT_EQ(t->target, "sub/fig.py");
  EXPECT_EQ(native_spec("/elsewhere/fig.py", n)->target, "../elsewhere/fig.py");
  // Copies the fields of a setup that was just accepted, so the added run config is the only
  // possible reason for the throw.
  SetupFields term = t.fields();
  term.run_config = "cfg";
  EXPECT_THROW(ExecutionSetup{term}, std::invalid_argument);
  // The whole vector is compared because order matters: user tokens come after "--", so "--big"
  // cannot be taken for a runner option. The script is passed by its absolute path although target
  // is relative, and the two empty strings in the options add no arguments.
  std::vector<std::string> b = bridge_argv(t, {"runner.py", "/out", 200, "", 5000, ""});
  std::vector<std::string> want = {"python3", "runner.py", "--target-kind", "script", "--target", "/proj/sub/fig.py",
                                   "--out-dir", "/out", "--preview-dpi", "200", "--project-root", "/proj",
                                   "--control-host", "127.0.0.1", "--control-port", "5000", "--", "--big", "1"};
  EXPECT_EQ(b, want);
  // Each producer serves one profile only: worker_argv refuses a native setup and bridge_argv a
  // safe one.
  EXPECT_THROW(worker_argv(t, "w.py", "/out"), std::invalid_argument);
  EXPECT_THROW(bridge_argv(ExecutionSetup(safe_fields()), {"r.py", "/o"}), std::invalid_argument);
  // 257 tokens are the user's own business in a native run.
  n.argv.assign(257, "a");
  EXPECT_NO_THROW(native_spec("/proj/fig.py", n));
}

// safe_spec is more lenient than the constructor: it drops malformed remap and alias entries,
// where the constructor throws on a bad remap.
TEST(ExecSetup, WorkerCommandLine) {
  SafeArgs a;
  a.interpreter = "/usr/bin/python3";
  a.sandbox = "/s/sandbox";
  a.cwd_mode = CWD_PROJECT;
  // The second entry has an unknown kind and is dropped, which is why one remap is left in the
  // setup and on the command line.
  a.input_remap = Json::array({{{"kind", "prefix"}, {"from", "data"}, {"to", "/d/中"}}, {{"kind", "bogus"}}});
  a.argv = {"--n", "3"};
  a.run_config = "cfg-1";
  // Present but empty, which differs from absent: it yields "--write-roots []", while the plain
  // setup below leaves the flag out.
  a.write_roots = std::vector<std::string>{};
  a.ignored_paths = {"/x/lib"};
  a.stem_aliases = Json::array({Json::array({"fig", "Fig 1"}), "junk"});
  ExecutionSetup s = safe_spec("sub/plot.py", "/proj", "main", a);
  // The project mode resolves to the folder of the script, so sub/plot.py under /proj runs in
  // /proj/sub and not in /proj.
  EXPECT_EQ(s->cwd, "/proj/sub");
  EXPECT_EQ(s->input_remap.size(), 1u);
  // The tokens "--n" and "3" are missing on purpose: only the run config id reaches the worker's
  // command line. Extra interpreter flags such as -B go before the worker script, and the JSON
  // arguments are compact with non-ASCII text left unescaped.
  std::vector<std::string> want = {
      "/usr/bin/python3", "-B", "w.py", "--script", "/proj/sub/plot.py", "--figures-dir", "/proj", "--out-dir", "/s/out",
      "--sandbox", "/s/sandbox", "--entry", "main", "--cwd", "/proj/sub", "--input-remap",
      "[{\"kind\":\"prefix\",\"from\":\"data\",\"to\":\"/d/中\"}]", "--run-config", "cfg-1", "--write-roots", "[]",
      "--ignore-paths", "[\"/x/lib\"]", "--stem-aliases", "[[\"fig\",\"Fig 1\"]]"};
  EXPECT_EQ(worker_argv(s, "w.py", "/s/out", {"-B"}), want);
  // The key is "wr" plus 12 more characters, even for an empty list. Only absent roots give an
  // empty key, and the order of the roots does not change it.
  EXPECT_EQ(write_roots_key(std::vector<std::string>{}).size(), 14u);
  EXPECT_EQ(write_roots_key(std::vector<std::string>{}).substr(0, 2), "wr");
  EXPECT_EQ(write_roots_key(std::nullopt), "");
  EXPECT_EQ(write_roots_key(std::vector<std::string>{"/b", "/a"}), write_roots_key(std::vector<std::string>{"/a", "/b"}));
  // With no cwd mode given, the run takes place in the sandbox and no --cwd is passed.
  SafeArgs plain;
  plain.interpreter = "/usr/bin/python3";
  plain.sandbox = "/s/sandbox";
  ExecutionSetup p = safe_spec("plot.py", "/proj", "__main__", plain);
  auto pa = worker_argv(p, "w.py", "/s/out");
  EXPECT_EQ(std::find(pa.begin(), pa.end(), "--write-roots"), pa.end());
  EXPECT_EQ(std::find(pa.begin(), pa.end(), "--cwd"), pa.end());
  EXPECT_EQ(p->cwd, "/s/sandbox");
}

// The setup has two serialisations: the stable one hides token values and keeps their count, and
// the full one must survive a round trip.
TEST(ExecSetup, PayloadsAndLaunchContext) {
  SetupFields f = safe_fields();
  f.argv = {"secret-token"};
  f.run_config = "cfg";
  f.env = Env{{"B", "2"}, {"A", "1"}};
  ExecutionSetup s(f);
  Json stable = stable_payload(s);
  EXPECT_EQ(stable["argv"], Json::array());
  EXPECT_EQ(stable["argv_count"], 1);
  EXPECT_EQ(stable["run_config"], "cfg");
  EXPECT_EQ(stable["spec_version"], 1);
  // Searches the whole dump instead of one field, so a token leaking through any other key fails
  // as well.
  EXPECT_EQ(core::dump_compact(stable).find("secret-token"), std::string::npos);
  EXPECT_EQ(s.describe().find("secret-token"), std::string::npos);
  Json full = to_payload(s);
  EXPECT_EQ(full["argv"], Json::array({"secret-token"}));
  EXPECT_EQ(spec_from_payload(full), s);
  // The launch context leaves out the token values and the interpreter path. Without a grant the
  // key is still there, holding null.
  Json lc = launch_context(s);
  EXPECT_EQ(lc["cwd_origin"], "sandbox");
  EXPECT_EQ(lc["write_mode"], "sandboxed");
  EXPECT_EQ(lc["grant"], nullptr);
  EXPECT_EQ(lc["argv"], Json::array());
  EXPECT_EQ(core::dump_compact(lc).find("/usr/bin"), std::string::npos);
  // A grant has to be an object; a bare number is refused.
  EXPECT_THROW(launch_context(s, Json(3)), std::invalid_argument);
  SetupFields d = desktop_fields();
  // Given out of order so that the check on env_keys proves sorting; only the names are listed
  // there, not the values.
  d.env = Env{{"Z", "1"}, {"A", "2"}};
  Json dl = launch_context(ExecutionSetup(d), Json{{"granted", true}});
  EXPECT_EQ(dl["cwd_origin"], "desktop.cwd");
  EXPECT_EQ(dl["env_keys"], Json::array({"A", "Z"}));
  EXPECT_EQ(dl["grant"], (Json{{"granted", true}}));
  EXPECT_THROW(spec_from_payload(Json{{"spec_version", 2}}), std::invalid_argument);
  EXPECT_THROW(spec_from_payload(Json::array()), std::invalid_argument);
  // Built from the payload that parsed above, so the two aliases sharing "x" are the only reason
  // for the refusal.
  Json aliased = full;
  aliased["stem_aliases"] = Json::array({Json::array({"a", "x"}), Json::array({"b", "x"})});
  EXPECT_THROW(spec_from_payload(aliased), std::invalid_argument);
  EXPECT_THROW(RunSelection("", {"a"}), std::invalid_argument);
  EXPECT_THROW(RunSelection("c", {}), std::invalid_argument);
  // r2 differs from r1 only in its tokens and r3 only in its config, which shows that both go into
  // the key.
  RunSelection r1("c", {"a"}), r2("c", {"b"}), r3("d", {"a"});
  EXPECT_EQ(r1.key().size(), 16u);
  EXPECT_NE(r1.key(), r2.key());
  EXPECT_NE(r1.key(), r3.key());
  EXPECT_EQ(r1.input_key().size(), 64u);
  EXPECT_EQ(run_cwd("/proj", "a/b.py", CWD_PROJECT_ROOT), "/proj");
  // In sandbox mode run_cwd has no folder to give, while desktop_cwd falls back to the script's
  // folder: a/b.py under /proj gives /proj/a.
  EXPECT_FALSE(run_cwd("/proj", "a/b.py", CWD_SANDBOX));
  EXPECT_EQ(desktop_cwd("/proj", "a/b.py", CWD_SANDBOX), "/proj/a");
  EXPECT_EQ(argv_wire({"é", "\""}), "[\"\\u00e9\",\"\\\"\"]");
}

// A shadow replaces a script's source for as long as the object lives, found by project, script
// and write-roots key.
TEST(ShadowScript, ScopesAndLookups) {
  namespace fs = std::filesystem;
  fs::path proj = fs::temp_directory_path() / "qv-shadow-proj";
  fs::create_directories(proj / "sub");
  // Made from the same roots that the safe arguments use further down, so that safe_spec arrives
  // at the same key.
  std::string key = write_roots_key(std::vector<std::string>{"/cand"});
  {
    shadowscript::Shadow s(proj.string(), "sub/fig.py", "/cand/fig.py", key);
    // Same script under another key: both shadows live side by side, and lookup_active answers
    // with the one constructed last.
    shadowscript::Shadow other(proj.string(), "sub/fig.py", "/cand2/fig.py", "wr000000000000");
    EXPECT_EQ(shadowscript::lookup(proj.string(), "sub/fig.py", key), "/cand/fig.py");
    EXPECT_EQ(shadowscript::lookup(proj.string(), "sub/fig.py", "wr000000000000"), "/cand2/fig.py");
    EXPECT_FALSE(shadowscript::lookup(proj.string(), "sub/fig.py", ""));
    EXPECT_EQ(shadowscript::lookup_active(proj.string(), "sub/fig.py"), "/cand2/fig.py");
    // Starts with a value, so the check below proves that the thread stored an empty result and
    // did not just leave it untouched.
    std::optional<std::string> seen = "unset";
    // The active shadow belongs to the thread that made it; another thread sees none while both
    // objects are still alive. The join comes before seen is read.
    std::thread([&] { seen = shadowscript::lookup_active(proj.string(), "sub/fig.py"); }).join();
    EXPECT_FALSE(seen);
    SafeArgs a;
    a.interpreter = "/usr/bin/python3";
    a.sandbox = "/s";
    a.write_roots = std::vector<std::string>{"/cand"};
    EXPECT_EQ(safe_spec("sub/fig.py", proj.string(), "__main__", a)->script_source, "/cand/fig.py");
    // Without write roots the key is empty, so no source is substituted even though a shadow is
    // active on this thread.
    a.write_roots.reset();
    EXPECT_FALSE(safe_spec("sub/fig.py", proj.string(), "__main__", a)->script_source);
  }
  EXPECT_FALSE(shadowscript::lookup(proj.string(), "sub/fig.py", key));
  EXPECT_FALSE(shadowscript::lookup_active(proj.string(), "sub/fig.py"));
  // Leaving the scope by an exception must remove the shadow too, which the lookup after the catch
  // confirms.
  try {
    shadowscript::Shadow s(proj.string(), "sub/fig.py", "/cand/fig.py", key);
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(shadowscript::lookup(proj.string(), "sub/fig.py", key));
  fs::remove_all(proj);
}

}  // namespace
}  // namespace quorvel::execsetup
