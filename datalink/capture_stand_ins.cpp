// STAND-INS, NOT KEPT: see capture_stand_ins.h. Both are weak, so that the
// real function, once its part links in, takes their place without a clash.
#include "datalink/capture_stand_ins.h"

// No capture-control objects exist yet: nothing to follow.
__attribute__((weak)) void capcontrol_sync_port(datalink_t *) noexcept {}

// No network layer yet: the NPDU is dropped.
__attribute__((weak)) int network_receive_pdu(dl_packet_t *) noexcept { return 0; }
