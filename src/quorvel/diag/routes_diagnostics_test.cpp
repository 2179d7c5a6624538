// The diagnostics routes in-process: the query rules of the task and
// trace routes, tracing switched off, and the performance report's limit.
#include "quorvel/base/sysprobe.h"
#include "quorvel/base/testenv.h"
#include "quorvel/diag/routes.h"
#include "quorvel/http/app.h"

#include <gtest/gtest.h>

namespace quorvel::diagroutes {
namespace {

// Drives a route through App::handle without a socket. The status comes back through the pointer
// and the body is parsed as JSON, so it suits only routes that answer JSON.
core::Json routes_diag_call(http::App& app, const std::string& method, const std::string& path,
                            const std::multimap<std::string, std::string>& query, int* status,
                            std::string body = "") {
  http::Request req;
  req.method = method;
  req.path = path;
  req.query = query;
  req.body = std::move(body);
  http::Response res;
  app.handle(req, res);
  *status = res.status;
  return core::parse_json(res.body);
}

TEST(DiagnosticsRoutes, QueryRulesComeBeforeLookupsAndTracingOffIsDisabled) {
  // The variable is set before any request is made, since the "disabled" rows below depend on
  // tracing being off.
  quorvel::testing::SavedEnv env({"QUORVEL_NO_EXEC_TRACE"});
  ::setenv("QUORVEL_NO_EXEC_TRACE", "1", 1);
  http::App app;
  register_diagnostics_routes(app);
  struct Case {
    std::string path;
    std::multimap<std::string, std::string> query;
    int status;
    std::string key, value;
  };
  // The trace rows pin down the opposite check orders: kind=export without a ref is 404 "disabled"
  // on /api/exec-trace but 400 on its diagnostic route. The task rows show an unknown kind refused
  // with 400, and a ref without a kind ending as "not_found".
  const std::vector<Case> cases = {
      {"/api/diagnostics/task", {{"kind", "upload"}}, 400, "code", "bad_request"},
      {"/api/diagnostics/task", {{"ref", "abc"}}, 404, "reason", "not_found"},
      {"/api/diagnostics/task", {{"kind", "export"}}, 404, "reason", "not_found"},
      {"/api/exec-trace", {{"kind", "export"}}, 404, "reason", "disabled"},
      {"/api/exec-trace", {{"kind", "nope"}, {"ref", "x"}}, 404, "reason", "disabled"},
      {"/api/exec-trace/diagnostic", {{"kind", "export"}}, 400, "code", "bad_request"},
      {"/api/exec-trace/diagnostic", {{"id", "0123"}}, 404, "reason", "not_found"},
  };
  for (const auto& c : cases) {
    int status = 0;
    core::Json body = routes_diag_call(app, "GET", c.path, c.query, &status);
    EXPECT_EQ(status, c.status) << c.path << " " << body.dump();
    // A missing member reads as an empty string, which no row expects, so it fails as a mismatch
    // and the body is printed.
    EXPECT_EQ(body.value(c.key, ""), c.value) << c.path << " " << body.dump();
  }
  int status = 0;
  // One byte over the limit. The content is no report either, but size is checked first, so the
  // reason must be "too_large".
  core::Json body =
      routes_diag_call(app, "POST", "/api/perf/report", {}, &status, std::string(sysprobe::MAX_REPORT_BYTES + 1, 'x'));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["code"], "perf_report_rejected");
  // Compares the whole object, so an extra member in params would fail as well.
  EXPECT_EQ(body["params"], (core::Json{{"reason", "too_large"}}));
  EXPECT_EQ(body["error"], "不是性能探针报告（too_large）");
}

}  // namespace
}  // namespace quorvel::diagroutes
