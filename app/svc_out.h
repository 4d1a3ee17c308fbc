// The bounded writer of the encoders' steps, shared by the services and the
// property readers.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

// Octets written into a bounded area; a step that does not fit marks it
// failed and writes nothing (the encoders check before they write).
struct svc_out_t {
  uint8_t *base;
  size_t room;
  size_t len = 0;
  bool ok = true;
  std::span<uint8_t> rest() const noexcept { return {base + len, room - len}; }
  bool put(int n) noexcept {
    if (n < 0) ok = false;
    if (ok) len += static_cast<size_t>(n);
    return ok;
  }
  // The octets written, or -EMSGSIZE after a step that did not fit.
  int result() const noexcept { return ok ? static_cast<int>(len) : -EMSGSIZE; }
};
