// The engine's test seams are the shared ones of src/core (one lookup for
// the engine and the desktop shell alike); this header keeps the engine's
// include path.
#pragma once

#include "core/testseams.h"
