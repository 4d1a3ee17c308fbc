// Asynchronous access to one interface of a USB RS-485 adapter (vendor
// 0xF055, product 0xC52B): finds and claims the interface, selects the
// alternate setting of the wanted protocol, queues bulk reads and writes and
// vendor control requests, and hands every completion to its owner's
// callbacks on the loop that carries the serial's watch (the fast loop).
//
// Threads and locks
// -----------------
// - Submissions (read, write, control, enable, setpara) and cancel may come
//   from any thread; the serial's mutex guards its lists and counts. Lock
//   order: the owner's mutex (MS/TP port, framed channel) before the serial's.
// - Callbacks run only on the loop's thread, inside the serial's watch
//   handler, with the serial's mutex released; a callback may submit more.
// - A transfer lives until its completion. A cancelled transfer is freed when
//   its CANCELLED completion arrives, never at cancel time, so buffers handed
//   to read and write must stay valid until the completion has run or until
//   usb_serial_destroy has returned.
// - Transfers submitted before the latest usb_serial_cancel_async never reach
//   the owner again: their completions are freed, and a callback running
//   while the cancel happened cannot resubmit its transfer.
// - usb_serial_async_create and usb_serial_destroy: not from inside a
//   callback of the serial; destroy not while holding a lock that the
//   owner's callbacks take (it waits for a running watch handler to return).
//
// Failures: a transfer that is given up (still stalled after a bounded number
// of halt clears and retries, a transfer error, a failed resubmission) calls
// the owner's fail callback with -EPIPE or -EIO. A device that disappears
// (NO_DEVICE, an error or hang-up on its descriptor) is reported once with
// -ENODEV and an error line; from then on submissions return -ENODEV
// silently and the watch is gone, so nothing spins on the loop.
#pragma once

#include <cstdint>

#include "platform/el.h"

struct json_item_t;
struct usb_serial_t;

inline constexpr uint16_t USB_ADAPTER_VENDOR = 0xF055;
inline constexpr uint16_t USB_ADAPTER_PRODUCT = 0xC52B;
inline constexpr uint8_t USB_ADAPTER_CLASS = 255;
inline constexpr int USB_ADAPTER_PACKET = 64;

// Interface requests (type 0x41, index = interface number).
inline constexpr uint8_t USB_SERIAL_REQ_DISABLE = 1;
inline constexpr uint8_t USB_SERIAL_REQ_ENABLE = 3;
inline constexpr uint16_t USB_SERIAL_ENABLE_VALUE = 0x80;
inline constexpr uint8_t USB_SERIAL_REQ_SETPARA = 0x80;
inline constexpr uint8_t USB_SERIAL_REQ_GETPARA = 0x81;

// Owner callbacks; each returns nonzero to submit the same transfer again.
// read: the buffer given to usb_serial_async_read and the octets received.
using usb_serial_read_cb_t = int (*)(void *user, uint8_t *buf, int len) noexcept;
// write: the data given to usb_serial_async_write (none for the closing
// zero-length packet) and the octets sent.
using usb_serial_write_cb_t = int (*)(void *user, uint8_t *buf, int len) noexcept;
// control: the point just behind the 8-octet setup packet (read it with the
// usb_serial_async_is_* helpers) and the data octets transferred.
using usb_serial_control_cb_t = int (*)(void *user, uint8_t *data, int len) noexcept;
// fail: -ENODEV (device gone, once), -EPIPE (endpoint still stalled), -EIO.
using usb_serial_fail_cb_t = void (*)(void *user, int err) noexcept;

// Opens interface `iface` of adapter number `index` (position among the
// attached adapters in the library's list order), checks its alternate
// settings (class 255 and `subclass`) for the one of `protocol`, claims it,
// selects that setting and watches its descriptor on `loop`. Any callback may
// be none (the transfer is then freed). Returns the serial, or none with an
// error line.
[[nodiscard]] usb_serial_t *usb_serial_async_create(uint8_t index, uint8_t iface, uint8_t subclass,
                                                    uint8_t protocol, el_t *loop,
                                                    usb_serial_read_cb_t read_cb,
                                                    usb_serial_write_cb_t write_cb,
                                                    usb_serial_control_cb_t control_cb, void *user,
                                                    usb_serial_fail_cb_t fail_cb = nullptr) noexcept;

