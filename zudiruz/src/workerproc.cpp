#include "workerproc.h"

#include "core/hashing.h"
#include "protocol.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace quorvel::zudiruz {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::variant<WorkerSpawnSpec, std::string> parse_spawn_spec(const Value& payload) {
  static const char* ARGV_MESSAGE = "payload.argv 必须是非空的字符串数组";
  if (!payload.is_object() || payload.size() == 0) return std::string(ARGV_MESSAGE);
  const Value* argv = payload.find("argv");
  if (!argv || !argv->is_array()) return std::string(ARGV_MESSAGE);
  WorkerSpawnSpec spec;
  for (const auto& item : argv->items())
    if (item.is_string()) spec.argv.push_back(item.text());
  if (spec.argv.empty()) return std::string(ARGV_MESSAGE);
  if (const Value* env = payload.find("env"); env && env->is_object()) {
    for (const auto& [name, val] : env->members()) {
      if (!val.is_string()) return "payload.env[" + name + "] 必须是字符串";
      spec.env[name] = val.text();
    }
  }
  if (const Value* v = payload.find("cwd"); v && v->is_string()) spec.cwd = v->text();
  if (const Value* v = payload.find("log_path"); v && v->is_string()) spec.log_path = v->text();
  if (const Value* v = payload.find("handshake_timeout_ms")) {
    if (auto n = v->as_u64(); n && *n > 0) spec.handshake_timeout_ms = *n;
  }
  if (const Value* v = payload.find("label"); v && v->is_string()) spec.label = v->text();
  return spec;
}

std::string spawn_spec_hash(const WorkerSpawnSpec& spec) {
  Value obj = Value::object();
  Value argv = Value::array();
  for (const auto& a : spec.argv) argv.push_back(Value::string(a));
  obj.set("argv", std::move(argv));
  obj.set("cwd", spec.cwd ? Value::string(*spec.cwd) : Value());
  Value env = Value::object();
  for (const auto& [k, v] : spec.env) env.set(k, Value::string(v));
  obj.set("env", std::move(env));
  std::string text;
  rawjson::write_compact(obj, text);
  return "sha256:" + core::sha256_hex(text);
}

namespace {

void stdin_writer(int fd, Receiver<std::string> lines, std::shared_ptr<std::atomic<bool>> written) {
  while (auto line = lines.recv()) {
    std::string_view data(*line);
    bool ok = true;
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    written->store(true);
    if (!ok) break;
  }
  ::close(fd);
}

// Trailing carriage returns and line feeds removed.
std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// False when the session no longer listens.
bool deliver_line(std::string_view raw, std::uint64_t generation, const EventSender& events) {
  WorkerEvent ev;
  ev.generation = generation;
  if (!rawjson::is_strict_utf8(raw)) {
    ev.kind = WorkerEvent::Kind::Unreadable;
    ev.text = std::string(strip_line_end(rawjson::decode_lossy(raw)));
    return events.send(std::move(ev));
  }
  std::string_view line = strip_line_end(raw);
  if (is_blank_line(line)) return true;
  rawjson::ParseResult parsed = rawjson::parse(line);
  if (parsed.value) {
    ev.kind = WorkerEvent::Kind::Reply;
    ev.value = std::move(*parsed.value);
  } else {
    ev.kind = WorkerEvent::Kind::Unreadable;
    ev.text = std::string(line);
  }
  return events.send(std::move(ev));
}

void stdout_reader(int fd, EventSender events, std::uint64_t generation) {
  char buf[8192];
  std::string pending;
  bool listening = true;
  while (listening) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!pending.empty()) listening = deliver_line(pending, generation, events);
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; listening && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      listening = deliver_line(std::string_view(pending).substr(start, nl + 1 - start), generation, events);
    }
    pending.erase(0, start);
  }
  ::close(fd);
  if (listening) {
    WorkerEvent end;
    end.kind = WorkerEvent::Kind::End;
    end.generation = generation;
    events.send(std::move(end));
  }
}

ExitDescription describe(std::optional<int> status, bool lingered) {
  ExitDescription d;
  d.lingered = lingered;
  if (status) {
    if (*status >= 0) d.code = *status;
    else if (*status < -1) d.signal = -*status;
  }
  return d;
}

}  // namespace

