#include "core/childrecord.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "core/makefolders.h"
#include "core/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::core {

namespace {

Json identity_json(const ProcessIdentity& id) {
  return Json{{"pid", id.pid}, {"start_ticks", id.start_ticks}, {"boot_id", id.boot_id}};
}

std::optional<ProcessIdentity> identity_of(const Json& j) {
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer() || !j.contains("start_ticks") ||
      !j["start_ticks"].is_number_unsigned() || !j.contains("boot_id") || !j["boot_id"].is_string())
    return std::nullopt;
  ProcessIdentity id;
  id.pid = j["pid"].get<long>();
  id.start_ticks = j["start_ticks"].get<unsigned long long>();
  id.boot_id = j["boot_id"].get<std::string>();
  return id;
}

// Whether a member of the leader's group is one of the processes that the
// record names: it started no earlier than the leader, and a pid that the
// record lists still has the start time listed for it (else the pid was
// taken by another process, which is left alone).
bool recorded_member(const ProcessIdentity& m, const ProcessIdentity& leader, const Json& listed) {
  if (m.start_ticks < leader.start_ticks) return false;
  if (!listed.is_array()) return true;
  for (const auto& entry : listed) {
    auto id = identity_of(entry);
    if (id && id->pid == m.pid) return id->start_ticks == m.start_ticks && id->boot_id == leader.boot_id;
  }
  return true;
}

std::string current_boot_id() {
  auto me = process_identity(static_cast<long>(::getpid()));
  return me ? me->boot_id : std::string();
}

// Ends the group of a leader that is gone, member by member, until none of
// its recorded processes is left (a member that forks meanwhile adds one
// to the next round); whether there was one to end.
bool end_leaderless_group(const ProcessIdentity& leader, const Json& listed) {
  bool any = false;
  for (int round = 0; round < 200; ++round) {
    bool found = false;
    for (const auto& m : process_group_members(leader.pid))
      if (recorded_member(m, leader, listed)) {
        ::kill(static_cast<pid_t>(m.pid), SIGKILL);
        found = true;
      }
    if (!found) break;
    any = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return any;
}

}  // namespace

const Json& own_identity() {
  static const Json id = [] {
    auto me = process_identity(static_cast<long>(::getpid()));
    return me ? identity_json(*me) : Json(nullptr);
  }();
  return id;
}

bool recorded_process_gone(const Json& owner) {
  auto id = identity_of(owner);
  return !id || !identity_alive(*id);
}

ChildRecord::ChildRecord(const fs::path& folder, long pid) {
  if (folder.empty()) return;
  auto child = process_identity(pid);
  if (!child) return;
  const fs::path file = folder / (std::to_string(pid) + ".json");
  try {
    std::error_code ec;
    core::makefolders::make(folder, ec);
    // The group's members as it starts (a keeper's program among them), so
    // that they can be told from strangers once the leader is gone.
    Json members = Json::array();
    for (const auto& m : process_group_members(pid)) members.push_back(identity_json(m));
    atomicio::write_json(
        file, Json{{"child", identity_json(*child)}, {"members", members}, {"engine", own_identity()}}, 1);
    file_ = file;
  } catch (const std::exception&) {
    // Unrecorded, the child still dies with its own group; only a restart
    // after a keeper that died first would miss it.
  }
}

ChildRecord::~ChildRecord() {
  if (file_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);
}

std::vector<long> end_stale_children(const fs::path& folder) {
  std::vector<long> ended;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    const auto text = atomicio::try_read_file(it->path());
    const auto rec = text ? try_parse_json(*text) : std::nullopt;
    if (rec && rec->is_object() && !recorded_process_gone(rec->value("engine", Json(nullptr)))) continue;
    auto child = rec && rec->is_object() ? identity_of(rec->value("child", Json(nullptr))) : std::nullopt;
    if (child && identity_alive(*child)) {
      // The child led a group of its own: whatever it started goes too,
      // first what it holds as their subreaper (a keeper of a container),
      // whichever group or session they are in, so that none of them is
      // left to the system by the child's end. The child is stopped first,
      // so that it ends by the kill and not on its own as its children go.
      ::kill(static_cast<pid_t>(child->pid), SIGSTOP);
      end_descendants(static_cast<pid_t>(child->pid), std::chrono::seconds(5));
      ::kill(-static_cast<pid_t>(child->pid), SIGKILL);
      ::kill(static_cast<pid_t>(child->pid), SIGKILL);
      for (int i = 0; i < 200 && identity_alive(*child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ended.push_back(child->pid);
    } else if (child && child->boot_id == current_boot_id() && !process_identity(child->pid)) {
      // The leader (a keeper killed with its engine) is gone but its group
      // may live on. While a member lives its group id names no other
      // process, so a live process under the leader's pid means the group
      // is gone; otherwise the members that the record vouches for end.
      if (end_leaderless_group(*child, rec->value("members", Json(nullptr)))) ended.push_back(child->pid);
    }
    std::error_code e2;
    fs::remove(it->path(), e2);
  }
  return ended;
}

}  // namespace quorvel::core
