/*
 * Builds the list of strings to hide and replaces them in plain text and in JSON trees. The
 * constructor collects and sorts the forms once; the other methods only read them. redact makes
 * one pass per form in that order, and redact_obj applies it to strings and keys at every depth.
 */
#include "quorvel/agentrunner/redact.h"

#include "core/strutil.h"

#include <algorithm>

namespace quorvel::redact {

const Redactor NO_REDACTION;

namespace {

size_t chars(std::string_view s) { return core::utf8_code_points(s); }

void add_form(std::vector<std::string>& forms, const std::string& form) {
  if (chars(form) >= MIN_SECRET_LEN && std::find(forms.begin(), forms.end(), form) == forms.end())
    forms.push_back(form);
}

void replace_all(std::string& text, const std::string& form) {
  size_t at = text.find(form);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += PLACEHOLDER;
    // The search resumes after the match in the old text, so an inserted placeholder is not
    // scanned in this pass.
    from = at + form.size();
    at = text.find(form, from);
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

}  // namespace

Redactor::Redactor(const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (const std::string& s : {secret, std::string(core::py_strip(secret))}) {
      add_form(forms_, s);
      if (!core::is_utf8(s)) continue;
      std::string quoted = core::json_quote(s, true);
      // The outer quotes are cut off so that the form also matches in the middle of a longer JSON
      // string.
      add_form(forms_, quoted.substr(1, quoted.size() - 2));
    }
  }
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return chars(a) > chars(b); });
}

std::string Redactor::text() const { return "Redactor(" + std::to_string(forms_.size()) + " forms)"; }

bool Redactor::contains(std::string_view text) const {
  for (const auto& f : forms_)
    if (text.find(f) != std::string_view::npos) return true;
  return false;
}

std::string Redactor::redact(std::string_view text) const {
  std::string out(text);
  for (const auto& f : forms_) replace_all(out, f);
  return out;
}

Json Redactor::redact_obj(const Json& value) const {
  if (forms_.empty()) return value;
  if (value.is_string()) return redact(value.get_ref<const std::string&>());
  if (value.is_object()) {
    Json out = Json::object();
    // Keys that redact to the same text share one member, which holds the last value.
    for (auto it = value.begin(); it != value.end(); ++it) out[redact(it.key())] = redact_obj(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(redact_obj(item));
    return out;
  }
  return value;
}

}  // namespace quorvel::redact
