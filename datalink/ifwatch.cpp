// Loss and return of a port's network interface, told once each.
#include "datalink/ifwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "datalink/datalink.h"
#include "platform/log.h"
#include "platform/raii.h"

#ifndef LOG_LEVEL_IFWATCH
#define LOG_LEVEL_IFWATCH LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_IFWATCH;

enum class _seen_t : uint8_t { absent, present, unknown };

// Whether the interface is there, up and running, with its index and, when
// addr is wanted, carries it. Quiet: a missing interface is an answer here.
_seen_t _look(const dl_ifwatch_t *w, int *ifindex) noexcept {
  unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return _seen_t::unknown;
  ifreq ifr{};
  memcpy(ifr.ifr_name, w->ifname, sizeof ifr.ifr_name);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) == -1) return _seen_t::absent;
  if ((ifr.ifr_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) return _seen_t::absent;
  if (::ioctl(fd.get(), SIOCGIFINDEX, &ifr) == -1) return _seen_t::absent;
  *ifindex = ifr.ifr_ifindex;
  if (w->addr == 0) return _seen_t::present;
  if (::ioctl(fd.get(), SIOCGIFADDR, &ifr) == -1) return _seen_t::absent;
  sockaddr_in sa;
  memcpy(&sa, &ifr.ifr_addr, sizeof sa);
  return sa.sin_addr.s_addr == w->addr ? _seen_t::present : _seen_t::absent;
}

// The kernel's messages only say that something changed: they are read and
// dropped (an overrun, ENOBUFS, says the same), then the interface is looked at.
void _event(el_watch_t *watch, uint32_t) noexcept {
  dl_ifwatch_t *w = container_of(watch, &dl_ifwatch_t::watch);
  alignas(nlmsghdr) uint8_t drain[4096];
  for (;;) {
    const ssize_t n = ::recv(watch->fd, drain, sizeof drain, MSG_DONTWAIT);
    if (n > 0 || (n == -1 && (errno == EINTR || errno == ENOBUFS))) continue;
    break;
  }
  dl_ifwatch_check(w);
}

}  // namespace

void dl_ifwatch_init(dl_ifwatch_t *w, datalink_t *port, const char *ifname, uint32_t addr,
                     int ifindex, dl_ifwatch_fit_t fit) noexcept {
  w->port = port;
  w->fit = fit;
  const size_t len = strnlen(ifname, sizeof w->ifname - 1);
  memcpy(w->ifname, ifname, len);
  w->ifname[len] = '\0';
  w->addr = addr;
  w->ifindex = ifindex;
  w->lost = 0;
}

void dl_ifwatch_start(dl_ifwatch_t *w) noexcept {
  if (w->watch.fd >= 0) return;
  unique_fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == -1) {
    LOG_WARN(k_log_level, "port(%u) interface(%s) not watched: %s", unsigned{w->port->port_id},
             w->ifname, strerror(errno));
    return;
  }
  w->watch.fd = fd.release();
  if (el_watch_register(el_default(), &w->watch, EPOLLIN, _event) < 0) {
    LOG_WARN(k_log_level, "port(%u) interface(%s) not watched: watch register failed",
             unsigned{w->port->port_id}, w->ifname);
    ::close(w->watch.fd);
    w->watch.fd = -1;
    return;
  }
  dl_ifwatch_check(w);
}

void dl_ifwatch_stop(dl_ifwatch_t *w) noexcept {
  if (w->watch.fd < 0) return;
  (void)el_watch_unregister(el_default(), &w->watch);
  ::close(w->watch.fd);
  w->watch.fd = -1;
}

void dl_ifwatch_check(dl_ifwatch_t *w) noexcept {
  int ifindex = 0;
  const _seen_t seen = _look(w, &ifindex);
  if (seen == _seen_t::unknown) return;  // no socket to ask with: keep what was known
  const bool present = seen == _seen_t::present && (w->fit == nullptr || w->fit(w, ifindex));
  if (present) w->ifindex = ifindex;
  if (present == !w->lost) return;
  w->lost = present ? 0 : 1;
  if (present) LOG_INFO(k_log_level, "port(%u) interface(%s) back", unsigned{w->port->port_id}, w->ifname);
  else LOG_WARN(k_log_level, "port(%u) interface(%s) lost", unsigned{w->port->port_id}, w->ifname);
}
