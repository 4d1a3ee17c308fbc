// STAND-IN, NOT KEPT: see capcontrol_stand_in.h.
#include "gateway/capcontrol_stand_in.h"

void capcontrol_sync_port(datalink_t *) noexcept {}
