// BVLL codec, the BDT and FDT of a BBMD, the handlers of every received BVLC
// function, forwarding between BBMDs and foreign devices, the BDT push and
// the foreign-device registration.
#include "datalink/bvlc.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "datalink/bip_internal.h"
#include "datalink/datalink.h"
#include "platform/bytes.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/util.h"

#ifndef LOG_LEVEL_BVLC
#define LOG_LEVEL_BVLC LOG_LEVEL_DEFAULT
#endif

namespace {
constexpr int k_log_level = LOG_LEVEL_BVLC;

// The largest table message: 149 entries (148 peers and the own entry, or
// 149 foreign devices).
constexpr uint32_t k_table_msg_max = BVLC_HEADER_LEN + FDT_MAX_ENTRIES * BVLC_ENTRY_LEN;
static_assert(BDT_MAX_PEERS + 1 == FDT_MAX_ENTRIES);
static_assert(k_table_msg_max <= BVLC_HEADER_LEN + BVLC_MAX_NPDU);

// The port compared as the number whose more significant byte is the
// port's second byte on the wire.
uint16_t _port_key(uint16_t port) noexcept {
  return static_cast<uint16_t>((port & 0xFF) << 8 | port >> 8);
}

bool _same(const sockaddr_in *a, uint32_t addr, uint16_t port) noexcept {
  return bip_host_addr(a) == addr && bip_host_port(a) == port;
}

// A run of one bits from the top (all zeros too), and not /31.
bool _mask_ok(uint32_t m) noexcept {
  const uint32_t host = ~m;
  return (host & (host + 1)) == 0 && (m & 3) != 2;
}

unsigned _id(const datalink_bip_t *port) noexcept { return port->port_id; }

fdt_entry_t *_fdt_find_nolock(bbmd_table *t, uint32_t addr, uint16_t port) noexcept {
  for (fdt_entry_t *e : hlist_range<&fdt_entry_t::link>(&t->fdt[fdt_bucket(addr, port)]))
    if (e->addr == addr && e->port == port) return e;
  return nullptr;
}

// Decodes msg as the function a handler expects; false for any other shape.
bool _decode_as(const buf_t *msg, bvlc_function_t f, bvlc_msg_t *m) noexcept {
  return bvlc_decode({msg->data, msg->length}, m) >= 0 && m->function == f;
}

// Sends an answer; "bvlc_send_mpdu failed" when it fails.
int _send_answer(datalink_bip_t *port, const sockaddr_in *dst, const uint8_t *bytes,
                 uint32_t len) noexcept {
  int rc = bvlc_send_mpdu(port, dst, bytes, len);
  if (rc < 0) LOG_WARN(k_log_level, "bvlc_send_mpdu failed");
  return rc;
}

// Write-BDT with the own entry first, then the peers; caller holds the BDT lock.
int _send_write_bdt_nolock(datalink_bip_t *port, const sockaddr_in *dst) noexcept {
  const bbmd_table *t = port->bbmd;
  uint8_t out[k_table_msg_max];
  uint32_t len = BVLC_HEADER_LEN;
  bvlc_put_bdt_entry(out + len, bvlc_own_bdt_entry(port));
  len += BVLC_ENTRY_LEN;
  for (uint32_t i = 0; i < t->bdt_count; ++i, len += BVLC_ENTRY_LEN)
    bvlc_put_bdt_entry(out + len, t->bdt[i]);
  (void)bvlc_encode_header(out, bvlc_function_t::write_bdt, static_cast<uint16_t>(len));
  return _send_answer(port, dst, out, len);
}

// A received broadcast (Distribute-Broadcast-To-Network, Original-Broadcast)
// goes on as a Forwarded-NPDU with the sender as originator: to the subnet
// when asked and the port has one, to every peer, to every foreign device
// but `exclude`. The buffer is left as it came.
void _forward_broadcast(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg, bool to_subnet,
                        const sockaddr_in *exclude) noexcept {
  if (buf_pull(msg, BVLC_HEADER_LEN) < 0) return;
  if (bvlc_push_forwarded_header(msg, src) < 0) {
    (void)buf_push(msg, BVLC_HEADER_LEN);
    return;
  }
  if (to_subnet && port->bbmd->local_mask != BVLC_ALL_ONES &&
      bvlc_send_mpdu(port, &port->broadcast, msg->data, msg->length) < 0)
    LOG_WARN(k_log_level, "broadcast local mpdu failed");
  if (bvlc_bdt_forward_npdu(port, msg) < 0) LOG_WARN(k_log_level, "bdt forward npdu failed");
  if (bvlc_fdt_forward_npdu(port, exclude, msg) < 0) LOG_WARN(k_log_level, "fdt forward npdu failed");
  // Back to the original start: the 4 header bytes in front of the NPDU
  // were overwritten and no longer matter.
  (void)buf_pull(msg, BVLC_FORWARDED_HEADER_LEN - BVLC_HEADER_LEN);
}

struct result_text_t {
  bvlc_result_t code;
  const char *text;
};
constexpr result_text_t k_result_texts[] = {
    {bvlc_result_t::write_bdt_nak, "Write-Broadcast-Distribution-Table NAK"},
    {bvlc_result_t::read_bdt_nak, "Read-Broadcast-Distribution-Table NAK"},
    {bvlc_result_t::register_foreign_device_nak, "Register-Foreign-Device NAK"},
    {bvlc_result_t::read_fdt_nak, "Read-Foreign-Device-Table NAK"},
    {bvlc_result_t::delete_fdt_entry_nak, "Delete-Foreign-Device-Table-Entry NAK"},
    {bvlc_result_t::distribute_broadcast_nak, "Distribute-Broadcast-To-Network NAK"},
};
static_assert(sizeof k_result_texts / sizeof k_result_texts[0] == 6);

constexpr uint16_t _code(bvlc_result_t r) noexcept { return static_cast<uint16_t>(r); }

}  // namespace

