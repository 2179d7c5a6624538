// Final acceptance of a file about to be delivered: its physical size at
// each format's own precision, its declared density where the format has
// one, and whether the font names in it match the requested family. Every
// check answers true (passes), false (fails) or null (cannot be checked);
// null is never merged into passing, and `check_file` lists such checks in
// `unverified`.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "quorvel/rendercore/svg/svgasset.h"

namespace quorvel::artifactcheck {

constexpr double SIZE_TOL_MM = 0.05;
constexpr double PX_TOL = 1.0;
constexpr double DPI_TOL = 0.5;
constexpr double EPS_TOL_MM = 25.4 / 72.0;

using SizeMM = std::optional<std::array<double, 2>>;

// The result of the format with `failed`, `unverified` and `ok`; never
// throws: a file that cannot be read gives an `error` result, never ok.
core::Json check_file(const std::filesystem::path& path, const std::string& format, const SizeMM& expect_mm,
                      std::optional<int> dpi, const std::optional<std::string>& font_family);

// The per-format results; they may throw on unreadable files.
core::Json check_pdf(const std::filesystem::path& path, const SizeMM& expect_mm,
                     const std::optional<std::string>& font_family);
// With a document (already accepted by the static SVG boundary) the file is
// not read.
core::Json check_svg(const std::filesystem::path& path, const SizeMM& expect_mm,
                     const std::optional<std::string>& font_family,
                     const rendercore::svgasset::Document* root = nullptr);
core::Json check_raster(const std::filesystem::path& path, const std::string& format, const SizeMM& expect_mm,
                        std::optional<int> dpi, const std::optional<std::string>& font_family);
core::Json check_eps(const std::filesystem::path& path, const SizeMM& expect_mm,
                     const std::optional<std::string>& font_family);

// The three-valued font verdict: null when nothing was requested, when
// there are no names or the request normalises to nothing; else whether
// the normalised request is contained in every normalised name.
std::optional<bool> font_names_match(const std::optional<std::string>& requested, const std::vector<std::string>& names);

}  // namespace quorvel::artifactcheck
