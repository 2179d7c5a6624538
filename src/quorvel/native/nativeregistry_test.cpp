// The native session registry's routes, reservations, tickets, project
// epochs and cancels, with sessions over socket pairs whose runner side the
// test holds; and the remembered permissions.
#include "quorvel/native/nativeregistry.h"

#include "core/json.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/native/nativeperm.h"
#include "quorvel/native/testrunerror.h"
#include "quorvel/workers/pool/envlease.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace nr = quorvel::nativeregistry;
namespace ns = quorvel::nativesession;
using quorvel::core::Json;
using quorvel::testing::run_error_of;

namespace {

class Owner : public ns::ProcessOwner {
 public:
  bool confirmed() const override { return done_; }
  bool finished() const override { return done_; }
  ns::CancelResult cancel() override {
    cancels_++;
    done_ = true;
    return {true, 0, "process_group"};
  }
  bool terminate_sync() override {
    stops_++;
    return true;
  }
  // Atomic because the registry calls the stoppers on threads of their own while the test reads
  // the counts.
  std::atomic<bool> done_{false};
  std::atomic<int> cancels_{0}, stops_{0};
};

// Gives each test a registry of its own instead of the process-wide one, so closing states, epochs
// and routes do not carry over.
class Registry : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Interpreter leases are kept outside the registry, so a new registry alone would not clear
    // them.
    quorvel::envlease::reset_for_tests();
    reg_ = std::make_unique<nr::NativeSessionRegistry>();
    project_ = (root_ / "proj").string();
    std::filesystem::create_directories(project_);
  }
  void TearDown() override {
    // Every reader has finished before the registry it reports to goes.
    for (const auto& s : reg_->list()) {
      // The callback holds a plain pointer to the registry and is taken off before the close below
      // can cause a last event.
      s->set_on_change(nullptr);
      if (auto t = s->transport()) {
        t->close();
        t->join_reader(5);
      }
    }
    // The runner ends are closed after the readers have been joined, so no session sees an end of
    // stream from here.
    for (int fd : fds_) ::close(fd);
    reg_.reset();
    TempFolders::TearDown();
  }
  // A live session of the project with one figure per stem, adopted.
  ns::SessionPtr live(const std::string& id, const std::vector<std::string>& stems, const std::string& script = "fig.py",
                      std::shared_ptr<Owner> owner = nullptr, std::optional<long long> order = std::nullopt) {
    // There is no launch id in the metadata, and the empty interpreter keeps environment leases
    // out of these tests.
    Json d{{"native_id", id},
           {"out_dir", (root_ / id).string()},
           {"metadata", {{"project_root", project_}, {"interpreter", ""}, {"target_display", script}}}};
    auto s = ns::NativeSession::create("native-" + id, d);
    // sv[0] becomes the session's transport and sv[1] plays the runner. The latter stays open in
    // fds_ until TearDown, because closing it would look like the runner going away and end the
    // session.
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fds_.push_back(sv[1]);
    s->make_transport(sv[0])->start();
    s->enter(ns::STARTING_PYTHON);
    Json descriptors = Json::array();
    // These are the two fields that bind_assets combines with the project root into a route key.
    for (const auto& stem : stems) descriptors.push_back(Json{{"script", script}, {"stem", stem}});
    s->last_build_descriptors = descriptors;
    // Only a session with an owner gets a spec and a launch order. cancel_project needs the spec's
    // target to match a script; without an owner the session stands for a terminal run.
    if (owner) {
      s->set_owner(owner);
      s->spec.emplace(quorvel::execsetup::ExecutionSetup(quorvel::execsetup::desktop_native_spec(
          (std::filesystem::path(project_) / script).string(),
          [&] {
            quorvel::execsetup::NativeArgs a;
            a.interpreter = "/usr/bin/python3";
            a.cwd = project_;
            a.project_root = project_;
            return a;
          }())));
      s->set_launch_order(order);
    }
    // Adopted last, when owner, spec and descriptors are complete.
    reg_->adopt(s);
    return s;
  }
  std::unique_ptr<nr::NativeSessionRegistry> reg_;
  std::string project_;
  std::vector<int> fds_;
};

