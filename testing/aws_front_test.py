"""Tests of aws_front.py: requests signed by botocore itself pass the front and reach a stub
upstream without their signing headers; requests signed wrong, with credentials the front does
not take, or changed after signing are refused with the service's own words; the stand-ins hand
out credentials the front then takes.

    python3 aws_front_test.py
"""

import datetime
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlencode, urlsplit, unquote, urlunsplit

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "aws_front.py")
STATIC_KEY, STATIC_SECRET = "AKIAFRONTTEST0000001", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLE:KEY"
CONTAINER_TOKEN = "container-secret-token"
WEB_TOKEN = "eyJhbGciOiJSUzI1NiJ9.web.identity"
BIG = bytes(range(256)) * (3 * 4096)  # 3 MiB


class Upstream(BaseHTTPRequestHandler):
    """The node stand-in: answers what it received, and a chunked and a big answer."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    seen = []

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        Upstream.seen.append((self.command, self.path, list(self.headers.items()), body))
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b'{"hits":', b'[1,2,3]', b"}"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        if self.path == "/big":
            data = BIG
        else:
            data = json.dumps({"method": self.command, "path": self.path,
                               "body_sha": hashlib.sha256(body).hexdigest()}).encode()
        self.send_response(201 if self.command == "PUT" else 200)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("X-Elastic-Product", "Elasticsearch")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def start_front(upstream_port, *extra):
    tmp = tempfile.mkdtemp(prefix="aws-front-test-")
    ports_file = os.path.join(tmp, "ports.json")
    token_file = os.path.join(tmp, "web-identity-token")
    with open(token_file, "w") as f:
        f.write(WEB_TOKEN + "\n")
    proc = subprocess.Popen([sys.executable, SCRIPT, "--upstream",
                             "http://127.0.0.1:%d" % upstream_port, "--ports-file", ports_file,
                             "--static", STATIC_KEY + ":" + STATIC_SECRET,
                             "--container-token", CONTAINER_TOKEN,
                             "--web-identity-token", token_file, *extra])
    deadline = time.time() + 20
    while not os.path.exists(ports_file):
        if proc.poll() is not None or time.time() > deadline:
            proc.kill()
            raise RuntimeError("the front did not start")
        time.sleep(0.02)
    with open(ports_file) as f:
        return proc, json.load(f)


def signed(method, url, body=b"", headers=(), key=STATIC_KEY, secret=STATIC_SECRET, token=None,
           region="eu-west-1", service="es", when=None, content_sha=True):
    """The headers botocore's SigV4Auth gives the request (signed at `when`, else now); the query
    goes to botocore as parameters, percent-decoded, as its own clients hand it one."""
    parts = urlsplit(url)
    params = []
    for pair in parts.query.split("&") if parts.query else []:
        k, _, v = pair.partition("=")
        params.append((unquote(k), unquote(v)))
    request = AWSRequest(method=method, url=urlunsplit((parts.scheme, parts.netloc, parts.path,
                                                         "", "")), data=body, params=params)
    for name, value in headers:
        request.headers[name] = value
    if content_sha:
        request.headers["X-Amz-Content-SHA256"] = hashlib.sha256(body).hexdigest()
    auth = SigV4Auth(Credentials(key, secret, token), service, region)
    when = when or datetime.datetime.now(datetime.timezone.utc)
    request.context["timestamp"] = when.strftime("%Y%m%dT%H%M%SZ")
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    auth._inject_signature_to_request(
        request, auth.signature(auth.string_to_sign(request, canonical), request))
    return dict(request.headers.items())


class Connection:
    """One kept connection to a port."""

    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def send(self, method, path, body=b"", headers=None):
        self.conn.request(method, path, body=body if body or method in ("POST", "PUT") else None,
                          headers=headers or {})
        r = self.conn.getresponse()
        return r.status, r.read(), r

    def close(self):
        self.conn.close()


class FrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        cls.upstream.daemon_threads = True
        threading.Thread(target=cls.upstream.serve_forever, daemon=True).start()
        cls.proc, cls.ports = start_front(cls.upstream.server_address[1],
                                          "--deny", "DELETE:^/protected",
                                          "--absent", "GET:^/_nodes/stats", "--lifetime", "60")
        cls.base = "http://127.0.0.1:%d" % cls.ports["front"]

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.upstream.shutdown()
        cls.upstream.server_close()

    def setUp(self):
        self.front = Connection(self.ports["front"])
        self.control = Connection(self.ports["control"])
        self.assertEqual(self.control.send("POST", "/__front/reset")[0], 200)
        Upstream.seen.clear()

    def tearDown(self):
        self.front.close()
        self.control.close()

    def stats(self):
        status, body, _ = self.control.send("GET", "/__front/stats")
        self.assertEqual(status, 200)
        return json.loads(body)

    def call(self, method, path, body=b"", headers=(), send_headers=None, **sign):
        h = signed(method, self.base + path, body, headers, **sign)
        if send_headers:
            h.update(send_headers)
        return self.front.send(method, path, body, h)

    def refused(self, status, body, reason, message_start):
        self.assertEqual(status, 403, body)
        message = json.loads(body)["message"]
        self.assertTrue(message.startswith(message_start), message)
        self.assertEqual(self.stats()["refused_by_reason"].get(reason), 1, self.stats())
        self.assertEqual(Upstream.seen, [])
        return message

    # ---- what passes ----

    def test_signed_requests_pass_without_their_signing_headers(self):
        body = b'{"query":{"match_all":{}}}'
        status, answer, r = self.call("POST", "/idx/_search?scroll=1m&q=a%2Cb%20c+d&flag",
                                      body, [("Content-Type", "application/json")])
        self.assertEqual(status, 200, answer)
        self.assertEqual(r.getheader("Content-Type"), "application/json; charset=UTF-8")
        self.assertEqual(r.getheader("X-Elastic-Product"), "Elasticsearch")
        got = json.loads(answer)
        self.assertEqual(got["path"], "/idx/_search?scroll=1m&q=a%2Cb%20c+d&flag")
        self.assertEqual(got["body_sha"], hashlib.sha256(body).hexdigest())
        method, path, headers, received = Upstream.seen[0]
        names = {n.lower() for n, _ in headers}
        self.assertNotIn("authorization", names)
        self.assertFalse([n for n in names if n.startswith("x-amz-")], names)
        self.assertIn("content-type", names)
        self.assertEqual(received, body)
        s = self.stats()
        self.assertEqual((s["checked"], s["passed"], s["forwarded"], s["refused"]), (1, 1, 1, 0))
        self.assertEqual(s["keys_passing"], [STATIC_KEY])

    def test_paths_encoded_on_the_wire_are_signed_as_received(self):
        # A '%' of the wire form is encoded again in the signature ("%252F"), as the services
        # other than S3 compute it.
        status, answer, _ = self.call("GET", "/my%2Findex/_doc/a%20b%3Fc")
        self.assertEqual(status, 200, answer)
        self.assertEqual(json.loads(answer)["path"], "/my%2Findex/_doc/a%20b%3Fc")

    def test_one_connection_carries_many_requests_and_streamed_answers(self):
        for _ in range(3):
            status, answer, r = self.call("GET", "/chunked")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(answer), {"hits": [1, 2, 3]})
            self.assertEqual(r.getheader("Content-Length"), str(len(answer)))
            status, answer, r = self.call("GET", "/big")
            self.assertEqual(status, 200)
            self.assertEqual(answer, BIG)
        status, answer, r = self.call("HEAD", "/idx")
        self.assertEqual(status, 200)
        self.assertEqual(answer, b"")
        self.assertEqual(self.stats()["passed"], 7)

    def test_a_chunked_request_body_is_read_whole(self):
        body = b'{"index":{}}\n{"a":1}\n'
        h = signed("POST", self.base + "/_bulk", body, [("Content-Type", "application/x-ndjson")])
        conn = self.front.conn
        conn.putrequest("POST", "/_bulk", skip_accept_encoding=True)
        for name, value in h.items():
            conn.putheader(name, value)
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        for piece in (body[:5], body[5:]):
            conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.send(b"0\r\n\r\n")
        r = conn.getresponse()
        self.assertEqual(r.status, 200)
        self.assertEqual(json.loads(r.read())["body_sha"], hashlib.sha256(body).hexdigest())

    def test_a_client_that_waits_for_100_continue_gets_it(self):
        body = b'{"a":1}'
        h = signed("POST", self.base + "/idx/_doc", body, [("Content-Type", "application/json")])
        head = "POST /idx/_doc HTTP/1.1\r\n" + "".join(
            "%s: %s\r\n" % kv for kv in h.items()) + (
            "Host: 127.0.0.1:%d\r\nContent-Length: %d\r\nExpect: 100-continue\r\n\r\n"
            % (self.ports["front"], len(body)))
        with socket.create_connection(("127.0.0.1", self.ports["front"]), timeout=10) as s:
            s.sendall(head.encode())
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"HTTP/1.1 100 Continue\r\n")
            self.assertEqual(f.readline(), b"\r\n")
            s.sendall(body)
            self.assertEqual(f.readline(), b"HTTP/1.1 200 OK\r\n")
            f.close()
        method, path, headers, received = Upstream.seen[0]
        self.assertEqual(received, body)
        self.assertNotIn("expect", {n.lower() for n, _ in headers})

    # ---- what is refused ----

    def test_a_wrong_secret_is_a_signature_mismatch_showing_the_canonical_request(self):
        status, body, _ = self.call("GET", "/idx/_search?q=x", secret="not-the-secret")
        message = self.refused(status, body, "signature mismatch",
                               "The request signature we calculated does not match the signature "
                               "you provided. Check your AWS Secret Access Key and signing "
                               "method.")
        self.assertIn("\n\nThe Canonical String for this request should have been\n'GET\n"
                      "/idx/_search\nq=x\nhost:127.0.0.1:%d\n" % self.ports["front"], message)
        self.assertIn("\n\nThe String-to-Sign should have been\n'AWS4-HMAC-SHA256\n", message)
        self.assertIn("/eu-west-1/es/aws4_request\n", message)
        self.assertEqual(self.stats()["refused_lines"],
                         [{"line": "GET /idx/_search?q=x HTTP/1.1",
                           "reason": "signature mismatch"}])

    def test_a_body_changed_after_signing_is_refused(self):
        h = signed("POST", self.base + "/idx/_doc", b'{"a":1}',
                   [("Content-Type", "application/json")])
        status, body, _ = self.front.send("POST", "/idx/_doc", b'{"a":2}', h)
        message = self.refused(status, body, "body hash",
                               "The request signature we calculated does not match")
        # What the front computed holds the hash of the body it received.
        self.assertTrue(message.split("'")[1].endswith(hashlib.sha256(b'{"a":2}').hexdigest()))

    def test_a_signed_header_changed_after_signing_is_refused(self):
        status, body, _ = self.call("POST", "/idx/_doc", b"{}",
                                    [("Content-Type", "application/json")],
                                    send_headers={"Content-Type": "text/plain"})
        self.refused(status, body, "signature mismatch", "The request signature we calculated")

    def test_a_header_a_proxy_may_change_must_not_be_signed(self):
        status, body, _ = self.call("GET", "/idx", headers=[("Accept-Encoding", "gzip")])
        self.refused(status, body, "unsafe signed header", "The request signature we calculated")

    def test_the_body_hash_header_must_be_signed(self):
        status, body, _ = self.call("GET", "/idx", content_sha=False)
        self.refused(status, body, "signed headers",
                     "'x-amz-content-sha256' must be a 'SignedHeader'")

    def test_an_unknown_key_or_a_wrong_token_is_invalid(self):
        status, body, _ = self.call("GET", "/", key="AKIAUNKNOWN000000000")
        self.refused(status, body, "unknown key",
                     "The security token included in the request is invalid.")
        # A long-term key sent with a session token.
        status, body, _ = self.call("GET", "/", token="some-token")
        self.assertEqual(status, 403)
        self.assertEqual(self.stats()["refused_by_reason"]["wrong token"], 1)

    def test_expired_credentials_are_refused_and_live_ones_pass(self):
        past = "2020-01-01T00:00:00Z"
        future = (datetime.datetime.now(datetime.timezone.utc) +
                  datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        for key, exp in (("ASIAEXPIRED000000000", past), ("ASIALIVE000000000000", future)):
            status, _, _ = self.control.send("POST", "/__front/credentials", json.dumps({
                "AccessKeyId": key, "SecretAccessKey": "s3cr3t", "Token": "tok-" + key,
                "Expiration": exp}).encode())
            self.assertEqual(status, 200)
        status, body, _ = self.call("GET", "/", key="ASIALIVE000000000000", secret="s3cr3t",
                                    token="tok-ASIALIVE000000000000")
        self.assertEqual(status, 200, body)
        status, body, _ = self.call("GET", "/", key="ASIALIVE000000000000", secret="s3cr3t",
                                    token="tok-other")
        self.assertEqual(json.loads(body)["message"],
                         "The security token included in the request is invalid.")
        status, body, _ = self.call("GET", "/", key="ASIAEXPIRED000000000", secret="s3cr3t",
                                    token="tok-ASIAEXPIRED000000000")
        self.assertEqual(status, 403)
        self.assertEqual(json.loads(body)["message"],
                         "The security token included in the request is expired")
        s = self.stats()
        self.assertEqual(s["refused_by_reason"],
                         {"wrong token": 1, "expired token": 1})
        self.assertEqual(s["keys_passing"], ["ASIALIVE000000000000"])

    def test_a_clock_off_by_more_than_5_minutes_is_refused(self):
        when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=10)
        status, body, _ = self.call("GET", "/", when=when)
        message = self.refused(status, body, "clock skew",
                               "Signature expired: " + when.strftime("%Y%m%dT%H%M%SZ") +
                               " is now earlier than ")
        self.assertTrue(message.endswith(" - 5 min.)"), message)
        when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=10)
        status, body, _ = self.call("GET", "/", when=when)
        self.assertTrue(json.loads(body)["message"].startswith("Signature not yet current: "))

    def test_another_region_or_service_is_a_wrong_scope(self):
        status, body, _ = self.call("GET", "/", region="us-east-1")
        self.refused(status, body, "wrong scope", "Credential should be scoped to a valid region. ")
        status, body, _ = self.call("GET", "/", service="aoss")
        self.assertEqual(json.loads(body)["message"],
                         "Credential should be scoped to correct service: 'es'. ")

    def test_an_unsigned_request_is_refused(self):
        status, body, _ = self.front.send("GET", "/")
        self.refused(status, body, "missing authorization", "Missing Authentication Token")

    def test_denied_and_absent_apis(self):
        status, body, _ = self.call("DELETE", "/protected-index")
        self.assertEqual(status, 403)
        self.assertEqual(json.loads(body)["message"],
                         "User: arn:aws:sts::123456789012:assumed-role/threadlink/x is not "
                         "authorized to perform: es:ESHttpDelete because no identity-based "
                         "policy allows the es:ESHttpDelete action")
        status, body, _ = self.call("GET", "/_nodes/stats/indices")
        self.assertEqual(status, 404)
        self.assertEqual(json.loads(body)["status"], 404)
        status, _, _ = self.call("GET", "/protected-index")  # DELETE only
        self.assertEqual(status, 200)
        s = self.stats()
        self.assertEqual((s["passed"], s["denied"], s["absent"], s["forwarded"]), (3, 1, 1, 1))

    # ---- the stand-ins ----

    def sign_with(self, creds):
        status, body, _ = self.call("GET", "/", key=creds[0], secret=creds[1], token=creds[2])
        self.assertEqual(status, 200, body)

    def test_the_container_endpoint(self):
        c = Connection(self.ports["container"])
        self.assertEqual(c.send("GET", "/creds")[0], 401)
        self.assertEqual(c.send("GET", "/creds", headers={"Authorization": "wrong"})[0], 401)
        status, body, _ = c.send("GET", "/creds", headers={"Authorization": CONTAINER_TOKEN})
        self.assertEqual(status, 200)
        doc = json.loads(body)
        self.assertTrue(doc["AccessKeyId"].startswith("ASIA"))
        expires = datetime.datetime.fromisoformat(doc["Expiration"].replace("Z", "+00:00"))
        left = expires.timestamp() - time.time()
        self.assertTrue(55 <= left <= 61, left)
        self.sign_with((doc["AccessKeyId"], doc["SecretAccessKey"], doc["Token"]))
        c.close()
        s = self.stats()
        self.assertEqual(s["handed_out"]["container"], 1)
        self.assertEqual(s["stand_in_refused"]["container"], 2)

    def test_the_instance_metadata_service(self):
        m = Connection(self.ports["imds"])
        base = "/latest/meta-data/iam/security-credentials/"
        self.assertEqual(m.send("GET", base)[0], 401)
        self.assertEqual(m.send("PUT", "/latest/api/token")[0], 400)
        status, session, _ = m.send("PUT", "/latest/api/token",
                                    headers={"X-aws-ec2-metadata-token-ttl-seconds": "21600"})
        self.assertEqual(status, 200)
        auth = {"X-aws-ec2-metadata-token": session.decode()}
        self.assertEqual(m.send("GET", base, headers={"X-aws-ec2-metadata-token": "x"})[0], 401)
        status, role, _ = m.send("GET", base, headers=auth)
        self.assertEqual((status, role), (200, b"threadlink-role"))
        status, body, _ = m.send("GET", base + "threadlink-role", headers=auth)
        doc = json.loads(body)
        self.assertEqual((doc["Code"], doc["Type"]), ("Success", "AWS-HMAC"))
        self.sign_with((doc["AccessKeyId"], doc["SecretAccessKey"], doc["Token"]))
        m.close()
        self.assertEqual(self.stats()["handed_out"]["imds"], 1)

    def test_sts_assume_role_with_web_identity(self):
        s = Connection(self.ports["sts"])
        form = {"Action": "AssumeRoleWithWebIdentity", "Version": "2011-06-15",
                "RoleArn": "arn:aws:iam::123456789012:role/threadlink",
                "RoleSessionName": "threadlink-1", "WebIdentityToken": "wrong"}
        ctype = {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"}
        status, body, _ = s.send("POST", "/", urlencode(form).encode(), ctype)
        self.assertEqual(status, 400)
        self.assertIn(b"<Code>InvalidIdentityToken</Code>", body)
        form["WebIdentityToken"] = WEB_TOKEN
        status, body, _ = s.send("POST", "/", urlencode(form).encode(), ctype)
        self.assertEqual(status, 200, body)
        ns = {"sts": "https://sts.amazonaws.com/doc/2011-06-15/"}
        creds = ET.fromstring(body).find("sts:AssumeRoleWithWebIdentityResult/sts:Credentials",
                                         ns)
        got = [creds.find("sts:" + n, ns).text
               for n in ("AccessKeyId", "SecretAccessKey", "SessionToken")]
        self.sign_with(got)
        s.close()
        st = self.stats()
        self.assertEqual((st["handed_out"]["sts"], st["stand_in_refused"]["sts"]), (1, 1))


class ServerlessTest(unittest.TestCase):
    def test_refusals_read_as_serverless_ones(self):
        upstream = ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=upstream.serve_forever, daemon=True).start()
        proc, ports = start_front(upstream.server_address[1], "--service", "aoss",
                                  "--region", "us-west-2", "--deny", "*:^/secret")
        try:
            base = "http://127.0.0.1:%d" % ports["front"]
            front = Connection(ports["front"])
            ok = signed("GET", base + "/", service="aoss", region="us-west-2")
            self.assertEqual(front.send("GET", "/", headers=ok)[0], 200)
            serverless = {"status": 403, "error": {"reason": "403 Forbidden", "type": "Forbidden"}}
            cases = [("/", signed("GET", base + "/", service="aoss", region="us-west-2",
                                  secret="x")),
                     ("/", signed("GET", base + "/", service="es", region="us-west-2")),
                     ("/secret", signed("GET", base + "/secret", service="aoss",
                                        region="us-west-2"))]
            for path, h in cases:
                status, body, _ = front.send("GET", path, headers=h)
                self.assertEqual(status, 403)
                self.assertEqual(json.loads(body), serverless)
            control = Connection(ports["control"])
            stats = json.loads(control.send("GET", "/__front/stats")[1])
            control.close()
            self.assertEqual(stats["refused_by_reason"],
                             {"signature mismatch": 1, "wrong scope": 1})
            self.assertEqual((stats["passed"], stats["denied"]), (2, 1))
            front.close()
        finally:
            proc.terminate()
            proc.wait(10)
            upstream.shutdown()
            upstream.server_close()


if __name__ == "__main__":
    unittest.main()