// ---- codec -------------------------------------------------------------------

int bvlc_check_frame(std::span<const uint8_t> d) noexcept {
  if (d.empty()) return -EMSGSIZE;
  if (d[0] != BVLC_TYPE_BIP) return -EPROTO;
  const size_t header = d.size() >= 2 && d[1] == static_cast<uint8_t>(bvlc_function_t::forwarded_npdu)
                            ? BVLC_FORWARDED_HEADER_LEN
                            : BVLC_HEADER_LEN;
  if (d.size() - header > BVLC_MAX_NPDU) return -EMSGSIZE;  // unsigned: short ones too
  if (bytes_get_be16(&d[2]) != d.size()) return -EBADMSG;
  return d[1];
}

int bvlc_decode(std::span<const uint8_t> msg, bvlc_msg_t *out) noexcept {
  if (!out) return -EINVAL;
  const int f = bvlc_check_frame(msg);
  if (f < 0) return f;
  if (f >= BVLC_FUNCTION_COUNT) return -EOPNOTSUPP;
  *out = bvlc_msg_t{};
  out->function = static_cast<bvlc_function_t>(f);
  out->length = static_cast<uint16_t>(msg.size());
  out->body = msg.subspan(BVLC_HEADER_LEN);
  const size_t body = out->body.size();
  bool ok = true;
  switch (out->function) {
    case bvlc_function_t::result:
    case bvlc_function_t::register_foreign_device:
      ok = body == 2;
      if (ok) out->value = bytes_get_be16(&out->body[0]);
      break;
    case bvlc_function_t::read_bdt:
    case bvlc_function_t::read_fdt:
      ok = body == 0;
      break;
    case bvlc_function_t::write_bdt:
    case bvlc_function_t::read_fdt_ack:
      ok = body % BVLC_ENTRY_LEN == 0;
      out->entries = static_cast<uint16_t>(body / BVLC_ENTRY_LEN);
      break;
    case bvlc_function_t::read_bdt_ack:
      ok = body != 0 && body % BVLC_ENTRY_LEN == 0;
      out->entries = static_cast<uint16_t>(body / BVLC_ENTRY_LEN);
      break;
    case bvlc_function_t::delete_fdt_entry:
      ok = body == 6;
      if (ok) {
        out->addr = bytes_get_be32(&out->body[0]);
        out->port = bytes_get_be16(&out->body[4]);
      }
      break;
    case bvlc_function_t::forwarded_npdu:  // the frame check keeps 10 bytes
      out->addr = bytes_get_be32(&out->body[0]);
      out->port = bytes_get_be16(&out->body[4]);
      out->body = out->body.subspan(6);
      break;
    case bvlc_function_t::distribute_broadcast_to_network:
    case bvlc_function_t::original_unicast_npdu:
    case bvlc_function_t::original_broadcast_npdu:
      break;
  }
  if (!ok) return -EBADMSG;
  return static_cast<int>(msg.size());
}

int bvlc_encode_header(std::span<uint8_t> out, bvlc_function_t function, uint16_t length) noexcept {
  if (out.size() < BVLC_HEADER_LEN) return -EMSGSIZE;
  out[0] = BVLC_TYPE_BIP;
  out[1] = static_cast<uint8_t>(function);
  bytes_put_be16(&out[2], length);
  return BVLC_HEADER_LEN;
}

int bvlc_encode_result(std::span<uint8_t> out, uint16_t code) noexcept {
  if (out.size() < 6) return -EMSGSIZE;
  (void)bvlc_encode_header(out, bvlc_function_t::result, 6);
  bytes_put_be16(&out[4], code);
  return 6;
}

int bvlc_encode_register(std::span<uint8_t> out, uint16_t ttl) noexcept {
  if (out.size() < 6) return -EMSGSIZE;
  (void)bvlc_encode_header(out, bvlc_function_t::register_foreign_device, 6);
  bytes_put_be16(&out[4], ttl);
  return 6;
}

// ---- tables ------------------------------------------------------------------

bdt_entry_t bvlc_get_bdt_entry(std::span<const uint8_t> body, size_t i) noexcept {
  bdt_entry_t e{};
  if ((i + 1) * BVLC_ENTRY_LEN > body.size()) return e;
  const uint8_t *p = &body[i * BVLC_ENTRY_LEN];
  e.addr = bytes_get_be32(p);
  e.port = bytes_get_be16(p + 4);
  e.mask = bytes_get_be32(p + 6);
  return e;
}

void bvlc_put_bdt_entry(uint8_t *out, const bdt_entry_t &e) noexcept {
  bytes_put_be32(out, e.addr);
  bytes_put_be16(out + 4, e.port);
  bytes_put_be32(out + 6, e.mask);
}

int bdt_compare(const bdt_entry_t &a, const bdt_entry_t &b) noexcept {
  const uint16_t ka = _port_key(a.port), kb = _port_key(b.port);
  if (ka != kb) return ka < kb ? -1 : 1;
  // Unsigned: addresses far apart must keep their order (a signed
  // difference turns 200.0.0.1 - 10.0.0.1 negative).
  const uint32_t m = a.mask & b.mask;
  const uint32_t x = a.addr & m, y = b.addr & m;
  return x < y ? -1 : x > y ? 1 : 0;
}

