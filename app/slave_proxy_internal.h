// The slave proxy's state shared by its two source files; everything here is
// guarded by g_sp_mutex.
#pragma once

#include <pthread.h>

#include "app/slave_proxy.h"
#include "platform/raii.h"
#include "platform/tw.h"

// One bound slave.
struct slave_proxy_entry_t {
  list_link_t iam_link;  // in the I-Am queue while requesters wait
  list_link_t link;      // the port's entries, newest first
  rb_node_t node;        // the port's instance tree
  uint8_t port, mac;
  uint8_t wr, rd;        // the ring holds (wr - rd) mod 256 requesters
  bacnet_address_t ring[8];
};

struct sp_probe_t {
  tsm_delegate_t *tsm;
  list_link_t link;  // the port's pending probes
  uint8_t port, mac, state;
  bool rpm;          // the ReadPropertyMultiple probe (state 2)
};

struct sp_pair_t {
  uint8_t port, mac;
};
struct sp_list_t {
  sp_pair_t *pairs = nullptr;
  uint16_t count = 0, room = 0;
};

struct sp_state_t {
  slave_proxy_port_t *ports[SLAVE_PROXY_PORTS_MAX] = {};
  unsigned count = 0;
  bool started = false;
  list_link_t iam_queue;  // newest first
  tw_timer_t timer;
  bool timer_armed = false;
  sp_list_t slave, manual;
  const slave_proxy_ops_t *ops = nullptr;
};

extern sp_state_t &g_sp;
extern pthread_mutex_t g_sp_mutex;

const slave_proxy_ops_t &sp_ops() noexcept;
uint32_t sp_now() noexcept;
slave_proxy_port_t *sp_port(unsigned index) noexcept;

inline uint32_t sp_instance(const slave_proxy_mac_t &rec) noexcept { return rec.flags >> SP_INST_SHIFT & SP_INST_UNKNOWN; }
inline void sp_set_instance(slave_proxy_mac_t &rec, uint32_t instance) noexcept {
  rec.flags = (rec.flags & ~(SP_INST_UNKNOWN << SP_INST_SHIFT)) | (instance & SP_INST_UNKNOWN) << SP_INST_SHIFT;
}
inline void sp_set_segmentation(slave_proxy_mac_t &rec, uint32_t seg) noexcept {
  rec.flags = (rec.flags & ~(0xFu << SP_SEG_SHIFT)) | (seg & 0xF) << SP_SEG_SHIFT;
}

// Binding lists: appends a MAC not yet listed; drops one (the last pair takes its place).
void sp_list_append(bool manual, slave_proxy_port_t *sp, uint8_t mac) noexcept;
void sp_list_drop(bool manual, slave_proxy_port_t *sp, uint8_t mac) noexcept;
// Removes a MAC's automatic binding: its list place and its entry.
void sp_drop(slave_proxy_port_t *sp, uint8_t mac) noexcept;
void sp_entry_free(slave_proxy_port_t *sp, slave_proxy_entry_t *e) noexcept;
void sp_bind(slave_proxy_port_t *sp, uint8_t mac) noexcept;
// Destroys the port's pending probes; makes its next cycle start at the next run.
void sp_cancel_probes(slave_proxy_port_t *sp) noexcept;
void sp_restart_scan(slave_proxy_port_t *sp) noexcept;
