// The slave proxy's record of one MS/TP port and of each MAC on its line.
// A leaf header: the MS/TP port embeds the record in its own and reads
// `enable` on its fast path; everything else of the proxy stays in
// app/slave_proxy.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/list.h"
#include "platform/rbtree.h"

struct datalink_t;
struct slave_proxy_entry_t;

inline constexpr unsigned SLAVE_PROXY_MACS = 255;      // MACs 0..254
inline constexpr uint16_t SLAVE_PROXY_NO_POS = 65535;  // not in a binding list
inline constexpr uint8_t SLAVE_PROXY_NO_INDEX = 255;   // port not taking part (yet)

// Flags of a MAC record.
inline constexpr uint32_t SP_DISCOVERY = 1u << 0;  // probed on auto discovery
inline constexpr uint32_t SP_PENDING = 1u << 1;    // a probe waits for its reply
inline constexpr uint32_t SP_AGAIN = 1u << 2;      // probe again when the pending one ends
inline constexpr uint32_t SP_RPM = 1u << 3;        // the station executes ReadPropertyMultiple
inline constexpr uint32_t SP_SEG_SHIFT = 4;        // bits 4-7 Segmentation_Supported
inline constexpr uint32_t SP_INST_SHIFT = 8;       // bits 8-29 device instance
inline constexpr uint32_t SP_INST_UNKNOWN = 0x3FFFFF;

struct slave_proxy_mac_t {
  slave_proxy_entry_t *entry;  // the slave's binding entry, or none
  uint16_t manual_pos;         // position in the manual binding list
  uint16_t slave_pos;          // position in the slave binding list
  uint32_t flags;
  uint16_t max_apdu;
  uint16_t vendor_id;
};

// One per MS/TP port, inside the port record; guarded by the proxy mutex.
struct slave_proxy_port_t {
  uint8_t cursor;                  // next MAC to look at; 255: the cycle is finished
  std::atomic<bool> enable;        // also read lock-free by the port's fast loop
  bool auto_discovery;
  uint16_t scan_interval;          // seconds from one cycle start to the next
  uint32_t cycle_start;            // timer-wheel seconds
  slave_proxy_mac_t macs[SLAVE_PROXY_MACS];
  list_link_t pending;             // probes waiting for their reply
  list_link_t entries;             // bound slaves, newest first
  rb_root_t tree;                  // the same entries by device instance
  datalink_t *port;                // the MS/TP port holding the record
  uint8_t index;                   // MS/TP port index, SLAVE_PROXY_NO_INDEX before start
};
