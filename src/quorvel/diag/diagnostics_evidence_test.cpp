/*
 * Feeds invented worker logs to the evidence functions and checks two things: that the structure
 * of failures is kept, and that names, paths and messages planted in the text do not come out. The
 * first tests work on strings alone, from scanning and closing lines to summaries and block
 * budgets. The later ones share a fixture that builds session folders on disk and go through
 * worker_log_tails, which ties ownership, tail reading and scanning together. They must write a
 * log before setting its time, because writing would overwrite it.
 */
#include "quorvel/diag/diagnostics.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/sessionlog.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

namespace quorvel::diagnostics {
namespace {

namespace fs = std::filesystem;
using diagnostictext::digest;

// The UTF-8 bytes of the ellipsis that the exporters put in place of withheld text.
const std::string EV_ELL = "\xE2\x80\xA6";

// The lines are views, so text has to live until the scan is done. A call with CHAINED makes a
// temporary string that lasts to the end of the full expression; the blocks that come back own
// their strings.
std::vector<std::string_view> evidence_split(const std::string& text) {
  std::vector<std::string_view> out;
  for (auto l : core::py_splitlines(text)) out.push_back(l);
  return out;
}

std::string evidence_joined(const std::vector<std::string>& lines) { return core::join(lines, "\n"); }

// Private text sits in each place a traceback can carry it: a message, a folder, function names
// and source lines. The blank lines around the chain sentence check that gaps do not break the
// link.
const char* const CHAINED = R"(Traceback (most recent call last):
  File "/home/u/figs/load.py", line 12, in read_table
    rows = parse(open(path).read())
  File "/home/u/figs/load.py", line 30, in parse
KeyError: 'patient 17 (Jane Doe)'

The above exception was the direct cause of the following exception:

Traceback (most recent call last):
  File "/home/u/figs/plot.py", line 5, in <module>
    data = read_table("/home/u/private.csv")
ValueError: could not read /home/u/private.csv
)";

TEST(DiagEvidence, ChainedTracebackIsOneBlockWithoutText) {
  const std::string fig = EV_ELL + "/file:" + digest("load.py") + ".py";
  auto [blocks, dropped] = evidence_blocks(evidence_split(CHAINED));
  ASSERT_EQ(blocks.size(), 1u);
  // Both load.py frames get the same digest and stay apart by line number alone. The header
  // appears twice because the second traceback was appended to the first one's block.
  const std::vector<std::string> expected = {
      "Traceback (most recent call last):",
      "  File \"" + fig + "\", line 12",
      "  File \"" + fig + "\", line 30",
      "KeyError: " + EV_ELL,
      "The above exception was the direct cause of the following exception:",
      "Traceback (most recent call last):",
      "  File \"" + EV_ELL + "/file:" + digest("plot.py") + ".py\", line 5",
      "ValueError: " + EV_ELL};
  EXPECT_EQ(blocks[0], expected);
  EXPECT_EQ(dropped, 2);  // the two source lines
  const std::string all = evidence_joined(evidence_lines(evidence_split(CHAINED)));
  // Looks through the joined output as a whole, so a leak in any line fails, not just in those
  // compared above.
  for (const char* secret : {"Jane", "private", "/home/u", "read_table", "parse("}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// The chain sentence is first attached to the block and then taken back when the input ends
// without a second traceback, hence the one dropped line.
TEST(DiagEvidence, TrailingChainLineIsDropped) {
  const std::string text = "Traceback (most recent call last):\n  File \"a.py\", line 1, in f\nOSError: x\n\n"
                           "During handling of the above exception, another exception occurred:\n";
  auto [blocks, dropped] = evidence_blocks(evidence_split(text));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].back(), "OSError: " + EV_ELL);
  EXPECT_EQ(dropped, 1);
}

TEST(DiagEvidence, CrashStackKeepsFaultThreadsFramesAndTotal) {
  const std::string text = R"(Fatal Python error: Segmentation fault

Current thread 0x00007f3a2b1c4740 (most recent call first):
  File "/home/u/figs/crash.py", line 4 in draw_it
  File "/home/u/figs/crash.py", line 5 in <module>

Extension modules: numpy.core._multiarray_umath, matplotlib._path, labsecret._c (total: 3)
Windows fatal exception: code 0xc0000005
Fatal Python error: Cannot recover from secret stuff
Thread 0x1 (most recent call first):
)";
  auto [blocks, dropped] = evidence_blocks(evidence_split(text));
  // Only the first header has both a thread and frames. The second is followed directly by another
  // header, and the third has a thread line but no frame.
  ASSERT_EQ(blocks.size(), 1u);
  const std::vector<std::string> expected = {
      "Fatal Python error: Segmentation fault",
      "Current thread 0x00007f3a2b1c4740 (most recent call first):",
      "  File \"" + EV_ELL + "/file:" + digest("crash.py") + ".py\", line 4",
      "  File \"" + EV_ELL + "/file:" + digest("crash.py") + ".py\", line 5",
      "Extension modules: " + EV_ELL + " (total: 3)"};
  EXPECT_EQ(blocks[0], expected);
  // Two crash headers without frames are dropped with their thread line.
  EXPECT_EQ(dropped, 3);
  const std::string all = evidence_joined(evidence_lines(evidence_split(text)));
  EXPECT_EQ(all.find("labsecret"), std::string::npos);
  EXPECT_EQ(all.find("secret stuff"), std::string::npos);
}

