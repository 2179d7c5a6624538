// The outcome of each script's last build, per project, kept in the data
// folder across engine starts. Work that no user asked for (a neighbour
// render ahead of the one shown, a background prewarm) runs a script only
// when its last build on record finished well: never one that has not run
// yet, nor one whose last run needed input, arguments or a native run, or
// hit its time limit.
#pragma once

#include <optional>
#include <string>

namespace quorvel::lastrun {

struct Outcome {
  std::string code;  // empty: the build finished well
  double at = 0;     // seconds since the epoch
  bool ok() const { return code.empty(); }
};

// Records the end of one build of `script` (project-relative, as the pool
// names it) in `project_root`: an empty code for a build that finished
// well, else the failure's code. Writes only when the outcome changed;
// never throws (a record that cannot be written only keeps background work
// away from the script).
void note(const std::string& project_root, const std::string& script, const std::string& code);

// The last outcome on record, or nothing when the script has not been
// built here (or the record cannot be read).
std::optional<Outcome> last(const std::string& project_root, const std::string& script);

// Whether background work may run the script: its last build finished well.
bool finished_well(const std::string& project_root, const std::string& script);

// Forgets what was read into memory (tests; the files stay).
void reset_for_tests();

}  // namespace quorvel::lastrun
