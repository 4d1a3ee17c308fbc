// STAND-IN, NOT KEPT: the capture-control objects until gateway/capcontrol.h
// lands; its capcontrol_sync_port replaces the one in capcontrol_stand_in.cpp
// (both defined: the link fails).
#pragma once

struct datalink_t;

// Follows a port's capture state after the management method changed it
// (here: no capture-control objects exist, nothing to follow).
void capcontrol_sync_port(datalink_t *port) noexcept;
