// Descriptor parsing of the libusb stand-in: raw descriptors as the simulated
// device sends them, turned into libusb's structures.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <span>

// Decodes an 18-octet device descriptor. Returns 0 or LIBUSB_ERROR_IO.
[[nodiscard]] int standin_parse_device(std::span<const uint8_t> raw,
                                       libusb_device_descriptor *out) noexcept;

// Decodes a configuration descriptor with its interface and endpoint
// descriptors. Returns 0 with *out to be freed by standin_free_config,
// LIBUSB_ERROR_IO for a malformed or truncated descriptor, or
// LIBUSB_ERROR_NO_MEM. Alternate settings are grouped by consecutive
// interface numbers; descriptors of other types are skipped.
[[nodiscard]] int standin_parse_config(std::span<const uint8_t> raw,
                                       libusb_config_descriptor **out) noexcept;
void standin_free_config(libusb_config_descriptor *cfg) noexcept;