unsigned bvlc_mask_prefix(uint32_t mask) noexcept {
  unsigned n = 0;
  while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
  return n;
}

const char *bdt_entry_text(const bdt_entry_t &e) noexcept {
  char *t = text_ring_alloc(32);
  if (!t) return "";
  const uint32_t a = e.addr;
  if (e.mask == BVLC_ALL_ONES)
    snprintf(t, 32, "%u.%u.%u.%u:%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255, e.port);
  else
    snprintf(t, 32, "%u.%u.%u.%u/%u:%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255,
             bvlc_mask_prefix(e.mask), e.port);
  return t;
}

bbmd_table *bip_bbmd_create(datalink_bip_t *port) noexcept {
  auto *t = new (std::nothrow) bbmd_table{};
  if (!t) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  t->port = port;
  t->accept_bdt_push = 1;
  t->accept_fd_reg = 1;
  t->local_mask = BVLC_ALL_ONES;
  int rc = pthread_rwlock_init(&t->fdt_lock, nullptr);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "init fdt rwlock failed(%d)", rc);
    bip_bbmd_destroy(t);
    return nullptr;
  }
  t->inited_locks |= 1;
  rc = pthread_rwlock_init(&t->bdt_lock, nullptr);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "init bdt rwlock failed(%d)", rc);
    bip_bbmd_destroy(t);
    return nullptr;
  }
  t->inited_locks |= 2;
  return t;
}

void bip_bbmd_destroy(bbmd_table *t) noexcept {
  if (!t) return;
  (void)tw_timer_unregister(tw_default(), &t->push_timer);
  for (hlist_head_t &bucket : t->fdt) {
    for (fdt_entry_t *e : hlist_range<&fdt_entry_t::link>(&bucket)) {
      (void)tw_timer_unregister(tw_default(), &e->timer);
      hlist_remove(&e->link);
      delete e;
    }
  }
  t->fdt_count = 0;
  delete[] t->bdt;
  if (t->inited_locks & 1) pthread_rwlock_destroy(&t->fdt_lock);
  if (t->inited_locks & 2) pthread_rwlock_destroy(&t->bdt_lock);
  delete t;
}

int check_bdt_entry(datalink_bip_t *port, bdt_set_t *set, const bdt_entry_t &e) noexcept {
  const bbmd_table *t = port->bbmd;
  if (!t || !set) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  if (e.port < BIP_MIN_UDP_PORT) {
    LOG_WARN(k_log_level, "port(%u) udp port(%u) should >= %u", _id(port), e.port, BIP_MIN_UDP_PORT);
    return 0;
  }
  if (!_mask_ok(e.mask)) {
    LOG_WARN(k_log_level, "port(%u) invalid netmask %s", _id(port), bip_ip_text(e.mask));
    return 0;
  }
  if (e.port == bip_host_port(&port->local) &&
      (e.mask & t->local_mask & (e.addr ^ bip_host_addr(&port->local))) == 0) {
    LOG_WARN(k_log_level, "port(%u) BBMD(%s) conflict with local BBMD", _id(port), bdt_entry_text(e));
    return 0;
  }
  if (t->nat && (e.mask & t->real_mask & (e.addr ^ bip_host_addr(&t->real_local))) == 0) {
    LOG_WARN(k_log_level, "port(%u) BBMD entry(%s) conflict with local real ip/mask when NAT", _id(port),
             bdt_entry_text(e));
    return 0;
  }
  // Peers of one port are disjoint address ranges, so the order is total
  // among them and an overlapping newcomer meets one of them as equal.
  uint32_t lo = 0, hi = set->count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int c = bdt_compare(e, set->entries[mid]);
    if (c == 0) {
      LOG_WARN(k_log_level, "port(%u) BBMD(%s) conflict to previous BBMD(%s)", _id(port), bdt_entry_text(e),
               bdt_entry_text(set->entries[mid]));
      return 0;
    }
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  if (set->count >= BDT_MAX_PEERS) {
    LOG_WARN(k_log_level, "port(%u) BDT size > %d", _id(port), static_cast<int>(BDT_MAX_PEERS));
    return 0;
  }
  memmove(&set->entries[lo + 1], &set->entries[lo], (set->count - lo) * sizeof(bdt_entry_t));
  set->entries[lo] = e;
  ++set->count;
  return 1;
}

bdt_entry_t *bdt_copy_sorted(const bdt_set_t *set, bool *ok) noexcept {
  *ok = true;
  if (set->count == 0) return nullptr;
  auto *a = new (std::nothrow) bdt_entry_t[set->count];
  if (!a) {
    *ok = false;
    return nullptr;
  }
  memcpy(a, set->entries, set->count * sizeof(bdt_entry_t));
  return a;
}

int bdt_find_exist(const bbmd_table *t, const sockaddr_in *sa) noexcept {
  if (!t || !sa) return 0;
  const uint32_t addr = bip_host_addr(sa);
  const uint16_t key = _port_key(bip_host_port(sa));
  uint32_t lo = 0, hi = t->bdt_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const bdt_entry_t &e = t->bdt[mid];
    const uint16_t k = _port_key(e.port);
    int c = key < k ? -1 : key > k ? 1 : 0;
    if (c == 0) c = addr < e.addr ? -1 : addr > e.addr ? 1 : 0;  // unmasked, unsigned
    if (c == 0) return 1;
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return 0;
}

