// Address binding cache: device instance -> network address and maximum APDU
// for the whole daemon. Learns from I-Am, maximum-APDU discovery and the
// slave proxy; knows the hosted devices as local instances; looks for an
// unknown or expired device with Who-Is from the router's own device; and
// produces Device_Address_Binding. Bindings age out after "address_cache_ttl"
// seconds; at most "address_cache_size" records are kept, the least recently
// used dropped first.
//
// One mutex guards everything; each call takes it for its whole work and
// releases it before a Who-Is is sent, so no callback runs under it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/bacnet_address.h"

struct json_item_t;
struct property_access_t;
struct read_range_t;

// Caller index of a pure look-up: nothing is sent and nothing changes.
inline constexpr uint8_t ADDRESS_CALLER_PEEK = 255;
// Look-up result for a hosted device.
inline constexpr int ADDRESS_LOCAL_DEVICE = 0x7FFFFFFF;

// Reads and deletes "address_cache_ttl" and "address_cache_size" of the app
// configuration, empties the cache and sets up its lock. 0, -1 (a key of the
// wrong type, the lock), -EINVAL for a null configuration.
[[nodiscard]] int address_init(json_item_t *cfg) noexcept;
// Flushes the cache, reports and frees local records still present, and
// returns the cache to its pristine state.
void address_exit() noexcept;
// Drops every binding and pending query, least recently used first.
void address_flush() noexcept;

// Learns or refreshes a binding. 0; -EINVAL for a missing or broadcast
// address, an instance above 4194303 or a maximum APDU below 50; -1 for a
// conflict with a hosted device; -ENOMEM. Instance 4194303 is ignored (0);
// a maximum APDU above 1476 is taken as 1476.
int address_add(uint32_t instance, uint32_t max_apdu, const bacnet_address_t *addr) noexcept;

// A hosted device's instance at its virtual-bus MAC (0: the router's device).
// 0, -1 when the instance is local already, -EINVAL, -ENOMEM.
int address_local_add(uint8_t vbus_mac, uint32_t instance) noexcept;
// 0, or -1 when the instance has no local record.
int address_local_del(uint32_t instance) noexcept;

// The binding of a device for the application layer `caller` (0 the router's
// device, 1..254 a virtual device, ADDRESS_CALLER_PEEK a pure look-up).
// Returns the seconds the binding stays valid (> 0; max_apdu and addr are
// filled), ADDRESS_LOCAL_DEVICE for a hosted device (filled too), 0 when the
// device is unknown for now (a Who-Is may have been sent), or minus the age
// of an expired binding (filled; a directed Who-Is verifies it). Either out
// pointer may be null.
int query_address_from_device(uint8_t caller, uint32_t instance, uint16_t *max_apdu,
                              bacnet_address_t *addr) noexcept;

// Device_Address_Binding of every Device object: one BACnetAddressBinding
// per binding in pool order; with a range, by position. A length, PROP_ERROR
// or PROP_ABORT (the whole list does not fit: segmentation-not-supported).
int read_address_binding(property_access_t *a, read_range_t *range) noexcept;

// "net(%u) mac(0x:<hex>)" of an address into text (room octets, NUL
// included; 40 always suffice). The length written, or -EINVAL.
int bacapp_print_address(char *text, size_t room, const bacnet_address_t *a) noexcept;

// Counters for tests and the management view.
struct address_stats_t {
  uint32_t records;   // bindings and pending queries
  uint32_t bindings;  // entries of the binding pool
  uint32_t pages;     // pool pages mapped
};
void address_get_stats(address_stats_t *out) noexcept;
