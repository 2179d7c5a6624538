/*
 * Throws exceptions inside a route of a small App and checks the HTTP answer that
 * wiring::install_error_answers makes of them: status, code, message and params. answer() builds
 * that App and answer_of() wraps a ready exception object for it. Tests on WithProject run with an
 * open default project and replace single hooks in the process-wide CoreServices, which the
 * fixture saves and puts back. The last test skips the route and calls worker_error_payload and
 * note_native_missing_command directly.
 */
#include "quorvel/host/wiring.h"
#include "quorvel/http/errors.h"

#include "core/atomicio.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/workers/render/error_payload.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/rendercore/pdfbackend.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/rendercore/svg/svgasset.h"
#include "quorvel/rendercore/codecs/tiffprobe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <system_error>

using namespace quorvel;
using namespace quorvel::http;
namespace fs = std::filesystem;
using pool::worker_error_payload;

namespace {

// The parts of a response the tests look at; the body is kept parsed, so comparisons don't depend
// on key order or spacing in the text.
struct Answer {
  int status;
  Json body;
  // Empty when the response has no Retry-After header.
  std::string retry_after;
};

// Runs one exception through the error answers of the assembled engine,
// as a route that throws it.
Answer answer(std::exception_ptr ep) {
  App app;
  wiring::install_error_answers(app);
  // The pointer is captured by value, and rethrowing it keeps the exception's dynamic type, which
  // lets a handler tell one exception class from another.
  app.get("/api/x", [ep](Request&, Response&) { std::rethrow_exception(ep); });
  Request req;
  req.method = "GET";
  req.path = "/api/x";
  Response res;
  app.handle(req, res);
  auto it = res.headers.find("Retry-After");
  // A body that isn't JSON makes the parse throw, so an answer in any other form fails the test
  // here.
  return {res.status, Json::parse(res.body), it == res.headers.end() ? "" : it->second};
}

// make_exception_ptr takes its argument by value as E, so the object passed must have its concrete
// type. Passed through a reference to a base class, it would be sliced and the handlers would see
// the base.
template <typename E>
Answer answer_of(const E& e) {
  return answer(std::make_exception_ptr(e));
}

// An open default project for one test, with the helpers' services put
// back afterwards.
class WithProject : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // get the same folder, so each depends on TearDown having removed it.
    dir_ = fs::temp_directory_path() / ("qerr-" + std::to_string(getpid()));
    // The folders must exist before weakly_canonical is called below, since it resolves symbolic
    // links only in the part of a path that exists.
    fs::create_directories(dir_ / ".venv" / "bin");
    auto p = std::make_shared<ProjectCtx>();
    p->path = fs::weakly_canonical(dir_);
    p->id = project_id(dir_);
    // Clearing first leaves the project put next as the table's only entry, whatever an earlier
    // test opened.
    ProjectTable::instance().clear();
    ProjectTable::instance().put(p, true);
    saved_ = core_services();
  }
  void TearDown() override {
    // The hooks of these tests capture locals of the test body by reference. Those locals are gone
    // by now, so the hooks must be taken out before anything else can call them.
    set_core_services(saved_);
    ProjectTable::instance().clear();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  // A full copy of the services; tests likewise copy, change one hook and set the whole, which
  // leaves the other hooks as they were.
  CoreServices saved_;
};

// Builds the missing_dependency failure of plot.py. An empty route leaves the decision to the
// error answer, which then works from the repair offer; a given route such as stdlib_missing is
// expected back unchanged. The bundled python_source has to reach note_missing_dependency as its
// source argument.
pool::WorkerError missing(const std::string& module, const std::string& route, Json extra = Json::object()) {
  pool::WorkerError e("No module named '" + module + "'", "Traceback...", "missing_dependency", module, "plot.py",
                      std::move(extra));
  e.install_route = route;
  e.python_source = "bundled";
  return e;
}

}  // namespace