bdt_entry_t bvlc_own_bdt_entry(const datalink_bip_t *port) noexcept {
  const bbmd_table *t = port->bbmd;
  return bdt_entry_t{bip_host_addr(&port->local), bip_host_port(&port->local),
                     t && t->router_broadcast ? t->local_mask : BVLC_ALL_ONES};
}

uint32_t fdt_bucket(uint32_t addr, uint16_t port) noexcept {
  const uint32_t a0 = addr >> 24, a1 = addr >> 16 & 255, a2 = addr >> 8 & 255, a3 = addr & 255;
  const uint32_t p0 = port >> 8, p1 = port & 255u;
  const uint32_t key = (a2 + (a3 << 8) + (a0 << 16) + (a1 << 24)) + (p0 + (p1 << 8));
  return (key * 0x61C88647u) >> 27;
}

uint32_t fdt_remaining_ms(const fdt_entry_t *e) noexcept {
  return (e->timer.expire - tw_get_tick(tw_default())) * TW_TICK_MS;
}

int bvlc_fdt_json(datalink_bip_t *port, json_item_t *array) noexcept {
  bbmd_table *t = port->bbmd;
  if (!t || !array) return -EINVAL;
  rwlock_read_guard g(&t->fdt_lock);
  for (hlist_head_t &bucket : t->fdt) {
    for (fdt_entry_t *e : hlist_range<&fdt_entry_t::link>(&bucket)) {
      const uint32_t ms = fdt_remaining_ms(e);
      if (ms > FDT_REMAINING_MAX_MS) continue;  // late: about to age
      json_item_t *o = json_create_object();
      if (!o) {
        LOG_ERROR(k_log_level, "create fdt entry object failed");
        return -ENOMEM;
      }
      const sockaddr_in sa = bip_sockaddr(e->addr, e->port);
      json_item_t *items[] = {json_create_string(bip_sockaddr_text(&sa)), json_create_number(e->lifetime),
                              json_create_number(ms / 1000)};
      if (!items[0] || !items[1] || !items[2]) {
        LOG_ERROR(k_log_level, "create FDT item failed");
        for (json_item_t *n : items)
          if (n) json_delete(n);
        json_delete(o);
        return -ENOMEM;
      }
      json_add_item_to_object_cs(o, "dst_fd", items[0]);
      json_add_item_to_object_cs(o, "time-to-live", items[1]);
      json_add_item_to_object_cs(o, "seconds_remaining", items[2]);
      json_add_item_to_array(array, o);
    }
  }
  return 0;
}

// ---- receive handlers ------------------------------------------------------------

int bvlc_receive_bvlc_result(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bvlc_msg_t m;
  if (!_decode_as(msg, bvlc_function_t::result, &m)) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u result data_len(%u) != 6", _id(port), bip_ip_of(src),
             bip_host_port(src), msg->length);
    return -1;
  }
  if (m.value == _code(bvlc_result_t::success)) {
    LOG_DEBUG(k_log_level, "port(%u) from %s:%u successful completion", _id(port), bip_ip_of(src),
              bip_host_port(src));
    return 0;
  }
  for (const result_text_t &r : k_result_texts) {
    if (_code(r.code) == m.value) {
      LOG_INFO(k_log_level, "port(%u) from %s:%u %s", _id(port), bip_ip_of(src), bip_host_port(src), r.text);
      return 0;
    }
  }
  LOG_WARN(k_log_level, "port(%u) from %s:%u unknown BVLC-Result Code(0x%2x)", _id(port), bip_ip_of(src),
           bip_host_port(src), m.value);
  return 0;
}

