// Free client, shared by its files only: the parsed configuration records,
// the runtime records of buses, devices and points, the bus scripts, and the
// calls between the map, the point side, the script runtime and the library.
//
// Threads: the map and the point side run on the default loop with the
// process-wide lock held (or while the loop is held off at start and stop).
// Script code runs on one thread-pool worker at a time; it reaches default-loop
// state only under the process-wide lock. The fields that the worker writes
// without that lock and the loop reads (a point's value and reliability, a
// device's online flag, a bus's due ticks) are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/app_layer.h"
#include "app/object.h"
#include "gateway/map.h"
#include "gateway/point_value.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/namechain.h"
#include "platform/rbtree.h"
#include "platform/text.h"
#include "platform/tw.h"

struct tcpconn_t;
struct reqrsp_bus_t;
struct reqrsp_task_t;
struct fc_bus_rt_t;

// Bus types; also the bits of a script's type mask.
inline constexpr uint32_t FC_BUS_RS485 = 1;
inline constexpr uint32_t FC_BUS_TCP = 2;

// Point kinds (the value families), object kinds and value types.
using fc_kind_t = point_family_t;
enum class fc_obj_kind_t : uint8_t { input = 0, value = 1, output = 2 };
enum class fc_vtype_t : uint8_t { writable = 0, read_only = 1, commandable = 2 };

// A registry reference that holds nothing (LUA_NOREF).
inline constexpr int FC_NOREF = -2;

// The script memory budget and the instruction quotas.
inline constexpr uint32_t FC_SCRIPT_BUDGET = 524288;

// A TCP bus's least time from a failed connection attempt to the next one
// ("reconnect_interval", ms): its default and limits.
inline constexpr uint32_t FC_RECONNECT_DEFAULT_MS = 10000;
inline constexpr uint32_t FC_RECONNECT_MIN_MS = 100;
inline constexpr uint32_t FC_RECONNECT_MAX_MS = 60000;

// ---- scripts ---------------------------------------------------------------------

struct fc_script_t {
  list_link_t link;   // in the runtime's scripts, load order
  char *name = nullptr;
  int64_t type = 0;   // bit 0 RS-485, bit 1 TCP
  list_link_t buses;  // fc_bus_rt_t::script_link, attach order
  int startup = FC_NOREF;
};

// ---- parsed configuration ---------------------------------------------------------

struct fc_point_t : pnt_def_t {
  uint16_t code = 0;  // bits 0-2 object kind, 3-5 point kind, 8-10 value type
  char *tag = nullptr;
  uint8_t polarity = 0;         // binary
  float cov_increment = 0;      // analog
  uint32_t units = 95;          // analog
  uint32_t states = 0;          // multistate: count of state texts
  text_array_t *texts = nullptr;  // binary (2, or none) and multistate
};

struct fc_device_t : devbase_def_t {
  char *tag = nullptr;
  uint32_t point_count = 0;
  list_link_t points;  // fc_point_t::link
};

struct fc_bus_t {
  list_link_t link;  // in the start's list of kept buses
  namechain_t *name = nullptr;
  char *tag = nullptr;
  uint32_t type = 0;
  uint8_t adapter = 0, iface = 0;  // RS-485
  uint32_t baud = 0;               // RS-485 baud rate, TCP server port
  uint32_t para = 0;               // RS-485 line word
  uint32_t addr = 0;               // TCP server, network order
  uint32_t reconnect_ms = FC_RECONNECT_DEFAULT_MS;  // TCP
  fc_script_t *script = nullptr;
  uint32_t point_count = 0;
  uint32_t device_count = 0;
  list_link_t devices;  // fc_device_t::link
};

inline uint16_t fc_code(fc_obj_kind_t ok, fc_kind_t k, fc_vtype_t vt) noexcept {
  return static_cast<uint16_t>(static_cast<unsigned>(ok) | static_cast<unsigned>(k) << 3 |
                               static_cast<unsigned>(vt) << 8);
}
inline fc_obj_kind_t fc_code_obj_kind(uint16_t code) noexcept { return static_cast<fc_obj_kind_t>(code & 7); }
inline fc_kind_t fc_code_kind(uint16_t code) noexcept { return static_cast<fc_kind_t>(code >> 3 & 7); }
inline fc_vtype_t fc_code_vtype(uint16_t code) noexcept { return static_cast<fc_vtype_t>(code >> 8 & 7); }

// ---- runtime records ---------------------------------------------------------------

// Point flags.
inline constexpr uint8_t FC_PT_COMMANDED = 1;  // a commanded value exists (commandable)

struct fc_device_rt_t;

