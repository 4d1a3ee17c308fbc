// Forwarding rules: value binding, evaluation and hit rings.
#include "network/fwrule.h"

#include <cerrno>

void fwrule_bind_address(const bacnet_address_t *a, int64_t out[3]) noexcept {
  const unsigned len = a->mac_len < BACNET_MAC_MAX ? a->mac_len : BACNET_MAC_MAX;
  uint64_t mac = 0;
  for (unsigned i = 0; i < len; ++i) mac = mac << 8 | a->mac[i];
  out[0] = a->net;
  out[1] = a->mac_len;
  out[2] = static_cast<int64_t>(mac);
}

int fwrule_relay_check(fwrule_relay_t *rule, uint8_t in_port, uint8_t out_port,
                       const bacnet_address_t *src, const bacnet_address_t *dst, int svc,
                       uint32_t now) noexcept {
  if (!rule || !src || !dst) return -EINVAL;
  if (svc < 0) return -1;
  if (svc >= FWRULE_UNCHECKED_SVC || !rule->expr) return 1;
  int64_t v[FWRULE_RELAY_VARS];
  v[static_cast<int>(fwrule_relay_var::inport)] = in_port;
  v[static_cast<int>(fwrule_relay_var::outport)] = out_port;
  v[static_cast<int>(fwrule_relay_var::svc)] = svc;
  fwrule_bind_address(src, &v[static_cast<int>(fwrule_relay_var::snet)]);
  fwrule_bind_address(dst, &v[static_cast<int>(fwrule_relay_var::dnet)]);
  if (expr_eval(rule->expr, v, FWRULE_MAX_DEPTH) == 0) return 1;
  relay_log_t &hit = rule->log[rule->count % FWRULE_LOG_SLOTS];
  hit = relay_log_t{now, *src, *dst, in_port, out_port, static_cast<uint16_t>(svc)};
  ++rule->count;
  return 0;
}

int64_t fwrule_gb_check(fwrule_gb_t *rule, uint8_t in_port, const bacnet_address_t *src, int svc,
                        unsigned port_count, uint32_t now) noexcept {
  if (!rule || !src || svc < 0) return -1;
  if (svc >= FWRULE_UNCHECKED_SVC || !rule->expr) return 0;
  int64_t v[FWRULE_GB_VARS];
  v[static_cast<int>(fwrule_gb_var::inport)] = in_port;
  v[static_cast<int>(fwrule_gb_var::svc)] = svc;
  fwrule_bind_address(src, &v[static_cast<int>(fwrule_gb_var::snet)]);
  uint32_t mask = static_cast<uint32_t>(expr_eval(rule->expr, v, FWRULE_MAX_DEPTH));
  if (in_port < 32) mask &= ~(1u << in_port);
  if (port_count < 32) mask &= (1u << port_count) - 1;
  if (mask) {
    rule->log[rule->count % FWRULE_LOG_SLOTS] =
        gb_log_t{now, *src, in_port, static_cast<uint16_t>(svc), mask};
    ++rule->count;
  }
  return mask;
}

namespace {

// Slot of the i-th newest of count hits, or -1.
int _slot_of(uint32_t count, unsigned i) noexcept {
  const uint32_t kept = count < FWRULE_LOG_SLOTS ? count : FWRULE_LOG_SLOTS;
  if (i >= kept) return -1;
  return static_cast<int>((count - 1 - i) % FWRULE_LOG_SLOTS);
}

} // namespace

const relay_log_t *fwrule_relay_log_at(const fwrule_relay_t *rule, unsigned i) noexcept {
  const int slot = rule ? _slot_of(rule->count, i) : -1;
  return slot < 0 ? nullptr : &rule->log[slot];
}

const gb_log_t *fwrule_gb_log_at(const fwrule_gb_t *rule, unsigned i) noexcept {
  const int slot = rule ? _slot_of(rule->count, i) : -1;
  return slot < 0 ? nullptr : &rule->log[slot];
}