int bvlc_receive_write_bdt(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bvlc_msg_t m;
  if (!_decode_as(msg, bvlc_function_t::write_bdt, &m)) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u invalid payload_len(%d)", _id(port), bip_ip_of(src),
             bip_host_port(src), static_cast<int>(msg->length) - static_cast<int>(BVLC_HEADER_LEN));
    return -1;
  }
  bbmd_table *t = port->bbmd;
  bool ok = true;
  bdt_set_t set;
  uint8_t rb = 0;
  bdt_entry_t *fresh = nullptr;
  if (!t) {
    LOG_WARN(k_log_level, "port(%u) unexpected Msg from %s:%u for Non-BBMD", _id(port), bip_ip_of(src),
             bip_host_port(src));
    ok = false;
  } else if (!t->accept_bdt_push) {
    LOG_WARN(k_log_level, "port(%u) not accept bdt push from %s:%u", _id(port), bip_ip_of(src), bip_host_port(src));
    ok = false;
  } else {
    const uint32_t local = bip_host_addr(&port->local);
    const uint16_t local_port = bip_host_port(&port->local);
    bool own = false;
    for (size_t i = 0; ok && i < m.entries; ++i) {
      const bdt_entry_t e = bvlc_get_bdt_entry(m.body, i);
      if (e.addr != local || e.port != local_port) {
        if (!check_bdt_entry(port, &set, e)) {
          LOG_WARN(k_log_level, "port(%u) check bdt entry failed", _id(port));
          ok = false;
        }
        continue;
      }
      if (own) {
        LOG_WARN(k_log_level, "port(%u) duplicated local entry", _id(port));
        ok = false;
      } else if (e.mask == BVLC_ALL_ONES || e.mask == t->local_mask) {
        own = true;
        rb = e.mask != BVLC_ALL_ONES;
      } else if (t->nat) {
        LOG_WARN(k_log_level, "port(%u) NAT force 2 hops distribution", _id(port));
        ok = false;
      } else {
        LOG_WARN(k_log_level, "port(%u) unmatched netmask %s for local BBMD", _id(port), bip_ip_text(e.mask));
        ok = false;
      }
    }
    if (ok && !own) {
      LOG_WARN(k_log_level, "port(%u) no local entry in BDT", _id(port));
      ok = false;
    }
    if (ok) {
      fresh = bdt_copy_sorted(&set, &ok);
      if (!ok) LOG_ERROR(k_log_level, "malloc bdt failed");
    }
  }
  if (!ok) {
    if (bvlc_send_bvlc_result(port, src, _code(bvlc_result_t::write_bdt_nak)) < 0)
      LOG_WARN(k_log_level, "send bvlc NAK result failed");
    return -1;
  }
  bool changed;
  {
    rwlock_write_guard g(&t->bdt_lock);
    changed = rb != t->router_broadcast || set.count != t->bdt_count;
    for (uint32_t i = 0; !changed && i < set.count; ++i) {
      const bdt_entry_t &a = set.entries[i], &b = t->bdt[i];
      changed = a.addr != b.addr || a.port != b.port || a.mask != b.mask;
    }
    if (changed) {
      std::swap(fresh, t->bdt);
      t->bdt_count = set.count;
      t->router_broadcast = rb;
    }
  }
  delete[] fresh;  // the old table, or the unused copy
  if (changed) {
    datalink_cfg_changed_set(port->port_id);
    LOG_INFO(k_log_level, "port(%u) receive new BDT from %s:%u", _id(port), bip_ip_of(src), bip_host_port(src));
  }
  if (bvlc_send_bvlc_result(port, src, _code(bvlc_result_t::success)) < 0)
    LOG_WARN(k_log_level, "send successful completion failed");
  // Only a new table restarts the push: two BBMDs pushing to each other
  // would otherwise answer every push with one of their own, every tick.
  if (changed) bvlc_bdt_push_start(port);
  return 0;
}

int bvlc_receive_read_bdt(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bvlc_msg_t m;
  if (!_decode_as(msg, bvlc_function_t::read_bdt, &m)) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u invalid data len(%u)", _id(port), bip_ip_of(src),
             bip_host_port(src), msg->length);
    return -1;
  }
  bbmd_table *t = port->bbmd;
  if (!t) {
    LOG_WARN(k_log_level, "port(%u) unexpected Msg from %s:%u for Non-BBMD", _id(port), bip_ip_of(src),
             bip_host_port(src));
    if (bvlc_send_bvlc_result(port, src, _code(bvlc_result_t::read_bdt_nak)) < 0)
      LOG_WARN(k_log_level, "send Read-BDT-NAK failed");
    return -1;
  }
  uint8_t out[k_table_msg_max];
  uint32_t len = BVLC_HEADER_LEN;
  {
    rwlock_read_guard g(&t->bdt_lock);
    for (uint32_t i = 0; i < t->bdt_count; ++i, len += BVLC_ENTRY_LEN) bvlc_put_bdt_entry(out + len, t->bdt[i]);
    bvlc_put_bdt_entry(out + len, bvlc_own_bdt_entry(port));
    len += BVLC_ENTRY_LEN;
  }
  (void)bvlc_encode_header(out, bvlc_function_t::read_bdt_ack, static_cast<uint16_t>(len));
  if (_send_answer(port, src, out, len) < 0) {
    LOG_WARN(k_log_level, "send Read-BDT-ACK failed");
    return -1;
  }
  return 0;
}

int bvlc_receive_read_bdt_ack(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bvlc_msg_t m;
  if (!_decode_as(msg, bvlc_function_t::read_bdt_ack, &m)) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u invalid payload_len(%d)", _id(port), bip_ip_of(src),
             bip_host_port(src), static_cast<int>(msg->length) - static_cast<int>(BVLC_HEADER_LEN));
    return -1;
  }
  LOG_INFO(k_log_level, "port(%u) from %s:%u has %d bdt entryies", _id(port), bip_ip_of(src), bip_host_port(src),
           m.entries);
  return m.entries;
}

