// MS/TP slave proxy: configuration of each port's record, start-up and stop,
// the proxy timer (proxied I-Ams, then the scan), the probes and their
// evaluation, the bindings, the Who-Is path, the MIB and the change report.
// The binding lists as Device properties are in slave_proxy_props.cpp.
#include "app/slave_proxy.h"

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/address.h"
#include "app/app_layer.h"
#include "app/enum_text.h"
#include "app/object.h"
#include "app/slave_proxy_internal.h"
#include "app/svc.h"
#include "app/svc_device.h"
#include "datalink/mstp.h"
#include "network/network_send.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/static_record.h"
#include "platform/tw.h"
#include "platform/util.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

tsm_delegate_t *_real_request(app_layer_t *l, const bacnet_address_t *d, const buf_t *b, uint8_t p, tsm_callback_t cb,
                              void *u) noexcept {
  return tsm_address_request(l, d, b, p, cb, u);
}
slave_proxy_port_t *_real_record(datalink_t *port) noexcept { return mstp_proxy_port(port); }
int _real_send_iam(datalink_t *port, uint8_t mac, const bacnet_address_t *dst, buf_t *apdu) noexcept {
  return network_mstp_fake_send(port, mac, dst, apdu, 0);
}
bool _real_dcc() noexcept { return default_app_layer.dcc.state == dcc_state::enable; }

constexpr slave_proxy_ops_t k_real_ops = {
    .request = _real_request,
    .destroy = tsm_delegate_destroy,
    .get_data = tsm_delegate_getData,
    .next_port = mstp_next_port,
    .port_record = _real_record,
    .station = mstp_get_this_station,
    .queued = mstp_get_queued_packet,
    .bound = mstp_bound_slave_set,
    .send_iam = _real_send_iam,
    .address_add = address_add,
    .dcc_enabled = _real_dcc,
};

}  // namespace

constinit static_record_t<sp_state_t> g_sp_rec;
sp_state_t &g_sp = g_sp_rec.value;
pthread_mutex_t g_sp_mutex = PTHREAD_MUTEX_INITIALIZER;

const slave_proxy_ops_t &sp_ops() noexcept { return g_sp.ops ? *g_sp.ops : k_real_ops; }

void slave_proxy_set_ops(const slave_proxy_ops_t *ops) noexcept { g_sp.ops = ops; }

uint32_t sp_now() noexcept { return tw_get_second(tw_default()); }

// ---- the two binding lists ----------------------------------------------------------

namespace {

sp_list_t &_list(bool manual) noexcept { return manual ? g_sp.manual : g_sp.slave; }
uint16_t &_pos(slave_proxy_mac_t &rec, bool manual) noexcept { return manual ? rec.manual_pos : rec.slave_pos; }

}  // namespace

void sp_list_append(bool manual, slave_proxy_port_t *sp, uint8_t mac) noexcept {
  sp_list_t &l = _list(manual);
  uint16_t &pos = _pos(sp->macs[mac], manual);
  if (pos != SLAVE_PROXY_NO_POS || l.pairs == nullptr || l.count >= l.room) return;
  l.pairs[l.count] = {sp->index, mac};
  pos = l.count++;
}

void sp_list_drop(bool manual, slave_proxy_port_t *sp, uint8_t mac) noexcept {
  sp_list_t &l = _list(manual);
  uint16_t &pos = _pos(sp->macs[mac], manual);
  if (pos == SLAVE_PROXY_NO_POS) return;
  const uint16_t at = pos;
  pos = SLAVE_PROXY_NO_POS;
  if (l.pairs == nullptr || at >= l.count) return;
  // The last pair takes the freed place.
  const sp_pair_t last = l.pairs[--l.count];
  if (at == l.count) return;
  l.pairs[at] = last;
  if (slave_proxy_port_t *o = sp_port(last.port)) _pos(o->macs[last.mac], manual) = at;
}

slave_proxy_port_t *sp_port(unsigned index) noexcept { return index < g_sp.count ? g_sp.ports[index] : nullptr; }

// ---- binding entries -----------------------------------------------------------------

namespace {

slave_proxy_entry_t *_tree_find(slave_proxy_port_t *sp, uint32_t instance) noexcept {
  rb_node_t *n = sp->tree.node;
  while (n) {
    slave_proxy_entry_t *e = container_of(n, &slave_proxy_entry_t::node);
    const uint32_t v = sp_instance(sp->macs[e->mac]);
    if (instance == v) return e;
    n = instance < v ? n->left : n->right;
  }
  return nullptr;
}

void _tree_insert(slave_proxy_port_t *sp, slave_proxy_entry_t *e) noexcept {
  const uint32_t key = sp_instance(sp->macs[e->mac]);
  rb_node_t **link = &sp->tree.node, *parent = nullptr;
  while (*link) {
    parent = *link;
    const slave_proxy_entry_t *o = container_of(parent, &slave_proxy_entry_t::node);
    link = key < sp_instance(sp->macs[o->mac]) ? &parent->left : &parent->right;
  }
  rb_link_node(&e->node, parent, link);
  rb_insert_color(&e->node, &sp->tree);
}

}  // namespace

void sp_entry_free(slave_proxy_port_t *sp, slave_proxy_entry_t *e) noexcept {
  if (rb_linked(&e->node)) (void)rb_erase(&e->node, &sp->tree);
  list_remove(&e->iam_link);
  list_remove(&e->link);
  if (sp->macs[e->mac].entry == e) {
    sp->macs[e->mac].entry = nullptr;
    sp_ops().bound(sp->port, e->mac, false);
  }
  delete e;
}

void sp_drop(slave_proxy_port_t *sp, uint8_t mac) noexcept {
  slave_proxy_mac_t &rec = sp->macs[mac];
  sp_list_drop(false, sp, mac);
  if (rec.entry) sp_entry_free(sp, rec.entry);
}

