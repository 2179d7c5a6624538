// Bounded image evidence for model requests: the images the read_image
// tool reads and the rendered previews that come back over the check
// exchange. Image evidence goes only to the model, never into events or
// diagnostic lines.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::media {

using core::Json;

constexpr size_t MAX_IMAGE_BYTES = 4194304;   // per image
constexpr size_t MAX_CHECK_IMAGES = 16;       // per check
constexpr size_t MAX_CHECK_BYTES = 4194304;   // image bytes of one check, all together
constexpr size_t MAX_LABEL_CHARS = 200;
// The base64 length of MAX_IMAGE_BYTES.
constexpr size_t MAX_IMAGE_BASE64_CHARS = 5592408;
constexpr int64_t UNKNOWN_SIZE_TOKENS = 65536;

struct Image {
  std::string mime_type;  // image/png, image/jpeg, image/gif or image/webp
  std::string data;       // standard base64 of the bytes
  std::string label;      // at most 200 characters
  int64_t estimated_tokens = UNKNOWN_SIZE_TOKENS;
  size_t byte_size = 0;   // the decoded bytes

  // data:<mime>;base64,<data>
  std::string url() const;
  // {"mime_type", "data", "label"}
  Json as_dict() const;
};

// The answer of one check run, as the tool sets receive it.
struct CheckResult {
  bool ok = false;
  std::string report;
  std::vector<Image> images;
};

// Image evidence from bytes: PNG, JPEG, GIF or WebP by signature, at most
// MAX_IMAGE_BYTES; nothing otherwise. The label is cut to 200 characters.
std::optional<Image> from_bytes(std::string_view bytes, std::string_view label = {});

// The validated images of a check reply: at most 16 items looked at; a bad
// item is dropped, never passed on; the scan stops where the accepted
// bytes would pass MAX_CHECK_BYTES.
std::vector<Image> from_wire(const Json& value);

// The (width, height) an image header declares, or nothing.
std::optional<std::pair<int64_t, int64_t>> image_dimensions(std::string_view bytes);

}  // namespace quorvel::media
