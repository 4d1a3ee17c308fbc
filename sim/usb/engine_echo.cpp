// Echo engine: while the interface is enabled, every bulk OUT message comes
// back as one IN message. It stands in for the protocol engines in tests of
// the core.
#include <new>

#include "sim/usb/sim_engine.h"

namespace {

struct _echo {
  sim_iface_t *iface;
};

void *_create(sim_iface_t *iface) { return new (std::nothrow) _echo{iface}; }
void _destroy(void *state) { delete static_cast<_echo *>(state); }
void _enable(void *, bool) {}
bool _param(void *, uint16_t, std::span<const uint8_t>) { return true; }

void _message(void *state, std::span<const uint8_t> msg) {
  auto *e = static_cast<_echo *>(state);
  if (sim_iface_enabled(e->iface)) sim_iface_send(e->iface, msg);
}

}  // namespace

const sim_engine_ops_t sim_engine_echo = {"echo", _create, _destroy, _enable, _param, _message};
