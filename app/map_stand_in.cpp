// STAND-IN, NOT KEPT: see map_stand_in.h.
#include "app/map_stand_in.h"

int object_map_start(json_item_t *, json_item_t *) noexcept { return 0; }
void object_map_stop() noexcept {}
