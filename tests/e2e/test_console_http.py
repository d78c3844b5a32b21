"""The console's HTTP surface: the page, health, unknown paths and methods,
the reply envelope, headers, keep-alive, the page read anew on every
request, and the refusal of requests that do not come from its own page."""
import http.client
import json
import os
import shutil

import pytest

import support


def test_page_and_health(console):
    for path in ("/", "/index.html?x=1", "/index.html"):
        status, headers, body = console.get(path)
        assert status == 200, path
        assert headers["Content-Type"] == "text/html; charset=utf-8"
        assert b"<html" in body.lower() and int(headers["Content-Length"]) == len(body)
    status, headers, body = console.get("/api/health?probe=1")
    assert status == 200
    assert headers["Content-Type"].startswith("application/json")
    assert body == '{"ok": true, "app": "Klimora", "version": "1.17"}'.encode()


@pytest.mark.parametrize("method,path,status,text", [
    ("GET", "/api/connect", 404, "未知地址"),
    ("GET", "/nothing/here", 404, "未知地址"),
    ("POST", "/api/health", 404, "未知接口"),
    ("POST", "/api/nothing", 404, "未知接口"),
])
def test_unknown_paths(console, method, path, status, text):
    s, headers, body = support.http_request(console.port, method, path, b"{}" if method == "POST" else None)
    assert s == status
    assert headers["content-type"].startswith("application/json")
    assert body == ('{"ok": false, "error": "%s"}' % text).encode("utf-8")


@pytest.mark.parametrize("method", ["PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE"])
def test_other_methods_are_not_supported(console, method):
    s, _, _ = support.http_request(console.port, method, "/api/connect", b"{}")
    assert s == 501


