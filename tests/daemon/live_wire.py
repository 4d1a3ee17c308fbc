"""tshark on live interfaces, ready only once the capture really runs."""
import subprocess

from bip_peer import Lines


class LiveWire:
    """dumpcap on the interfaces of namespace ns, piped into tshark with the
    given arguments; tshark's stdout is .stdout. tshark's own "Capturing on"
    comes before dumpcap has opened anything, so a test that waited for it
    could send before the capture ran; dumpcap reports "File:" only once the
    filter of every interface is in place."""

    def __init__(self, ns, ifaces, cfilter: str, tshark_args: list[str], timeout: float = 20.0):
        self.dumpcap = ns.popen(["dumpcap", "-q", *sum((["-i", i] for i in ifaces), []), "-f", cfilter, "-w", "-"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.tshark = ns.popen(["tshark", "-l", "-n", "-r", "-", *tshark_args], stdin=self.dumpcap.stdout,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.dumpcap.stdout.close()
        self.stdout = self.tshark.stdout
        Lines(self.dumpcap.stderr).wait("File:", timeout)

    def terminate(self):
        self.dumpcap.terminate()
        self.tshark.terminate()
