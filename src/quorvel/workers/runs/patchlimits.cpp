/*
 * Walks a request's patch list before it is used and throws on the first limit passed, the entry
 * count before the size of a value.
 */
#include "quorvel/workers/runs/patchlimits.h"

#include "core/error.h"

#include <string>

namespace quorvel::patchlimits {

using core::Json;

void check(const Json& patches) {
  if (!patches.is_array()) return;
  if (patches.size() > MAX_PATCHES)
    throw Error("too_many_patches",
                "修改项过多：" + std::to_string(patches.size()) + " 项，最多 " + std::to_string(MAX_PATCHES) + " 项",
                400, Json{{"count", patches.size()}, {"max", MAX_PATCHES}});
  for (size_t i = 0; i < patches.size(); ++i) {
    const Json& entry = patches[i];
    if (!entry.is_object()) continue;
    auto it = entry.find("value");
    if (it == entry.end()) continue;
    // nlohmann's own writer: it never throws on the values a request can hold.
    const size_t bytes = it->dump(-1, ' ', false, Json::error_handler_t::replace).size();
    // The quotes of a string count too: 16382 plain ASCII letters make exactly 16384 bytes and
    // pass, one more is refused.
    if (bytes <= MAX_VALUE_BYTES) continue;
    // `index` counts from 0 while the message counts from 1: the first entry is index 0 and item 1
    // in the text.
    Json params{{"index", i}, {"bytes", bytes}, {"max", MAX_VALUE_BYTES}};
    params["gid"] = entry.contains("gid") ? entry["gid"] : Json();
    params["prop"] = entry.contains("prop") ? entry["prop"] : Json();
    throw Error("patch_value_too_long",
                "修改值过长：第 " + std::to_string(i + 1) + " 项有 " + std::to_string(bytes) + " 字节，最多 " +
                    std::to_string(MAX_VALUE_BYTES) + " 字节",
                400, std::move(params));
  }
}

}  // namespace quorvel::patchlimits
