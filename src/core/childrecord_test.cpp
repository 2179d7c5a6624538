#include "core/childrecord.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/testtemp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace quorvel::core;
namespace atomicio = quorvel::atomicio;
using namespace std::chrono_literals;

namespace {

// An engine identity that names no live process.
Json childrecord_gone_engine() {
  auto me = process_identity(static_cast<long>(::getpid()));
  return Json{{"pid", static_cast<long>(::getpid())}, {"start_ticks", me->start_ticks + 12345}, {"boot_id", me->boot_id}};
}

bool childrecord_running(long pid) { return process_identity(pid).has_value(); }

bool childrecord_gone_soon(long pid) {
  for (int i = 0; i < 1000 && childrecord_running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !childrecord_running(pid);
}

}  // namespace

// A keeper killed together with its engine leaves its program and the
// program's child running in its group: the next engine ends the ones the
// record vouches for and leaves alone a process whose start time is not
// the recorded one, or that started before the keeper.
TEST(ChildRecord, AGroupWhoseKeeperDiedIsEndedMemberByMember) {
  enum class Tamper { None, MemberStart, LeaderStart };
  struct Case {
    const char* name;
    Tamper tamper;
    bool program_ends, grandchild_ends;
  };
  for (const Case& c : {Case{"as recorded", Tamper::None, true, true},
                        Case{"program's start differs", Tamper::MemberStart, false, true},
                        Case{"keeper started after all", Tamper::LeaderStart, false, false}}) {
    const auto folder = test_temp_dir("childrecord");
    SpawnOptions o;
    // The program waits on its standard input, not on its child.
    o.argv = {"/bin/sh", "-c", "sleep 300 & echo $$ $!; read line"};
    o.contain_descendants = true;
    o.stdin_mode = Stdio::Pipe;
    Process keeper = Process::spawn(o);
    LineReader lines(keeper.stdout_fd());
    std::string both;
    ASSERT_EQ(lines.read_line(both, 20s), LineReader::Status::Line) << c.name;
    const long program = std::stol(both.substr(0, both.find(' ')));
    const long grandchild = std::stol(both.substr(both.find(' ') + 1));
    const fs::path file = folder / (std::to_string(keeper.pid()) + ".json");
    {
      ChildRecord record(folder, keeper.pid());
      auto rec = try_parse_json(*atomicio::try_read_file(file));
      ASSERT_TRUE(rec) << c.name;
      // The program was there when the record was made.
      bool listed = false;
      for (auto& m : (*rec)["members"])
        if (m["pid"] == program) {
          listed = true;
          if (c.tamper == Tamper::MemberStart) m["start_ticks"] = m["start_ticks"].template get<unsigned long long>() + 1;
        }
      EXPECT_TRUE(listed) << c.name << ": " << rec->dump();
      if (c.tamper == Tamper::LeaderStart) (*rec)["child"]["start_ticks"] = 1ULL << 60;
      (*rec)["engine"] = childrecord_gone_engine();
      atomicio::write_json(file, *rec, 1);
      // The keeper dies, its engine is gone: the group lives on.
      ::kill(keeper.pid(), SIGKILL);
      ASSERT_TRUE(keeper.wait_for(20s)) << c.name;
      ASSERT_TRUE(childrecord_running(program) && childrecord_running(grandchild)) << c.name;
      const auto ended = end_stale_children(folder);
      EXPECT_EQ(ended.size(), c.program_ends || c.grandchild_ends ? 1u : 0u) << c.name;
      EXPECT_FALSE(fs::exists(file)) << c.name;
    }
    if (c.grandchild_ends) {
      EXPECT_TRUE(childrecord_gone_soon(grandchild)) << c.name;
    }
    if (c.program_ends) {
      EXPECT_TRUE(childrecord_gone_soon(program)) << c.name;
    }
    EXPECT_EQ(childrecord_running(program), !c.program_ends) << c.name;
    EXPECT_EQ(childrecord_running(grandchild), !c.grandchild_ends) << c.name;
    ::kill(-static_cast<pid_t>(keeper.pid()), SIGKILL);
    childrecord_gone_soon(program);
    childrecord_gone_soon(grandchild);
  }
}

// A record whose engine lives is left as it is; one whose keeper's pid now
// names another process ends nothing.
TEST(ChildRecord, ALiveEngineOrAReusedPidEndsNothing) {
  const auto folder = test_temp_dir("childrecord");
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 300"};
  o.stdin_mode = Stdio::Null;
  Process other = Process::spawn(o);
  {
    ChildRecord live(folder, other.pid());
    EXPECT_TRUE(end_stale_children(folder).empty());
    EXPECT_TRUE(fs::exists(folder / (std::to_string(other.pid()) + ".json")));
  }
  auto id = process_identity(other.pid());
  ASSERT_TRUE(id);
  // A record of an earlier process under the same pid.
  const fs::path file = folder / (std::to_string(other.pid()) + ".json");
  atomicio::write_json(file,
                       Json{{"child", {{"pid", id->pid}, {"start_ticks", id->start_ticks - 1}, {"boot_id", id->boot_id}}},
                            {"members", Json::array()},
                            {"engine", childrecord_gone_engine()}},
                       1);
  EXPECT_TRUE(end_stale_children(folder).empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(other.poll());
  other.kill_tree();
  other.wait_for(20s);
}

// A keeper that still runs when its engine is found gone holds a
// container: the next engine ends all of it, also what left the keeper's
// group (a child in a session of its own, an orphan of the program's).
TEST(ChildRecord, ALiveKeeperOfAGoneEngineGoesWithEverythingItHolds) {
  const auto folder = test_temp_dir("childrecord");
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "setsid sleep 300 & echo $!; sh -c 'sleep 301 & echo $!'; read line"};
  o.contain_descendants = true;
  o.stdin_mode = Stdio::Pipe;
  Process keeper = Process::spawn(o);
  LineReader lines(keeper.stdout_fd());
  std::string a, b;
  ASSERT_EQ(lines.read_line(a, 20s), LineReader::Status::Line);
  ASSERT_EQ(lines.read_line(b, 20s), LineReader::Status::Line);
  const long session_child = std::stol(a), orphan = std::stol(b);
  const fs::path file = folder / (std::to_string(keeper.pid()) + ".json");
  ChildRecord record(folder, keeper.pid());
  auto rec = try_parse_json(*atomicio::try_read_file(file));
  ASSERT_TRUE(rec);
  (*rec)["engine"] = childrecord_gone_engine();
  atomicio::write_json(file, *rec, 1);
  EXPECT_EQ(end_stale_children(folder), std::vector<long>{static_cast<long>(keeper.pid())});
  EXPECT_TRUE(keeper.wait_for(20s));
  EXPECT_TRUE(childrecord_gone_soon(session_child));
  EXPECT_TRUE(childrecord_gone_soon(orphan));
}
