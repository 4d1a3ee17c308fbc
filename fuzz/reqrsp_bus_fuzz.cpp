// The request/response bus's exchange rules on arbitrary line reports mixed
// with queueing, cancelling, destroying tasks and running their callbacks
// (which queue again or destroy their task): no crash, overrun or leak, and
// every callback gets a result that the bus can give. The channel is a stand-in
// that takes every frame without a device.
#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "datalink/reqrsp.h"
#include "platform/el.h"

namespace {

constexpr int k_tasks = 3;

struct Harness {
  reqrsp_bus_t *bus = nullptr;
  reqrsp_task_t *task[k_tasks] = {};
  uint8_t on_cb[k_tasks] = {};  // 1: queue again, 2: destroy itself
};
Harness g_h;

void on_result(void *user, int result, const uint8_t *rsp, int len) noexcept {
  const int i = static_cast<int>(reinterpret_cast<intptr_t>(user));
  if (result < -8 || (result >= 0 && result != len) || len < 0 || len > REQRSP_MAX_LEN) __builtin_trap();
  for (int k = 0; k < len; k++) (void)*(volatile const uint8_t *)(rsp + k);
  static const uint8_t req[4] = {1, 3, 0, 1};
  if (g_h.on_cb[i] == 1) {
    (void)reqrsp_task_queue(g_h.task[i], req, 4, 0, 1000, 8);
  } else if (g_h.on_cb[i] == 2) {
    reqrsp_task_destroy(g_h.task[i]);
    g_h.task[i] = nullptr;
  }
}

reqrsp_task_t *make_task(int i, uint8_t shape) {
  reqrsp_spec_t s;
  reqrsp_make_spec(&s, shape & 1 ? 115200 : 9600, 3u << 24 | 1000);
  if (shape & 2) {  // ASCII framing
    s.prefix[0] = ':';
    s.suffix[0] = '\r';
    s.suffix[1] = '\n';
    s.spec.mode = 1u << 24 | 2u << 28 | (shape & 4 ? 100u : 0u);
  }
  return reqrsp_task_create(g_h.bus, &s, on_result, reinterpret_cast<void *>(static_cast<intptr_t>(i)));
}

bool init() {
  // The bus logs what it refuses; the fuzzer does not need to see it.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  if (el_init(el_default()) != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = init();
  if (!ready) return 0;
  // A channel that accepts every frame: a send succeeds as if announced.
  auto *ch = new cmpak_t{};
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&ch->mutex, &a);
  pthread_mutexattr_destroy(&a);
  ch->started = ch->ready = ch->announcing = 1;
  auto *bus = new reqrsp_bus_t{};
  bus->ch = ch;
  bus->refs = 1;
  bus->wd_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  bus->cb_task.handler = reqrsp_callback_task;
  g_h = Harness{};
  g_h.bus = bus;
  for (int i = 0; i < k_tasks; i++) g_h.task[i] = make_task(i, static_cast<uint8_t>(i * 3));

  size_t p = 0;
  auto next = [&]() -> uint8_t { return p < size ? data[p++] : 0; };
  while (p < size) {
    const uint8_t op = next();
    const int i = (op >> 4) % k_tasks;
    switch (op & 15) {
      case 0: case 1: case 2: case 3: case 4: case 5: {  // a line report
        const int kind = op & 15;
        const uint32_t value = (next() | next() << 8) & 0x3FFF;
        const int last = next() & 1;
        int len = kind == CMPAK_KIND_RECV || kind == CMPAK_KIND_BYTE_ERR || kind == CMPAK_KIND_BREAK
                      ? next() % 64 : 0;
        if (static_cast<size_t>(len) > size - p) len = static_cast<int>(size - p);
        // What the channel does on the reports that free it for the next frame.
        if ((kind == CMPAK_KIND_SEND && !last) || (kind == CMPAK_KIND_QUIET && last)) ch->busy = 0;
        cmpak_reqrsp_cb(bus, kind, value, last, len ? data + p : nullptr, len);
        p += static_cast<size_t>(len);
        break;
      }
      case 6: case 7: {  // queue
        if (!g_h.task[i]) g_h.task[i] = make_task(i, next());
        const uint8_t b = next();
        uint8_t req[16];
        const int n = 1 + (b & 15);
        memset(req, b, sizeof req);
        uint32_t rule = next() % 40;
        if (b & 0x10) rule |= REQRSP_RULE_KEEP_BUS;
        if (b & 0x20) rule |= REQRSP_RULE_TOTAL_RSP;
        (void)reqrsp_task_queue(g_h.task[i], req, n, (b >> 6) * 1000u, next() * 100u, rule);
        break;
      }
      case 8:
        if (g_h.task[i]) (void)reqrsp_task_cancel(g_h.task[i]);
        break;
      case 9:
        reqrsp_task_destroy(g_h.task[i]);
        g_h.task[i] = nullptr;
        break;
      case 10:
        g_h.on_cb[i] = next() % 3;
        break;
      default:  // the default loop runs the callbacks
        (void)el_run_once(el_default(), 0);
        break;
    }
  }
  (void)el_run_once(el_default(), 0);
  for (reqrsp_task_t *&t : g_h.task) {
    reqrsp_task_destroy(t);
    t = nullptr;
  }
  (void)el_undefer_task(el_default(), &bus->cb_task);
  free(bus->rsp);
  close(bus->wd_fd);
  delete bus;
  pthread_mutex_destroy(&ch->mutex);
  delete ch;
  return 0;
}