TEST_F(Registry, BindingIsAllOrNothingAndAnEndedSessionLetsGo) {
  auto first = live("a", {"fig"});
  EXPECT_TRUE(reg_->bind_assets(first).empty());
  EXPECT_EQ(reg_->route_for(project_, "fig.py", "fig"), first);
  auto second = live("b", {"other", "fig"});
  // "fig" belongs to the living first session, so the whole request is turned down, including
  // "other", which was free.
  EXPECT_EQ(reg_->bind_assets(second), std::vector<std::string>{"fig"});
  EXPECT_EQ(reg_->route_for(project_, "fig.py", "other"), nullptr);  // nothing of it was bound
  // The route belongs to the first session: excluding the second leaves a conflict, excluding the
  // first leaves none.
  EXPECT_TRUE(reg_->script_route_conflict(project_, "fig.py", second->session_id));
  EXPECT_FALSE(reg_->script_route_conflict(project_, "fig.py", first->session_id));
  // Its end erases the route through handle_change, after which the same request of the second
  // session goes through.
  first->shutdown();
  EXPECT_EQ(reg_->route_for(project_, "fig.py", "fig"), nullptr);
  EXPECT_TRUE(reg_->bind_assets(second).empty());
  EXPECT_EQ(reg_->route_for(project_, "fig.py", "fig"), second);
  // A script path that climbs out of its folder is not canonical, and the call throws instead of
  // answering false.
  EXPECT_ANY_THROW(reg_->script_route_conflict(project_, "../fig.py"));
}

TEST_F(Registry, ARouteOfAnEndedSessionIsNoneBeforeItIsDropped) {
  auto s = live("a", {"fig"});
  reg_->bind_assets(s);
  s->transport()->close();  // the session ends on its reader thread
  s->wait_for_state({ns::ENDED}, 3);
  // Holds whether or not the reader thread has already erased the route, because route_for also
  // asks the session if it is alive.
  EXPECT_EQ(reg_->route_for(project_, "fig.py", "fig"), nullptr);
}

TEST_F(Registry, ALaunchIdIsReservedOnceAndUntilItsOwnerFinished) {
  auto owner = std::make_shared<Owner>();
  auto s = live("x", {}, "fig.py", owner);
  // The launch id is the metadata's; this session has none, so reserve the
  // id of a session with an unfinished owner through a second one.
  reg_->reserve("L1", project_);
  // The first reservation still holds the id. After unreserve neither the set nor a session has
  // "L1", so it can be taken again.
  EXPECT_EQ(run_error_of([&] { reg_->reserve("L1", project_); }), "native_session_conflict");
  reg_->unreserve("L1");
  EXPECT_EQ(run_error_of([&] { reg_->reserve("L1", project_); }), "ok");
  (void)s;
}

TEST_F(Registry, AClosedProjectRefusesStartsPlannedBeforeItsClose) {
  // A new registry starts at epoch 0, and the close below raises it to 1.
  const long long epoch = reg_->project_epoch(project_);
  reg_->close_project(project_);
  // No epoch is given, so this refusal comes from the project being closed.
  EXPECT_EQ(run_error_of([&] { reg_->begin_start("L", project_); }), "native_registry_closing");
  reg_->reopen_project(project_);
  // The project is open again, but the plan carries epoch 0 against the current 1. The next start
  // reads the epoch afresh and passes.
  EXPECT_EQ(run_error_of([&] { reg_->begin_start("L", project_, "fig.py", epoch); }), "native_registry_closing");
  EXPECT_EQ(run_error_of([&] { reg_->begin_start("L", project_, "fig.py", reg_->project_epoch(project_)); }), "ok");
  // The project is open and no epoch is given; the cancel check alone causes the refusal.
  EXPECT_EQ(run_error_of([&] { reg_->reserve("M", project_, std::nullopt, [] { return true; }); }),
            "native_registry_closing");
}

TEST_F(Registry, ACancelWithAnOrderBoundEndsOnlyOlderOwnedRunsOfTheScript) {
  auto o3 = std::make_shared<Owner>(), o6 = std::make_shared<Owner>(), o9 = std::make_shared<Owner>();
  live("r3", {}, "fig.py", o3, 3);
  live("r6", {}, "fig.py", o6, 6);
  live("r9", {}, "fig.py", o9, 9);
  auto other = std::make_shared<Owner>();
  live("ro", {}, "other.py", other, 1);
  auto terminal = live("t", {"fig"});
  // With bound 7 the orders 3 and 6 qualify and 9 does not. The run of other.py has order 1, which
  // is below the bound, but its script differs. That leaves two.
  EXPECT_EQ(reg_->cancel_project(project_, std::string("fig.py"), 7), 2);
  EXPECT_EQ(o3->cancels_, 1);
  EXPECT_EQ(o6->cancels_, 1);
  EXPECT_EQ(o9->cancels_, 0);
  EXPECT_EQ(other->cancels_, 0);
  // It has no owner, so the cancel does not touch it although it is in the same project.
  EXPECT_TRUE(terminal->alive());
}

