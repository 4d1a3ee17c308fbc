// The exchanges that every Modbus peer of the transport tests serves alike
// (station 17, the peers' registers 0x1000 + i): each table and function
// once, then reads of what the writes left, a raw request and an exception.
#pragma once

#include <cstdint>
#include <vector>

#include "gateway/mbpdu.h"

struct modbus_exchange_case_t {
  const char *name;
  mbmaster_req_t req;
  std::vector<uint8_t> data;
  int want;           // the callback's result
  const char *reply;  // the reply data handed to the callback, in hex
};

inline std::vector<modbus_exchange_case_t> modbus_exchange_cases() {
  return {
      {"read coils", mbpdu_req_read(false, true, 0, 5), {}, 0, "0a"},
      {"read discrete inputs", mbpdu_req_read(false, false, 0, 8), {}, 0, "25"},
      {"read holding registers", mbpdu_req_read(true, true, 2, 3), {}, 0, "10 02 10 03 10 04"},
      {"read input registers", mbpdu_req_read(true, false, 14, 2), {}, 0, "20 0e 20 0f"},
      {"write coil", mbpdu_req_write(false, 4, 0), {1}, 0, "00 04 ff 00"},
      {"write register", mbpdu_req_write(true, 1, 0), {0xBE, 0xEF}, 0, "00 01 be ef"},
      {"write coils", mbpdu_req_write(false, 8, 10), {0xCD, 0x01}, 0, "00 08 00 0a"},
      {"write registers", mbpdu_req_write(true, 5, 2), {0x12, 0x34, 0x56, 0x78}, 0, "00 05 00 02"},
      {"read coils back", mbpdu_req_read(false, true, 0, 18), {}, 0, "1a cd 01"},
      {"read registers back", mbpdu_req_read(true, true, 0, 7), {}, 0,
       "10 00 be ef 10 02 10 03 10 04 12 34 56 78"},
      {"raw read of one register", mbpdu_req_raw(0x03, 4), {0x00, 0x0F, 0x00, 0x01}, 0, "02 10 0f"},
      {"illegal data address", mbpdu_req_read(true, true, 0x20, 1), {}, 2, ""},
  };
}
