// Send paths for the application layer and the virtual bus.
#include "network/network_send.h"

#include <cerrno>

#include "datalink/ether.h"
#include "network/network.h"
#include "network/network_log.h"
#include "network/network_relay.h"
#include "network/npdu.h"
#include "network/route_discovery.h"
#include "network/route_internal.h"
#include "platform/log.h"

namespace {

// The largest NPCI an APDU sent here gets (DNET with a 7-byte DADR, SNET of
// a virtual device or slave, hop count) leaves room in the headroom for the
// largest datalink header (Ethernet's) behind it.
constexpr unsigned k_max_sent_npci = 2 + (3 + BACNET_MAC_MAX) + (3 + 1) + 1;
static_assert(k_max_sent_npci + ETHER_FRAME_HEAD <= BUF_HEADROOM);


// Where an NPDU leaves: the out-port and the MAC on it; through a next hop
// the NPCI keeps the DNET, to a directly attached network it has none.
struct send_path_t {
  datalink_t *out = nullptr;
  dl_mac_t mac{};
  bool via_hop = false;
  route_entry_t *entry = nullptr;  // valid while the lock is held
};

// Route resolution of a remote network (lock held). 0, -ENETUNREACH (no
// route yet: a search runs) or -EBUSY. `fn` names the caller in log lines.
int _resolve_nolock(const bacnet_address_t *dst, send_path_t *path, const char *fn) noexcept {
  route_entry_t *e = route_try_find_entry_nolock(dst->net, nullptr);
  if (e == nullptr || e->kind() == route_kind_t::whois) {
    LOG_WARN_AS(network_log_level, fn, "net(%d) entry is not found", dst->net);
    return -ENETUNREACH;
  }
  path->entry = e;
  if (e->kind() == route_kind_t::learned) {
    if (route_timer_running(e, e->learned.busy, route_now())) {
      LOG_INFO_AS(network_log_level, fn, "net(%d) is busy", dst->net);
      return -EBUSY;
    }
    path->out = route_hop_port(e->hop);
    path->mac = route_hop_mac(e->hop);
    path->via_hop = true;
  } else {
    path->out = network_get_port(e->direct.port);
    path->mac = *dl_mac_of(dst);
  }
  return path->out != nullptr ? 0 : -ENETUNREACH;
}

int _overflow(const datalink_t *out, const char *fn) noexcept {
  LOG_WARN_AS(network_log_level, fn, "port(%d) npdu len overflow", out->port_id);
  return -EMSGSIZE;
}

// The refusals common to the three paths, in their order. `vbus` selects the
// virtual bus's message texts and checks.
enum class send_caller_t : uint8_t { own, vbus, proxy };

int _refuse(send_caller_t who, const bacnet_address_t *dst, const buf_t *apdu, uint8_t priority,
            uint8_t expecting_reply, const char *fn) noexcept {
  if (apdu->length == 0) {
    LOG_ERROR_AS(network_log_level, fn, "empty apdu");
    return -EINVAL;
  }
  if (dst->net == BACNET_NET_GLOBAL_BCAST && dst->mac_len != 0) {
    LOG_ERROR_AS(network_log_level, fn,
                 who == send_caller_t::own ? "mac len of global bcast cannot be (%d)" : "dst_len of global bcast cannot be (%d)",
                 dst->mac_len);
    return -EINVAL;
  }
  if (priority > 3) {
    LOG_ERROR_AS(network_log_level, fn, "invalid prio(%d)", priority);
    return -EINVAL;
  }
  if (who != send_caller_t::proxy && expecting_reply && dst->mac_len == 0) {
    LOG_ERROR_AS(network_log_level, fn, "data expecting reply should not broadcast");
    return -EINVAL;
  }
  return 0;
}

// Pushes the NPCI in front of the APDU: 0 or negative with the buffer unchanged.
int _push_npci(buf_t *apdu, const bacnet_address_t *dst, const bacnet_address_t *src, uint8_t priority,
               uint8_t expecting_reply, npci_info_t *info, const char *fn, const char *info_msg,
               const char *push_msg) noexcept {
  int rc = npdu_get_npci_info(info, dst, src, priority, expecting_reply, NPDU_APDU);
  if (rc < 0) {
    LOG_ERROR_AS(network_log_level, fn, info_msg, rc);
    return rc;
  }
  if ((rc = _buf_push_pci(apdu, info)) < 0) {
    LOG_ERROR_AS(network_log_level, fn, push_msg, rc);
    return rc;
  }
  return 0;
}

// An I-Am leaving through one port advertises no more than that port carries.
void _iam_fit(buf_t *npdu, iam_adjust_t *rec, uint16_t built, const datalink_t *port) noexcept {
  if (rec == nullptr || rec->tag == nullptr) return;
  const int cap = port->max_npdu - 21;
  (void)network_app().iam_adjust_set(npdu, rec, cap >= 0 && built > cap ? static_cast<uint16_t>(cap) : built);
}

// An I-Am whose maximum APDU some port cannot carry (nothing to find when
// the ports agree or a reply is expected).
void _iam_find(buf_t *apdu, uint8_t expecting_reply, iam_adjust_t *rec) noexcept {
  *rec = iam_adjust_t{};
  if (max_apdu_largest != max_apdu_smallest && !expecting_reply) network_app().iam_adjust_init({apdu->data, apdu->length}, rec);
}

// The I-Am field as the caller built it, then the buffer as it was given.
void _restore(buf_t *apdu, const buf_t &given, iam_adjust_t *rec, uint16_t built) noexcept {
  if (rec->tag != nullptr) (void)network_app().iam_adjust_set(apdu, rec, built);
  *apdu = given;
}

datalink_t *_vbus_port() noexcept {
  for (int i = 0; i < network_get_port_count(); ++i) {
    datalink_t *p = network_get_port(i);
    if (dl_get_type(p) == dl_type_t::vbus) return p;
  }
  return nullptr;
}

}  // namespace

