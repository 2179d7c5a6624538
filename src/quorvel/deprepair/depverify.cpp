/*
 * Checks a Python environment after an install and reports what is wrong as a RepairError.
 * verify_imports has the target interpreter import the names, while verify_distributions compares
 * the plan with the installed metadata and returns the providers it found; both fail with the same
 * error code. The reasons travel in the error's extra field `imports`, which dist_reasons_of and
 * failure_fields read back. After a success, provider_receipt joins the install record with those
 * providers and takes a map such as versions_of returns as a fallback for versions.
 */
#include "quorvel/deprepair/depverify.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depintents.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/distmeta.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/workers/session/failures.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace quorvel::depverify {

using deprepair::RepairError;

// dist_reasons_of walks this list, so a reason missing here is filtered out of what it reports.
const std::vector<std::string> DIST_REASONS = {DIST_NOT_INSTALLED, DIST_VERSION_MISMATCH, DIST_DOES_NOT_PROVIDE,
                                               DIST_UNVERIFIABLE};

namespace {

std::string head(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

// "a.b.c" gives "a". Without a dot, find returns npos and substr keeps the whole name.
std::string top_level(const std::string& name) { return name.substr(0, name.find('.')); }

// Owns the probe's working directory. An empty path means creation failed and there is nothing to
// remove. The error_code overload keeps a failed removal from throwing out of the destructor.
struct Scratch {
  fs::path path;
  ~Scratch() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

// BaseException also catches SystemExit, so a module that exits during import becomes a result
// instead of ending the loop. The newline before the JSON separates it from anything a module
// printed without a line end, and json.dumps escapes newlines in messages, so the result stays on
// one line.
const std::string& imports_probe_source() {
  static const std::string SRC =
      "import json, sys\n"
      "r = {}\n"
      "for n in sys.argv[1:]:\n"
      "    try:\n"
      "        __import__(n)\n"
      "        r[n] = ''\n"
      "    except BaseException as e:\n"
      "        r[n] = '%s: %s' % (type(e).__name__, e)\n"
      "sys.stdout.write('\\n' + json.dumps(r) + '\\n')\n";
  return SRC;
}

std::map<std::string, std::string> probe_imports(const std::string& python, const std::vector<std::string>& names_in) {
  // 1.
  std::vector<std::string> names;
  // Keeps the first of each duplicate, in input order.
  for (const auto& n : names_in)
    if (healthprobe::valid_module_name(n) && std::find(names.begin(), names.end(), n) == names.end())
      names.push_back(n);
  std::map<std::string, std::string> out;
  if (names.empty()) return out;
  // For failures of the probe as a whole: each name gets the same text, and callers read a
  // non-empty text as a failed import.
  auto all = [&](const std::string& text) {
    for (const auto& n : names) out[n] = text;
    return out;
  };
  // 2.
  Scratch scratch;
  try {
    scratch.path = healthprobe::make_scratch_dir();
  } catch (const std::exception& e) {
    return all(head(e.what(), 200));
  }
  // 3. (a Conda activation failure propagates)
  auto [env, left] = launcher::activate_within(python, runtime::owned_env(python), IMPORT_PROBE_TIMEOUT_S);
  // 4.
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : runtime::probe_args()) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back(imports_probe_source());
  o.argv.insert(o.argv.end(), names.begin(), names.end());
  o.env = env;
  // With -c, Python may search the current directory for modules, so the child runs in the scratch
  // directory and not in the caller's.
  o.cwd = scratch.path.string();
  o.stdin_mode = core::Stdio::Null;
  // `left` is in seconds: 1.5 becomes 1500 ms. Zero or a negative rest is raised to 1 ms.
  const auto r = core::run_process(o, std::chrono::milliseconds(std::max<long long>(1, std::llround(left * 1000))));
  // 5.
  if (!r.started) return all(head(r.start_error, 200));
  if (r.timed_out) return all(head("timed out after " + std::to_string(std::llround(left)) + "s", 200));
  // 6.
  const std::string stdout_text = core::trim(core::decode_utf8_lossy(r.out));
  // The trim above removed the final newline, so the last element is the JSON line and whatever
  // the modules printed comes before it.
  const auto lines = core::split(stdout_text, '\n');
  Json map;
  if (!lines.empty()) {
    try {
      map = core::parse_json(core::trim(lines.back()));
    } catch (...) {
      map = nullptr;
    }
  }
  // Reached when the child ended without a readable result, for example after a crash. Its stderr
  // then serves as the reason, or a fixed text if stderr is empty.
  if (!map.is_object()) {
    const std::string err = core::trim(core::decode_utf8_lossy(r.err));
    return all(err.empty() ? "起不来" : head(err, 200));
  }
  // 7.
  for (const auto& n : names) {
    const Json* v = core::json_member(map, n.c_str());
    // A missing or non-string entry must not stay empty, because empty means the import worked.
    out[n] = v && v->is_string() ? v->get<std::string>() : "no result";
  }
  return out;
}

// Only a failed Conda activation is translated into a RepairError here; other exceptions pass
// through unchanged.
void verify_imports(const std::string& python, const std::vector<std::string>& names) {
  std::map<std::string, std::string> result;
  try {
    result = probe_imports(python, names);
  } catch (const runtime::ActivationUnavailable& e) {
    throw RepairError(deprepair::CODE_CONDA_UNAVAILABLE, head(e.message(), 400));
  }
  Json failing = Json::object();
  std::string message;
  for (const auto& n : names) {
    auto it = result.find(n);
    // Passes over names that probe_imports dropped, names that imported, and repeats of a failure
    // already listed.
    if (it == result.end() || it->second.empty() || failing.contains(n)) continue;
    failing[n] = it->second;
    message += (message.empty() ? "" : "; ") + n + ": " + it->second;
  }
  if (failing.empty()) return;
  // Only the message is cut to 800; `imports` keeps the text for each name as the probe gave it.
  throw RepairError(deprepair::ERROR_IMPORT_STILL_FAILED, head(message, 800), Json{{"imports", failing}});
}

// Does nothing for a record that is no object, is ok, or failed with another code, so callers
// still have to handle those failures themselves.
void raise_if_activation_unavailable(const Json& health) {
  if (!health.is_object() || core::json_bool(health, "ok")) return;
  if (core::json_str(health, "code") != deprepair::CODE_CONDA_UNAVAILABLE) return;
  throw RepairError(deprepair::CODE_CONDA_UNAVAILABLE, head(core::json_str(health, "detail"), 400),
                    Json{{"health", health}});
}

std::vector<Json> verify_distributions(const std::string& python, const std::vector<Json>& record,
                                       const std::vector<std::string>& requirements,
                                       const std::vector<std::string>& constraints,
                                       const std::vector<Json>& user_specified) {
  // 1.
  std::set<std::string> strict;
  // Names given by the user are held to a stricter standard: for them, being unable to check is
  // itself a problem.
  for (const auto& u : user_specified) {
    const std::string n = core::json_str(u, "import_name");
    if (!n.empty()) strict.insert(n);
  }
  // 2.
  std::map<std::string, std::vector<std::string>> wanted, limits;
  // Several requirements for one distribution add up, and step 6 tests each specifier. Texts that
  // don't parse or aren't declared are skipped. Step 7 looks names up in normalised form, so the
  // keys must have that form too.
  for (const auto& text : requirements)
    if (auto i = depintents::parse_intent(text, "", "")) {
      if (i->declared() && !i->name.empty()) wanted[i->name].push_back(i->specifier);
    }
  for (const auto& text : constraints)
    if (auto i = depintents::parse_intent(text, "", "")) {
      if (i->declared() && !i->name.empty()) limits[i->name].push_back(i->specifier);
    }
  // 3.
  depplan::Facts facts;
  std::shared_ptr<const distmeta::Index> index;
  try {
    facts = depplan::target_facts(python, false);
    index = depplan::static_index(facts);
  } catch (const runtime::ActivationUnavailable& e) {
    // The reset runs on both failure paths as well as after success, so no exit from this block
    // leaves the entry for this interpreter in place.
    depplan::reset_cache(python);
    throw RepairError(deprepair::CODE_CONDA_UNAVAILABLE, head(e.message(), 400));
  } catch (...) {
    depplan::reset_cache(python);
    throw;
  }
  depplan::reset_cache(python);
  std::vector<std::pair<std::string, std::string>> problems;  // key -> reason, in first-seen order
  auto problem = [&](const std::string& key, const std::string& reason) {
    for (auto& p : problems)
      if (p.first == key) {
        // A later reason replaces the earlier one but keeps its position. Step 6 uses distribution
        // names as keys and step 7 import names, so where both are "foo", a reason from step 7
        // wins.
        p.second = reason;
        return;
      }
    problems.emplace_back(key, reason);
  };
  std::vector<Json> providers;
  // Without facts nothing can be compared, so only the user's own names are reported.
  if (!facts) {
    // 4.
    for (const auto& n : strict) problem(n, DIST_UNVERIFIABLE);
  } else {
    const bool checked = index && index->checked;
    // 5.
    std::map<std::string, std::string> observed;
    if (checked)
      for (const auto& e : record) {
        const std::string name = core::json_str(e, "import_name");
        if (name.empty()) continue;
        // Collects versions from the unshadowed candidates for the recorded imports. The first
        // version seen for a distribution stays, and step 6 prefers it to the one in
        // facts->installed.
        for (const auto& c : index->lookup(top_level(name)).candidates)
          if (!c.shadowed && !c.version.empty() && !observed.count(c.key())) observed[c.key()] = c.version;
      }
    // 6.
    for (const auto& [name, specs] : wanted) {
      std::optional<std::string> version;
      if (observed.count(name)) version = observed[name];
      else if (facts->installed.count(name)) version = facts->installed.at(name);
      if (!version) {
        problem(name, DIST_NOT_INSTALLED);
        continue;
      }
      std::vector<std::string> all = specs;
      if (limits.count(name)) all.insert(all.end(), limits[name].begin(), limits[name].end());
      // Only a definite false counts as a mismatch; a specifier that can't be decided yields an
      // empty optional and passes. With version 2.1, specs ">=2" and limit "<2" give a mismatch
      // through the limit.
      for (const auto& spec : all)
        if (!spec.empty() && depresolve::version_satisfies(spec, *version) == std::optional<bool>(false)) {
          problem(name, DIST_VERSION_MISMATCH);
          break;
        }
    }
    // 7.
    for (const auto& e : record) {
      const std::string full = core::json_str(e, "import_name");
      const std::string import = top_level(full);
      const std::string dist = depresolve::normalize_distribution(core::json_str(e, "distribution"));
      if (import.empty() || !wanted.count(dist)) continue;
      // A user's "foo" also covers the record entry "foo.bar", through its top-level name.
      const bool is_strict = strict.count(full) || strict.count(import);
      if (!checked) {
        if (is_strict) problem(import, DIST_UNVERIFIABLE);
        continue;
      }
      const auto look = index->lookup(import);
      // Candidates are not judged while their order is unresolved, so this is treated like an
      // index that wasn't checked.
      if (look.order_unresolved) {
        if (is_strict) problem(import, DIST_UNVERIFIABLE);
        continue;
      }
      bool provided = false;
      for (const auto& c : look.candidates)
        if (!c.shadowed && c.key() == dist) {
          providers.push_back(Json{{"import_name", import},
                                   {"distribution", dist},
                                   {"version", c.version},
                                   {"provenance", c.provenance}});
          provided = true;
          break;
        }
      if (provided) continue;
      // If candidates exist but none is an unshadowed match for the planned distribution, the
      // entry fails for everyone. If there are none at all, it fails only for a name the user
      // gave.
      if (!look.candidates.empty() || is_strict) problem(import, DIST_DOES_NOT_PROVIDE);
    }
  }
  // 8.
  if (problems.empty()) return providers;
  std::string text;
  Json imports = Json::object();
  for (const auto& [key, reason] : problems) {
    text += (text.empty() ? "" : "; ") + key + ": " + reason;
    imports[key] = reason;
  }
  // The cut applies to the list of problems alone, so the leading sentence stays whole.
  throw RepairError(deprepair::ERROR_IMPORT_STILL_FAILED, "装上的发行包与计划不符: " + head(text, 760),
                    Json{{"imports", imports}});
}

// verify_imports uses the same code with free texts such as "ImportError: ..." as values. Keeping
// only members of DIST_REASONS drops those, so a failed import probe yields an empty list.
std::vector<std::string> dist_reasons_of(const RepairError& error) {
  std::vector<std::string> out;
  if (error.code() != deprepair::ERROR_IMPORT_STILL_FAILED) return out;
  std::set<std::string> seen;
  if (const Json* imports = core::json_member(error.extra(), "imports"))
    if (imports->is_object())
      for (const auto& [k, v] : imports->items())
        if (v.is_string()) seen.insert(v.get<std::string>());
  for (const auto& r : DIST_REASONS)
    if (seen.count(r)) out.push_back(r);
  return out;
}

Json failure_fields(const RepairError& error, std::initializer_list<const char*> carried) {
  Json fields{{"code", error.code()},
              {"error", error.message().empty() ? error.code() : error.message()},
              {"dist_reasons", dist_reasons_of(error)}};
  // Carried keys are written last, so one named like a base field, such as "error", would replace
  // it.
  if (error.extra().is_object())
    for (const char* key : carried)
      if (error.extra().contains(key)) fields[key] = error.extra()[key];
  return fields;
}

// A null pointer or an exception of another type gives an empty list.
std::vector<std::string> dist_reasons_of(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const RepairError& e) {
    return dist_reasons_of(e);
  } catch (...) {
  }
  return {};
}

std::vector<Json> provider_receipt(const std::vector<Json>& record, const std::vector<Json>& providers,
                                   const std::map<std::string, std::string>& versions,
                                   const std::string& generation) {
  // 1.
  std::map<std::pair<std::string, std::string>, const Json*> by_key;
  // The map points into `providers`, which must stay unchanged during the call. For a repeated
  // pair the first provider counts.
  for (const auto& p : providers) {
    auto key = std::make_pair(core::json_str(p, "import_name"), core::json_str(p, "distribution"));
    if (!by_key.count(key)) by_key[key] = &p;
  }
  std::vector<Json> out;
  for (const auto& e : record) {
    // 2.
    const std::string dist = depresolve::normalize_distribution(core::json_str(e, "distribution"));
    if (dist.empty()) continue;
    const std::string source = core::json_str(e, "resolution_source");
    const auto& ok = depresolve::INSTALLABLE_SOURCES;
    // Entries without a distribution were skipped above; any other must name an installable
    // source, or the whole receipt is abandoned with a logic_error.
    if (std::find(ok.begin(), ok.end(), source) == ok.end())
      throw std::logic_error("install record entry without an installable resolution source: " + dist);
    // 3.
    const std::string name = core::json_str(e, "import_name");
    // verify_distributions stores top-level imports, so "foo.bar" is looked up as "foo", while the
    // receipt keeps the full name.
    auto it = by_key.find({top_level(name), dist});
    const Json* p = it == by_key.end() ? nullptr : it->second;
    std::string version = p ? core::json_str(*p, "version") : "";
    // The provider's version comes first, then the map, whose keys must be normalised. If neither
    // has one, the version stays empty.
    if (version.empty()) {
      auto v = versions.find(dist);
      if (v != versions.end()) version = v->second;
    }
    out.push_back(Json{{"import_name", name},
                       {"distribution", dist},
                       {"version", version},
                       {"source", source},
                       {"provenance", p ? core::json_str(*p, "provenance") : ""},
                       {"generation", generation}});
  }
  return out;
}

std::map<std::string, std::string> versions_of(const std::string& python,
                                               const std::vector<std::string>& distributions) {
  std::map<std::string, std::string> out;
  auto inv = piprunner::inventory(python);
  // An unavailable inventory gives an empty map, just as if none of the distributions were
  // installed.
  if (!inv) return out;
  for (const auto& d : distributions) {
    const std::string key = depresolve::normalize_distribution(d);
    auto it = inv->find(key);
    if (it != inv->end()) out[key] = it->second.version;
  }
  return out;
}

void note_unreadable_installs(const fs::path& project, const std::vector<Json>& record, const std::string& python) {
  for (const auto& e : record) {
    if (!e.is_object()) continue;
    const std::string name = core::json_str(e, "import_name");
    if (!name.empty()) pool::note_unreadable_install(project.string(), name, python);
  }
}

}  // namespace quorvel::depverify
