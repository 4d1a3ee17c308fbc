// STAND-INS, NOT KEPT: see capture_stand_ins.h. Weak, so that the real
// function, once its part links in, takes its place without a clash.
#include "datalink/capture_stand_ins.h"

// No capture-control objects exist yet: nothing to follow.
__attribute__((weak)) void capcontrol_sync_port(datalink_t *) noexcept {}