void sp_bind(slave_proxy_port_t *sp, uint8_t mac) noexcept {
  slave_proxy_mac_t &rec = sp->macs[mac];
  const uint32_t instance = sp_instance(rec);
  const int net = sp->port->net_num;
  if (slave_proxy_entry_t *e = _tree_find(sp, instance)) {
    // The slave moved: its entry follows it, and the list names it once,
    // at its new MAC.
    const uint8_t old = e->mac;
    LOG_WARN(k_log_level, "duplicate device(%d) on net(%d) mac(%d) and net(%d) mac(%d)", static_cast<int>(instance),
             net, old, net, mac);
    if (old != mac) {
      sp->macs[old].entry = nullptr;
      sp_ops().bound(sp->port, old, false);
      sp_list_drop(false, sp, old);
    }
    e->mac = mac;
    list_remove(&e->link);
    list_push_head(&sp->entries, &e->link);
    rec.entry = e;
  } else {
    e = new (std::nothrow) slave_proxy_entry_t{};
    if (!e) {
      LOG_ERROR(k_log_level, "not enough memory");
      return;
    }
    e->port = sp->index;
    e->mac = mac;
    LOG_INFO(k_log_level, "new binding device(%d) on net(%d) mac(%d)", static_cast<int>(instance), net, mac);
    _tree_insert(sp, e);
    list_push_head(&sp->entries, &e->link);
    rec.entry = e;
  }
  sp_ops().bound(sp->port, mac, true);
  // A MAC listed by a write keeps its place.
  sp_list_append(false, sp, mac);
}

// ---- probes ----------------------------------------------------------------------------

