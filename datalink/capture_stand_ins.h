// STAND-INS, NOT KEPT: hooks into parts of the system that have not landed
// yet, which the capture services call. Their bodies are in
// capture_stand_ins.cpp. When a part lands, its declaration here and its body
// there are deleted and the part's own header is included instead.
#pragma once

struct datalink_t;

// Capture-control objects: follow a port's capture state after the
// management method changed it.
void capcontrol_sync_port(datalink_t *port) noexcept;