int bvlc_receive_register_foreign_device(datalink_bip_t *port, const sockaddr_in *src,
                                         buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bvlc_msg_t m;
  if (!_decode_as(msg, bvlc_function_t::register_foreign_device, &m)) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u invalid data len(%d)", _id(port), bip_ip_of(src),
             bip_host_port(src), static_cast<int>(msg->length));
    return -1;
  }
  bbmd_table *t = port->bbmd;
  const uint32_t addr = bip_host_addr(src);
  const uint16_t uport = bip_host_port(src);
  int rc = -1;
  if (!t) {
    LOG_WARN(k_log_level, "port(%u) unexpected Msg from %s:%u for Non-BBMD", _id(port), bip_ip_text(addr), uport);
  } else if (!t->accept_fd_reg) {
    LOG_WARN(k_log_level, "port(%u) don't accept foreign device register from %s:%u", _id(port), bip_ip_text(addr),
             uport);
  } else if (t->nat && ((bip_host_addr(&t->real_local) ^ addr) & t->real_mask) == 0) {
    LOG_WARN(k_log_level, "port(%u) don't accept FD %s:%u in local subnet because of NAT", _id(port),
             bip_ip_text(addr), uport);
  } else {
    // The grace period is added in 32 bits and only then clamped: 65535 + 30
    // must not wrap to a 29-second lifetime.
    const uint32_t sum = uint32_t{m.value} + FDT_GRACE_SECONDS;
    const uint16_t lifetime = static_cast<uint16_t>(sum > 65535 ? 65535 : sum);
    const uint64_t ms = uint64_t{lifetime} * 1000;
    rwlock_write_guard g(&t->fdt_lock);
    fdt_entry_t *e = _fdt_find_nolock(t, addr, uport);
    if (e) {
      if (tw_timer_register(tw_default(), &e->timer, ms, bvlc_fdt_aging) < 0) {
        LOG_ERROR(k_log_level, "modify timer failed");
      } else {
        e->lifetime = lifetime;
        rc = 0;
      }
    } else if (t->fdt_count >= FDT_MAX_ENTRIES) {
      LOG_WARN(k_log_level, "port(%u) fdt is already full", _id(port));
    } else if (!(e = new (std::nothrow) fdt_entry_t{})) {
      LOG_ERROR(k_log_level, "not enough memory");
    } else {
      e->addr = addr;
      e->port = uport;
      e->lifetime = lifetime;
      e->table = t;
      if (tw_timer_register(tw_default(), &e->timer, ms, bvlc_fdt_aging) < 0) {
        LOG_ERROR(k_log_level, "register timer failed");
        delete e;
      } else {
        hlist_add_head(&t->fdt[fdt_bucket(addr, uport)], &e->link);
        ++t->fdt_count;
        LOG_INFO(k_log_level, "port(%u) new register from %s:%u", _id(port), bip_ip_text(addr), uport);
        rc = 0;
      }
    }
  }
  const uint16_t code = rc == 0 ? _code(bvlc_result_t::success) : _code(bvlc_result_t::register_foreign_device_nak);
  if (bvlc_send_bvlc_result(port, src, code) < 0) LOG_WARN(k_log_level, "send bvlc result failed");
  return rc;
}

void bvlc_fdt_aging(tw_timer_t *timer) noexcept {
  fdt_entry_t *e = container_of(timer, &fdt_entry_t::timer);
  bbmd_table *t = e ? e->table : nullptr;
  if (!t) {
    LOG_ERROR(k_log_level, "bip/bbmd not linked with fdt entry");
    return;
  }
  LOG_INFO(k_log_level, "port(%u) foreign device %s:%u timeout(%d seconds)", _id(t->port), bip_ip_text(e->addr), e->port,
           e->lifetime);
  {
    rwlock_write_guard g(&t->fdt_lock);
    hlist_remove(&e->link);
    if (t->fdt_count > 0) --t->fdt_count;
    e->table = nullptr;
  }
  delete e;
}

int bvlc_receive_read_fdt(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bvlc_msg_t m;
  if (!_decode_as(msg, bvlc_function_t::read_fdt, &m)) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u invalid data len(%d)", _id(port), bip_ip_of(src),
             bip_host_port(src), static_cast<int>(msg->length));
    return -1;
  }
  bbmd_table *t = port->bbmd;
  if (!t) {
    LOG_WARN(k_log_level, "port(%u) unexpected Msg from %s:%u for Non-BBMD", _id(port), bip_ip_of(src),
             bip_host_port(src));
    if (bvlc_send_bvlc_result(port, src, _code(bvlc_result_t::read_fdt_nak)) < 0)
      LOG_WARN(k_log_level, "send Read-FDT-NAK failed");
    return -1;
  }
  uint8_t out[k_table_msg_max];
  uint32_t len = BVLC_HEADER_LEN;
  {
    rwlock_read_guard g(&t->fdt_lock);
    for (hlist_head_t &bucket : t->fdt) {
      for (fdt_entry_t *e : hlist_range<&fdt_entry_t::link>(&bucket)) {
        if (len + BVLC_ENTRY_LEN > sizeof out) break;
        const uint32_t ms = fdt_remaining_ms(e);
        bytes_put_be32(out + len, e->addr);
        bytes_put_be16(out + len + 4, e->port);
        bytes_put_be16(out + len + 6, e->lifetime);
        bytes_put_be16(out + len + 8, ms > FDT_REMAINING_MAX_MS ? 0 : ms / 1000);
        len += BVLC_ENTRY_LEN;
      }
    }
  }
  (void)bvlc_encode_header(out, bvlc_function_t::read_fdt_ack, static_cast<uint16_t>(len));
  if (_send_answer(port, src, out, len) < 0) {
    LOG_WARN(k_log_level, "send Read-FDT-ACK failed");
    return -1;
  }
  return 0;
}

int bvlc_receive_read_fdt_ack(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bvlc_msg_t m;
  if (!_decode_as(msg, bvlc_function_t::read_fdt_ack, &m)) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u invalid payload len(%d)", _id(port), bip_ip_of(src),
             bip_host_port(src), static_cast<int>(msg->length) - static_cast<int>(BVLC_HEADER_LEN));
    return -1;
  }
  LOG_INFO(k_log_level, "port(%u) from %s:%u has %d fdt entries", _id(port), bip_ip_of(src), bip_host_port(src),
           m.entries);
  return m.entries;
}