namespace {

constexpr uint32_t k_state_property[5] = {0, PROP_PROTOCOL_SERVICES_SUPPORTED, PROP_SEGMENTATION_SUPPORTED,
                                          PROP_VENDOR_IDENTIFIER, PROP_MAX_APDU_LENGTH_ACCEPTED};
constexpr uint32_t k_probe_room = 50;

void _rp_handler(tsm_delegate_t *d, buf_t *buf, int status) noexcept;

// The probe's request into out: its length, or negative.
int _encode_probe(const slave_proxy_port_t *sp, const sp_probe_t *p, std::span<uint8_t> out) noexcept {
  const slave_proxy_mac_t &rec = sp->macs[p->mac];
  if (p->rpm) {
    buf_t b{out.data(), out.data() + out.size(), 0};
    if (!rpm_req_encode_init(&b) || !rpm_req_encode_object(&b, object_id(OBJECT_DEVICE, sp_instance(rec))) ||
        !rpm_req_encode_property(&b, PROP_SEGMENTATION_SUPPORTED, ARRAY_INDEX_NONE) ||
        !rpm_req_encode_property(&b, PROP_VENDOR_IDENTIFIER, ARRAY_INDEX_NONE) ||
        !rpm_req_encode_property(&b, PROP_MAX_APDU_LENGTH_ACCEPTED, ARRAY_INDEX_NONE) ||
        !rpm_req_encode_object_end(&b))
      return -EMSGSIZE;
    return static_cast<int>(b.length);
  }
  const uint32_t instance = rec.manual_pos != SLAVE_PROXY_NO_POS ? sp_instance(rec) : OBJECT_INSTANCE_MAX;
  return rp_encode_apdu(out, object_id(OBJECT_DEVICE, instance), k_state_property[p->state], ARRAY_INDEX_NONE);
}

// Starts a probe; false when it could not be sent (the caller fails it).
bool _send_probe(slave_proxy_port_t *sp, uint8_t mac, uint8_t state, bool rpm) noexcept {
  if (!rpm && (state < 1 || state > 4)) {
    LOG_ERROR(k_log_level, "invalid state(%d)", state);
    return false;
  }
  sp_probe_t shape{};
  shape.port = sp->index;
  shape.mac = mac;
  shape.state = state;
  shape.rpm = rpm;
  buf_space_t<k_probe_room> req;
  (void)buf_init(&req.buf, k_probe_room);
  memset(req.buf.data, 0, k_probe_room);  // octets 1 and 2 are the state machine's
  const int n = _encode_probe(sp, &shape, {req.buf.data, k_probe_room});
  if (n < 0) {
    LOG_ERROR(k_log_level, "encode apdu failed(%d)", n);
    return false;
  }
  req.buf.length = static_cast<uint32_t>(n);
  auto *p = new (std::nothrow) sp_probe_t{};
  if (!p) {
    LOG_ERROR(k_log_level, "not enough memory");
    return false;
  }
  p->port = shape.port;
  p->mac = mac;
  p->state = state;
  p->rpm = rpm;
  const bacnet_address_t dst{sp->port->net_num, 1, {mac}};
  p->tsm = sp_ops().request(&default_app_layer, &dst, &req.buf, 0, _rp_handler, p);
  if (!p->tsm) {
    LOG_WARN(k_log_level, "port(%u) delegate send failed", sp->index);
    delete p;
    return false;
  }
  list_push_tail(&sp->pending, &p->link);
  sp->macs[mac].flags |= SP_PENDING;
  return true;
}

void _scan_fail(slave_proxy_port_t *sp, uint8_t mac) noexcept {
  slave_proxy_mac_t &rec = sp->macs[mac];
  if (rec.slave_pos == SLAVE_PROXY_NO_POS) return;
  LOG_INFO(k_log_level, "port(%u) remove binding device(%d) on mac(%d)", sp->index,
           static_cast<int>(sp_instance(rec)), mac);
  sp_drop(sp, mac);
}

void _start_probe(slave_proxy_port_t *sp, uint8_t mac, uint8_t state) noexcept {
  const bool rpm = state > 1 && (sp->macs[mac].flags & SP_RPM);
  if (!_send_probe(sp, mac, rpm ? 2 : state, rpm)) _scan_fail(sp, mac);
}

// What a ComplexACK of a probe told.
struct probe_data_t {
  uint32_t instance = SP_INST_UNKNOWN;
  uint32_t property = 0;  // ReadProperty: the one read
  bitstring_t services{};
  uint32_t max_apdu = 0, segmentation = 0, vendor = 0;
};

bool _bit(const bitstring_t &b, uint32_t n) noexcept {
  const uint32_t nbits = b.nbytes * 8 - (b.nbytes ? b.unused : 0);
  return n < nbits && (b.bytes[n / 8] & (0x80 >> (n % 8))) != 0;
}
uint32_t _nbits(const bitstring_t &b) noexcept { return b.nbytes ? b.nbytes * 8 - b.unused : 0; }

// One application value over the whole span: 1, 0 when it does not decode
// as one, -1 when it decodes but lies outside its range.
int _value(std::span<const uint8_t> v, uint32_t property, probe_data_t *out) noexcept {
  int n = -1;
  bool range = true;
  switch (property) {
    case PROP_PROTOCOL_SERVICES_SUPPORTED:
      n = decode_application_bitstring(v, &out->services);
      break;
    case PROP_MAX_APDU_LENGTH_ACCEPTED:
      n = decode_application_unsigned(v, &out->max_apdu);
      if (n > 0 && out->max_apdu > 65535) out->max_apdu = 65535;
      break;
    case PROP_SEGMENTATION_SUPPORTED:
      n = decode_application_enumerated(v, &out->segmentation);
      range = out->segmentation <= 3;
      break;
    case PROP_VENDOR_IDENTIFIER:
      n = decode_application_unsigned(v, &out->vendor);
      range = out->vendor <= 65535;
      break;
  }
  if (n != static_cast<int>(v.size())) return 0;
  return range ? 1 : -1;
}

// As _value, with the line why for any failure.
bool _value_or(std::span<const uint8_t> v, uint32_t property, probe_data_t *out, const char *why) noexcept {
  if (_value(v, property, out) == 1) return true;
  LOG_WARN_AS(k_log_level, "_value", "%s", why);
  return false;
}

bool _decode_rp(const buf_t *buf, probe_data_t *out) noexcept {
  rp_ack_t ack{};
  if (rp_ack_decode({buf->data, buf->length}, &ack) < 0) {
    LOG_WARN(k_log_level, "rp ack decode fail");
    return false;
  }
  if (object_id_type(ack.object_id) != OBJECT_DEVICE) {
    LOG_WARN(k_log_level, "rp ack invalid object_typ(%d)", static_cast<int>(object_id_type(ack.object_id)));
    return false;
  }
  if (ack.array_index != ARRAY_INDEX_NONE) {
    LOG_WARN(k_log_level, "rp ack invalid array_indx(%d)", static_cast<int>(ack.array_index));
    return false;
  }
  out->instance = object_id_instance(ack.object_id);
  out->property = ack.property;
  const std::span<const uint8_t> v{ack.value, ack.value_len};
  switch (ack.property) {
    case PROP_PROTOCOL_SERVICES_SUPPORTED: return _value_or(v, ack.property, out, "decode service support failed");
    case PROP_MAX_APDU_LENGTH_ACCEPTED:
      return _value_or(v, ack.property, out, "decode max apdu length accepted failed");
    case PROP_SEGMENTATION_SUPPORTED: return _value_or(v, ack.property, out, "decode segmentation support failed");
    case PROP_VENDOR_IDENTIFIER: return _value_or(v, ack.property, out, "decode vendor id failed");
  }
  LOG_WARN(k_log_level, "rp ack invalid property(%d)", static_cast<int>(ack.property));
  return false;
}

bool _decode_rpm(const buf_t *buf, probe_data_t *out) noexcept {
  rpm_ack_decoder_t d{};
  uint32_t id = 0;
  int rc = rpm_ack_decode_init(&d, buf->data, buf->length);
  if (rc >= 0) rc = rpm_ack_decode_object(&d, &id);
  if (rc != 1) {
    LOG_WARN(k_log_level, "rpm ack decode object failed(%d)", rc);
    return false;
  }
  if (object_id_type(id) != OBJECT_DEVICE) {
    LOG_WARN(k_log_level, "rpm ack invalid object_typ(%d)", static_cast<int>(object_id_type(id)));
    return false;
  }
  out->instance = object_id_instance(id);
  struct step_t {
    uint32_t property;
    const char *decode, *other, *error, *value;
  };
  static constexpr step_t k_steps[] = {
      {PROP_SEGMENTATION_SUPPORTED, "rpm ack decode segmentation support property failed",
       "rpm ack invalid property, should be segmentation support", "rpm segmentation support report error",
       "decode segmentation support failed"},
      {PROP_VENDOR_IDENTIFIER, "rpm ack decode vendor id property failed", "rpm ack invalid property, should be vendor id",
       "rpm ack decode vendor id failed", "rpm ack decode vendor id failed"},
      {PROP_MAX_APDU_LENGTH_ACCEPTED, "rpm ack decode property failed", "rpm ack invalid property, should be max apdu",
       "rpm max apdu report error", "rpm ack decode max apdu failed"},
  };
  for (const step_t &s : k_steps) {
    rpm_ack_result_t r{};
    rc = rpm_ack_decode_property(&d, &r);
    if (rc != 1) {
      LOG_WARN(k_log_level, "%s(%d)", s.decode, rc);
      return false;
    }
    if (r.property != s.property || r.array_index != ARRAY_INDEX_NONE) {
      LOG_WARN(k_log_level, "%s", s.other);
      return false;
    }
    if (!r.value) {
      LOG_WARN(k_log_level, "%s", s.error);
      return false;
    }
    const int got = _value({r.value, r.value_len}, s.property, out);
    if (got == -1 && s.property == PROP_VENDOR_IDENTIFIER) {
      // A vendor that decodes but is too large has its own line, and only it.
      LOG_WARN(k_log_level, "rpm ack invalid vendor id(%d)", static_cast<int>(out->vendor));
      return false;
    }
    if (got != 1) {
      LOG_WARN_AS(k_log_level, "_value", "%s", s.value);
      return false;
    }
  }
  rpm_ack_result_t r{};
  if ((rc = rpm_ack_decode_property(&d, &r)) != 0) {
    LOG_WARN(k_log_level, "rpm ack have other property(%d)?", static_cast<int>(r.property));
    return false;
  }
  if (rpm_ack_decode_object(&d, &id) != 0) {
    LOG_WARN(k_log_level, "rpm ack have other object?");
    return false;
  }
  return true;
}

// The answer of a probe in `state`; false: the probe failed. Going on sends
// the next probe.
bool _on_data(slave_proxy_port_t *sp, uint8_t mac, uint8_t state, bool rpm, const probe_data_t &d) noexcept {
  slave_proxy_mac_t &rec = sp->macs[mac];
  const int net = sp->port->net_num;
  const int known = static_cast<int>(sp_instance(rec));
  const int got = static_cast<int>(d.instance);
  if (state < 1 || state > 4) {
    LOG_WARN(k_log_level, "scan not start should not get reply");
    return false;
  }
  if (!rpm && d.property != k_state_property[state]) {
    LOG_WARN(k_log_level, "net(%d) mac(%d) status(%d) response(%d)", net, mac, state, static_cast<int>(d.property));
    return false;
  }
  if (state == 1) {
    if (_nbits(d.services) >= 15 && _bit(d.services, 14)) rec.flags |= SP_RPM;
    if (_nbits(d.services) >= 35 && _bit(d.services, 34)) {
      // The station answers Who-Is itself.
      if (rec.entry) {
        LOG_INFO(k_log_level, "remove binding device(%d) on net(%d) mac(%d) support whois", known, net, mac);
        sp_drop(sp, mac);
      }
      return true;
    }
    if (d.instance != sp_instance(rec)) {
      if (rec.manual_pos != SLAVE_PROXY_NO_POS) {
        LOG_WARN(k_log_level, "manual binding device(%d) on net(%d) mac(%d) report new device(%d)", known, net, mac,
                 got);
        return false;
      }
      if (rec.entry) {
        LOG_INFO(k_log_level, "remove binding device(%d) on net(%d) mac(%d) report new device_id(%d)", known, net, mac,
                 got);
        sp_drop(sp, mac);
      }
    }
    sp_set_instance(rec, d.instance);
    _start_probe(sp, mac, 2);
    return true;
  }
  static constexpr const char *k_other[5] = {"", "", "read seg support report new device",
                                             "read vendor_id report new device", "get max apdu report device"};
  if (d.instance != sp_instance(rec)) {
    LOG_WARN_AS(k_log_level, "sp_on_data", "device(%d) on net(%d) mac(%d) %s(%d)", known, net, mac, k_other[state],
                got);
    return false;
  }
  const uint32_t seg = (rec.flags >> SP_SEG_SHIFT) & 0xF;
  if (rpm) {
    if (rec.entry && d.segmentation != seg)
      LOG_WARN(k_log_level, "binding device(%d) on net(%d) mac(%d) report new segment support", known, net, mac);
    if (rec.entry && d.vendor != rec.vendor_id)
      LOG_WARN(k_log_level, "binding device(%d) on net(%d) mac(%d) vendor_id(%d) report new vendor_id(%d)", known, net,
               mac, rec.vendor_id, static_cast<int>(d.vendor));
    sp_set_segmentation(rec, d.segmentation);
    rec.vendor_id = static_cast<uint16_t>(d.vendor);
    state = 4;
  } else if (state == 2) {
    if (rec.entry && d.segmentation != seg) {
      LOG_INFO(k_log_level, "remove binding device(%d) on net(%d) mac(%d) report new segment support", known, net, mac);
      sp_drop(sp, mac);
    }
    sp_set_segmentation(rec, d.segmentation);
    _start_probe(sp, mac, 3);
    return true;
  } else if (state == 3) {
    if (rec.entry && d.vendor != rec.vendor_id) {
      LOG_INFO(k_log_level, "remove binding device(%d) on net(%d) mac(%d) vendor_id(%d) report new vendor_id(%d)",
               known, net, mac, rec.vendor_id, static_cast<int>(d.vendor));
      sp_drop(sp, mac);
    }
    rec.vendor_id = static_cast<uint16_t>(d.vendor);
    _start_probe(sp, mac, 4);
    return true;
  }
  if (rec.entry && d.max_apdu != rec.max_apdu)
    LOG_WARN(k_log_level, "binding device(%d) on net(%d) mac(%d) report new max apdu", known, net, mac);
  rec.max_apdu = static_cast<uint16_t>(d.max_apdu);
  if (!rec.entry) sp_bind(sp, mac);
  return true;
}

// The reply (or failure) of a probe, evaluated under the mutex.
bool _evaluate(slave_proxy_port_t *sp, uint8_t mac, uint8_t state, bool rpm, buf_t *buf, int status) noexcept {
  const unsigned idx = sp->index;
  if (status < 0 || !buf) return false;
  switch (status) {
    case TSM_ERROR: {
      uint32_t ec = 0, code = 0;
      if (bacerror_decode_class_code(buf->data, buf->length, &ec, &code) < 0)
        LOG_WARN(k_log_level, "port(%u) decode error type from MAC(%u) fail", idx, mac);
      else
        LOG_WARN(k_log_level, "port(%d) error_class(%u) error_code(%u) from MAC(%u)", static_cast<int>(idx), ec, code,
                 mac);
      return false;
    }
    case TSM_REJECT:
    case TSM_ABORT:
      LOG_WARN(k_log_level, status == TSM_REJECT ? "port(%d) MAC(%d) reject reason(%d) " : "port(%d) MAC(%d) abort reason(%d) ",
               static_cast<int>(idx), mac, buf->length ? buf->data[0] : 0);
      return false;
    case TSM_COMPLEX_ACK: break;
    default:
      LOG_WARN(k_log_level, "port(%u) unknown apdu type %d from mac(%d)", idx, status, mac);
      return false;
  }
  probe_data_t d;
  if (!(rpm ? _decode_rpm(buf, &d) : _decode_rp(buf, &d))) {
    LOG_WARN(k_log_level, "port(%u) decode data from MAC(%u) failed", idx, mac);
    return false;
  }
  return _on_data(sp, mac, state, rpm, d);
}

void _rp_handler(tsm_delegate_t *d, buf_t *buf, int status) noexcept {
  mutex_guard g(&g_sp_mutex);
  auto *p = static_cast<sp_probe_t *>(sp_ops().get_data(d));
  if (!p) return;
  slave_proxy_port_t *sp = sp_port(p->port);
  if (status == TSM_ENCODE && buf) {
    // The state machine kept no copy: encode again.
    const int n = sp ? _encode_probe(sp, p, {buf->data, static_cast<size_t>(buf->limit - buf->data)}) : -EINVAL;
    buf->length = n > 0 ? static_cast<uint32_t>(n) : 0;
    return;
  }
  sp_ops().destroy(d);
  list_remove(&p->link);
  const uint8_t mac = p->mac, state = p->state;
  const bool rpm = p->rpm;
  delete p;
  if (!sp || !sp->enable.load(std::memory_order_relaxed)) return;
  slave_proxy_mac_t &rec = sp->macs[mac];
  rec.flags &= ~SP_PENDING;
  const bool transaction_failed = status < 0 || !buf;
  if (!_evaluate(sp, mac, state, rpm, buf, status)) {
    // While the router's device may not initiate, a failed transaction
    // says nothing about the slave: its binding stays.
    if (!(transaction_failed && !sp_ops().dcc_enabled())) _scan_fail(sp, mac);
  }
  if ((rec.flags & SP_AGAIN) && !(rec.flags & SP_PENDING)) {
    rec.flags &= ~(SP_AGAIN | SP_RPM);
    _start_probe(sp, mac, 1);
  }
}

}  // namespace

