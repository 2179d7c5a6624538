/*
 * Checks the export log from single arguments up to whole files. Arguments and exceptions are
 * first exported alone, then records are formatted into lines, and finally log files are written
 * to temporary folders and read back through log_tail, export_log_lines and recent_errors. A small
 * route resolver and a record builder with a fixed time are shared by the tests. Expected digests
 * are computed with the same digest function as the code, so the tests pin down what is digested,
 * not the digest's own form.
 */
#include "quorvel/diag/diagnostics.h"

#include "core/error.h"
#include "core/strutil.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

// An exception class of another library.
namespace diag_exportlog_lab {
// Lives outside std and quorvel so that exception_label has to project its name. Its message holds
// recognisable text that must not show up in the label.
struct SampleError : std::runtime_error {
  SampleError() : std::runtime_error("sample 17 of Jane") {}
};
}  // namespace diag_exportlog_lab

namespace quorvel::diagnostics {
namespace {

using diagnostictext::digest;

const std::string XL_ELL = "\xE2\x80\xA6";

// Covers the three outcomes route_form has to handle: a rule, an exception and no rule. The rule
// applies to GET alone, and the path is expected without its query.
std::optional<std::string> exportlog_routes(const std::string& method, const std::string& path) {
  if (method == "GET" && core::starts_with(path, "/api/versions/")) return std::string("/api/versions/<doc_id>");
  if (path == "/boom") throw std::runtime_error("resolver failed");
  return std::nullopt;
}

log::Record exportlog_record(std::string logger, std::string tmpl, std::vector<log::Arg> args,
                             log::Level level = log::Level::Info) {
  // The fraction .125 is exact in binary, so the milliseconds print as 125 without rounding
  // trouble.
  return log::Record{level, std::move(logger), std::move(tmpl), std::move(args), "", 1769846709.125};
}

// Cuts at the first " | ", so a later bar in the message stays. Evidence lines after a record
// would be included in the result.
std::string message_part(const std::string& line) {
  size_t bar = line.find(" | ");
  return bar == std::string::npos ? line : line.substr(bar + 3);
}

TEST(DiagExportLog, ArgumentsAreExported) {
  struct Case {
    log::Arg arg;
    std::string out;
  };
  // The cases follow the order of the tests in text_for_export: plain values, numbers, coloured
  // text, words, file names, absolute paths, JSON objects, request lines. "/bad\npath" is absolute
  // but holds a line break, so it is expected shortened rather than wrapped.
  const std::vector<Case> cases = {
      {logsafe::known("ok", {"ok", "failed"}), "ok"},
      {log::Arg(42), "42"},
      {log::Arg(2.5), "2.5"},
      {log::Arg(""), ""},
      {log::Arg("-12.5"), "-12.5"},
      {log::Arg("-"), "-"},
      {log::Arg("\x1b[31m17\x1b[0m"), "17"},
      {log::Arg("my thesis figure"), "str:" + digest("my thesis figure")},
      {log::Arg("plot.py"), XL_ELL + "/file:" + digest("plot.py") + ".py"},
      {log::Arg("figs/sub/plot.py"), XL_ELL + "/file:" + digest("plot.py") + ".py"},
      {log::Arg("/home/u/figs/plot.py"), "\xE2\x9F\xA6/home/u/figs/plot.py\xE2\x9F\xA7"},
      {log::Arg("C:\\Users\\u\\a.csv"), "\xE2\x9F\xA6" "C:\\Users\\u\\a.csv\xE2\x9F\xA7"},
      {log::Arg("/bad\npath"), XL_ELL + "/file:" + digest("bad\npath")},
      {log::Arg(R"({"total_ms": 12.5, "build_ms": 3, "ok": true})"), R"({"build_ms": 3, "ok": true, "total_ms": 12.5})"},
      {log::Arg(R"({"stem": "fig1"})"), "str:" + digest(R"({"stem": "fig1"})")},
      {log::Arg(R"({"Total": 1})"), "str:" + digest(R"({"Total": 1})")},
      {log::Arg("GET /api/versions/thesis?name=x HTTP/1.1"), "GET /api/versions/<doc_id> HTTP/1.1"},
      {log::Arg("POST /nowhere?q=1 HTTP/1.0"), "POST route:" + digest("/nowhere?q=1") + " HTTP/1.0"},
      {log::Arg("GET /boom HTTP/1.1"), "GET route:" + digest("/boom") + " HTTP/1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_for_export(c.arg, exportlog_routes), c.out) << c.arg.text;
}

TEST(DiagExportLog, ExceptionLabels) {
  EXPECT_EQ(arg_for_export(log::Arg(std::runtime_error("the patient's file"))), "std::runtime_error");
  EXPECT_EQ(arg_for_export(log::Arg(Error("render_failed", "script said: Jane", 500))), "quorvel::Error[render_failed]");
  // The capitals and spaces keep this code out of the label, leaving the bare type.
  EXPECT_EQ(arg_for_export(log::Arg(Error("Not A Code", "x", 500))), "quorvel::Error");
  EXPECT_EQ(arg_for_export(log::Arg(std::system_error(std::error_code(13, std::generic_category()), "open /home/u"))),
            "std::system_error[errno=13]");
  const std::string label = arg_for_export(log::Arg(diag_exportlog_lab::SampleError()));
  EXPECT_TRUE(core::starts_with(label, "exc:")) << label;
  // Facts filled in by hand stand for a class that is not linked in. The expected digest is taken
  // over the dotted name, which shows that "::" is replaced before the projection.
  log::ExceptionFacts f{"numpy::linalg::LinAlgError", "", std::nullopt, ""};
  EXPECT_EQ(exception_label(f), "numpy.exc:" + digest("numpy.linalg.LinAlgError"));
}

TEST(DiagExportLog, RecordLines) {
  const ExportLogFormatter fmt(exportlog_routes);
  // A render failure keeps its template; the stem and the error do not leave.
  std::string line = fmt.format(exportlog_record("quorvel.render", "渲染失败: %s: %s",
                                                 {log::Arg("Jane_thesis_fig"), log::Arg(Error("script_error", "Jane", 500))},
                                                 log::Level::Error));
  // The date and hour depend on the local time zone, so they are matched as digits; the
  // milliseconds, level and logger are exact.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,125 ERROR quorvel\.render \| .*)"))) << line;
  EXPECT_EQ(message_part(line), "渲染失败: str:" + digest("Jane_thesis_fig") + ": quorvel::Error[script_error]");
  // The request log: method, route rule and status; never the query.
  line = fmt.format(exportlog_record("quorvel.access", "%s %s %s",
                                     {logsafe::known("GET", logsafe::HTTP_METHODS), log::Arg("/api/versions/thesis?name=secret"),
                                      log::Arg(200)}));
  EXPECT_EQ(message_part(line), "GET /api/versions/<doc_id> 200");
  line = fmt.format(exportlog_record("quorvel.access", "%s %s %s",
                                     {logsafe::known("GET", logsafe::HTTP_METHODS), log::Arg("/secret/place?x=1"), log::Arg(404)}));
  // The digest covers the target with its query, while the route lookup sees only "/secret/place".
  EXPECT_EQ(message_part(line), "GET route:" + digest("/secret/place?x=1") + " 404");
  // A library's own logger writes only its time, level and name.
  line = fmt.format(exportlog_record("urllib3.connectionpool", "Retrying %s", {log::Arg("https://x")}, log::Level::Warning));
  EXPECT_TRUE(core::ends_with(line, " WARNING urllib3.connectionpool | " + XL_ELL)) << line;
  // No arguments: the template as written, percent signs included.
  EXPECT_EQ(message_part(fmt.format(exportlog_record("quorvel", "100%% done", {}))), "100%% done");
  // A template that cannot take its arguments.
  EXPECT_EQ(message_part(fmt.format(exportlog_record("quorvel.x", "a %s %s", {log::Arg("one")}))),
            "a %s %s （参数 1 个，未能套进模板）");
  // "seven" is text in a number slot, so neither the word nor its digest appears in the line.
  EXPECT_EQ(message_part(fmt.format(exportlog_record("quorvel.x", "n=%d", {log::Arg("seven")}))),
            "n=%d （参数 1 个，未能套进模板）");
  // Line breaks stay inside the record's one line.
  EXPECT_EQ(message_part(fmt.format(exportlog_record("quorvel.x", "first\r\nsecond\nthird", {}))),
            "first \xE2\x8F\x8E second \xE2\x8F\x8E third");
  // An exception's traceback follows as evidence lines, without source or message.
  Error worker("script_error", "boom", 500);
  line = fmt.format(exportlog_record(
      "quorvel.render", "渲染失败: %s",
      {log::Arg::exception(worker, "Traceback (most recent call last):\n  File \"/home/u/p.py\", line 3, in <module>\n"
                                   "    secret_call()\nNameError: name 'secret_call' is not defined\n")},
      log::Level::Error));
  // From the traceback the file name's digest and the line number survive. "in <module>", the
  // source line and the text after "NameError:" are gone.
  EXPECT_TRUE(core::ends_with(line, "| 渲染失败: quorvel::Error[script_error]\nTraceback (most recent call last):\n  File \"" +
                                        XL_ELL + "/file:" + digest("p.py") + ".py\", line 3\nNameError: " + XL_ELL))
      << line;
}

// Supplies the data_ and root_ folders used below. log_tail finds its file through the configured
// data path, so the logs are written under data_ in "cache".
class DiagExportLogFile : public quorvel::testing::TempFolders {};

TEST_F(DiagExportLogFile, ReadBackTurnsWrappedPathsIntoFactsAndListsErrors) {
  namespace fs = std::filesystem;
  fs::create_directories(data_ / "cache");
  // The space in the name checks that an absolute path is wrapped whole, although file_like would
  // refuse a text with whitespace.
  const std::string project = (root_ / "Jane Thesis").string();
  const ExportLogFormatter fmt(exportlog_routes);
  std::ofstream out(data_ / "cache" / EXPORT_LOG_NAME, std::ios::binary);
  out << "old line\n";
  out << fmt.format(exportlog_record("quorvel.project", "opened %s", {log::Arg(project + "/figs")})) << "\n";
  // The path here is part of the template, which format leaves as written. It is shortened later,
  // when recent_errors lists the line.
  out << fmt.format(exportlog_record("quorvel.render", "failed %s in /srv/lab/x.py", {log::Arg("stem")}, log::Level::Error))
      << "\n";
  // This record takes four lines on disk: the record itself and three evidence lines.
  out << fmt.format(exportlog_record("quorvel.render", "渲染失败: %s",
                                     {log::Arg::exception(Error("script_error", "x", 500),
                                                          "Traceback (most recent call last):\n"
                                                          "  File \"/u/p.py\", line 3, in <module>\n"
                                                          "ZeroDivisionError: division by zero\n")},
                                     log::Level::Error))
      << "\n";
  // Two foreign layouts: one with a space, a comma and a colon after the logger, the next with
  // "T", a dot and the logger at the end of the line.
  out << "2026-01-31 08:05:09,123 ERROR werkzeug: Error on request /private?q=1\n";
  out << "2026-01-31T08:05:09.5 ERROR foreign.logger\n";
  out << "2026-01-31 08:05:09,123 INFO quorvel.x | fine\n";
  // Closing flushes the stream; otherwise the reads below could miss the last lines.
  out.close();
  // On disk the path stays wrapped as written.
  {
    std::ifstream in(data_ / "cache" / EXPORT_LOG_NAME);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("\xE2\x9F\xA6" + project + "/figs\xE2\x9F\xA7"), std::string::npos);
  }
  const Roots roots = {{project, "<project:abcdef0123>"}};
  Facts f;
  const auto lines = export_log_lines(roots, f);
  // The count is 1 old line, 1 project record, 1 render record, 4 lines with the traceback and 3
  // lines written directly.
  ASSERT_EQ(lines.size(), 10u);
  // The known root is replaced by its label and the folder below it by a digest, so neither name
  // of the wrapped path is left.
  EXPECT_TRUE(core::ends_with(lines[1], "| opened <project:abcdef0123>/seg:" + digest("figs"))) << lines[1];
  const auto errors = recent_errors(lines);
  // Two own ERROR lines, one traceback and two foreign lines. The traceback is listed apart from
  // the record it belongs to, which puts it at index 2.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_TRUE(core::ends_with(errors[0], "| failed str:" + digest("stem") + " in " + XL_ELL + "/file:" + digest("x.py") + ".py"))
      << errors[0];
  EXPECT_EQ(errors[2], "Traceback (most recent call last): \xE2\x86\x92 ZeroDivisionError: " + XL_ELL);
  EXPECT_EQ(errors[3], "2026-01-31 08:05:09,123 ERROR werkzeug: " + XL_ELL);
  EXPECT_EQ(errors[4], "2026-01-31T08:05:09.5 ERROR foreign.logger: " + XL_ELL);
  for (const auto& e : errors) EXPECT_EQ(e.find("File \""), std::string::npos) << e;
  EXPECT_TRUE(log_tail().size() == 10u);
  std::filesystem::remove(data_ / "cache" / EXPORT_LOG_NAME);
  // With the file removed and no backup present, the read-back gives an empty list rather than an
  // error.
  EXPECT_TRUE(export_log_lines(roots, f).empty());
}

TEST_F(DiagExportLogFile, TheLineBudgetReachesBackIntoTheRotatedFile) {
  namespace fs = std::filesystem;
  fs::create_directories(data_ / "cache");
  const fs::path current = data_ / "cache" / EXPORT_LOG_NAME;
  // Numbered lines make it visible which ones survive the cut and in what order.
  auto write = [](const fs::path& p, int from, int count) {
    std::ofstream out(p, std::ios::binary);
    for (int i = from; i < from + count; ++i) out << "2026-01-31 08:05:09,123 INFO quorvel.x | line " << i << "\n";
  };
  // Just after a rotation: three lines now, the rest in the older file.
  write(fs::path(current.string() + ".1"), 0, LOG_TAIL_LINES);
  write(current, LOG_TAIL_LINES, 3);
  auto lines = log_tail();
  ASSERT_EQ(lines.size(), static_cast<size_t>(LOG_TAIL_LINES));
  // With N for LOG_TAIL_LINES, the backup holds 0 to N-1 and the current file N to N+2. Of these
  // N+3 lines the oldest three are cut, so the result runs from 3 to N+2.
  EXPECT_TRUE(core::ends_with(lines.front(), "| line 3")) << lines.front();
  EXPECT_TRUE(core::ends_with(lines.back(), "| line " + std::to_string(LOG_TAIL_LINES + 2))) << lines.back();
  // A budget the current file fills alone does not read the older one.
  lines = log_tail(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(core::ends_with(lines.front(), "| line " + std::to_string(LOG_TAIL_LINES + 1)));
  // Without an older file: the current one only.
  fs::remove(current.string() + ".1");
  // A missing backup leaves the budget unfilled, and the three current lines are returned without
  // an error.
  EXPECT_EQ(log_tail().size(), 3u);
  fs::remove(current);
}

}  // namespace
}  // namespace quorvel::diagnostics
