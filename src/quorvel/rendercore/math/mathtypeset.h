// Formula typesetting: formulas between dollar signs in canvas text are laid
// out by the formula child, a script run in a Python interpreter that has
// matplotlib (the engine does not load matplotlib). The child is started
// once per interpreter and kept running for the engine's life, so only the
// first formula pays for the interpreter and matplotlib (a large batch is
// shared out by the child among helper processes); results are kept
// by formula text and family, in memory and on disk. What comes back is
// numbers only: path segments and a width in em. The canvas preview and the
// export read the same cached result, so both draw a formula identically.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/process.h"

namespace quorvel::rendercore::mathtypeset {

inline constexpr std::array<const char*, 3> FAMILIES = {"serif", "sans-serif", "monospace"};
inline constexpr const char* FACE_PREFIX = "face:";
inline constexpr const char* CACHE_VERSION = "1";
inline constexpr const char* NO_RUNTIME = "no_runtime";
inline constexpr double TIMEOUT_S = 60;
inline constexpr double RETRY_S = 30;
inline constexpr size_t MATHTEXT_MAX_ITEMS = 64;
inline constexpr size_t MATHTEXT_MAX_SRC = 2000;
inline constexpr const char* CHILD_SCRIPT = "mathtext_child.py";

// One of the three families; anything else is serif.
std::string family_of(const core::Json& value);
// A valid "face:" family (name of 1 to 80 allowed characters), stripped of
// outer blanks, or none.
std::optional<std::string> face_of(const core::Json& value);
// The family a preview request typesets with: a valid face family, else
// family_of.
std::string request_family(const core::Json& value);
// The lookup key: family, NUL, source.
std::string key_of(const std::string& source, const std::string& family);
// (source, family) of every formula of the canvas objects, in order.
std::vector<std::pair<std::string, std::string>> math_items(const core::Json& objects);

// One result of a child's answer as the child writes a layout, {"ok": true,
// "width": w, "segments": [...]} with its own separators and every number
// a float, read faster than by the general reader (a page's formulas are a
// few hundred kilobytes of numbers): the value core::try_parse_json gives
// for the text, or none when the text has another form (it is then read
// that way).
std::optional<core::Json> read_child_result(std::string_view text);

// What the render core needs of the rest of the engine to run the child.
struct Services {
  // The built-in runtime's interpreter.
  std::function<std::optional<std::string>()> builtin_interpreter;
  // The interpreter the project's figures use (empty folder: the global
  // choice); never starts a process.
  std::function<std::optional<std::string>(const std::string& project)> project_interpreter;
  // The runtime layer's probe arguments and environment for an interpreter.
  std::function<std::vector<std::string>(const std::string& python, bool builtin)> probe_args;
  std::function<std::optional<core::Environment>(const std::string& python, bool builtin)> probe_env;
  // The engine's own interpreter, offered only when it runs from source.
  std::function<std::optional<std::string>()> own_interpreter;
};
void set_services(Services services);
Services installed_services();

// The disk cache files of formulas just laid out, written on another thread
// while their caller goes on (an export compiles its page meanwhile): every
// file is in place once finish returns, and at the latest when this is
// destroyed. Given to typeset_many or layouts_for.
class CacheWrites {
 public:
  CacheWrites() = default;
  ~CacheWrites() { finish(); }
  CacheWrites(const CacheWrites&) = delete;
  CacheWrites& operator=(const CacheWrites&) = delete;

  // Starts the writing (after any started before has ended); it runs here
  // when no thread can be started.
  void begin(std::function<void()> writing);
  void finish();

 private:
  std::future<void> writing_;
};

// Work done on another thread while a child lays out formulas (given only
// when some formula is in neither cache); it has ended when the layouts are
// returned, and what it throws is dropped.
using Meanwhile = std::function<void()>;

// Formula key → result for every pair; one child run for all misses. The
// new results' disk cache files are written before it returns, or through
// `writes` when given.
std::map<std::string, core::Json> typeset_many(const std::vector<std::pair<std::string, std::string>>& items,
                                               const std::optional<std::string>& project = std::nullopt,
                                               const Meanwhile& meanwhile = {}, CacheWrites* writes = nullptr);
// The layouts of every formula of the canvas objects, as a JSON object by
// formula key (empty, and no child, when there is none).
core::Json layouts_for(const core::Json& objects, const std::optional<std::string>& project = std::nullopt,
                       const Meanwhile& meanwhile = {}, CacheWrites* writes = nullptr);

// Starts the formula child for the objects' formulas ahead of their layout
// when some formula is in neither cache, without waiting for it: the
// interpreter and matplotlib load while the rest of an export is made
// ready, and the layout then takes that child (the interpreter it tries
// first: the one chosen before for the project, else the first
// candidate). True when a child was started.
bool prepare(const core::Json& objects, const std::optional<std::string>& project = std::nullopt);

// Drops the memory cache and the interpreter memo, and ends the running
// children (and those started ahead).
void reset();

}  // namespace quorvel::rendercore::mathtypeset
