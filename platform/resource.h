// The process-wide resource table of resource.conf: resource name ->
// {"type": "USB" | "ETH" | "PPP", "ifname": text}, and its two lookups.
#pragma once

#include "platform/json.h"

// load_json_file("resource.conf", not silent); the caller owns the tree.
json_item_t *platform_load_resource_conf() noexcept;

// The stored resource tree, borrowed by the caller. Given an object, the
// stored tree is freed and the given one taken over. Given another node, an
// error is printed, the node stays the caller's and the stored tree is kept.
// Given none, resource.conf is loaded on first use; a missing or unparsable
// file (or one that is not an object) leaves an empty table.
json_item_t *platform_getset_resource(json_item_t *tree) noexcept;

// Frees the stored tree, so the next lookup loads resource.conf again.
void platform_resource_exit() noexcept;

// The resource's "type" or "ifname" text, borrowed from tree; none for a
// missing resource (silently) or a bad entry (with an error line).
const char *get_type_by_resource_name(const json_item_t *tree, const char *name) noexcept;
const char *get_ifname_by_resource_name(const json_item_t *tree, const char *name) noexcept;
