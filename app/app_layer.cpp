// Service tables of an application layer and their Protocol_Services_Supported bits.
#include "app/app_layer.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "app/cov.h"
#include "app/svc_device.h"
#include "platform/log.h"

int app_log_level = LOG_LEVEL_DEFAULT;

app_layer_t default_app_layer{};

namespace {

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

namespace {

struct confirmed_entry_t {
  confirmed_service choice;
  confirmed_handler_t handler;
};
struct unconfirmed_entry_t {
  unconfirmed_service choice;
  unconfirmed_handler_t handler;
};

// The default service set of a hosted device, in registration order. The
// service handlers add their rows here as they land.
constexpr confirmed_entry_t default_confirmed[] = {
    {confirmed_service::read_property, handler_read_property},
    {confirmed_service::read_prop_multiple, handler_read_property_multiple},
    {confirmed_service::read_range, handler_read_range},
    {confirmed_service::write_property, handler_write_property},
    {confirmed_service::write_prop_multiple, handler_write_property_multiple},
    {confirmed_service::add_list_element, handler_add_list_element},
    {confirmed_service::remove_list_element, handler_del_list_element},
    {confirmed_service::subscribe_cov, handler_subscribeCOV},
    {confirmed_service::device_communication_control, handler_device_communication_control},
    {confirmed_service::reinitialize_device, handler_reinitialize_device},
    {confirmed_service::cov_notification, handler_ccov_notification},
};
constexpr unconfirmed_entry_t default_unconfirmed[] = {
    {unconfirmed_service::i_am, handler_i_am},
    {unconfirmed_service::who_is, handler_who_is},
    {unconfirmed_service::who_has, handler_who_has},
    {unconfirmed_service::i_have, handler_i_have},
    {unconfirmed_service::cov_notification, handler_ucov_notification},
};

}  // namespace

void apdu_handlers_init(app_layer_t *layer) noexcept {
  for (const auto &e : default_confirmed) (void)apdu_set_confirmed_handler(layer, uint8_t(e.choice), e.handler);
  for (const auto &e : default_unconfirmed)
    (void)apdu_set_unconfirmed_handler(layer, uint8_t(e.choice), e.handler);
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
