// Readers of figure manifests and figure specs shared by the figure checks:
// members that may be absent, numbers that are never booleans, and the
// editable properties of a manifest element. None of them throws.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace quorvel::manifestread {

using core::Json;

// A member of an object; null for anything absent or for a non-object.
const Json& get(const Json& obj, const char* key);
// The value of an element's editable property: the `value` of the first
// `editable` entry with that `prop`; null when there is none.
const Json& field(const Json& element, const char* prop);
// A number: an integer or a real, never a boolean.
std::optional<double> num(const Json& v);
// The family a text element is drawn in, for the family checks: the face
// the worker found drawing it (`face`), else the family it asks for (its
// `fontfamily` as text, or the first of matplotlib's family list). A family
// asked for may not be installed, and then the face tells what the export
// holds. Empty when the element has no `fontfamily` to judge.
std::string drawn_family(const Json& element);

}  // namespace quorvel::manifestread
