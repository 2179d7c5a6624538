/*
 * Checks the band arithmetic and error type in process, and the line protocol by starting real
 * child processes. A protocol test builds its whole input first, one compact JSON request per
 * line, hands it to run_child and then inspects the exit status, the parsed replies and the raw
 * output. Nothing is exchanged interactively, so replies are matched to requests by their
 * position. Environment variables, extra arguments and a command prefix steer the child into its
 * failure paths.
 */
#include "quorvel/rendercore/child/renderchild.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "quorvel/rendercore/rendercore_testsupport.h"

using namespace quorvel::rendercore::renderchild;
using quorvel::core::Json;

namespace {

// Keeps the raw output beside the parsed replies, for byte-exact comparison and for failure
// messages.
struct Session {
  int status;
  std::vector<Json> replies;
  std::string raw;
};

// Feeds lines to a child of this very program and collects its replies.
Session run_child(const std::string& input, std::vector<std::string> extra = {},
                  std::optional<quorvel::core::Environment> env = std::nullopt,
                  std::vector<std::string> prefix = {}) {
  // The prefix comes before the child's own command, so a wrapper such as a shell can change
  // process limits and then exec the child; extra arguments follow --render-child.
  quorvel::core::SpawnOptions so;
  so.argv = prefix;
  for (auto& a : child_argv()) so.argv.push_back(a);
  for (auto& a : extra) so.argv.push_back(a);
  so.env = env;
  so.stderr_mode = quorvel::core::Stdio::Null;
  auto r = quorvel::core::run_process(so, std::chrono::seconds(60), input);
  Session s{r.status, {}, r.out};
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) s.replies.push_back(quorvel::core::parse_json(line));
  return s;
}

// Compact form keeps a request on one line, and the newline ends it, as the protocol is read line
// by line.
std::string req(const Json& j) { return quorvel::core::dump_json(j, {quorvel::core::DumpOptions::Separators::Compact, -1, true, false}) + "\n"; }

}  // namespace

TEST(RenderChildProtocol, BandRowsAndBands) {
  // Division truncates: 16000000 / 9921 is 1612.7 and gives 1612. Width 0 is treated as 1, which
  // avoids a division by zero.
  EXPECT_EQ(band_rows_for(10000), 1600);
  EXPECT_EQ(band_rows_for(9921), 1612);
  EXPECT_EQ(band_rows_for(0), 16000000);
  auto one = bands_for(1000, 1000);
  ASSERT_EQ(one.size(), 1u);
  // About 139 million pixels exceed the default 64 million, so the page is cut into nine bands:
  // eight of 1612 rows and a last one of 1135.
  auto b = bands_for(9921, 14031);
  EXPECT_EQ(b.front().first, 0);
  EXPECT_EQ(b.front().second, 1612);
  int64_t total = 0;
  // Each band must start where the one before ended, so the bands have neither gaps nor shared
  // rows; overlap is not part of the returned counts.
  for (auto& [y, n] : b) {
    EXPECT_EQ(y, total);
    total += n;
  }
  EXPECT_EQ(total, 14031);
  // A narrow budget leaves fewer rows than band_rows_for gives.
  auto tight = bands_for(10000, 100, 100000);
  EXPECT_EQ(tight.front().second, 2);
  // Here the budget holds 5 rows, fewer than the 8 overlap rows, so no band height is possible.
  EXPECT_THROW(bands_for(20000, 100, 100000), RenderChildError);
}

TEST(RenderChildProtocol, ErrorTextAndClosedCodes) {
  RenderChildError e("bad_request", "x");
  EXPECT_STREQ(e.what(), "bad_request: x");
  EXPECT_THROW(RenderChildError("nope", "x"), std::logic_error);
}

TEST(RenderChildProtocol, MalformedLinesGetNotJsonWithoutSeq) {
  // Seven lines go in and six replies come back. The first three are an empty line, bytes that are
  // not valid UTF-8, and an array, which parses as JSON but is refused with the same message
  // because a request must be an object.
  std::string input = "\n" + std::string("\xff\xfe{}\n") + "[1, 2]\n" + req({{"id", 7}, {"op", "ping"}}) +
                      "{\"id\": 8}\n" + req({{"id", 9}, {"op", "close"}}) + req({{"id", 10}, {"op", "ping"}});
  auto s = run_child(input);
  EXPECT_EQ(s.status, 0);
  ASSERT_EQ(s.replies.size(), 6u) << s.raw;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(s.replies[i]["id"].is_null());
    EXPECT_FALSE(s.replies[i]["ok"].get<bool>());
    EXPECT_FALSE(s.replies[i].contains("seq"));
    EXPECT_EQ(s.replies[i]["error"]["code"], "bad_request");
    EXPECT_EQ(s.replies[i]["error"]["message"], "not JSON");
  }
  // Numbering starts at the first line accepted as an object; the three refused lines used up no
  // number, while the request without an op below does take one.
  EXPECT_EQ(s.replies[3]["seq"], 1);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(s.replies[3]["memory_limit"], "skipped: address sanitizer");
