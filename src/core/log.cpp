/*
 * Filters, renders and stamps each log message, then passes the finished record to the installed
 * handlers, or writes it to standard error when there are none. Both entry points hold one mutex
 * from the level check to the last handler call. That mutex also guards the handler list and the
 * level, so handlers see one call at a time and keep no lock of their own. It is not recursive: a
 * handler or formatter must not log, or change handlers or level, while it is being called.
 */
#include "core/log.h"

#include "core/error.h"
#include "core/json.h"

#include <cxxabi.h>
#include <cstdlib>
#include <system_error>
#include <typeinfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quorvel::log {

std::string float_text(double v) { return core::python_float_repr_any(v); }

std::string exception_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // The demangler allocates its result with malloc, so the pointer is released with free rather
  // than delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  // Either C string is copied into the returned std::string before the demangled buffer is freed.
  // A failed demangling falls back to the raw name.
  return status == 0 && name ? name.get() : mangled;
}

namespace {

// The casts look at the dynamic type, so an exception caught as a plain std::exception still
// yields its code or number. Classes derived from std::system_error, such as filesystem_error,
// match too.
std::shared_ptr<const ExceptionFacts> facts_of(const std::exception& e, std::string traceback) {
  auto f = std::make_shared<ExceptionFacts>();
  f->type_name = exception_type_name(e);
  if (const auto* err = dynamic_cast<const quorvel::Error*>(&e)) f->code = err->code();
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) f->err_no = sys->code().value();
  f->traceback = std::move(traceback);
  return f;
}

}  // namespace

Arg::Arg(const std::exception& e) : text(e.what()), exc_(facts_of(e, "")) {}

// The facts are const and shared between copies of an argument, so a new set replaces the one the
// constructor made with an empty traceback.
Arg Arg::exception(const std::exception& e, std::string traceback) {
  Arg a(e);
  a.exc_ = facts_of(e, std::move(traceback));
  return a;
}

