"""The console's whole road against a simulated processor: connect, preview,
apply, status until the configuration is loaded."""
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
