// The dummy port: a bare head with every default operation. It sends
// nothing, receives nothing and lets a network number be bound to a port
// without hardware.
#include <new>

#include "datalink/datalink.h"
#include "platform/log.h"

#ifndef LOG_LEVEL_DATALINK
#define LOG_LEVEL_DATALINK LOG_LEVEL_DEFAULT
#endif

namespace {
constexpr int k_log_level = LOG_LEVEL_DATALINK;
}  // namespace

// Looks at no key of the port object; the head's default destroy frees it.
datalink_t *dummy_port_create(json_item_t *, json_item_t *) noexcept {
  datalink_t *port = new (std::nothrow) datalink_t{};
  if (port == nullptr) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  dl_set_type(port, dl_type_t::dummy);
  datalink_port_init(port);
  return port;
}
