// Route table: for every BACnet network number, how the router reaches it
// (directly on a port, through a next-hop router, or not yet: a search runs),
// with per-route busy, protection, next-hop verification and learned length
// classes; the port table; the maximum-APDU globals; the route summary.
//
// Locking: one plain, non-recursive mutex (route_table_rwlock) guards the
// table, the hops, the per-port records and the packet cache. Functions whose
// name ends in _nolock expect it held (route_table_lock); every other one
// takes it itself. Nothing called while it is held may take it again: a
// port's send operation may run under it, port creation and the port
// operations startup/stop/destroy/net_changed never do. The port table is
// built at start-up and read without the lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datalink/datalink.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"
#include "platform/json.h"
#include "platform/list.h"

inline constexpr unsigned ROUTE_MAX_PORTS = 16;
inline constexpr uint16_t ROUTE_NO_SLOT = 0xFFFF;
// Whois asker once every port has been asked.
inline constexpr uint8_t ROUTE_ALL_PORTS = 255;
// A next hop's MAC is never longer (the port kinds use 1 and 6).
inline constexpr unsigned ROUTE_HOP_MAC_MAX = 6;

// Timers of a learned entry, in seconds.
inline constexpr uint8_t ROUTE_BUSY_TIME = 30;
inline constexpr uint8_t ROUTE_PROTECT_TIME = 60;
inline constexpr uint16_t ROUTE_CACHE_TIME_DEFAULT = 1800;
inline constexpr uint8_t ROUTE_CLASS_PERIOD_DEFAULT = 60;
inline constexpr uint8_t ROUTE_CLASS_PERIOD_MIN = 10;
inline constexpr uint8_t ROUTE_CLASS_PERIOD_MAX = 63;
// The learned time stamp counts wheel seconds modulo 2^17.
inline constexpr uint32_t ROUTE_STAMP_MASK = (1u << 17) - 1;

// ---- qualities, states, length classes ----------------------------------------

// Network-number quality of a port (datalink_t::net_num_quality).
inline constexpr uint8_t ROUTE_Q_NOT_CONFIGURED = 0;
inline constexpr uint8_t ROUTE_Q_LEARNED_LEARNED = 1;     // learned from a learned value
inline constexpr uint8_t ROUTE_Q_LEARNED_CONFIGURED = 2;  // learned from a configured value
inline constexpr uint8_t ROUTE_Q_CONFIGURED = 3;
// "not configured", "learn from learned value", "learn from configured value",
// "configured"; "unknown" above 3.
[[nodiscard]] const char *route_quality_text(unsigned quality) noexcept;

// The update of route_update_dynamic_entry.
enum class route_state_t : uint8_t {
  reachable = 0,
  available = 1,
  busy = 2,
  no_route = 3,
  reverse_reachable = 4,
  msg_too_long = 5,
};
inline constexpr unsigned ROUTE_STATE_COUNT = 6;
// "reachable", "available", "busy", "no route", "reverse reachable",
// "msg too long"; "unknown" for others.
[[nodiscard]] const char *route_state_text(route_state_t state) noexcept;

// Length class of an NPDU of n bytes: 0 up to 228, 1 up to 501, else 2.
constexpr uint8_t route_len_class(uint32_t n) noexcept { return n < 229 ? 0 : n < 502 ? 1 : 2; }
static_assert(route_len_class(228) == 0 && route_len_class(229) == 1);
static_assert(route_len_class(501) == 1 && route_len_class(502) == 2);
// Largest NPDU of a class: 228, 501, 1497.
constexpr uint16_t route_class_max_npdu(uint8_t cls) noexcept {
  return cls == 0 ? 228 : cls == 1 ? 501 : 1497;
}
// A port's class (its maximum-APDU class, never above 2).
constexpr uint8_t route_port_class(const datalink_t *p) noexcept {
  const uint8_t c = dl_get_max_apdu_class(p);
  return c > 2 ? 2 : c;
}

// ---- records ---------------------------------------------------------------------

// A next-hop router (port, MAC). Exists while a learned entry uses it.
struct route_hop_key_t {
  uint8_t port;
  uint8_t mac_len;
  uint8_t mac[ROUTE_HOP_MAC_MAX];  // zero-filled behind mac_len
};
static_assert(sizeof(route_hop_key_t) == 8);

