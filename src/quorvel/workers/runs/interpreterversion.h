// The Python version of a user's interpreter at a worker's start: read once
// per state of the interpreter's files and launch context (and recorded in
// the data folder for later engine processes, see envs/factrecord), and an
// interpreter outside the supported versions refused before any worker
// starts a user's script on it.
#pragma once

#include <string>

namespace quorvel::interpreterversion {

// "3.9.18", or empty when the interpreter does not answer with a version.
std::string interpreter_version(const std::string& python);

// Throws pool::WorkerError `project_env_unsupported_python` (extra
// `python_version`, the script named) when the interpreter's Python lies
// outside the supported versions. The engine's own runtimes (sources
// `bundled`, `managed_venv`, `managed_project_env`) and interpreters that
// give no version are let through unread.
void refuse_unsupported_python(const std::string& python, const std::string& source, const std::string& script);

// Forgets the version read of `python` in this process.
void forget(const std::string& python);

// Forgets every version read (with the interpreter caches).
void reset();

}  // namespace quorvel::interpreterversion
