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


@pytest.mark.parametrize("method,path,status,text,code", [
    ("GET", "/api/connect", 404, "未知地址", "webui.unknown_address"),
    ("GET", "/nothing/here", 404, "未知地址", "webui.unknown_address"),
    ("POST", "/api/health", 404, "未知接口", "webui.unknown_route"),
    ("POST", "/api/nothing", 404, "未知接口", "webui.unknown_route"),
])
def test_unknown_paths(console, method, path, status, text, code):
    s, headers, body = support.http_request(console.port, method, path, b"{}" if method == "POST" else None)
    assert s == status
    assert headers["content-type"].startswith("application/json")
    assert body == ('{"ok": false, "error": "%s", "code": "%s"}' % (text, code)).encode("utf-8")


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
def chunked(total, piece=1 << 20):
    """A chunked body of `total` bytes of JSON-looking filler."""
    out = []
    left = total
    while left > 0:
        n = min(piece, left)
        out.append(b"%x\r\n" % n + b" " * n + b"\r\n")
        left -= n
    return b"".join(out) + b"0\r\n\r\n"


# Requests read two ways by two parties are refused; a foreign or empty
# origin is forbidden; a POST without the launch's page key is forbidden;
# bodies beyond 16 MB are refused however they are sent, and a body to an
# unknown path is never read; what was handled well stays handled. KEY
# stands for the page key's header line.
HOSTILE = [
    ("two Host headers", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEYHost: evil.com\r\nContent-Length: 2\r\n\r\n{}", 400),
    ("sandboxed page", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEYOrigin: null\r\nContent-Length: 2\r\n\r\n{}", 403),
    ("deep nesting", b"POST /api/preview HTTP/1.1\r\nHost: HOST\r\nKEYContent-Length: 200000\r\n\r\n"
     + b"[" * 100000 + b"]" * 100000, 400),
    ("lengths that disagree",
     b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEYContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400),
    ("length and chunks",
     b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEYContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"2\r\n{}\r\n0\r\n\r\n", 400),
    ("no length, no chunks: no body", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEY\r\n", 200),
    ("a length that is no number", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEYContent-Length: 2x\r\n\r\n{}", None),
    ("foreign Host", b"POST /api/state HTTP/1.1\r\nHost: evil.com\r\nKEYContent-Length: 2\r\n\r\n{}", 403),
    ("a 20 MB body", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEYContent-Length: 20971520\r\n\r\n", 413),
    ("a 20 MB body in chunks", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEYTransfer-Encoding: chunked\r\n\r\n"
     + chunked(20 << 20), 413),
    ("a small body in chunks", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEYTransfer-Encoding: chunked\r\n\r\n"
     b"2\r\n{}\r\n0\r\n\r\n", 200),
    ("a body to an unknown path", b"POST /api/nothing HTTP/1.1\r\nHost: HOST\r\nKEYContent-Length: 104857600\r\n\r\n", 404),
    ("chunks to an unknown path", b"POST /api/nothing HTTP/1.1\r\nHost: HOST\r\nKEYTransfer-Encoding: chunked\r\n\r\n"
     b"100000\r\n", 404),
    ("a body larger than its route of a few fields takes",
     b"POST /api/connect HTTP/1.1\r\nHost: HOST\r\nKEYContent-Length: 100000\r\n\r\n" + b" " * 100000, 413),
    ("an 8 MB array where an object goes", b"POST /api/preview HTTP/1.1\r\nHost: HOST\r\nKEYContent-Length: %d\r\n\r\n"
     % (8 << 20) + b"[" + b"0," * ((8 << 20) // 2 - 1) + b"]", 400),
    ("an object of more values than a request holds",
     b"POST /api/preview HTTP/1.1\r\nHost: HOST\r\nKEYContent-Length: %d\r\n\r\n" % (2 * 300000 + 12)
     + b'{"names": [' + b"0," * 299999 + b"0]}", 400),
    ("an unknown transfer coding", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nKEYTransfer-Encoding: gzip\r\n\r\n"
     b"2\r\n{}\r\n0\r\n\r\n", 400),
    ("no page key", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\n\r\n{}", 403),
    ("a wrong page key", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nX-Klimora-Key: 00\r\nContent-Length: 2\r\n\r\n{}", 403),
    ("an empty page key", b"POST /api/state HTTP/1.1\r\nHost: HOST\r\nX-Klimora-Key: \r\nContent-Length: 2\r\n\r\n{}", 403),
    ("no page key, unknown path", b"POST /api/nothing HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\n\r\n{}", 403),
    ("the page without a key", b"GET / HTTP/1.1\r\nHost: HOST\r\n\r\n", 200),
    ("health without a key", b"GET /api/health HTTP/1.1\r\nHost: HOST\r\n\r\n", 200),
]


def with_key(console, request_bytes):
    host = ("127.0.0.1:%d" % console.port).encode()
    key = ("X-Klimora-Key: %s\r\n" % console.key).encode()
    return request_bytes.replace(b"HOST", host).replace(b"KEY", key)


@pytest.mark.parametrize("request_bytes,status", [pytest.param(r, s, id=i) for i, r, s in HOSTILE])
def test_hostile_requests(console, request_bytes, status):
    got = raw_exchange(console.port, with_key(console, request_bytes))
    if status is None:
        assert got in (None, 400)
    else:
        assert got == status
    assert console.post("state") == {"connected": False, "ok": True}  # still serving


# Keys near the launch's page key: only the whole key opens the console.
NEAR_KEYS = [
    ("empty", lambda k: ""),
    ("its first character", lambda k: k[:1]),
    ("all but its last character", lambda k: k[:-1]),
    ("the key plus one character", lambda k: k + "0"),
    ("its last character changed", lambda k: k[:-1] + ("1" if k[-1] == "0" else "0")),
    ("upper case", lambda k: k.upper() if k.upper() != k else k + "A"),
]


@pytest.mark.parametrize("near", [pytest.param(f, id=i) for i, f in NEAR_KEYS])
def test_a_key_near_the_page_key_is_forbidden(console, near):
    offered = near(console.key)
    assert offered != console.key
    status, _, raw = support.http_request(console.port, "POST", "/api/state", b"{}",
                                          {support.KEY_HEADER: offered})
    assert status == 403
    assert support.refusal(json.loads(raw)) == {"ok": False, "error": "拒绝：请求没有带本次启动的界面密钥，请从启动时给出的界面地址打开本工具"}
    assert console.post("state") == {"connected": False, "ok": True}  # the whole key still opens it


@pytest.mark.parametrize("body", [None, b""], ids=["no-body", "empty"])
def test_post_without_a_body_is_the_empty_request(console, body):
    s, _, raw = support.http_request(console.port, "POST", "/api/connect", body)
    assert s == 200
    assert raw == '{"ok": false, "error": "请填写 CH 的 IP 地址", "code": "webui.need_host"}'.encode("utf-8")


@pytest.mark.parametrize("body", [b"not json", b"\xff\xfe{}", b'{"host": "\xc3("}', b"[1, 2]", b'"host"',
                                  b'{"host": "h"} x', b"[" * 1000000 + b"]" * 1000000],
                         ids=["not-json", "not-utf8", "bad-utf8-in-text", "array", "string", "trailing", "deep"])
def test_a_body_that_is_no_request_is_refused_as_such(console, body):
    s, _, raw = support.http_request(console.port, "POST", "/api/preview", body)
    assert s == 400
    assert raw == '{"ok": false, "error": "请求格式不对", "code": "webui.bad_request"}'.encode("utf-8")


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
        conn.request("POST", "/api/state", body=b"{}", headers={"Content-Type": "application/json",
                                                                 support.KEY_HEADER: console.key})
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


def test_a_request_whose_headers_crawl_is_cut_while_others_are_served(console):
    """One byte at a time, half a second apart: the console stops waiting
    for the headers long before they are complete, and answers others
    meanwhile."""
    import select
    import socket
    req = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: %s\r\n\r\n" % (console.port, b"a" * 60)
    cut = False
    with socket.create_connection(("127.0.0.1", console.port), timeout=30) as s:
        for i in range(len(req)):
            try:
                s.sendall(req[i:i + 1])
            except OSError:
                cut = True
                break
            if i == 2:
                assert console.get("/api/health")[0] == 200
            ready, _, _ = select.select([s], [], [], 0.5)
            if ready:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                assert not data.startswith(b"HTTP/1.1 200")
                if not data:
                    cut = True
                    break
    assert cut, "the whole crawl was waited for"
    assert console.get("/api/health")[0] == 200
