// Forwarding rules: the relay rule (drop a relayed APDU) and the
// global-broadcast rule (ports a broadcast APDU must not reach), evaluated over
// values bound from the APDU's ports, service code and addresses, with a ring
// of the last hits of each.
#pragma once

#include <cstdint>

#include "network/bacnet_address.h"
#include "network/expr.h"

// Rules deeper than this are refused at start.
inline constexpr int FWRULE_MAX_DEPTH = 100;
inline constexpr unsigned FWRULE_LOG_SLOTS = 16;
// Service codes from here on (10000: neither confirmed nor unconfirmed
// request) pass without evaluation.
inline constexpr int FWRULE_UNCHECKED_SVC = 2000;

// Variables of the relay rule, in value-array order.
enum class fwrule_relay_var : uint8_t {
  inport = 0, outport, svc, snet, smaclen, smac, dnet, dmaclen, dmac,
};
inline constexpr int FWRULE_RELAY_VARS = 9;
inline constexpr const char *fwrule_relay_names[FWRULE_RELAY_VARS] = {
    "inport", "outport", "svc", "snet", "smaclen", "smac", "dnet", "dmaclen", "dmac"};

// Variables of the global-broadcast rule, in value-array order.
enum class fwrule_gb_var : uint8_t { inport = 0, svc, snet, smaclen, smac };
inline constexpr int FWRULE_GB_VARS = 5;
inline constexpr const char *fwrule_gb_names[FWRULE_GB_VARS] = {"inport", "svc", "snet",
                                                               "smaclen", "smac"};

struct relay_log_t {
  uint32_t time; // timer-wheel seconds
  bacnet_address_t src;
  bacnet_address_t dst;
  uint8_t in_port;
  uint8_t out_port;
  uint16_t service;
};

struct gb_log_t {
  uint32_t time;
  bacnet_address_t src;
  uint8_t in_port;
  uint16_t service;
  uint32_t mask;
};

// A compiled rule with its hit ring; slot count % FWRULE_LOG_SLOTS is next.
struct fwrule_relay_t {
  expr_node_t *expr;
  uint32_t count; // hits since start or the last clear
  relay_log_t log[FWRULE_LOG_SLOTS];
};

struct fwrule_gb_t {
  expr_node_t *expr;
  uint32_t count;
  gb_log_t log[FWRULE_LOG_SLOTS];
};

// out[0] network number, out[1] MAC length, out[2] the MAC bytes as one
// big-endian unsigned number (a B/IP MAC becomes a 48-bit number).
void fwrule_bind_address(const bacnet_address_t *address, int64_t out[3]) noexcept;

// Relay rule for one APDU relayed from in_port to out_port. svc is the APDU's
// service code (apdu_service_code); now the timer wheel's seconds. 1 pass
// (also for svc >= 2000 or no compiled rule), 0 drop (the hit is logged), -1
// for a negative svc (undecodable APDU), -EINVAL for a missing argument.
[[nodiscard]] int fwrule_relay_check(fwrule_relay_t *rule, uint8_t in_port, uint8_t out_port,
                                     const bacnet_address_t *src, const bacnet_address_t *dst,
                                     int svc, uint32_t now) noexcept;

// Global-broadcast rule for one APDU from in_port: the mask of the ports not to
// forward to, with in_port's bit and every bit at or above port_count cleared
// (a non-zero mask is logged). 0 for svc >= 2000 or no compiled rule; -1 (all
// bits) for a negative svc or a missing argument.
[[nodiscard]] int64_t fwrule_gb_check(fwrule_gb_t *rule, uint8_t in_port,
                                      const bacnet_address_t *src, int svc, unsigned port_count,
                                      uint32_t now) noexcept;

// The i-th newest hit (0 = newest), or nullptr past the recorded ones (at most
// FWRULE_LOG_SLOTS).
[[nodiscard]] const relay_log_t *fwrule_relay_log_at(const fwrule_relay_t *rule, unsigned i) noexcept;
[[nodiscard]] const gb_log_t *fwrule_gb_log_at(const fwrule_gb_t *rule, unsigned i) noexcept;
