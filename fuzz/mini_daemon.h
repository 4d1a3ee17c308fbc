// A routerd brought up in-process as main does, without its threads: the
// default loop with a driven wheel on the fuzzer's thread, the BACnet
// modules, the map modules, the management socket with every JSON method,
// and ports that need no hardware (the configuration files are written to a
// scratch directory, read by the start and removed again).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gateway/map.h"
#include "network/network.h"
#include "platform/bin_service.h"
#include "platform/connect_mng.h"
#include "platform/el.h"
#include "platform/json_service.h"
#include "platform/module_mng.h"
#include "platform/tw.h"
#include "routerd/startup.h"

// Two plain ports, port 2 the virtual bus (so the methods read "device_instance").
inline constexpr const char k_mini_network_conf[] =
    R"({"port": [{"enable": true, "net_num": 1, "dl_type": "DUMMY"},
                 {"enable": true, "net_num": 2, "dl_type": "DUMMY"},
                 {"enable": true, "net_num": 3, "dl_type": "VBUS"}]})";

inline void mini_daemon_write(const std::filesystem::path &dir, const char *name, const std::string &text) {
  FILE *f = fopen((dir / name).c_str(), "w");
  if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0) abort();
}

// A scratch directory for the per-input configuration files, removed at
// exit. The run keeps its own working directory (where the fuzzer leaves its
// findings); a start reads the files inside a mini_daemon_in_scratch_t.
inline std::filesystem::path &mini_daemon_scratch() {
  static std::filesystem::path dir;
  return dir;
}
inline void mini_daemon_make_scratch() {
  char tmpl[] = "/tmp/routerd_fuzz_run.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  mini_daemon_scratch() = tmpl;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(mini_daemon_scratch(), ec);
  });
}
struct mini_daemon_in_scratch_t {
  std::filesystem::path old = std::filesystem::current_path();
  mini_daemon_in_scratch_t() { std::filesystem::current_path(mini_daemon_scratch()); }
  ~mini_daemon_in_scratch_t() { std::filesystem::current_path(old); }
  mini_daemon_in_scratch_t(const mini_daemon_in_scratch_t &) = delete;
  mini_daemon_in_scratch_t &operator=(const mini_daemon_in_scratch_t &) = delete;
};

// An input "<file text> NUL <update.conf text>": the file text (passed
// through edit when given) written to the scratch directory as name, the
// update's tree returned (none without a NUL or when it does not parse).
inline json_item_t *mini_daemon_conf_input(const uint8_t *data, size_t size, const char *name,
                                           std::string (*edit)(const std::string &) = nullptr) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  const size_t cut = in.find('\0');
  const std::string text = in.substr(0, cut);
  mini_daemon_write(mini_daemon_scratch(), name, edit ? edit(text) : text);
  return cut == std::string::npos ? nullptr : json_parse(in.c_str() + cut + 1);
}

// Runs loop passes until one runs nothing.
inline void mini_daemon_pump() {
  for (int i = 0; i < 1000 && el_run_once(el_default(), 0) > 0; ++i) {
  }
}

// Undoes the start at exit, in main's failure order, so that the process
// ends with every record unlinked and every block freed.
inline void mini_daemon_stop() {
  module_mng_stop();
  network_stop();
  map_modules_unregister();
  json_service_exit();
  bin_service_exit();
  connect_mng_exit();
  bacnet_exit();
  mini_daemon_pump();
  tw_exit(tw_default());
  el_exit(el_default());
}

// What mini_daemon_start starts of the modules.
enum class mini_daemon_modules_t { none, network, both };

// The runtime and the modules registered, and then none of them started,
// "network" by itself, or both from these files (app.conf given). Aborts on
// any failure: the fuzzer would test nothing.
inline void mini_daemon_start(mini_daemon_modules_t modules, const char *app_conf = nullptr) {
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/routerd_fuzz.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  const std::filesystem::path dir = tmpl, old = std::filesystem::current_path();
  mini_daemon_write(dir, "network.conf", k_mini_network_conf);
  if (app_conf) mini_daemon_write(dir, "app.conf", app_conf);
  std::filesystem::current_path(dir);
  if (el_init(el_default()) < 0 || tw_init_driven(tw_default(), el_default(), 0) < 0 || module_mng_init() < 0 ||
      bacnet_init() < 0 || connect_mng_init() < 0 || bin_service_init() < 0 || json_service_init() < 0)
    abort();
  jserv_register_all();
  if (map_modules_register() < 0 || bin_register_all() < 0) abort();
  int r = 0;
  if (modules == mini_daemon_modules_t::both) r = module_mng_startup();
  if (modules == mini_daemon_modules_t::network) r = network_startup(nullptr);
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  if (r < 0) abort();
  atexit(mini_daemon_stop);
  mini_daemon_pump();
}