void sp_cancel_probes(slave_proxy_port_t *sp) noexcept {
  while (list_linked(&sp->pending)) {
    sp_probe_t *p = container_of(list_pop_head(&sp->pending), &sp_probe_t::link);
    if (p->tsm) sp_ops().destroy(p->tsm);
    sp->macs[p->mac].flags &= ~(SP_PENDING | SP_AGAIN);
    delete p;
  }
}

void sp_restart_scan(slave_proxy_port_t *sp) noexcept {
  sp->cursor = 255;
  sp->cycle_start = sp_now() - sp->scan_interval;
}

// ---- the timer: proxied I-Ams, then the scan -----------------------------------------

namespace {

void _timer(tw_timer_t *) noexcept;

void _arm(uint32_t ms) noexcept {
  g_sp.timer_armed = tw_timer_register(tw_default(), &g_sp.timer, ms, _timer) >= 0;
}

// One queued I-Am; false when none waits.
bool _send_one() noexcept {
  struct {
    datalink_t *port;
    uint8_t mac, station;
    uint16_t net;
    bacnet_address_t dst;
    uint32_t instance, max_apdu, segmentation, vendor;
    unsigned index;
  } m{};
  {
    mutex_guard g(&g_sp_mutex);
    if (!list_linked(&g_sp.iam_queue)) return false;
    slave_proxy_entry_t *e = container_of(g_sp.iam_queue.prev, &slave_proxy_entry_t::iam_link);
    slave_proxy_port_t *sp = sp_port(e->port);
    list_remove(&e->iam_link);
    m.dst = e->ring[e->rd & 7];
    ++e->rd;
    if (e->wr != e->rd) list_push_head(&g_sp.iam_queue, &e->iam_link);
    if (!sp) return true;
    const slave_proxy_mac_t &rec = sp->macs[e->mac];
    m.port = sp->port;
    m.mac = e->mac;
    m.index = sp->index;
    m.net = sp->port->net_num;
    m.station = static_cast<uint8_t>(sp_ops().station(sp->port) & 0x7F);
    m.instance = sp_instance(rec);
    m.max_apdu = rec.max_apdu;
    m.segmentation = (rec.flags >> SP_SEG_SHIFT) & 0xF;
    m.vendor = rec.vendor_id;
  }
  LOG_DEBUG(k_log_level, "send proxied iam of port(%u) mac(%d) device_id(%d)", m.index, m.mac,
            static_cast<int>(m.instance));
  if (m.dst.net == m.net && m.dst.mac_len >= 1 && m.dst.mac[0] == m.station) {
    // Asked by the router itself: learned at once.
    const bacnet_address_t addr{m.net, 1, {m.mac}};
    (void)sp_ops().address_add(m.instance, m.max_apdu, &addr);
    return true;
  }
  buf_space_t<32> b;
  (void)buf_init(&b.buf, 32);
  if (Build_I_Am_Service(&b.buf, m.instance, m.max_apdu, m.vendor, m.segmentation) < 0 ||
      sp_ops().send_iam(m.port, m.mac, &m.dst, &b.buf) < 0)
    LOG_WARN(k_log_level, "send iam failed");
  return true;
}

void _scan_port(slave_proxy_port_t *sp, uint32_t now) noexcept {
  if (!sp->enable.load(std::memory_order_relaxed) || sp->port->net_num == 0) return;
  const int station = sp_ops().station(sp->port);
  if (station < 0 || station > 127 || sp_ops().queued(sp->port) >= 2) return;
  for (int looked = 0; looked < 5;) {
    if (sp->cursor == 255) {
      if (now - sp->cycle_start < sp->scan_interval) return;
      sp->cycle_start = now;
      sp->cursor = 0;
    }
    const uint8_t mac = sp->cursor;
    sp->cursor = mac + 1u >= SLAVE_PROXY_MACS ? 255 : static_cast<uint8_t>(mac + 1);
    ++looked;
    if (mac == station) continue;
    slave_proxy_mac_t &rec = sp->macs[mac];
    const bool wanted = rec.manual_pos != SLAVE_PROXY_NO_POS || rec.slave_pos != SLAVE_PROXY_NO_POS ||
                        ((rec.flags & SP_DISCOVERY) && sp->auto_discovery);
    if (!wanted) continue;
    if (rec.flags & SP_PENDING) {
      rec.flags |= SP_AGAIN;
    } else {
      rec.flags &= ~SP_RPM;
      _start_probe(sp, mac, 1);
    }
    return;
  }
}

void _timer(tw_timer_t *) noexcept {
  g_sp.timer_armed = false;
  for (int i = 0; i < 2 && _send_one(); ++i) {
  }
  {
    mutex_guard g(&g_sp_mutex);
    if (!g_sp.started) return;
    // Probes fail while the router's device may not initiate: the scan waits.
    if (sp_ops().dcc_enabled()) {
      const uint32_t now = sp_now();
      for (unsigned i = 0; i < g_sp.count; ++i)
        if (g_sp.ports[i]) _scan_port(g_sp.ports[i], now);
    }
  }
  uint8_t jitter = 0;
  (void)get_random_buf(&jitter, 1);
  _arm(872u + jitter);
}

void _free_lists() noexcept {
  free(g_sp.slave.pairs);
  free(g_sp.manual.pairs);
  g_sp.slave = g_sp.manual = sp_list_t{};
}

}  // namespace

