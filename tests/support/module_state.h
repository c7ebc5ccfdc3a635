// The module-wide state, for programs linked with the module's objects (the fuzz targets): read
// here and nowhere else, so that everything else reaches the module through its entries.
#pragma once

#include <cstdint>

#include "driver/driver_state.h"

// The scratch buffer, or null before the first driver open made it.
inline int32_t* module_scratch() { return g_module.scratch; }