int adjust_broadcast_pdu(uint32_t mask, buf_t *npdu, uint8_t priority, iam_adjust_t *rec) noexcept {
  if (npdu == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -1;
  }
  const uint16_t built = rec != nullptr ? rec->value : 0;
  int rv = 0;
  for (int i = 0; i < network_get_port_count(); ++i) {
    datalink_t *p = network_get_port(i);
    if ((mask >> i) & 1 || p->max_npdu < npdu->length) continue;
    _iam_fit(npdu, rec, built, p);
    if (p->ops.send_pdu(p, nullptr, npdu, priority, 0) < 0) {
      LOG_WARN(network_log_level, "port(%d) broadcast pdu failed", i);
      rv = -1;
    }
  }
  if (rec != nullptr && rec->tag != nullptr) (void)network_app().iam_adjust_set(npdu, rec, built);
  return rv;
}

int network_send_pdu(const bacnet_address_t *dst, buf_t *apdu, uint8_t priority, uint8_t expecting_reply) noexcept {
  if (dst == nullptr || apdu == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  int rc = _refuse(send_caller_t::own, dst, apdu, priority, expecting_reply, __func__);
  if (rc < 0) return rc;
  if (!route_started()) {
    LOG_ERROR(network_log_level, "network init failed");
    return -1;
  }
  send_path_t path;
  const bool bcast = dst->net == BACNET_NET_GLOBAL_BCAST;
  if (dst->net == BACNET_NET_LOCAL) {
    if (network_is_router()) {
      LOG_WARN(network_log_level, "For Router sender, the dst_net cannot be 0");
      return -1;
    }
    path.out = network_get_port(0);
    path.mac = *dl_mac_of(dst);
  } else if (!bcast) {
    route_table_guard guard;
    if ((rc = _resolve_nolock(dst, &path, __func__)) < 0) return rc;
    if (path.via_hop) {
      uint32_t est = dst->mac_len + 6u + apdu->length;
      if (est > path.out->max_npdu) return _overflow(path.out, __func__);
      // The next router adds our SNET: what the path's send class still carries.
      est += 3u + dl_get_mac_len(path.out);
      const route_learned_t &l = path.entry->learned;
      if (route_timer_running(path.entry, l.send_timer, route_now()) && est > route_class_max_npdu(l.send_cls)) {
        LOG_WARN(network_log_level, "port(%d) npdu len may be rejected", path.out->port_id);
        return -EMSGSIZE;
      }
      route_hop_increase_count_nolock(path.entry->hop);
      (void)route_entry_update_send_len_nolock(path.entry, est, false);
    }
  }
  if (path.out == nullptr && !bcast) return -ENETUNREACH;
  const buf_t given = *apdu;
  iam_adjust_t rec;
  _iam_find(apdu, expecting_reply, &rec);
  const uint16_t built = rec.value;
  npci_info_t info;
  const bool remote = bcast || path.via_hop;
  if ((rc = _push_npci(apdu, remote ? dst : nullptr, nullptr, priority, expecting_reply, &info, __func__,
                       "get npci_info failed(%d)", "push buf npci failed(%d)")) < 0)
    return rc;
  if (bcast) {
    rc = adjust_broadcast_pdu(0, apdu, priority, &rec);
  } else {
    _iam_fit(apdu, &rec, built, path.out);
    rc = path.out->ops.send_pdu(path.out, &path.mac, apdu, priority, expecting_reply);
  }
  _restore(apdu, given, &rec, built);
  if (rc < 0) LOG_WARN(network_log_level, "send pdu failed");
  else LOG_DEBUG(network_log_level, "rv = %d", rc);
  return rc;
}

int network_vbus_send_pdu(uint8_t vmac, const bacnet_address_t *dst, buf_t *apdu, uint8_t priority,
                          uint8_t expecting_reply) noexcept {
  if (dst == nullptr || apdu == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  datalink_t *vbus = _vbus_port();
  if (vbus == nullptr) {
    LOG_ERROR(network_log_level, "no vbus port");
    return -1;
  }
  int rc = _refuse(send_caller_t::vbus, dst, apdu, priority, expecting_reply, __func__);
  if (rc < 0) return rc;
  if (vmac < 1 || vmac > 254) {
    LOG_ERROR(network_log_level, "invalid vbus src mac(%d)", vmac);
    return -EINVAL;
  }
  if (!route_started()) {
    LOG_ERROR(network_log_level, "network init failed");
    return -1;
  }
  if (dst->net == BACNET_NET_LOCAL) {
    rc = network_app().vbus_local_apdu(vmac, dl_mac_of(dst), apdu, priority);
    if (rc < 0) LOG_WARN(network_log_level, "dispatch local apdu failed");
    return rc;
  }
  if (dst->net == vbus->net_num) {
    LOG_WARN(network_log_level, "VBUS network number shall be transparent to virtual devices");
    return -ENETUNREACH;
  }
  const bool bcast = dst->net == BACNET_NET_GLOBAL_BCAST;
  send_path_t path;
  if (bcast) {
    if ((rc = network_app().vbus_local_apdu(vmac, nullptr, apdu, priority)) < 0) {
      LOG_WARN(network_log_level, "dispatch local broadcast failed");
      return rc;
    }
    if (vbus->net_num_quality == ROUTE_Q_NOT_CONFIGURED) {
      LOG_DEBUG(network_log_level, "vbus network not configured to global broadcast");
      return 0;
    }
  } else {
    // The NPDU enters the router from the bus.
    ++vbus->rx_all;
    ++vbus->rx_ok;
    if (vbus->net_num_quality == ROUTE_Q_NOT_CONFIGURED) {
      // Nothing can leave without a source network: not a success.
      LOG_DEBUG(network_log_level, "vbus network not configured to relay");
      return -ENETUNREACH;
    }
    route_table_guard guard;
    if ((rc = _resolve_nolock(dst, &path, __func__)) < 0) return rc;
    if (path.via_hop) {
      const uint32_t est = dst->mac_len + 10u + apdu->length;
      if (est > path.out->max_npdu) return _overflow(path.out, __func__);
      route_hop_increase_count_nolock(path.entry->hop);
      (void)route_entry_update_send_len_nolock(path.entry, est, true);
    }
  }
  const bacnet_address_t src{vbus->net_num, 1, {vmac}};
  const buf_t given = *apdu;
  iam_adjust_t rec;
  _iam_find(apdu, expecting_reply, &rec);
  const uint16_t built = rec.value;
  npci_info_t info;
  if ((rc = _push_npci(apdu, bcast || path.via_hop ? dst : nullptr, &src, priority, expecting_reply, &info,
                       __func__, "get npci_info failed(%d)", "push buf npci failed(%d)")) < 0)
    return rc;
  if (bcast) {
    int64_t mask = 0;
    if (network_gb_rule() != nullptr) mask = network_gb_check_rule(vbus->port_id, &src, apdu, info.npci_len);
    rc = adjust_broadcast_pdu((1u << vbus->port_id) | static_cast<uint32_t>(mask), apdu, priority, &rec);
  } else {
    _iam_fit(apdu, &rec, built, path.out);
    rc = network_relay_rule() != nullptr
             ? network_relay_check_rule(vbus->port_id, path.out->port_id, &src, dst, apdu, info.npci_len)
             : 1;
    if (rc >= 1) rc = path.out->ops.send_pdu(path.out, &path.mac, apdu, priority, expecting_reply);
  }
  _restore(apdu, given, &rec, built);
  if (rc < 0) LOG_WARN(network_log_level, "send failed");
  else LOG_DEBUG(network_log_level, "send ok");
  return rc;
}

namespace {

// A frame on the slave's own MS/TP line with the slave as its source.
int _fake_on_port(datalink_t *port, uint8_t slave, const bacnet_address_t *npci_dst, const dl_mac_t *mac,
                  buf_t *apdu, uint8_t priority) noexcept {
  const char *fn = "network_mstp_fake_send";
  const buf_t given = *apdu;
  npci_info_t info;
  int rc = _push_npci(apdu, npci_dst, nullptr, priority, 0, &info, fn, "encode npci_info failed(%d)",
                      "push buf npci failed(%d)");
  if (rc < 0) return rc;
  rc = network_app().mstp_fake_pdu(port, mac, slave, apdu, priority);
  *apdu = given;
  if (rc < 0)
    LOG_WARN_AS(network_log_level, fn, "port(%d) send failed", port->port_id);
  else
    LOG_DEBUG_AS(network_log_level, fn, "port(%d) send ok", port->port_id);
  return rc;
}

// The slave's NPDU leaving through the router's other ports (out: one port;
// none: the global broadcast), with the slave as its SNET/SADR.
int _proxy_relay(datalink_t *port, uint8_t slave, const bacnet_address_t *dst, const send_path_t &path,
                 buf_t *apdu, uint8_t priority) noexcept {
  const char *fn = "network_mstp_fake_send";
  const bacnet_address_t src{port->net_num, 1, {slave}};
  const buf_t given = *apdu;
  npci_info_t info;
  int rc = _push_npci(apdu, path.out == nullptr || path.via_hop ? dst : nullptr, &src, priority, 0, &info, fn,
                      "encode relay npci_info failed(%d)", "push relay buf npci failed(%d)");
  if (rc < 0) return rc;
  if (path.out != nullptr) {
    rc = network_relay_rule() != nullptr
             ? network_relay_check_rule(port->port_id, path.out->port_id, &src, dst, apdu, info.npci_len)
             : 1;
    if (rc >= 1) {
      rc = path.out->ops.send_pdu(path.out, &path.mac, apdu, priority, 0);
      if (rc < 0) LOG_WARN_AS(network_log_level, fn, "out_port(%d) relay failed(%d)", path.out->port_id, rc);
    }
  } else {
    int64_t mask = 0;
    if (network_gb_rule() != nullptr) mask = network_gb_check_rule(port->port_id, &src, apdu, info.npci_len);
    rc = route_broadcast_pdu((1u << port->port_id) | static_cast<uint32_t>(mask), apdu, priority, 0);
    if (rc < 0) LOG_WARN_AS(network_log_level, fn, "bcast npdu exclude in_port(%d) failed(%d)", port->port_id, rc);
  }
  *apdu = given;
  return rc;
}

}  // namespace

int network_mstp_fake_send(datalink_t *port, uint8_t slave_mac, const bacnet_address_t *dst, buf_t *apdu,
                           uint8_t priority) noexcept {
  if (port == nullptr || dst == nullptr || apdu == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  int rc = _refuse(send_caller_t::proxy, dst, apdu, priority, 0, __func__);
  if (rc < 0) return rc;
  if (!route_started()) {
    LOG_ERROR(network_log_level, "network init failed");
    return -1;
  }
  if (dl_get_type(port) != dl_type_t::mstp) {
    LOG_ERROR(network_log_level, "port(%d) not mstp", port->port_id);
    return -1;
  }
  const bool numbered = port->net_num_quality != ROUTE_Q_NOT_CONFIGURED;
  if (dst->net == BACNET_NET_LOCAL) {
    if (network_is_router()) {
      LOG_WARN(network_log_level, "For router sender, the dst_net can not be 0");
      return -1;
    }
    return _fake_on_port(port, slave_mac, nullptr, dl_mac_of(dst), apdu, priority);
  }
  if (dst->net == BACNET_NET_GLOBAL_BCAST) {
    // Out of the other ports when the slave's line has a number, and on its line.
    if (numbered) (void)_proxy_relay(port, slave_mac, dst, send_path_t{}, apdu, priority);
    return _fake_on_port(port, slave_mac, dst, nullptr, apdu, priority);
  }
  send_path_t path;
  {
    route_table_guard guard;
    if ((rc = _resolve_nolock(dst, &path, __func__)) < 0) return rc;
    const bool other = path.out != port;
    if (path.via_hop) {
      // Nothing can leave the line on the slave's behalf without its network number.
      if (other && !numbered) return -ENETUNREACH;
      uint32_t est = dst->mac_len + 6u + apdu->length;
      if (other && dl_get_mac_len(port) != 0) est += 3u + dl_get_mac_len(port);
      if (est > path.out->max_npdu) return _overflow(path.out, __func__);
      route_hop_increase_count_nolock(path.entry->hop);
      if (other) (void)route_entry_update_send_len_nolock(path.entry, est, true);
    }
  }
  if (path.out == port)
    return _fake_on_port(port, slave_mac, path.via_hop ? dst : nullptr, &path.mac, apdu, priority);
  if (!numbered) return -ENETUNREACH;
  return _proxy_relay(port, slave_mac, dst, path, apdu, priority);
}
