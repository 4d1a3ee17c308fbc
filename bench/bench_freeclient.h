// The daemon directory of the free-client benches: one TCP bus running a Lua
// script against a loopback server.
#pragma once

#include <cstdint>
#include <string>

#include "bench/bench_routerd.h"

// A new directory from `pattern` (mkdtemp's) holding the configuration of a
// routerd whose bus "b" runs `script` against 127.0.0.1:port; bus_keys are
// further members of the bus, each followed by ", ". Its path.
inline std::string bench_freeclient_dir(char *pattern, const char *script, uint16_t port,
                                        const std::string &bus_keys = "") {
  if (!mkdtemp(pattern)) bench_die("mkdtemp");
  const std::string d = pattern;
  bench_write_file(d + "/app.conf",
                   "{\"default_device\": {\"instance\": 260001, \"name\": \"bench\"}, \"mappings\": {\"free_client\": "
                   "{\"script\": {\"s\": " + bench_json_quoted(script) + "}, \"fcbus\": [{\"name\": \"b\", \"type\": 2, "
                   "\"server\": \"127.0.0.1:" + std::to_string(port) + "\", " + bus_keys + "\"tag\": \"t\", "
                   "\"script\": \"s\", \"fcdevices\": [{\"name\": \"d\", \"instance\": 1000, \"tag\": \"t\", "
                   "\"fcpoints\": [{\"name\": \"p\", \"instance\": 0, \"tag\": \"t\", \"object_type\": \"AI\"}]}]}]}}}");
  bench_write_file(d + "/network.conf", "{\"port\": [{\"enable\": true, \"net_num\": 3, \"dl_type\": \"DUMMY\"}]}");
  bench_write_file(d + "/resource.conf", "{}");
  return d;
}
