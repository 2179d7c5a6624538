// The name tables of Python's own modules that the dependency analysis
// judges imports by: the standard-library names CPython 3.13 publishes about
// itself, the modules every interpreter builds in, the frozen import
// machinery, and the standard modules already loaded when any script
// starts. Fixed tables; nothing is measured here.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::stdlibnames {

// sys.stdlib_module_names of CPython 3.13, sorted.
extern const std::vector<std::string> CPYTHON_313_STDLIB;
// Built in on every interpreter (13 names).
extern const std::vector<std::string> BUILTIN_NAMES;
extern const std::vector<std::string> FROZEN_NAMES;
// Loaded before any script's first line runs (11 names).
extern const std::vector<std::string> PRELOADED_STDLIB;

// Built in on some interpreters and files on others: the modules compiled
// into CPython 3.13 for Windows x64 beyond the three tables above, plus
// PLATFORM_BUILTIN_NAMES. A local file of such a name may shadow it or not.
extern const std::vector<std::string> PLATFORM_BUILTIN_NAMES;  // posix, nt
extern const std::vector<std::string> HOST_BUILTIN_EXTRA;

// HOST_STDLIB: the published 3.13 list plus "__main__", "builtins" and
// "__future__"; the standard-library table when a target's own is not known.
const std::set<std::string>& host_stdlib();
// Whether the name is in the published 3.13 list itself.
bool is_published_stdlib(std::string_view name);

}  // namespace quorvel::stdlibnames
