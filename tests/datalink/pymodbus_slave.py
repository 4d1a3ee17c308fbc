#!/usr/bin/python3
"""A pymodbus slave (unit 17) for the Modbus tests: serial, or a Modbus TCP
server on loopback.

    pymodbus_slave.py rtu|ascii DEVICE
    pymodbus_slave.py tcp PORT        (0: any free port)

32 coils (1 and 3 set), 32 discrete inputs (0, 2 and 5 set), 16 holding
registers (0x1000 + i) and 16 input registers (0x2000 + i), the same map as
the libmodbus slave of modbus_slave_util.h. Prints "ready" once the device is open
("ready PORT" once the server listens) and serves until killed.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer

UNIT = 17


async def main(kind, device):
    # An exception response is an answer here, not an error worth a line.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    coils = [0] * 32
    coils[1] = coils[3] = 1
    inputs = [0] * 32
    inputs[0] = inputs[2] = inputs[5] = 1
    unit = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, coils),
        di=ModbusSequentialDataBlock(0, inputs),
        hr=ModbusSequentialDataBlock(0, [0x1000 + i for i in range(16)]),
        ir=ModbusSequentialDataBlock(0, [0x2000 + i for i in range(16)]),
        zero_mode=True)
    context = ModbusServerContext(slaves={UNIT: unit}, single=False)
    if kind == "tcp":
        server = await StartAsyncTcpServer(context=context, framer=ModbusSocketFramer,
                                           address=("127.0.0.1", int(device)), defer_start=True)
        serving = asyncio.create_task(server.serve_forever())
        await server.serving
        print("ready %d" % server.server.sockets[0].getsockname()[1], flush=True)
        await serving
        return 0
    server = await StartAsyncSerialServer(
        context=context,
        framer=ModbusRtuFramer if kind == "rtu" else ModbusAsciiFramer,
        port=device, baudrate=9600, defer_start=True)
    await server.start()
    if server.transport is None:
        print("cannot open " + device, flush=True)
        return 1
    print("ready", flush=True)
    await asyncio.Event().wait()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("rtu", "ascii", "tcp"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