// Each case raises its exception from real code, catches it, and sends it through answer(). Cases
// compared with a whole Json object also prove that the body has no further fields; the others
// check single fields.
TEST(ErrorHandlers, KindToStatusCodeAndBody) {
  struct Case {
    const char* kind;
    std::function<void()> raise;
    int status;
    const char* code;
    std::function<void(const Json&)> check;
  };
  // Six characters three times give 18, so the text has 308 characters but 344 bytes in UTF-8. A
  // cut at 300 bytes would keep 10 bytes of the three-byte characters, three characters and a torn
  // fourth. A cut at 300 characters keeps ten whole ones, which is what the case below expects.
  const std::string long_text = std::string(290, 'x') + std::string("缺少字体文件缺少字体文件缺少字体文件");
  // An empty check means that status, code and the absent Retry-After are all that is tested. The
  // disk case raises through atomicio itself, because a folder can't be created under /proc, and
  // then requires that the path doesn't appear anywhere in the body.
  const std::vector<Case> cases = {
      {"NoProjectError", [] { throw NoProjectError(); }, 409, "no_project",
       [](const Json& b) { EXPECT_EQ(b, Json({{"error", "尚未打开项目"}, {"code", "no_project"}})); }},
      {"RemapChanged", [] { throw RemapChanged::between("3", "4"); }, 409, "input_remap_changed",
       [](const Json& b) {
         EXPECT_EQ(b["retryable"], true);
         EXPECT_EQ(b["params"], Json::object());
         EXPECT_EQ(b["error"], "改指表已变（3 → 4）：这份结果按旧表产出，丢弃");
       }},
      {"RunConfigError invalid_argv", [] { throw RunConfigError("invalid_argv", "参数不对", "unbalanced_quote"); },
       400, "invalid_argv",
       [](const Json& b) {
         EXPECT_EQ(b, Json({{"error", "参数不对"}, {"code", "invalid_argv"}, {"params", Json::object()},
                            {"reason", "unbalanced_quote"}}));
       }},
      {"RunConfigError other", [] { throw RunConfigError("run_config_missing", "没有这个运行配置"); }, 409,
       "run_config_missing", [](const Json& b) { EXPECT_FALSE(b.contains("reason")); }},
      {"SessionStateUnavailable", [] { throw SessionStateUnavailable("文件锁被别的 Quorvel 进程占着，等待超时"); }, 503,
       "session_unavailable",
       [](const Json& b) { EXPECT_EQ(b["error"], "会话状态此刻读不到或写不进去，上次打开的排版没有记下"); }},
      {"DocumentError reserved", [] { throw layoutdoc::DocumentError("reserved_name", "保留名", 409); }, 409,
       "reserved_name", [](const Json& b) { EXPECT_EQ(b["error"], "保留名"); }},
      {"RefreshError", [] { throw project_refresh::RefreshError("scan_failed", "扫描失败", Json{{"n", 1}}); }, 400,
       "scan_failed", [](const Json& b) { EXPECT_EQ(b["params"], Json({{"n", 1}})); }},
      {"WorkerError", [] { throw pool::WorkerError("boom", "Traceback: boom", "worker_timeout"); }, 500,
       "worker_timeout",
       [](const Json& b) {
         EXPECT_EQ(b["traceback"], "Traceback: boom");
         EXPECT_FALSE(b.contains("params")) << "an unnamed code carries no params";
       }},
      {"RunError offline", [] { throw RunError("native_session_offline", "会话离线", Json{{"session", "s1"}}); }, 409,
       "native_session_offline",
       [](const Json& b) {
         EXPECT_EQ(b["ok"], false);
         EXPECT_EQ(b["params"], Json({{"session", "s1"}}));
         // The params of a RunError are expected twice, under params and again as top-level
         // fields.
         EXPECT_EQ(b["session"], "s1");
       }},
      {"RunError attach", [] { throw RunError("native_attach_failed", "接不上"); }, 502, "native_attach_failed", {}},
      {"RunError auth", [] { throw RunError("native_auth_failed", "凭据不对"); }, 403, "native_auth_failed", {}},
      {"RunError unknown code", [] { throw RunError("native_something_new", "新的"); }, 400, "native_something_new", {}},
      {"BackendSelectionError",
       [] { throw rendercore::pdfbackend::BackendSelectionError("backend_retired", "已退役", " PDFium"); }, 500,
       "backend_retired", [](const Json& b) { EXPECT_EQ(b["params"], Json({{"value", " PDFium"}})); }},
      {"UnsupportedTiff",
       [] { throw rendercore::tiffprobe::UnsupportedTiff("tiff_bigtiff", "a.tif: BigTIFF", "a.tif"); }, 422,
       "tiff_bigtiff", [](const Json& b) { EXPECT_EQ(b["params"], Json({{"file", "a.tif"}})); }},
      {"UnsupportedSVG", [] { throw rendercore::svgasset::UnsupportedSVG("svg_unsafe_element"); }, 422,
       "svg_asset_unsupported", [](const Json& b) { EXPECT_EQ(b["params"]["reason"], "svg_unsafe_element"); }},
      {"backend unavailable", [&] { throw rendercore::CandidatePackagesMissing(long_text); }, 500,
       "backend_unavailable",
       [&](const Json& b) {
         EXPECT_EQ(b["error"], long_text);
         // The full text stays in error, and only the copy in params.reason is shortened.
         std::string reason = b["params"]["reason"];
         EXPECT_EQ(reason, std::string(290, 'x') + "缺少字体文件缺少字体") << "300 characters, never a cut byte";
       }},
      {"AtomicWriteError disk", [] { atomicio::write_bytes("/proc/forbidden/x", "y"); }, 500, "mkdir_failed",
       [](const Json& b) { EXPECT_EQ(b.dump().find("/proc"), std::string::npos); }},
      {"unexpected", [] { throw std::out_of_range("index 7"); }, 500, "internal_error",
       [](const Json& b) {
         // The type name is expected without its std:: prefix.
         EXPECT_EQ(b["error"], "out_of_range: index 7");
         EXPECT_EQ(b["params"]["reason"], "out_of_range: index 7");
       }},
  };
  for (const auto& c : cases) {
    std::exception_ptr ep;
    try {
      c.raise();
    } catch (...) {
      ep = std::current_exception();
    }
    // A case that throws nothing leaves ep null, and rethrowing a null pointer is undefined, so
    // the test stops here.
    ASSERT_TRUE(ep) << c.kind;
    Answer a = answer(ep);
    EXPECT_EQ(a.status, c.status) << c.kind;
    EXPECT_EQ(a.body["code"], c.code) << c.kind;
    EXPECT_EQ(a.retry_after, "") << c.kind << ": Retry-After belongs to a full render queue";
    if (c.check) c.check(a.body);
  }
}

