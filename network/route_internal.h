// Route table internals shared by the table, its port half, the network
// module and route discovery (the searching half: whois entries, the packet
// cache and the route timer). Everything here expects route_table_rwlock
// held unless said otherwise.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "network/route.h"
#include "platform/pages.h"
#include "platform/tw.h"

// One entry per network at most: 65534 slots are always enough. Entries
// live in stable-address slot pages; a page holds as many as fit.
inline constexpr unsigned ROUTE_MAX_SLOTS = 65534;
using route_pages_t = page_pool_t<route_entry_t, ROUTE_MAX_SLOTS>;
inline constexpr size_t ROUTE_PAGE_SIZE = PAGE_POOL_PAGE_SIZE;
inline constexpr unsigned ROUTE_PER_PAGE = route_pages_t::per_page;
inline constexpr unsigned ROUTE_PAGE_REFS = route_pages_t::page_refs;
inline constexpr unsigned ROUTE_HOP_BUCKETS = 4096;
static_assert(ROUTE_PER_PAGE >= 64, "entries are meant to stay small");

// The table singleton.
struct route_table_t {
  pthread_mutex_t route_table_rwlock{};
  uint8_t initialised = 0;
  uint8_t started = 0;          // route_startup done, route_stop not yet
  uint8_t class_period = ROUTE_CLASS_PERIOD_DEFAULT;
  uint8_t startup_delay = 0;    // largest port start-up delay (6 s units)
  uint16_t cache_time = ROUTE_CACHE_TIME_DEFAULT;
  uint32_t count = 0;           // direct and learned entries
  uint16_t age_cursor = 0;
  // The big parts are static members (there is one table): zero at start,
  // they cost nothing in the program file, whereas the record itself, with
  // its non-zero defaults and self-linked lists, is initialised data.
  static inline route_pages_t entries{};  // slot of each entry: its number in the pool
  route_hop_t *spare_hop = nullptr;
  static inline uint16_t index[65535]{};  // slot of each network 1..65534 (ROUTE_NO_SLOT: none)
  static inline hlist_head_t hops[ROUTE_HOP_BUCKETS]{};
  // Route timer state (route discovery).
  uint32_t port_cursor = 0;
  uint32_t announce_now = 0;      // bit = port id
  uint32_t restart_interval = 0;  // bit = port id
  tw_timer_t timer;
  // Packet cache (route discovery): its records, oldest first.
  list_link_t cache_list;
  uint16_t cache_count = 0;
  // The port table, in port-id order.
  uint8_t port_count = 0;
  datalink_t *ports[ROUTE_MAX_PORTS]{};
  route_port_t port_rt[ROUTE_MAX_PORTS];
};

[[nodiscard]] route_table_t *route_table_state() noexcept;

// The wheel's seconds now.
[[nodiscard]] uint32_t route_now() noexcept;
// Seconds since a learned entry's stamp (mod 2^17).
[[nodiscard]] uint32_t route_entry_elapsed(const route_entry_t *e, uint32_t now) noexcept;
// A learned timer is running when it is set and has not been reached.
[[nodiscard]] bool route_timer_running(const route_entry_t *e, uint32_t value, uint32_t now) noexcept;

// ---- slots and entries -----------------------------------------------------------

// The entry in a slot that is in use, or none.
[[nodiscard]] route_entry_t *route_slot_entry_nolock(uint32_t slot) noexcept;
// A new whois entry for net (no entry may exist), asker port id or
// ROUTE_ALL_PORTS, period 6 s, stamped now. None when memory runs out
// ("not enough memory" logged).
[[nodiscard]] route_entry_t *route_add_whois_nolock(int net, uint8_t asker) noexcept;
// Frees an entry of any kind (its hop goes with its last entry; cached
// packets of a whois entry must have been released). Returns true when the
// entry's hop was released with it.
bool route_entry_free_nolock(route_entry_t *e) noexcept;
// Brings the timers of a learned entry up to now (see the class rules).
void route_entry_rebase_nolock(route_entry_t *e, uint32_t now) noexcept;
// Checks a learned entry without rebasing: a verification that timed out
// deletes it (true; *hop_gone tells whether its hop went too); run-out busy,
// protect, reply and send timers are cleared. False for other kinds.
bool route_entry_timeout_nolock(route_entry_t *e, uint32_t now, bool *hop_gone) noexcept;
// Binds net directly to port at start-up (takes the lock): a whois entry
// becomes direct, a missing one is created; any other entry is refused.
// 0, -1, -EINVAL.
[[nodiscard]] int route_add_direct_entry(int net, datalink_t *port) noexcept;
// Deletes every learned entry through hop, at most budget of them; the hop
// goes with its last one. Returns the number deleted; *hop_gone tells.
unsigned route_hop_delete_entries_nolock(route_hop_t *hop, unsigned budget, bool *hop_gone) noexcept;

// ---- hops --------------------------------------------------------------------------

// The hop (port id, mac), or none.
[[nodiscard]] route_hop_t *route_hop_find_nolock(uint8_t port, const dl_mac_t *mac) noexcept;
// The hop (port, mac), found (and heard from) or created at the tail of the
// port's active list. None when memory runs out.
[[nodiscard]] route_hop_t *route_hop_get_nolock(uint8_t port, const dl_mac_t *mac) noexcept;
// Heard from: counter reset and, when on verification, back to the tail of
// its port's active list.
void route_hop_heard_nolock(route_hop_t *hop) noexcept;
// Takes a learned entry off its hop; true when the hop went with it (a hop
// without entries leaves the hash and its port list).
bool route_entry_unlink_hop_nolock(route_entry_t *e) noexcept;

// ---- hooks of the table into route discovery and the relay path -----------------

// Relays, oldest first, the packets that waited for a search of entry's
// network, which is now learned or direct; `packets` holds them and is
// left empty (network_relay.cpp).
void route_relay_cache_nolock(route_entry_t *entry, list_link_t *packets) noexcept;
// Frees every cached packet without rejecting it.
void route_cache_free_all_nolock() noexcept;
// Frees the cached packets of one whois entry that is about to be freed.
void route_cache_release_nolock(route_entry_t *whois) noexcept;
// The first route timer, armed by route_startup.
void Network_Number_Is_Who_Is_Router(tw_timer_t *timer) noexcept;

// ---- start and stop (the port half) ------------------------------------------------

// Publishes the ports created at start-up as the port table (ids 0..n-1).
void route_set_ports(datalink_t *const *ports, unsigned count) noexcept;