TEST(DiagEvidence, ClosingLines) {
  struct Case {
    std::string in, out;
  };
  // The first group covers the type with and without a message: blanks after the colon count as no
  // message. The import cases show that a known wording keeps its form while one extra phrase
  // turns it into the ellipsis. The last two are already exported and must not be hashed again.
  const std::vector<Case> cases = {
      {"ValueError: the patient's name", "ValueError: " + EV_ELL},
      {"ValueError", "ValueError"},
      {"ValueError:", "ValueError"},
      {"ValueError:   ", "ValueError"},
      {"ModuleNotFoundError: No module named 'numpy.linalg.secret_mod'",
       "ModuleNotFoundError: No module named 'numpy.mod:" + digest("numpy.linalg.secret_mod") + "'"},
      {"ModuleNotFoundError: No module named 'labtools'", "ModuleNotFoundError: No module named 'mod:" + digest("labtools") + "'"},
      {"ModuleNotFoundError: No module named 'a.b'; 'a' is not a package",
       "ModuleNotFoundError: No module named 'mod:" + digest("a.b") + "'; 'mod:" + digest("a") + "' is not a package"},
      {"ModuleNotFoundError: No module named 'x' because of /home/u", "ModuleNotFoundError: " + EV_ELL},
      {"ImportError: cannot import name 'secret_fn' from 'numpy' (/home/u/numpy/__init__.py)",
       "ImportError: cannot import name 'mod:" + digest("secret_fn") + "' from 'numpy'"},
      {"ImportError: DLL load failed while importing _ext: The specified module could not be found.",
       "ImportError: DLL load failed while importing mod:" + digest("_ext")},
      {"numpy.core._exceptions._ArrayMemoryError: Unable to allocate",
       "numpy.exc:" + digest("numpy.core._exceptions._ArrayMemoryError") + ": " + EV_ELL},
      {"lab.errors.BadSample: sample 17", "exc:" + digest("lab.errors.BadSample") + ": " + EV_ELL},
      {"exc:0123456789: already", "exc:0123456789: " + EV_ELL},
      {"numpy.exc:0123456789", "numpy.exc:0123456789"},
  };
  // The input is added to the failure text, so a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(closer_for_export(c.in), c.out) << c.in;
}