std::unique_ptr<WorkerProcess> spawn_worker(const WorkerSpawnSpec& spec, std::uint64_t generation,
                                            EventSender events, std::string& error) {
  core::SpawnOptions o;
  o.argv = spec.argv;
  core::Environment env = core::current_environment();
  for (const auto& [k, v] : spec.env) env[k] = v;
  o.env = std::move(env);
  if (spec.cwd) o.cwd = *spec.cwd;
  o.stdin_mode = core::Stdio::Pipe;
  o.stdout_mode = core::Stdio::Pipe;
  if (spec.log_path) {
    o.stderr_mode = core::Stdio::AppendFile;
    o.stderr_file = *spec.log_path;
  } else {
    o.stderr_mode = core::Stdio::Null;
  }
  o.new_process_group = true;
  o.die_with_parent = true;

  auto worker = std::make_unique<WorkerProcess>();
  int in_fd = -1, out_fd = -1;
  try {
    core::Process proc = core::Process::spawn(o);
    worker->pid_ = static_cast<std::uint32_t>(proc.pid());
    in_fd = ::fcntl(proc.stdin_fd(), F_DUPFD_CLOEXEC, 0);
    proc.close_stdin();
    out_fd = proc.release_stdout();
    worker->record_->process.emplace(std::move(proc));
  } catch (const std::system_error& e) {
    error = e.what();
    return nullptr;
  }
  worker->generation_ = generation;
  auto [line_tx, line_rx] = make_channel<std::string>();
  const std::string pid_text = std::to_string(worker->pid_);
  try {
    std::thread([fd = in_fd, rx = std::move(line_rx), written = worker->written_, name = "zudiruz-write-" + pid_text]() mutable {
      set_thread_name(name);
      stdin_writer(fd, std::move(rx), std::move(written));
    }).detach();
  } catch (const std::system_error& e) {
    error = e.what();
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    worker->record_->process.reset();  // left to end by itself: its pipes are closed
    return nullptr;
  }
  worker->lines_ = std::move(line_tx);
  try {
    std::thread([fd = out_fd, tx = std::move(events), generation, name = "zudiruz-read-" + pid_text]() mutable {
      set_thread_name(name);
      stdout_reader(fd, std::move(tx), generation);
    }).detach();
  } catch (const std::system_error& e) {
    error = e.what();
    if (out_fd >= 0) ::close(out_fd);
    worker->lines_.reset();
    worker->record_->process.reset();
    return nullptr;
  }
  return worker;
}

WorkerProcess::~WorkerProcess() {
  kill_and_reap_worker(*this);
  lines_.reset();
}

void send_line(WorkerProcess& worker, const std::string& line) {
  worker.written_->store(false);
  if (!worker.lines_) return;
  worker.lines_->send(line + "\n");
}

bool is_running(WorkerProcess& worker) {
  std::lock_guard<std::mutex> lock(worker.record_->mu);
  auto& proc = worker.record_->process;
  if (!proc) return false;
  return !proc->poll().has_value();
}

ExitDescription wait_exit_deadline(WorkerProcess& worker, std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> lock(worker.record_->mu);
  auto& proc = worker.record_->process;
  if (!proc) return {};
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (true) {
    if (auto status = proc->poll()) {
      // Members of its process group that outlived it go with it.
      proc->kill_tree();
      return describe(status, false);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  proc->kill_tree();
  return describe(proc->status(), true);
}

void kill_and_reap_worker(WorkerProcess& worker) {
  std::lock_guard<std::mutex> lock(worker.record_->mu);
  auto& proc = worker.record_->process;
  if (proc) proc->kill_tree();
}

Value exit_info(const ExitDescription& exit) {
  Value obj = Value::object();
  obj.set("code", exit.code ? Value::number(static_cast<std::int64_t>(*exit.code)) : Value());
  obj.set("lingered", Value::boolean(exit.lingered));
  obj.set("signal", exit.signal ? Value::number(static_cast<std::int64_t>(*exit.signal)) : Value());
  return obj;
}

std::string exit_status_text(const ExitDescription& exit) {
  if (exit.lingered) return "关掉了协议管道但没有退出，已被终止";
  if (exit.code) return "退出码 " + std::to_string(*exit.code);
  if (exit.signal) return "被信号 " + std::to_string(*exit.signal) + " 终止";
  return "退出状态未知";
}

}  // namespace quorvel::zudiruz
