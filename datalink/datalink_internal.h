// Helpers shared by the port kinds' .cpp files.
#pragma once

#include "datalink/datalink.h"
#include "platform/el.h"
#include "platform/global_lock.h"
#include "platform/log.h"

// The port of kind T behind an operation's argument, or none after the error
// line ("null argument", or the kind's own null text; "invalid dl type(%d)"),
// printed under the operation's name.
template <class T>
T *dl_port_of(datalink_t *port, dl_type_t type, const char *func,
              const char *null_text = "null argument") noexcept {
  if (port == nullptr) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "%s", null_text);
    return nullptr;
  }
  if (dl_get_type(port) != type) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "invalid dl type(%d)", static_cast<int>(dl_get_type(port)));
    return nullptr;
  }
  return static_cast<T *>(port);
}

// Keeps the default loop from dispatching for a caller outside it (start,
// stop and destroy from the main thread). A holder of the process-wide lock
// already excludes every default-loop callback (and el_sync refuses it); on
// the loop's own thread el_sync does nothing.
class dl_loop_hold {
 public:
  dl_loop_hold() noexcept : synced_(!global_lock_held() && el_sync(el_default()) == 0) {}
  ~dl_loop_hold() {
    if (synced_) el_unsync(el_default());
  }
  dl_loop_hold(const dl_loop_hold &) = delete;
  dl_loop_hold &operator=(const dl_loop_hold &) = delete;

 private:
  bool synced_;
};
