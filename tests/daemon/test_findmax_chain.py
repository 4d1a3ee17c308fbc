"""Maximum-APDU discovery through two chained routerds (findmax_chain.py) with
"apdu_retries" 0: the 1476-octet probe that B refuses times out, the second
read of Max_APDU_Length_Accepted confirms the route's class at 480."""

from findmax_chain import run
from netns import lab  # noqa: F401  (fixture)


def test_lost_probe_then_read_again_confirms_480(lab, routerd, tmp_path):
    run(lab, routerd, tmp_path, retries=0)
