// A read-only probe of an EPS file's DSC header: the one place that says how
// large a produced EPS is. It never fails; absent means unknown.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

namespace quorvel::rendercore::epsfile {

// Whether the file begins with "%!PS-Adobe"; an unreadable file is not one.
bool is_eps(const std::filesystem::path& path);
// (width, height) in pt from the first valid HiRes box, else the first valid
// plain box, in the first and last 8 KiB of the file; absent otherwise.
std::optional<std::pair<double, double>> bounding_box_pt(const std::filesystem::path& path);

}  // namespace quorvel::rendercore::epsfile
