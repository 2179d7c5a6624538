// Python packaging's version and requirement texts: PEP 440 versions and
// specifier sets (with a containment test that can admit pre-releases),
// PEP 508 requirements (extras, markers, direct references) and markers
// (their normalised text and their evaluation), PEP 503 names. The one
// facility of the engine for these texts: declared intents, the installed-
// version check, the joint plan and the repair core all reach it here.
//
// It reads texts exactly as the `packaging` library (23.0, Debian's
// python3-packaging) does, refusals included; tests/fixtures/
// packaging_cases.json holds the cases that keep it so. Nothing here
// throws for bad input: a text that cannot be read gives nothing, and a
// question that `packaging` would answer with an exception (a version
// that is not PEP 440 text, a marker variable the environment lacks)
// gives nothing as well.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::packaging {

// PEP 503: every run of "-", "_" and "." becomes one "-", then lower case.
std::string canonicalize_name(std::string_view name);

// A PEP 440 version. Numbers are kept as decimal digits, so any length
// compares correctly.
class Version {
 public:
  static std::optional<Version> parse(std::string_view text);

  std::string str() const;             // the normalised text
  std::string public_version() const;  // without the local part
  std::string base_version() const;    // epoch and release only
  bool is_prerelease() const;          // a pre-release or development release
  bool is_postrelease() const;
  bool has_local() const { return has_local_; }
  std::string local() const;  // the local part, "" when none

  // -1, 0 or 1 in PEP 440 order.
  static int compare(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
  friend bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }

 private:
  friend std::string canonicalize_version(std::string_view version, bool strip_trailing_zero);
  struct Local {
    bool numeric = false;
    std::string text;  // digits without leading zeros, or lower-case letters and digits
  };
  std::string epoch_ = "0";
  std::vector<std::string> release_;
  std::string pre_letter_;  // "" when none: a, b, rc
  std::string pre_number_;
  bool has_post_ = false;
  std::string post_;
  bool has_dev_ = false;
  std::string dev_;
  bool has_local_ = false;
  std::vector<Local> local_;
};

// The version text with trailing ".0" release parts dropped (unless
// `strip_trailing_zero` is false); a text that is no version comes back as it is.
std::string canonicalize_version(std::string_view version, bool strip_trailing_zero = true);

// One clause: an operator and its version text as written (blanks removed).
class Specifier {
 public:
  static std::optional<Specifier> parse(std::string_view text);
  const std::string& op() const { return op_; }
  const std::string& version() const { return version_; }
  std::string str() const { return op_ + version_; }
  // Whether the clause admits pre-releases by itself; nothing when its
  // version cannot be read.
  std::optional<bool> prereleases() const;
  // Nothing when the question cannot be answered (see the header).
  std::optional<bool> contains(const Version& item, std::optional<bool> prereleases = std::nullopt) const;
  // The identity of a clause within a set: operator and canonical version.
  std::string canonical_key() const;

 private:
  std::string op_, version_;
};

// A comma-separated set of clauses (empty clauses are skipped, equal
// clauses kept once).
class SpecifierSet {
 public:
  static std::optional<SpecifierSet> parse(std::string_view text);
  // The clauses' texts sorted and joined by ",": ">=1.2,<2" gives "<2,>=1.2".
  std::string str() const;
  // The clauses, sorted by their text.
  const std::vector<Specifier>& clauses() const { return specs_; }
  bool empty() const { return specs_.empty(); }
  // Without `prereleases`, pre-releases are admitted when a clause admits
  // them by itself.
  std::optional<bool> contains(const Version& item, std::optional<bool> prereleases = std::nullopt) const;
  // A version given as text; nothing when it is no PEP 440 version.
  std::optional<bool> contains(std::string_view item, std::optional<bool> prereleases = std::nullopt) const;

 private:
  std::vector<Specifier> specs_;
};

// The values of the marker variables (python_version, sys_platform, ...).
// `extra` counts as "" when absent.
using MarkerEnvironment = std::map<std::string, std::string>;

// A PEP 508 environment marker.
class Marker {
 public:
  struct Node;
  static std::optional<Marker> parse(std::string_view text);
  // The normalised text: single blanks, values in double quotes
  // (`python_version >= "3.8"`).
  std::string str() const;
  // Nothing when a variable is missing from the environment or a
  // comparison is undefined (as `packaging` raises).
  std::optional<bool> evaluate(const MarkerEnvironment& environment) const;

  std::shared_ptr<const std::vector<Node>> items;  // internal: the parsed expression
};

// A PEP 508 requirement.
struct Requirement {
  std::string name;                 // as written
  std::string url;                  // the direct reference, or ""
  std::vector<std::string> extras;  // as written, distinct, sorted
  SpecifierSet specifier;
  std::optional<Marker> marker;

  // Nothing for a text that is no PEP 508 requirement.
  static std::optional<Requirement> parse(std::string_view text);
  std::string str() const;  // `packaging`'s text of it
};

}  // namespace quorvel::packaging
