#!/usr/bin/python3
"""A pymodbus TCP server (any unit) for the free-client daemon tests.

    pymodbus_tcp_server.py PORT

16 holding registers at 0 (0x1000 + i). Prints "ready" once it listens and
serves until killed.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer


async def main(port):
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    unit = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0x1000 + i for i in range(16)]), zero_mode=True)
    server = await StartAsyncTcpServer(context=ModbusServerContext(slaves=unit, single=True),
                                       address=("127.0.0.1", port), defer_start=True)
    task = asyncio.create_task(server.serve_forever())
    serving = asyncio.ensure_future(server.serving)
    # A failed bind ends the serving task, not the wait for serving.
    await asyncio.wait([task, serving], return_when=asyncio.FIRST_COMPLETED)
    if task.done():
        task.result()
        return 1
    print("ready", flush=True)
    await task


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(main(int(sys.argv[1]))))
