// STAND-IN, NOT KEPT: see tsm_stand_in.h.
#include "app/tsm_stand_in.h"

void (*tsm_stand_in_hook)(uint8_t, const bacnet_address_t *, buf_t *, pdu_type) noexcept = nullptr;

void tsm_apdu_handler(uint8_t index, const bacnet_address_t *src, buf_t *apdu, pdu_type type) noexcept {
  if (tsm_stand_in_hook) tsm_stand_in_hook(index, src, apdu, type);
}
