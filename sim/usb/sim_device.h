// The simulated USB devices: descriptors, enumeration and re-enumeration,
// handles and interface claims, control requests, bulk packets and transfers.
// Everything runs on the simulator's one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/usb/sim_config.h"
#include "sim/usb/sim_engine.h"
#include "sim/usb/usbsim_proto.h"

struct sim_client_t;

struct sim_ep_desc_t {
  uint8_t address;
  uint8_t attributes;
  uint16_t mps;
};

struct sim_alt_desc_t {
  uint8_t cls;
  uint8_t subclass;
  uint8_t protocol;
  std::vector<sim_ep_desc_t> eps;
};

struct sim_iface_desc_t {
  uint8_t number;
  std::vector<sim_alt_desc_t> alts;
};

// One transfer at the device.
struct sim_xfer_t {
  sim_client_t *client = nullptr;
  uint32_t handle = 0;
  uint32_t id = 0;
  uint8_t type = 0;
  uint8_t ep = 0;
  uint8_t flags = 0;
  uint32_t length = 0;        // OUT: octets sent; IN: room
  std::vector<uint8_t> data;  // OUT: the octets (control: setup first); IN: received so far
};

// One IN message waiting to leave in packets.
struct sim_in_msg_t {
  std::vector<uint8_t> data;
  size_t pos = 0;
};

struct sim_ep_t {
  sim_ep_desc_t d;
  bool halted = false;
  std::deque<sim_xfer_t> pending;  // IN transfers waiting for packets
  std::vector<uint8_t> partial;    // OUT: the message so far
  std::deque<sim_in_msg_t> queue;  // IN: messages to send
};

struct sim_iface_t {
  sim_device_t *dev = nullptr;
  uint8_t number = 0;
  uint8_t alt = 0;
  uint32_t claimed_by = 0;  // handle id, 0 for none
  bool enabled = false;
  std::map<uint16_t, std::vector<uint8_t>> params;
  const sim_engine_ops_t *engine = nullptr;
  void *state = nullptr;
  std::vector<sim_ep_t> eps;  // of the current alternate setting
};

struct sim_device_t {
  sim_device_cfg_t cfg;
  std::vector<uint8_t> firmware;  // the image in the adapter's flash
  bool boot = false;              // current mode (or the one it comes back in)
  bool present = false;
  uint32_t id = 0;                // enumeration id, new at every attach
  int reenum_timer = 0;
  std::vector<sim_iface_desc_t> desc;
  std::vector<uint8_t> raw_device;
  std::vector<uint8_t> raw_config;
  std::vector<std::unique_ptr<sim_iface_t>> ifaces;
};

// Builds the devices and attaches them in order. Returns 0, or -1 with *error.
[[nodiscard]] int sim_dev_init(std::vector<sim_device_cfg_t> cfgs, int reenum_ms,
                               std::string *error);
void sim_dev_exit();

// Requests of the library; statuses are libusb error codes.
void sim_dev_list(usbsim_writer &w);
int sim_dev_open(sim_client_t *c, uint32_t dev, uint32_t *handle);
int sim_dev_close(sim_client_t *c, uint32_t handle);
int sim_dev_claim(sim_client_t *c, uint32_t handle, uint8_t iface, uint32_t *alt);
int sim_dev_release(sim_client_t *c, uint32_t handle, uint8_t iface);
int sim_dev_set_alt(sim_client_t *c, uint32_t handle, uint8_t iface, uint8_t alt);
int sim_dev_clear_halt(sim_client_t *c, uint32_t handle, uint8_t ep);
void sim_dev_submit(sim_xfer_t &&x);
void sim_dev_cancel(sim_client_t *c, uint32_t xfer);
// A client went away: its handles close.
void sim_dev_client_gone(sim_client_t *c);

// Commands. Return 0, or -1 with *error.
int sim_dev_unplug(const std::string &serial, std::string *error);
int sim_dev_plug(const std::string &serial, std::string *error);
int sim_dev_stall(const std::string &serial, uint8_t ep, std::string *error);
// One command line for the interface's engine (its reply text in *reply).
int sim_dev_engine(const std::string &serial, uint8_t iface, const std::string &args,
                   std::string *reply, std::string *error);
// Queues an IN message on the interface as its engine would.
int sim_dev_send(const std::string &serial, uint8_t iface, std::span<const uint8_t> msg,
                 std::string *error);
