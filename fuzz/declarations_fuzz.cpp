// Fuzz target for the declaration texts of a user's project: requirements
// lines, pyproject.toml (valid TOML and the lenient scan of a broken one),
// PEP 723 blocks, single requirement strings, versions. Nothing may crash;
// every pair the lossy rule keeps must pass the strict syntax again with its
// normalised name; every declared intent's installer string must read back
// as the same intent; versions and requirements must print to texts that
// read back the same.
#include "core/error.h"
#include "quorvel/depanalysis/depintents.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/packaging.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check_round_trip(const quorvel::depintents::DependencyIntent& intent) {
  namespace depintents = quorvel::depintents;
  if (!intent.declared()) return;
  std::string line;
  try {
    line = depintents::requirement_string(intent, true);
  } catch (const quorvel::Error&) {
    return;  // a name without the strict shape is refused, never handed on
  }
  auto again = depintents::parse_intent(line, intent.group, intent.source, intent.kind);
  if (!again || again->kind != intent.kind || again->name != intent.name || again->specifier != intent.specifier ||
      again->extras != intent.extras || again->marker != intent.marker)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  namespace depresolve = quorvel::depresolve;
  namespace depintents = quorvel::depintents;
  namespace packaging = quorvel::packaging;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, spec] : depresolve::parse_requirements_text(text))
    if (!depresolve::parse_requirement(name + spec) || depresolve::normalize_distribution(name) != name) std::abort();
  for (const auto& line : depresolve::pyproject_dependency_strings(text)) (void)depresolve::parse_requirement(line);
  if (auto r = depresolve::parse_requirement(text))
    if (r->first + r->second != text) std::abort();
  for (const auto& i : depintents::parse_intents_text(text, "requirements.txt", "requirements.txt")) check_round_trip(i);
  for (const auto& i : depintents::pyproject_intents(text)) check_round_trip(i);
  for (const auto& i : depintents::pep723_intents(text, "plot.py")) check_round_trip(i);
  if (auto v = packaging::Version::parse(text)) {
    auto again = packaging::Version::parse(v->str());
    if (!again || packaging::Version::compare(*v, *again) != 0 || again->str() != v->str()) std::abort();
  }
  if (auto r = packaging::Requirement::parse(text)) {
    auto again = packaging::Requirement::parse(r->str());
    if (!again || again->str() != r->str()) std::abort();
  }
  return 0;
}
