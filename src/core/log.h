// Named loggers with Python-style message templates ("%s", "%d"). Lines go
// to the installed handlers: standard error, size-rotated log files, and a
// diagnostics log that keeps only templates of the program's own loggers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// One argument of a message. `plain` arguments are closed values (codes,
// counts, known names) that the diagnostics log may keep as they are.
struct Arg {
  std::string text;
  bool plain = false;
  Arg(const char* s) : text(s ? s : "") {}
  Arg(std::string s) : text(std::move(s)) {}
  Arg(std::string_view s) : text(s) {}
  template <typename N, typename = std::enable_if_t<std::is_arithmetic_v<N>>>
  Arg(N n) : text(std::to_string(n)), plain(true) {}
};
inline Arg plain(std::string s) {
  Arg a(std::move(s));
  a.plain = true;
  return a;
}

struct Record {
  Level level;
  std::string logger;
  std::string tmpl;
  std::vector<Arg> args;
  std::string message;  // the template with the arguments put in
  double time;          // seconds since the epoch
};

// A destination of log records.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void emit(const Record& r) = 0;
  // Records written together, in order; a handler may write them at once.
  virtual void emit_all(const std::vector<Record>& rs) {
    for (const auto& r : rs) emit(r);
  }
};

// "2026-01-31 08:05:09,123 INFO quorvel.http: message"
std::string format_line(const Record& r);
// Puts the arguments into a template: %s and %d take the next argument,
// %% is a percent sign.
std::string render(std::string_view tmpl, const std::vector<Arg>& args);

// Appends lines to a file, renaming it to .1, .2 ... when a line would make
// it pass `max_bytes`; keeps `backups` older files.
std::unique_ptr<Handler> rotating_file(const std::string& path, size_t max_bytes, int backups,
                                       std::function<std::string(const Record&)> formatter = format_line);
std::unique_ptr<Handler> stderr_handler();

// Installs a handler (in order of calls); a record filter may change
// records for the handlers installed after it with `filtered` true.
void add_handler(std::unique_ptr<Handler> h);
bool has_handlers();
void clear_handlers();  // for tests
void set_level(Level l);

void write(Level level, std::string_view logger, std::string_view tmpl, std::vector<Arg> args = {});
// One line per argument list, all with the same template, written in order
// and together: no other line comes between them, and a log file is opened
// once for all of them (rotation still applies line by line).
void write_each(Level level, std::string_view logger, std::string_view tmpl, std::vector<std::vector<Arg>> each);

template <typename... A>
void debug(std::string_view logger, std::string_view tmpl, A&&... a) {
  write(Level::Debug, logger, tmpl, {Arg(std::forward<A>(a))...});
}
template <typename... A>
void info(std::string_view logger, std::string_view tmpl, A&&... a) {
  write(Level::Info, logger, tmpl, {Arg(std::forward<A>(a))...});
}
template <typename... A>
void warning(std::string_view logger, std::string_view tmpl, A&&... a) {
  write(Level::Warning, logger, tmpl, {Arg(std::forward<A>(a))...});
}
template <typename... A>
void error(std::string_view logger, std::string_view tmpl, A&&... a) {
  write(Level::Error, logger, tmpl, {Arg(std::forward<A>(a))...});
}

}  // namespace quorvel::log