TEST(DiagEvidence, IncompleteBlocksBecomeSummaries) {
  // Frames without a header or closing line.
  const std::string frames = "  File \"/home/u/figs/a.py\", line 3, in f\n"
                             "  File \"/usr/lib/python3/dist-packages/x.py\", line 9, in g\n"
                             "  File \"/home/u/.venv/lib/python3.11/site-packages/numpy/core/x.py\", line 1, in h\n";
  EvidenceScan s = scan_evidence(evidence_split(frames));
  EXPECT_TRUE(s.blocks.empty());
  // Orphans are counted as dropped too, although they still feed the summaries below.
  EXPECT_EQ(s.dropped, 3);
  // The classes come out as user, runtime and site:numpy: the dist-packages frame is runtime
  // through its python3 directory, and the site-packages check wins over python3.11 in the last
  // path.
  EXPECT_EQ(structure_summaries(s.orphans, false),
            std::vector<std::string>({"[structure] no-exception-line frames=3 (user=1, runtime=1, site:numpy=1)"}));
  EXPECT_EQ(structure_summaries(s.orphans, true),
            std::vector<std::string>({"[structure] no-exception-line (sensitive run: details withheld)"}));
  // A header whose closing line never came: its frames are orphans; the
  // exception printed later names the failure.
  const std::string cut = "Traceback (most recent call last):\n  File \"/home/u/p.py\", line 2, in <module>\n"
                          "    import labtools\n"
                          "progress 50%\n"
                          "ModuleNotFoundError: No module named 'labtools'\n"
                          "SecretCustomError: name\n";
  s = scan_evidence(evidence_split(cut));
  EXPECT_TRUE(s.blocks.empty());
  // "progress 50%" lies between the frame and its exception and must not separate them. The custom
  // error comes when no frames are pending, so it adds no summary.
  EXPECT_EQ(structure_summaries(s.orphans, false),
            std::vector<std::string>({"[structure] ModuleNotFoundError module=mod:" + digest("labtools") + " frames=1 (user=1)"}));
}

TEST(DiagEvidence, FrameClasses) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Pairs that differ in one respect: a folder and a single file in site-packages, an accepted and
  // an unknown package, and nothing after site-packages. The two runtime paths reach their class
  // differently, one by "python3.11" and the other by "json" after "Lib".
  const std::vector<Case> cases = {
      {"<frozen runpy>", "runtime"},
      {"/x/lib/python3.11/site-packages/matplotlib/pyplot.py", "site:matplotlib"},
      {"/x/site-packages/six.py", "site:six"},
      {"/x/site-packages/sklearn/base.py", "site:sklearn"},
      {"/x/site-packages/privlab/a.py", "site:other"},
      {"/x/site-packages", "site:other"},
      {"/opt/app/quorvel/engine/worker.py", "engine"},
      {"/usr/lib/python3.11/json/decoder.py", "runtime"},
      {"C:\\Python311\\Lib\\json\\decoder.py", "runtime"},
      {"/home/u/figs/plot.py", "user"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_class(c.in), c.out) << c.in;
}

TEST(DiagEvidence, NewestBlocksWithinTheBudget) {
  std::vector<Block> blocks = {Block(10, "a"), Block(30, "b"), Block(25, "c")};
  // Counted from the end: 25 + 30 = 55 fits into 60, and 10 more would make 65. The result is back
  // in log order, so "b" comes first.
  auto kept = last_blocks_within(blocks, 60);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0][0], "b");
  // The newest block alone is over the budget and is still kept; the older 5 lines would make 95
  // and are left out.
  std::vector<Block> big = {Block(5, "x"), Block(90, "y")};
  kept = last_blocks_within(big, 60);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].size(), 90u);
}

class DiagWorkerLogs : public quorvel::testing::TempFolders {
 protected:
  // The tests pass no cache root, so these folders have to lie where pool::engine_cache_dir()
  // looks under the fixture's data folder.
  fs::path session(const std::string& name) {
    fs::path d = data_ / "cache" / "engine" / name;
    fs::create_directories(d);
    return d;
  }
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before a later set_mtime or read.
  static void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // Sets fixed whole seconds for access and modification time, so the order of logs does not
  // depend on how fast the test runs.
  static void set_mtime(const fs::path& p, double t) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(t);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ::utimes(p.c_str(), tv);
  }
};

