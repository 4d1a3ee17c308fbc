#!/usr/bin/python3
"""A small Modbus TCP server for the example gateway configuration.

    examples/modbus_demo_server.py [PORT]      (default 1502, on 127.0.0.1)

Unit 1 serves:
  holding 0     room temperature in tenths of a degree (s16), drifting
  holding 1-2   supply pressure in bar (float, most significant register first)
  holding 10    a set point in tenths of a degree (written from BACnet)
  holding 11    bit 0 pump on, bits 4-7 fan stage 0..3
  coil 0        alarm relay (written from BACnet)
  discrete 0    door contact, toggling every 10 s
Prints "ready PORT" once it listens; serves until stopped.
"""
import asyncio
import logging
import math
import struct
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer


def float_regs(value):
    hi, lo = struct.unpack(">HH", struct.pack(">f", value))
    return [hi, lo]


async def drift(unit):
    t = 0
    while True:
        temp = int(215 + 15 * math.sin(t / 30))
        unit.setValues(3, 0, [temp & 0xFFFF] + float_regs(2.0 + 0.25 * math.cos(t / 20)))
        unit.setValues(2, 0, [(t // 10) % 2])
        t += 1
        await asyncio.sleep(1)


async def main(port):
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    unit = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [0] * 16),
        co=ModbusSequentialDataBlock(0, [0] * 16),
        hr=ModbusSequentialDataBlock(0, [215] + float_regs(2.0) + [0] * 7 + [200, 0x0011] + [0] * 4),
        ir=ModbusSequentialDataBlock(0, [0] * 16),
        zero_mode=True)
    context = ModbusServerContext(slaves={1: unit}, single=False)
    asyncio.get_running_loop().create_task(drift(unit))
    server = await StartAsyncTcpServer(context=context, address=("127.0.0.1", port), defer_start=True)
    task = asyncio.get_running_loop().create_task(server.serve_forever())
    serving = asyncio.ensure_future(server.serving)
    # A failed bind (the port in use) ends the serving task, not the wait for serving.
    await asyncio.wait([task, serving], return_when=asyncio.FIRST_COMPLETED)
    if task.done():
        task.result()
        return 1
    print("ready %d" % port, flush=True)
    await task


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 1502
    try:
        sys.exit(asyncio.run(main(port)))
    except KeyboardInterrupt:
        pass