TEST_F(WithProject, StandardLibraryModuleGetsNoRepairOffer) {
  bool asked = false;
  CoreServices s = core_services();
  // The stub returns an offer with a requirement, so a handler that did ask would have something
  // to put into dependency_repair and the checks below would notice it.
  s.repair_offer = [&](const fs::path&, const std::string&, const std::string&, const Json&) -> std::optional<Json> {
    asked = true;
    return Json{{"requirement", Json{{"name", "x"}}}};
  };
  set_core_services(s);
  Answer a = answer_of(missing("winreg", "stdlib_missing"));
  EXPECT_EQ(a.status, 500);
  EXPECT_FALSE(asked);
  EXPECT_FALSE(a.body.contains("dependency_repair"));
  EXPECT_EQ(a.body["install_route"], "stdlib_missing");
  EXPECT_EQ(a.body["error"], pool::missing_dependency_message("winreg", "stdlib_missing"));
  EXPECT_EQ(a.body["module"], "winreg");
}

// Shows how the offer and the error's extra facts together decide the answer: an offer with a
// requirement makes the route installable, one with a null requirement makes it unresolvable, and
// an unreadable folder changes the code only when there is no requirement.
TEST_F(WithProject, MissingDependencyOffers) {
  struct Case {
    const char* name;
    std::optional<Json> offer;
    Json extra;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"installable offer", Json{{"import_name", "foo"}, {"requirement", Json{{"name", "foo"}}}}, Json::object(),
       [](const Json& b) {
         EXPECT_EQ(b["install_route"], "installable");
         EXPECT_EQ(b["dependency_repair"]["import_name"], "foo");
         EXPECT_EQ(b["error"], "No module named 'foo'") << "only an installable route keeps its text";
       }},
      {"offer without a requirement", Json{{"import_name", "foo"}, {"requirement", nullptr}}, Json::object(),
       [](const Json& b) {
         EXPECT_EQ(b["install_route"], "unresolvable");
         EXPECT_EQ(b["error"], pool::missing_dependency_message("foo", "unresolvable"));
       }},
      {"unreadable folder", Json{{"requirement", nullptr}},
       Json{{"unreadable_folder", Json{{"folder", "site-packages"}, {"repair_token", "tok123"}}}},
       [](const Json& b) {
         // The folder facts become the params, and the fields about installing a module must be
         // gone.
         EXPECT_EQ(b["code"], "import_folder_unreadable");
         EXPECT_EQ(b["params"], Json({{"folder", "site-packages"}, {"repair_token", "tok123"}}));
         EXPECT_FALSE(b.contains("module"));
         EXPECT_FALSE(b.contains("dependency_repair"));
         EXPECT_FALSE(b.contains("install_route"));
       }},
      {"unreadable folder but installable", Json{{"requirement", Json{{"name", "foo"}}}},
       Json{{"unreadable_folder", Json{{"folder", "site-packages"}}}},
       [](const Json& b) {
         // A requirement in the offer wins over the unreadable folder, so the answer stays an
         // ordinary missing dependency.
         EXPECT_EQ(b["code"], "missing_dependency");
         EXPECT_EQ(b["install_route"], "installable");
       }},
  };
  for (const auto& c : cases) {
    Json noted;
    CoreServices s = core_services();
    s.repair_offer = [&](const fs::path& p, const std::string& script, const std::string& module,
                         const Json&) -> std::optional<Json> {
      EXPECT_EQ(p, fs::weakly_canonical(dir_));
      EXPECT_EQ(script, "plot.py");
      EXPECT_EQ(module, "foo");
      return c.offer;
    };
    s.note_missing_dependency = [&](const fs::path&, const std::string& script, const std::string& module,
                                    const std::string& source, const Json&, const Json& offer) {
      // Stored before the throw, so the checks after the answer can still see what the hook was
      // given.
      noted = Json{{"script", script}, {"module", module}, {"source", source}, {"offer", offer}};
      throw std::system_error(EACCES, std::generic_category(), "evidence");  // logged, never the answer
    };
    set_core_services(s);
    Answer a = answer_of(missing("foo", "", c.extra));
    EXPECT_EQ(a.status, 500) << c.name;
    c.check(a.body);
    // The unreadable-folder answer has no module field, so this is what shows that the hook ran in
    // that case too.
    EXPECT_EQ(noted["module"], "foo") << c.name;
    EXPECT_EQ(noted["source"], "bundled") << c.name;
  }
}

