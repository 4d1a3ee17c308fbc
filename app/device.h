// The Device object of each hosted device: identity and protocol properties,
// Object_List, the transaction settings, the device's COV subscription index
// and structured-view list, and the I-Am announce queue that spaces the
// announcements of devices started together 3 s apart.
#pragma once

#include <cstdint>

#include "app/object.h"
#include "app/tag.h"
#include "network/npdu.h"  // BACNET_VENDOR_ID: Vendor_Identifier of every hosted device
#include "platform/json.h"
#include "platform/list.h"
#include "platform/text.h"

struct app_layer_t;
struct cov_subscription_t;

inline constexpr const char *DEVICE_VENDOR_NAME = "Orvel Automation Kestrin Limited";
inline constexpr const char *DEVICE_FIRMWARE_REVISION = "5.20";
inline constexpr const char *DEVICE_DEFAULT_MODEL = "Korvana";
// Segmentation_Supported: no segmentation.
inline constexpr uint32_t DEVICE_SEGMENTATION = 3;
// The largest APDU a hosted device accepts (announced in I-Am; the network
// layer lowers it per out-port).
inline constexpr uint16_t DEVICE_MAX_APDU = 1476;

inline constexpr size_t DEVICE_MODEL_MAX = 31;
inline constexpr size_t DEVICE_APPLICATION_MAX = 31;
inline constexpr size_t DEVICE_PASSWORD_MAX = 19;
inline constexpr uint32_t DEVICE_SUB_BLOCKS = 32;
inline constexpr uint32_t DEVICE_SUB_BLOCK_SIZE = 64;

struct device_t : object_t {
  list_link_t announce;  // in the announce queue while an I-Am is due
  text_space_t<DEVICE_MODEL_MAX> model;
  text_space_t<DEVICE_APPLICATION_MAX> application;
  text_space_t<DEVICE_PASSWORD_MAX> password;  // length 0: none; never logged
  uint32_t database_revision;
  uint32_t system_status;
  uint16_t sub_count;
  cov_subscription_t **sub_index[DEVICE_SUB_BLOCKS];  // blocks of DEVICE_SUB_BLOCK_SIZE
  uint16_t structured_count;
  uint16_t structured_capacity;
  object_t **structured;
};

// The plain device class (virtual devices) and the router's own device's
// class; built on first use, NULL when that fails (logged).
object_cls_t *object_cls_get_device() noexcept;
object_cls_t *object_cls_get_primary_device() noexcept;
object_cls_t *object_cls_create_device() noexcept;

// object_json_init, then "model", "application" and "password" (each
// deleted once used). 0, -1, or -EINVAL for a missing argument.
[[nodiscard]] int device_json_init(device_t *dev, json_item_t *conf) noexcept;

// The layer's Device object, or NULL.
device_t *device_of(app_layer_t *layer) noexcept;
// The layer's device instance, or 4194303 when it has no device.
[[nodiscard]] uint32_t device_instance(const app_layer_t *layer) noexcept;
// The device's Object_Name as a NUL-terminated text in the transient ring
// ("" without device); for log lines and Who-Has.
[[nodiscard]] const char *device_name_text(const app_layer_t *layer) noexcept;
// The device's Object_Name chain, or NULL.
[[nodiscard]] const namechain_t *device_name(const app_layer_t *layer) noexcept;
// Max_APDU_Length_Accepted as read now: the class of the port the request
// being answered came through.
[[nodiscard]] uint16_t device_max_apdu_accepted() noexcept;

// The announcement of a queued device: sends its I-Am (broadcast). Installed
// by the application module once the I-Am service is there; none: nothing
// is sent, the queue still runs.
using device_announce_fn = void (*)(app_layer_t *layer) noexcept;
void device_set_announce(device_announce_fn fn) noexcept;
// True while the device waits in the announce queue.
[[nodiscard]] bool device_announce_pending(const device_t *dev) noexcept;

// ReinitializeDevice: the handler's request record.
struct device_reinit_t {
  uint32_t state;         // 0 coldstart, 1 warmstart, ...
  charstring_t password;  // length 0 when absent
  uint32_t err_class;
  uint32_t err_code;
};
// 1 accepted, 0 refused (class and code in the request).
[[nodiscard]] int device_reinitialize(device_t *dev, device_reinit_t *req) noexcept;
// True once the router's own device got a cold or warm start.
[[nodiscard]] bool device_restart_flag() noexcept;
// {"instance", and for the router's own device "restart"}; NULL on failure.
json_item_t *device_get_cfg_changing(device_t *dev) noexcept;

// Frees the subscription blocks and the structured list (class destroy).
void device_destroy(object_t *obj) noexcept;
