// Loss and return of a port's network interface, each told once: a netlink
// socket of the port, watched on the default loop, wakes it on every link or
// IPv4 address change, and the interface is looked at again then.
#pragma once

#include <net/if.h>

#include <cstdint>

#include "platform/el.h"

struct datalink_t;
struct dl_ifwatch_t;

// What the port needs of its interface beyond being there, up and running:
// called on a change while it is, with its index; false keeps the interface
// lost (the Ethernet port rebinds to a new index here).
using dl_ifwatch_fit_t = bool (*)(dl_ifwatch_t *w, int ifindex) noexcept;

struct dl_ifwatch_t {
  el_watch_t watch;               // the netlink socket; fd -1 while not started
  datalink_t *port = nullptr;     // named by the lines
  dl_ifwatch_fit_t fit = nullptr; // or none
  char ifname[IFNAMSIZ] = {};
  uint32_t addr = 0;              // network order: the IPv4 address it must carry, or 0
  int ifindex = 0;                // the index when last seen present
  uint8_t lost = 0;
};

// Sets the watch up for port on ifname (cut to IFNAMSIZ - 1 characters),
// which must carry addr (network order) unless it is 0; the interface counts
// as present. Creates no socket.
void dl_ifwatch_init(dl_ifwatch_t *w, datalink_t *port, const char *ifname, uint32_t addr,
                     int ifindex, dl_ifwatch_fit_t fit) noexcept;

// Opens and watches the netlink socket and looks at the interface once. A
// port without it still works, so a failure only prints a warning. On the
// default loop's thread or under its hold.
void dl_ifwatch_start(dl_ifwatch_t *w) noexcept;

// Unwatches and closes the socket; harmless when not started.
void dl_ifwatch_stop(dl_ifwatch_t *w) noexcept;

// Looks at the interface now: WARN "port(%u) interface(%s) lost" when it has
// gone (or gone down, or lost its address), INFO "port(%u) interface(%s)
// back" when it serves again; nothing while nothing changed.
void dl_ifwatch_check(dl_ifwatch_t *w) noexcept;
