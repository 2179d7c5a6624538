// The record of one finding of a figure check, shared by preflight, the
// interference detector, the normalisation and fix verdicts and the MCP
// preflight: a stable check id, its severity (fixed when the issue is
// made), a Chinese fallback sentence, a translatable message (key and named
// params), the canvas objects and the manifest gids it concerns, and the
// check's measurements. Its JSON form is
// {id, severity, text, message {key, params}, object_ids, gids, detail}.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <string>
#include <vector>

namespace quorvel::issue {

using core::Json;

struct Message {
  std::string key;
  Json params = Json::object();  // named params, an object
  bool operator==(const Message&) const = default;
};

struct Issue {
  std::string id;
  std::string severity;  // error, warn, not_verifiable, suggestion (others pass through)
  std::string text;
  Message message;
  std::vector<std::string> object_ids;  // each once, order of first hit
  std::vector<std::string> gids;        // each once, order of first hit
  Json detail = Json::object();         // an object; empty when the check measures nothing
  bool operator==(const Issue&) const = default;

  Json to_json() const;
  // The text core::dump_indent(to_json(), 2) gives, written straight into
  // `out` as if the record stood `level` levels deep in an indented
  // document, without building the record. Throws core::NonFiniteNumber as
  // the writer does.
  void append_indented(std::string& out, int level) const;
};

// The error of an issue record that cannot be read (`issue_invalid`, 400).
class IssueError : public Error {
 public:
  explicit IssueError(const std::string& message) : Error("issue_invalid", message, 400) {}
};

// The record of a JSON issue. `id` must be text; `severity` must be text
// (an issue without one is refused); absent lists, message and detail read
// as empty. Throws IssueError.
Issue from_json(const Json& value);

// A list of issues as a JSON array, and back (throws IssueError when the
// value is not an array or an entry is refused).
Json to_json(const std::vector<Issue>& issues);
std::vector<Issue> list_from_json(const Json& value);

// Text forms of numbers in issue texts and params: `compact` is the
// general form with at most six significant digits, trailing zeros and
// point removed, exponent form below 1e-4 and from 1e6 (89.0 -> "89",
// 1e6 -> "1e+06"); `fixed` has n decimals. Both are correctly rounded,
// ties to even.
std::string compact(double value);
std::string fixed(double value, int decimals);
// The value rounded to n decimals the same way (detail values).
double rounded(double value, int decimals);

}  // namespace quorvel::issue
