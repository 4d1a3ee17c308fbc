// The simulated MS/TP line: adapters (the protocol-1 engine behind an
// interface) and scripted stations share one token ring that runs in real
// time at the line's baud rate. The line decides who transmits when; each
// adapter turns what it sees into its report stream and keeps the host's
// frames until it holds the token.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <string>
#include <vector>

struct sim_iface_t;

// One frame on the line: what the header carries and the data octets (for
// extended frames the encoded data field without its encoded CRC-32K).
struct sim_mstp_frame_t {
  uint8_t type = 0;
  uint8_t dst = 0;
  uint8_t src = 0;
  std::vector<uint8_t> data;
  bool bad_header = false;  // sent with a wrong header CRC
  bool bad_data = false;    // sent with a wrong data CRC
};

// A frame the host handed over and the adapter holds.
struct sim_mstp_held_t {
  uint8_t prio, sn;
  bool expects_reply;
  sim_mstp_frame_t frame;
  int64_t arrived_us = 0;  // CLOCK_MONOTONIC microseconds at its arrival
};

// An adapter as the line sees it.
struct sim_mstp_adapter_t {
  sim_iface_t *iface = nullptr;
  std::string name;          // "serial:iface"
  std::string line;          // the line it joins
  bool enabled = false;
  uint8_t baud_index = 5;
  uint8_t station = 255;
  uint8_t max_master = 127;
  uint8_t max_info_frames = 1;
  uint8_t auto_baud = 0;
  uint16_t reply_timeout = 51000;  // ticks
  uint16_t usage_timeout = 4000;
  std::deque<sim_mstp_held_t> held[4];
  std::vector<uint8_t> returned;   // serials to give back
  std::vector<uint8_t> report;     // report messages not yet sent
  // (end of an event in line ticks, report size with it): an event is told
  // once it is over, as an adapter that saw it whole would.
  std::deque<std::pair<uint64_t, size_t>> due;
  uint64_t reported_until = 0;     // line ticks described so far
  bool need_quiet = true;          // the stream starts with quiet
  std::vector<std::string> faults; // fault scripts (see the README)
  uint64_t joined_at = 0;          // line ticks at the join
  bool injected = false;           // the fault scripts have run
  int gives_back = 3;              // return_unsent: frames still to give back unsent
};

// The line API used by the engine.
void sim_mstp_line_join(sim_mstp_adapter_t *a);
void sim_mstp_line_leave(sim_mstp_adapter_t *a);
// The adapter's settings or queue changed: the line looks again.
void sim_mstp_line_kick(sim_mstp_adapter_t *a);

// The line reports to an adapter (engine side).
void sim_mstp_report_frame(sim_mstp_adapter_t *a, const sim_mstp_frame_t &f, uint64_t start, uint64_t end);
void sim_mstp_report_local(sim_mstp_adapter_t *a, uint8_t kind, uint8_t para, uint64_t start, uint64_t end);
void sim_mstp_report_flush(sim_mstp_adapter_t *a, uint64_t now);
// The next frame the adapter sends when it holds the token at line time
// line_us (CLOCK_MONOTONIC microseconds), or false: a frame that arrived
// later is not there yet.
bool sim_mstp_take_frame(sim_mstp_adapter_t *a, sim_mstp_held_t *out, int64_t line_us);

// "--line TEXT": NAME [baud=N] [max_master=N] [pcap=PATH] [station=ADDR:KIND]...
int sim_mstp_line_config(const std::string &text, std::string *error);

// Clause 9 checks, own copies for the simulator.
uint8_t sim_mstp_crc8(const uint8_t *p, size_t n);
uint16_t sim_mstp_crc16(const uint8_t *p, size_t n);
uint32_t sim_mstp_crc32k(const uint8_t *p, size_t n);
// Masked COBS; decode returns false on a bad block.
std::vector<uint8_t> sim_mstp_cobs_encode(const uint8_t *p, size_t n);
bool sim_mstp_cobs_decode(const uint8_t *p, size_t n, std::vector<uint8_t> *out);
