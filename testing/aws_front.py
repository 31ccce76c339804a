"""A signing front for end-to-end tests of requests signed with AWS Signature Version 4, and
stand-ins for the places temporary credentials come from. One process, all on loopback:

    python3 aws_front.py --upstream http://127.0.0.1:PORT --ports-file FILE [options]

  --upstream URL           the node the front passes admitted requests to (http only)
  --ports-file FILE        written once every port listens: {"front": P, "control": P,
                           "container": P, "imds": P, "sts": P} (to FILE.tmp, then renamed)
  --region REGION          the front's region (eu-west-1)
  --service es|aoss        the front's service (es): a domain of Amazon OpenSearch Service, or a
                           Serverless collection, whose refusals all read
                           {"status":403,"error":{"reason":"403 Forbidden","type":"Forbidden"}}
  --static AK:SECRET       a long-term key the front knows (repeatable; the secret may hold ':')
  --lifetime SECONDS       how long the stand-ins' credentials live after they are handed out (50)
  --container-token TOKEN  the Authorization header the container endpoint requires (none: any)
  --web-identity-token F   the file whose text (blanks around it dropped) STS requires as
                           WebIdentityToken (none: any non-empty token)
  --imds-role NAME         the role the metadata service names (threadlink-role)
  --deny METHOD:REGEX      a validly signed request whose method is METHOD ('*': any) and whose
                           path (without the query) holds a match of REGEX is refused as not
                           admitted by the access policy (repeatable)
  --absent METHOD:REGEX    such a request is answered 404, as by a service without that API
                           (repeatable; --deny is looked at first)
  --verbose                a line on standard error for each request

The front (port "front") checks every request's signature with botocore's own signer over the
request as it arrived, and passes those that hold to the upstream without their signing headers.
The control port (outside what is signed):
  GET  /__front/stats        counts as JSON (see Stats.snapshot)
  POST /__front/reset        clears the counts
  POST /__front/credentials  {"AccessKeyId","SecretAccessKey","Token","Expiration"} (an ISO
                             time, or "Expiration" left out for a long-term key): one more set
                             the front accepts, e.g. one that has already expired
The stand-ins:
  container  GET /creds (AWS_CONTAINER_CREDENTIALS_FULL_URI=http://127.0.0.1:P/creds)
  imds       IMDSv2 (AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:P)
  sts        AssumeRoleWithWebIdentity (AWS_ENDPOINT_URL_STS=http://127.0.0.1:P)
each handing out a fresh set of temporary credentials per request, registered with the front.

The process ends on SIGTERM or SIGINT, and by itself once its parent process has gone.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import http.client
import json
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote, urlsplit
from xml.sax.saxutils import escape as xml_escape

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

SKEW = 300  # seconds a request's X-Amz-Date may be off the front's clock
AMZ_DATE = re.compile(r"^(\d{8})T\d{6}Z$")
AUTHORIZATION = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/\s,]+)/(\d{8})/([^/\s,]+)/([^/\s,]+)/aws4_request, "
    r"SignedHeaders=([^,\s]+), Signature=([0-9a-f]{64})$")
# Headers a hop may add, drop or change: never passed on, whichever way.
HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
              "trailer", "transfer-encoding", "upgrade", "content-length", "host"}
ACCOUNT = "123456789012"
SERVERLESS_REFUSAL = {"status": 403, "error": {"reason": "403 Forbidden", "type": "Forbidden"}}
MISMATCH = ("The request signature we calculated does not match the signature you provided. "
            "Check your AWS Secret Access Key and signing method. Consult the service "
            "documentation for details.\n\nThe Canonical String for this request should have "
            "been\n'{canonical}'\n\nThe String-to-Sign should have been\n'{to_sign}'\n")


def compact(doc):
    """JSON as the services write it: no blanks."""
    return json.dumps(doc, separators=(",", ":"))


def iso(t):
    return datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def amz(t):
    return datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc).strftime(
        "%Y%m%dT%H%M%SZ")


def parse_iso(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def parse_amz(text):
    return datetime.datetime.strptime(text, "%Y%m%dT%H%M%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def random_text(alphabet, n):
    return "".join(secrets.choice(alphabet) for _ in range(n))


UPPER_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


class Keys:
    """The access keys the front knows: secret, session token (None for a long-term key) and
    expiration (None: never)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._keys = {}

    def add(self, access_key, secret, token=None, expires=None):
        with self._lock:
            self._keys[access_key] = (secret, token, expires)

    def get(self, access_key):
        with self._lock:
            return self._keys.get(access_key)

    def hand_out(self, lifetime):
        """A fresh temporary set, as AWS hands them out: ASIA and 16 more, a 40-character
        secret, a long token; expiring `lifetime` seconds from now (whole seconds)."""
        access_key = "ASIA" + random_text(UPPER_DIGITS, 16)
        secret = random_text(BASE64, 40)
        token = "IQoJb3JpZ2luX2Vj" + base64.b64encode(secrets.token_bytes(180)).decode()
        expires = int(time.time()) + lifetime
        self.add(access_key, secret, token, expires)
        return access_key, secret, token, expires


