"""The adapter simulator with MS/TP lines, for daemon tests: started with its
--line and --device options, it gives routerd the environment that points
the libusb stand-in at it."""

import subprocess
from pathlib import Path

from routerd_harness import read_line, routerd_path

BIN = routerd_path().parent
LIB = BIN.parent / "lib" / "usbsim"


class Usbsim:
    """usbsim with its MS/TP lines (one, or a list) and adapters, for the daemon's environment."""

    def __init__(self, tmp: Path, line: str | list[str], devices: list[str]):
        self.sock = tmp / "usbsim.sock"
        self.log = tmp / "usbsim.log"
        args = [str(BIN / "usbsim"), "--socket", str(self.sock), "--log", str(self.log)]
        for one in [line] if isinstance(line, str) else line:
            args += ["--line", one]
        for d in devices:
            args += ["--device", d]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert read_line(self.proc.stdout, "usbsim starting").strip() == "ready"

    def env(self) -> dict:
        return {"LD_LIBRARY_PATH": str(LIB), "USBSIM_SOCKET": str(self.sock)}

    def command(self, line: str) -> str:
        """One command (unplug SERIAL, plug SERIAL, ...); the reply line, "ok" or "error: ..."."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return read_line(self.proc.stdout, f"usbsim answering {line!r}").strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