namespace {

std::mutex g_mutex;
// Never destroyed: a thread still running when the program ends may log
// after `main` has returned, while the static objects are destroyed.
std::vector<std::unique_ptr<Handler>>& handlers() {
  static auto* h = new std::vector<std::unique_ptr<Handler>>();
  return *h;
}

// Made with the first handler, so it ends after every static object made
// later: the handlers are closed at exit under the lock, and a line logged
// after that goes to stderr as before any handler was added. A handler may
// hold what the program's `main` owned.
struct CloseHandlersAtExit {
  ~CloseHandlersAtExit() {
    std::lock_guard<std::mutex> g(g_mutex);
    handlers().clear();
  }
};
// Read and written only under the mutex. Records below it are dropped: at Info (20), Debug (10) is
// not written.
Level g_level = Level::Info;

const char* level_name(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

class StderrHandler : public Handler {
 public:
  // The leading :: picks the system call; a plain write would find this namespace's own function.
  void emit(const Record& r) override {
    std::string line = format_line(r) + "\n";
    ssize_t n = ::write(2, line.data(), line.size());
    (void)n;
  }
  void emit_all(const std::vector<Record>& rs) override {
    std::string lines;
    for (const auto& r : rs) (lines += format_line(r)) += '\n';
    ssize_t n = ::write(2, lines.data(), lines.size());
    (void)n;
  }
};

// Keeps no descriptor between calls: each append opens the path again, so after a rotation the
// next one creates a fresh file. The size check and the write rely on the caller's lock to stay
// together.
class RotatingFile : public Handler {
 public:
  RotatingFile(std::string path, size_t max_bytes, int backups, std::function<std::string(const Record&)> f)
      : path_(std::move(path)), max_(max_bytes), backups_(backups), fmt_(std::move(f)) {}
  void emit(const Record& r) override {
    std::string line = fmt_(r) + "\n";
    struct stat st;
    // With a limit of 100 and 90 bytes in the file, a 10-byte line still fits and an 11-byte line
    // rotates first. An empty file is never rotated, so a line longer than the limit is written
    // whole.
    if (::stat(path_.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) + line.size() > max_ &&
        st.st_size > 0)
      rotate();
    append(line);
  }
  // The same lines and rotations as one `emit` per record, with the file
  // opened once for each run of lines between rotations.
  void emit_all(const std::vector<Record>& rs) override {
    struct stat st;
    // Counts the lines still waiting in the buffer as well as those on disk. With a limit of 100
    // and 60 bytes present, three 30-byte lines give 90, then 120: the first is appended, the file
    // rotates, and the other two go out in one append.
    size_t size = ::stat(path_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    std::string pending;
    for (const auto& r : rs) {
      std::string line = fmt_(r) + "\n";
      if (size + line.size() > max_ && size > 0) {
        // The waiting lines were counted against the old file, so they must reach it before it is
        // renamed.
        if (!pending.empty()) append(pending);
        pending.clear();
        rotate();
        size = 0;
      }
      pending += line;
      size += line.size();
    }
    if (!pending.empty()) append(pending);
  }

 private:
  void append(const std::string& text) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
  }
  void rotate() {
    // Goes from the oldest down so that no file is overwritten before it has moved. With three
    // backups, .2 replaces .3, .1 becomes .2, and the live file becomes .1. Names that do not
    // exist yet just fail to rename.
    for (int i = backups_ - 1; i >= 1; --i)
      ::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
    if (backups_ > 0) ::rename(path_.c_str(), (path_ + ".1").c_str());
    else ::unlink(path_.c_str());
  }
  std::string path_;
  size_t max_;
  int backups_;
  std::function<std::string(const Record&)> fmt_;
};

}  // namespace

// A placeholder without an argument becomes empty text, and surplus arguments are ignored. "%d%%
// of %s" with 5 and "disk" gives "5% of disk". Other sequences, and a percent sign at the end, are
// copied as they stand; argument text is not scanned again.
std::string render(std::string_view tmpl, const std::vector<Arg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      char c = tmpl[i + 1];
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (c == 's' || c == 'd' || c == 'r') {
        out += next < args.size() ? args[next].text : std::string();
        ++next;
        ++i;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

std::string format_line(const Record& r) {
  std::time_t secs = static_cast<std::time_t>(r.time);
  // Cuts off instead of rounding, so 12.3456 gives 345 and the field stays within three digits.
  int ms = static_cast<int>((r.time - static_cast<double>(secs)) * 1000);
  std::tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char head[96];
  // Only the short, bounded parts go through the fixed buffer; logger and message are appended as
  // strings and cannot be truncated.
  std::snprintf(head, sizeof head, "%s,%03d %s ", buf, ms, level_name(r.level));
  return std::string(head) + r.logger + ": " + r.message;
}

std::unique_ptr<Handler> rotating_file(const std::string& path, size_t max_bytes, int backups,
                                       std::function<std::string(const Record&)> formatter) {
  return std::make_unique<RotatingFile>(path, max_bytes, backups, std::move(formatter));
}

std::unique_ptr<Handler> stderr_handler() { return std::make_unique<StderrHandler>(); }

void add_handler(std::unique_ptr<Handler> h) {
  static CloseHandlersAtExit closed_at_exit;
  std::lock_guard<std::mutex> g(g_mutex);
  handlers().push_back(std::move(h));
}

bool has_handlers() {
  std::lock_guard<std::mutex> g(g_mutex);
  return !handlers().empty();
}

// Handlers are destroyed under the lock, so none is in the middle of a record. Later lines go to
// standard error until another is added.
void clear_handlers() {
  std::lock_guard<std::mutex> g(g_mutex);
  handlers().clear();
}

void set_level(Level l) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_level = l;
}

void write(Level level, std::string_view logger, std::string_view tmpl, std::vector<Arg> args) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (static_cast<int>(level) < static_cast<int>(g_level)) return;
  Record r{level, std::string(logger), std::string(tmpl), std::move(args), {}, 0};
  // Renders from the record's own copy, since the arguments were moved into it above.
  r.message = render(r.tmpl, r.args);
  r.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (handlers().empty()) {
    std::string line = format_line(r) + "\n";
    ssize_t n = ::write(2, line.data(), line.size());
    (void)n;
    return;
  }
  for (auto& h : handlers()) h->emit(r);
}

void write_each(Level level, std::string_view logger, std::string_view tmpl, std::vector<std::vector<Arg>> each) {
  if (each.empty()) return;
  std::lock_guard<std::mutex> g(g_mutex);
  if (static_cast<int>(level) < static_cast<int>(g_level)) return;
  // The whole batch is rendered before any handler runs, so each handler gets the complete list in
  // one call, and each record carries its own time.
  std::vector<Record> rs;
  rs.reserve(each.size());
  for (auto& args : each) {
    Record r{level, std::string(logger), std::string(tmpl), std::move(args), {}, 0};
    r.message = render(r.tmpl, r.args);
    r.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    rs.push_back(std::move(r));
  }
  if (handlers().empty()) {
    std::string lines;
    for (const auto& r : rs) (lines += format_line(r)) += '\n';
    ssize_t n = ::write(2, lines.data(), lines.size());
    (void)n;
    return;
  }
  for (auto& h : handlers()) h->emit_all(rs);
}

}  // namespace quorvel::log
