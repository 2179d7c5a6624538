// Named loggers with Python-style message templates ("%s", "%d"). Lines go
// to the installed handlers: standard error, size-rotated log files, and a
// diagnostics log that keeps only templates of the program's own loggers.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvel::logsafe {
class Marks;
}

namespace quorvel::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// The key of a plain argument. Only the engine's log-safe marks hold it
// (quorvel/base/logsafe: known, known_each, route, version), so no other
// code can declare a text printable in the diagnostics log.
class PlainKey {
  PlainKey() = default;
  friend class ::quorvel::logsafe::Marks;
};

// One argument of a message. A plain argument is a closed value (one of the
// program's own constants, or a number) that the diagnostics log keeps as
// it is; every other argument is hashed there. Every log shows the text.
std::string float_text(double v);

// What an exception given as a log argument carries besides its message;
// the diagnostics log writes only these, never the message.
struct ExceptionFacts {
  std::string type_name;       // the demangled class name ("quorvel::Error", "std::runtime_error")
  std::string code;            // its code, when it has one
  std::optional<long> err_no;  // its errno, when it has one
  std::string traceback;       // the traceback it brought (a worker's), or empty
};

// The demangled class name of an exception ("std::runtime_error").
std::string exception_type_name(const std::exception& e);

struct Arg {
  template <typename N>
  static std::string number_text(N n) {
    if constexpr (std::is_floating_point_v<N>) return float_text(static_cast<double>(n));
    else return std::to_string(n);
  }
  std::string text;
  Arg(const char* s) : text(s ? s : "") {}
  Arg(std::string s) : text(std::move(s)) {}
  Arg(std::string_view s) : text(s) {}
  // Numbers are plain on their own; a floating-point number is written as
  // Python writes it ("2.5", "1e-05").
  template <typename N, typename = std::enable_if_t<std::is_arithmetic_v<N>>>
  Arg(N n) : text(number_text(n)), plain_(true) {}
  Arg(std::string s, PlainKey) : text(std::move(s)), plain_(true) {}
  // An exception: every log shows its message, the diagnostics log only
  // its label (type, code, errno) and the structure of its traceback.
  Arg(const std::exception& e);
  static Arg exception(const std::exception& e, std::string traceback);
  bool plain() const { return plain_; }
  // The exception's facts, or null for any other argument.
  const ExceptionFacts* exception_facts() const { return exc_.get(); }

 private:
  bool plain_ = false;
  std::shared_ptr<const ExceptionFacts> exc_;
};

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