struct route_hop_t {
  route_hop_key_t key;
  uint8_t on_verify = 0;      // on its port's verification list
  uint8_t count = 0;          // NPDUs sent since last heard (1..7), or queries sent (0..3)
  uint16_t verify_time = 0;   // low 16 bits of the wheel's seconds of the last query
  hlist_node_t hash;          // in the table's hop hash
  list_link_t port_link;      // in its port's active or verification list
  list_link_t routes;         // its learned entries
};

enum class route_kind_t : uint8_t { free = 0, direct = 1, whois = 2, learned = 3 };

// The variant part of an entry. Every form starts with its kind, so the
// kind can be read through any of them.
struct route_direct_t {
  route_kind_t kind;
  uint8_t port;  // port id
};
struct route_whois_t {
  route_kind_t kind;
  uint8_t asker;      // port id, or ROUTE_ALL_PORTS
  uint16_t period;    // search period (s)
  uint16_t offset;    // offset (s) of the last Who-Is-Router-To-Network
  uint32_t stamp;     // wheel seconds of the last renewal
};
struct route_learned_t {
  route_kind_t kind;
  uint8_t send_cls : 2;   // largest class that may be sent to the network
  uint8_t own_cls : 2;    // largest class the router's own device sent
  uint8_t relay_cls : 2;  // largest class relayed to the network
  uint8_t reply_cls : 2;  // largest class seen arriving from the network
  uint16_t own_hold : 6;      // hold timers of the two traffic classes (s)
  uint16_t relay_hold : 6;
  uint16_t smac_len : 3;      // source MAC length of the last NPDU from the network
  uint16_t verify_pending : 1;
  uint32_t stamp : 17;        // wheel seconds mod 2^17; every timer counts from it
  uint32_t busy : 5;          // busy timer (s)
  uint32_t protect : 6;       // protect timer (s)
  uint32_t verify : 4;        // verification counter, or while pending its time-out (s)
  uint32_t reply_timer : 12;  // reply class stays confirmed (s)
  uint32_t send_timer : 12;   // send class stays confirmed (s)
  uint32_t ttl : 8;           // hop count of the last NPDU from the network, 255 unknown
};

// One network number. Lives in a slot of the table's pages; its slot number
// and address stay the same for as long as it exists.
struct route_entry_t {
  list_link_t link;           // learned: in its hop's routes; whois: head of its cached packets
  route_hop_t *hop = nullptr; // learned only
  uint16_t slot = 0;
  uint16_t net = 0;           // 0 while free
  union {
    route_direct_t direct;
    route_whois_t whois;
    route_learned_t learned;
  };
  route_entry_t() noexcept : direct{route_kind_t::free, 0} {}
  route_kind_t kind() const noexcept { return direct.kind; }
};
static_assert(sizeof(route_learned_t) == 12 && sizeof(route_whois_t) == 12);
// 28 bytes on 32-bit targets (146 to a page), 40 on 64-bit ones.
static_assert(sizeof(route_entry_t) == 2 * sizeof(void *) + sizeof(void *) + 16);

// Per-port routing record (its hops and announcement times).
struct route_port_t {
  list_link_t active;         // hops heard recently
  list_link_t verify;         // hops on verification, oldest query first
  uint32_t whatis_time = 0;   // s of the last What-Is-Network-Number
  uint32_t announce_time = 0; // s of the last I-Am-Router-To-Network
  uint32_t announce_interval = 0;
};

// ---- globals -------------------------------------------------------------------

// Maximum APDU of the port through which the APDU being handled arrived.
extern uint16_t current_max_apdu;
// Largest and smallest (maximum NPDU - 21) over the ports, at most 1476.
extern uint16_t max_apdu_largest;
extern uint16_t max_apdu_smallest;

// ---- route summary ---------------------------------------------------------------

