/*
 * Turns a command line into an open request and the request into its event payload. Parsing first
 * collects the raw value of each flag and judges the values only afterwards, so a later repeat can
 * replace or drop an earlier one.
 */
#include "openrequest.h"

#include "core/strutil.h"

namespace quorvel::shell::openrequest {

namespace {

bool is_handoff_id(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<OpenRequest> parse_open_args(const std::vector<std::string>& args) {
  std::optional<std::string> project, stem, pick, native;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* field = nullptr;
    if (a == "--open") field = &project;
    else if (a == "--stem") field = &stem;
    else if (a == "--pick-script") field = &pick;
    else if (a == "--native-session") field = &native;
    if (!field) continue;
    if (i + 1 < args.size()) {
      *field = args[++i];
    } else {
      field->reset();
    }
  }
  // Trimming serves only the blank test; the value itself keeps its spaces.
  if (!project || core::trim_unicode(*project).empty()) return std::nullopt;
  OpenRequest r;
  r.project = *project;
  if (stem && !core::trim_unicode(*stem).empty()) r.stem = stem;
  // A blank stem counts as absent and so lets the pick through.
  if (!r.stem && pick && !core::trim_unicode(*pick).empty()) r.pick = pick;
  // A malformed id is dropped without failing the request.
  if (native && is_handoff_id(*native)) r.native = native;
  return r;
}

core::Json to_json(const OpenRequest& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
  core::Json j = core::Json::object();
  j["project"] = r.project;
  j["stem"] = opt(r.stem);
  j["pick"] = opt(r.pick);
  j["native"] = opt(r.native);
  return j;
}

}  // namespace quorvel::shell::openrequest
