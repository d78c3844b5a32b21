import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import support  # noqa: E402


@pytest.fixture
def workdir():
    d = support.tmpdir("klimora-windows-")
    yield d
    support.rmtree(d)