// Bits 0-7 out-port id; 8 busy; 9 through a next hop; 10 reply class fresh;
// 11 send class fresh; 12-13 reply class; 14-15 send class; 16-17 the
// out-port's maximum-APDU class. NETWORK_SUMMARY_INVALID (-1) for an invalid
// destination, 0 while no route is known.
using network_summary_t = uint32_t;
inline constexpr network_summary_t NETWORK_SUMMARY_INVALID = 0xFFFFFFFFu;
inline constexpr network_summary_t NETWORK_SUMMARY_BUSY = 1u << 8;
inline constexpr network_summary_t NETWORK_SUMMARY_VIA_HOP = 1u << 9;
inline constexpr network_summary_t NETWORK_SUMMARY_REPLY_FRESH = 1u << 10;
inline constexpr network_summary_t NETWORK_SUMMARY_SEND_FRESH = 1u << 11;
constexpr uint8_t network_summary_port(network_summary_t s) noexcept { return s & 0xFF; }
constexpr uint8_t network_summary_reply_class(network_summary_t s) noexcept { return (s >> 12) & 3; }
constexpr uint8_t network_summary_send_class(network_summary_t s) noexcept { return (s >> 14) & 3; }
constexpr uint8_t network_summary_port_class(network_summary_t s) noexcept { return (s >> 16) & 3; }

// ---- set-up ----------------------------------------------------------------------

// Clears the table, sets every index slot to none and the class period to
// 60 s, and creates route_table_rwlock. 0, or -1 when the mutex cannot be made.
// A second call returns 0.
[[nodiscard]] int route_init() noexcept;
// route_stop, then destroys the mutex and returns the table to its pristine state.
void route_deinit() noexcept;

void route_table_lock() noexcept;
void route_table_unlock() noexcept;

// Holds route_table_rwlock for a scope.
class route_table_guard {
 public:
  route_table_guard() noexcept { route_table_lock(); }
  ~route_table_guard() { route_table_unlock(); }
  route_table_guard(const route_table_guard &) = delete;
  route_table_guard &operator=(const route_table_guard &) = delete;
};

// Frees every entry, hop, cached packet and page; resets index and hash; counts 0.
void route_clear_all() noexcept;

// ---- port table (built at start-up, read without the lock) -------------------------

// Creates the enabled ports of network.conf's "port" array (ids 0.. in array
// order), each merged with its element of update.conf's "network" array
// (saved, may be none), sets their qualities and publishes the port table.
// Removes "port" from cfg. 0, -1, -EINVAL or -ENOMEM; on failure no port is left.
[[nodiscard]] int route_port_create(json_item_t *cfg, json_item_t *saved) noexcept;
// Destroys every port, last first; the port count becomes 0.
void route_port_destroy_all() noexcept;
// Reads "max_routable_cache_time", starts the ports, binds their networks,
// starts configured captures, sets the maximum-APDU globals and arms the
// first route timer. 0 or negative (everything started is undone).
[[nodiscard]] int route_startup(json_item_t *cfg) noexcept;
// Undoes route_startup: timer, captures, ports stopped, table and cache cleared.
void route_stop() noexcept;
[[nodiscard]] bool route_started() noexcept;

[[nodiscard]] int network_get_port_count() noexcept;
// A router has two ports or more.
[[nodiscard]] bool network_is_router() noexcept;
// The port with this id, or none.
[[nodiscard]] datalink_t *network_get_port(int index) noexcept;
// The routing record of a port id, or none.
[[nodiscard]] route_port_t *route_get_port_record(int index) noexcept;
// The text of a MAC as the port's kind prints it (empty without a port).
const char *route_mac_text(const datalink_t *port, const uint8_t *mac, char (&buf)[DL_MAC_TEXT_SIZE]) noexcept;
// The largest start-up delay of the ports (units of 6 s).
[[nodiscard]] uint8_t route_get_startup_delay() noexcept;

// ---- updates --------------------------------------------------------------------

// Learns, refreshes, marks or deletes the route to net through (port, mac).
// arg: for reverse_reachable, bits 0-7 source MAC length, 8-15 received hop
// count, 16-31 estimated NPDU length; for msg_too_long a non-zero low byte
// means the refused NPDU was relayed. Returns busy timer (bits 0-4) | own
// class << 8 | send class << 16 | send class fresh << 24, 0 for a deletion
// (or nothing to delete), -1 for a refusal, -EINVAL for bad arguments.
[[nodiscard]] int route_update_dynamic_entry(int net, route_state_t state, datalink_t *port,
                                             const dl_mac_t *mac, uint32_t arg) noexcept;
