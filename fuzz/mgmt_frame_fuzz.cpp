// Sends arbitrary bytes to the management socket, with the binary and JSON
// services attached, as one client that then closes its sending side. Every
// input must end with the connection closed by the daemon after whatever
// replies it earned; a connection still open means a hang.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_util.h"
#include "platform/bin_service.h"
#include "platform/connect_mng.h"
#include "platform/el.h"
#include "platform/json_service.h"
#include "platform/tw.h"

namespace {

void _pump() {
  for (int i = 0; i < 1000 && el_run_once(el_default(), 0) > 0; ++i) {
  }
}

void _setup() {
  if (el_init(el_default()) < 0 || tw_init_driven(tw_default(), el_default(), 0) < 0 || connect_mng_init() < 0 ||
      bin_service_init() < 0 || json_service_init() < 0)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = (_setup(), true);
  (void)ready;
  const int fd = fuzz_connect_mgmt();
  size_t sent = 0;
  bool closed = false;
  uint8_t buf[4096];
  for (int round = 0; !closed; ++round) {
    if (round > 100000) abort();  // the daemon neither answered nor closed
    if (sent < size) {
      const ssize_t w = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      if (w == -1 && errno != EAGAIN) sent = size;  // closed by the daemon meanwhile
      if (sent == size) shutdown(fd, SHUT_WR);
    } else if (round == 0) {
      shutdown(fd, SHUT_WR);
    }
    _pump();
    for (;;) {
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r > 0) continue;
      closed = r == 0 || errno != EAGAIN;
      break;
    }
  }
  close(fd);
  _pump();
  if (connect_mng_count() != 0) abort();
  return 0;
}
