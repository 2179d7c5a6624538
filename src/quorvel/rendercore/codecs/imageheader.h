// The canvas size of a PNG, JPEG, GIF or WebP read from its header bytes,
// without decoding pixels or touching files. A recognised header is not a
// validation of the whole image.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvel::rendercore::imageheader {

// (width, height), or none for unknown, truncated or zero-sized data.
std::optional<std::pair<int64_t, int64_t>> image_dimensions(std::string_view data);

}  // namespace quorvel::rendercore::imageheader
