// An autosave killed at each of its file steps: a child process makes the
// write and dies by SIGKILL at its n-th sync or rename (the calls below
// stand in for the C library's in this test program), and the files it
// leaves are checked: the slot and the session state each hold the old or
// the new content whole, and the state never names a body (by its revision
// or as the layout to reopen) that the slot does not hold.
#include "core/atomicio.h"
#include "quorvel/layout/autosave.h"
#include "quorvel/layout/forktest.h"
#include "quorvel/layout/layoutsession.h"
#include "quorvel/layout/layouttest.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> g_crash_at{0};  // 0: never
std::atomic<int> g_crash_steps{0};

void crash_point() {
  if (g_crash_at.load() > 0 && ++g_crash_steps == g_crash_at.load()) ::kill(::getpid(), SIGKILL);
}

template <class F>
F next_in_libc(const char* name) {
  static_assert(sizeof(F) == sizeof(void*));
  void* p = ::dlsym(RTLD_NEXT, name);
  F f;
  std::memcpy(&f, &p, sizeof f);
  return f;
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = next_in_libc<int (*)(int)>("fsync");
  crash_point();
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto next = next_in_libc<int (*)(const char*, const char*)>("rename");
  crash_point();
  return next(from, to);
}

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
namespace ls = quorvel::layoutsession;

using AutosaveCrash = LayoutRoutes;

Json doc_of(int tag) {
  Json objects = Json::array();
  for (int i = 0; i < 20; ++i)
    objects.push_back(Json{{"id", "t" + std::to_string(i)}, {"type", "text"}, {"text", "v" + std::to_string(tag)},
                           {"x", i * 1.5}, {"y", 2.0}, {"w", 4.0}, {"h", 1.0}});
  return Json{{"schema", 2}, {"page", {{"w", 183}, {"h", 247}}}, {"objects", objects}, {"updatedAt", 1000 + tag}};
}

std::optional<Json> parsed(const fs::path& p) {
  auto bytes = atomicio::try_read_file(p);
  if (!bytes) return std::nullopt;
  return core::parse_json(*bytes);  // a torn file fails the test here
}

// The revision the state records for a slot's owner, or "".
std::string revision_in(const std::optional<Json>& state, const std::string& slot) {
  const Json* revs = state ? core::json_member(*state, "owner_revisions") : nullptr;
  const Json* rev = revs ? core::json_member(*revs, slot.c_str()) : nullptr;
  return rev && rev->is_string() ? rev->get<std::string>() : "";
}

// The slot the no-project group reopens, or "".
std::string last_in(const std::optional<Json>& state) {
  const Json* group = state ? core::json_member(*state, "no_project") : nullptr;
  const Json* last = group ? core::json_member(*group, "last") : nullptr;
  return last ? core::json_str(*last, "doc_id") : "";
}

TEST_F(AutosaveCrash, EveryStepLeavesTheOldOrTheNewStateWhole) {
  struct Case {
    const char* what;
    bool saved_before;  // the slot holds an older body; else it is a pending pointer's first body
  } cases[] = {{"a slot saved again", true}, {"the first body of a pending layout", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int steps_seen = 0;
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE(kill_at);
      ASSERT_TRUE(core::wait_for_releases(30));  // the last round's replaced state files
      fs::remove_all(data_);
      const std::string id = "crash-doc";
      const fs::path slot = data_ / "layouts" / "_autosave" / (id + ".json");
      const std::string old_body = atomicio::dumps_json(doc_of(1), -1);
      const std::string new_body = atomicio::dumps_json(doc_of(2), -1);
      if (c.saved_before) {
        ASSERT_EQ(call("PUT", "/api/autosave/" + id, core::dump_json(doc_of(1))).status, 200);
        ls::set_last(ls::Key::none(), id, "Crash", true);
      } else {
        ls::set_last(ls::Key::none(), "other-doc", "Other", false);
        ASSERT_EQ(call("PUT", "/api/autosave/other-doc", core::dump_json(doc_of(0))).status, 200);
        ls::set_last(ls::Key::none(), id, "Crash", false);  // pending: no body yet
      }
      const auto state_before = parsed(ls::state_path());
      const auto backup_before = parsed(ls::backup_path());
      ASSERT_TRUE(state_before && backup_before);

      ASSERT_TRUE(quiet_for_fork()) << "another thread kept running before the fork";
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        g_crash_steps = 0;
        g_crash_at = kill_at;
        const auto r = call("PUT", "/api/autosave/" + id, core::dump_json(doc_of(2)));
        ::_exit(r.status == 200 && json_of(r)["metadata"] == "ok" ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool finished = WIFEXITED(status);
      if (finished) ASSERT_EQ(WEXITSTATUS(status), 0);
      else ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

      const auto body = atomicio::try_read_file(slot);
      if (c.saved_before) ASSERT_TRUE(body && (*body == old_body || *body == new_body));
      else ASSERT_TRUE(!body || *body == new_body);
      const bool body_new = body && *body == new_body;
      const auto state = parsed(ls::state_path());
      const auto backup = parsed(ls::backup_path());
      ASSERT_TRUE(state && backup);
      const std::string new_rev = atomicio::revision_of(new_body);
      for (const auto* s : {&state, &backup}) {
        const bool is_old = **s == (s == &state ? *state_before : *backup_before);
        // Whole: the old file, or the new one, which names the new body.
        EXPECT_TRUE(is_old || revision_in(*s, id) == new_rev);
        if (!is_old) {
          EXPECT_TRUE(body_new) << "the state names a body the slot does not hold";
          if (!c.saved_before) EXPECT_EQ(last_in(*s), id);  // the pending layout became the one to reopen
        }
      }
      if (finished) {
        EXPECT_TRUE(body_new);
        EXPECT_EQ(revision_in(state, id), new_rev);
        EXPECT_EQ(*state, *backup);
        steps_seen = kill_at - 1;
        break;
      }
      // The next save after the crash writes everything again.
      auto again = call("PUT", "/api/autosave/" + id, core::dump_json(doc_of(3)));
      ASSERT_EQ(again.status, 200) << again.body;
      EXPECT_EQ(json_of(again)["metadata"], "ok");
      EXPECT_EQ(revision_in(parsed(ls::state_path()), id), json_of(again)["revision"].get<std::string>());
      ASSERT_LT(kill_at, 40) << "the write never finished";
    }
    // The body's sync, rename and folder sync; the state's sync and rename
    // and the backup's rename: every one was a place to die.
    EXPECT_GE(steps_seen, 6);
  }
}

}  // namespace
}  // namespace quorvel::testing