#else
  EXPECT_EQ(s.replies[3]["memory_limit"], "set");
#endif
  EXPECT_EQ(s.replies[3]["frozen"], true);
  EXPECT_NE(s.replies[3]["pdfium"].get<std::string>().find("mupdf"), std::string::npos);
  // A missing op is a bad request that names what came.
  EXPECT_EQ(s.replies[4]["seq"], 2);
  EXPECT_EQ(s.replies[4]["error"]["code"], "bad_request");
  // close is answered, then the child ends: the last ping gets nothing.
  EXPECT_EQ(s.replies[5]["id"], 9);
  EXPECT_EQ(s.replies[5]["ok"], true);
  EXPECT_EQ(s.replies[5]["seq"], 3);
}

TEST(RenderChildProtocol, EndOfInputEndsQuietly) {
  auto s = run_child("");
  EXPECT_EQ(s.status, 0);
  // The child prints no greeting, so a host must not wait for a line before it sends its first
  // request.
  EXPECT_EQ(s.raw, "");
}

TEST(RenderChildProtocol, CommandLineRefusals) {
  // Covers an unknown option, trailing characters after a number, an option without its value and
  // a fraction where an integer is needed.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--max-pixels", "12x"}, {"--memory-limit"}, {"--max-pixels=1.5"}}) {
    auto s = run_child("", args);
    EXPECT_EQ(s.status, 2) << args[0];
    EXPECT_EQ(s.raw, "");
  }
  // Both spellings, with an equals sign and with a separate argument, are accepted.
  auto ok = run_child(req({{"id", 1}, {"op", "ping"}}), {"--max-pixels=100", "--memory-limit", "4294967296"});
  EXPECT_EQ(ok.status, 0);
  ASSERT_EQ(ok.replies.size(), 1u);
}