class Stats:
    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._checked = 0
            self._passed = 0
            self._forwarded = 0
            self._upstream_errors = 0
            self._denied = 0
            self._absent = 0
            self._refused = {}
            self._refused_lines = []
            self._keys_passing = []
            self._handed_out = {"container": 0, "imds": 0, "sts": 0}
            self._stand_in_refused = {"container": 0, "imds": 0, "sts": 0}

    def checked(self):
        with self._lock:
            self._checked += 1

    def passed(self, access_key):
        with self._lock:
            self._passed += 1
            if access_key not in self._keys_passing:
                self._keys_passing.append(access_key)

    def refused(self, reason, line):
        with self._lock:
            self._refused[reason] = self._refused.get(reason, 0) + 1
            if len(self._refused_lines) < 1000:
                self._refused_lines.append({"line": line, "reason": reason})

    def count(self, name, stand_in=None):
        with self._lock:
            if stand_in is None:
                setattr(self, "_" + name, getattr(self, "_" + name) + 1)
            else:
                table = getattr(self, "_" + name)
                table[stand_in] += 1

    def snapshot(self):
        """checked: requests the front looked at; passed: those whose signature held (then
        denied, absent, or forwarded to the upstream); refused: those whose signature did not,
        in total and by reason; refused_lines: their request lines (the first 1000);
        keys_passing: the distinct access keys of the requests that passed, in order of first
        use; handed_out: sets handed out by each stand-in; stand_in_refused: the stand-ins'
        refusals; upstream_errors: requests the upstream did not answer."""
        with self._lock:
            return {
                "checked": self._checked,
                "passed": self._passed,
                "forwarded": self._forwarded,
                "upstream_errors": self._upstream_errors,
                "denied": self._denied,
                "absent": self._absent,
                "refused": sum(self._refused.values()),
                "refused_by_reason": dict(self._refused),
                "refused_lines": list(self._refused_lines),
                "keys_passing": list(self._keys_passing),
                "keys_passing_count": len(self._keys_passing),
                "handed_out": dict(self._handed_out),
                "stand_in_refused": dict(self._stand_in_refused),
            }


class Refused(Exception):
    def __init__(self, reason, message, status=403):
        super().__init__(message)
        self.reason = reason
        self.message = message
        self.status = status


def canonical_and_signature(method, host, raw_path, query, headers, body_hash, secret, amz_date,
                            region, service):
    """botocore's canonical request, string to sign and signature for the request as received:
    the path as it came, the query's parameters percent-decoded (a '+' stays a plus, as the
    services read it), the given (signed) headers, the body's hash."""
    params = []
    for pair in query.split("&") if query else []:
        if not pair:
            continue
        key, _, value = pair.partition("=")
        params.append((unquote(key), unquote(value)))
    request = AWSRequest(method=method, url="http://" + host + raw_path, params=params)
    for name, value in headers:
        request.headers.add_header(name, value)
    auth = SigV4Auth(Credentials("front", secret), service, region)
    request.context["timestamp"] = amz_date
    # botocore takes the payload's hash from X-Amz-Content-SHA256 (always signed, so present):
    # the last line is the hash of the body as received, whatever the header said.
    canonical = auth.canonical_request(request)
    canonical = canonical[:canonical.rfind("\n") + 1] + body_hash
    to_sign = auth.string_to_sign(request, canonical)
    return canonical, to_sign, auth.signature(to_sign, request)


