// The engine interface of the simulated adapter: what runs behind one
// interface's alternate setting (the framed serial channel, the MS/TP master,
// the boot loader). The core handles descriptors, claims, packets and the
// system's fixed interface requests; an engine sees enable and disable, the
// parameter blocks and whole bulk OUT messages, and answers with IN messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct sim_iface_t;
struct sim_device_t;

struct sim_engine_ops_t {
  const char *name;
  // State for the interface's newly selected alternate setting, or null
  // (the setting then has no function: messages are dropped).
  void *(*create)(sim_iface_t *iface);
  void (*destroy)(void *state);
  // Enable (request 3) or disable (request 1); the core's flag is already set.
  void (*enable)(void *state, bool on);
  // A parameter block (request 0x80, wValue = id); false stalls the request
  // and the block is not kept.
  bool (*param)(void *state, uint16_t id, std::span<const uint8_t> block);
  // One bulk OUT message: the octets up to a short or zero-length packet.
  void (*message)(void *state, std::span<const uint8_t> msg);
  // A line of the "engine" command for this interface; 0 with an optional
  // reply text, or -1 with the error. None: the engine takes no commands.
  int (*command)(void *state, const std::string &args, std::string *reply) = nullptr;
};

// Registered engines by name; null when unknown.
const sim_engine_ops_t *sim_engine_find(const char *name);
extern const sim_engine_ops_t sim_engine_echo;
extern const sim_engine_ops_t sim_engine_boot;
extern const sim_engine_ops_t sim_engine_channel;
extern const sim_engine_ops_t sim_engine_mstp;  // protocol 1: the MS/TP master
extern const sim_engine_ops_t sim_engine_adapter;  // channel or MS/TP by protocol

// What the core offers an engine.
// Queues one IN message on the interface's IN endpoint; it ends with a short
// packet, or with a zero-length packet when its length is a multiple of the
// packet size (zero included).
void sim_iface_send(sim_iface_t *iface, std::span<const uint8_t> msg);
bool sim_iface_enabled(const sim_iface_t *iface);
uint8_t sim_iface_protocol(const sim_iface_t *iface);
// The block last set for a parameter id, or null.
const std::vector<uint8_t> *sim_iface_param(const sim_iface_t *iface, uint16_t id);
sim_device_t *sim_iface_device(sim_iface_t *iface);
