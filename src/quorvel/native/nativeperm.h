// Remembered native-run permissions: the per-project setting
// `native_run_permissions`, from permission key (the project's real path,
// the interpreter's real path and the schema) to {schema, interpreter,
// granted_at}. A remembered permission only answers whether to ask again;
// it never holds arguments, environment variables, tokens or commands. An
// entry counts only while its schema is the current one.
#pragma once

#include "core/json.h"

#include <string>

namespace quorvel::nativeperm {

using core::Json;

inline constexpr const char* SETTING = "native_run_permissions";

bool is_remembered(const std::string& project_root, const std::string& permission_key);
Json remember(const std::string& project_root, const std::string& permission_key, const std::string& interpreter);
// With a key: that entry (1 or 0); with an empty key: every entry.
int forget(const std::string& project_root, const std::string& permission_key = "");
// Sorted by key: permission_key, interpreter, granted_at, schema, current_schema.
Json listing(const std::string& project_root);

}  // namespace quorvel::nativeperm