class Front:
    def __init__(self, args, keys, stats):
        self.region = args.region
        self.service = args.service
        self.keys = keys
        self.stats = stats
        up = urlsplit(args.upstream)
        if up.scheme != "http" or not up.hostname:
            raise SystemExit("--upstream must be an http URL: " + args.upstream)
        self.upstream_host = up.hostname
        self.upstream_port = up.port or 80
        self.deny = [rule(r, "--deny") for r in args.deny]
        self.absent = [rule(r, "--absent") for r in args.absent]
        self.verbose = args.verbose

    def refusal_body(self, message):
        if self.service == "aoss":
            return compact(SERVERLESS_REFUSAL)
        return compact({"message": message})

    def check(self, method, raw_path, query, headers, body):
        """The access key of a request whose signature holds; raises Refused otherwise.
        headers: (name, value) pairs as received."""
        def all_of(name):
            return [v for n, v in headers if n.lower() == name]

        def one(name):
            values = all_of(name)
            return values[0] if values else None

        authorization = one("authorization")
        if authorization is None:
            raise Refused("missing authorization", "Missing Authentication Token")
        m = AUTHORIZATION.match(authorization)
        if not m:
            missing = [p for p in ("Credential", "Signature", "SignedHeaders")
                       if p + "=" not in authorization]
            text = " ".join("Authorization header requires '%s' parameter." % p for p in missing)
            raise Refused("malformed authorization",
                          (text or "Authorization header is not of the form 'AWS4-HMAC-SHA256 "
                           "Credential=..., SignedHeaders=..., Signature=...'.") +
                          " Authorization=" + authorization)
        access_key, day, region, service, signed_names, signature = m.groups()
        amz_date = one("x-amz-date")
        if amz_date is None or not AMZ_DATE.match(amz_date):
            raise Refused("malformed authorization",
                          "Authorization header requires existence of either a 'X-Amz-Date' or "
                          "a 'Date' header. Authorization=" + authorization)
        if amz_date[:8] != day:
            raise Refused("wrong scope",
                          "Date in Credential scope does not match YYYYMMDD from ISO-8601 version "
                          "of date from HTTP: '%s' != '%s', from '%s'." %
                          (day, amz_date[:8], amz_date))
        if region != self.region:
            raise Refused("wrong scope", "Credential should be scoped to a valid region. ")
        if service != self.service:
            raise Refused("wrong scope",
                          "Credential should be scoped to correct service: '%s'. " % self.service)
        now = time.time()
        when = parse_amz(amz_date)
        if when < now - SKEW:
            raise Refused("clock skew", "Signature expired: %s is now earlier than %s (%s - 5 min.)"
                          % (amz_date, amz(now - SKEW), amz(now)))
        if when > now + SKEW:
            raise Refused("clock skew",
                          "Signature not yet current: %s is still later than %s (%s + 5 min.)"
                          % (amz_date, amz(now + SKEW), amz(now)))
        names = signed_names.split(";")
        if "host" not in names:
            raise Refused("signed headers",
                          "'Host' or ':authority' must be a 'SignedHeader' in the AWS "
                          "Authorization.")
        for required in ("x-amz-date", "x-amz-content-sha256"):
            if required not in names:
                raise Refused("signed headers",
                              "'%s' must be a 'SignedHeader' in the AWS Authorization." % required)

        known = self.keys.get(access_key)
        if known is None:
            raise Refused("unknown key", "The security token included in the request is invalid.")
        secret, token, expires = known
        sent_token = one("x-amz-security-token")
        if sent_token != token:
            raise Refused("wrong token", "The security token included in the request is invalid.")
        if expires is not None and now >= expires:
            raise Refused("expired token", "The security token included in the request is expired")

        body_hash = hashlib.sha256(body).hexdigest()
        signed = []
        for name in names:
            values = all_of(name)
            if not values:
                values = [""]  # signed but not sent: computed as sent empty, which cannot hold
            signed.extend((name, v) for v in values)
        canonical, to_sign, expected = canonical_and_signature(
            method, one("host") or "", raw_path, query, signed, body_hash, secret, amz_date,
            self.region, self.service)
        mismatch = MISMATCH.format(canonical=canonical, to_sign=to_sign)
        unsafe = [n for n in names if n not in ("host", "content-type")
                  and not n.startswith("x-amz-")]
        if unsafe:
            # A header a proxy or load balancer may change on the way breaks the signature the
            # day it does: refused here every time, as it would then be.
            raise Refused("unsafe signed header", mismatch)
        if any(not all_of(n) for n in names):
            raise Refused("signed headers", mismatch)
        if names != sorted(set(names)):
            raise Refused("signed headers", mismatch)
        if one("x-amz-content-sha256") != body_hash:
            raise Refused("body hash", mismatch)
        if not hmac.compare_digest(expected, signature):
            raise Refused("signature mismatch", mismatch)
        return access_key

    def admission(self, method, path):
        """None, or (status, body) for a request refused by --deny or answered by --absent."""
        for rule_method, regex in self.deny:
            if rule_method in ("*", method) and regex.search(path):
                self.stats.count("denied")
                if self.service == "aoss":
                    return 403, compact(SERVERLESS_REFUSAL)
                action = "es:ESHttp" + method.capitalize()
                return 403, compact({"message": (
                    "User: arn:aws:sts::%s:assumed-role/threadlink/x is not authorized to "
                    "perform: %s because no identity-based policy allows the %s action")
                    % (ACCOUNT, action, action)})
        for rule_method, regex in self.absent:
            if rule_method in ("*", method) and regex.search(path):
                self.stats.count("absent")
                reason = "no handler found for uri [%s] and method [%s]" % (path, method)
                return 404, compact({"error": {
                    "root_cause": [{"type": "resource_not_found_exception", "reason": reason}],
                    "type": "resource_not_found_exception", "reason": reason}, "status": 404})
        return None


