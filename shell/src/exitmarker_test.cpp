#include "exitmarker.h"
#include "launchstate.h"
#include "testsupport.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::shell::exitmarker {
namespace {

using testsupport::slurp;
using testsupport::write;

TEST(ExitMarker, VerdictOfWhatThePreviousProcessLeft) {
  using P = PreviousExit;
  struct Case {
    std::string text;
    std::optional<PreviousExit> verdict;
  };
  const std::vector<Case> cases = {
      {"{\"app\":\"0.21.1\",\"started_at\":5,\"state\":\"running\",\"v\":1}\n", P::AppUnclean},
      {"{\"state\":\"running\",\"v\":1}", P::AppUnclean},
      {"{\"engine_exit\":\"nonzero\",\"state\":\"running\",\"v\":1}", P::EngineExited},
      {"{\"engine_exit\":\"signal\",\"state\":\"running\",\"v\":1}", P::EngineExited},
      {"{\"engine_exit\":\"zero\",\"state\":\"clean\",\"v\":1}", P::EngineExited},
      {"{\"state\":\"clean\",\"v\":1}", std::nullopt},
      // An unknown exit word counts as none.
      {"{\"engine_exit\":\"crashed\",\"state\":\"running\",\"v\":1}", P::AppUnclean},
      {"{\"engine_exit\":1,\"state\":\"running\",\"v\":1}", P::AppUnclean},
      {"{\"engine_exit\":\"ZERO\",\"state\":\"clean\",\"v\":1}", std::nullopt},
      // Another format, a foreign or damaged file.
      {"{\"state\":\"running\",\"v\":2}", std::nullopt},
      {"{\"state\":\"running\",\"v\":1.0}", std::nullopt},
      {"{\"state\":\"running\",\"v\":\"1\"}", std::nullopt},
      {"{\"state\":\"running\",\"v\":true}", std::nullopt},
      {"{\"state\":\"running\"}", std::nullopt},
      {"{\"state\":\"stopped\",\"v\":1}", std::nullopt},
      {"{\"state\":1,\"v\":1}", std::nullopt},
      {"{\"engine_exit\":\"zero\",\"v\":1}", std::nullopt},
      {"[\"running\",1]", std::nullopt},
      {"{\"state\":\"running\",\"v\":1", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(verdict_of(c.text), c.verdict);
  }
}

class Marker : public ::testing::Test {
 protected:
  void SetUp() override { dir = core::test_temp_dir("shell-marker") / "data" / "com.quorvel.quorvel"; }
  std::string file() { return slurp(dir / FILE_NAME); }
  std::string expected(const char* state, const char* exit, uint64_t started) {
    std::string e = exit ? std::string("\"engine_exit\":\"") + exit + "\"," : "";
    return "{\"app\":\"0.21.1\"," + e + "\"started_at\":" + std::to_string(started) + ",\"state\":\"" + state +
           "\",\"v\":1}\n";
  }
  fs::path dir;
};

TEST_F(Marker, LifeOfOneSession) {
  // The same clock the marker reads: time() reads a coarser one, which
  // can still say the second before when the marker has seen the next.
  const uint64_t before = launchstate::now_unix_secs();
  ExitMarker m = ExitMarker::open(dir, "0.21.1");
  EXPECT_GE(m.started_at(), before);
  EXPECT_LE(m.started_at(), launchstate::now_unix_secs());
  EXPECT_EQ(m.target(), dir / "session-state.json");
  // First start ever: no verdict, nothing written by opening.
  EXPECT_EQ(m.read_previous_state(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir));
  const uint64_t t = m.started_at();

  m.mark_running();
  EXPECT_EQ(file(), expected("running", nullptr, t));
  EXPECT_EQ(m.read_previous_state(), PreviousExit::AppUnclean);
  m.record_engine_exit(ExitKind::Signal);
  EXPECT_EQ(file(), expected("running", "signal", t));
  EXPECT_EQ(m.engine_exit_generation(), 1u);
  EXPECT_TRUE(m.clear_engine_exit(1));
  EXPECT_EQ(file(), expected("running", nullptr, t));
  // Nothing left to clear.
  EXPECT_FALSE(m.clear_engine_exit(1));

  // An orderly end after an unrepaired death keeps the exit; the copy
  // shares the seal.
  m.record_engine_exit(ExitKind::Zero);
  ExitMarker copy = m;
  copy.mark_clean();
  EXPECT_EQ(file(), expected("clean", "zero", t));
  m.mark_clean();
  m.record_engine_exit(ExitKind::NonZero);
  m.mark_running();
  EXPECT_TRUE(m.clear_engine_exit(3));
  copy.mark_running();
  EXPECT_EQ(file(), expected("clean", "zero", t));
  EXPECT_EQ(ExitMarker::open(dir, "0.21.1").read_previous_state(), PreviousExit::EngineExited);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"session-state.json"});
}

TEST_F(Marker, ANewerExitIsNotClearedByAnOlderRestart) {
  ExitMarker m = ExitMarker::open(dir, "0.21.1");
  m.mark_running();
  m.record_engine_exit(ExitKind::NonZero);
  const uint64_t seen = m.engine_exit_generation();
  m.record_engine_exit(ExitKind::Signal);
  EXPECT_FALSE(m.clear_engine_exit(seen));
  EXPECT_EQ(file(), expected("running", "signal", m.started_at()));
}

TEST_F(Marker, AForeignFileIsReplacedByTheNextWrite) {
  fs::create_directories(dir);
  write(dir / FILE_NAME, "{\"state\":\"running\",\"v\":2,\"extra\":true}");
  ExitMarker m = ExitMarker::open(dir, "0.21.1-beta.2+7");
  EXPECT_EQ(m.read_previous_state(), std::nullopt);
  m.mark_running();
  EXPECT_EQ(file(), "{\"app\":\"0.21.1-beta.2+7\",\"started_at\":" + std::to_string(m.started_at()) +
                        ",\"state\":\"running\",\"v\":1}\n");
}

TEST_F(Marker, WithoutAFolderNothingIsReadOrWritten) {
  ExitMarker m = ExitMarker::open(std::nullopt, "0.21.1");
  EXPECT_EQ(m.target(), std::nullopt);
  EXPECT_EQ(m.read_previous_state(), std::nullopt);
  m.mark_running();
  m.record_engine_exit(ExitKind::Zero);
  EXPECT_TRUE(m.clear_engine_exit(1));
  m.mark_clean();
}

TEST_F(Marker, AFailedWriteLeavesTheFileAsItWas) {
  ExitMarker m = ExitMarker::open(dir, "0.21.1");
  m.mark_running();
  const std::string before = file();
  // The temporary file cannot be made: a folder stands in its place.
  fs::create_directories(dir / "session-state.json.tmp" / "x");
  m.record_engine_exit(ExitKind::Zero);
  EXPECT_EQ(file(), before);
  fs::remove_all(dir / "session-state.json.tmp");
  // The rename fails: the temporary file goes.
  fs::remove(dir / FILE_NAME);
  fs::create_directories(dir / FILE_NAME / "x");
  m.record_engine_exit(ExitKind::Zero);
  EXPECT_FALSE(fs::exists(dir / "session-state.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / FILE_NAME));
}

}  // namespace
}  // namespace quorvel::shell::exitmarker
