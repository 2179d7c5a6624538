// Size limits of the override patch lists that requests bring: a worker
// applies every value to the live figure and redraws it, so one huge value
// (a megabyte of title text) would hold the figure's worker for minutes and
// every later render of it behind that.
#pragma once

#include "core/json.h"

#include <cstddef>

namespace quorvel::patchlimits {

// Entries a patch list may hold.
inline constexpr size_t MAX_PATCHES = 2000;
// Bytes of one patch value written as compact JSON.
inline constexpr size_t MAX_VALUE_BYTES = 16384;

// Refuses a patch list past the limits: quorvel::Error 400 `too_many_patches`
// (params `count`, `max`) or `patch_value_too_long` (params `index`, `gid`,
// `prop`, `bytes`, `max`). Anything but a list is left to the caller.
void check(const core::Json& patches);

}  // namespace quorvel::patchlimits
