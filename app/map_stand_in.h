// STAND-IN, NOT KEPT: the start and stop of the map modules named in
// "mappings", until the gateway's map registry lands; its functions replace
// the ones in map_stand_in.cpp (both defined: the link fails). No module is
// known yet: every item of "mappings" stays and is reported as unknown.
#pragma once

#include "platform/json.h"

[[nodiscard]] int object_map_start(json_item_t *mappings, json_item_t *devices) noexcept;
void object_map_stop() noexcept;
