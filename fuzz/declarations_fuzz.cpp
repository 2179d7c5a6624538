// Fuzz target for the declaration texts of a user's project: requirements
// lines, pyproject.toml (valid TOML and the lenient scan of a broken one)
// and single requirement strings. Nothing may crash, and every pair the
// lossy rule keeps must pass the strict syntax again with its normalised
// name.
#include "quorvel/deps/depresolve.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  namespace depresolve = quorvel::depresolve;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, spec] : depresolve::parse_requirements_text(text))
    if (!depresolve::parse_requirement(name + spec) || depresolve::normalize_distribution(name) != name) std::abort();
  for (const auto& line : depresolve::pyproject_dependency_strings(text)) (void)depresolve::parse_requirement(line);
  if (auto r = depresolve::parse_requirement(text))
    if (r->first + r->second != text) std::abort();
  return 0;
}