def rule(text, flag):
    method, sep, regex = text.partition(":")
    if not sep or not method:
        raise SystemExit(flag + " takes METHOD:REGEX: " + text)
    return method.upper(), re.compile(regex)


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True
    # A test opens many connections at once.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that goes away mid-answer is no news.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this, each answer waits on the
    # client's delayed acknowledgement.
    disable_nagle_algorithm = True
    server_version = "aws-front"
    sys_version = ""
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("%s %s\n" % (type(self).__name__, fmt % args))

    def read_body(self):
        """The request's body, of a declared length or in chunks."""
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body, content_type="application/json; charset=UTF-8",
               extra=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = do_GET


class FrontHandler(Handler):
    front = None  # set on the class made for the server

    def setup(self):
        super().setup()
        self.upstream = None

    def finish(self):
        if self.upstream is not None:
            self.upstream.close()
        super().finish()

    def handle_any(self):
        front = self.front
        body = self.read_body()
        raw_path, _, query = self.path.partition("?")
        headers = list(self.headers.items())
        front.stats.checked()
        try:
            access_key = front.check(self.command, raw_path, query, headers, body)
        except Refused as r:
            front.stats.refused(r.reason, self.requestline)
            if front.verbose:
                sys.stderr.write("refused (%s): %s\n" % (r.reason, self.requestline))
            self.answer(r.status, front.refusal_body(r.message))
            return
        front.stats.passed(access_key)
        admission = front.admission(self.command, raw_path)
        if admission is not None:
            self.answer(*admission)
            return
        self.forward(body)

    def forward(self, body):
        front = self.front
        headers = {}
        for name, value in self.headers.items():
            lower = name.lower()
            if lower in HOP_BY_HOP or lower == "authorization" or lower.startswith("x-amz-"):
                continue
            if lower == "expect":
                continue
            headers[name] = value if name not in headers else headers[name] + ", " + value
        headers["Host"] = "%s:%d" % (front.upstream_host, front.upstream_port)
        send_body = body if body or self.command in ("POST", "PUT", "PATCH") else None
        response = None
        for attempt in (0, 1):
            reused = self.upstream is not None
            if self.upstream is None:
                self.upstream = http.client.HTTPConnection(front.upstream_host,
                                                           front.upstream_port, timeout=600)
                try:
                    self.upstream.connect()
                    self.upstream.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                except OSError as e:
                    self.upstream = None
                    return self.upstream_failed(e)
            try:
                self.upstream.request(self.command, self.path, body=send_body, headers=headers)
                response = self.upstream.getresponse()
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError,
                    http.client.CannotSendRequest) as e:
                # A kept connection the upstream closed meanwhile: once more on a new one.
                self.upstream.close()
                self.upstream = None
                if not reused or attempt == 1:
                    return self.upstream_failed(e)
            except OSError as e:
                self.upstream.close()
                self.upstream = None
                return self.upstream_failed(e)
        front.stats.count("forwarded")
        passed = [(n, v) for n, v in response.getheaders()
                  if n.lower() not in HOP_BY_HOP and n.lower() != "content-type"]
        content_type = response.getheader("Content-Type")
        length = response.getheader("Content-Length")
        chunked = response.chunked
        self.send_response(response.status, response.reason)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in passed:
            self.send_header(name, value)
        try:
            if self.command == "HEAD" or response.status in (204, 304):
                if length is not None:
                    self.send_header("Content-Length", length)
                self.end_headers()
                response.read()
            elif chunked or length is None:
                data = response.read()  # a streamed answer, whole: sent with its length
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            else:
                self.send_header("Content-Length", length)
                self.end_headers()
                while True:
                    piece = response.read(1 << 16)
                    if not piece:
                        break
                    self.wfile.write(piece)
        except (http.client.IncompleteRead, OSError):
            # Cut off on one side or the other: the client must see the cut, not a whole answer.
            self.close_connection = True
            if self.upstream is not None:
                self.upstream.close()
                self.upstream = None
            return
        if response.will_close:
            self.upstream.close()
            self.upstream = None

    def upstream_failed(self, error):
        self.front.stats.count("upstream_errors")
        self.answer(502, json.dumps({"message": "the upstream did not answer: %s" % error}))