def raw_exchange(port, request):
    """One request as raw bytes; the status line's code (None when the
    server closed without answering)."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        got = b""
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                return None
            got += chunk
    return int(got.split(b" ", 2)[1])


# Requests read two ways by two parties are refused; a foreign or empty
# origin is forbidden; what was handled well stays handled.
HOSTILE = [
    ("two Host headers", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nHost: evil.com\r\nContent-Length: 2\r\n\r\n{}", 400),
    ("sandboxed page", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nOrigin: null\r\nContent-Length: 2\r\n\r\n{}", 403),
    ("deep nesting", b"POST /api/connect HTTP/1.1\r\nHost: HOST\r\nContent-Length: 200000\r\n\r\n"
     + b"[" * 100000 + b"]" * 100000, 200),
    ("lengths that disagree",
     b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400),
    ("length and chunks",
     b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"2\r\n{}\r\n0\r\n\r\n", 400),
    ("no length, no chunks: no body", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\n\r\n", 200),
    ("a length that is no number", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2x\r\n\r\n{}", None),
    ("foreign Host", b"POST /api/state HTTP/1.1\r\nHost: evil.com\r\nContent-Length: 2\r\n\r\n{}", 403),
    ("a 20 MB body", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nContent-Length: 20971520\r\n\r\n", 413),
]


@pytest.mark.parametrize("request_bytes,status", [pytest.param(r, s, id=i) for i, r, s in HOSTILE])
def test_hostile_requests(console, request_bytes, status):
    host = ("127.0.0.1:%d" % console.port).encode()
    got = raw_exchange(console.port, request_bytes.replace(b"HOST", host))
    if status is None:
        assert got in (None, 400)
    else:
        assert got == status
    assert console.post("state") == {"connected": False, "ok": True}  # still serving


@pytest.mark.parametrize("body", [None, b"", b"not json", b"\xff\xfe{}", b"[1, 2]", b'"host"'],
                         ids=["no-body", "empty", "not-json", "not-utf8", "array", "string"])
def test_post_without_a_usable_body_is_the_empty_request(console, body):
    s, _, raw = support.http_request(console.port, "POST", "/api/connect", body)
    assert s == 200
    assert raw == '{"ok": false, "error": "请填写 CH 的 IP 地址"}'.encode("utf-8")


def test_headers_on_every_answer(console):
    answers = [console.get("/"), console.get("/api/health"), console.get("/api/nope"),
               support.post_raw(console, "state"), support.post_raw(console, "nope")]
    for status, headers, body in answers:
        h = {k.lower(): v for k, v in headers.items()}
        assert h["server"].startswith("Klimora/1.17"), h
        assert h["cache-control"] == "no-store"
        assert h["date"].endswith("GMT")
        assert int(h["content-length"]) == len(body)


def test_keep_alive(console):
    conn = http.client.HTTPConnection("127.0.0.1", console.port, timeout=30)
    try:
        conn.request("GET", "/api/health")
        r1 = conn.getresponse()
        assert r1.status == 200 and r1.read()
        assert (r1.getheader("Connection") or "").lower() != "close"
        sock = conn.sock
        assert sock is not None
        conn.request("POST", "/api/state", body=b"{}", headers={"Content-Type": "application/json"})
        r2 = conn.getresponse()
        assert r2.status == 200
        assert json.loads(r2.read()) == {"connected": False, "ok": True}
        assert conn.sock is sock  # the same connection carried both
    finally:
        conn.close()


def test_page_missing_then_back_without_restart(workdir):
    res = os.path.join(workdir, "res")
    for sub in ("webui", "templates"):
        shutil.copytree(os.path.join(support.BIN_DIR, sub), os.path.join(res, sub))
    c = support.Console(workdir, args=["--resource-dir", res])
    try:
        page = os.path.join(res, "webui", "index.html")
        original = open(page, "rb").read()
        assert c.get("/") == (200, c.get("/")[1], original)

        os.rename(page, page + ".away")
        for path in ("/", "/index.html"):
            status, headers, body = c.get(path)
            assert status == 500
            assert headers["Content-Type"] == "text/plain; charset=utf-8"
            assert body.decode("utf-8") == "界面文件缺失：webui/index.html"
        assert c.get("/api/health")[0] == 200  # the rest keeps working

        with open(page, "wb") as f:  # a new page, read anew
            f.write(original.replace(b"</body>", b"<!-- replaced --></body>"))
        status, _, body = c.get("/")
        assert status == 200 and b"<!-- replaced -->" in body
    finally:
        c.stop()


# -- requests that do not come from the console's own page


def test_foreign_origin_is_refused_and_does_nothing(sim, console):
    evil = {"Origin": "http://evil.example"}
    s, _, body = support.post_raw(console, "connect", {"host": sim.host, "user": support.SIM_USER,
                                                      "password": support.SIM_PASSWORD}, evil)
    assert s == 403 and json.loads(body)["ok"] is False
    assert console.post("state") == {"connected": False, "ok": True}
    assert "login" not in sim.events()

    assert console.connect(sim)["ok"]
    assert console.post("preview", {"zones": 2, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 1}]})["ok"]
    before = support.snapshot_files(sim.path("user"))
    for op in ("apply", "disconnect", "preview", "state"):
        s, _, body = support.post_raw(console, op, {"zones": 5}, evil)
        assert s == 403, op
        assert json.loads(body)["ok"] is False
    assert support.snapshot_files(sim.path("user")) == before
    st = console.post("state")
    assert st["connected"] and st["rebooting"] is False and st["preview"]["summary"]["zones"] == 2
    assert "reboot" not in sim.events()


@pytest.mark.parametrize("origin", [None, "http://127.0.0.1:{port}", "http://localhost:{port}"])
@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}"])
def test_own_page_keeps_working(console, origin, host):
    h = {"Host": host.format(port=console.port)}
    if origin:
        h["Origin"] = origin.format(port=console.port)
    s, _, body = support.http_request(console.port, "POST", "/api/state", b"{}", h)
    assert s == 200 and json.loads(body) == {"connected": False, "ok": True}
    s, _, body = support.http_request(console.port, "GET", "/", None, h)
    assert s == 200 and b"<html" in body.lower()


def test_foreign_host_is_refused(sim, console):
    """A page of another site that got its name pointed at 127.0.0.1 (DNS
    rebinding) reaches the port with its own Host."""
    assert console.connect(sim)["ok"]
    hosts = ["evil.example:{port}", "evil.example", "127.0.0.1", "127.0.0.1:{other}",
             "localhost.evil.example:{port}", ""]
    requests = [("GET", "/"), ("GET", "/api/health"), ("POST", "/api/state"), ("POST", "/api/disconnect")]
    for host in hosts:
        h = {"Host": host.format(port=console.port, other=console.port + 1)}
        for method, path in requests:
            s, _, body = support.http_request(console.port, method, path, b"{}" if method == "POST" else None, h)
            assert s == 403, (host, path)
            assert support.SIM_PASSWORD.encode() not in body and b"<html" not in body.lower()
    assert console.post("state")["connected"] is True  # the refused disconnects did nothing
