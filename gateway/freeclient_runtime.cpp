// Free-client script runtime: the bus scripts and the one script state they
// share, the buses attached to them, and the management report of the
// scripts. A build without Lua keeps the script records (so the map and its
// tests work) but loads no script.
#include <cstdlib>
#include <cstring>
#include <new>

#include "gateway/freeclient_internal.h"
#include "gateway/gateway_log.h"
#include "platform/json.h"
#include "platform/static_record.h"

namespace {

struct fc_runtime_t {
  list_link_t scripts;  // fc_script_t::link, load order
};
constinit static_record_t<fc_runtime_t> g_rt_record;
constexpr fc_runtime_t &g_rt = g_rt_record.value;

void _script_free(fc_script_t *s) noexcept {
  list_remove(&s->link);
  free(s->name);
  delete s;
}

}  // namespace

fc_script_t *fc_script_register(const char *name, int64_t type) noexcept {
  auto *s = new (std::nothrow) fc_script_t{};
  const size_t n = strlen(name) + 1;
  char *copy = s ? static_cast<char *>(malloc(n)) : nullptr;
  if (!copy) {
    delete s;
    return nullptr;
  }
  memcpy(copy, name, n);
  s->name = copy;
  s->type = type;
  list_push_tail(&g_rt.scripts, &s->link);
  return s;
}

fc_script_t *fc_script_find(const char *name) noexcept {
  if (!name) return nullptr;
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts))
    if (strcmp(s->name, name) == 0) return s;
  return nullptr;
}

int64_t fc_script_type(const fc_script_t *script) noexcept { return script ? script->type : 0; }

void fc_bus_attach(fc_script_t *script, fc_bus_rt_t *bus) noexcept {
  if (!script || !bus || list_linked(&bus->script_link)) return;
  list_push_tail(&script->buses, &bus->script_link);
}

void fc_bus_detach(fc_bus_rt_t *bus) noexcept {
  if (list_linked(&bus->script_link)) list_remove(&bus->script_link);
  bus->table = FC_NOREF;
  bus->callback = FC_NOREF;
}

void fc_script_unload(bool unused_only) noexcept {
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts))
    if (!unused_only || list_empty(&s->buses)) _script_free(s);
}

int fc_lua_init(fc_lib_opener_t) noexcept { return -1; }

const char *fc_script_add(const char *, const char *, void *) noexcept { return "no script support in this build"; }

int fc_push_bus_table(const fc_bus_t *) noexcept { return FC_TABLE_NONE; }

void fc_schedule_start() noexcept {}

void fc_runtime_stop() noexcept {}

void fc_bus_timer_rearm(fc_bus_rt_t *) noexcept {}

bool fc_script_state_ready() noexcept { return false; }

uint32_t fc_script_mem_limit() noexcept { return FC_SCRIPT_BUDGET; }
uint32_t fc_script_mem_used() noexcept { return 0; }

void fc_script_mib(json_item_t *reply) noexcept {
  json_item_t *result = json_create_object();
  json_item_t *scripts = json_create_object();
  if (!result || !scripts || !json_add_number(result, "total_mem", fc_script_mem_limit()) ||
      !json_add_number(result, "used_mem", fc_script_mem_used()) ||
      !json_add_item_to_object(result, "scripts", scripts)) {
    json_delete(scripts);
    json_delete(result);
    return;
  }
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts)) {
    json_item_t *buses = json_create_object();
    if (!buses || !json_add_item_to_object(scripts, s->name, buses)) {
      json_delete(buses);
      continue;
    }
    for (fc_bus_rt_t *b : list_range<&fc_bus_rt_t::script_link>(&s->buses)) {
      json_item_t *bus = json_create_object();
      if (!bus || !json_add_item_to_object(buses, b->name->name, bus)) {
        json_delete(bus);
        continue;
      }
      if (b->error) json_add_or_free(bus, "error", json_create_string(b->error));
    }
  }
  json_add_or_free(reply, "result", result);
}

int luaopen_orvel(lua_State *) { return 0; }