class ControlHandler(Handler):
    keys = stats = None

    def handle_any(self):
        body = self.read_body()
        path = self.path.partition("?")[0]
        if self.command == "GET" and path == "/__front/stats":
            return self.answer(200, json.dumps(self.stats.snapshot(), indent=1))
        if self.command == "POST" and path == "/__front/reset":
            self.stats.reset()
            return self.answer(200, '{"reset":true}')
        if self.command == "POST" and path == "/__front/credentials":
            try:
                doc = json.loads(body)
                expires = doc.get("Expiration")
                self.keys.add(doc["AccessKeyId"], doc["SecretAccessKey"], doc.get("Token") or None,
                              parse_iso(expires) if expires else None)
            except (ValueError, KeyError, TypeError, AttributeError) as e:
                return self.answer(400, json.dumps({"message": "cannot read the set: %s" % e}))
            return self.answer(200, '{"added":true}')
        self.answer(404, '{"message":"no such control"}')


class StandIn(Handler):
    keys = stats = None
    lifetime = 50
    name = ""

    def refuse(self, status, body, content_type="application/json"):
        self.stats.count("stand_in_refused", self.name)
        self.answer(status, body, content_type)

    def hand_out(self):
        self.stats.count("handed_out", self.name)
        return self.keys.hand_out(self.lifetime)


class ContainerHandler(StandIn):
    name = "container"
    token = None

    def handle_any(self):
        self.read_body()
        if self.command != "GET" or self.path.partition("?")[0] != "/creds":
            return self.refuse(404, '{"code":"NotFound","message":"no such path"}')
        if self.token is not None and self.headers.get("Authorization") != self.token:
            return self.refuse(401, '{"code":"AccessDeniedException","message":"Authorization '
                                    'token is missing or invalid"}')
        access_key, secret, token, expires = self.hand_out()
        self.answer(200, json.dumps({
            "RoleArn": "arn:aws:iam::%s:role/threadlink-task" % ACCOUNT,
            "AccessKeyId": access_key, "SecretAccessKey": secret, "Token": token,
            "Expiration": iso(expires)}))


