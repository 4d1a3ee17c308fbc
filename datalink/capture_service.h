// Capture reading and control for management clients: binary request 3
// starts a pcap read of a port's capture ring (from the oldest record or from
// a milestone of an earlier read), request 4 continues it; the records are
// converted in slices on the default loop, so the port's lock is never held
// for long. The JSON methods "port capture summary" and "port capture
// start/stop" inspect, start and stop a port's capture.
//
// A read is continued only from a position this service handed out, and only
// while that position still designates stored records of the same ring:
// forged, stale or overwritten positions, and positions of a capture that was
// restarted meanwhile, are answered with the status byte 3.
//
// Everything here runs on the default loop's thread with the process-wide
// lock held, and reads a ring only under its port's lock operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "datalink/capture.h"
#include "platform/connect_mng.h"
#include "platform/json.h"

inline constexpr uint32_t CAPTURE_REPLY_SIZE = 32768;   // one reply body at most
inline constexpr uint32_t CAPTURE_REPLY_FULL = 30689;   // a reply this long is complete
inline constexpr uint32_t CAPTURE_SLICE_BYTES = 4096;   // ring bytes a slice converts, about
inline constexpr uint32_t CAPTURE_READ_PREFIX = 24;     // the six words of request 3's reply
inline constexpr uint32_t CAPTURE_CONTINUE_PREFIX = 12; // the three words of request 4's reply
inline constexpr uint32_t CAPTURE_PCAP_FILE_HEADER = 24;
inline constexpr uint32_t CAPTURE_PCAP_RECORD_HEADER = 16;
inline constexpr uint32_t CAPTURE_RAW_PREFIX = 3;       // extra x unit ahead of a raw record
inline constexpr uint32_t CAPTURE_READ_REQ_SIZE = 8;
inline constexpr uint32_t CAPTURE_CONTINUE_REQ_SIZE = 20;
// pcap link type of records that have no public encapsulation (DLT_USER0).
inline constexpr uint8_t CAPTURE_LINK_PRIVATE = 147;
// The last record of a reply always fits behind a length below CAPTURE_REPLY_FULL.
static_assert(CAPTURE_REPLY_FULL - 1 + CAPTURE_PCAP_RECORD_HEADER + CAPTURE_PACKET_MAX <=
              CAPTURE_REPLY_SIZE);
static_assert(CAPTURE_RAW_PREFIX + CAPTURE_RECORD_MAX <= CAPTURE_PACKET_MAX);

// The one-byte status replies.
enum class capture_status_t : uint8_t {
  no_data = 0,       // the port has no ring
  no_milestone = 1,  // the milestone asked for does not exist
  no_memory = 2,
  overwritten = 3,   // the records behind the client's position are gone
};

// Request 3: u8 port id, u8 capture type, u8 use-milestone flag, u8 pad,
// u32 big-endian milestone number (a head sequence number).
struct capture_read_req_t {
  uint8_t port_id;
  uint8_t type;
  uint8_t use_milestone;
  uint32_t milestone;
};
// Request 4: u8 port id, u8 capture type, 2 pad bytes, u32 big-endian next
// position, end position, clock high word and clock low word.
struct capture_continue_req_t {
  uint8_t port_id;
  uint8_t type;
  uint32_t next;
  uint32_t end;
  uint64_t clock;
};
// 0, or -EMSGSIZE for a payload of another size. The type is not checked.
[[nodiscard]] int capture_read_req_decode(std::span<const uint8_t> payload,
                                          capture_read_req_t *out) noexcept;
[[nodiscard]] int capture_continue_req_decode(std::span<const uint8_t> payload,
                                              capture_continue_req_t *out) noexcept;

// Where a read stands: the record at pos is number sn, preceded on line A by
// a_time (time units) and on the read's own line by clock (microseconds);
// the read ends at end, the position of record number end_sn; all of it
// under the ring's start number `starts`.
struct capture_cursor_t {
  uint32_t pos;
  uint32_t end;
  uint32_t sn;
  uint32_t end_sn;
  uint32_t starts;
  uint64_t clock;
  uint64_t a_time;
};

// True when the cursor can still be read in this ring: the ring has not been
// started again since, both positions and numbers lie among the stored
// records and agree with each other, and neither time line has moved past it.
[[nodiscard]] bool capture_cursor_valid(const capture_ring_t *ring, capture_type_t type,
                                        const capture_cursor_t *cur) noexcept;

enum class capture_render_t : uint8_t {
  end = 0,      // the cursor reached its end
  full = 1,     // the reply reached CAPTURE_REPLY_FULL
  yield = 2,    // more than CAPTURE_SLICE_BYTES of the ring converted: continue later
  corrupt = 3,  // a record does not fit between cursor and end: stop the read
};

// Converts the records from the cursor on into pcap records appended at
// out + *len (out holds CAPTURE_REPLY_SIZE bytes; *len below
// CAPTURE_REPLY_FULL), advancing cursor and *len. Reads the ring only between
// the cursor's positions. A record that the port cannot render is skipped.
capture_render_t capture_render(const capture_ring_t *ring, capture_type_t type,
                                capture_cursor_t *cur, uint8_t *out, uint32_t *len) noexcept;

// The pcap link type of a read: the port's link type for rendered records, its
// raw link type for raw ones, or CAPTURE_LINK_PRIVATE where the kind names
// none (0) or where raw records, with their prefix, are not of the rendered type.
[[nodiscard]] uint8_t capture_pcap_link_type(const capture_ring_t *ring, capture_type_t type) noexcept;
// The 24-byte pcap file header (little-endian, version 2.4, snap length 2064).
void capture_pcap_file_header(uint8_t out[CAPTURE_PCAP_FILE_HEADER], uint8_t link_type) noexcept;

// Binary request handlers (bin_service_handler_t).
int read_capture_service(connect_info_t *conn, std::span<const uint8_t> payload) noexcept;
int read_continue_capture_service(connect_info_t *conn, std::span<const uint8_t> payload) noexcept;
// The port with an id, or none (the network layer's network_get_port).
using capture_port_lookup_t = datalink_t *(*)(int port_id) noexcept;
// Told after the start/stop method changed a port's capture (the
// capture-control objects follow it).
using capture_port_changed_t = void (*)(datalink_t *port) noexcept;

// Registers codes 3 and 4, finding ports through port_of; 0 or the failing
// code (code 3 is withdrawn when 4 fails).
int datalink_capture_bin_service_register(capture_port_lookup_t port_of) noexcept;
// Withdraws codes 3 and 4.
void datalink_capture_bin_service_unregister() noexcept;

// JSON methods (jserv_handler_t).
json_item_t *capture_summary_service(connect_info_t *conn, json_item_t *request) noexcept;
json_item_t *capture_start_stop_service(connect_info_t *conn, json_item_t *request) noexcept;
// Registers "port capture summary" and "port capture start/stop", finding
// ports through port_of and telling changed (may be none) after a start or
// stop; 0 or the first failure.
int datalink_capture_json_service_register(capture_port_lookup_t port_of,
                                           capture_port_changed_t changed) noexcept;
