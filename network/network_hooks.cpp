// The registered upward calls of the network layer and what stands for a
// part that registered none.
#include "network/network_hooks.h"

namespace {

void _no_apdu(app_layer_t *, buf_t *, buf_t *, const bacnet_address_t *, uint16_t) noexcept {}
int _no_service_code(const uint8_t *, uint32_t) noexcept { return -1; }
void _no_iam_init(std::span<uint8_t>, iam_adjust_t *rec) noexcept { *rec = iam_adjust_t{}; }
int _no_iam_set(buf_t *, iam_adjust_t *, uint16_t) noexcept { return -1; }
int _no_whois(app_layer_t *, int, int32_t, int32_t) noexcept { return 0; }
void _no_proxy_apdu(datalink_t *, buf_t *, uint8_t, const bacnet_address_t *) noexcept {}
int _no_proxy_startup() noexcept { return 0; }
void _no_proxy_stop() noexcept {}
bool _no_proxy_enabled(const datalink_t *) noexcept { return false; }
int _no_vbus(uint8_t, const dl_mac_t *, buf_t *, uint8_t) noexcept { return 0; }
int _no_mstp_fake(datalink_t *, const dl_mac_t *, uint8_t, buf_t *, uint8_t) noexcept { return 0; }

constexpr network_app_hooks_t k_unset = {
    .default_app_layer = nullptr,
    .apdu_handler = _no_apdu,
    .apdu_service_code = _no_service_code,
    .iam_adjust_init = _no_iam_init,
    .iam_adjust_set = _no_iam_set,
    .send_whois_remote = _no_whois,
    .apdu_mstp_proxy_handler = _no_proxy_apdu,
    .slave_proxy_startup = _no_proxy_startup,
    .slave_proxy_stop = _no_proxy_stop,
    .slave_proxy_port_enabled = _no_proxy_enabled,
    .vbus_local_apdu = _no_vbus,
    .mstp_fake_pdu = _no_mstp_fake,
};

constinit network_app_hooks_t g_hooks = k_unset;

template <class F>
void _take(F &slot, F given) noexcept {
  if (given != nullptr) slot = given;
}

}  // namespace

void network_app_hooks_register(const network_app_hooks_t *hooks) noexcept {
  if (hooks == nullptr) {
    g_hooks = k_unset;
    return;
  }
  _take(g_hooks.default_app_layer, hooks->default_app_layer);
  _take(g_hooks.apdu_handler, hooks->apdu_handler);
  _take(g_hooks.apdu_service_code, hooks->apdu_service_code);
  _take(g_hooks.iam_adjust_init, hooks->iam_adjust_init);
  _take(g_hooks.iam_adjust_set, hooks->iam_adjust_set);
  _take(g_hooks.send_whois_remote, hooks->send_whois_remote);
  _take(g_hooks.apdu_mstp_proxy_handler, hooks->apdu_mstp_proxy_handler);
  _take(g_hooks.slave_proxy_startup, hooks->slave_proxy_startup);
  _take(g_hooks.slave_proxy_stop, hooks->slave_proxy_stop);
  _take(g_hooks.slave_proxy_port_enabled, hooks->slave_proxy_port_enabled);
  _take(g_hooks.vbus_local_apdu, hooks->vbus_local_apdu);
  _take(g_hooks.mstp_fake_pdu, hooks->mstp_fake_pdu);
}

const network_app_hooks_t &network_app() noexcept { return g_hooks; }