// Queues one bulk IN transfer into buf (none allowed with size 0).
// 0, -EINVAL, -ENOMEM, -ENODEV (device gone) or -1 (submission failed).
[[nodiscard]] int usb_serial_async_read(usb_serial_t *serial, uint8_t *buf, int size) noexcept;
// Queues one bulk OUT transfer of data (not copied). With terminate, a length
// that is a nonzero multiple of 64 is followed by a zero-length transfer, and
// a zero length sends one zero-length packet. Results as for read.
[[nodiscard]] int usb_serial_async_write(usb_serial_t *serial, const uint8_t *data, int len,
                                         bool terminate) noexcept;
// Vendor interface request with bRequest >= 0x80 (below is reserved to
// enable and disable: -EINVAL); the data are copied. Results as for read.
[[nodiscard]] int usb_serial_async_control_write(usb_serial_t *serial, uint8_t request,
                                                 uint16_t value, const void *data,
                                                 uint16_t len) noexcept;
// Request 3 (on) or 1 (off), value 0x80, no data.
[[nodiscard]] int usb_serial_async_enable(usb_serial_t *serial, bool on) noexcept;
// Request 0x80, value = parameter id, data = the block.
[[nodiscard]] int usb_serial_async_setpara(usb_serial_t *serial, uint16_t id, const void *block,
                                           uint16_t len) noexcept;

// Readers of the setup packet in front of a control callback's data pointer.
// bRequest of the completed request, its wValue in *value (may be none).
[[nodiscard]] int usb_serial_async_control_request_value(const uint8_t *data,
                                                         uint16_t *value) noexcept;
// 1 when it was enable or disable (request 3 or 1, value 0x80), *on = enable.
[[nodiscard]] int usb_serial_async_is_enable(const uint8_t *data, int *on) noexcept;
// The parameter id when it was set (0x80) or get (0x81) parameter, with
// *is_get; else -EINVAL.
[[nodiscard]] int usb_serial_async_is_getsetpara(const uint8_t *data, int *is_get) noexcept;

// Bulk OUT transfers in flight; -EINVAL for none.
[[nodiscard]] int usb_serial_async_pending_write(usb_serial_t *serial) noexcept;
// All transfers in flight (IN, OUT and control); -EINVAL for none.
[[nodiscard]] int usb_serial_async_in_flight(usb_serial_t *serial) noexcept;
// Asks the library to cancel every transfer in flight; their completions
// free them later on the loop. Transfers submitted afterwards are not touched.
void usb_serial_cancel_async(usb_serial_t *serial) noexcept;
// Disables the interface (synchronously, 2000 ms), stops the watch, cancels
// every transfer and waits (bounded) for their completions, then releases the
// interface, closes the device and frees the serial. Owner callbacks are not
// called any more once it has begun.
void usb_serial_destroy(usb_serial_t *serial) noexcept;

// True when an adapter is attached again at the position of the serial's
// (another device than the one it opened, which is gone). Quiet: meant to be
// asked again and again while waiting for a lost adapter's return.
[[nodiscard]] bool usb_serial_adapter_back(usb_serial_t *serial) noexcept;

// The adapter index and interface number of a "USB" resource of the tree.
// False when it is missing (silently) or is not a USB resource, has no
// ifname or an invalid one (with an error line).
[[nodiscard]] bool usb_resource_search(const json_item_t *tree, const char *name, uint8_t *index,
                                       uint8_t *iface) noexcept;
// "index:interface": two decimal numbers below 256, digits only, one colon,
// nothing after.
[[nodiscard]] bool usb_parse_ifname(const char *text, uint8_t *index, uint8_t *iface) noexcept;
