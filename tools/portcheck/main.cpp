// portcheck: prints network.conf without the ports whose "resource_name" is
// not a resource of resource.conf, so the daemon does not fail on absent
// hardware. Writes no file.
#include <cstdio>
#include <cstdlib>

#include "platform/json.h"
#include "platform/util_file.h"

namespace {

void _usage(const char *prog) {
  fprintf(stderr, "Usage: %s resource_conf_file network_conf_file\r\n", prog);
}

// Deletes the ports that name an unknown resource; reports every bad port.
void _prune_ports(json_item_t *network, const json_item_t *resources, const char *res_file,
                  const char *net_file) {
  json_item_t *ports = json_get_object_item(network, "port");
  if (!json_is_array(ports)) {
    fprintf(stderr, "invalid port in %s\r\n", net_file);
    return;
  }
  int index = 0;  // every element counts, also the removed ones
  for (json_item_t *port : json_children(ports)) {
    int i = index++;
    if (!json_is_object(port)) {
      fprintf(stderr, "invalid port %d in %s\r\n", i, net_file);
      continue;
    }
    json_item_t *name = json_get_object_item(port, "resource_name");
    if (name == nullptr) continue;  // a port without hardware, e.g. a virtual bus
    if (!json_is_string(name)) {
      fprintf(stderr, "invalid resource_name in port %d in %s\r\n", i, net_file);
      continue;
    }
    if (json_get_object_item(resources, name->string) != nullptr) continue;
    fprintf(stderr, "not found resource_name in port %d in %s: %s\r\n", i, res_file,
            name->string);
    json_delete(port);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "portcheck";
  if (argc != 3) {
    _usage(prog);
    return 1;
  }
  const char *res_file = argv[1];
  const char *net_file = argv[2];
  json_item_t *resources = load_json_file(res_file, true, JSON_NO_ITEM_LIMIT, true);
  if (resources == nullptr) {
    _usage(prog);
    fprintf(stderr, "invalid resource config file: %s\r\n", res_file);
    return 1;
  }
  json_item_t *network = load_json_file(net_file, true, JSON_NO_ITEM_LIMIT, true);
  if (network == nullptr) {
    _usage(prog);
    fprintf(stderr, "invalid network config file: %s\r\n", net_file);
    json_delete(resources);
    return 1;
  }
  _prune_ports(network, resources, res_file, net_file);
  char *text = json_print(network);
  json_delete(network);
  json_delete(resources);
  if (text == nullptr) {
    fprintf(stderr, "print failed: out of memory\r\n");
    return 1;
  }
  fputs(text, stdout);
  fputs("\r\n", stdout);
  free(text);
  return fflush(stdout) == 0 ? 0 : 1;
}
