// The loopback test servers and the test certificate authority live in
// src/core (the engine's and the desktop shell's tests share them); this
// header keeps the engine's include path.
#pragma once

#include "core/testservers.h"
