import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402


def pytest_sessionfinish(session, exitstatus):
    # Only skipped for want of what this machine cannot run: ctest shows it.
    if support.CANNOT_RUN and exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
        session.exitstatus = support.CANNOT_RUN_STATUS


@pytest.fixture
def workdir():
    d = support.tmpdir()
    yield d
    support.rmtree(d)


@pytest.fixture
def sim(workdir):
    s = support.Simulator(workdir)
    yield s
    s.stop()


@pytest.fixture
def console(workdir):
    c = support.Console(workdir)
    yield c
    c.stop()
