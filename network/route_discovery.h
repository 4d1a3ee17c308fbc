// Route discovery, the active half of the route table: searches for unknown
// networks (whois entries and Who-Is-Router-To-Network), the packet cache
// that holds NPDUs while a search runs, and the route timer (start-up
// messages, I-Am-Router-To-Network announcements, What-Is-Network-Number on
// unnumbered ports, verification of silent next hops, aging).
//
// The hooks that the route table calls (route_cache_free_all_nolock,
// route_cache_release_nolock, Network_Number_Is_Who_Is_Router) are declared
// in route_internal.h, route_try_find_entry_nolock in route.h.
#pragma once

#include <cstdint>

#include "datalink/datalink.h"
#include "network/npdu.h"
#include "network/route.h"
#include "platform/list.h"
#include "platform/tw.h"

// Cached packets per whois entry and in all.
inline constexpr unsigned ROUTE_CACHE_PER_ENTRY = 2;
inline constexpr unsigned ROUTE_CACHE_MAX = 32;
// route_who_is_find: no port reaches the network.
inline constexpr int ROUTE_NO_PORT = 16;

// Search periods of a whois entry (s) and the window after a query in which
// packets are still cached (s).
inline constexpr uint16_t ROUTE_WHOIS_PERIOD_MIN = 6;
inline constexpr uint16_t ROUTE_WHOIS_PERIOD_MAX = 180;
inline constexpr uint32_t ROUTE_CACHE_WINDOW = 5;
// A whois entry is freed by aging this long (s) after its last renewal.
inline constexpr uint32_t ROUTE_WHOIS_AGE = 539;
// A learned entry's stamp is kept within this many seconds of now.
inline constexpr uint32_t ROUTE_STAMP_KEEP = 4095;
// Verification of a next hop: seconds between Initialize-Routing-Table
// queries, queries before its routes go; passive verification after three
// overheard queries for a route, deleted this many seconds later unless confirmed.
inline constexpr uint16_t ROUTE_VERIFY_GAP = 22;
inline constexpr uint8_t ROUTE_VERIFY_QUERIES = 3;
inline constexpr uint8_t ROUTE_PASSIVE_QUERIES = 3;
inline constexpr uint8_t ROUTE_PASSIVE_TIMEOUT = 12;
// Announcements and What-Is-Network-Number (s).
inline constexpr uint32_t ROUTE_ANNOUNCE_FIRST = 60;
inline constexpr uint32_t ROUTE_ANNOUNCE_MAX = 900;
inline constexpr uint32_t ROUTE_WHATIS_GAP = 30;
// Route timer periods (ms): after the first timer, then this plus a random byte.
inline constexpr uint32_t ROUTE_TIMER_FIRST_GAP = 500;
inline constexpr uint32_t ROUTE_TIMER_PERIOD = 872;
// Learned entries the route timer may delete in one run.
inline constexpr unsigned ROUTE_DELETE_BUDGET = 512;

// One NPDU waiting for a search, with its NPDU bytes behind the record (the
// packet's buffer, with full headroom in front so the relay can edit it).
struct route_cache_t {
  list_link_t entry_link;  // in its whois entry's packet list, oldest first
  list_link_t cache_link;  // in the cache list, oldest first
  tw_timer_t timer;        // rejects it 4 to 5 s after the query it waits for
  npci_info_t npci;        // hop count already decremented
  dl_packet_t pkt;         // last: its buffer's storage follows
};

// For a received Who-Is-Router-To-Network naming net: the port that reaches
// net, ROUTE_NO_PORT when none does (a search may start), -EINVAL. Takes the lock.
[[nodiscard]] int route_who_is_find(int net, dl_packet_t *pkt) noexcept;
// Caches a copy of a packet for a running search (whois entry). 0, -1
// (refused: hop count 0, too late after the query), -ENOMEM, -EINVAL.
// May take out (and reject) older packets to keep the cache bounded.
[[nodiscard]] int route_cache_packet_nolock(route_entry_t *whois, const dl_packet_t *pkt,
                                            const npci_info_t *npci) noexcept;
// May a cached packet still be answered or relayed? Its source route's
// busy seconds (0: not busy), or -1 when that route changed.
[[nodiscard]] int route_cache_check_source_nolock(const route_cache_t *rec, uint32_t now) noexcept;
// Takes a cached packet out of the cache, disarms its timer and frees it.
void route_cache_free_nolock(route_cache_t *rec) noexcept;
// Packets in the cache.
[[nodiscard]] unsigned route_cache_count() noexcept;
// The periodic route timer (re-arms itself).
void route_timer_handler(tw_timer_t *timer) noexcept;
