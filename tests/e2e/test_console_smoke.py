"""The console's whole road against a simulated processor: connect, preview,
apply, status until the configuration is loaded."""
import os
import stat

import support


def test_whole_road(sim, console):
    r = console.connect(sim)
    assert r["ok"] and r["zones"] == 1 and r["zone_assign"] == [52001]
    p = console.post("preview", {"zones": 3, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 2}]})
    assert p["ok"] and p["problems"] == [] and p["added"] == 2
    a = console.post("apply")
    assert a["ok"] and a["rebooted"] and a["devices"] == 2 and a["schedules"] == 2
    st = support.wait_for(lambda: (lambda s: s if s.get("stage") == "ready" else None)(console.post("status")), 90)
    assert st["zones"] == 3 and st["linked"] == 3 and st["failed"] == []
    assert support.files_containing(console.app_dir, support.SIM_PASSWORD) == []

    # The backup of the files as read: the customer's configuration, for the
    # console's user alone.
    backups = os.path.join(console.app_dir, "backups")
    seen = 0
    for d, dirs, names in os.walk(backups):
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o700, d
        for n in names:
            assert stat.S_IMODE(os.stat(os.path.join(d, n)).st_mode) == 0o600, n
            seen += 1
    assert seen == 5