int bvlc_receive_delete_fdt_entry(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bvlc_msg_t m;
  if (!_decode_as(msg, bvlc_function_t::delete_fdt_entry, &m)) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u invalid data len(%d)", _id(port), bip_ip_of(src),
             bip_host_port(src), static_cast<int>(msg->length));
    return -1;
  }
  bbmd_table *t = port->bbmd;
  const sockaddr_in victim = bip_sockaddr(m.addr, m.port);
  fdt_entry_t *e = nullptr;
  if (!t) {
    LOG_WARN(k_log_level, "port(%u) unexpected Msg from %s:%u for Non-BBMD", _id(port), bip_ip_of(src),
             bip_host_port(src));
  } else {
    rwlock_write_guard g(&t->fdt_lock);
    if ((e = _fdt_find_nolock(t, m.addr, m.port))) {
      (void)tw_timer_unregister(tw_default(), &e->timer);
      hlist_remove(&e->link);
      if (t->fdt_count > 0) --t->fdt_count;
      e->table = nullptr;
    }
  }
  uint16_t code = _code(bvlc_result_t::delete_fdt_entry_nak);
  if (e) {
    delete e;
    LOG_INFO(k_log_level, "port(%u) foreign device %s deleted by %s", _id(port), bip_sockaddr_text(&victim),
             bip_sockaddr_text(src));
    code = _code(bvlc_result_t::success);
  } else if (t) {
    LOG_WARN(k_log_level, "port(%u) from %s to delete non-existen %s", _id(port), bip_sockaddr_text(src),
             bip_sockaddr_text(&victim));
  }
  if (bvlc_send_bvlc_result(port, src, code) < 0) LOG_WARN(k_log_level, "send BVLC-Result(0x%x) failed", code);
  return code == _code(bvlc_result_t::success) ? 0 : -1;
}

int bvlc_receive_distribute_bcast_to_network(datalink_bip_t *port, const sockaddr_in *src,
                                             buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bbmd_table *t = port->bbmd;
  bool registered = false;
  if (!t) {
    LOG_WARN(k_log_level, "port(%u) unexpected Msg from %s:%u for Non-BBMD", _id(port), bip_ip_of(src),
             bip_host_port(src));
  } else {
    {
      rwlock_write_guard g(&t->fdt_lock);
      registered = _fdt_find_nolock(t, bip_host_addr(src), bip_host_port(src)) != nullptr;
    }
    if (!registered)
      LOG_WARN(k_log_level, "port(%d) from unregistered device %s:%u", static_cast<int>(_id(port)),
               bip_ip_of(src), bip_host_port(src));
  }
  if (!registered) {
    if (bvlc_send_bvlc_result(port, src, _code(bvlc_result_t::distribute_broadcast_nak)) < 0)
      LOG_WARN(k_log_level, "send BVLC-Result(0x0060) failed");
    return -1;
  }
  _forward_broadcast(port, src, msg, true, src);
  return 0;
}

int bvlc_receive_original_broadcast_npdu(datalink_bip_t *port, const sockaddr_in *src,
                                         buf_t *msg) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (port->bbmd) _forward_broadcast(port, src, msg, false, nullptr);
  return 0;
}

int bvlc_receive_forwarded_npdu(datalink_bip_t *port, sockaddr_in *src, buf_t *msg, bool unicast) noexcept {
  if (!port || !src || !msg) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bvlc_msg_t m;
  if (!_decode_as(msg, bvlc_function_t::forwarded_npdu, &m)) return -1;  // the receive path checked it
  if (_same(&port->local, m.addr, m.port)) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u invalid original ip:port same as myself", _id(port), bip_ip_of(src),
             bip_host_port(src));
    return -1;
  }
  bbmd_table *t = port->bbmd;
  if (t) {
    if (t->nat && _same(&t->real_local, m.addr, m.port)) {
      LOG_WARN(k_log_level, "port(%u) from %s:%u invalid original same as my real ip:port", _id(port),
               bip_ip_of(src), bip_host_port(src));
      return -1;
    }
    if (!t->multi_bbmd) {
      int found;
      {
        rwlock_read_guard g(&t->bdt_lock);
        found = bdt_find_exist(t, src);
      }
      if (!found) {
        LOG_WARN(k_log_level, "port(%u) drop %s from BBMD %s:%u not in local BDT", _id(port),
                 unicast ? "unicast" : "broadcast", bip_ip_of(src), bip_host_port(src));
        return -1;
      }
    }
    if (unicast) {
      // A BBMD on our own subnet and UDP port reaches the subnet itself; our
      // re-broadcast would duplicate every message there.
      if (bip_host_port(src) == bip_host_port(&port->local) &&
          ((bip_host_addr(src) ^ bip_host_addr(&port->local)) & t->local_mask) == 0) {
        LOG_WARN(k_log_level, "port(%u) drop unicast from BBMD in local subnet(%s) with same udp port", _id(port),
                 bip_ip_of(src));
        return -1;
      }
      if (t->local_mask != BVLC_ALL_ONES) (void)_send_answer(port, &port->broadcast, msg->data, msg->length);
    }
    if (bvlc_fdt_forward_npdu(port, nullptr, msg) < 0) LOG_WARN(k_log_level, "fdt forward npdu failed");
  }
  *src = bip_sockaddr(m.addr, m.port);
  return 0;
}

// ---- senders -----------------------------------------------------------------

int bvlc_send_bvlc_result(datalink_bip_t *port, const sockaddr_in *dst, uint16_t code) noexcept {
  uint8_t out[6];
  (void)bvlc_encode_result(out, code);
  const int rc = bvlc_send_mpdu(port, dst, out, sizeof out);
  if (rc < 0) LOG_WARN(k_log_level, "bvlc_send_mpdu result_code(%d) failed", code);
  return rc;
}

