/*
 * Turns raw image bytes, or the images array of a check reply, into Image records with base64
 * data, a bounded label and a token estimate. from_wire decodes each item and hands the bytes to
 * from_bytes, so both ways in share the same signature and size rules. The type comes from the
 * leading bytes; the type a reply claims only has to agree with it.
 */
#include "quorvel/agentrunner/media.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/rendercore/codecs/imageheader.h"

#include <algorithm>

namespace quorvel::media {

namespace {

std::optional<std::string> sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length, which differs per file, so they are not compared.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace

std::string Image::url() const { return "data:" + mime_type + ";base64," + data; }

Json Image::as_dict() const { return Json{{"mime_type", mime_type}, {"data", data}, {"label", label}}; }

std::optional<std::pair<int64_t, int64_t>> image_dimensions(std::string_view bytes) {
  return rendercore::imageheader::image_dimensions(bytes);
}

std::optional<Image> from_bytes(std::string_view bytes, std::string_view label) {
  if (bytes.empty() || bytes.size() > MAX_IMAGE_BYTES) return std::nullopt;
  auto mime = sniff(bytes);
  if (!mime) return std::nullopt;
  Image img;
  img.mime_type = *mime;
  img.data = core::base64_encode(bytes);
  img.label = core::utf8_prefix(label, MAX_LABEL_CHARS);
  img.byte_size = bytes.size();
  if (auto dims = image_dimensions(bytes)) {
    int64_t pixels = dims->first * dims->second;
    // 1000 x 1000 gives 1024 + 3907 = 4931; 100 x 100 gives 1064 and is raised to 4096.
    img.estimated_tokens = std::max<int64_t>(4096, 1024 + (pixels + 255) / 256);
  }
  return img;
}

std::vector<Image> from_wire(const Json& value) {
  std::vector<Image> out;
  if (!value.is_array()) return out;
  size_t total = 0;
  for (size_t i = 0; i < value.size() && i < MAX_CHECK_IMAGES; ++i) {
    const Json& item = value[i];
    if (!item.is_object()) continue;
    const Json* data = core::json_member(item, "data");
    if (!data || !data->is_string()) continue;
    const Json* label = core::json_member(item, "label");
    if (label && !label->is_string()) continue;
    const std::string& text = data->get_ref<const std::string&>();
    // Checked on the encoded text, so an oversized item is never decoded.
    if (text.size() > MAX_IMAGE_BASE64_CHARS) continue;
    auto bytes = core::base64_decode_strict(text);
    if (!bytes) continue;
    auto img = from_bytes(*bytes, label ? label->get_ref<const std::string&>() : std::string());
    if (!img || img->mime_type != core::json_str(item, "mime_type")) continue;
    // Ends the scan, so a smaller image further on is not taken either.
    if (total + bytes->size() > MAX_CHECK_BYTES) break;
    total += bytes->size();
    out.push_back(std::move(*img));
  }
  return out;
}

}  // namespace quorvel::media
