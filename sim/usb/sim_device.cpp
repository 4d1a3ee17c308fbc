// The simulated USB devices: what an adapter shows the host (descriptors in
// normal and boot mode, the fixed interface requests, restarts) and how USB
// moves the data (packets of the endpoint's size, messages ended by a short
// or zero-length packet, transfers that end on a short packet or a full
// buffer).
#include "sim/usb/sim_device.h"

#include <libusb.h>

#include <cstring>

#include "sim/usb/sim_log.h"
#include "sim/usb/sim_server.h"

namespace {

constexpr size_t k_partial_max = 1u << 20;
constexpr size_t k_max_interfaces = 5;  // endpoint numbers 1..15 cover their three endpoints each
constexpr uint8_t k_req_restart = 3;
constexpr uint16_t k_restart_boot = 0x81;
constexpr uint16_t k_restart_normal = 0x82;
constexpr uint16_t k_function_value = 0x80;
constexpr uint8_t k_req_disable = 1;
constexpr uint8_t k_req_enable = 3;
constexpr uint8_t k_req_set_param = 0x80;
constexpr uint8_t k_req_get_param = 0x81;

struct _handle {
  uint32_t id;
  sim_client_t *client;
  sim_device_t *dev;
  uint32_t dev_id;  // the enumeration it was opened on
};

struct _state {
  std::vector<std::unique_ptr<sim_device_t>> devices;  // configuration order
  std::vector<sim_device_t *> bus;                     // attached, device-list order
  std::map<uint32_t, _handle> handles;
  uint32_t next_dev = 1;
  uint32_t next_handle = 1;
  int reenum_ms = 300;
};

_state &_st() {
  static _state s;
  return s;
}

constexpr const char *k_status_names[] = {"COMPLETED", "ERROR",     "TIMED_OUT", "CANCELLED",
                                          "STALL",     "NO_DEVICE", "OVERFLOW"};
static_assert(sizeof k_status_names / sizeof k_status_names[0] == LIBUSB_TRANSFER_OVERFLOW + 1);

const char *_rc_name(int rc) {
  switch (rc) {
    case 0: return "OK";
    case LIBUSB_ERROR_IO: return "IO";
    case LIBUSB_ERROR_ACCESS: return "ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "BUSY";
    default: return "OTHER";
  }
}

bool _live(const _handle &h) { return h.dev->present && h.dev->id == h.dev_id; }

_handle *_find_handle(sim_client_t *c, uint32_t id) {
  auto it = _st().handles.find(id);
  if (it == _st().handles.end() || it->second.client != c) return nullptr;
  return &it->second;
}

sim_device_t *_find_serial(const std::string &serial) {
  for (auto &d : _st().devices)
    if (d->cfg.serial == serial) return d.get();
  return nullptr;
}

// The fault target of an interface in the device's current mode.
int _target(const sim_device_t *d, int iface) { return d->boot ? k_sim_boot_target : iface; }

// ---- descriptors -------------------------------------------------------------

std::vector<sim_ep_desc_t> _endpoints(const sim_device_cfg_t &c, int target, uint8_t n) {
  uint16_t mps = sim_config_has(c, sim_fault::packet32, target) ? 32 : 64;
  uint8_t in_attr = sim_config_has(c, sim_fault::interrupt_in, target) ? LIBUSB_TRANSFER_TYPE_INTERRUPT
                                                                        : LIBUSB_TRANSFER_TYPE_BULK;
  std::vector<sim_ep_desc_t> eps;
  if (sim_config_has(c, sim_fault::two_in, target))
    eps.push_back({static_cast<uint8_t>(0x86 + n), LIBUSB_TRANSFER_TYPE_BULK, mps});
  else
    eps.push_back({static_cast<uint8_t>(0x01 + n), LIBUSB_TRANSFER_TYPE_BULK, mps});
  eps.push_back({static_cast<uint8_t>(0x81 + n), in_attr, mps});
  if (sim_config_has(c, sim_fault::endpoints3, target))
    eps.push_back({static_cast<uint8_t>(0x8B + n), LIBUSB_TRANSFER_TYPE_INTERRUPT, 8});
  return eps;
}

std::vector<sim_iface_desc_t> _build_desc(const sim_device_t &d) {
  const sim_device_cfg_t &c = d.cfg;
  std::vector<sim_iface_desc_t> out;
  if (!c.adapter) {
    out.push_back({0, {{LIBUSB_CLASS_HUB, 0, 0, {{0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT, 4}}}}});
    return out;
  }
  if (d.boot) {
    int t = k_sim_boot_target;
    uint8_t cls = sim_config_has(c, sim_fault::class_other, t) ? 2 : 255;
    out.push_back({0, {{cls, 3, 4, _endpoints(c, t, 0)}}});
    return out;
  }
  for (size_t i = 0; i < c.subclasses.size(); i++) {
    auto n = static_cast<uint8_t>(i);
    sim_iface_desc_t itf{n, {}};
    std::vector<sim_ep_desc_t> eps = _endpoints(c, n, n);
    uint8_t cls = sim_config_has(c, sim_fault::class_other, n) ? 2 : 255;
    if (sim_config_has(c, sim_fault::subclass_first, n)) itf.alts.push_back({255, 7, 0, eps});
    for (uint8_t p : c.protocols) itf.alts.push_back({cls, c.subclasses[i], p, eps});
    out.push_back(std::move(itf));
  }
  return out;
}

void _put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> _raw_device(const sim_device_t &d) {
  const sim_device_cfg_t &c = d.cfg;
  std::vector<uint8_t> v = {LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE, 0x00, 0x02,
                            static_cast<uint8_t>(c.adapter ? 0 : LIBUSB_CLASS_HUB), 0, 0, 64};
  _put16(v, c.vid);
  _put16(v, c.pid);
  _put16(v, d.boot ? 0x0001 : 0x0100);
  bool serial = c.adapter && !sim_config_has(c, sim_fault::no_serial, 0);
  v.push_back(c.adapter ? 1 : 0);
  v.push_back(c.adapter ? 2 : 0);
  v.push_back(serial ? 3 : 0);
  v.push_back(1);
  return v;
}

std::vector<uint8_t> _raw_config(const sim_device_t &d) {
  std::vector<uint8_t> v = {LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG, 0, 0,
                            static_cast<uint8_t>(d.desc.size()), 1, 0, 0x80, 50};
  for (const sim_iface_desc_t &itf : d.desc)
    for (size_t a = 0; a < itf.alts.size(); a++) {
      const sim_alt_desc_t &alt = itf.alts[a];
      v.insert(v.end(), {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, itf.number,
                         static_cast<uint8_t>(a), static_cast<uint8_t>(alt.eps.size()), alt.cls,
                         alt.subclass, alt.protocol, 0});
      for (const sim_ep_desc_t &e : alt.eps) {
        v.insert(v.end(), {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, e.address, e.attributes});
        _put16(v, e.mps);
        v.push_back(e.attributes == LIBUSB_TRANSFER_TYPE_INTERRUPT ? 1 : 0);
      }
    }
  v[2] = static_cast<uint8_t>(v.size());
  v[3] = static_cast<uint8_t>(v.size() >> 8);
  if (sim_config_has(d.cfg, sim_fault::bad_config, _target(&d, 0))) v.resize(v.size() / 2);
  return v;
}

std::vector<uint8_t> _string(const std::string &s) {
  std::vector<uint8_t> v = {static_cast<uint8_t>(2 + 2 * s.size()), LIBUSB_DT_STRING};
  for (char ch : s) _put16(v, static_cast<uint8_t>(ch));
  return v;
}

// GET_DESCRIPTOR: false when the device has no such descriptor.
bool _descriptor(const sim_device_t &d, uint16_t value, std::vector<uint8_t> *out) {
  uint8_t type = static_cast<uint8_t>(value >> 8), index = static_cast<uint8_t>(value);
  switch (type) {
    case LIBUSB_DT_DEVICE:
      *out = d.raw_device;
      return true;
    case LIBUSB_DT_CONFIG:
      if (index != 0) return false;
      *out = d.raw_config;
      return true;
    case LIBUSB_DT_STRING:
      if (index == 0) {
        *out = {4, LIBUSB_DT_STRING, 0x09, 0x04};
        return true;
      }
      if (!d.cfg.adapter) return false;
      if (index == 1) *out = _string("usbsim");
      else if (index == 2) *out = _string(d.boot ? "USB RS-485 adapter (boot)" : "USB RS-485 adapter");
      else if (index == 3 && d.raw_device[16] == 3) *out = _string(d.cfg.serial);
      else return false;
      return true;
    default:
      return false;
  }
}

// ---- interfaces and endpoints -----------------------------------------------

sim_iface_t *_iface(sim_device_t *d, uint8_t n) {
  for (auto &itf : d->ifaces)
    if (itf->number == n) return itf.get();
  return nullptr;
}

sim_ep_t *_iface_ep(sim_iface_t *itf, uint8_t address) {
  for (sim_ep_t &e : itf->eps)
    if (e.d.address == address) return &e;
  return nullptr;
}

void _complete(sim_device_t *d, sim_xfer_t &x, uint8_t status, size_t actual) {
  bool in = (x.ep & LIBUSB_ENDPOINT_IN) != 0;
  sim_log("done",
          "\"serial\":\"%s\",\"handle\":%u,\"xfer\":%u,\"ep\":%u,\"len\":%u,\"actual\":%zu,"
          "\"status\":\"%s\"",
          d->cfg.serial.c_str(), x.handle, x.id, x.ep, x.length, actual, k_status_names[status]);
  std::span<const uint8_t> data;
  if (in) data = {x.data.data(), actual};
  sim_server_complete(x.client, x.id, status, static_cast<uint32_t>(actual), data);
}

// Ends every transfer waiting on the endpoint with `status`.
void _flush_ep(sim_device_t *d, sim_ep_t &e, uint8_t status) {
  std::deque<sim_xfer_t> pending;
  pending.swap(e.pending);
  for (sim_xfer_t &x : pending) _complete(d, x, status, x.data.size());
}

void _engine_stop(sim_iface_t *itf) {
  if (itf->engine && itf->state) itf->engine->destroy(itf->state);
  itf->state = nullptr;
}

const sim_engine_ops_t *_engine_for(const sim_device_t *d) {
  if (!d->cfg.adapter) return nullptr;
  if (d->boot) return &sim_engine_boot;
  return sim_engine_find(d->cfg.engine.c_str());
}

// Selects an alternate setting: the endpoints and the function start afresh.
void _select_alt(sim_device_t *d, sim_iface_t *itf, uint8_t alt) {
  for (sim_ep_t &e : itf->eps) _flush_ep(d, e, LIBUSB_TRANSFER_ERROR);
  _engine_stop(itf);
  itf->alt = alt;
  itf->enabled = false;
  itf->params.clear();
  itf->eps.clear();
  for (const sim_iface_desc_t &desc : d->desc)
    if (desc.number == itf->number)
      for (const sim_ep_desc_t &e : desc.alts[alt].eps) {
        itf->eps.emplace_back();
        itf->eps.back().d = e;
      }
  itf->engine = _engine_for(d);
  itf->state = itf->engine ? itf->engine->create(itf) : nullptr;
}

// Hands IN packets to the waiting transfers.
void _serve_in(sim_device_t *d, sim_ep_t &e) {
  size_t mps = e.d.mps;
  while (!e.pending.empty() && !e.queue.empty()) {
    sim_xfer_t &x = e.pending.front();
    sim_in_msg_t &m = e.queue.front();
    size_t left = m.data.size() - m.pos;
    size_t psize = left < mps ? left : mps;  // 0: the closing zero-length packet
    size_t room = x.length - x.data.size();
    bool ends_message = psize < mps;
    if (psize <= room) x.data.insert(x.data.end(), m.data.begin() + static_cast<std::ptrdiff_t>(m.pos),
                                     m.data.begin() + static_cast<std::ptrdiff_t>(m.pos + psize));
    m.pos += psize;
    if (ends_message) e.queue.pop_front();
    if (psize > room) {
      // A packet larger than the room left: the host controller reports babble.
      sim_xfer_t done = std::move(x);
      e.pending.pop_front();
      _complete(d, done, LIBUSB_TRANSFER_OVERFLOW, done.data.size());
    } else if (psize < mps || x.data.size() == x.length) {
      sim_xfer_t done = std::move(x);
      e.pending.pop_front();
      _complete(d, done, LIBUSB_TRANSFER_COMPLETED, done.data.size());
    }
  }
}

void _end_message(sim_device_t *d, sim_iface_t *itf, sim_ep_t &e) {
  std::vector<uint8_t> msg;
  msg.swap(e.partial);
  sim_log("message", "\"serial\":\"%s\",\"iface\":%u,\"ep\":%u,\"len\":%zu,\"data\":\"%s\"",
          d->cfg.serial.c_str(), itf->number, e.d.address, msg.size(), sim_hex(msg).c_str());
  if (itf->engine && itf->state) itf->engine->message(itf->state, msg);
}

void _bulk_out(sim_device_t *d, sim_iface_t *itf, sim_ep_t &e, sim_xfer_t &x) {
  size_t mps = e.d.mps, n = x.data.size();
  bool end = n == 0 || n % mps != 0 || (x.flags & k_usbsim_flag_zlp);
  if (e.partial.size() + n > k_partial_max) {
    sim_log("overrun", "\"serial\":\"%s\",\"ep\":%u", d->cfg.serial.c_str(), e.d.address);
    e.partial.clear();
    end = false;
  } else {
    e.partial.insert(e.partial.end(), x.data.begin(), x.data.end());
  }
  // The host sees its transfer done before the adapter acts on the message.
  _complete(d, x, LIBUSB_TRANSFER_COMPLETED, n);
  if (end) _end_message(d, itf, e);
}

// ---- attach and detach ---------------------------------------------------

void _attach(sim_device_t *d) {
  _state &s = _st();
  d->id = s.next_dev++;
  d->present = true;
  d->desc = _build_desc(*d);
  d->raw_device = _raw_device(*d);
  d->raw_config = _raw_config(*d);
  d->ifaces.clear();
  for (const sim_iface_desc_t &desc : d->desc) {
    auto itf = std::make_unique<sim_iface_t>();
    itf->dev = d;
    itf->number = desc.number;
    _select_alt(d, itf.get(), 0);
    d->ifaces.push_back(std::move(itf));
  }
  s.bus.push_back(d);
  sim_log("attach", "\"serial\":\"%s\",\"dev\":%u,\"mode\":\"%s\",\"pos\":%zu", d->cfg.serial.c_str(),
          d->id, d->boot ? "boot" : "normal", s.bus.size() - 1);
}

void _detach(sim_device_t *d, const char *why) {
  _state &s = _st();
  sim_log("detach", "\"serial\":\"%s\",\"dev\":%u,\"why\":\"%s\"", d->cfg.serial.c_str(), d->id, why);
  std::vector<sim_client_t *> told;
  for (auto &[id, h] : s.handles) {
    if (h.dev != d || !_live(h)) continue;
    bool seen = false;
    for (sim_client_t *c : told) seen = seen || c == h.client;
    if (!seen) {
      told.push_back(h.client);
      sim_server_gone(h.client, d->id);
    }
  }
  d->present = false;  // from here its handles are dead
  for (auto &itf : d->ifaces) {
    for (sim_ep_t &e : itf->eps) _flush_ep(d, e, LIBUSB_TRANSFER_NO_DEVICE);
    _engine_stop(itf.get());
  }
  d->ifaces.clear();
  for (size_t i = 0; i < s.bus.size(); i++)
    if (s.bus[i] == d) {
      s.bus.erase(s.bus.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
}

void _reattach(void *arg) {
  auto *d = static_cast<sim_device_t *>(arg);
  d->reenum_timer = 0;
  if (!d->present) _attach(d);
}

// A restart request: the adapter leaves the bus and comes back in the asked
// mode after a while, as a new device at the end of the list.
void _restart(sim_device_t *d, bool to_boot) {
  const sim_device_cfg_t &c = d->cfg;
  sim_log("restart", "\"serial\":\"%s\",\"to\":\"%s\"", c.serial.c_str(), to_boot ? "boot" : "normal");
  _detach(d, "restart");
  bool absent = sim_config_has(c, to_boot ? sim_fault::boot_absent : sim_fault::normal_absent, 0);
  bool refuse = sim_config_has(c, to_boot ? sim_fault::boot_refuse : sim_fault::normal_refuse, 0);
  d->boot = refuse ? !to_boot : to_boot;
  if (!absent) d->reenum_timer = sim_timer_add(_st().reenum_ms, _reattach, d);
}

// ---- control requests ------------------------------------------------------

// A vendor request to an interface. Returns the transfer status.
uint8_t _iface_request(sim_iface_t *itf, bool in, uint8_t req, uint16_t value,
                       std::span<const uint8_t> out, std::vector<uint8_t> *reply) {
  if (itf->dev->boot) return LIBUSB_TRANSFER_STALL;
  if ((req == k_req_enable || req == k_req_disable) && value == k_function_value && !in) {
    itf->enabled = req == k_req_enable;
    if (itf->state) itf->engine->enable(itf->state, itf->enabled);
    return LIBUSB_TRANSFER_COMPLETED;
  }
  if (req == k_req_set_param && !in) {
    if (itf->state && !itf->engine->param(itf->state, value, out)) return LIBUSB_TRANSFER_STALL;
    itf->params[value].assign(out.begin(), out.end());
    return LIBUSB_TRANSFER_COMPLETED;
  }
  if (req == k_req_get_param) {
    if (!in) return LIBUSB_TRANSFER_COMPLETED;
    auto it = itf->params.find(value);
    if (it == itf->params.end()) return LIBUSB_TRANSFER_STALL;
    *reply = it->second;
    return LIBUSB_TRANSFER_COMPLETED;
  }
  return LIBUSB_TRANSFER_STALL;
}

void _control(_handle &h, sim_xfer_t &x) {
  sim_device_t *d = h.dev;
  const uint8_t *s = x.data.data();
  uint8_t rt = s[0], req = s[1];
  uint16_t value = usbsim_get_u16(s + 2), index = usbsim_get_u16(s + 4), wlen = usbsim_get_u16(s + 6);
  bool in = (rt & LIBUSB_ENDPOINT_IN) != 0;
  std::span<const uint8_t> out = std::span<const uint8_t>(x.data).subspan(LIBUSB_CONTROL_SETUP_SIZE);
  std::vector<uint8_t> reply;
  uint8_t status = LIBUSB_TRANSFER_STALL;
  int restart = 0;
  uint8_t kind = rt & 0x60, recipient = rt & 0x1f;
  if (!in && out.size() != wlen) {
    status = LIBUSB_TRANSFER_ERROR;
  } else if (kind == LIBUSB_REQUEST_TYPE_STANDARD) {
    if (req == LIBUSB_REQUEST_GET_DESCRIPTOR && in && recipient == LIBUSB_RECIPIENT_DEVICE &&
        _descriptor(*d, value, &reply))
      status = LIBUSB_TRANSFER_COMPLETED;
    else if (req == LIBUSB_REQUEST_GET_STATUS && in) {
      reply = {0, 0};
      status = LIBUSB_TRANSFER_COMPLETED;
    }
  } else if (kind == LIBUSB_REQUEST_TYPE_VENDOR && recipient == LIBUSB_RECIPIENT_DEVICE) {
    if (d->cfg.adapter && !in && req == k_req_restart &&
        (value == k_restart_boot || value == k_restart_normal)) {
      restart = value;
      status = LIBUSB_TRANSFER_COMPLETED;
    }
  } else if (kind == LIBUSB_REQUEST_TYPE_VENDOR && recipient == LIBUSB_RECIPIENT_INTERFACE) {
    sim_iface_t *itf = _iface(d, static_cast<uint8_t>(index));
    if (itf && itf->claimed_by == h.id) status = _iface_request(itf, in, req, value, out, &reply);
  }
  if (status != LIBUSB_TRANSFER_COMPLETED) reply.clear();
  if (reply.size() > wlen) reply.resize(wlen);
  sim_log("control",
          "\"serial\":\"%s\",\"handle\":%u,\"type\":%u,\"req\":%u,\"value\":%u,\"index\":%u,"
          "\"len\":%u,\"data\":\"%s\",\"status\":\"%s\"",
          d->cfg.serial.c_str(), h.id, rt, req, value, index, wlen,
          sim_hex(in ? std::span<const uint8_t>(reply) : out).c_str(), k_status_names[status]);
  if (restart && sim_config_has(d->cfg, sim_fault::restart_nodev, 0)) status = LIBUSB_TRANSFER_NO_DEVICE;
  uint32_t actual = status != LIBUSB_TRANSFER_COMPLETED ? 0 : in ? static_cast<uint32_t>(reply.size()) : wlen;
  sim_server_complete(x.client, x.id, status, actual, reply);
  if (restart) _restart(d, restart == k_restart_boot);
}

void _close_handle(std::map<uint32_t, _handle>::iterator it) {
  _handle &h = it->second;
  if (_live(h))
    for (auto &itf : h.dev->ifaces) {
      // Its transfers end without a word, as usbfs drops them on close.
      for (sim_ep_t &e : itf->eps)
        for (auto x = e.pending.begin(); x != e.pending.end();)
          x = x->handle == h.id ? e.pending.erase(x) : x + 1;
      if (itf->claimed_by == h.id) itf->claimed_by = 0;
    }
  sim_log("close", "\"serial\":\"%s\",\"handle\":%u", h.dev->cfg.serial.c_str(), h.id);
  _st().handles.erase(it);
}

}  // namespace

// ---- engine host --------------------------------------------------------------

void sim_iface_send(sim_iface_t *itf, std::span<const uint8_t> msg) {
  for (sim_ep_t &e : itf->eps) {
    if (!(e.d.address & LIBUSB_ENDPOINT_IN)) continue;
    sim_log("in", "\"serial\":\"%s\",\"iface\":%u,\"ep\":%u,\"len\":%zu,\"data\":\"%s\"",
            itf->dev->cfg.serial.c_str(), itf->number, e.d.address, msg.size(), sim_hex(msg).c_str());
    e.queue.push_back({std::vector<uint8_t>(msg.begin(), msg.end()), 0});
    _serve_in(itf->dev, e);
    return;
  }
}

bool sim_iface_enabled(const sim_iface_t *itf) { return itf->enabled; }

uint8_t sim_iface_protocol(const sim_iface_t *itf) {
  for (const sim_iface_desc_t &desc : itf->dev->desc)
    if (desc.number == itf->number) return desc.alts[itf->alt].protocol;
  return 0;
}

const std::vector<uint8_t> *sim_iface_param(const sim_iface_t *itf, uint16_t id) {
  auto it = itf->params.find(id);
  return it == itf->params.end() ? nullptr : &it->second;
}

sim_device_t *sim_iface_device(sim_iface_t *itf) { return itf->dev; }

const sim_engine_ops_t *sim_engine_find(const char *name) {
  static constexpr const sim_engine_ops_t *k_engines[] = {&sim_engine_echo, &sim_engine_boot,
                                                              &sim_engine_channel, &sim_engine_mstp,
                                                              &sim_engine_adapter};
  for (const sim_engine_ops_t *e : k_engines)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

// ---- setup ---------------------------------------------------------------------

int sim_dev_init(std::vector<sim_device_cfg_t> cfgs, int reenum_ms, std::string *error) {
  _state &s = _st();
  s.reenum_ms = reenum_ms;
  int others = 0;
  for (sim_device_cfg_t &c : cfgs) {
    if (!c.adapter) {
      c.serial = "other" + std::to_string(++others);
    } else {
      if (_find_serial(c.serial)) {
        *error = "duplicate serial: " + c.serial;
        return -1;
      }
      if (c.subclasses.size() > k_max_interfaces) {
        *error = "at most 5 interfaces: " + c.serial;
        return -1;
      }
      if (!sim_engine_find(c.engine.c_str())) {
        *error = "unknown engine: " + c.engine;
        return -1;
      }
    }
    auto d = std::make_unique<sim_device_t>();
    d->boot = c.boot;
    d->firmware = c.firmware;
    d->cfg = std::move(c);
    s.devices.push_back(std::move(d));
  }
  for (auto &d : s.devices) _attach(d.get());
  return 0;
}

void sim_dev_exit() {
  _state &s = _st();
  for (auto &d : s.devices)
    for (auto &itf : d->ifaces) _engine_stop(itf.get());
  s.handles.clear();
  s.bus.clear();
  s.devices.clear();
}

// ---- library requests ----------------------------------------------------------

void sim_dev_list(usbsim_writer &w) {
  _state &s = _st();
  w.u32(static_cast<uint32_t>(s.bus.size()));
  for (sim_device_t *d : s.bus) {
    w.u32(d->id);
    w.u8(1);
    w.u8(static_cast<uint8_t>(d->id % 127 + 1));
    w.u16(static_cast<uint16_t>(d->raw_device.size()));
    w.bytes(d->raw_device);
    w.u16(static_cast<uint16_t>(d->raw_config.size()));
    w.bytes(d->raw_config);
  }
}

int sim_dev_open(sim_client_t *c, uint32_t dev, uint32_t *handle) {
  _state &s = _st();
  for (sim_device_t *d : s.bus) {
    if (d->id != dev) continue;
    int rc = 0;
    if (sim_config_has(d->cfg, sim_fault::open, _target(d, 0))) rc = LIBUSB_ERROR_ACCESS;
    uint32_t id = rc == 0 ? s.next_handle++ : 0;
    if (rc == 0) s.handles[id] = _handle{id, c, d, d->id};
    sim_log("open", "\"serial\":\"%s\",\"handle\":%u,\"status\":\"%s\"", d->cfg.serial.c_str(), id,
            _rc_name(rc));
    *handle = id;
    return rc;
  }
  return LIBUSB_ERROR_NO_DEVICE;
}

int sim_dev_close(sim_client_t *c, uint32_t handle) {
  if (!_find_handle(c, handle)) return LIBUSB_ERROR_NOT_FOUND;
  _close_handle(_st().handles.find(handle));
  return 0;
}

int sim_dev_claim(sim_client_t *c, uint32_t handle, uint8_t n, uint32_t *alt) {
  _handle *h = _find_handle(c, handle);
  if (!h) return LIBUSB_ERROR_NOT_FOUND;
  if (!_live(*h)) return LIBUSB_ERROR_NO_DEVICE;
  sim_iface_t *itf = _iface(h->dev, n);
  int rc = 0;
  if (!itf)
    rc = LIBUSB_ERROR_NOT_FOUND;
  else if (itf->claimed_by != h->id &&
           (itf->claimed_by != 0 || sim_config_has(h->dev->cfg, sim_fault::claim, _target(h->dev, n))))
    rc = LIBUSB_ERROR_BUSY;
  if (rc == 0) {
    itf->claimed_by = h->id;
    *alt = itf->alt;
  }
  sim_log("claim", "\"serial\":\"%s\",\"handle\":%u,\"iface\":%u,\"status\":\"%s\"",
          h->dev->cfg.serial.c_str(), h->id, n, _rc_name(rc));
  return rc;
}

int sim_dev_release(sim_client_t *c, uint32_t handle, uint8_t n) {
  _handle *h = _find_handle(c, handle);
  if (!h) return LIBUSB_ERROR_NOT_FOUND;
  if (!_live(*h)) return LIBUSB_ERROR_NO_DEVICE;
  sim_iface_t *itf = _iface(h->dev, n);
  int rc = itf && itf->claimed_by == h->id ? 0 : LIBUSB_ERROR_NOT_FOUND;
  if (rc == 0) {
    for (sim_ep_t &e : itf->eps) {
      std::deque<sim_xfer_t> keep;
      for (sim_xfer_t &x : e.pending) {
        if (x.handle == h->id)
          _complete(h->dev, x, LIBUSB_TRANSFER_CANCELLED, x.data.size());
        else
          keep.push_back(std::move(x));
      }
      e.pending.swap(keep);
    }
    itf->claimed_by = 0;
  }
  sim_log("release", "\"serial\":\"%s\",\"handle\":%u,\"iface\":%u,\"status\":\"%s\"",
          h->dev->cfg.serial.c_str(), h->id, n, _rc_name(rc));
  return rc;
}

int sim_dev_set_alt(sim_client_t *c, uint32_t handle, uint8_t n, uint8_t alt) {
  _handle *h = _find_handle(c, handle);
  if (!h) return LIBUSB_ERROR_NOT_FOUND;
  if (!_live(*h)) return LIBUSB_ERROR_NO_DEVICE;
  sim_device_t *d = h->dev;
  sim_iface_t *itf = _iface(d, n);
  int rc = 0;
  size_t alts = 0;
  for (const sim_iface_desc_t &desc : d->desc)
    if (desc.number == n) alts = desc.alts.size();
  if (!itf || itf->claimed_by != h->id || alt >= alts)
    rc = LIBUSB_ERROR_NOT_FOUND;
  else if (sim_config_has(d->cfg, sim_fault::altsetting, _target(d, n)))
    rc = LIBUSB_ERROR_OTHER;
  sim_log("alt", "\"serial\":\"%s\",\"handle\":%u,\"iface\":%u,\"alt\":%u,\"status\":\"%s\"",
          d->cfg.serial.c_str(), h->id, n, alt, _rc_name(rc));
  if (rc == 0) _select_alt(d, itf, alt);
  return rc;
}

int sim_dev_clear_halt(sim_client_t *c, uint32_t handle, uint8_t ep) {
  _handle *h = _find_handle(c, handle);
  if (!h) return LIBUSB_ERROR_NOT_FOUND;
  if (!_live(*h)) return LIBUSB_ERROR_NO_DEVICE;
  int rc = LIBUSB_ERROR_NOT_FOUND;
  for (auto &itf : h->dev->ifaces) {
    sim_ep_t *e = itf->claimed_by == h->id ? _iface_ep(itf.get(), ep) : nullptr;
    if (!e) continue;
    e->halted = false;
    rc = 0;
  }
  sim_log("clear_halt", "\"serial\":\"%s\",\"handle\":%u,\"ep\":%u,\"status\":\"%s\"",
          h->dev->cfg.serial.c_str(), h->id, ep, _rc_name(rc));
  return rc;
}

void sim_dev_submit(sim_xfer_t &&x) {
  _handle *h = _find_handle(x.client, x.handle);
  if (!h) {
    sim_server_complete(x.client, x.id, LIBUSB_TRANSFER_ERROR, 0, {});
    return;
  }
  sim_device_t *d = h->dev;
  if (!_live(*h)) {
    _complete(d, x, LIBUSB_TRANSFER_NO_DEVICE, 0);
    return;
  }
  if (x.type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    _control(*h, x);
    return;
  }
  for (auto &itf : d->ifaces) {
    sim_ep_t *e = itf->claimed_by == h->id ? _iface_ep(itf.get(), x.ep) : nullptr;
    if (!e) continue;
    if (e->halted) {
      _complete(d, x, LIBUSB_TRANSFER_STALL, 0);
    } else if (x.ep & LIBUSB_ENDPOINT_IN) {
      x.data.clear();
      e->pending.push_back(std::move(x));
      _serve_in(d, *e);
    } else {
      _bulk_out(d, itf.get(), *e, x);
    }
    return;
  }
  _complete(d, x, LIBUSB_TRANSFER_ERROR, 0);
}

void sim_dev_cancel(sim_client_t *c, uint32_t xfer) {
  for (sim_device_t *d : _st().bus)
    for (auto &itf : d->ifaces)
      for (sim_ep_t &e : itf->eps)
        for (auto it = e.pending.begin(); it != e.pending.end(); ++it) {
          if (it->client != c || it->id != xfer) continue;
          sim_xfer_t x = std::move(*it);
          e.pending.erase(it);
          _complete(d, x, LIBUSB_TRANSFER_CANCELLED, x.data.size());
          return;
        }
}

void sim_dev_client_gone(sim_client_t *c) {
  _state &s = _st();
  for (auto it = s.handles.begin(); it != s.handles.end();) {
    auto next = std::next(it);
    if (it->second.client == c) _close_handle(it);
    it = next;
  }
}

// ---- commands ------------------------------------------------------------------

int sim_dev_unplug(const std::string &serial, std::string *error) {
  sim_device_t *d = _find_serial(serial);
  if (!d || !d->present) {
    *error = "not attached: " + serial;
    return -1;
  }
  _detach(d, "unplug");
  return 0;
}

int sim_dev_plug(const std::string &serial, std::string *error) {
  sim_device_t *d = _find_serial(serial);
  if (!d || d->present) {
    *error = d ? "already attached: " + serial : "unknown: " + serial;
    return -1;
  }
  if (d->reenum_timer) sim_timer_cancel(d->reenum_timer);
  d->reenum_timer = 0;
  _attach(d);
  return 0;
}

int sim_dev_send(const std::string &serial, uint8_t iface, std::span<const uint8_t> msg,
                 std::string *error) {
  sim_device_t *d = _find_serial(serial);
  sim_iface_t *itf = d && d->present ? _iface(d, iface) : nullptr;
  if (!itf) {
    *error = "no such interface";
    return -1;
  }
  sim_iface_send(itf, msg);
  return 0;
}

int sim_dev_engine(const std::string &serial, uint8_t iface, const std::string &args,
                   std::string *reply, std::string *error) {
  sim_device_t *d = _find_serial(serial);
  sim_iface_t *itf = d && d->present ? _iface(d, iface) : nullptr;
  if (!itf || !itf->state || !itf->engine->command) {
    *error = "no engine commands on that interface";
    return -1;
  }
  return itf->engine->command(itf->state, args, reply) == 0 ? 0 : (*error = *reply, -1);
}

int sim_dev_stall(const std::string &serial, uint8_t ep, std::string *error) {
  sim_device_t *d = _find_serial(serial);
  if (d && d->present)
    for (auto &itf : d->ifaces)
      if (sim_ep_t *e = _iface_ep(itf.get(), ep)) {
        e->halted = true;
        sim_log("stall", "\"serial\":\"%s\",\"ep\":%u", serial.c_str(), ep);
        _flush_ep(d, *e, LIBUSB_TRANSFER_STALL);
        return 0;
      }
  *error = "no such endpoint";
  return -1;
}