// Lies behind its object in the object's allocation.
struct fc_point_rt_t {
  object_t *object = nullptr;  // the object in front
  fc_device_rt_t *device = nullptr;
  list_link_t update;  // in the bus's pending updates
  list_link_t write;   // in the bus's pending writes (writable and commandable)
  uint8_t flags = 0;
  point_hook_t hook;  // its value hook's state
  fc_kind_t kind = fc_kind_t::binary;
  fc_obj_kind_t obj_kind = fc_obj_kind_t::input;
  fc_vtype_t vtype = fc_vtype_t::read_only;
  uint8_t polarity = 0;  // binary
  uint16_t index = 0;    // point number - 1
  uint32_t states = 0;   // multistate
  // Given by the script (the worker writes them, the loop reads them).
  std::atomic<uint8_t> value_present{0};
  std::atomic<uint8_t> reliability_present{0};
  std::atomic<uint16_t> reliability{0};
  std::atomic<uint32_t> value{0};  // float bits, state 1..n, or 0/1 before polarity
  uint32_t written = 0;            // the last BACnet write, same encoding
  text_array_t *texts = nullptr;   // the object's state texts, owned here
};

struct fc_device_rt_t {
  rb_node_t node;        // in the bus's device tree, by name segment
  log_site_t *log_site = nullptr;  // its online and offline lines' own limit
  list_link_t online_link;  // in the bus's pending online changes
  object_t *device_object = nullptr;  // the virtual Device object, or the view
  app_layer_t *layer = nullptr;       // the virtual device's layer (virtual bus)
  fc_bus_rt_t *bus = nullptr;
  fc_point_rt_t **points = nullptr;
  uint16_t point_count = 0;
  std::atomic<uint8_t> online{0};
  uint8_t index = 0;
  object_t *status = nullptr;  // communication-status Binary Input
  namechain_t *name = nullptr;     // the device's chain (under the bus's)
  text_t *description = nullptr;   // given to the device object
};

// What a TCP bus's connection has shown: nothing yet (or it carried an
// exchange), a connect in its first exchange, or an attempt that failed.
enum class fc_link_t : uint8_t { ok, trying, failed };

struct fc_bus_rt_t {
  rb_node_t node;  // in the bus tree, by name segment
  namechain_t *name = nullptr;
  rb_root_t device_tree{};
  uint32_t type = 0;
  tcpconn_t *tcp = nullptr;
  reqrsp_bus_t *rs485 = nullptr;
  reqrsp_task_t *task = nullptr;
  int send_ref = FC_NOREF;  // TCP: the string being sent
  fc_device_rt_t **devices = nullptr;
  uint32_t device_count = 0;
  list_link_t updates;  // fc_point_rt_t::update
  list_link_t onlines;  // fc_device_rt_t::online_link
  list_link_t writes;   // fc_point_rt_t::write, most recent first
  list_link_t run;      // in the run queue
  list_link_t script_link;  // in its script's buses
  fc_script_t *script = nullptr;
  tw_timer_t timer;
  std::atomic<uint32_t> early_due{0}, late_due{0};
  int table = FC_NOREF;     // the bus table; FC_NOREF once stopped
  int callback = FC_NOREF;  // the one pending callback
  uint8_t busy = 0;         // an exchange is in progress
  uint16_t rx_len = 0;
  uint8_t *rx_buf = nullptr;
  int32_t result = 0;
  char *error = nullptr;  // why the bus stopped
  // TCP reconnect back-off (process-wide lock): the last attempt's tick,
  // and the wait of an exchange queued too soon after a failed one.
  tw_timer_t backoff;
  uint32_t reconnect_ms = FC_RECONNECT_DEFAULT_MS;
  uint32_t attempt_tick = 0;
  fc_link_t link = fc_link_t::ok;
  uint8_t backing_off = 0;  // the wait is armed (runtime mutex)
};

// ---- the point side (freeclient_point.cpp) ----------------------------------------

// The object in front of a point record, and the record behind a point object.
object_t *fc_point_object(fc_point_rt_t *point) noexcept;
fc_point_rt_t *fc_object_point(object_t *obj) noexcept;
// Bytes of a point object of this class with its record behind it.
size_t fc_point_alloc_size(const object_cls_t *cls) noexcept;

void fc_point_apply(fc_point_rt_t *point, object_t *obj) noexcept;
void fc_device_set_online(fc_device_rt_t *device, bool offline) noexcept;
[[nodiscard]] uint16_t fc_point_reliability(const fc_point_rt_t *point) noexcept;
void fc_queue_write(fc_point_rt_t *point) noexcept;
void fc_set_write_pending(fc_point_rt_t *point, bool flag) noexcept;

// Stores what a script gave for a point and queues it for the objects (the
// runtime applies it after the call): value (when has_value) and reliability
// (when has_reliability). Without a virtual bus and with the device offline
// nothing is queued; the values are written when it comes online.
void fc_point_store(fc_point_rt_t *point, bool has_value, uint32_t value, bool has_reliability,
                    uint16_t reliability) noexcept;
