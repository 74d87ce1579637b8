"""The built quorixd from outside, as a client sees it: Redfish sessions and
Basic, malformed and hostile requests (each answered with the status and
Redfish error body a client expects, the service staying up), the limits,
the refusals to start, --add-account's file, TLS with a certificate made
here, and a clean stop on SIGTERM.

Runs the binary named by $QUORIXD on free loopback ports against the
simulated system."""

import json
import os
import re
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import time

import pytest
import requests

QUORIXD = os.environ["QUORIXD"]
SOURCE = os.environ["QX_SOURCE_DIR"]
SESSIONS = "/redfish/v1/SessionService/Sessions"
PASSWORDS = {"admin": "admin password", "reader": "reader password"}


def add_account(path, user, password, role=None):
    args = [QUORIXD, "--add-account", path, user] + (["--role", role] if role else [])
    return subprocess.run(args, input=password + "\n", capture_output=True, text=True, timeout=60)


class Service:
    """One quorixd process on a port of its own choosing."""

    def __init__(self, args, env=None):
        self.dir = tempfile.mkdtemp(prefix="quorixd_http_")
        self.err_path = os.path.join(self.dir, "stderr")
        self.err = open(self.err_path, "w")
        full_env = dict(os.environ, QUORIX_SYSTEM_DIR=self.dir)
        full_env.pop("QUORIX_SIM_SCENARIO", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen([QUORIXD] + args, stdout=subprocess.DEVNULL, stderr=self.err,
                                     stdin=subprocess.DEVNULL, env=full_env)
        self.port = None
        self.scheme = "https" if "--tls-cert" in args else "http"
        deadline = time.time() + 30
        while time.time() < deadline and self.proc.poll() is None:
            m = re.search(r"listening on \S+:(\d+)", self.stderr())
            if m and ("library initialised" in self.stderr() or "refused to initialise" in self.stderr()):
                self.port = int(m.group(1))
                return
            time.sleep(0.05)
        raise AssertionError("quorixd did not start: " + self.stderr())

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def raw(self, data, read_all=True, timeout=10):
        """Sends bytes on a fresh connection; returns what came back until close."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            s.sendall(data)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    break
                if not chunk:
                    break
                out += chunk
                if not read_all:
                    break
            return out
        finally:
            s.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=60)
        self.err.close()
        return rc


def write_accounts(directory):
    path = os.path.join(directory, "accounts")
    for user, role in (("admin", "admin"), ("reader", "read")):
        r = add_account(path, user, PASSWORDS[user], role)
        assert r.returncode == 0, r.stderr
    return path


def write_config(directory, limits, **extra):
    path = os.path.join(directory, "quorixd.json")
    with open(path, "w") as f:
        json.dump(dict(extra, limits=limits), f)
    return path


@pytest.fixture(scope="module")
def svc():
    d = tempfile.mkdtemp(prefix="quorixd_accounts_")
    accounts = write_accounts(d)
    config = write_config(d, {"headerTimeoutMs": 1500, "readTimeoutMs": 1000, "bodyTimeoutMs": 1500,
                              "maxBodyBytes": 4096})
    s = Service(["--listen", "127.0.0.1:0", "--accounts", accounts, "--config", config])
    yield s
    assert s.stop() == 0, s.stderr()


def login(svc, user, password=None):
    r = requests.post(svc.url(SESSIONS), json={"UserName": user, "Password": password or PASSWORDS[user]},
                      timeout=30, verify=False)
    assert r.status_code == 201, r.text
    return r


def error_id(r):
    body = r.json()
    code = body["error"]["code"]
    assert body["error"]["message"]
    info = body["error"]["@Message.ExtendedInfo"]
    assert info and info[0]["MessageId"] == code
    assert code.startswith("Base.1.")
    return code.rsplit(".", 1)[1]


def assert_redfish_json(r):
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.headers["OData-Version"] == "4.0"


def status_line(raw):
    return raw.split(b"\r\n", 1)[0].decode()


def raw_body(raw):
    return json.loads(raw.split(b"\r\n\r\n", 1)[1].decode())


# ---- Public resources and OData ------------------------------------------------------------

def test_service_root_and_version_document_are_public(svc):
    r = requests.get(svc.url("/redfish"), timeout=10)
    assert r.status_code == 200 and r.json() == {"v1": "/redfish/v1/"}
    assert_redfish_json(r)
    for path in ("/redfish/v1/", "/redfish/v1"):
        r = requests.get(svc.url(path), timeout=10)
        assert r.status_code == 200
        assert_redfish_json(r)
        root = r.json()
        assert root["@odata.id"] == "/redfish/v1/"
        assert re.fullmatch(r"#ServiceRoot\.v1_\d+_\d+\.ServiceRoot", root["@odata.type"])
        assert root["Links"]["Sessions"]["@odata.id"] == SESSIONS
        assert root["SessionService"]["@odata.id"] == "/redfish/v1/SessionService"
        assert root["Systems"]["@odata.id"] == "/redfish/v1/Systems"
    r = requests.head(svc.url("/redfish/v1/"), timeout=10)
    assert r.status_code == 200 and r.content == b"" and int(r.headers["Content-Length"]) > 0


def test_every_other_read_needs_an_account(svc):
    for path in ("/redfish/v1/Systems", "/redfish/v1/Systems/1", "/redfish/v1/SessionService", SESSIONS,
                 "/redfish/v1/NoSuchThing", "/etc/passwd"):
        r = requests.get(svc.url(path), timeout=10)
        assert r.status_code == 401, path
        assert r.headers["WWW-Authenticate"].startswith("Basic realm=")
        assert error_id(r) == "NoValidSession"


# ---- Sessions and Basic ---------------------------------------------------------------------

def test_session_create_use_list_and_delete(svc):
    r = login(svc, "reader")
    token, location = r.headers["X-Auth-Token"], r.headers["Location"]
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", token)
    assert location.startswith(SESSIONS + "/")
    body = r.json()
    assert body["@odata.id"] == location and body["UserName"] == "reader" and body["Password"] is None
    assert token not in r.text
    h = {"X-Auth-Token": token}
    r = requests.get(svc.url("/redfish/v1/Systems/1/"), headers=h, timeout=10)
    assert r.status_code == 200, r.text
    system = r.json()
    assert system["@odata.id"] == "/redfish/v1/Systems/1"
    assert system["Storage"]["@odata.id"] == "/redfish/v1/Systems/1/Storage"
    assert re.fullmatch(r"#ComputerSystem\.v1_\d+_\d+\.ComputerSystem", system["@odata.type"])
    members = requests.get(svc.url("/redfish/v1/Systems"), headers=h, timeout=10).json()["Members"]
    assert members == [{"@odata.id": "/redfish/v1/Systems/1"}]
    r = requests.get(svc.url(location), headers=h, timeout=10)
    assert r.status_code == 200 and r.json()["UserName"] == "reader"
    assert requests.get(svc.url("/redfish/v1/SessionService"), headers=h, timeout=10).json()["SessionTimeout"] == 1800

    r = requests.delete(svc.url(location), headers=h, timeout=10)
    assert r.status_code == 204
    r = requests.get(svc.url("/redfish/v1/Systems/1"), headers=h, timeout=10)
    assert r.status_code == 401 and error_id(r) == "NoValidSession"
    assert token not in svc.stderr()
    assert "session %s opened for user reader" % location.rsplit("/", 1)[1] in svc.stderr()


def test_sessions_are_listed_for_admins_and_each_account_sees_its_own(svc):
    reader = login(svc, "reader")
    admin = login(svc, "admin")
    rh = {"X-Auth-Token": reader.headers["X-Auth-Token"]}
    ah = {"X-Auth-Token": admin.headers["X-Auth-Token"]}
    seen_by_admin = {m["@odata.id"] for m in requests.get(svc.url(SESSIONS), headers=ah, timeout=10).json()["Members"]}
    assert {reader.headers["Location"], admin.headers["Location"]} <= seen_by_admin
    seen_by_reader = requests.get(svc.url(SESSIONS), headers=rh, timeout=10).json()
    assert [m["@odata.id"] for m in seen_by_reader["Members"]] == [reader.headers["Location"]]
    assert seen_by_reader["Members@odata.count"] == 1
    # A reader can neither see nor end the admin's session; the admin can end the reader's.
    assert requests.get(svc.url(admin.headers["Location"]), headers=rh, timeout=10).status_code == 404
    assert requests.delete(svc.url(admin.headers["Location"]), headers=rh, timeout=10).status_code == 404
    assert requests.delete(svc.url(reader.headers["Location"]), headers=ah, timeout=10).status_code == 204
    assert requests.get(svc.url("/redfish/v1/Systems"), headers=rh, timeout=10).status_code == 401
    assert requests.delete(svc.url(admin.headers["Location"]), headers=ah, timeout=10).status_code == 204


def test_basic_authentication(svc):
    r = requests.get(svc.url("/redfish/v1/Systems"), auth=("admin", "admin password"), timeout=30)
    assert r.status_code == 200
    for user, password in (("admin", "wrong password"), ("nobody", "admin password"), ("bad:name", "x")):
        r = requests.get(svc.url("/redfish/v1/Systems"), auth=(user, password), timeout=30)
        assert r.status_code == 401, user
        assert error_id(r) == "ResourceAtUriUnauthorized"
        assert r.headers["WWW-Authenticate"].startswith("Basic")
    for header in ("Basic !!!notbase64", "Basic " + "YWRtaW4=", "Bearer abc", "Basic"):
        r = requests.get(svc.url("/redfish/v1/Systems"), headers={"Authorization": header}, timeout=30)
        assert r.status_code == 401, header
    assert "wrong password" not in svc.stderr() and "admin password" not in svc.stderr()
    assert "HTTP Basic sign-in refused for user admin" in svc.stderr()


def test_forged_and_ended_tokens_are_refused(svc):
    token = login(svc, "admin").headers["X-Auth-Token"]
    forged = [token[:-1] + ("A" if token[-1] != "A" else "B"), "", "x" * 4000, token + "x", "../../etc/passwd"]
    for t in forged:
        r = requests.get(svc.url("/redfish/v1/Systems"), headers={"X-Auth-Token": t}, timeout=10)
        assert r.status_code == 401, t[:20]
        assert error_id(r) == "NoValidSession"
    # A token never falls back to Basic.
    r = requests.get(svc.url("/redfish/v1/Systems"), headers={"X-Auth-Token": "forged"},
                     auth=("admin", "admin password"), timeout=10)
    assert r.status_code == 401


def test_sign_in_refusals(svc):
    cases = [
        ({"UserName": "admin", "Password": "nope"}, 401, "ResourceAtUriUnauthorized"),
        ({"UserName": "admin"}, 400, "PropertyMissing"),
        ({"UserName": "admin", "Password": 5}, 400, "PropertyValueTypeError"),
        (["admin"], 400, "UnrecognizedRequestBody"),
    ]
    for body, status, mid in cases:
        r = requests.post(svc.url(SESSIONS), json=body, timeout=30)
        assert r.status_code == status, body
        assert error_id(r) == mid
    assert "sign-in refused for user admin" in svc.stderr()


# ---- Malformed and hostile requests ---------------------------------------------------------

def test_bad_json_and_content_types(svc):
    url = svc.url(SESSIONS)
    cases = [
        (b'{"UserName": "admin", ', "application/json", 400, "MalformedJSON"),
        (b"[" * 40 + b"]" * 40, "application/json", 400, "MalformedJSON"),
        (b"\xff\xfe", "application/json", 400, "MalformedJSON"),
        (b'{"UserName": "a", "Password": "b"}', "text/plain", 415, "HeaderInvalid"),
        (b'{"UserName": "a", "Password": "b"}', "application/x-www-form-urlencoded", 415, "HeaderInvalid"),
        (b"", "application/json", 400, "MalformedJSON"),
    ]
    for data, ctype, status, mid in cases:
        r = requests.post(url, data=data, headers={"Content-Type": ctype}, timeout=10)
        assert r.status_code == status, (data[:20], ctype)
        assert error_id(r) == mid
        assert_redfish_json(r)
    r = requests.post(url, data=b"{" + b" " * 5000 + b"}", headers={"Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 413


def test_methods(svc):
    # Methods no resource takes: 405 with Allow; the service root says so to anyone.
    for method in ("PUT", "PATCH", "DELETE", "POST", "TRACE", "OPTIONS"):
        r = requests.request(method, svc.url("/redfish/v1/"), timeout=10)
        assert r.status_code == 405, method
        assert r.headers["Allow"] == "GET, HEAD"
        assert error_id(r) == "OperationNotAllowed"
    h = {"X-Auth-Token": login(svc, "reader").headers["X-Auth-Token"]}
    r = requests.patch(svc.url("/redfish/v1/Systems/1"), headers=h, json={}, timeout=10)
    assert r.status_code == 405 and r.headers["Allow"] == "GET, HEAD"
    r = requests.get(svc.url("/redfish/v1/Systems/2"), headers=h, timeout=10)
    assert r.status_code == 404 and error_id(r) == "ResourceMissingAtURI"
    r = requests.get(svc.url("/redfish/v1/Chassis"), headers=h, timeout=10)
    assert r.status_code == 404
    # Methods HTTP does not know, and request lines that are not HTTP.
    for line in (b"FOO / HTTP/1.1", b"GET /redfish/v1/", b"GET /redfish/v1/ HTTP/9.9 extra", b"\x16\x03\x01\x02\x00"):
        raw = svc.raw(line + b"\r\nHost: x\r\n\r\n")
        assert status_line(raw).startswith("HTTP/1.1 400"), line
        assert raw_body(raw)["error"]["code"].startswith("Base.1.")


def test_path_traversal_and_encoded_separators(svc):
    h = {"X-Auth-Token": login(svc, "admin").headers["X-Auth-Token"]}
    for target in (b"/redfish/v1/../../etc/passwd", b"/redfish/v1/%2e%2e/%2e%2e/etc/passwd",
                   b"/redfish/v1/..%2f..%2fetc%2fpasswd", b"/redfish/v1/Systems%2F1", b"/redfish/v1/Systems%5c1",
                   b"/redfish/v1/./Systems", b"/redfish/v1/Systems/1%00", b"/redfish/v1/%zz", b"//etc/passwd/.."):
        raw = svc.raw(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + h["X-Auth-Token"].encode() +
                      b"\r\n\r\n")
        assert status_line(raw).startswith("HTTP/1.1 400"), target
        body = raw_body(raw)
        assert body["error"]["code"].endswith(".InvalidURI"), target
        assert b"root:" not in raw
    # A double slash is no path of a resource.
    r = requests.get(svc.url("/redfish//v1/Systems"), headers=h, timeout=10)
    assert r.status_code == 404


def test_queries_and_odata_version(svc):
    h = {"X-Auth-Token": login(svc, "admin").headers["X-Auth-Token"]}
    r = requests.get(svc.url("/redfish/v1/Systems?$expand=*"), headers=h, timeout=10)
    assert r.status_code == 501 and error_id(r) == "QueryNotSupported"
    assert requests.get(svc.url("/redfish/v1/Systems?other=1"), headers=h, timeout=10).status_code == 200
    r = requests.get(svc.url("/redfish/v1/"), headers={"OData-Version": "4.01"}, timeout=10)
    assert r.status_code == 412 and error_id(r) == "HeaderInvalid"


def test_head_limits(svc):
    cases = [
        (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n", "414"),
        (b"GET / HTTP/1.1\r\nX-Big: " + b"b" * 9000 + b"\r\n\r\n", "431"),
        (b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(65)) + b"\r\n", "431"),
        (b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"v" * 600) for i in range(40)) + b"\r\n", "431"),
        (b"GET / HTTP/1.1\nHost: x\n\n", "400"),
        (b"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", "400"),
    ]
    for data, status in cases:
        raw = svc.raw(data)
        assert status_line(raw).startswith("HTTP/1.1 " + status), data[:40]
        assert raw_body(raw)["error"]["code"].startswith("Base.1.")
    # A request line without end is refused once it passes the limit, not read on.
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    s.sendall(b"GET /" + b"a" * 20000)
    assert s.recv(100).startswith(b"HTTP/1.1 414")
    s.close()
    # Just within the limits is served.
    ok = b"GET /redfish HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(63)) + b"\r\n"
    assert status_line(svc.raw(ok, read_all=False)).startswith("HTTP/1.1 200")


def test_truncated_and_slow_requests(svc):
    start = time.time()
    # A body cut short by the client's end.
    raw = svc.raw(b"POST " + SESSIONS.encode() + b" HTTP/1.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 60\r\n\r\n{\"UserName\"", timeout=10)
    assert status_line(raw).startswith("HTTP/1.1 400")
    # A body that stops coming: the body time-out (1.5 s here) ends it.
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    s.sendall(b"POST " + SESSIONS.encode() + b" HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 60\r\n\r\n{")
    data = s.recv(4096)
    assert data == b"" or data.startswith(b"HTTP/1.1 400")
    s.close()
    # A head that stops coming: 408 after the header time-out.
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    s.sendall(b"GET /redfish HTTP/1.1\r\nHost:")
    assert s.recv(4096).startswith(b"HTTP/1.1 408")
    s.close()
    # A connection that says nothing at all.
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    assert s.recv(4096).startswith(b"HTTP/1.1 408")
    s.close()
    assert time.time() - start < 30


def test_pipelined_requests_and_keep_alive(svc):
    raw = svc.raw(b"GET /redfish HTTP/1.1\r\nHost: x\r\n\r\nGET /redfish/v1/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert raw.count(b"HTTP/1.1 200 OK") == 2
    with requests.Session() as s:
        for _ in range(20):
            assert s.get(svc.url("/redfish"), timeout=10).status_code == 200


def test_service_stays_up(svc):
    # After everything above.
    assert svc.proc.poll() is None
    assert requests.get(svc.url("/redfish/v1/"), timeout=10).status_code == 200
    assert "internal error" not in svc.stderr()


# ---- Limits on connections and sessions -----------------------------------------------------

def test_connection_and_session_limits():
    d = tempfile.mkdtemp(prefix="quorixd_limits_")
    accounts = write_accounts(d)
    config = write_config(d, {"workerThreads": 2, "maxConnections": 3, "maxSessions": 2, "headerTimeoutMs": 5000})
    s = Service(["--listen", "127.0.0.1:0", "--accounts", accounts, "--config", config])
    try:
        idle = [socket.create_connection(("127.0.0.1", s.port), timeout=10) for _ in range(3)]
        time.sleep(0.3)
        raw = s.raw(b"GET /redfish HTTP/1.1\r\n\r\n")
        assert status_line(raw).startswith("HTTP/1.1 503")
        assert b"Retry-After: 1" in raw
        for c in idle:
            c.close()
        time.sleep(0.5)
        assert requests.get(s.url("/redfish"), timeout=10).status_code == 200
        login(s, "reader")
        login(s, "reader")
        r = requests.post(s.url(SESSIONS), json={"UserName": "admin", "Password": "admin password"}, timeout=30)
        assert r.status_code == 503 and error_id(r) == "SessionLimitExceeded"
        assert "connection limit reached (3 open)" in s.stderr()
    finally:
        assert s.stop() == 0


# ---- Starting and stopping ------------------------------------------------------------------

def run(args, **kw):
    return subprocess.run([QUORIXD] + args, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL, **kw)


def test_refusals_to_start():
    d = tempfile.mkdtemp(prefix="quorixd_refuse_")
    accounts = write_accounts(d)
    open_accounts = os.path.join(d, "open-accounts")
    with open(accounts) as f, open(open_accounts, "w") as g:
        g.write(f.read())
    os.chmod(open_accounts, 0o644)
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    cases = [
        (["--listen", "0.0.0.0:0", "--accounts", accounts], 2, "needs TLS"),
        (["--listen", "[::]:0", "--accounts", accounts], 2, "needs TLS"),
        (["--listen", "127.0.0.1:0"], 2, "no accounts file"),
        (["--listen", "0.0.0.0:0"], 2, "no accounts file"),
        (["--listen", "127.0.0.1:0", "--accounts", open_accounts], 2, "mode 0644"),
        (["--listen", "127.0.0.1:0", "--accounts", os.path.join(d, "missing")], 3, "does not exist"),
        (["--listen", "127.0.0.1:0", "--accounts", accounts, "--scenario", "/dev/zero"], 3, "not a regular file"),
        (["--listen", "127.0.0.1:0", "--accounts", accounts, "--tls-cert", accounts, "--tls-key", accounts], 3,
         "certificate"),
        (["--listen", "127.0.0.1:%d" % busy.getsockname()[1], "--accounts", accounts], 4, "cannot listen"),
        (["--listen", "example.org:80", "--accounts", accounts], 1, "numeric"),
        (["--frobnicate"], 1, "unknown argument"),
        (["--tls-cert", "x"], 1, "go together"),
    ]
    for args, code, why in cases:
        r = run(args)
        assert r.returncode == code, (args, r.stderr)
        assert why in r.stderr, (args, r.stderr)
    busy.close()
    r = run(["--help"])
    assert r.returncode == 0 and "--add-account FILE USER" in r.stdout and "127.0.0.1:8471" in r.stdout


def test_add_account_file():
    d = tempfile.mkdtemp(prefix="quorixd_add_")
    path = os.path.join(d, "accounts")
    r = add_account(path, "ops-1", "s3cret password", "admin")
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    text = open(path).read()
    assert "s3cret" not in text
    lines = [l for l in text.splitlines() if l and not l.startswith("#")]
    assert len(lines) == 1
    assert re.fullmatch(r"ops-1:admin:pbkdf2-sha256:600000:[A-Za-z0-9+/]{22}==:[A-Za-z0-9+/]{43}=", lines[0])
    # The same user again replaces its line; a second user adds one.
    assert add_account(path, "ops-1", "another password").returncode == 0
    assert add_account(path, "viewer", "viewer password", "read").returncode == 0
    lines = [l for l in open(path).read().splitlines() if l and not l.startswith("#")]
    assert [l.split(":")[:2] for l in lines] == [["ops-1", "read"], ["viewer", "read"]]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert sorted(os.listdir(d)) == ["accounts", "accounts.lock"]
    # Refusals leave the file as it was.
    before = open(path).read()
    for user, password, role, code in (("bad name", "long enough", None, 1), ("a:b", "long enough", None, 1),
                                       ("../x", "long enough", None, 1), ("-x", "long enough", None, 1),
                                       ("ok", "short", None, 1), ("ok", "", None, 1), ("ok", "long enough", "root", 1)):
        r = add_account(path, user, password, role)
        assert r.returncode == code, (user, r.stderr)
    assert open(path).read() == before
    r = add_account(os.path.join(d, "no", "such", "dir", "accounts"), "ok", "long enough")
    assert r.returncode == 3


def test_tls_with_a_self_signed_certificate():
    d = tempfile.mkdtemp(prefix="quorixd_tls_")
    accounts = write_accounts(d)
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    s = Service(["--listen", "127.0.0.1:0", "--accounts", accounts, "--tls-cert", cert, "--tls-key", key])
    try:
        assert "(https)" in s.stderr()
        r = requests.get(s.url("/redfish/v1/"), verify=cert, timeout=10)
        assert r.status_code == 200 and r.json()["@odata.id"] == "/redfish/v1/"
        token = requests.post(s.url(SESSIONS), json={"UserName": "admin", "Password": "admin password"}, verify=cert,
                              timeout=30).headers["X-Auth-Token"]
        assert requests.get(s.url("/redfish/v1/Systems/1"), headers={"X-Auth-Token": token}, verify=cert,
                            timeout=10).status_code == 200
        # Plain HTTP on the TLS port, and a TLS client that gives up mid-handshake, leave it serving.
        assert not s.raw(b"GET /redfish HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 200")
        raw = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        raw.sendall(b"\x16\x03\x01\x00\x05hello")
        raw.close()
        ctx = ssl.create_default_context(cafile=cert)
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            with ctx.wrap_socket(c, server_hostname="127.0.0.1") as t:
                assert t.version() in ("TLSv1.2", "TLSv1.3")
        assert requests.get(s.url("/redfish"), verify=cert, timeout=10).status_code == 200
    finally:
        assert s.stop() == 0
    # With TLS and accounts it may listen beyond loopback (checked on loopback only).
    s = Service(["--listen", "0.0.0.0:0", "--accounts", accounts, "--tls-cert", cert, "--tls-key", key])
    try:
        assert requests.get(s.url("/redfish"), verify=cert, timeout=10).status_code == 200
    finally:
        assert s.stop() == 0


def test_library_not_ready_is_503_with_retry_after():
    d = tempfile.mkdtemp(prefix="quorixd_refused_")
    accounts = write_accounts(d)
    # A port the library may not open: the initialise is refused.
    s = Service(["--listen", "127.0.0.1:0", "--accounts", accounts, "--scenario",
                 os.path.join(SOURCE, "sim", "scenarios", "example.json")])
    try:
        assert "refused to initialise" in s.stderr()
        h = {"X-Auth-Token": login(s, "reader").headers["X-Auth-Token"]}
        r = requests.get(s.url("/redfish/v1/Systems/1"), headers=h, timeout=10)
        assert r.status_code == 503 and error_id(r) == "ServiceTemporarilyUnavailable"
        assert 1 <= int(r.headers["Retry-After"]) <= 30
        assert requests.get(s.url("/redfish/v1/"), timeout=10).status_code == 200
    finally:
        assert s.stop() == 0


def test_sigterm_stops_cleanly_after_the_library_cleans_up():
    d = tempfile.mkdtemp(prefix="quorixd_stop_")
    accounts = write_accounts(d)
    for sig in (signal.SIGTERM, signal.SIGINT):
        s = Service(["--listen", "127.0.0.1:0", "--accounts", accounts, "--journal", os.path.join(d, "journal")])
        assert requests.get(s.url("/redfish/v1/Systems"), auth=("reader", "reader password"), timeout=30).status_code == 200
        s.proc.send_signal(sig)
        assert s.proc.wait(timeout=60) == 0
        err = s.stderr()
        assert err.index("stopping") < err.index("library cleaned up") < err.index("stopped")
        s.err.close()