class ImdsHandler(StandIn):
    name = "imds"
    role = "threadlink-role"
    sessions = None  # token -> expiry
    sessions_lock = threading.Lock()

    def handle_any(self):
        self.read_body()
        path = self.path.partition("?")[0]
        text = "text/plain"
        if path == "/latest/api/token":
            if self.command != "PUT":
                return self.refuse(405, "", text)
            ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")
            if ttl is None or not ttl.isdigit() or not 1 <= int(ttl) <= 21600:
                return self.refuse(400, "", text)
            session = base64.urlsafe_b64encode(secrets.token_bytes(42)).decode()
            with self.sessions_lock:
                self.sessions[session] = time.time() + int(ttl)
            return self.answer(200, session, text,
                               [("X-aws-ec2-metadata-token-ttl-seconds", ttl)])
        if self.command != "GET":
            return self.refuse(405, "", text)
        session = self.headers.get("X-aws-ec2-metadata-token")
        with self.sessions_lock:
            valid = session is not None and self.sessions.get(session, 0) > time.time()
        if not valid:
            return self.refuse(401, "", text)
        base = "/latest/meta-data/iam/security-credentials/"
        if path == base:
            return self.answer(200, self.role, text)
        if path == base + self.role:
            access_key, secret, token, expires = self.hand_out()
            return self.answer(200, json.dumps({
                "Code": "Success", "LastUpdated": iso(time.time()), "Type": "AWS-HMAC",
                "AccessKeyId": access_key, "SecretAccessKey": secret, "Token": token,
                "Expiration": iso(expires)}, indent=2), text)
        self.refuse(404, "", text)


def sts_error(code, message, status=400):
    return status, ('<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">\n'
                    '  <Error>\n    <Type>Sender</Type>\n    <Code>%s</Code>\n'
                    '    <Message>%s</Message>\n  </Error>\n'
                    '  <RequestId>%s</RequestId>\n</ErrorResponse>\n'
                    % (code, xml_escape(message), request_id()))


def request_id():
    h = secrets.token_hex(16)
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