TEST_F(WithProject, WorkerPayloadFields) {
  std::vector<Json> commands;
  CoreServices s = core_services();
  s.note_missing_command_of = [&](const fs::path&, const Json& holder) -> bool {
    // Recorded before the throw, which must not get out of worker_error_payload or
    // note_native_missing_command.
    commands.push_back(holder);
    throw std::invalid_argument("bad fact");
  };
  set_core_services(s);

  pool::WorkerError blocked("blocked", "", "safe_file_operation_blocked", "", "plot.py",
                            Json{{"operations", Json::array({Json{{"op", "remove"}}, Json{{"op", "rename"}}})},
                                 {"required_execution", "native"},
                                 {"adapter_available", true}});
  Json b = worker_error_payload(blocked, "verify", Json{{"invalidated", 2}});
  EXPECT_EQ(b["stage"], "verify");
  EXPECT_EQ(b["figure_snapshot_invalidation"], Json({{"invalidated", 2}}));
  // Structured facts are flattened to text for params: the op names are joined with a comma and a
  // space, and the boolean becomes a word.
  EXPECT_EQ(b["params"]["operations"], "remove, rename");
  EXPECT_EQ(b["params"]["adapter_available"], "true");

  pool::WorkerError input("needs input", "", "script_needs_input", "", "plot.py", Json{{"prompt", "n?"}});
  EXPECT_EQ(worker_error_payload(input)["params"], pool::recovery_params(input));

  pool::WorkerError files("incomplete", "", "engine_files_incomplete");
  EXPECT_EQ(worker_error_payload(files)["engine_module"], "");

  // Built from the canonical path, as the project's own path is, so that the payload can recognise
  // it as lying inside the project.
  const std::string venv = (fs::weakly_canonical(dir_) / ".venv").string();
  pool::WorkerError env("env", "", "environment_confirmation_required", "", "plot.py",
                        Json{{"missing_command", "latex"},
                             {"project_env",
                              Json{{"code", "environment_confirmation_required"},
                                   {"venv", venv},
                                   {"candidates", Json::array({venv, "/opt/other/python"})},
                                   {"health", Json{{"python_version", "3.11"}}},
                                   {"recommended", Json{{"venv", venv}, {"id", "e1"}, {"generation", 3}}},
                                   {"system", Json::array({Json{{"python", "/usr/bin/python3"}, {"ok", 1}}})}}},
                             {"explicit", Json{{"source", "user"}, {"python", venv + "/bin/python"}}}});
  env.workdir_hint = Json{{"mode", "project"}};
  Json pe = worker_error_payload(env);
  // Four payloads have been built by now, but only the last error holds a missing_command, hence
  // one record.
  EXPECT_EQ(commands.size(), 1u) << "the missing-command fact is recorded; its failure is only logged";
  EXPECT_EQ(commands[0]["extra"]["missing_command"], "latex");
  EXPECT_EQ(pe["project_env"]["venv"], ".venv");
  // A path inside the project is shortened to its relative form, while one outside it stays
  // absolute.
  EXPECT_EQ(pe["project_env"]["candidates"], Json::array({".venv", "/opt/other/python"}));
  EXPECT_EQ(pe["project_env"]["python_version"], "3.11");
  EXPECT_EQ(pe["project_env"]["module"], "");
  EXPECT_EQ(pe["project_env"]["recommended"],
            Json({{"venv", ".venv"}, {"id", "e1"}, {"generation", 3}, {"script", ""}}));
  // The input holds the number 1 and the payload a boolean. A fact that was not measured, such as
  // requested_module_ok, comes out as null and not as false.
  EXPECT_EQ(pe["project_env"]["system"][0]["ok"], true);
  EXPECT_TRUE(pe["project_env"]["system"][0]["requested_module_ok"].is_null());
  // Absent text fields are filled with empty strings, so the object has the same keys whatever the
  // input held.
  EXPECT_EQ(pe["explicit"], Json({{"source", "user"}, {"reason", ""}, {"trigger", ""}, {"python", ".venv/bin/python"}}));
  EXPECT_EQ(pe["workdir_hint"], Json({{"mode", "project"}}));

  note_native_missing_command(dir_, Json{{"missing_command", "gs"}});
  ASSERT_EQ(commands.size(), 2u);
  // The bare fact is expected wrapped under extra, the same shape in which a worker error's facts
  // reach the hook.
  EXPECT_EQ(commands[1], Json({{"extra", {{"missing_command", "gs"}}}}));
}
