/*
 * Derives the values that identify an export: a short font-policy version from the bytes of an
 * allowlist file, and a render hash over a JSON payload of the render parameters. The hash takes
 * the font version as given in RenderParams and does not look it up. Absent values become JSON
 * null both in the payload and in the identities block, so the set of keys stays the same.
 */
#include "quorvel/rendercore/identity.h"

#include <fstream>
#include <system_error>

#include "core/digests.h"
#include "core/hashing.h"
#include "quorvel/rendercore/text/fonts.h"

namespace quorvel::rendercore {

namespace fs = std::filesystem;
using core::Json;

std::string fonts_policy_version(const fs::path& allowlist) {
  std::ifstream in(allowlist, std::ios::binary);
  // A failed open can leave errno at 0, which as an error code would read as success, so ENOENT
  // takes its place.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), allowlist.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), allowlist.string());
  return core::sha256_hex(data).substr(0, 16);
}

namespace identity {

Json reproducibility() {
  return Json{{"semantic", "同一 semantic 身份 = 同一张图、同一份导出意图"},
              {"visual", "同一 render 身份 = 同一渲染栈（后端 / 栅格器 / 字体政策 / 像素参数）下语义与视觉可复现"},
              {"byte", "字节逐位相同不由任何身份保证（跨平台 / 跨版本不承诺；同机同栈下只作观察）"}};
}

// The rendercore:: qualifier is needed because this function's name hides the outer one that takes
// a path.
std::string fonts_policy_version() { return rendercore::fonts_policy_version(fonts::allowlist_path()); }

namespace {
// An empty string stays a string, so it hashes differently from an absent value.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

std::string render_identity(const RenderParams& p) {
  Json px = nullptr;
  if (p.px) px = Json::array({p.px->first, p.px->second});
  Json payload = Json::object();
  payload["identity_version"] = IDENTITY_VERSION;
  payload["semantic"] = p.semantic;
  payload["backend"] = p.backend;
  payload["backend_version"] = p.backend_version;
  payload["renderer"] = opt(p.renderer);
  payload["renderer_version"] = opt(p.renderer_version);
  payload["fonts_version"] = opt(p.fonts_version);
  payload["px"] = px;
  payload["ppi"] = p.ppi ? Json(static_cast<double>(*p.ppi)) : Json(nullptr);
  payload["transparent"] = p.transparent ? Json(*p.transparent) : Json(nullptr);
  return core::canonical_sha256(payload);
}

Json identities(const std::optional<std::string>& semantic, const std::optional<std::string>& render,
                const std::optional<std::string>& artifact_sha256, const std::optional<std::string>& run) {
  Json out = Json::object();
  out["identity_version"] = IDENTITY_VERSION;
  out["semantic"] = opt(semantic);
  out["render"] = opt(render);
  out["artifact"] = opt(artifact_sha256);
  out["run"] = opt(run);
  return out;
}

}  // namespace identity
}  // namespace quorvel::rendercore