TEST_F(DiagWorkerLogs, OwnershipAndOrder) {
  const std::string project = (root_ / "figs").string();
  fs::create_directories(project);
  const std::string d = pool::cache_digest(project);
  // Three names for the three outcomes: the plain and the replay form carry the project's digest,
  // and "deadbeef" does not.
  fs::path a = session(d + "-plot.py"), b = session("_replay-0a1b2c3d-" + d + "-plot.py"), other = session("deadbeef-x.py");
  // Owned by name but left without a worker.log, so it must not be listed.
  fs::path notlog = session(d + "-nolog.py");
  write_file(a / "worker.log", "a\n");
  write_file(b / "worker.log", "b\n");
  write_file(other / "worker.log", "other\n");
  set_mtime(a / "worker.log", 1000);
  set_mtime(b / "worker.log", 2000);
  // A worker that died without writing still touched its generation file.
  write_file(a / pool::LOG_GENERATION_FILE, "0");
  // By its log alone a (1000) would come after b (2000); the generation file's 3000 puts it first
  // and becomes its reported time.
  set_mtime(a / pool::LOG_GENERATION_FILE, 3000);
  auto logs = owned_worker_logs(project);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].path, a / "worker.log");
  EXPECT_EQ(logs[0].modified, 3000);
  EXPECT_EQ(logs[1].path, b / "worker.log");
  EXPECT_TRUE(owned_worker_logs(std::nullopt).empty());
  Json tails = worker_log_tails(std::nullopt, project);
  ASSERT_EQ(tails.size(), 2u);
  // Rebuilds the session label from the folder name, which fixes both the hash input and the
  // length of 12.
  EXPECT_EQ(tails[0]["session"], "session:" + core::sha1_hex(d + "-plot.py").substr(0, 12));
  EXPECT_EQ(tails[0]["replay"], false);
  EXPECT_EQ(tails[1]["replay"], true);
}

TEST_F(DiagWorkerLogs, TailReadsOnlyTheGenerationAndKeepsLongCrashHeaders) {
  const std::string project = (root_ / "figs").string();
  fs::create_directories(project);
  fs::path s = session(pool::cache_digest(project) + "-crash.py");
  // This traceback belongs to the previous run. It is complete and would be exported if the read
  // began before the generation's offset.
  std::string earlier = "Traceback (most recent call last):\n  File \"old.py\", line 1, in f\nOldError: x\n";
  std::string gen = "Fatal Python error: Aborted\n\nCurrent thread 0x01 (most recent call first):\n";
  // With 500 frames the crash header lies outside the usual line window, so it is found only by
  // the search back for the newest header.
  for (int i = 0; i < 500; ++i) gen += "  File \"/home/u/m" + std::to_string(i) + ".py\", line " + std::to_string(i) + " in f\n";
  gen += "\nprinted by the script: secret\n";
  write_file(s / "worker.log", earlier + gen);
  // The file holds the byte offset at which the current generation starts, here right behind the
  // earlier text.
  write_file(s / pool::LOG_GENERATION_FILE, std::to_string(earlier.size()));
  Json tails = worker_log_tails(std::nullopt, project);
  ASSERT_EQ(tails.size(), 1u);
  const std::string tail = tails[0]["tail"];
  EXPECT_TRUE(core::starts_with(tail, "Fatal Python error: Aborted\nCurrent thread 0x01 (most recent call first):\n"))
      << tail.substr(0, 200);
  EXPECT_EQ(tail.find("OldError"), std::string::npos);
  EXPECT_EQ(tail.find("secret"), std::string::npos);
  EXPECT_EQ(tails[0]["empty"], false);
  // The printed line is the one omission. Blank lines are not counted, and the frames all belong
  // to the single block.
  EXPECT_EQ(tails[0]["omitted"], 1);
}

