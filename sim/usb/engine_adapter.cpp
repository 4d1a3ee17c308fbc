// The whole adapter: each interface runs the engine of the protocol its
// selected alternate setting offers (0 the framed serial channel, 1 the
// MS/TP master), as the real firmware does.
#include <new>

#include "sim/usb/sim_engine.h"

namespace {

struct _adapter {
  const sim_engine_ops_t *ops;
  void *state;
};

void *_create(sim_iface_t *iface) {
  const uint8_t p = sim_iface_protocol(iface);
  const sim_engine_ops_t *ops = p == 0 ? &sim_engine_channel : p == 1 ? &sim_engine_mstp : nullptr;
  void *state = ops ? ops->create(iface) : nullptr;
  if (!state) return nullptr;
  auto *a = new (std::nothrow) _adapter{ops, state};
  if (!a) ops->destroy(state);
  return a;
}

void _destroy(void *s) {
  auto *a = static_cast<_adapter *>(s);
  a->ops->destroy(a->state);
  delete a;
}

void _enable(void *s, bool on) {
  auto *a = static_cast<_adapter *>(s);
  a->ops->enable(a->state, on);
}

bool _param(void *s, uint16_t id, std::span<const uint8_t> block) {
  auto *a = static_cast<_adapter *>(s);
  return a->ops->param(a->state, id, block);
}

void _message(void *s, std::span<const uint8_t> msg) {
  auto *a = static_cast<_adapter *>(s);
  a->ops->message(a->state, msg);
}

int _command(void *s, const std::string &args, std::string *reply) {
  auto *a = static_cast<_adapter *>(s);
  if (!a->ops->command) {
    *reply = "no engine commands on that interface";
    return -1;
  }
  return a->ops->command(a->state, args, reply);
}

}  // namespace

const sim_engine_ops_t sim_engine_adapter = {"adapter", _create, _destroy, _enable,
                                             _param,    _message, _command};