// Binds net to port with quality 1..3. 0, -1 (refused), -EINVAL.
// Runs the net_changed operations with the mutex released.
[[nodiscard]] int route_update_direct_entry(int net, datalink_t *port, uint8_t quality) noexcept;
// Unbinds a direct network. 0 (also when there was nothing to delete), -1, -EINVAL.
[[nodiscard]] int route_delete_direct_entry(int net) noexcept;
// Loads the static routes of network.conf's "route_table" and removes the
// item. 0, or the first failure (routes added before it stay).
[[nodiscard]] int route_table_config(json_item_t *network_cfg) noexcept;
// Sets the class period: ms / 1000 clamped to 10..63 s.
void route_set_protect_time(uint32_t ms) noexcept;
// Sets the reply/send class confirmation time in seconds (180..4095 expected).
void route_set_cache_time(uint16_t seconds) noexcept;
[[nodiscard]] uint16_t route_get_cache_time() noexcept;
[[nodiscard]] uint8_t route_get_class_period() noexcept;

// ---- lookups -----------------------------------------------------------------------

// The entry of net as it stands (no check, no search), or none.
[[nodiscard]] route_entry_t *route_get_entry_nolock(int net) noexcept;
// The lookup of relay and send paths: may start or refresh a search.
[[nodiscard]] route_entry_t *route_try_find_entry_nolock(int net, dl_packet_t *pkt) noexcept;
// The port of a hop (never none while the hop exists).
[[nodiscard]] datalink_t *route_hop_port(const route_hop_t *hop) noexcept;
// True when hop is (port id, mac).
[[nodiscard]] bool route_hop_is(const route_hop_t *hop, uint8_t port, const dl_mac_t *mac) noexcept;
// The hop's MAC as a destination.
[[nodiscard]] dl_mac_t route_hop_mac(const route_hop_t *hop) noexcept;
// The summary of the route to net; may start a search.
[[nodiscard]] network_summary_t network_get_summary(int net) noexcept;

// ---- length and liveness bookkeeping ---------------------------------------------

// One more NPDU sent through a hop not on verification; the 8th puts it on
// its port's verification list.
void route_hop_increase_count_nolock(route_hop_t *hop) noexcept;
// An NPDU of len bytes was sent to the entry's network (relayed or the
// router's own). 0, or -EINVAL for no entry.
int route_entry_update_send_len_nolock(route_entry_t *entry, uint32_t len, bool relayed) noexcept;
// A long reply of the router's device went to net. 0, -1, -EINVAL.
int route_entry_update_reply_len(int net, uint32_t len) noexcept;
// A confirmed request of apdu_len bytes reached the network of src (a reply
// came back). 1 for a short request, else 0; -EINVAL without src.
int network_confirm_apdu_reply(const bacnet_address_t *src, uint32_t apdu_len) noexcept;
// Maximum-APDU discovery confirms the reply class of net as its send class. 0, -1, -EINVAL.
int route_entry_apply_reply_len(int net) noexcept;
// The hop (port, mac) was heard: 0, or -EINVAL.
int route_hop_active(datalink_t *port, const dl_mac_t *mac) noexcept;
void route_hop_touch_nolock(datalink_t *port, const dl_mac_t *mac) noexcept;

// ---- lists and broadcast ----------------------------------------------------------

// The networks reachable through every port but `port` (its own number when
// known, then the learned entries of its hops). Count, or -EINVAL.
[[nodiscard]] int route_get_reachable_net_exclude_port(datalink_t *port, uint16_t *list,
                                                       int room) noexcept;
// The networks behind (port, mac), each marked busy (30 s) or available.
// Count, 0 without such hop, or -EINVAL.
[[nodiscard]] int route_port_get_reachable_net_on_mac_set_busy(datalink_t *port, bool busy,
                                                               const dl_mac_t *mac,
                                                               uint16_t *list, int room) noexcept;
// Broadcasts the NPDU on every port whose bit is clear in mask and whose
// maximum NPDU fits it. 0, -1 when a port failed (the others still got it),
// -EINVAL. Reads only the port table, so it takes no lock.
[[nodiscard]] int route_broadcast_pdu(uint32_t mask, buf_t *npdu, uint8_t priority,
                                      uint8_t expecting_reply) noexcept;
