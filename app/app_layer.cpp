// An application layer: its life (creation on the virtual bus, cleaning,
// destruction), its service tables and their Protocol_Services_Supported
// bits, and the bitmap of layers whose configuration changed. The default
// service set is the application module's (it knows every service).
#include "app/app_layer.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "app/object.h"
#include "datalink/vbus.h"
#include "platform/log.h"
#include "platform/tw.h"

app_layer_t default_app_layer{};

namespace {

constexpr uint64_t k_ms_per_minute = 60000;

void _dcc_timer_expired(tw_timer_t *timer) noexcept {
  dcc_status_t *dcc = container_of(timer, &dcc_status_t::timer);
  dcc->state = dcc_state::enable;
}

// One bit per layer index: the device's configuration changed over the network.
uint32_t g_cfg_changed[8];

// Bit of the BACnetServicesSupported string per confirmed choice 0..33.
constexpr uint8_t confirmed_bits[CONFIRMED_SERVICE_COUNT] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 35, 37, 38, 39,
    SERVICE_NO_BIT, SERVICE_NO_BIT, SERVICE_NO_BIT, SERVICE_NO_BIT,
};
// ... and per unconfirmed choice 0..14.
constexpr uint8_t unconfirmed_bits[UNCONFIRMED_SERVICE_COUNT] = {
    26, 27, 28, 29, 30, 31, 32, 33, 34, 36, 40,
    SERVICE_NO_BIT, SERVICE_NO_BIT, SERVICE_NO_BIT, SERVICE_NO_BIT,
};

void set_service_bit(app_layer_t *layer, uint8_t bit, bool on) noexcept {
  bitstring_set_bit(layer->services_supported, bit, on);
}

}  // namespace

uint8_t apdu_confirmed_service_bit(uint8_t choice) noexcept {
  return choice < CONFIRMED_SERVICE_COUNT ? confirmed_bits[choice] : SERVICE_NO_BIT;
}

uint8_t apdu_unconfirmed_service_bit(uint8_t choice) noexcept {
  return choice < UNCONFIRMED_SERVICE_COUNT ? unconfirmed_bits[choice] : SERVICE_NO_BIT;
}

int apdu_set_confirmed_handler(app_layer_t *layer, uint8_t choice, confirmed_handler_t handler) noexcept {
  const uint8_t bit = apdu_confirmed_service_bit(choice);
  if (!layer || choice >= CONFIRMED_SERVICE_COUNT || (handler && bit == SERVICE_NO_BIT)) return -EINVAL;
  layer->confirmed[choice] = handler;
  if (bit != SERVICE_NO_BIT) set_service_bit(layer, bit, handler != nullptr);
  return 0;
}

int apdu_set_unconfirmed_handler(app_layer_t *layer, uint8_t choice, unconfirmed_handler_t handler) noexcept {
  const uint8_t bit = apdu_unconfirmed_service_bit(choice);
  if (!layer || choice >= UNCONFIRMED_SERVICE_COUNT || (handler && bit == SERVICE_NO_BIT)) return -EINVAL;
  layer->unconfirmed[choice] = handler;
  if (bit != SERVICE_NO_BIT) set_service_bit(layer, bit, handler != nullptr);
  return 0;
}

void apdu_handlers_clear(app_layer_t *layer) noexcept {
  if (!layer) return;
  for (auto &h : layer->confirmed) h = nullptr;
  for (auto &h : layer->unconfirmed) h = nullptr;
  std::memset(layer->services_supported, 0, sizeof layer->services_supported);
}

void apdu_services_supported(app_layer_t *layer, bitstring_t *bits) noexcept {
  bits->bytes = layer->services_supported;
  bitstring_set_bits_used(bits, SERVICES_SUPPORTED_BITS);
}

// ---- layers ---------------------------------------------------------------------------

app_layer_t *app_layer_create() noexcept {
  auto *layer = new (std::nothrow) app_layer_t{};
  if (!layer) {
    LOG_ERROR(app_log_level, "not enough memory");
    return nullptr;
  }
  layer->index = APP_LAYER_UNREGISTERED;
  if (vbus_register_app_layer(layer) < 0) {
    LOG_ERROR(app_log_level, "vbus register failed");
    delete layer;
    return nullptr;
  }
  return layer;
}

void app_layer_destroy(app_layer_t *layer) noexcept {
  if (!layer) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  app_layer_clean(layer);
  if (layer == &default_app_layer) return;
  vbus_unregister_app_layer(layer);
  delete layer;
}

void app_layer_clean(app_layer_t *layer) noexcept {
  if (!layer) return;
  if (object_t *dev = layer->device) {
    if (object_detach(dev) == 0) {
      object_release_names(dev);
      object_destroy(dev);
    }
  }
  dcc_timer_cancel(&layer->dcc);
  apdu_handlers_clear(layer);
}

// ---- device-communication-control state -------------------------------------------------

void dcc_set_status_duration(dcc_status_t *dcc, dcc_state state, uint32_t minutes) noexcept {
  if (dcc == nullptr) return;
  if (dcc->state == dcc_state::offline) {
    dcc->state = state;
    (void)tw_timer_unregister(tw_default(), &dcc->timer);
    return;
  }
  // One line of its own per state: a peer's flood of changes is held back
  // (and counted) by its text.
  if (state != dcc->state) {
    if (state == dcc_state::enable)
      LOG_INFO(app_log_level, "enable communication");
    else if (state == dcc_state::disable)
      LOG_INFO(app_log_level, "disable communication");
    else if (state == dcc_state::disable_initiation)
      LOG_INFO(app_log_level, "disable initialization of communication");
  }
  dcc->state = state;
  if ((state == dcc_state::disable || state == dcc_state::disable_initiation) && minutes > 0) {
    // Up to 65535 minutes: 3.9e9 ms, past 32 bits.
    if (tw_timer_register(tw_default(), &dcc->timer, uint64_t{minutes} * k_ms_per_minute, _dcc_timer_expired) < 0)
      LOG_ERROR(app_log_level, "mod dcc timer failed");
  } else if (tw_timer_unregister(tw_default(), &dcc->timer) < 0) {
    LOG_ERROR(app_log_level, "unregister dcc timer failed");
  }
}

void dcc_timer_cancel(dcc_status_t *dcc) noexcept {
  if (dcc != nullptr) (void)tw_timer_unregister(tw_default(), &dcc->timer);
}

// ---- configuration-changed bitmap ----------------------------------------------------------

void app_cfg_changed_set(uint8_t index) noexcept { g_cfg_changed[index / 32] |= 1u << (index % 32); }
void app_cfg_changed_clear(uint8_t index) noexcept { g_cfg_changed[index / 32] &= ~(1u << (index % 32)); }
bool app_cfg_changed_test(uint8_t index) noexcept { return g_cfg_changed[index / 32] >> (index % 32) & 1; }
void app_cfg_changed_clear_all() noexcept { memset(g_cfg_changed, 0, sizeof g_cfg_changed); }
