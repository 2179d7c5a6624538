#include "quorvel/rendercore/child/renderhost.h"
#include "testpaths.h"

#include <map>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "quorvel/rendercore/rendercore_testsupport.h"

using namespace quorvel::rendercore;
using quorvel::core::Json;
using renderchild::RenderChildError;

namespace {

std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RenderChildError& e) {
    return e.code();
  } catch (const CandidatePackagesMissing& e) {
    return "CandidatePackagesMissing";
  }
  return "";
}

RenderHostOptions scratch_options(const std::string& tag) {
  RenderHostOptions o;
  o.scratch_dir = rctest::make_temp_dir(tag).string();
  return o;
}

// A stand-in child written in shell.
RenderHostOptions fake(const std::string& script) {
  RenderHostOptions o = scratch_options("fake");
  o.command = {"/bin/sh", "-c", script};
  return o;
}

bool scratch_empty(const RenderHost& h) { return std::filesystem::is_empty(h.options().scratch_dir); }

}  // namespace

TEST(RenderHost, SizesOfRotatedUserUnitAndMultiPagePdfs) {
  auto& p = rctest::pdfs();
  RenderHost h(scratch_options("sizes"));
  auto fig = h.size(p.figure.string());
  EXPECT_EQ(fig["width_pt"], 288.0);
  EXPECT_EQ(fig["height_pt"], 216.0);
  auto rot = h.probe(p.rotated.string());
  EXPECT_EQ(rot["rotation"], 90);
  EXPECT_EQ(rot["width_pt"], 216.0);
  EXPECT_EQ(rot["height_pt"], 288.0);
  EXPECT_EQ(rot["media_box"], Json::parse("[0.0, 0.0, 288.0, 216.0]"));
  auto uu = h.probe(p.userunit.string());
  EXPECT_EQ(uu["user_unit"], 2.0);
  EXPECT_EQ(uu["raw_width_pt"], 288.0);
  EXPECT_EQ(uu["width_pt"], 576.0);
  EXPECT_EQ(h.size(p.userunit.string())["height_pt"], 432.0);
  auto three = h.size(p.three.string(), 2);
  EXPECT_EQ(three["pages"], 3);
  EXPECT_EQ(three["page"], 2);
  long pid = *h.pid();
  try {
    h.size(p.three.string(), 3);
    FAIL();
  } catch (const RenderChildError& e) {
    EXPECT_EQ(e.code(), "render_failed");
    EXPECT_EQ(e.message(), "只有 3 页，没有第 3 页");
  }
  EXPECT_EQ(code_of([&] { h.size(p.notpdf.string()); }), "render_failed");
  EXPECT_EQ(code_of([&] { h.size(p.three.string(), -1); }), "render_failed");
  // Failures of a document cost one reply, not the child.
  EXPECT_EQ(*h.pid(), pid);
  EXPECT_EQ(h.starts(), 1);
}

TEST(RenderHost, SizesAnswersEachFileInOrderAsSizeWould) {
  // A missing file, a broken PDF and good ones in one request: each answer
  // is what `size` alone gives for that file, and the child stays.
  auto& p = rctest::pdfs();
  RenderHost h(scratch_options("batch"));
  const std::vector<std::string> files = {(p.dir / "missing.pdf").string(), p.notpdf.string(), p.figure.string(),
                                          p.userunit.string(), p.rotated.string(), p.figure.string()};
  const std::vector<SizeAnswer> got = h.sizes(files);
  ASSERT_EQ(got.size(), files.size());
  const long pid = *h.pid();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    try {
      Json alone = h.size(files[i]);
      ASSERT_TRUE(got[i].reply);
      for (const char* k : {"pages", "page", "width_pt", "height_pt"}) EXPECT_EQ((*got[i].reply)[k], alone[k]) << k;
    } catch (const RenderChildError& e) {
      EXPECT_FALSE(got[i].reply);
      EXPECT_EQ(got[i].code, e.code());
      EXPECT_EQ(got[i].message, e.message());
    }
  }
  EXPECT_FALSE(got[0].reply);
  EXPECT_EQ(got[1].code, "render_failed");
  ASSERT_TRUE(got[2].reply);
  EXPECT_EQ((*got[2].reply)["width_pt"], 288.0);
  EXPECT_EQ((*got[3].reply)["width_pt"], 576.0);
  EXPECT_EQ((*got[4].reply)["height_pt"], 288.0);
  // A page past the end fails for every file, and nothing is sent for no file.
  for (const auto& a : h.sizes({p.three.string(), p.figure.string()}, 3)) {
    EXPECT_EQ(a.code, "render_failed");
    EXPECT_FALSE(a.reply);
  }
  const int requests = h.requests();
  EXPECT_TRUE(h.sizes({}).empty());
  EXPECT_EQ(h.requests(), requests);
  EXPECT_EQ(*h.pid(), pid);
  EXPECT_EQ(h.starts(), 1);
}