int bvlc_push_forwarded_header(buf_t *buf, const sockaddr_in *originator) noexcept {
  if (!buf || !originator || buf_push(buf, BVLC_FORWARDED_HEADER_LEN) < 0) return -1;
  if (bvlc_encode_header({buf->data, buf->length}, bvlc_function_t::forwarded_npdu,
                         static_cast<uint16_t>(buf->length)) < 0)
    return -1;
  bytes_put_be32(buf->data + 4, bip_host_addr(originator));
  bytes_put_be16(buf->data + 8, bip_host_port(originator));
  return 0;
}

int bvlc_bdt_forward_npdu(datalink_bip_t *port, const buf_t *buf) noexcept {
  bbmd_table *t = port ? port->bbmd : nullptr;
  if (!t || !buf) {
    LOG_ERROR(k_log_level, "Unexpected Msg for Non-BBMD");
    return -1;
  }
  int rc = 0;
  rwlock_read_guard g(&t->bdt_lock);
  for (uint32_t i = 0; i < t->bdt_count; ++i) {
    const bdt_entry_t &e = t->bdt[i];
    const sockaddr_in dst = bip_sockaddr(e.addr | ~e.mask, e.port);
    if (_send_answer(port, &dst, buf->data, buf->length) < 0) rc = -1;
  }
  return rc;
}

int bvlc_fdt_forward_npdu(datalink_bip_t *port, const sockaddr_in *excluded, const buf_t *buf) noexcept {
  bbmd_table *t = port ? port->bbmd : nullptr;
  if (!t || !buf) {
    LOG_ERROR(k_log_level, "Unexpected Msg for Non-BBMD");
    return -1;
  }
  int rc = 0;
  rwlock_read_guard g(&t->fdt_lock);
  for (hlist_head_t &bucket : t->fdt) {
    for (fdt_entry_t *e : hlist_range<&fdt_entry_t::link>(&bucket)) {
      if (excluded && _same(excluded, e->addr, e->port)) continue;
      const sockaddr_in dst = bip_sockaddr(e->addr, e->port);
      if (_send_answer(port, &dst, buf->data, buf->length) < 0) rc = -1;
    }
  }
  return rc;
}

int bvlc_send_write_bdt(datalink_bip_t *port, const sockaddr_in *dst) noexcept {
  if (!port || !port->bbmd || !dst) {
    LOG_ERROR(k_log_level, "not BBMD has no local BDT to write");
    return -EINVAL;
  }
  rwlock_read_guard g(&port->bbmd->bdt_lock);
  return _send_write_bdt_nolock(port, dst);
}

int bvlc_register_with_bbmd(datalink_bip_t *port, const sockaddr_in *bbmd, uint16_t ttl) noexcept {
  if (!port || !port->fd || !bbmd) {
    LOG_ERROR(k_log_level, "can not register a Non-Foreign device");
    return -1;
  }
  uint8_t out[6];
  (void)bvlc_encode_register(out, ttl);
  const int rc = bvlc_send_mpdu(port, bbmd, out, sizeof out);
  if (rc < 0) LOG_WARN(k_log_level, "send Register-Foreign-Device Msg failed");
  return rc;
}

void bvlc_bdt_push_start(datalink_bip_t *port) noexcept {
  bbmd_table *t = port ? port->bbmd : nullptr;
  if (!t || t->push_interval == 0) return;
  uint32_t peers;
  {
    rwlock_write_guard g(&t->bdt_lock);
    peers = t->bdt_count;
    if (peers) {
      t->push_cursor = 0;
      t->push_step = t->push_interval * 1000 / peers;
    }
  }
  if (peers == 0) {
    LOG_INFO(k_log_level, "no other entry, nothing to push");
    (void)tw_timer_unregister(tw_default(), &t->push_timer);
  } else if (tw_timer_register(tw_default(), &t->push_timer, 0, bvlc_bdt_push) < 0) {
    LOG_ERROR(k_log_level, "register timer failed");
  }
}

void bvlc_bdt_push_stop(datalink_bip_t *port) noexcept {
  bbmd_table *t = port ? port->bbmd : nullptr;
  if (!t) return;
  (void)tw_timer_unregister(tw_default(), &t->push_timer);
}

void bvlc_bdt_push(tw_timer_t *timer) noexcept {
  bbmd_table *t = container_of(timer, &bbmd_table::push_timer);
  datalink_bip_t *port = t->port;
  rwlock_write_guard g(&t->bdt_lock);
  if (t->bdt_count == 0) return;
  if (t->push_cursor >= t->bdt_count) t->push_cursor = 0;
  const bdt_entry_t &peer = t->bdt[t->push_cursor];
  const sockaddr_in dst = bip_sockaddr(peer.addr, peer.port);
  if (_send_write_bdt_nolock(port, &dst) == 0) {
    LOG_DEBUG(k_log_level, "send write bdt to %s:%d", bip_ip_text(peer.addr), peer.port);
    ++t->push_cursor;
  } else {
    LOG_WARN(k_log_level, "send write bdt failed");
  }
  if (tw_timer_register(tw_default(), &t->push_timer, t->push_step, bvlc_bdt_push) < 0)
    LOG_ERROR(k_log_level, "register timer failed");
}

void bip_fd_register_func(tw_timer_t *timer) noexcept {
  fd_client_t *c = container_of(timer, &fd_client_t::timer);
  if (bvlc_register_with_bbmd(c->port, &c->dst_bbmd, c->ttl) < 0) LOG_ERROR(k_log_level, "register with bbmd failed");
  if (tw_timer_register(tw_default(), &c->timer, uint64_t{c->register_interval} * 1000, bip_fd_register_func) < 0)
    LOG_ERROR(k_log_level, "register fd client timer failed");
}