// Queues (once) or drops a toggle of the device's online state so that it
// ends up online (or not).
void fc_device_want_online(fc_device_rt_t *device, bool online) noexcept;
// The device's online state counting a queued toggle.
[[nodiscard]] bool fc_device_status(const fc_device_rt_t *device) noexcept;
// Applies the bus's queued online toggles and point updates to the objects.
// Process-wide lock held.
void fc_bus_apply_pending(fc_bus_rt_t *bus, const char *script_name) noexcept;

// Value hooks.
void fc_binary_ro_refresh(object_t *obj) noexcept;
void fc_analog_ro_refresh(object_t *obj) noexcept;
void fc_multistate_ro_refresh(object_t *obj) noexcept;
void fc_binary_rw_write(object_t *obj) noexcept;
void fc_analog_rw_write(object_t *obj) noexcept;
void fc_multistate_rw_write(object_t *obj) noexcept;
void fc_binary_cmd_write(object_t *obj) noexcept;
void fc_analog_cmd_write(object_t *obj) noexcept;
void fc_multistate_cmd_write(object_t *obj) noexcept;
void fc_status_refresh(object_t *obj) noexcept;

// The communication-status object keeps its device behind its record.
[[nodiscard]] size_t fc_status_alloc_size(const object_cls_t *cls) noexcept;
void fc_status_bind(object_t *status, fc_device_rt_t *device) noexcept;

// {"onoff", "points"} of one device, or NULL without memory.
json_item_t *fc_device_mib(const fc_device_rt_t *device) noexcept;

// ---- the map (freeclient_map.cpp) ---------------------------------------------------

// A bus by its name segment, a device of it by its name segment; or NULL.
fc_bus_rt_t *fc_bus_find(const char *name) noexcept;
fc_device_rt_t *fc_device_find(fc_bus_rt_t *bus, const char *name) noexcept;

// ---- the script runtime (freeclient_runtime.cpp) ------------------------------------

// The library opener that the runtime installs as the global `orvel`.
struct lua_State;
using fc_lib_opener_t = int (*)(lua_State *L);
int luaopen_orvel(lua_State *L);

// A bus table reference when there is no script state (a build without
// scripts, or buses made by tests through fc_script_register).
inline constexpr int FC_TABLE_NONE = -1;

// Creates the script state with the library; 0, or negative when it cannot
// be made (or the build has no scripts).
int fc_lua_init(fc_lib_opener_t opener) noexcept;
// Loads a bus script; none, or the error text (valid until the state's next use).
const char *fc_script_add(const char *name, const char *text, void *unused) noexcept;
// Appends a script record of that name and type mask (the loaded chunk's
// startup is set by the loader); the record, or NULL without memory.
fc_script_t *fc_script_register(const char *name, int64_t type) noexcept;
fc_script_t *fc_script_find(const char *name) noexcept;
[[nodiscard]] int64_t fc_script_type(const fc_script_t *script) noexcept;
// Frees every script (unused_only: those without buses); the state goes with the last.
void fc_script_unload(bool unused_only) noexcept;
void fc_bus_attach(fc_script_t *script, fc_bus_rt_t *bus) noexcept;
// Leaves the script's bus list and releases the bus's references.
void fc_bus_detach(fc_bus_rt_t *bus) noexcept;
// The bus table of a parsed bus, by registry reference; FC_NOREF when it
// cannot be made, FC_TABLE_NONE without a script state. Built outside the
// script budget.
[[nodiscard]] int fc_push_bus_table(const fc_bus_t *bus) noexcept;
// Dispatches the start task (once): 0, or -1 when a script or a bus lost
// what it needs to run (its startup, its bus table).
[[nodiscard]] int fc_schedule_start() noexcept;
void fc_runtime_stop() noexcept;
// Waits until no script call runs or waits in the run queue (tests, bench);
// a runner lingering for the next completion counts as idle.
void fc_runtime_wait_idle() noexcept;
// Tests: the CPU count the next start sees (0: the daemon's) and the
// runner's clock in nanoseconds (nullptr: the monotonic clock).
void fc_runtime_linger_seam(int cpus, uint64_t (*clock)() noexcept) noexcept;
// The runner lingers for the next completion (tests).
[[nodiscard]] bool fc_runtime_lingering() noexcept;
void fc_bus_timer_rearm(fc_bus_rt_t *bus) noexcept;
// Adds "result" {"total_mem", "used_mem", "scripts"} to reply.
void fc_script_mib(json_item_t *reply) noexcept;
// A script state exists (scripts were loaded into it).
[[nodiscard]] bool fc_script_state_ready() noexcept;
// The script memory budget: its limit and bytes in use (0 without a state).
[[nodiscard]] uint32_t fc_script_mem_limit() noexcept;
[[nodiscard]] uint32_t fc_script_mem_used() noexcept;
