// The one registry of native sessions of the engine: every session, the
// live routes that say which session renders which figure, the tickets of
// desktop-owned starts under way, and the closing state of the engine and
// of each project. Native sessions are kept apart from the worker pool:
// evicting one would end a user's script, re-opening one would run the
// user's command twice. The registry lock is never held while a session
// operation, a stopper or `on_change` runs.
#pragma once

#include "core/json.h"
#include "quorvel/native/nativesession.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quorvel::nativeregistry {

using core::Json;
using nativesession::ProcessOwner;
using nativesession::SessionPtr;

inline constexpr double ATTACH_TIMEOUT = 15.0;
inline constexpr double STOPPER_JOIN = 60.0;
inline constexpr double START_WAIT = 30.0;

using CancelCheck = std::function<bool()>;

// One desktop-owned start under way.
struct StartTicket {
  std::string launch_id;
  std::string project_root;
  std::string script;
  std::optional<long long> order;
  CancelCheck cancel_check;
  std::shared_ptr<ProcessOwner> owner;
  bool cancelled = false;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
  void set_done();
  bool wait_done(double timeout_s);
};
using TicketPtr = std::shared_ptr<StartTicket>;

using RouteKey = std::tuple<std::string, std::string, std::string>;

class NativeSessionRegistry {
 public:
  using OnChange = std::function<void(const SessionPtr&, const Json& event)>;

  // A terminal-owned run from its live credential record (token included).
  SessionPtr attach(const Json& record);
  void adopt(const SessionPtr& session);
  void reserve(const std::string& launch_id, const std::string& project_root = "",
               std::optional<long long> epoch = std::nullopt, CancelCheck cancel = nullptr);
  void unreserve(const std::string& launch_id);
  TicketPtr begin_start(const std::string& launch_id, const std::string& project_root = "",
                        const std::string& script = "", std::optional<long long> epoch = std::nullopt,
                        std::optional<long long> order = std::nullopt, CancelCheck cancel = nullptr);
  void check_start(const TicketPtr& ticket);
  void attach_owner(const TicketPtr& ticket, std::shared_ptr<ProcessOwner> owner);
  void end_start(const TicketPtr& ticket);
  long long project_epoch(const std::string& project_root);
  void mark_project_closed(const std::string& project_root);
  void reopen_project(const std::string& project_root);
  int close_project(const std::string& project_root);
  SessionPtr get(const std::string& session_id);
  std::vector<SessionPtr> list(const std::optional<std::string>& project_root = std::nullopt);
  RouteKey route_key(const std::string& project_root, const std::string& script, const std::string& stem);
  std::vector<std::string> bind_assets(const SessionPtr& session);
  SessionPtr route_for(const std::string& project_root, const std::string& script, const std::string& stem);
  bool script_route_conflict(const std::string& project_root, const std::string& script,
                             const std::string& exclude_session = "");
  int cancel_project(const std::string& project_root, const std::optional<std::string>& script = std::nullopt,
                     std::optional<long long> order_bound = std::nullopt);
  int shutdown_all();
  // Leaves the closing state and forgets closed projects and epochs.
  void reopen();
  void set_on_change(OnChange cb);
  // Forgets everything (tests only).
  void reset_for_tests();

 private:
  void refuse_locked(const std::string& root, std::optional<long long> epoch, const CancelCheck& cancel);
  void register_session(const SessionPtr& s);
  void handle_change(const SessionPtr& s, const Json& event);
  static bool owner_unfinished(const SessionPtr& s);

  std::recursive_mutex mu_;
  std::map<std::string, SessionPtr> sessions_;
  std::map<RouteKey, std::string> routes_;
  std::set<std::string> reserved_;
  std::set<std::string> closed_projects_;
  std::map<std::string, long long> epochs_;
  std::map<std::string, TicketPtr> tickets_;
  bool closing_ = false;
  OnChange on_change_;
};

// The process-wide registry.
NativeSessionRegistry& registry();

// The real path of a folder (the text as given when it cannot be found).
std::string real_root(const std::string& root);

}  // namespace quorvel::nativeregistry
