// The texts a conversion to an editable Matplotlib script writes to its
// agent: the conversion prompt with its source-language variants, the
// shared conversion requirements that the built-in executor's conversion
// system prompt embeds, and the sentence of each correctable conversion
// failure. They are fixed templates (not part of a versioned prompt pack)
// and share the pack's placeholder form and its single-pass renderer, both
// kept here so that the executor and the engine's prompt pack use one copy.
#pragma once

#include "core/json.h"

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::convertprompts {

using core::Json;

// An invalid template, a missing placeholder value, an unknown source
// language; the message says which.
class PackError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ------------------------------------------------------------ placeholders

// One well-formed placeholder `{name}` (lower-case ASCII letters and
// underscores) of a text.
struct Placeholder {
  size_t pos, len;
  std::string name;
};
std::vector<Placeholder> placeholders(const std::string& text);

// A value as Python writes its literal: 'text', ['a', 'b'], None, True.
std::string py_literal(const Json& v);
// A set of names as a sorted list literal.
std::string names_literal(const std::set<std::string>& names);
// A value as the prompts write it: text as is, anything else as its literal.
std::string value_text(const Json& value);

// Renders `text` in one pass: every placeholder named in `allowed` takes its
// value's text; values are never scanned again. Throws PackError
// "<name> 缺占位符的值：[...]" when a value for an allowed name is missing.
std::string render_text(const std::string& name, const std::string& text, const std::set<std::string>& allowed,
                        const Json& values);

// ------------------------------------------------------------ conversion texts

// The marker that opens an agent's answer when it stops for missing input.
inline constexpr const char* NEEDS_INPUT_MARKER = "QUORVEL_NEEDS_INPUT: ";
// The one tool through which a coding agent writes the conversion target.
inline constexpr const char* WRITE_TOOL = "write_conversion_target";

// The conversion templates and the placeholders each uses.
const std::map<std::string, std::vector<std::string>, std::less<>>& template_placeholders();
const std::map<std::string, std::string, std::less<>>& templates();
// A conversion template with its placeholders filled in.
std::string render(const std::string& name, const Json& values = Json::object());

// The four shared conversion texts in order: acceptance, rule_keep_data,
// rule_matplotlib, rule_size.
std::vector<std::string> convert_requirements();

struct PromptRequest {
  std::string script;
  std::string target;
  std::optional<std::string> library;
  std::optional<std::string> reference;
  std::string project_root;
  std::string source_language = "python";  // python, r or matlab
  bool write_tool = false;                 // the agent writes only through WRITE_TOOL
  bool windows = false;                    // the engine (and so the agent) runs on Windows
};
// The conversion prompt; throws PackError for an unknown source language.
std::string convert_prompt(const PromptRequest& r);

// The sentence of one conversion-specific correctable failure, or nothing.
std::optional<std::string> convert_fix_text(std::string_view check_id, std::string_view reason_code,
                                            const Json& observed);

}  // namespace quorvel::convertprompts
