// The datalink port head: the default operations, creation by "dl_type" and
// the bitmap of ports whose configuration changed at run time.
#include "datalink/datalink.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <span>

#include "datalink/bip.h"
#include "datalink/btcp.h"
#include "datalink/ether.h"
#include "datalink/mstp.h"
#include "datalink/vbus.h"
#include "platform/bytes.h"
#include "platform/conf.h"
#include "platform/json.h"
#include "platform/log.h"

#ifndef LOG_LEVEL_DATALINK
#define LOG_LEVEL_DATALINK LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_DATALINK;

// One entry per kind, in the order the "dl_type" texts are compared. A kind
// plugs in by naming its creator here; none means not built yet.
struct dl_kind_t {
  dl_type_t type;
  const char *name;
  datalink_create_t create;
  const char *fail_text;
};
constexpr dl_kind_t k_kinds[] = {
    {dl_type_t::mstp, "MSTP", mstp_port_create, "create mstp failed"},
    {dl_type_t::bip, "BIP", bip_port_create, "create bip failed"},
    {dl_type_t::eth, "ETH", ether_port_create, "create ether failed"},
    {dl_type_t::dummy, "DUMMY", dummy_port_create, "create dummy failed"},
    {dl_type_t::vbus, "VBUS", vbus_port_create, "create vbus failed"},
    {dl_type_t::btcp, "BTCP", btcp_port_create, "create btcp failed"},
};
static_assert(std::size(k_kinds) == 6);

// The keys that creation itself takes out of a port object.
struct create_cfg_t {
  int capture_size;
  json_item_t *dl_type;
};
constexpr conf_msgs_t k_capture_size_msgs = {.bad_type = "capture_size item is not number"};
constexpr conf_msgs_t k_dl_type_msgs = {.bad_type = "dl_type item value is not string",
                                        .absent = "get dl_type item failed"};
constexpr conf_key_t k_capture_size_key[] = {
    {.key = "capture_size", .kind = conf_kind_t::integer, .flags = CONF_QUIET,
     .lim = {0, INT_MIN, INT_MAX}, .field = offsetof(create_cfg_t, capture_size),
     .msgs = &k_capture_size_msgs},
};
constexpr conf_key_t k_dl_type_key[] = {
    {.key = "dl_type", .kind = conf_kind_t::string_node, .flags = CONF_REQUIRED,
     .field = offsetof(create_cfg_t, dl_type), .msgs = &k_dl_type_msgs},
};

// Port ids whose configuration changed: byte id / 8, bit id % 8.
inline constexpr unsigned k_cfg_bits = 256;
struct datalink_state_t {
  uint8_t cfg_changed[k_cfg_bits / 8];
};
datalink_state_t g_datalink;

}  // namespace

const char *dl_type_name(dl_type_t t) noexcept {
  switch (t) {
    case dl_type_t::bip: return "BIP";
    case dl_type_t::mstp: return "MSTP";
    case dl_type_t::eth: return "ETH";
    case dl_type_t::vbus: return "VBUS";
    case dl_type_t::dummy: return "DUMMY";
    case dl_type_t::btcp: return "BTCP";
  }
  return "unknown";
}

// ---- defaults ------------------------------------------------------------------

