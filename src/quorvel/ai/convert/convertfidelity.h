// Looks for positive evidence that a supposedly converted script still
// paints its figure with Pillow: a call of an ImageDraw painting method on
// a draw object that static reading resolves. Its absence proves nothing;
// opening photographs and measuring glyphs remain valid in a converted
// script.
#pragma once

#include "quorvel/pyast/ast.h"

namespace quorvel::convertfidelity {

// Whether the script's tree paints with a Pillow draw object.
bool raster_drawing(const pyast::Node* module);

}  // namespace quorvel::convertfidelity
