// Log-safe marks: the few log arguments that can only ever be one of the
// program's own constants are marked at the call so that the diagnostics
// log prints them as they are; every other argument is hashed there. A
// mark prints as its text in every other log, so app.log reads the same.
//
// The four functions below are the only makers of a mark: `log::Arg` takes
// the mark's key from this module alone. The allowed collections are the
// calling module's constants or literal sets written at the call, never
// assembled at run time and never from the value itself. Numbers need no
// mark (they are plain on their own).
#pragma once

#include "core/log.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::logsafe {

inline constexpr std::array<std::string_view, 7> HTTP_METHODS = {"GET",   "PUT",    "HEAD",   "POST",
                                                                "PATCH", "DELETE", "OPTIONS"};
// What `route` gives when no rule matched.
inline constexpr const char* NO_ROUTE = "<no-route>";

// The value marked when it is a member of `allowed`; otherwise the value
// unmarked (the diagnostics log then hashes it).
log::Arg known(std::string_view value, std::span<const std::string_view> allowed);
log::Arg known(std::string_view value, std::span<const std::string> allowed);
log::Arg known(std::string_view value, std::initializer_list<std::string_view> allowed);
log::Arg known(std::string_view value, const std::set<std::string>& allowed);
log::Arg known(std::string_view value, std::span<const char* const> allowed);

// One mark of the values joined by ", " when every value is a member of
// `allowed` (an empty list gives an empty mark); otherwise the joined
// values unmarked.
log::Arg known_each(const std::vector<std::string>& values, std::span<const std::string_view> allowed);
log::Arg known_each(const std::vector<std::string>& values, std::span<const std::string> allowed);
log::Arg known_each(const std::vector<std::string>& values, std::initializer_list<std::string_view> allowed);

// The matched route rule of the current request: nothing (no route matched)
// gives the mark "<no-route>"; a rule the HTTP router registered gives the
// mark of its text; any other text is left unmarked.
log::Arg route(const std::optional<std::string>& rule);
// Called by the HTTP router for every rule it registers.
void note_route_rule(const std::string& rule);

// A text of the version shape is marked: an optional "v", 1 to 6 digits, up
// to three groups of "." and 1 to 6 digits, optionally "a", "b", "rc",
// ".post" or ".dev" and 1 to 6 digits. Anything else is left unmarked.
log::Arg version(std::string_view value);
// Whether a text has that shape.
bool version_shaped(std::string_view value);

}  // namespace quorvel::logsafe