class StsHandler(StandIn):
    name = "sts"
    token_file = None

    def handle_any(self):
        body = self.read_body()
        if self.command != "POST":
            return self.refuse(*sts_error("InvalidAction", "Only POST is taken here"),
                               content_type="text/xml")
        if not (self.headers.get("Content-Type") or "").startswith(
                "application/x-www-form-urlencoded"):
            return self.refuse(*sts_error("InvalidParameterValue",
                                          "The form must be application/x-www-form-urlencoded"),
                               content_type="text/xml")
        form = dict(parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
        if form.get("Action") != "AssumeRoleWithWebIdentity":
            return self.refuse(*sts_error("InvalidAction", "Could not find operation %s for "
                                          "version %s" % (form.get("Action"),
                                                          form.get("Version"))),
                               content_type="text/xml")
        if form.get("Version") != "2011-06-15":
            return self.refuse(*sts_error("InvalidAction", "Could not find operation "
                                          "AssumeRoleWithWebIdentity for version %s"
                                          % form.get("Version")), content_type="text/xml")
        for name in ("RoleArn", "RoleSessionName", "WebIdentityToken"):
            if not form.get(name):
                return self.refuse(*sts_error("ValidationError", "1 validation error detected: "
                                              "Value null at '%s' failed to satisfy constraint: "
                                              "Member must not be null"
                                              % (name[0].lower() + name[1:])),
                                   content_type="text/xml")
        role_arn, session = form["RoleArn"], form["RoleSessionName"]
        if not re.fullmatch(r"arn:aws[a-z-]*:iam::\d{12}:role/[\w+=,.@/-]+", role_arn):
            return self.refuse(*sts_error("ValidationError", "%s is invalid" % role_arn),
                               content_type="text/xml")
        if not re.fullmatch(r"[\w+=,.@-]{2,64}", session):
            return self.refuse(*sts_error(
                "ValidationError", "1 validation error detected: Value '%s' at 'roleSessionName' "
                "failed to satisfy constraint: Member must satisfy regular expression pattern: "
                "[\\w+=,.@-]*" % session), content_type="text/xml")
        duration = form.get("DurationSeconds")
        if duration is not None and (not duration.isdigit() or
                                     not 900 <= int(duration) <= 43200):
            return self.refuse(*sts_error(
                "ValidationError", "1 validation error detected: Value '%s' at "
                "'durationSeconds' failed to satisfy constraint: Member must have value greater "
                "than or equal to 900" % duration), content_type="text/xml")
        if self.token_file is not None:
            with open(self.token_file, encoding="utf-8") as f:
                wanted = f.read().strip()
            if form["WebIdentityToken"] != wanted:
                return self.refuse(*sts_error("InvalidIdentityToken",
                                              "Couldn't retrieve verification key from your "
                                              "identity provider,  please reference "
                                              "AssumeRoleWithWebIdentity documentation for "
                                              "requirements"), content_type="text/xml")
        access_key, secret, token, expires = self.hand_out()
        role_name = role_arn.rsplit("/", 1)[-1]
        self.answer(200, (
            '<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">\n'
            '  <AssumeRoleWithWebIdentityResult>\n'
            '    <Audience>sts.amazonaws.com</Audience>\n'
            '    <AssumedRoleUser>\n'
            '      <AssumedRoleId>AROA%s:%s</AssumedRoleId>\n'
            '      <Arn>arn:aws:sts::%s:assumed-role/%s/%s</Arn>\n'
            '    </AssumedRoleUser>\n'
            '    <Provider>arn:aws:iam::%s:oidc-provider/oidc.example.com</Provider>\n'
            '    <Credentials>\n'
            '      <AccessKeyId>%s</AccessKeyId>\n'
            '      <SecretAccessKey>%s</SecretAccessKey>\n'
            '      <SessionToken>%s</SessionToken>\n'
            '      <Expiration>%s</Expiration>\n'
            '    </Credentials>\n'
            '    <SubjectFromWebIdentityToken>system:serviceaccount:default:threadlink'
            '</SubjectFromWebIdentityToken>\n'
            '  </AssumeRoleWithWebIdentityResult>\n'
            '  <ResponseMetadata>\n    <RequestId>%s</RequestId>\n  </ResponseMetadata>\n'
            '</AssumeRoleWithWebIdentityResponse>\n'
            % ("EXAMPLE0ROLE0ID00000", xml_escape(session), ACCOUNT, xml_escape(role_name),
               xml_escape(session), ACCOUNT, access_key, xml_escape(secret), xml_escape(token),
               iso(expires), request_id())), "text/xml")


def handler_class(base, **attributes):
    return type(base.__name__, (base,), attributes)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--upstream", required=True)
    p.add_argument("--ports-file", required=True)
    p.add_argument("--region", default="eu-west-1")
    p.add_argument("--service", default="es", choices=["es", "aoss"])
    p.add_argument("--static", action="append", default=[])
    p.add_argument("--lifetime", type=int, default=50)
    p.add_argument("--container-token")
    p.add_argument("--web-identity-token")
    p.add_argument("--imds-role", default="threadlink-role")
    p.add_argument("--deny", action="append", default=[])
    p.add_argument("--absent", action="append", default=[])
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    if args.lifetime <= 0:
        raise SystemExit("--lifetime must be positive")

    keys, stats = Keys(), Stats()
    for pair in args.static:
        access_key, sep, secret = pair.partition(":")
        if not sep or not access_key or not secret:
            raise SystemExit("--static takes AK:SECRET: " + pair)
        keys.add(access_key, secret)
    front = Front(args, keys, stats)
    common = {"keys": keys, "stats": stats, "verbose": args.verbose}
    stand_in = dict(common, lifetime=args.lifetime)
    servers = {
        "front": handler_class(FrontHandler, front=front, verbose=args.verbose),
        "control": handler_class(ControlHandler, **common),
        "container": handler_class(ContainerHandler, token=args.container_token, **stand_in),
        "imds": handler_class(ImdsHandler, role=args.imds_role, sessions={}, **stand_in),
        "sts": handler_class(StsHandler, token_file=args.web_identity_token, **stand_in),
    }
    ports = {}
    for name, handler in servers.items():
        server = QuietServer(("127.0.0.1", 0), handler)
        ports[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, name=name, daemon=True).start()

    tmp = args.ports_file + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        json.dump(ports, f)
    os.replace(tmp, args.ports_file)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    parent = os.getppid()
    while not done.wait(0.5):
        if os.getppid() != parent:
            break


if __name__ == "__main__":
    main()
