// The texts the figure-edit task writes to a coding agent or the built-in
// executor: the edit prompt, the note about the candidate copy, the
// correction message after failed checks and the sentence of each
// correctable failure. They form a versioned prompt pack: wording only, as
// data with a schema, a strict loader that refuses anything outside a
// closed set of fields and templates, and a single-pass renderer with a
// closed set of placeholders per template (values are never scanned again,
// so braces in a user's request reach the agent unchanged). The product
// uses the built-in pack V1 (`default_pack`), loaded through the same
// loader when first asked for. The conversion texts are fixed templates
// outside the pack, kept in agentrunner/convertprompts (the built-in
// executor embeds them) and named here too.
#pragma once

#include "core/json.h"
#include "quorvel/agentrunner/convertprompts.h"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::ai_prompt_pack {

using core::Json;

constexpr int SCHEMA_VERSION = 1;

// An invalid pack, a missing placeholder value; the message says which.
// One type with the conversion texts' failures.
using PackError = convertprompts::PackError;

// The conversion texts (fixed templates outside the pack).
using convertprompts::convert_fix_text;
using convertprompts::convert_prompt;
using convertprompts::convert_requirements;

// The 21 template names and the placeholders each must use.
const std::map<std::string, std::vector<std::string>, std::less<>>& template_placeholders();

// The check failures (check id, reason code) an agent may be asked to
// correct.
const std::vector<std::pair<std::string, std::string>>& correctable();
bool is_correctable(std::string_view check_id, std::string_view reason_code);

class PromptPack {
 public:
  PromptPack(std::string pack_id, long long version, std::string source, std::map<std::string, std::string> templates);
  const std::string& pack_id() const { return pack_id_; }
  long long version() const { return version_; }
  const std::string& source() const { return source_; }
  const std::map<std::string, std::string>& templates() const { return templates_; }

  // The template with its placeholders filled in; values for names the
  // template lacks are ignored. Throws PackError for a missing value.
  std::string render(const std::string& name, const Json& values = Json::object()) const;

 private:
  std::string pack_id_;
  long long version_;
  std::string source_;
  std::map<std::string, std::string> templates_;
};
using PackPtr = std::shared_ptr<const PromptPack>;

// Validates pack data (a JSON object) in a fixed order; throws PackError.
PackPtr load(const Json& data);
// The data of the built-in pack V1.
const Json& v1_data();
// V1 loaded through `load`.
const PromptPack& default_pack();

// A value as the prompts write it: text as is, a list as ['a', 'b'],
// null as None, anything else as its JSON text.
std::string value_text(const Json& value);

// The figure-edit prompt: rules, the user's selection (`stem`, `gid`,
// `label`, `overrides` of `context`) and the request.
std::string figure_edit_prompt(const PromptPack& pack, const std::string& script, const std::string& user_prompt,
                               const Json& context, bool shared_style);
std::string candidate_note(const PromptPack& pack, const std::string& project_root);
std::string correction_prompt(const PromptPack& pack, const std::vector<std::string>& sentences);
// The sentence of one correctable failure from its observed values, or
// nothing for a failure that is not correctable.
std::optional<std::string> fix_text(const PromptPack& pack, std::string_view check_id, std::string_view reason_code,
                                    const Json& observed);

}  // namespace quorvel::ai_prompt_pack