TEST_F(DiagWorkerLogs, SensitiveNoticeEarlyInALongGenerationAndBudgets) {
  const std::string project = (root_ / "figs").string();
  fs::create_directories(project);
  fs::path s = session(pool::cache_digest(project) + "-s.py");
  std::string text = std::string("[worker] start\n") + SENSITIVE_RUN_NOTICE + "\n";
  // Puts 5 MiB between the notice and the traceback, so the notice is found by the scan from the
  // generation's start.
  text += std::string(5 * 1024 * 1024, 'x') + "\n";
  // The complete traceback becomes a block, which carries no sensitivity mark. The loose frame and
  // unknown error after it are needed to produce a summary, where the mark is shown.
  text += "Traceback (most recent call last):\n  File \"/home/u/p.py\", line 2, in <module>\nValueError: token 42\n"
          "  File \"/home/u/q.py\", line 3, in g\nSecretError: who\n";
  write_file(s / "worker.log", text);
  Json tails = worker_log_tails(std::nullopt, project);
  ASSERT_EQ(tails.size(), 1u);
  EXPECT_NE(tails[0]["tail"].get<std::string>().find("(sensitive run: details withheld)"), std::string::npos);
  // A notice split across two 1 MiB chunks is found.
  fs::path split = root_ / "split.log";
  const std::string notice = SENSITIVE_RUN_NOTICE;
  // Leaves 10 bytes of the first chunk for the notice; the rest falls into the second and is
  // matched through the carried bytes.
  std::string body(1048576 - 10, 'y');
  body += notice + "\n";
  write_file(split, body);
  EXPECT_TRUE(sensitive_generation(split, 0, static_cast<long long>(body.size())));
  fs::path plain = root_ / "plain.log";
  write_file(plain, std::string(2 * 1048576, 'z'));
  // Both chunks are read to the end without a match, the one way to get false for a range that is
  // not empty.
  EXPECT_FALSE(sensitive_generation(plain, 0, 2 * 1048576));
  // The notice before the generation start does not count.
  EXPECT_FALSE(sensitive_generation(split, static_cast<long long>(body.size()) - 5, static_cast<long long>(body.size())));
  // A log that cannot be opened is treated as sensitive.
  EXPECT_TRUE(sensitive_generation(root_ / "missing.log", 0, 10));
}

TEST_F(DiagWorkerLogs, FloodOf300MegabytesIsReadByItsTailOnly) {
  const std::string project = (root_ / "figs").string();
  fs::create_directories(project);
  fs::path s = session(pool::cache_digest(project) + "-flood.py");
  const fs::path log = s / "worker.log";
  {
    std::ofstream out(log, std::ios::binary);
    std::string line = "step 123456 loss=0.123 user text that must never leave\n";
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += line;
    const long long target = 300LL * 1024 * 1024;
    // Writes a block of about 1 MiB at a time, so the 300 MiB never have to be held in memory.
    for (long long written = 0; written < target; written += static_cast<long long>(chunk.size())) out << chunk;
    out << "Traceback (most recent call last):\n  File \"/home/u/flood.py\", line 9, in <module>\nMemoryError\n";
  }
  Json tails = worker_log_tails(std::nullopt, project);
  ASSERT_EQ(tails.size(), 1u);
  const std::string tail = tails[0]["tail"];
  // The exact comparison also shows that the flood adds no summaries: "step 123456" has a blank
  // after its first word, so it is not read as an exception line. MemoryError stands without an
  // ellipsis because it had no message.
  EXPECT_EQ(tail, "Traceback (most recent call last):\n  File \"" + EV_ELL + "/file:" + digest("flood.py") +
                      ".py\", line 9\nMemoryError")
      << tail;
  // The scan kept the last 400 lines; the flood's lines are only counted.
  EXPECT_EQ(tails[0]["omitted"].get<int>(), 397);
  EXPECT_EQ(tail.find("user text"), std::string::npos);
  // Frees the disk space at once instead of leaving it to the fixture.
  fs::remove(log);
}

}  // namespace
}  // namespace quorvel::diagnostics
