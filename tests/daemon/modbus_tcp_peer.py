"""A pymodbus TCP server inside the test process, for the Modbus master tests.

    with ModbusTcpPeer() as peer:      # unit 1 on 127.0.0.1:peer.port
        peer.set_hr(10, [5])           # the test changes registers
        peer.wait(lambda: peer.hr(10, 1) == [6])
        peer.requests[6]               # requests served per function code

The server runs on an asyncio loop of its own thread; stop() closes it (and
its connections), start() opens it again on the same port.
"""
import asyncio
import logging
import threading
import time
from collections import Counter

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer

from ports import free_port


class _CountingContext(ModbusSlaveContext):
    """Counts each request by function code as the server serves it."""

    def __init__(self, peer, **kw):
        super().__init__(**kw)
        self._peer = peer

    def getValues(self, fc_as_hex, address, count=1):  # noqa: N802 (pymodbus' name)
        if fc_as_hex in (1, 2, 3, 4):
            self._peer._count(fc_as_hex)
        return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):  # noqa: N802
        if fc_as_hex in (5, 6, 15, 16):
            self._peer._count(fc_as_hex)
        return super().setValues(fc_as_hex, address, values)


class ModbusTcpPeer:
    def __init__(self, unit=1, port=None):
        logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
        self.port = port or free_port()
        self.unit = unit
        self.requests = Counter()
        self._lock = threading.Lock()
        self.context = _CountingContext(
            self, di=ModbusSequentialDataBlock(0, [0] * 100), co=ModbusSequentialDataBlock(0, [0] * 100),
            hr=ModbusSequentialDataBlock(0, [0] * 100), ir=ModbusSequentialDataBlock(0, [0] * 100), zero_mode=True)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._server = None
        self.start()

    def _count(self, fc):
        with self._lock:
            self.requests[fc] += 1

    def count(self, fc) -> int:
        with self._lock:
            return self.requests[fc]

    def _call(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def start(self):
        async def go():
            ctx = ModbusServerContext(slaves={self.unit: self.context}, single=False)
            server = await StartAsyncTcpServer(context=ctx, address=("127.0.0.1", self.port), defer_start=True,
                                               allow_reuse_address=True)
            self._task = asyncio.get_running_loop().create_task(server.serve_forever())
            await server.serving
            return server
        self._server = self._call(go())

    def stop(self):
        if not self._server:
            return
        server, self._server = self._server, None

        async def close():
            # Each connection closed, as a server that drops its clients does.
            for handler in list(server.active_connections.values()):
                if getattr(handler, "transport", None):
                    handler.transport.close()
            await server.server_close()
            self._task.cancel()
        self._call(close())

    def close(self):
        self.stop()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # The datastore, from the test's thread (pymodbus reads it on its own).
    def hr(self, address, count):
        return self.context.store["h"].getValues(address, count)

    def set_hr(self, address, values):
        self.context.store["h"].setValues(address, values)

    def coils(self, address, count):
        return [int(b) for b in self.context.store["c"].getValues(address, count)]

    def set_coils(self, address, values):
        self.context.store["c"].setValues(address, values)

    @staticmethod
    def wait(predicate, timeout=10.0, what="condition"):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate():
                return
            time.sleep(0.02)
        raise AssertionError("timed out waiting for " + what)
