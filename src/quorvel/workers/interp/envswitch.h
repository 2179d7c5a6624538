// The one automatic environment switch after a missing module: the
// project's own venv that has the module is adopted for the project (or, in
// the confirm mode, only recommended); a project without any venv may
// silently adopt an interpreter of this machine that has the module, when
// the project's interpreter is machine-chosen. Also the two read-only tests
// of who chose a project's interpreter.
#pragma once

#include "core/json.h"

#include <string>

namespace quorvel::envswitch {

using core::Json;

// The switch after the pool's own checks (valid module name, once per
// project and script): the outcome record {ok, code, module, python, venv,
// health, system, candidates, recommended, adopted}.
Json switch_environment(const std::string& project, const std::string& script, const std::string& module);
// Whether the machine may switch this project's interpreter.
bool machine_chosen_interpreter(const std::string& project);
// Whether the project runs a remembered interpreter outside the project
// that the engine does not manage.
bool user_interpreter_in_effect(const std::string& project);

// Installs the switch into the pool's hooks and the user-interpreter test
// into the working-directory rules. Idempotent.
void install();

}  // namespace quorvel::envswitch
