// Device discovery and communication control of a hosted device: Who-Is and
// its I-Am answer, I-Am announcements, received I-Ams learned by the address
// binding cache, and DeviceCommunicationControl with its duration timer.
#pragma once

#include <cstdint>
#include <span>

#include "app/app_layer.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"

// Segmentation_Supported of every I-Am the system sends: no-segmentation.
inline constexpr uint32_t IAM_NO_SEGMENTATION = 3;

struct iam_data_t {
  uint32_t instance;
  uint32_t max_apdu;
  uint32_t segmentation;
  uint32_t vendor_id;
};

// ---- Who-Is ---------------------------------------------------------------------------

// The limits of a Who-Is (no data: 0 and 4194303). SVC_DECODE_OK, else the
// reject reason.
[[nodiscard]] int whois_decode_service_request(std::span<const uint8_t> data, uint32_t *low,
                                               uint32_t *high) noexcept;
// Unconfirmed Who-Is (choice 8): an I-Am into the reply when the layer's
// device lies within the limits.
void handler_who_is(app_layer_t *layer, std::span<const uint8_t> data, buf_t *reply,
                    const bacnet_address_t *src) noexcept;
// A Who-Is to dst; limits only when 0 <= low <= high <= 4194303. The send result.
int Send_WhoIs(app_layer_t *layer, const bacnet_address_t *dst, int32_t low, int32_t high) noexcept;
// A Who-Is to the broadcast of one remote network; -1, -1: no limits.
int Send_WhoIs_Remote(app_layer_t *layer, int net, int32_t low, int32_t high) noexcept;

// ---- I-Am --------------------------------------------------------------------------------

// The I-Am PDU into out: the octets written or -EMSGSIZE.
[[nodiscard]] int iam_encode_apdu(std::span<uint8_t> out, const iam_data_t *iam) noexcept;
// An I-Am at reply->data, its length also set as the buffer's; -EINVAL for a
// null buffer or an instance above 4194303, -EMSGSIZE when it does not fit.
int Build_I_Am_Service(buf_t *reply, uint32_t instance, uint32_t max_apdu, uint32_t vendor_id,
                       uint32_t segmentation) noexcept;
// The layer's own I-Am to dst (none: the global broadcast).
void Send_I_Am(app_layer_t *layer, const bacnet_address_t *dst) noexcept;
// The I-Am fields; SVC_DECODE_OK, else the reject reason.
[[nodiscard]] int iam_decode_service_request(std::span<const uint8_t> data, iam_data_t *iam) noexcept;
// Unconfirmed I-Am (choice 0): learned by the address binding cache.
void handler_i_am(app_layer_t *layer, std::span<const uint8_t> data, buf_t *reply,
                  const bacnet_address_t *src) noexcept;

// ---- DeviceCommunicationControl --------------------------------------------------------

// Confirmed DeviceCommunicationControl (choice 17).
void handler_device_communication_control(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                                          const bacnet_address_t *src) noexcept;

// ---- ReinitializeDevice ----------------------------------------------------------------

struct device_reinit_t;
// The request into the record (password a view into data, length 0 when
// absent). SVC_DECODE_OK, else the reject reason (logged).
[[nodiscard]] int reinit_decode_service_request(std::span<const uint8_t> data, device_reinit_t *rq) noexcept;
// Confirmed ReinitializeDevice (choice 20): the Device object checks the password.
void handler_reinitialize_device(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                                 const bacnet_address_t *src) noexcept;

// ---- Who-Has and I-Have ------------------------------------------------------------------

struct namechain_t;
struct whohas_request_t {
  uint32_t low;            // limits; 0 and 4194303 without them
  uint32_t high;
  bool by_name;
  uint32_t object_id;      // by identifier
  charstring_t name;       // by name: a view into the request
};
// SVC_DECODE_OK, else the reject reason (logged).
[[nodiscard]] int whohas_decode_service_request(std::span<const uint8_t> data, whohas_request_t *rq) noexcept;
// Unconfirmed Who-Has (choice 7): an I-Have into the reply when the layer's
// device lies within the limits and holds the object.
void handler_who_has(app_layer_t *layer, std::span<const uint8_t> data, buf_t *reply,
                     const bacnet_address_t *src) noexcept;

// The name an I-Have carries: the text given, or else the name chain.
struct ihave_data_t {
  uint32_t device_instance;
  uint32_t object_id;
  const charstring_t *name;
  const namechain_t *chain;
};
// The I-Have PDU into out: the length, -EMSGSIZE when it does not fit,
// -EINVAL for a missing argument.
[[nodiscard]] int ihave_encode_apdu(std::span<uint8_t> out, const ihave_data_t *ih) noexcept;
// SVC_DECODE_OK, else the reject reason (logged).
[[nodiscard]] int ihave_decode_service_request(std::span<const uint8_t> data, uint32_t *device_id,
                                               uint32_t *object_id, charstring_t *name) noexcept;
// Unconfirmed I-Have (choice 1): checked, then ignored.
void handler_i_have(app_layer_t *layer, std::span<const uint8_t> data, buf_t *reply,
                    const bacnet_address_t *src) noexcept;
