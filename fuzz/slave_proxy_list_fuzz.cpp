// Feeds arbitrary values to the writes of Slave_Address_Binding and
// Manual_Slave_Address_Binding (WriteProperty, AddListElement,
// RemoveListElement; the first octet picks which) on a proxy with two
// fake MS/TP ports. Nothing may be read outside the value, and the two lists
// stay consistent: every pair's MAC record holds its position, no MAC twice.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "app/object.h"
#include "app/slave_proxy_internal.h"
#include "datalink/datalink.h"
#include "platform/el.h"
#include "platform/tw.h"
#include "fuzz_util.h"

namespace {

struct port_t {
  datalink_t dl;
  slave_proxy_port_t sp;
};
port_t g_ports[2];

datalink_t *_next(datalink_t *p) noexcept {
  if (!p) return &g_ports[0].dl;
  return p == &g_ports[0].dl ? &g_ports[1].dl : nullptr;
}
slave_proxy_port_t *_record(datalink_t *p) noexcept { return p == &g_ports[0].dl ? &g_ports[0].sp : &g_ports[1].sp; }
int _station(datalink_t *) noexcept { return 3; }
int _queued(datalink_t *) noexcept { return 0; }
void _bound(datalink_t *, uint8_t, bool) noexcept {}
void _destroy(tsm_delegate_t *) noexcept {}
void *_data(const tsm_delegate_t *) noexcept { return nullptr; }
bool _dcc() noexcept { return true; }
constexpr slave_proxy_ops_t k_ops = {nullptr, _destroy, _data, _next, _record, _station,
                                     _queued, _bound,   nullptr, nullptr, _dcc};

void _check_list(const sp_list_t &l, bool manual) {
  fuzz_check(l.count <= l.room);
  for (uint16_t i = 0; i < l.count; ++i) {
    fuzz_check(l.pairs[i].port < 2 && l.pairs[i].mac < SLAVE_PROXY_MACS);
    const slave_proxy_mac_t &rec = g_ports[l.pairs[i].port].sp.macs[l.pairs[i].mac];
    fuzz_check((manual ? rec.manual_pos : rec.slave_pos) == i);
  }
  size_t listed = 0;
  for (const port_t &p : g_ports)
    for (const slave_proxy_mac_t &rec : p.sp.macs) listed += (manual ? rec.manual_pos : rec.slave_pos) != SLAVE_PROXY_NO_POS;
  fuzz_check(listed == l.count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  if (el_init(el_default()) != 0 || tw_init_driven(tw_default(), el_default(), 1000) != 0) __builtin_trap();
  slave_proxy_set_ops(&k_ops);
  for (int i = 0; i < 2; ++i) {
    datalink_port_init(&g_ports[i].dl);
    dl_set_type(&g_ports[i].dl, dl_type_t::mstp);
    g_ports[i].dl.net_num = static_cast<uint16_t>(2 + 3 * i);
    g_ports[i].dl.port_id = static_cast<uint8_t>(i);
    if (slave_proxy_port_init(&g_ports[i].dl, &g_ports[i].sp, nullptr) != 0) __builtin_trap();
  }
  if (slave_proxy_startup() != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1477) return 0;
  const bool manual = data[0] & 1;
  const unsigned kind = (data[0] >> 1) % 3;  // WriteProperty, add, remove
  // The value in a buffer of its own size, so a read past it is caught.
  auto *value = new uint8_t[size - 1 ? size - 1 : 1];
  memcpy(value, data + 1, size - 1);
  property_access_t a{};
  a.data = value;
  a.length = static_cast<uint16_t>(size - 1);
  list_op_t op{kind - 1, 0};
  const int rc = manual ? manual_binding_set(&a, kind ? &op : nullptr) : slave_binding_set(&a, kind ? &op : nullptr);
  fuzz_check(rc == 0 || rc == PROP_ERROR);
  if (kind && rc == PROP_ERROR) fuzz_check(op.first_failed_element >= 1);
  delete[] value;
  mutex_guard g(&g_sp_mutex);
  _check_list(g_sp.slave, false);
  _check_list(g_sp.manual, true);
  return 0;
}
