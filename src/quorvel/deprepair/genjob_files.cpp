// The pure pieces of the managed generation transaction: the requirement
// and constraint files pip receives, the joint pip command lines, the
// complete requirement set of a new generation and the install record's
// source check. No process is started here.
#include "core/atomicio.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depintents.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/genjob.h"
#include "quorvel/deprepair/managedenv.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace quorvel::genjob {

namespace {

// The canonical line of a requirement or constraint text, or nothing when
// it does not parse as a declaration.
std::optional<std::string> canonical(const std::string& text, const std::string& kind) {
  // A parse that throws and a parse that yields no declared intent end alike in an empty result,
  // so the caller can raise one error that quotes the text as it was given.
  try {
    auto intent = depintents::parse_intent(text, "", "", kind);
    if (!intent || !intent->declared()) return std::nullopt;
    return depintents::requirement_string(*intent, !intent->marker.empty());
  } catch (const Error&) {
    return std::nullopt;
  }
}

// "sha256", "sha384" or "sha512", a colon and 64 to 128 hexadecimal digits.
bool hash_shaped(const std::string& h) {
  const size_t colon = h.find(':');
  // A text without a colon is refused here, before substr splits it; a second colon would land in
  // the digits and fail the hexadecimal test.
  if (colon == std::string::npos) return false;
  const std::string algorithm = h.substr(0, colon);
  if (algorithm != "sha256" && algorithm != "sha384" && algorithm != "sha512") return false;
  const std::string digits = h.substr(colon + 1);
  if (digits.size() < 64 || digits.size() > 128) return false;
  // The unsigned char parameter matters: isxdigit is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  return std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// The marker goes first, then everything from the first extra, operator, space or URL sign:
// "Foo[bar]>=1.2; python_version < '3.9'" becomes "Foo[bar]>=1.2" and then "Foo". Case and
// punctuation stay, so names must be normalized before they are compared.
std::string name_of(const std::string& requirement) {
  std::string text = requirement.substr(0, requirement.find(';'));
  size_t cut = text.find_first_of("[<>=!~ @");
  return core::trim(text.substr(0, cut));
}

// Both lists are checked and built in memory before the folder is made, so a refused line or hash
// leaves earlier files untouched.
PlanFiles write_plan_files(const fs::path& folder, const std::vector<std::string>& requirements,
                           const std::vector<std::string>& constraints,
                           const std::map<std::string, std::vector<std::string>>* hashes) {
  std::string req_text, con_text;
  std::vector<std::string> req_lines, con_lines;
  for (const auto& r : requirements) {
    auto line = canonical(r, depintents::INTENT_KIND_REQUIREMENT);
    if (!line) throw deprepair::RepairError(CODE_REQUIREMENT_INVALID, "需求串不合形状: " + quoted(r), Json::object(), 400);
    std::string out = *line;
    if (hashes) {
      // The lookup uses the requirement text as passed in, not its canonical line; a key spelled
      // differently finds nothing and the line is written without hashes.
      auto it = hashes->find(r);
      if (it != hashes->end()) {
        for (const auto& h : it->second) {
          // Checking the shape before appending keeps spaces and further pip options out of the
          // requirement line.
          if (!hash_shaped(h)) throw deprepair::RepairError(CODE_REQUIREMENT_INVALID, "hash 不合形状: " + quoted(h), Json::object(), 400);
          out += " --hash=" + h;
        }
      }
    }
    req_lines.push_back(out);
  }
  for (const auto& c : constraints) {
    auto line = canonical(c, depintents::INTENT_KIND_CONSTRAINT);
    if (!line) throw deprepair::RepairError(CODE_REQUIREMENT_INVALID, "约束串不合形状: " + quoted(c), Json::object(), 400);
    con_lines.push_back(*line);
  }
  std::error_code ec;
  core::makefolders::make(folder, ec);
  PlanFiles files{folder / "requirements.txt", folder / "constraints.txt"};
  atomicio::write_bytes(files.requirements, core::join(req_lines, "\n") + "\n");
  // An empty list still produces a file holding one newline, so the "-c" argument has a file to
  // name.
  atomicio::write_bytes(files.constraints, core::join(con_lines, "\n") + "\n");
  return files;
}

std::vector<std::string> pip_install_joint_argv(const std::string& python, const fs::path& requirements,
                                                const fs::path& constraints, bool require_hashes,
                                                const std::optional<std::string>& index_url) {
  // With "--only-binary=:all:" pip accepts wheels only and builds nothing from source;
  // "--no-input" keeps it from waiting at a prompt.
  std::vector<std::string> argv{python, "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                                "--only-binary=:all:"};
  if (index_url) {
    argv.push_back("--index-url");
    argv.push_back(*index_url);
  }
  argv.insert(argv.end(), {"-r", requirements.string(), "-c", constraints.string()});
  if (require_hashes) argv.push_back("--require-hashes");
  return argv;
}

std::vector<std::string> pip_check_argv(const std::string& python) {
  return {python, "-m", "pip", "check", "--disable-pip-version-check", "--no-input"};
}

std::vector<std::string> generation_requirements(const fs::path& project, const std::vector<std::string>& delta,
                                                 bool hash_mode, bool replace) {
  std::vector<std::string> out;
  auto add = [&](const std::string& r) {
    // Only identical texts count as duplicates, and the first one keeps its place.
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  };
  // Under "--require-hashes" pip demands a hash for each requirement, so adapter and ledger lines
  // are not mixed in.
  if (hash_mode) {
    for (const auto& r : delta) add(r);
    return out;
  }
  for (const auto& r : depplan::ADAPTER_REQUIREMENTS) add(r);
  std::set<std::string> delta_names, replaced;
  for (const auto& r : delta) {
    const std::string n = depresolve::normalize_distribution(name_of(r));
    delta_names.insert(n);
    // If the delta names B and B's peers include A, a ledger line for A is dropped although the
    // delta never mentions A.
    for (const auto& peer : depresolve::provider_peers(n)) replaced.insert(depresolve::normalize_distribution(peer));
  }
  std::vector<std::string> ledger;
  if (!replace) ledger = managedenv::installed_requirements(project);
  std::vector<std::string> ledger_names;
  for (const auto& line : ledger) ledger_names.push_back(depresolve::normalize_distribution(name_of(line)));
  // Among ledger lines that are peers the later one wins. With A, B, C where C is a peer of A, i=0
  // finds C at j=2 and marks A as replaced, while C stays.
  for (size_t i = 0; i < ledger.size(); ++i) {
    const auto peers = depresolve::provider_peers(ledger_names[i]);
    for (size_t j = i + 1; j < ledger.size(); ++j) {
      if (peers.count(ledger_names[j])) {
        replaced.insert(ledger_names[i]);
        break;
      }
    }
  }
  for (size_t i = 0; i < ledger.size(); ++i) {
    // The match is by normalized name, not by text, so a pinned "a==1" gives way to "a>=2" in the
    // delta.
    if (delta_names.count(ledger_names[i]) || replaced.count(ledger_names[i])) continue;
    add(ledger[i]);
  }
  for (const auto& r : delta) add(r);
  return out;
}

void require_record_sources(const std::vector<Json>& record) {
  for (const auto& entry : record) {
    // Entries that are not objects, or that name no distribution, are passed over without an
    // error.
    if (!entry.is_object()) continue;
    const std::string dist = core::json_str(entry, "distribution");
    if (dist.empty()) continue;
    const std::string source = core::json_str(entry, "resolution_source");
    if (!core::contains(depresolve::INSTALLABLE_SOURCES, source))
      throw deprepair::RepairError(CODE_INSTALL_FAILED, "装入记录缺 resolution_source: " + depresolve::normalize_distribution(dist));
  }
}

}  // namespace quorvel::genjob
