// TCP datalink ("BTCP"): BACnet stations joined over TCP as if they shared
// one bus with 1-byte MACs 0..254. The server listens, learns each
// connection's MAC from its frames, relays frames between the connections and
// delivers those for itself or for all; every client keeps one connection to
// the server and sends everything through it. Served on the default loop.
//
// Frame, both directions: "BAC", destination MAC (255 broadcast), source MAC,
// NPDU length (16-bit big-endian, at most 1497), NPDU. A frame of length 0 is
// a hello: a client sends {255, its MAC, 0} once its connection is up.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "datalink/datalink.h"
#include "platform/buf.h"
#include "platform/el.h"
#include "platform/list.h"
#include "platform/tw.h"

struct json_item_t;

// ---- frame codec -------------------------------------------------------------

inline constexpr uint8_t BTCP_MAGIC[3] = {0x42, 0x41, 0x43};  // "BAC"
inline constexpr uint32_t BTCP_HEADER_LEN = 7;
inline constexpr uint8_t BTCP_BROADCAST = 255;
inline constexpr uint32_t BTCP_FRAME_MAX = BTCP_HEADER_LEN + DL_MAX_NPDU;  // 1504

// Writes the 7-byte header; 7, or -EMSGSIZE when out is shorter.
[[nodiscard]] int btcp_frame_encode_header(std::span<uint8_t> out, uint8_t dst, uint8_t src,
                                           uint16_t npdu_len) noexcept;

// The body length of a complete header (the first 7 bytes of frame); 0 when
// frame is shorter than a header.
[[nodiscard]] uint16_t btcp_frame_body_len(std::span<const uint8_t> frame) noexcept;

// What a complete header says about its frame, in the order it is checked.
enum class btcp_frame_verdict_t : uint8_t {
  ok = 0,
  too_short = 1,    // fewer than 7 bytes
  bad_magic = 2,    // not "BAC"
  bad_src = 3,      // source 255
  same_mac = 4,     // source equals destination
  src_is_self = 5,  // source equals the receiving station
};
[[nodiscard]] btcp_frame_verdict_t btcp_frame_check(std::span<const uint8_t> frame,
                                                    uint8_t this_station) noexcept;

// Source of received bytes: like read(2), the bytes read, 0 at end of stream,
// or -1 with errno set.
using btcp_read_fn = ssize_t (*)(void *ctx, uint8_t *dst, size_t n) noexcept;

enum class btcp_rx_t : uint8_t {
  frame = 0,      // b holds one whole frame, header included
  again = 1,      // the source would block; the partial frame stays in b
  closed = 2,     // end of stream
  failed = 3,     // read error (*err = -errno)
  too_large = 4,  // the header's length exceeds max_body or the room of b
};

// Continues the frame that b holds (b->length bytes from b->data; length 0
// starts a new one): reads the rest of the header, then exactly the body it
// announces, never more than one frame and never beyond b->limit. Interrupted
// reads are repeated. On TooLarge, *body (when given) is the refused length.
[[nodiscard]] btcp_rx_t btcp_frame_read(buf_t *b, uint16_t max_body, btcp_read_fn rd, void *ctx,
                                        int *err, uint16_t *body = nullptr) noexcept;

// ---- port records ------------------------------------------------------------

struct datalink_btcp_t;

// Receive room of a connection: the delivery packet with a buffer for one
// whole frame behind the full headroom (the network layer edits it in place).
using btcp_rx_space_t = dl_packet_space_t<BTCP_FRAME_MAX>;

// One TCP connection.
struct btcp_conn_t {
  el_watch_t watch;              // fd -1 when closed
  datalink_btcp_t *port = nullptr;
  list_link_t link;              // server: in the connection list, most recently active first
  hlist_node_t hnode;            // server: in the chain of its MAC once learned
  uint8_t *pending = nullptr;    // unwritten rest of one frame, or none
  uint16_t pending_total = 0;
  uint16_t pending_written = 0;
  uint8_t peer_mac = BTCP_BROADCAST;  // server: 255 until learned; client: 255 until connected
  uint8_t in_handler = 0;        // its event handler runs: a close there leaves the free to it
  tw_timer_t hello_timer;        // server: closes it when no frame names its MAC in time
  btcp_rx_space_t rx;            // frame being received, then the packet delivered
};

inline constexpr uint32_t BTCP_HASH_BITS = 6;
inline constexpr uint32_t BTCP_HASH_CHAINS = 1u << BTCP_HASH_BITS;
inline constexpr uint32_t BTCP_MAX_CONNS = 128;

// Chain of a MAC: the top 6 bits of MAC * 0x61C88647 (mod 2^32).
constexpr uint32_t btcp_hash(uint8_t mac) noexcept {
  return (static_cast<uint32_t>(mac) * 0x61C88647u) >> (32 - BTCP_HASH_BITS);
}

// The port head shared by both roles; the role's part follows in
// btcp_server_t or btcp_client_t.
struct datalink_btcp_t : datalink_t {
  uint8_t this_station = 0;  // own MAC, 0..254
  uint8_t server = 0;        // 1 "listen", 0 "connect"
  sockaddr_in address{};     // listened on, or the server connected to
};

struct btcp_server_t : datalink_btcp_t {
  el_watch_t listen_watch;  // fd: the listening socket, bound at creation
  uint32_t conn_count = 0;
  list_link_t conns;        // most recently active first
  hlist_head_t chains[BTCP_HASH_CHAINS];
  tw_timer_t accept_timer;  // resumes accepting after a transient accept failure
};

struct btcp_client_t : datalink_btcp_t {
  btcp_conn_t conn;
  uint32_t last_attempt_tick = 0;  // wheel tick at which the last connect attempt started
  tw_timer_t timer;                // next attempt, or the connect timeout
};

// Timings, in milliseconds and seconds.
inline constexpr uint32_t BTCP_CONNECT_TIMEOUT_MS = 15000;
inline constexpr uint32_t BTCP_RECONNECT_MS = 20000;  // between the starts of two attempts
inline constexpr uint32_t BTCP_ACCEPT_PAUSE_MS = 1000;
// An accepted connection must name its MAC (a hello or any frame) within
// this time; a client sends its hello as soon as it is connected.
inline constexpr uint32_t BTCP_HELLO_TIMEOUT_MS = 5000;
inline constexpr int BTCP_KEEPIDLE_S = 20;
inline constexpr int BTCP_KEEPINTVL_S = 10;
inline constexpr int BTCP_KEEPCNT = 5;
// A readable connection is served by one recv of at most this many bytes per
// event, and every whole frame in them is handled in that event; room for a
// whole largest frame, so large frames are not read in two events each.
inline constexpr uint32_t BTCP_STAGE_SIZE = 2048;

// ---- creation and operations -----------------------------------------------------

// The creator of "dl_type" "BTCP". Reads a copy of port_obj ("listen" or
// "connect", "this_station"; saved_obj is not used), warns about keys left
// over, and binds the server's listening socket. The port, or none after an
// error line.
datalink_t *btcp_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept;

// The port's operations (also reachable through port->ops).
int btcp_send_pdu(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t priority,
                  uint8_t expecting_reply) noexcept;
int btcp_startup(datalink_t *port) noexcept;
void btcp_stop(datalink_t *port) noexcept;
void btcp_destroy(datalink_t *port) noexcept;
int btcp_get_local_mac(datalink_t *port, uint8_t *out) noexcept;
int btcp_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept;
