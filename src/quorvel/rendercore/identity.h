// The identities of an export and the render core's own identity.
//
// Four identities stand side by side in every artifact manifest and are never
// folded into each other: semantic (which figure and which export intent),
// render (who drew it and how), artifact (the SHA-256 of the sealed file's
// bytes) and run (the opaque id of one job). Equal render identities promise
// the same rendering stack and parameters, not equal bytes across machines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"

namespace quorvel::rendercore {

// Name and version of this back end; both enter every render identity and
// the preview cache key, so changing either invalidates cached renders.
inline constexpr const char* BACKEND_NAME = "rendercore";
inline constexpr const char* BACKEND_VERSION = "0.1";

// First 16 hexadecimal digits of the SHA-256 of the allowlist file's bytes;
// throws std::system_error when it cannot be read.
std::string fonts_policy_version(const std::filesystem::path& allowlist);

}  // namespace quorvel::rendercore

namespace quorvel::rendercore::identity {

inline constexpr int IDENTITY_VERSION = 1;

// The statement attached to every public manifest summary: {semantic,
// visual, byte}.
core::Json reproducibility();

// The font-policy version of the approved fonts shipped with the engine.
std::string fonts_policy_version();

struct RenderParams {
  std::string semantic;
  std::string backend = BACKEND_NAME;
  std::string backend_version = BACKEND_VERSION;
  std::optional<std::string> renderer, renderer_version, fonts_version;
  std::optional<std::pair<int64_t, int64_t>> px;  // absent: null
  std::optional<double> ppi;
  std::optional<bool> transparent;
};

// "sha256:" + the SHA-256 of the canonical JSON of the render parameters
// with identity_version 1 (absent values written as null).
std::string render_identity(const RenderParams& params);

// {identity_version, semantic, render, artifact, run}.
core::Json identities(const std::optional<std::string>& semantic, const std::optional<std::string>& render,
                      const std::optional<std::string>& artifact_sha256, const std::optional<std::string>& run);

}  // namespace quorvel::rendercore::identity