int dl_default_send_pdu(datalink_t *port, const dl_mac_t *, buf_t *npdu, uint8_t,
                        uint8_t) noexcept {
  if (port == nullptr || npdu == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  ++port->tx_all;
  ++port->tx_ok;
  return 0;
}

int dl_default_startup(datalink_t *port) noexcept {
  if (port == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  return 0;
}

void dl_default_stop(datalink_t *port) noexcept {
  if (port == nullptr) LOG_ERROR(k_log_level, "null argument");
}

void dl_default_destroy(datalink_t *port) noexcept {
  if (port == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  capture_ring_release(&port->capture);
  delete port;
}

void dl_default_net_changed(datalink_t *port) noexcept {
  if (port == nullptr) LOG_ERROR(k_log_level, "null argument");
}

json_item_t *dl_default_get_cfg_changing(datalink_t *port) noexcept {
  if (port == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  return json_create_object();
}

json_item_t *datalink_get_mib(datalink_t *port) noexcept {
  if (port == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  json_item_t *obj = json_create_object();
  if (obj == nullptr || !json_add_number(obj, "tx_all", port->tx_all) ||
      !json_add_number(obj, "tx_ok", port->tx_ok) || !json_add_number(obj, "rx_all", port->rx_all) ||
      !json_add_number(obj, "rx_ok", port->rx_ok)) {
    json_delete(obj);
    LOG_ERROR(k_log_level, "create result object failed");
    return nullptr;
  }
  return obj;
}

void datalink_clear_historics_mib(datalink_t *port) noexcept {
  if (port == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  port->tx_all = port->tx_ok = port->rx_all = port->rx_ok = 0;
}

int dl_get_local_mac(datalink_t *port, uint8_t *out) noexcept {
  if (port == nullptr || out == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  out[0] = 0;
  return 1;
}

int dl_print_mac(char *text, const uint8_t *mac) noexcept {
  if (text == nullptr || mac == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  return snprintf(text, DL_MAC_TEXT_SIZE, "%d", mac[0]);
}

int dl_parse_mac(dl_mac_t *out, const char *text) noexcept {
  if (out == nullptr || text == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  // An unsigned number in C's automatic base that fills the text; no sign.
  // The empty text reads as 0, as strtoul would have it.
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && p[2] != '\0') {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  bool ok = *p != '\0' || *text == '\0';
  unsigned v = 0;
  for (; ok && *p != '\0'; ++p) {
    const char c = *p;
    unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                 : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                        : 99;
    v = v * base + d;
    ok = d < base && v < 256;
  }
  if (!ok) {
    LOG_WARN(k_log_level, "invalid mac(%s)", text);
    return -EINVAL;
  }
  out->len = 1;
  out->addr[0] = static_cast<uint8_t>(v);
  return 0;
}

int dl_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept {
  if (port == nullptr || mac == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  if (mac->len != 1) {
    LOG_WARN(k_log_level, "invalid dst mac len");
    return 0;
  }
  return 1;
}

void dl_default_lock(datalink_t *port) noexcept {
  if (port == nullptr) LOG_ERROR(k_log_level, "null argument");
}

void dl_default_unlock(datalink_t *port) noexcept {
  if (port == nullptr) LOG_ERROR(k_log_level, "null argument");
}

// ---- creation ----------------------------------------------------------------

namespace {
int _drop_pdu(dl_packet_t *) noexcept { return -ENOTCONN; }
int _drop_proxy_pdu(dl_packet_t *, uint8_t) noexcept { return -ENOTCONN; }
}  // namespace

void dl_set_receiver(datalink_t *port, dl_receive_t pdu, dl_receive_proxy_t mstp_proxy) noexcept {
  port->receive = pdu != nullptr ? pdu : _drop_pdu;
  port->receive_mstp_proxy = mstp_proxy != nullptr ? mstp_proxy : _drop_proxy_pdu;
}

void datalink_port_init(datalink_t *port) noexcept {
  if (port == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  port->max_npdu = DL_MAX_NPDU;
  port->flags = static_cast<uint16_t>((port->flags & DL_FLAG_TYPE_MASK) | 1);
  dl_set_max_apdu_class(port, 2);
  port->ops = datalink_default_ops;
  dl_set_receiver(port, nullptr, nullptr);
  capture_ring_t *r = &port->capture;
  capture_ring_set_kind(r, dl_default_decode_capture, 0, 0, 1);
  // A head from zeroed memory has no list heads yet; a constructed one has
  // them empty already.
  for (list_link_t *h : {&r->create_list, &r->use_list})
    if (h->next == nullptr) h->next = h->prev = h;
}

datalink_t *datalink_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept {
  if (port_obj == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  create_cfg_t cfg{};
  if (conf_read(port_obj, k_capture_size_key, &cfg, __func__, k_log_level) < 0) {
    json_delete_item_from_object(port_obj, "capture_size");
    return nullptr;
  }
  if (cfg.capture_size < 0) {
    LOG_ERROR(k_log_level, "capture_size(%d) should >=0 ", cfg.capture_size);
    return nullptr;
  }
  if (conf_read(port_obj, k_dl_type_key, &cfg, __func__, k_log_level) < 0) {
    json_delete_item_from_object(port_obj, "dl_type");
    return nullptr;
  }
  // The kind's creator never sees "dl_type"; it is freed once the port exists.
  const char *text = cfg.dl_type->string;
  const dl_kind_t *kind = nullptr;
  for (const dl_kind_t &k : k_kinds)
    if (strcmp(text, k.name) == 0) kind = &k;
  datalink_t *port = nullptr;
  if (kind == nullptr) {
    LOG_ERROR(k_log_level, "unsupported dl_type:(%s)", text);
  } else if (kind->create == nullptr) {
    LOG_ERROR(k_log_level, "dl_type(%s) is not available in this build", text);
  } else if ((port = kind->create(port_obj, saved_obj)) == nullptr) {
    LOG_ERROR(k_log_level, "%s", kind->fail_text);
  } else {
    dl_set_type(port, kind->type);
    if (port->capture.decode_capture != nullptr)
      port->capture.size = static_cast<uint32_t>(cfg.capture_size);
  }
  json_delete(cfg.dl_type);
  return port;
}

// ---- run-time configuration changes ---------------------------------------------

void datalink_cfg_changed_reset() noexcept {
  memset(g_datalink.cfg_changed, 0, sizeof g_datalink.cfg_changed);
}

void datalink_cfg_changed_set(unsigned port_id) noexcept {
  if (port_id >= k_cfg_bits) {
    LOG_ERROR(k_log_level, "invalid port id(%u)", port_id);
    return;
  }
  g_datalink.cfg_changed[port_id / 8] |= static_cast<uint8_t>(1u << (port_id % 8));
}

void datalink_cfg_changed_clear(unsigned port_id) noexcept {
  if (port_id >= k_cfg_bits) {
    LOG_ERROR(k_log_level, "invalid port id(%u)", port_id);
    return;
  }
  g_datalink.cfg_changed[port_id / 8] &= static_cast<uint8_t>(~(1u << (port_id % 8)));
}

bool datalink_cfg_changed_test(unsigned port_id) noexcept {
  return port_id < k_cfg_bits && (g_datalink.cfg_changed[port_id / 8] >> (port_id % 8) & 1) != 0;
}

json_item_t *datalink_cfg_changed_json() noexcept {
  json_item_t *arr = json_create_array();
  for (unsigned k = 0; arr != nullptr && k < k_cfg_bits / 32; ++k) {
    const uint8_t *b = g_datalink.cfg_changed + 4 * k;
    const uint32_t word = bytes_get_le32(b);
    json_item_t *n = json_create_number(word);
    if (n == nullptr || !json_add_item_to_array(arr, n)) {
      json_delete(n);
      json_delete(arr);
      arr = nullptr;
    }
  }
  if (arr == nullptr) LOG_ERROR(k_log_level, "create result object failed");
  return arr;
}
