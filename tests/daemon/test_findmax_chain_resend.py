"""Maximum-APDU discovery through two chained routerds (findmax_chain.py) with
"apdu_retries" 3 (the default): after B refused the 1476-octet probe, A's
re-send is too long for the class B taught it, never leaves A, and the path
settles at 480."""

from findmax_chain import run
from netns import lab  # noqa: F401  (fixture)


def test_refused_resend_settles_at_480(lab, routerd, tmp_path):
    run(lab, routerd, tmp_path, retries=3)
