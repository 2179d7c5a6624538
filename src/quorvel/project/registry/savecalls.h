// Save-call analysis: which file names a script's figure saves write,
// worked out from its syntax tree without running it. Path expressions are
// evaluated abstractly (constants, `/` joins, f-strings, `%` and `format`,
// `+`, names derived from `__file__`, path methods, arguments passed into the
// script's own functions, loops over constant sequences); unknown parts
// become `*`. Nothing is shared between analyses.
#pragma once

#include "quorvel/pyast/ast.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::savecalls {

// The suffixes of the output files that a save call can write.
extern const std::vector<std::string> OUT_EXTS;
extern const std::vector<std::string> SAVE_FUNCS;
extern const std::vector<std::string> SAVE_KWARGS;
constexpr int MAX_CALL_DEPTH = 6;
constexpr size_t MAX_UNROLL = 32;
constexpr char UNKNOWN = '*';

bool is_save_func(std::string_view name);
// The last name of a callee (a.b.save gives save; other callees give "").
std::string callee_name(const pyast::Node* func);

// Path text helpers (on `/`; `\` is turned into `/` first).
std::string join(const std::string& left, const std::string& right);
std::string basename(const std::string& p);
std::string parent(const std::string& p);
std::string strip_output_ext(const std::string& p);
std::string squeeze(const std::string& p);

class Analyzer {
 public:
  // `module` is a Module node; `script_name` the file name of the script's
  // resolved path (the value of `__file__`).
  Analyzer(const pyast::Node* module, std::string script_name);
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;
  // Walks the script from the entry (`__main__` for top-level code).
  void run(const std::string& entry);
  const std::set<std::string>& patterns() const;
  // (line, column) of every save call reached.
  const std::set<std::pair<int, int>>& save_sites() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace quorvel::savecalls