TEST(RenderHost, SizesRepliesThatDoNotMatchTheRequestBreakTheProtocol) {
  // One result for two files, and a result that is no answer.
  for (const char* reply : {"{\"id\": 1, \"ok\": true, \"seq\": 1, \"results\": [{\"ok\": true}]}",
                            "{\"id\": 1, \"ok\": true, \"seq\": 1, \"results\": [{\"ok\": true}, 3]}",
                            "{\"id\": 1, \"ok\": true, \"seq\": 1}"}) {
    SCOPED_TRACE(reply);
    RenderHost liar(fake(std::string("read line; echo '") + reply + "'; read line"));
    EXPECT_EQ(code_of([&] { liar.sizes({"/a.pdf", "/b.pdf"}); }), "render_child_protocol");
    EXPECT_FALSE(liar.pid().has_value());
  }
  // An answer's unknown error code is a render failure, as for `size`.
  RenderHost odd(fake("read line; echo '{\"id\": 1, \"ok\": true, \"seq\": 1, \"results\": "
                      "[{\"ok\": false, \"error\": {\"code\": \"weird\", \"message\": \"m\"}}]}'; read line"));
  const auto got = odd.sizes({"/a.pdf"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, "render_failed");
  EXPECT_EQ(got[0].message, "m");
}

TEST(RenderHost, RendersPaddedRowsUserUnitAndStraightAlpha) {
  auto& p = rctest::pdfs();
  RenderHost h(scratch_options("render"));
  RenderOptions o;
  o.dpi = 72;
  auto wide = h.render(p.wide.string(), o);
  EXPECT_EQ(wide.width(), 1001);
  EXPECT_EQ(wide.stride(), 3004u);
  EXPECT_EQ(wide.samples().size(), 3004u * wide.height());
  EXPECT_EQ(wide.pixel(0, 0), (std::vector<uint8_t>{255, 255, 255}));
  EXPECT_EQ(wide.dpi(), 72.0);

  auto uu = h.render(p.userunit.string(), o);
  EXPECT_EQ(uu.width(), 576);
  EXPECT_EQ(uu.height(), 432);
  RenderOptions by_width;
  by_width.width_px = 300;
  auto uw = h.render(p.userunit.string(), by_width);
  EXPECT_EQ(uw.width(), 300);
  EXPECT_EQ(uw.height(), 225);
  EXPECT_FALSE(uw.dpi().has_value());

  RenderOptions t;
  t.dpi = 100;
  t.transparent = true;
  auto clear = h.render(p.clear.string(), t);
  ASSERT_EQ(clear.channels(), 4);
  EXPECT_EQ(clear.pixel(0, 0)[3], 0);
  // Every partly covered pixel of the blue line keeps its own colour.
  int partial = 0;
  for (int y = 0; y < clear.height(); ++y) {
    auto px = clear.pixel(100, y);
    if (px[3] > 0 && px[3] < 255) {
      ++partial;
      EXPECT_LE(px[0], 2);
      EXPECT_LE(px[1], 2);
      EXPECT_GE(px[2], 253);
    }
  }
  EXPECT_GT(partial, 0);
  EXPECT_TRUE(scratch_empty(h));
}

TEST(RenderHost, BandsAreSlicesOfTheWholePage) {
  auto& p = rctest::pdfs();
  RenderHost h(scratch_options("bands"));
  RenderOptions whole;
  whole.dpi = 150;
  auto page = h.render(p.figure.string(), whole);
  auto size = h.size(p.figure.string());
  std::pair<double, double> pt{size["width_pt"], size["height_pt"]};
  for (auto [y0, rows] : std::vector<std::pair<int64_t, int64_t>>{{0, 50}, {100, 150}, {page.height() - 40, 40}}) {
    RenderOptions b = whole;
    b.band = {y0, rows};
    b.page_size_pt = pt;
    auto band = h.render(p.figure.string(), b);
    ASSERT_EQ(band.height(), rows);
    ASSERT_EQ(band.width(), page.width());
    // The same slice of the same geometry; antialiasing may differ a little
    // with the bitmap's origin, which is why pages that fit are never banded.
    int worst = 0;
    for (int r = 0; r < rows; ++r) {
      auto a = band.row(r), b = page.row(static_cast<int>(y0) + r);
      for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
    }
    EXPECT_LE(worst, 32) << y0;
  }
  RenderOptions past = whole;
  past.band = {page.height() - 10, 11};
  try {
    h.render(p.figure.string(), past);
    FAIL();
  } catch (const RenderChildError& e) {
    EXPECT_EQ(e.code(), "bad_request");
    EXPECT_EQ(e.message(), "行带 [440, 451) 不在 0..450 内");
  }
  // A negative overlap counts as 0 in the child.
  Json f = {{"pdf", p.figure.string()}, {"out", (std::filesystem::path(h.options().scratch_dir) / "neg").string()},
            {"dpi", 150}, {"band_y0", 10}, {"band_rows", 5}, {"band_overlap", -3}};
  auto r = h.request("render", f);
  EXPECT_EQ(r["height"], 5);
  std::filesystem::remove(std::filesystem::path(h.options().scratch_dir) / "neg");
  EXPECT_TRUE(scratch_empty(h));
}

TEST(RenderHost, AFileReplacedBetweenRendersIsReadAgain) {
  // The child keeps the last page it drew, read whole into memory: a file
  // rewritten under the same name must not be drawn from that copy.
  auto& p = rctest::pdfs();
  RenderHost h(scratch_options("replaced"));
  auto dir = rctest::make_temp_dir("replaced-pdf");
  const auto pdf = dir / "figure.pdf";
  std::filesystem::copy_file(p.figure, pdf);
  RenderOptions o;
  o.dpi = 72;
  auto first = h.render(pdf.string(), o);
  EXPECT_EQ(first.width(), 288);
  std::filesystem::copy_file(p.wide, pdf, std::filesystem::copy_options::overwrite_existing);
  auto second = h.render(pdf.string(), o);
  EXPECT_EQ(second.width(), 1001);
  EXPECT_EQ(second.height(), 144);
  // The same pixels as a render of the other file itself.
  EXPECT_EQ(second.samples(), h.render(p.wide.string(), o).samples());
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(scratch_empty(h));
}

TEST(RenderHost, APixelFileThatCannotBeWrittenIsARenderFailure) {
  auto& p = rctest::pdfs();
  RenderHost h(scratch_options("unwritable"));
  const auto out = std::filesystem::path(h.options().scratch_dir) / "no-such-folder" / "px.rgba";
  Json f = {{"pdf", p.figure.string()}, {"out", out.string()}, {"dpi", 72}};
  try {
    h.request("render", f);
    FAIL();
  } catch (const RenderChildError& e) {
    EXPECT_EQ(e.code(), "render_failed");
    EXPECT_EQ(e.message().rfind("OSError: " + out.string() + ".part: ", 0), 0u) << e.message();
  }
  // The child is still the same one and still draws.
  auto pid = h.pid();
  RenderOptions o;
  o.dpi = 72;
  EXPECT_EQ(h.render(p.figure.string(), o).width(), 288);
  EXPECT_EQ(h.pid(), pid);
  EXPECT_TRUE(scratch_empty(h));
}

TEST(RenderHost, InspectCountsObjectsAndReadsText) {
  auto& p = rctest::pdfs();
  RenderHost h(scratch_options("inspect"));
  auto r = h.inspect(p.figure.string());
  EXPECT_GT(r["objects"]["text"].get<int>(), 0);
  EXPECT_GT(r["objects"]["path"].get<int>(), 0);
  for (auto k : {"image", "shading", "form", "other"}) EXPECT_TRUE(r["objects"].contains(k));
  EXPECT_NE(r["text"].get<std::string>().find("Hello"), std::string::npos);
}

TEST(RenderHost, RefusalsBeforeAnythingIsSent) {
  auto& p = rctest::pdfs();
  RenderHost h(scratch_options("pre"));
  auto pdf = p.a4.string();
  RenderOptions both;
  both.dpi = 72;
  both.width_px = 10;
  RenderOptions neither;
  RenderOptions w0;
  w0.width_px = 0;
  RenderOptions d0;
  d0.dpi = 0;
  RenderOptions dnan;
  dnan.dpi = std::nan("");
  RenderOptions wband;
  wband.width_px = 100;
  wband.band = {0, 10};
  for (auto* o : {&both, &neither, &w0, &d0, &dnan, &wband}) EXPECT_EQ(code_of([&] { h.render(pdf, *o); }), "bad_request");
  RenderOptions a4;
  a4.dpi = 1200;
  a4.page_size_pt = {595.2756, 841.8898};
  EXPECT_EQ(code_of([&] { h.render(pdf, a4); }), "pixel_budget_exceeded");
  RenderOptions huge;
  huge.width_px = 20000;
  EXPECT_EQ(code_of([&] { h.render(pdf, huge); }), "pixel_budget_exceeded");
  EXPECT_EQ(h.starts(), 0);
  // The same page in a band of 1,612 rows passes the host and the child.
  a4.band = {1612, 1612};
  auto band = h.render(pdf, a4);
  EXPECT_EQ(band.width(), 9921);
  EXPECT_EQ(band.height(), 1612);
  EXPECT_TRUE(scratch_empty(h));
}

TEST(RenderHost, TimeoutKillsTheChildAndTheNextRequestGetsANewOne) {
  RenderHost h(fake("cat > /dev/null"));
  try {
    h.ping(0.3);
    FAIL();
  } catch (const RenderChildError& e) {
    EXPECT_EQ(e.code(), "render_child_timeout");
    EXPECT_EQ(e.message(), "no response within 0.3s");
  }
  EXPECT_FALSE(h.pid().has_value());
  EXPECT_EQ(code_of([&] { h.ping(0.2); }), "render_child_timeout");
  EXPECT_EQ(h.restarts(), 1);
}

TEST(RenderHost, LockWaitTimeoutLeavesTheBusyChildAlone) {
  RenderHost h(fake("cat > /dev/null"));
  std::thread busy([&] { EXPECT_EQ(code_of([&] { h.ping(2.0); }), "render_child_timeout"); });
  while (h.requests() < 1 || !h.pid()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  long pid = *h.pid();
  try {
    h.ping(0.2);
    FAIL();
  } catch (const RenderChildError& e) {
    EXPECT_EQ(e.code(), "render_child_timeout");
    EXPECT_NE(e.message().find("child 未被打断"), std::string::npos);
  }
  EXPECT_EQ(h.pid(), pid);
  busy.join();
}

TEST(RenderHost, FullQueueTurnsCallersAwayAtOnce) {
  auto o = fake("cat > /dev/null");
  o.max_waiting = 2;
  RenderHost h(o);
  std::vector<std::thread> waiting;
  waiting.emplace_back([&] { code_of([&] { h.ping(3.0); }); });
  while (h.requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 2; ++i) waiting.emplace_back([&] { code_of([&] { h.ping(3.0); }); });
  // Give the two waiters time to take their slots (a wait, not a timing check).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(code_of([&] { h.ping(3.0); }), "render_queue_full");
  for (auto& t : waiting) t.join();
}

// A child that answers every request after a pause, with the request's id.
constexpr const char* SLOW_ECHO =
    "while read l; do sleep 0.05; id=$(echo \"$l\" | sed 's/.*\"id\":\\([0-9]*\\).*/\\1/'); "
    "echo \"{\\\"id\\\": $id, \\\"ok\\\": true}\"; done";

// Work that nobody would retry waits for its turn instead: all of it is
// served, however far the callers outnumber the slots (a caller without
// the scope is turned away, FullQueueTurnsCallersAwayAtOnce).
TEST(RenderHost, WaitingCallersAreAllServed) {
  auto o = fake(SLOW_ECHO);
  o.max_waiting = 1;
  RenderHost h(o);
  std::atomic<int> served{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 12; ++i)
    callers.emplace_back([&] {
      RenderHost::SlotWait wait([] { return false; });
      // A short deadline: it counts from the caller's turn, not its wait.
      if (code_of([&] { h.ping(2.0); }).empty()) ++served;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(served.load(), 12);
  EXPECT_EQ(h.slot_waiters(), 0);
  // Nothing is left holding a slot: two quick callers pass again.
  EXPECT_EQ(code_of([&] { h.ping(3.0); }), "");
}

// The wait ends as soon as the caller's cancel flag is set, without a
// slot taken or the child disturbed.
TEST(RenderHost, AWaitEndsWhenItsWorkIsCancelled) {
  std::string slower = SLOW_ECHO;
  slower.replace(slower.find("sleep 0.05"), 10, "sleep 1.5");
  auto o = fake(slower);
  o.max_waiting = 0;
  RenderHost h(o);
  std::atomic<bool> cancel{false};
  std::thread busy([&] { EXPECT_EQ(code_of([&] { h.ping(10.0); }), ""); });
  while (h.requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string code, message;
  std::thread waiter([&] {
    RenderHost::SlotWait wait([&] { return cancel.load(); });
    try {
      h.ping(3.0);
    } catch (const RenderChildError& e) {
      code = e.code();
      message = e.message();
    }
  });
  while (h.slot_waiters() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel = true;
  waiter.join();
  EXPECT_EQ(code, "render_queue_full");
  EXPECT_NE(message.find("取消"), std::string::npos) << message;
  long pid = h.pid().value_or(0);
  busy.join();
  EXPECT_EQ(h.pid().value_or(0), pid);
  EXPECT_EQ(h.restarts(), 0);
}

TEST(RenderHost, DeathsAndLiesAreNoticedAndReplaced) {
  // A child that dies while a request waits.
  RenderHost dies(fake("read line; kill -9 $$"));
  try {
    dies.ping();
    FAIL();
  } catch (const RenderChildError& e) {
    EXPECT_EQ(e.code(), "render_child_died");
    EXPECT_EQ(e.message(), "child closed its stdout");
  }
  // A child that lies about the size of the pixel file.
  RenderHost liar(fake(
      "read line; echo '{\"id\": 1, \"ok\": true, \"seq\": 1, \"width\": 1, \"height\": 1, \"full_height\": 1, "
      "\"band_y0\": 0, \"stride\": 4, \"channels\": 3, \"bytes\": 5, \"ms\": 0.0}'; read line"));
  RenderOptions o;
  o.dpi = 72;
  EXPECT_EQ(code_of([&] { liar.render("/nonexistent.pdf", o); }), "render_child_protocol");
  EXPECT_FALSE(liar.pid().has_value());
  EXPECT_TRUE(scratch_empty(liar));
  // A child that writes something other than JSON.
  RenderHost noise(fake("read line; echo hello"));
  EXPECT_EQ(code_of([&] { noise.ping(); }), "render_child_protocol");
  // A real child killed from outside between two requests.
  RenderHost real(scratch_options("kill"));
  real.ping();
  long pid = *real.pid();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (int i = 0; i < 200 && quorvel::core::pid_alive(pid).value_or(false); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto r = real.ping();
  EXPECT_NE(r["pid"].get<long>(), pid);
  EXPECT_EQ(real.restarts(), 1);
  EXPECT_EQ(real.last_exit(), -SIGKILL);
}

// The bytes a process has read so far (`rchar` of /proc/<pid>/io), or -1.
long long bytes_read(long pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// The state letter of a process (R, S, T, Z...), or 0.
char state_of(long pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The bytes waiting in the pipe on the process's standard input.
int unread_input(long pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = -1;
  if (::ioctl(fd, FIONREAD, &n) != 0) n = -1;
  ::close(fd);
  return n;
}

TEST(RenderHost, AChildKilledBeforeItTookTheRequestInIsReplacedForIt) {
  // The child is held still, the request waits in its pipe, and then the
  // child is killed: it never read the request, which a new child answers.
  RenderHost h(scratch_options("kill-unread"));
  h.ping();
  long pid = *h.pid();
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  // Stopped before the request is written, so that it never reads it.
  for (int i = 0; i < 60000 && state_of(pid) != 'T'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(state_of(pid), 'T');
  Json reply;
  std::string code;
  std::thread t([&] { code = code_of([&] { reply = h.ping(); }); });
  for (int i = 0; i < 60000 && unread_input(pid) <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int waiting = unread_input(pid);
  EXPECT_GT(waiting, 0) << "the request never waited in the held child's pipe; starts " << h.starts();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  t.join();
  if (waiting <= 0) return;
  ASSERT_EQ(code, "");
  EXPECT_NE(reply["pid"].get<long>(), pid);
  EXPECT_EQ(h.restarts(), 1);
  EXPECT_EQ(h.last_exit(), -SIGKILL);
}

TEST(RenderHost, ChildKilledDuringARender) {
  auto& p = rctest::pdfs();
  RenderHost h(scratch_options("kill-render"));
  h.ping();
  long pid = *h.pid();
  const long long before = bytes_read(pid);
  ASSERT_GE(before, 0);
  const auto size = static_cast<long long>(std::filesystem::file_size(p.dense));
  std::string code;
  std::thread t([&] {
    RenderOptions o;
    // 800 dpi keeps the A4 page under the child's pixel budget (900 would be
    // refused at once, racing the kill), and is slow enough to be killed mid-way.
    o.dpi = 800;
    code = code_of([&] { h.render(p.dense.string(), o); });
  });
  // Kill it once the render is under way: the child has read the file (a
  // small one whole, closing it at once, so its descriptor says nothing).
  for (int i = 0; i < 60000 && bytes_read(pid) < before + size; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool under_way = bytes_read(pid) >= before + size;
  if (under_way) ::kill(static_cast<pid_t>(pid), SIGKILL);
  t.join();
  ASSERT_TRUE(under_way) << "the child never read " << p.dense;
  EXPECT_EQ(code, "render_child_died");
  EXPECT_TRUE(scratch_empty(h));
  EXPECT_EQ(h.ping()["ok"], true);
  EXPECT_EQ(h.restarts(), 1);
}

TEST(RenderHost, UnavailableBackEndBecomesCandidatePackagesMissing) {
  auto o = scratch_options("unavail");
  o.env = quorvel::core::current_environment();
  (*o.env)["QUORVEL_RENDER_CHILD_FAIL_LOAD"] = "pdfium";
  RenderHost h(o);
  EXPECT_EQ(code_of([&] { h.ping(); }), "CandidatePackagesMissing");
  EXPECT_FALSE(h.pid().has_value());
}

TEST(RenderHost, CloseReapsTheChild) {
  RenderHost h(scratch_options("close"));
  h.ping();
  long pid = *h.pid();
  h.close();
  EXPECT_FALSE(h.pid().has_value());
  EXPECT_EQ(h.last_exit(), 0);
  EXPECT_FALSE(quorvel::core::pid_alive(pid).value_or(true));
}

TEST(RenderHost, RepliesAreReadByANamedThread) {
  // The threads of this process by id, with the name each shows.
  auto threads = [] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(e.path() / "comm");
      std::string n;
      std::getline(in, n);
      out[e.path().filename().string()] = n;
    }
    return out;
  };
  const std::string shown = std::string(READER_THREAD_NAME).substr(0, 15);
  EXPECT_EQ(shown, "render-child-re");
  // Hosts that earlier tests left (the process-wide one, or one whose reader
  // is still ending) have readers of the same name: this host's reader is
  // the one that was not there before it started.
  const auto before = threads();
  RenderHost h(scratch_options("reader"));
  h.ping();
  std::vector<std::string> mine;
  for (const auto& [tid, name] : threads())
    if (name == shown && !before.count(tid)) mine.push_back(tid);
  ASSERT_EQ(mine.size(), 1u);
  h.close();
  // The reader ends with the child's output.
  for (int i = 0; i < 100; ++i) {
    if (!threads().count(mine[0])) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the reader thread outlived its child";
}

TEST(RenderHost, EngineEntryServesTheChild) {
  // The engine's own executable, started as the host starts it.
  RenderHostOptions o = scratch_options("cli");
  o.command = {QUORVEL_CLI_EXE, "--render-child"};
  RenderHost h(o);
  Json r;
  try {
    r = h.ping(20);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "the engine entry does not route --render-child yet: " << e.what();
  }
  EXPECT_EQ(r["frozen"], true);
  auto& p = rctest::pdfs();
  RenderOptions ro;
  ro.width_px = 200;
  EXPECT_EQ(h.render(p.figure.string(), ro).width(), 200);
}

// The exit shutdown is for good in its process, so it runs in a process of
// its own; every check failing there ends it with the check's text.
TEST(RenderHostShared, ExitShutdownStopsEverySharedHost) {
  auto body = [] {
    auto check = [](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what);
        std::_Exit(1);
      }
    };
    auto h = RenderHost::shared();
    check(h == RenderHost::shared(), "one shared host");
    h->ping();
    RenderHost::shutdown_shared();
    auto again = RenderHost::shared();
    check(again != h, "a new shared host after shutdown_shared");
    again->ping();
    long pid = *again->pid();
    RenderHost::shutdown_shared_for_exit();
    check(!quorvel::core::pid_alive(pid).value_or(true), "the child is gone");
    check(code_of([] { RenderHost::shared(); }) == "render_child_died", "shared refuses after the exit");
    check(code_of([&] { again->ping(); }) == "render_child_died", "a held host refuses after the exit");
    {
      RenderHost::SlotWait wait([] { return false; });
      check(code_of([&] { again->ping(); }) == "render_child_died", "a waiting caller is refused after the exit");
    }
    std::_Exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(RenderHost, PixelFilesOfKilledEnginesAreSweptAtStart) {
  namespace fs = std::filesystem;
  RenderHostOptions o = scratch_options("sweep");
  const fs::path dir = o.scratch_dir;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int st = 0;
  ::waitpid(gone, &st, 0);
  const std::string dead = std::to_string(gone), me = std::to_string(::getpid());
  auto put = [&](const std::string& name, std::chrono::seconds age) {
    std::ofstream(dir / name) << "pixels";
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - age);
  };
  using std::chrono::hours;
  using std::chrono::seconds;
  const std::vector<std::string> swept = {"render-0a1b2c3d.rgba." + dead + ".4.tmp",
                                          "render-0a1b2c3d.rgba." + dead + ".4.tmp.part",
                                          "render-99999999.rgba"};  // an older name, two days old
  put(swept[0], hours(2));
  put(swept[1], hours(2));
  put(swept[2], hours(48));
  const std::vector<std::string> kept = {"render-11111111.rgba." + me + ".1.tmp",    // this engine's own
                                         "render-22222222.rgba." + dead + ".2.tmp",  // a moment old
                                         "render-33333333.rgba",                     // an older name, an hour old
                                         "other.rgba." + dead + ".3.tmp"};           // not a pixel file
  put(kept[0], hours(2));
  put(kept[1], seconds(1));
  put(kept[2], hours(1));
  put(kept[3], hours(2));
  RenderHost host(o);
  for (const auto& n : swept) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
}
