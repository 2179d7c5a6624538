/*
 * Reads requests from standard input on the calling thread and passes responses through a channel
 * to a single writer thread, so that lines from different sessions cannot mix on standard output.
 * The loop ends at end of input, on an unreadable line, once the writer is gone or when shutdown
 * is requested. Shutdown then has a fixed order: close the sessions, drop the senders, start the
 * watchdog, join the writer.
 */
#include "runloop.h"

#include "dispatch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace quorvel::zudiruz {

namespace {

const char* USAGE =
    "quorvel-zudiruz —— Quorvel 渲染 worker 的 supervisor\n"
    "\n"
    "用法: quorvel-zudiruz [选项]\n"
    "  --version             打印版本\n"
    "  --protocol-version    打印 supervisor 协议版本\n"
    "  -h, --help            打印这段\n"
    "\n"
    "不带选项时从 stdin 读 JSON 行协议（一行一条请求），响应写 stdout。\n";

// A write may accept only part of the data: of 10 bytes with 4 written, the loop goes on with the
// last 6. An interrupted call is repeated, and other errors give false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void stdout_writer_thread(Receiver<SupervisorResponse> responses) {
  set_thread_name("zudiruz-stdout");
  std::string buffer;
  buffer.reserve(8192);
  while (auto response = responses.recv()) {
    buffer = write_response_line(*response);
    buffer += '\n';
    if (!write_all(STDOUT_FILENO, buffer)) return;  // the receiver goes with the thread
  }
}

// _Exit skips destructors and exit handlers, so a thread that is still blocked cannot delay the
// end.
void exit_watchdog_thread() {
  set_thread_name("zudiruz-exit-watchdog");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::_Exit(0);
}

// Reads standard input line by line; false at end of input, a read error
// or a line that is not valid UTF-8.
class StdinLines {
 public:
  bool next(std::string& line) {
    while (true) {
      // The search resumes where the last one stopped, so a long line arriving in many reads is
      // not scanned again from its start.
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return rawjson::is_strict_utf8(line);
      }
      scanned_ = buf_.size();
      // A last line without a newline is still handed out: "a\nb" gives "a", then "b", then false.
      if (eof_) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        scanned_ = 0;
        return rawjson::is_strict_utf8(line);
      }
      char tmp[65536];
      ssize_t n = ::read(STDIN_FILENO, tmp, sizeof tmp);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) eof_ = true;
      else buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

void run_supervisor() {
  auto [tx, rx] = make_channel<SupervisorResponse>();
  std::thread writer;
  try {
    writer = std::thread(stdout_writer_thread, std::move(rx));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "起 stdout 写线程失败: %s\n", e.what());
    std::exit(1);
  }
  {
    // The scope destroys the supervisor, and with it a copy of the sender, before the writer is
    // joined.
    Supervisor sup;
    sup.response_sender = tx;
    StdinLines input;
    std::string line;
    while (input.next(line)) {
      if (is_blank_line(line)) continue;
      auto parsed = parse_request(line);
      bool handed = true;
      if (auto* failure = std::get_if<ParseFailure>(&parsed)) {
        handed = tx.send(SupervisorResponse::failure(failure->echo_id, std::move(failure->error)));
      } else {
        const SupervisorRequest& request = std::get<SupervisorRequest>(parsed);
        std::optional<SupervisorResponse> response = handle_request(sup, request);
        evict_idle_sessions(sup, std::nullopt);
        // An empty result means there is nothing to send now; queued work is answered later
        // through the session's own sender.
        if (response) handed = tx.send(std::move(*response));
      }
      // With the writer gone no answer could be delivered, so reading on would be pointless.
      if (!handed || sup.shutting_down) break;
    }
    ::close(STDIN_FILENO);
    close_all_sessions(sup);
  }
  // The writer drains what is queued and stops when no sender is left, so this one must go before
  // the join.
  tx.reset();
  try {
    // Bounds the join below: if the writer hangs on a full pipe, the process still ends after 5
    // seconds.
    std::thread(exit_watchdog_thread).detach();
  } catch (const std::system_error&) {
  }
  writer.join();
}

// Only the first argument is looked at. An unknown one gives exit code 2, and none starts the
// protocol.
int zudiruz_main(int argc, char** argv) {
  if (argc >= 2) {
    std::string arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs("\n", stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", ZUDIRUZ_VERSION);
      return 0;
    }
    if (arg == "--protocol-version") {
      std::printf("%llu\n", static_cast<unsigned long long>(SUPERVISOR_PROTOCOL_VERSION));
      return 0;
    }
    std::fprintf(stderr, "未知参数: %s\n%s\n", arg.c_str(), USAGE);
    return 2;
  }
  // A worker that has gone away must show up as a failed write, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  run_supervisor();
  return 0;
}

}  // namespace quorvel::zudiruz