// ---- the port's record ------------------------------------------------------------------

namespace {

constexpr const char *k_init = "slave_proxy_port_init";

int _fail(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
int _fail(const char *fmt, ...) noexcept {
  char line[200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  LOG_ERROR_AS(k_log_level, k_init, "%s", line);
  return -1;
}

int _clip(double v) noexcept {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(v);
}

// "mac:device_id", digits only, the whole string. False when it is not that.
bool _parse_binding(const char *s, uint64_t *mac, uint64_t *instance) noexcept {
  uint64_t *v[2] = {mac, instance};
  for (int k = 0; k < 2; ++k) {
    if (*s < '0' || *s > '9') return false;
    *v[k] = 0;
    while (*s >= '0' && *s <= '9') {
      if (*v[k] < 100000000000ull) *v[k] = *v[k] * 10 + static_cast<uint64_t>(*s - '0');
      ++s;
    }
    if (k == 0 && *s++ != ':') return false;
  }
  return *s == '\0';
}

int _read_cfg(slave_proxy_port_t *sp, json_item_t *cfg) noexcept {
  if (!cfg) return 0;
  if (!json_is_object(cfg)) return _fail("cfg should be object");
  for (const char *key : {"enable", "auto_discovery"}) {
    json_item_t *v = json_get_object_item(cfg, key);
    if (!v) continue;
    if (!json_is_bool(v)) return _fail("%s should be boolean", key);
    if (key[0] == 'e')
      sp->enable.store(json_is_true(v), std::memory_order_relaxed);
    else
      sp->auto_discovery = json_is_true(v);
  }
  if (json_item_t *nodes = json_get_object_item(cfg, "discovery_nodes")) {
    if (!json_is_array(nodes)) return _fail("discovery_nodes should be array");
    bool seen[SLAVE_PROXY_MACS] = {};
    for (json_item_t *n : json_children(nodes)) {
      if (!json_is_number(n)) return _fail("item in discovery_nodes should be number");
      const int mac = _clip(n->number);
      if (mac < 0 || mac >= 255) return _fail("item(%d) in discovery_nodes should be 0~254", mac);
      if (seen[mac]) return _fail("item(%d) in discovery_nodes duplicated", mac);
      seen[mac] = true;
    }
    for (unsigned m = 0; m < SLAVE_PROXY_MACS; ++m)
      sp->macs[m].flags = seen[m] ? sp->macs[m].flags | SP_DISCOVERY : sp->macs[m].flags & ~SP_DISCOVERY;
  }
  if (json_item_t *mb = json_get_object_item(cfg, "manual_binding")) {
    if (!json_is_array(mb)) return _fail("manual binding should be array");
    int i = 0;
    for (json_item_t *item : json_children(mb)) {
      if (!json_is_string(item)) return _fail("manual binding item(%d) should be string format of mac:device_id", i);
      uint64_t mac = 0, instance = 0;
      if (!_parse_binding(item->string, &mac, &instance))
        return _fail("manual binding item(%s) format should be mac:device_id", item->string);
      if (mac >= 255) return _fail("manual binding(%d) invalid mac(%d)", i, static_cast<int>(mac > 2147483647 ? 2147483647 : mac));
      if (instance >= OBJECT_INSTANCE_MAX)
        return _fail("manual binding(%d) invalid instance(%d)", i,
                     static_cast<int>(instance > 2147483647 ? 2147483647 : instance));
      slave_proxy_mac_t &rec = sp->macs[mac];
      if (rec.manual_pos != SLAVE_PROXY_NO_POS) return _fail("manual binding duplicated for mac(%d)", static_cast<int>(mac));
      // Marked now; its place in the list is given at start-up.
      rec.manual_pos = 0;
      sp_set_instance(rec, static_cast<uint32_t>(instance));
      ++i;
    }
  }
  if (json_item_t *v = json_get_object_item(cfg, "scan_interval")) {
    if (!json_is_number(v)) return _fail("scan_interval should be integer");
    const int s = _clip(v->number);
    sp->scan_interval = static_cast<uint16_t>(s < 120 ? 120 : s > 65535 ? 65535 : s);
  }
  return 0;
}

}  // namespace

int slave_proxy_port_init(datalink_t *port, slave_proxy_port_t *sp, json_item_t *proxy) noexcept {
  if (!sp) return _fail("null argument");
  sp->cursor = 255;
  sp->enable.store(false, std::memory_order_relaxed);
  sp->auto_discovery = false;
  sp->scan_interval = 300;
  sp->cycle_start = 0;
  for (slave_proxy_mac_t &m : sp->macs)
    m = {nullptr, SLAVE_PROXY_NO_POS, SLAVE_PROXY_NO_POS, SP_DISCOVERY | SP_INST_UNKNOWN << SP_INST_SHIFT, 0, 0};
  sp->tree.node = nullptr;
  sp->port = port;
  sp->index = SLAVE_PROXY_NO_INDEX;
  return _read_cfg(sp, proxy);
}

void slave_proxy_port_reset(slave_proxy_port_t *sp) noexcept {
  if (!sp) return;
  while (list_linked(&sp->entries)) sp_entry_free(sp, container_of(sp->entries.next, &slave_proxy_entry_t::link));
  // Positions exist only once the lists do (after start-up).
  for (unsigned m = 0; m < SLAVE_PROXY_MACS; ++m)
    if (sp->macs[m].slave_pos != SLAVE_PROXY_NO_POS) sp_list_drop(false, sp, static_cast<uint8_t>(m));
  sp_cancel_probes(sp);
  sp->tree.node = nullptr;
  sp_restart_scan(sp);
}

void slave_proxy_port_net_changed(slave_proxy_port_t *sp) noexcept {
  mutex_guard g(&g_sp_mutex);
  slave_proxy_port_reset(sp);
}

void slave_proxy_port_exit(slave_proxy_port_t *sp) noexcept {
  if (!sp || !sp->port) return;  // never initialised (the port's creation failed before)
  mutex_guard g(&g_sp_mutex);
  slave_proxy_port_reset(sp);
  for (unsigned i = 0; i < g_sp.count; ++i)
    if (g_sp.ports[i] == sp) g_sp.ports[i] = nullptr;
}

json_item_t *slave_proxy_get_mib(slave_proxy_port_t *sp) noexcept {
  json_item_t *o = json_create_object();
  if (!o || !sp) return o;
  mutex_guard g(&g_sp_mutex);
  if (!sp->enable.load(std::memory_order_relaxed)) return o;
  json_item_t *list = json_create_array();
  if (!list || !json_add_item_to_object_cs(o, "proxing", list)) {
    json_delete(list);
    json_delete(o);
    return nullptr;
  }
  for (slave_proxy_entry_t *e : list_range<&slave_proxy_entry_t::link>(&sp->entries)) {
    const slave_proxy_mac_t &rec = sp->macs[e->mac];
    json_item_t *item = json_create_object();
    if (!item || !json_add_item_to_array(list, item)) {
      json_delete(item);
      json_delete(o);
      return nullptr;
    }
    json_add_item_to_object_cs(item, "mac", json_create_number(e->mac));
    json_add_item_to_object_cs(item, "segmentation_support", json_create_number((rec.flags >> SP_SEG_SHIFT) & 0xF));
    json_add_item_to_object_cs(item, "max_apdu", json_create_number(rec.max_apdu));
    json_add_item_to_object_cs(item, "device_id", json_create_number(sp_instance(rec)));
    json_add_item_to_object_cs(item, "vendor_id", json_create_number(rec.vendor_id));
    json_add_item_to_object_cs(item, "vendor_name", json_create_string(enum_text_vendor(rec.vendor_id)));
  }
  return o;
}

json_item_t *slave_proxy_get_cfg_changing(slave_proxy_port_t *sp) noexcept {
  if (!sp) return nullptr;
  json_item_t *o = json_create_object();
  json_item_t *mb = json_create_array();
  if (!o || !mb) {
    json_delete(o);
    json_delete(mb);
    return nullptr;
  }
  mutex_guard g(&g_sp_mutex);
  bool ok = json_add_item_to_object_cs(o, "enable", json_create_bool(sp->enable.load(std::memory_order_relaxed))) &&
            json_add_item_to_object_cs(o, "auto_discovery", json_create_bool(sp->auto_discovery));
  if (!ok || !json_add_item_to_object_cs(o, "manual_binding", mb)) {
    if (ok) json_delete(mb);
    json_delete(o);
    return nullptr;
  }
  for (unsigned m = 0; m < SLAVE_PROXY_MACS; ++m) {
    if (sp->macs[m].manual_pos == SLAVE_PROXY_NO_POS) continue;
    char text[24];
    snprintf(text, sizeof text, "%u:%u", m, static_cast<unsigned>(sp_instance(sp->macs[m])));
    json_item_t *s = json_create_string(text);
    if (!s || !json_add_item_to_array(mb, s)) {
      json_delete(s);
      json_delete(o);
      return nullptr;
    }
  }
  return o;
}

void slave_proxy_init() noexcept {
  static constexpr mstp_proxy_ops_t k_port_ops = {
      .init = slave_proxy_port_init,
      .net_changed = slave_proxy_port_net_changed,
      .exit = slave_proxy_port_exit,
      .get_mib = slave_proxy_get_mib,
      .get_cfg_changing = slave_proxy_get_cfg_changing,
  };
  mstp_proxy_register(&k_port_ops);
}

// ---- start-up and stop ---------------------------------------------------------------------

int slave_proxy_startup() noexcept {
  mutex_guard g(&g_sp_mutex);
  if (g_sp.started) {
    LOG_ERROR(k_log_level, "already initialized");
    return -1;
  }
  unsigned n = 0;
  for (datalink_t *p = sp_ops().next_port(nullptr); p; p = sp_ops().next_port(p)) ++n;
  if (n == 0) {
    LOG_INFO(k_log_level, "no mstp port present, slave proxy not working");
    return 0;
  }
  if (n > SLAVE_PROXY_PORTS_MAX) {
    LOG_ERROR(k_log_level, "too many mstp ports(%d)", static_cast<int>(n));
    g_sp.count = 0;
    return -ENOMEM;
  }
  const uint16_t room = static_cast<uint16_t>(n * SLAVE_PROXY_MACS);
  g_sp.slave = {static_cast<sp_pair_t *>(calloc(room, sizeof(sp_pair_t))), 0, room};
  g_sp.manual = {static_cast<sp_pair_t *>(calloc(room, sizeof(sp_pair_t))), 0, room};
  if (!g_sp.slave.pairs || !g_sp.manual.pairs) {
    LOG_ERROR(k_log_level, "not enough memory");
    _free_lists();
    g_sp.count = 0;
    return -ENOMEM;
  }
  unsigned i = 0;
  for (datalink_t *p = sp_ops().next_port(nullptr); p; p = sp_ops().next_port(p)) {
    slave_proxy_port_t *sp = sp_ops().port_record(p);
    g_sp.ports[i] = sp;
    sp->index = static_cast<uint8_t>(i++);
    sp->port = p;
  }
  g_sp.count = n;
  for (i = 0; i < n; ++i) {
    slave_proxy_port_t *sp = g_sp.ports[i];
    sp_restart_scan(sp);
    for (unsigned m = 0; m < SLAVE_PROXY_MACS; ++m) {
      slave_proxy_mac_t &rec = sp->macs[m];
      rec.slave_pos = SLAVE_PROXY_NO_POS;
      if (rec.manual_pos != SLAVE_PROXY_NO_POS) {
        rec.manual_pos = SLAVE_PROXY_NO_POS;
        sp_list_append(true, sp, static_cast<uint8_t>(m));
      }
    }
  }
  _arm(1000);
  if (!g_sp.timer_armed) {
    LOG_ERROR(k_log_level, "register background timer fail");
    _free_lists();
    for (i = 0; i < n; ++i) g_sp.ports[i]->index = SLAVE_PROXY_NO_INDEX;
    g_sp.count = 0;
    return -1;
  }
  g_sp.started = true;
  return 0;
}

void slave_proxy_stop() noexcept {
  mutex_guard g(&g_sp_mutex);
  if (!g_sp.started) return;
  for (unsigned i = 0; i < g_sp.count; ++i) {
    slave_proxy_port_t *sp = g_sp.ports[i];
    if (!sp) continue;
    sp_cancel_probes(sp);
    while (list_linked(&sp->entries)) sp_entry_free(sp, container_of(sp->entries.next, &slave_proxy_entry_t::link));
    sp->tree.node = nullptr;
    sp->cursor = 255;
    for (slave_proxy_mac_t &rec : sp->macs) {
      rec.slave_pos = SLAVE_PROXY_NO_POS;
      // A later start-up gives the manual bindings their places again.
      if (rec.manual_pos != SLAVE_PROXY_NO_POS) rec.manual_pos = 0;
    }
    sp->index = SLAVE_PROXY_NO_INDEX;
  }
  while (list_linked(&g_sp.iam_queue)) list_remove(g_sp.iam_queue.next);
  if (g_sp.timer_armed) (void)tw_timer_unregister(tw_default(), &g_sp.timer);
  g_sp.timer_armed = false;
  _free_lists();
  g_sp.count = 0;
  g_sp.started = false;
}

unsigned slave_proxy_port_count() noexcept {
  mutex_guard g(&g_sp_mutex);
  return g_sp.count;
}

// ---- Who-Is ----------------------------------------------------------------------------------

namespace {

void _queue_slave(slave_proxy_port_t *sp, slave_proxy_entry_t *e, const bacnet_address_t *src) noexcept {
  if (static_cast<uint8_t>(e->wr - e->rd) >= 8) {
    LOG_WARN(k_log_level, "port(%d), mac(%d) iam query overflow", sp->index, e->mac);
    ++e->rd;
  }
  e->ring[e->wr & 7] = *src;
  ++e->wr;
  if (!list_linked(&e->iam_link)) list_push_head(&g_sp.iam_queue, &e->iam_link);
}

}  // namespace

void remote_proxied_whois(datalink_t *port, uint8_t dst_mac, const bacnet_address_t *src, uint32_t low,
                          uint32_t high) noexcept {
  if (!port || !src || dl_get_type(port) != dl_type_t::mstp) {
    LOG_ERROR(k_log_level, "invalid datalink");
    return;
  }
  if (low > high) {
    LOG_WARN(k_log_level, "lowlimit > highlimit");
    return;
  }
  mutex_guard g(&g_sp_mutex);
  slave_proxy_port_t *sp = nullptr;
  for (unsigned i = 0; i < g_sp.count && !sp; ++i)
    if (g_sp.ports[i] && g_sp.ports[i]->port == port) sp = g_sp.ports[i];
  if (!sp || !sp->enable.load(std::memory_order_relaxed)) return;
  if (dst_mac != 255) {
    if (dst_mac >= SLAVE_PROXY_MACS) return;
    slave_proxy_mac_t &rec = sp->macs[dst_mac];
    const uint32_t v = sp_instance(rec);
    if (rec.entry && v >= low && v <= high) _queue_slave(sp, rec.entry, src);
    return;
  }
  // The first entry at or above low, then in instance order up to high.
  rb_node_t *n = sp->tree.node, *first = nullptr;
  while (n) {
    const slave_proxy_entry_t *e = container_of(n, &slave_proxy_entry_t::node);
    if (sp_instance(sp->macs[e->mac]) >= low) {
      first = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  for (n = first; n; n = rb_next(n)) {
    slave_proxy_entry_t *e = container_of(n, &slave_proxy_entry_t::node);
    if (sp_instance(sp->macs[e->mac]) > high) break;
    _queue_slave(sp, e, src);
  }
}

void slave_proxy_get_stats(slave_proxy_stats_t *out) noexcept {
  mutex_guard g(&g_sp_mutex);
  *out = {};
  for (unsigned i = 0; i < g_sp.count; ++i) {
    if (!g_sp.ports[i]) continue;
    out->entries += static_cast<uint32_t>(list_count(&g_sp.ports[i]->entries));
    out->probes += static_cast<uint32_t>(list_count(&g_sp.ports[i]->pending));
  }
  out->queued = static_cast<uint32_t>(list_count(&g_sp.iam_queue));
  out->slave_list = g_sp.slave.count;
  out->manual_list = g_sp.manual.count;
}
