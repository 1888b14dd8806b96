"""Options of the soak (make soak passes them; the defaults are those of a full run)."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pytest_addoption(parser):
    group = parser.getgroup("soak")
    group.addoption("--soak-calls", type=int, default=1000000, help="calls to make (1,000,000)")
    group.addoption("--soak-samples", type=int, default=200, help="RSS samples over the run (200)")
    group.addoption(
        "--soak-out",
        default=os.path.join(ROOT, "build", "soak"),
        help="folder for rss.csv and rss.png (build/soak)",
    )
