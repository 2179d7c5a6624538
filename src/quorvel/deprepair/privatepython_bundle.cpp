/*
 * Decides whether a runtime archive shipped inside the signed macOS app may be used. The entry
 * check rules out other builds and targets, then hands this process's executable and its folder to
 * the path and manifest comparison. That comparison runs codesign between two reads of the
 * manifest, so the signature result and the compared text belong together. A failed step, thrown
 * or returned, ends as a plain false for the caller.
 */
#include "quorvel/deprepair/privatepython_bundle.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/envs/runtime.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace quorvel::privatepython_bundle {

namespace {

// The packaged desktop build on macOS, the only build that ships a signed
// archive with a sealed manifest.
bool packaged_macos() { return sysprobe::host_os() == "macos" && runtime::is_frozen(); }

// An empty file gives an empty string; nothing is returned only when opening or reading fails.
std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Compares text only, so both paths must already be canonical. The added slash keeps /A/X.app2/f
// from counting as inside /A/X.app, and a folder is not inside itself.
bool inside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string(), f = folder.string();
  return core::starts_with(p, f + "/");
}

// Returns the output only after exit status 0; every other end throws VerifyFailed. Stderr is
// merged because codesign -d writes its description there, and the team search needs that text.
std::string run_verifier(const std::vector<std::string>& argv) {
  core::SpawnOptions o;
  o.argv = argv;
  o.stdin_mode = core::Stdio::Null;
  o.stderr_to_stdout = true;
  auto r = core::run_process(o, std::chrono::seconds(VERIFY_TIMEOUT_S));
  if (!r.started) throw VerifyFailed("codesign could not start: " + r.start_error);
  if (r.timed_out) throw VerifyFailed("codesign timed out");
  if (r.status != 0) throw VerifyFailed("codesign refused: " + core::trim(r.out));
  return r.out;
}

}  // namespace

// Walks up from the resolved path, which may itself be the bundle, and returns the nearest .app:
// /A.app/Contents/B.app/x gives B.app.
std::optional<fs::path> containing_app(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  for (fs::path p = real; !p.empty(); p = p.parent_path()) {
    if (core::ends_with(p.filename().string(), ".app")) return p;
    // The root is its own parent, so without this stop the walk would never end.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// The executable must meet the general requirement before its team is read. The executable and the
// whole bundle are then checked against that same team.
void verify_app(const fs::path& app, const fs::path& executable, const fs::path& verifier) {
  const std::string v = verifier.string(), exe = executable.string();
  run_verifier({v, "--verify", "--strict", "-R", DEVELOPER_ID_REQUIREMENT, exe});
  const std::string description = run_verifier({v, "-d", "--verbose=4", exe});
  // "TeamIdentifier=AB12CD34EF" yields AB12CD34EF, while "TeamIdentifier=not set" does not match
  // and leaves the id empty. Ten capitals or digits also cannot break the quoting of the
  // requirement built below.
  static const std::regex team(R"(^TeamIdentifier=([A-Z0-9]{10})$)");
  std::string id;
  for (auto line : core::py_splitlines(description)) {
    std::smatch m;
    std::string l(line);
    if (std::regex_match(l, m, team)) {
      id = m[1];
      break;
    }
  }
  if (id.empty()) throw VerifyFailed("signed sidecar has no valid TeamIdentifier");
  const std::string with_team =
      std::string(DEVELOPER_ID_REQUIREMENT) + " and certificate leaf[subject.OU] = \"" + id + "\"";
  run_verifier({v, "--verify", "--strict", "-R", with_team, exe});
  run_verifier({v, "--verify", "--deep", "--strict", "-R", with_team, app.string()});
}

bool accepts_in_app(const core::Json& identity, const fs::path& archive, const std::string& digest, int64_t size,
                    const fs::path& executable, const fs::path& internal_dir, const fs::path& verifier) {
  try {
    std::error_code ec;
    const fs::path exe = fs::canonical(executable, ec);
    if (ec) return false;
    auto app = containing_app(exe);
    if (!app) return false;
    const fs::path internal = fs::canonical(internal_dir, ec);
    if (ec) return false;
    const fs::path canonical_archive =
        fs::canonical(internal / "private-python" / core::json_str(identity, "archive_name"), ec);
    if (ec) return false;
    const fs::path manifest = fs::canonical(internal / "quorvel" / "resources" / MANIFEST_NAME, ec);
    if (ec) return false;
    if (!inside(internal, *app) || !inside(canonical_archive, *app) || !inside(manifest, *app)) return false;
    // The caller's archive must resolve to the very file named by the identity; an equal copy
    // elsewhere is refused.
    if (fs::canonical(archive, ec) != canonical_archive || ec) return false;
    auto first = read_bytes(manifest);
    if (!first) return false;
    auto parsed = core::try_parse_json(*first);
    if (!parsed || !parsed->is_object()) return false;
    // Every identity field must match in the manifest; extra manifest keys are ignored.
    for (const auto& [key, value] : identity.items())
      if (!parsed->contains(key) || (*parsed)[key] != value) return false;
    // The archive is not hashed here: digest and size are the caller's measurements and must equal
    // the manifest's.
    if (!parsed->contains("sha256") || (*parsed)["sha256"] != digest) return false;
    if (!parsed->contains("size") || (*parsed)["size"] != size) return false;
    verify_app(*app, exe, verifier);
    // The manifest was parsed before the signature check, so it must still hold the same bytes
    // afterwards.
    auto second = read_bytes(manifest);
    return second && *second == *first;
  } catch (...) {
    return false;
  }
}

bool accepts(const core::Json& identity, const fs::path& archive, const std::string& digest, int64_t size) {
  try {
    if (!packaged_macos()) return false;
    if (core::env_nonempty(runtime::PRIVATE_PYTHON_BUNDLE_ENV)) return false;
    if (!identity.is_object() || !core::starts_with(core::json_str(identity, "target"), "macos-")) return false;
    // Only the packaged macOS build reaches this point; its internal data
    // folder is the engine package's own folder.
    const fs::path exe = core::self_executable();
    return accepts_in_app(identity, archive, digest, size, exe, exe.parent_path());
  } catch (...) {
    return false;
  }
}

int smoke_main() {
  // The run proves the road of the final signed macOS app; every other
  // build ends here, before anything is read or written.
  std::fprintf(stderr, "%s\n", SMOKE_NEEDS_MACOS);
  return 1;
}

}  // namespace quorvel::privatepython_bundle
