// The simulator's loop: poll(2) over the listening socket, the clients, the
// command lines of standard input and a signal descriptor, with timers.
#include "sim/usb/sim_server.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/usb/sim_device.h"
#include "sim/usb/sim_log.h"
#include "sim/usb/usbsim_proto.h"

struct sim_client_t {
  int fd = -1;
  bool dead = false;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t out_pos = 0;
};

namespace {

constexpr int64_t k_spin_ns = 80'000;

struct _timer {
  int id;
  int64_t due_ns;
  void (*fn)(void *);
  void *arg;
  bool precise;  // a line moment: polled for its last stretch
};

struct _server {
  int listen_fd = -1;
  int sig_fd = -1;
  bool stdin_open = true;
  bool quit = false;
  std::string stdin_buf;
  std::vector<std::unique_ptr<sim_client_t>> clients;
  std::vector<_timer> timers;
  int64_t poll_until = 0;  // monotonic ns
  int next_timer = 1;
};

_server &_srv() {
  static _server s;
  return s;
}

int64_t _now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void _kill(sim_client_t *c) {
  if (c->dead) return;
  c->dead = true;
  sim_dev_client_gone(c);
  ::close(c->fd);
  c->fd = -1;
}

void _flush(sim_client_t *c) {
  while (!c->dead && c->out_pos < c->out.size()) {
    ssize_t w = ::send(c->fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w == -1 && errno == EINTR) continue;
    if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (w <= 0) {
      _kill(c);
      return;
    }
    c->out_pos += static_cast<size_t>(w);
  }
  if (c->out_pos == c->out.size()) {
    c->out.clear();
    c->out_pos = 0;
  }
}

void _queue(sim_client_t *c, std::span<const uint8_t> msg) {
  if (c->dead) return;
  c->out.insert(c->out.end(), msg.begin(), msg.end());
  _flush(c);
}

void _status(sim_client_t *c, uint32_t tag, int status, uint32_t value) {
  usbsim_writer w(usbsim_msg::status_reply, tag);
  w.u32(static_cast<uint32_t>(status));
  w.u32(value);
  _queue(c, w.done());
}

// One message of a client. Returns false for a malformed one.
bool _dispatch(sim_client_t *c, usbsim_msg type, uint32_t id, std::span<const uint8_t> body) {
  usbsim_reader rd(body);
  uint32_t value = 0;
  switch (type) {
    case usbsim_msg::list: {
      usbsim_writer w(usbsim_msg::list_reply, id);
      sim_dev_list(w);
      _queue(c, w.done());
      return true;
    }
    case usbsim_msg::open: {
      uint32_t dev = rd.u32();
      if (!rd.ok()) return false;
      int rc = sim_dev_open(c, dev, &value);
      _status(c, id, rc, value);
      return true;
    }
    case usbsim_msg::close: {
      uint32_t h = rd.u32();
      if (!rd.ok()) return false;
      _status(c, id, sim_dev_close(c, h), 0);
      return true;
    }
    case usbsim_msg::claim:
    case usbsim_msg::release:
    case usbsim_msg::clear_halt: {
      uint32_t h = rd.u32();
      uint8_t n = rd.u8();
      if (!rd.ok()) return false;
      int rc = type == usbsim_msg::claim     ? sim_dev_claim(c, h, n, &value)
               : type == usbsim_msg::release ? sim_dev_release(c, h, n)
                                             : sim_dev_clear_halt(c, h, n);
      _status(c, id, rc, value);
      return true;
    }
    case usbsim_msg::set_alt: {
      uint32_t h = rd.u32();
      uint8_t n = rd.u8();
      uint8_t alt = rd.u8();
      if (!rd.ok()) return false;
      _status(c, id, sim_dev_set_alt(c, h, n, alt), 0);
      return true;
    }
    case usbsim_msg::submit: {
      sim_xfer_t x;
      x.client = c;
      x.id = id;
      x.handle = rd.u32();
      x.type = rd.u8();
      x.ep = rd.u8();
      x.flags = rd.u8();
      rd.u8();
      x.length = rd.u32();
      std::span<const uint8_t> data = rd.rest();
      if (!rd.ok()) return false;
      bool control = x.type == 0;
      if (control) {
        if (data.size() < 8) return false;
        x.ep = (data[0] & 0x80) ? 0x80 : 0;
      } else if (!(x.ep & 0x80) && data.size() != x.length) {
        return false;
      }
      if (x.length > k_usbsim_max_body) return false;
      x.data.assign(data.begin(), data.end());
      sim_dev_submit(std::move(x));
      return true;
    }
    case usbsim_msg::cancel:
      sim_dev_cancel(c, id);
      return true;
    case usbsim_msg::list_reply:
    case usbsim_msg::status_reply:
    case usbsim_msg::complete:
    case usbsim_msg::gone:
      return false;
  }
  return false;
}

void _read_client(sim_client_t *c) {
  uint8_t buf[65536];
  ssize_t r = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (r == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (r <= 0) {
    _kill(c);
    return;
  }
  c->in.insert(c->in.end(), buf, buf + r);
  size_t pos = 0;
  while (!c->dead && c->in.size() - pos >= k_usbsim_header) {
    const uint8_t *h = &c->in[pos];
    uint32_t len = usbsim_get_u32(h);
    if (len > k_usbsim_max_body) {
      _kill(c);
      break;
    }
    if (c->in.size() - pos - k_usbsim_header < len) break;
    auto type = static_cast<usbsim_msg>(usbsim_get_u16(h + 4));
    uint32_t id = usbsim_get_u32(h + 8);
    std::span<const uint8_t> body(&c->in[pos + k_usbsim_header], len);
    pos += k_usbsim_header + len;
    if (!_dispatch(c, type, id, body)) {
      sim_log("protocol_error", "\"type\":%u", static_cast<unsigned>(type));
      _kill(c);
    }
  }
  if (!c->dead) c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(pos));
}

void _reply(const std::string &text) {
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Octets from hex text; false for odd length or other characters.
bool _unhex(const std::string &text, std::vector<uint8_t> *out) {
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char *end = nullptr;
    if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    out->push_back(static_cast<uint8_t>(strtoul(pair, &end, 16)));
  }
  return true;
}

void _command(const std::string &line) {
  std::stringstream ss(line);
  std::string cmd, arg, arg2, arg3, error;
  ss >> cmd >> arg >> arg2 >> arg3;
  if (cmd.empty()) return;
  int rc = -1;
  if (cmd == "engine") {
    // engine SERIAL INTERFACE ARGS...: the rest of the line goes to the engine.
    std::stringstream ls(line);
    std::string rest, reply;
    ls >> cmd >> arg >> arg2 >> std::ws;
    std::getline(ls, rest);
    char *end = nullptr;
    unsigned long iface = strtoul(arg2.c_str(), &end, 10);
    if (arg2.empty() || *end || iface > 255)
      error = "engine SERIAL INTERFACE ARGS";
    else
      rc = sim_dev_engine(arg, static_cast<uint8_t>(iface), rest, &reply, &error);
    _reply(rc == 0 ? (reply.empty() ? "ok" : "ok " + reply) : "error: " + error);
    return;
  }
  if (cmd == "quit") {
    _srv().quit = true;
    rc = 0;
  } else if (cmd == "unplug") {
    rc = sim_dev_unplug(arg, &error);
  } else if (cmd == "plug") {
    rc = sim_dev_plug(arg, &error);
  } else if (cmd == "stall") {
    char *end = nullptr;
    unsigned long ep = strtoul(arg2.c_str(), &end, 0);
    if (arg2.empty() || *end || ep > 255)
      error = "stall SERIAL ENDPOINT";
    else
      rc = sim_dev_stall(arg, static_cast<uint8_t>(ep), &error);
  } else if (cmd == "send") {
    char *end = nullptr;
    unsigned long iface = strtoul(arg2.c_str(), &end, 10);
    std::vector<uint8_t> msg;
    if (arg2.empty() || *end || iface > 255 || !_unhex(arg3, &msg))
      error = "send SERIAL INTERFACE HEX";
    else
      rc = sim_dev_send(arg, static_cast<uint8_t>(iface), msg, &error);
  } else {
    error = "unknown command: " + cmd;
  }
  _reply(rc == 0 ? "ok" : "error: " + error);
}

void _read_stdin() {
  char buf[4096];
  ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
  if (r == -1 && errno == EINTR) return;
  if (r <= 0) {
    // Whoever started the simulator is gone: it does not outlive its test.
    _srv().quit = true;
    return;
  }
  std::string &b = _srv().stdin_buf;
  b.append(buf, static_cast<size_t>(r));
  size_t nl;
  while ((nl = b.find('\n')) != std::string::npos) {
    std::string line = b.substr(0, nl);
    b.erase(0, nl + 1);
    _command(line);
  }
}

void _run_timers() {
  _server &s = _srv();
  int64_t now = _now_ns();
  for (size_t i = 0; i < s.timers.size();) {
    if (s.timers[i].due_ns > now) {
      i++;
      continue;
    }
    _timer t = s.timers[i];
    s.timers.erase(s.timers.begin() + static_cast<std::ptrdiff_t>(i));
    t.fn(t.arg);  // may add or cancel timers: the walk starts again
    i = 0;
  }
}

int _listen(const char *name) {
  sockaddr_un sa;
  socklen_t sl;
  if (!usbsim_socket_addr(name, &sa, &sl)) {
    fprintf(stderr, "usbsim: invalid socket name: %s\n", name);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) return -1;
  if (name[0] != '@') ::unlink(name);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sl) == -1 || ::listen(fd, 16) == -1) {
    fprintf(stderr, "usbsim: cannot listen on %s: %s\n", name, strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void sim_server_complete(sim_client_t *c, uint32_t xfer, uint8_t status, uint32_t actual,
                         std::span<const uint8_t> data) {
  usbsim_writer w(usbsim_msg::complete, xfer);
  w.u8(status);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.u32(actual);
  w.bytes(data);
  _queue(c, w.done());
}

void sim_server_gone(sim_client_t *c, uint32_t dev) {
  usbsim_writer w(usbsim_msg::gone, dev);
  _queue(c, w.done());
}

int sim_timer_add_ns(int64_t ns, void (*fn)(void *), void *arg, bool precise) {
  _server &s = _srv();
  int id = s.next_timer++;
  s.timers.push_back({id, _now_ns() + ns, fn, arg, precise});
  return id;
}

int sim_timer_add(int64_t ms, void (*fn)(void *), void *arg) { return sim_timer_add_ns(ms * 1000000, fn, arg, false); }

void sim_poll_for_ns(int64_t ns) {
  _server &s = _srv();
  s.poll_until = std::max(s.poll_until, _now_ns() + ns);
}

void sim_timer_cancel(int id) {
  std::vector<_timer> &t = _srv().timers;
  for (size_t i = 0; i < t.size(); i++)
    if (t[i].id == id) {
      t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

int sim_server_run(const char *socket_name, bool commands) {
  _server &s = _srv();
  s.stdin_open = commands;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  s.sig_fd = signalfd(-1, &sigs, SFD_CLOEXEC);
  s.listen_fd = _listen(socket_name);
  if (s.listen_fd < 0) return 1;
  // Line times finer than the default 50 us of timer slack.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  _reply("ready");

  std::vector<pollfd> fds;
  while (!s.quit) {
    fds.clear();
    fds.push_back({s.listen_fd, POLLIN, 0});
    fds.push_back({s.sig_fd, POLLIN, 0});
    fds.push_back({s.stdin_open ? STDIN_FILENO : -1, POLLIN, 0});
    for (auto &c : s.clients)
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    int64_t wait_ns = -1;
    const int64_t now = _now_ns();
    // A sleeping thread wakes tens of microseconds late on a loaded or
    // virtual host, while the adapter's timers are exact and it never sleeps
    // on its USB side: sleep to just before the next line moment and poll for
    // the rest, and poll while an engine awaits the host's answer.
    for (const _timer &t : s.timers) {
      const int64_t left = std::max<int64_t>(t.due_ns - now - (t.precise ? k_spin_ns : 0), 0);
      if (wait_ns < 0 || left < wait_ns) wait_ns = left;
    }
    if (s.poll_until > now) wait_ns = 0;
    timespec ts{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    int n = ::ppoll(fds.data(), fds.size(), wait_ns < 0 ? nullptr : &ts, nullptr);
    if (n == -1 && errno != EINTR) break;
    _run_timers();
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd;
      while ((fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        auto c = std::make_unique<sim_client_t>();
        c->fd = fd;
        s.clients.push_back(std::move(c));
      }
    }
    if (fds[1].revents & POLLIN) s.quit = true;
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) _read_stdin();
    // Clients accepted in this pass have no entry yet.
    for (size_t i = 3; i < fds.size(); i++) {
      sim_client_t *c = s.clients[i - 3].get();
      if (fds[i].revents & POLLOUT) _flush(c);
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) _read_client(c);
    }
    for (size_t i = 0; i < s.clients.size();) {
      if (s.clients[i]->dead)
        s.clients.erase(s.clients.begin() + static_cast<std::ptrdiff_t>(i));
      else
        i++;
    }
  }
  for (auto &c : s.clients) _kill(c.get());
  s.clients.clear();
  ::close(s.listen_fd);
  if (socket_name[0] != '@') ::unlink(socket_name);
  return 0;
}
