"""The simulated MS/TP line bridged to a pseudo-terminal at the byte level: a
station of its own on the pty (this test, speaking MS/TP octets) joins the
token ring with routerd's adapter; routerd sees it pass the token and
receives its broadcast, and every frame on the pty checks."""

from mstp_station import PtyStation, frame
from usbsim_line import Usbsim

PTY_STATION = 6


def test_a_station_on_the_pty_joins_the_ring(routerd, tmp_path):
    pty = tmp_path / "line.pty"
    sim = Usbsim(tmp_path, f"L baud=38400 max_master=7 pty={pty} station={PTY_STATION}:external",
                 ["adapter A1 engine=mstp line=L"])
    try:
        d = routerd(network={"port": [
            {"enable": True, "net_num": 2, "dl_type": "MSTP", "resource_name": "rs485", "baudrate": 38400,
             "this_station": 3, "max_master": 7}]},
            resource={"rs485": {"type": "USB", "ifname": "0:0"}}, env=sim.env())
        station = PtyStation(str(pty), PTY_STATION, next_station=3)
        station.queue(frame(6, 255, PTY_STATION, bytes.fromhex("01 00 10 08")))
        station.run(4.0)
        mib = d.request({"method": "get port mib", "port_id": 0, "clear": False})["result"]
        assert mib["exist_nodes"][0] == (1 << 3) | (1 << PTY_STATION), mib
        assert mib["rx_all"] >= 1 and mib["failed"] is False
        assert (0, PTY_STATION, 3) in station.seen and station.bad == 0
        d.stop()
    finally:
        sim.close()