TEST_F(Registry, TheEndOfAnEarlierTicketLeavesALaterOneAndShutdownRefusesEveryStart) {
  auto first = reg_->begin_start("L", project_);
  // Takes over the entry of "L", so ending the first ticket must not remove this one.
  auto second = reg_->begin_start("L", project_);
  reg_->end_start(first);
  // A timeout of 0 only reads the flag, which end_start sets for the displaced ticket too.
  EXPECT_TRUE(first->wait_done(0));
  auto owner = std::make_shared<Owner>();
  reg_->attach_owner(second, owner);
  // Ends the start while shutdown_all is waiting for it, so the shutdown returns after about 100
  // milliseconds instead of using up its 30 second limit.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reg_->end_start(second);
  });
  reg_->shutdown_all();
  ender.join();
  EXPECT_EQ(owner->stops_, 1);  // the later ticket was still registered
  // No project is named: the closing state of the registry is tested before anything about a
  // project.
  EXPECT_EQ(run_error_of([&] { reg_->reserve("N"); }), "native_registry_closing");
  EXPECT_EQ(run_error_of([&] { reg_->begin_start("N"); }), "native_registry_closing");
  EXPECT_EQ(run_error_of([&] { reg_->check_start(second); }), "native_registry_closing");
  EXPECT_EQ(run_error_of([&] { reg_->attach_owner(second, owner); }), "native_registry_closing");
  // A session created but never registered, to show that adopt refuses it as well.
  Json d{{"native_id", "z"}, {"out_dir", (root_ / "z").string()}, {"metadata", Json::object()}};
  auto s = ns::NativeSession::create("native-z", d);
  EXPECT_EQ(run_error_of([&] { reg_->adopt(s); }), "native_registry_closing");
}

TEST_F(Registry, AListThroughALinkGivesTheRealProjectsSessions) {
  auto s = live("a", {});
  const auto link = root_ / "link";
  std::filesystem::create_directory_symlink(project_, link);
  // The link and the stored project root both resolve to the same folder before they are compared.
  auto got = reg_->list(link.string());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], s);
  // A folder that does not exist raises no error; it just matches no session.
  EXPECT_TRUE(reg_->list((root_ / "elsewhere").string()).empty());
  EXPECT_EQ(run_error_of([&] { reg_->get("native-none"); }), "native_session_unknown");
}

// ---------------------------------------------------------- permissions

TEST_F(Registry, PermissionsAreRememberedListedAndForgotten) {
  namespace np = quorvel::nativeperm;
  EXPECT_FALSE(np::is_remembered(project_, "k1"));
  np::remember(project_, "k1", "/usr/bin/python3");
  np::remember(project_, "k2", "/opt/py");
  EXPECT_TRUE(np::is_remembered(project_, "k1"));
  // An entry of another schema is listed but counts for nothing.
  Json settings = quorvel::config::project_settings(project_);
  // The entries are edited as raw settings, since remember would write only entries of the current
  // schema.
  Json entries = settings[np::SETTING];
  entries["k0"] = Json{{"schema", 0}, {"interpreter", "/old"}, {"granted_at", 1}};
  entries["junk"] = "x";
  quorvel::config::set_project_settings(project_, Json{{np::SETTING, entries}});
  Json listing = np::listing(project_);
  // Four entries are stored, but "junk" is a plain string and is not listed, which leaves k0, k1
  // and k2.
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0]["permission_key"], "k0");
  EXPECT_FALSE(listing[0]["current_schema"].get<bool>());
  EXPECT_TRUE(listing[1]["current_schema"].get<bool>());
  EXPECT_FALSE(np::is_remembered(project_, "k0"));
  EXPECT_EQ(np::forget(project_, "k1"), 1);
  EXPECT_EQ(np::forget(project_, "k1"), 0);
  // k1 is already gone, so this removes k0, k2 and junk. Forgetting without a key also counts what
  // the listing leaves out.
  EXPECT_EQ(np::forget(project_), 3);
  EXPECT_FALSE(np::is_remembered(project_, "k2"));
  // The setting itself disappears; no empty object is left behind.
  EXPECT_FALSE(quorvel::config::project_settings(project_).contains(np::SETTING));
}

}  // namespace
