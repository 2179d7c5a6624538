/*
 * Keeps four in-memory maps and uses them to let installs, native sessions and adoptions refuse
 * one another by throwing EnvironmentBusy. A check and the entry it permits are made under one
 * hold of the mutex, so no competing holder can slip in between. Installs and adoptions are scope
 * objects whose destructors take their entries out again, while native and retain leases need a
 * matching release call. Retain leases are recorded and listed, but no refusal here depends on
 * them.
 */
#include "quorvel/workers/pool/envlease.h"

#include "quorvel/base/config.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace quorvel::envlease {

namespace fs = std::filesystem;

namespace {

// Guards the four maps below. env_key_of touches none of them, so callers compute the key before
// locking and path work does not hold up other threads.
std::mutex mu;
// One install can own several entries: Mutating("managed:a", "/envs/a/bin/python") stores both
// keys with the owner "managed:a".
std::map<std::string, std::string> installs;               // key -> owner
std::map<std::string, std::set<std::string>> natives;      // key -> session ids
// A count and not a flag, because several adoptions may look at one environment at the same time.
std::map<std::string, int> inspections;                    // key -> count
std::map<std::string, std::set<std::string>> retains;      // key -> owners

std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

std::vector<std::string> EnvironmentBusy::native_sessions() const {
  std::vector<std::string> out;
  const auto& p = params();
  if (p.is_object() && p.contains("native_sessions") && p["native_sessions"].is_array())
    for (const auto& s : p["native_sessions"])
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// fs::absolute may throw, for instance when the current directory cannot be read; the text is then
// normalised as given, so the caller still gets a key. An empty interpreter gives an empty key.
std::string env_key_of(const std::string& interpreter) {
  if (interpreter.empty()) return "";
  try {
    return config::normal_path(fs::absolute(interpreter).string());
  } catch (...) {
    return config::normal_path(interpreter);
  }
}

void acquire_native(const std::string& interpreter, const std::string& session_id) {
  std::string key = env_key_of(interpreter);
  std::lock_guard<std::mutex> lk(mu);
  // Only an install refuses a native session; an adoption in progress does not.
  if (installs.count(key)) throw EnvironmentBusy("这个 Python 环境正在安装依赖，请稍候再试。");
  natives[key].insert(session_id);
}

void release_native(const std::string& interpreter, const std::string& session_id) {
  std::string key = env_key_of(interpreter);
  std::lock_guard<std::mutex> lk(mu);
  auto it = natives.find(key);
  if (it == natives.end()) return;
  it->second.erase(session_id);
  // Mutating and state_of test whether the key is present, so a set left behind empty would keep
  // the environment blocked.
  if (it->second.empty()) natives.erase(it);
}

// Every check comes before the first write. A constructor that throws gets no destructor call, so
// an entry written before a refusal would stay in the table for good.
Mutating::Mutating(const std::string& key, const std::optional<std::string>& interpreter) : owner_(key) {
  std::vector<std::string> keys;
  if (!key.empty()) keys.push_back(key);
  if (interpreter) {
    std::string k = env_key_of(*interpreter);
    if (!k.empty() && k != key) keys.push_back(k);
  }
  std::lock_guard<std::mutex> lk(mu);
  for (const auto& k : keys)
    if (installs.count(k)) throw EnvironmentBusy("这个环境上已经有一个安装在进行中: " + k);
  for (const auto& k : keys)
    if (inspections.count(k)) throw EnvironmentBusy("这个环境正在被检查或采用，请稍候再试。");
  for (const auto& k : keys) {
    auto it = natives.find(k);
    if (it != natives.end()) {
      core::Json extra = core::Json::object();
      extra["native_sessions"] = sorted(it->second);
      throw EnvironmentBusy("这个 Python 环境正在被 Quorvel Run 使用。请先结束正在运行的脚本，再安装依赖。", CODE_NATIVE,
                            extra);
    }
  }
  for (const auto& k : keys) installs[k] = owner_;
}

Mutating::~Mutating() {
  std::lock_guard<std::mutex> lk(mu);
  // Sweeps by owner and not by the constructor's keys, which also removes the entries that
  // note_mutating_python added while the install ran.
  for (auto it = installs.begin(); it != installs.end();) {
    if (it->second == owner_) it = installs.erase(it);
    else ++it;
  }
}

// Lets a running install claim an interpreter it learns of later. The new entry takes the owner
// stored under the key, so it ends with that install; when the key has no install, nothing is
// recorded.
void note_mutating_python(const std::string& key, const std::string& interpreter) {
  std::string k = env_key_of(interpreter);
  if (k.empty()) return;
  std::lock_guard<std::mutex> lk(mu);
  auto it = installs.find(key);
  if (it == installs.end()) return;
  std::string owner = it->second;
  installs[k] = owner;
}

Inspecting::Inspecting(const std::string& interpreter) : key_(env_key_of(interpreter)) {
  std::lock_guard<std::mutex> lk(mu);
  // A refusal here leaves the count untouched, and the destructor does not run for it, so the
  // count stays balanced.
  if (installs.count(key_)) throw EnvironmentBusy("这个环境正在安装依赖，请等它结束再采用。");
  inspections[key_] += 1;
}

Inspecting::~Inspecting() {
  std::lock_guard<std::mutex> lk(mu);
  auto it = inspections.find(key_);
  if (it == inspections.end()) return;
  // With two adoptions the count goes 2, 1, 0 and the entry leaves at 0. Its mere presence refuses
  // installs, so it must not stay at zero.
  if (--it->second <= 0) inspections.erase(it);
}

// The lock is held until the action returns, so no install can register halfway through it. An
// exception from the action reaches the caller after the lock is released.
void unless_mutating(const std::function<void()>& action) {
  std::lock_guard<std::mutex> lk(mu);
  if (!installs.empty()) throw EnvironmentBusy("有安装正在进行中，暂时不能改渲染解释器: " + installs.begin()->first);
  action();
}

void acquire_retain(const std::string& interpreter, const std::string& owner) {
  std::string key = env_key_of(interpreter);
  std::lock_guard<std::mutex> lk(mu);
  retains[key].insert(owner);
}

void release_retain(const std::string& interpreter, const std::string& owner) {
  std::string key = env_key_of(interpreter);
  std::lock_guard<std::mutex> lk(mu);
  auto it = retains.find(key);
  if (it == retains.end()) return;
  it->second.erase(owner);
  if (it->second.empty()) retains.erase(it);
}

std::vector<std::string> retained_on(const std::string& interpreter) {
  std::string key = env_key_of(interpreter);
  std::lock_guard<std::mutex> lk(mu);
  auto it = retains.find(key);
  return it == retains.end() ? std::vector<std::string>{} : sorted(it->second);
}

std::vector<std::string> native_sessions_on(const std::string& interpreter) {
  std::string key = env_key_of(interpreter);
  std::lock_guard<std::mutex> lk(mu);
  auto it = natives.find(key);
  return it == natives.end() ? std::vector<std::string>{} : sorted(it->second);
}

bool is_mutating(const std::string& interpreter) {
  if (interpreter.empty()) return false;
  return is_mutating_key(env_key_of(interpreter));
}

bool is_mutating_key(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu);
  return installs.count(key) > 0;
}

// The first match wins: an install hides native sessions, and those hide the worker count.
// Adoptions are not reported, so an environment that is only being adopted reads as idle.
std::string state_of(const std::string& interpreter, int safe_worker_count) {
  std::string key = env_key_of(interpreter);
  std::lock_guard<std::mutex> lk(mu);
  if (installs.count(key)) return "mutating";
  if (natives.count(key)) return "native_sessions";
  if (safe_worker_count > 0) return "safe_workers";
  return "idle";
}

void reset_for_tests() {
  std::lock_guard<std::mutex> lk(mu);
  installs.clear();
  natives.clear();
  inspections.clear();
  retains.clear();
}

}  // namespace quorvel::envlease