// Page sizes read from a document held in memory are those read from the
// file, byte for byte, for good files and for every way a file can fail.
TEST(RenderChildProtocol, SizesFromMemoryAreThoseFromTheFile) {
  auto& p = rctest::pdfs();
  const auto dir = rctest::make_temp_dir("sizes-mem");
  auto bytes_of = [](const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto put = [&](const char* name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is used.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  const std::string figure = bytes_of(p.figure);
  std::string bad_xref = figure;
  // Skips the nine letters of the keyword and one line-end byte, then overwrites three characters
  // of the offset without changing the file's length.
  if (auto at = bad_xref.rfind("startxref"); at != std::string::npos) bad_xref.replace(at + 10, 3, "999");
  // The order matters: the result indexes checked at the end of the test refer to these rows.
  // Pages count from 0, so page 3 of the three-page file is out of range.
  const std::vector<std::pair<std::string, int>> items = {
      {p.figure.string(), 0},
      {p.three.string(), 0},
      {p.three.string(), 2},
      {p.three.string(), 3},
      {p.wide.string(), 0},
      {p.rotated.string(), 0},
      {p.userunit.string(), 0},
      {p.clear.string(), 0},
      {p.dense.string(), 0},
      {p.notpdf.string(), 0},
      {(dir / "missing.pdf").string(), 0},
      {dir.string(), 0},
      {put("empty.pdf", ""), 0},
      {put("half.pdf", figure.substr(0, figure.size() / 2)), 0},
      {put("tail.pdf", figure + std::string(5000, 'x')), 0},
      {put("bad_xref.pdf", bad_xref), 0},
      {put("header_only.pdf", "%PDF-1.4\n"), 0},
  };
  Json list = Json::array();
  for (const auto& [file, page] : items) list.push_back(Json{{"pdf", file}, {"page", page}});
  std::string input = req({{"id", 1}, {"op", "sizes"}, {"items", list}});
  for (const auto& [file, page] : items) input += req({{"id", 2}, {"op", "size"}, {"pdf", file}, {"page", page}});
  input += req({{"id", 3}, {"op", "probe"}, {"pdf", p.userunit.string()}, {"page", 0}});
  auto env = quorvel::core::current_environment();
  // Zero selects the file side of the comparison; the second run keeps the inherited environment.
  env["QUORVEL_RENDER_CHILD_SIZE_IN_MEMORY_MAX"] = "0";
  const Session from_file = run_child(input, {}, env);
  const Session from_memory = run_child(input);
  // One reply for the batch, one for each single size request and one for the probe: 17 + 2 = 19.
  ASSERT_EQ(from_file.replies.size(), items.size() + 2) << from_file.raw;
  // Comparing raw text also catches differences in key order, number format and error wording that
  // parsed values could hide. The checks after it guard against both runs being wrong in the same
  // way.
  EXPECT_EQ(from_memory.raw, from_file.raw);
  const Json& results = from_memory.replies[0]["results"];
  ASSERT_EQ(results.size(), items.size());
  EXPECT_EQ(results[0]["width_pt"], 288.0);
  EXPECT_EQ(results[2]["page"], 2);
  EXPECT_EQ(results[3]["ok"], false);
  EXPECT_EQ(results[6]["width_pt"], 576.0);
  EXPECT_EQ(results[9]["ok"], false);
  EXPECT_EQ(results[10]["ok"], false);
  EXPECT_EQ(results[12]["ok"], false);
}

TEST(RenderChildProtocol, DefaultMaxPixelsFromCommandLine) {
  auto& p = rctest::pdfs();
  auto out = rctest::make_temp_dir("mp") / "px";
  // The request names no budget of its own, so the command line's applies. At 72 dpi a point is a
  // pixel, and 288 × 216 = 62208 exceeds 1000.
  auto s = run_child(req({{"id", 1}, {"op", "render"}, {"pdf", p.figure.string()}, {"out", out.string()}, {"dpi", 72}}),
                     {"--max-pixels", "1000"});
  ASSERT_EQ(s.replies.size(), 1u);
  EXPECT_EQ(s.replies[0]["error"]["code"], "pixel_budget_exceeded");
  EXPECT_EQ(s.replies[0]["error"]["message"], "288×216 > 1000");
}

TEST(RenderChildProtocol, StartupErrorIsTheOnlyOutput) {
  auto env = quorvel::core::current_environment();
  env["QUORVEL_RENDER_CHILD_FAIL_LOAD"] = "pdfium";
  auto s = run_child(req({{"id", 1}, {"op", "ping"}}), {}, env);
  // Status 3 sets a failed start apart from the 2 given for a refused command line. The ping stays
  // unanswered.
  EXPECT_EQ(s.status, 3);
  ASSERT_EQ(s.replies.size(), 1u) << s.raw;
  EXPECT_TRUE(s.replies[0]["id"].is_null());
  EXPECT_NE(s.replies[0]["startup_error"].get<std::string>().find("pdfium"), std::string::npos);
}

TEST(RenderChildProtocol, InheritedAddressSpaceLimitIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
  // A lower hard limit than 2 GiB that the child may not raise.
  std::vector<std::string> prefix = {"/bin/sh", "-c", "ulimit -v 1500000; exec \"$@\"", "sh"};
  // Root could raise the hard limit again through its sys_resource capability, so setpriv drops
  // that from the bounding set before the child starts. The shell's limit is in KiB: 1500000 is
  // 1536000000 bytes, below the default 2147483648.
  if (::geteuid() == 0) {
    prefix.push_back("setpriv");
    prefix.push_back("--bounding-set=-sys_resource");
  }
  auto s = run_child(req({{"id", 1}, {"op", "ping"}}), {}, std::nullopt, prefix);
  ASSERT_EQ(s.replies.size(), 1u) << s.raw;
  std::string outcome = s.replies[0]["memory_limit"];
  // Matches the start of the text only, as the rest is the reason. The ping is answered even
  // though the limit could not be set.
  EXPECT_EQ(outcome.rfind("failed: ", 0), 0u) << outcome;
  // A lower limit asked for is still applied: a runaway allocation costs
  // one reply, not the child.
  auto& p = rctest::pdfs();
  auto out = rctest::make_temp_dir("mem") / "px";
  // A4 at 800 dpi is roughly 6611 × 9356, about 62 million pixels. That is within the default
  // pixel budget, so the memory limit is what stops the render.
  auto big = run_child(req({{"id", 1}, {"op", "render"}, {"pdf", p.a4.string()}, {"out", out.string()}, {"dpi", 800}}) +
                           req({{"id", 2}, {"op", "ping"}}),
                       {"--memory-limit", "150000000"});
  ASSERT_EQ(big.replies.size(), 2u) << big.raw;
  EXPECT_EQ(big.replies[0]["error"]["code"], "render_failed");
  EXPECT_EQ(big.replies[1]["ok"], true);
}
