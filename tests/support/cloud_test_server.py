#!/usr/bin/python3
"""Test double of the cloud service: the collector's whole HTTPS API on loopback.

Never shipped. Started by tests/support/CloudTestServer (which makes the test CA
and the server certificate and passes them in):

    cloud_test_server.py --cert C --key K --control CONTROL.json --events EVENTS.jsonl
                         --catalog CATALOG.json [--host 127.0.0.1] [--exit-with-stdin]

It listens on a port picked at start and prints {"port": N} on one line.

Control file (JSON object, re-read on every request, every key optional; the
launcher writes it atomically):
  "clock":   ISO time used as the server's "now" (default: the real time)
  "users":   {"name": {"password", "customers": [{"id", "name"}]}}
             (default alice / secret with customer-1 "Example customer")
  "loginSeconds": lifetime of a sign-in token (3600)
  "printers": {"customerId": [server printer objects with "id", "uniqueId", ...]}
             (an enrolled machine with "create": false binds to the one of its
             "uniqueId"; every other machine becomes a new server printer)
  "serverId": the server's identity ("server-1")
  "check":   reply of /api/collectors/check: {"status": "active"|"suspended"|"revoked",
             "schedule": UploadSchedule, "settings": RemoteSettings}
             (default active, window 00:00-23:59 UTC revision 1, settings revision 0)
  "operations": {"receiptAvailable": bool (false), "cancelled": bool (forces the
             cancel reply)}
  "support": {"legacy": true (404 on every printer-support path),
             "signingKey": index of the signing key (0; 1 is "a new signing key"),
             "keyId": key id text (default "key-<index+1>"),
             "revision": catalog revision offered (1),
             "catalog": ProfileCatalog object (default: the --catalog file),
             "catalogRevision": revision written into the payload (default "revision"),
             "badSignature": true (signs the catalog with a key that is not published)}
  "access":  {"entries": {"endpoint": [AccessGrant entries]}, "grantSeconds": 300}
  "faults":  {"/path" or "METHOD /path": fault or [faults]} where a fault has
             "times": how often it applies (default: always),
             "status", "headers": {name: value}, "json": reply value, "body": raw text,
             "merge": object merged into the normal reply, "remove": [keys of the reply],
             "bodyBytes": N (a JSON object of exactly N bytes),
             "contentLength": N (announced length, the body is sent as it is),
             "delayMs": N (wait before answering), "neverEnd": true (the head and part
             of the body, then silence until the client goes), "process": true (the
             request changes the server's state before the fault replaces the reply;
             implied by "merge" and "remove").

Events file: one JSON object per line, appended as things happen:
  {"event": "request", "method", "path", "authorization", "contentType", "bodyBytes", "body"}
  {"event": "telemetry", "batchId", "collectorId", "opened", "payload"}
  {"event": "ack", "collectorId", "body"}
  {"event": "access", "endpoint", "requestId", "publicKey", "proofValid"}
  {"event": "enroll" | "recover", "requestId", "collectorId", "body"}

Adding a flow: write a handler taking (server, request) that returns (status, reply)
or raises Reply(status, reply), and add it to ROUTES with its method and path
pattern. Server state lives in State (guarded by State.lock); read switches with
request.control.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import re
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAX_LOGGED_BODY = 65536


def compact(value):
    """The bytes of Qt's compact JSON for the same value."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def iso(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + \
        "%03dZ" % (moment.microsecond // 1000)


class Reply(Exception):
    def __init__(self, status, body=None):
        super().__init__(status)
        self.status = status
        self.body = {} if body is None else body


def fail(status, message):
    raise Reply(status, {"error": message})


class State:
    def __init__(self, catalog_path):
        self.lock = threading.Lock()
        self.events_lock = threading.Lock()
        with open(catalog_path, "rb") as handle:
            self.default_catalog = json.loads(handle.read())
        self.signing_keys = [Ed25519PrivateKey.generate() for _ in range(2)]
        self.foreign_key = Ed25519PrivateKey.generate()
        self.sessions = {}      # token -> {"customers": [...], "expires": datetime}
        self.collectors = {}    # collectorId -> registration record
        self.operations = {}    # requestId -> {"kind", "collectorId", "state"}
        self.printers = {}      # customerId -> server printers created by enrolments
        self.fault_uses = {}


class Request:
    def __init__(self, server, handler, method, raw_path, body):
        self.server = server
        self.handler = handler
        self.method = method
        self.raw_path = raw_path
        self.path = urllib.parse.urlsplit(raw_path).path
        self.body_bytes = body
        self.control = server.read_control()
        auth = handler.headers.get("Authorization")
        self.token = auth[len("Bearer "):] if auth and auth.startswith("Bearer ") else None
        self.authorization = auth
        self.match = None

    def json(self):
        try:
            value = json.loads(self.body_bytes.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            fail(400, "invalid JSON")
        if not isinstance(value, dict):
            fail(400, "expected an object")
        return value

    def now(self):
        clock = self.control.get("clock")
        if clock:
            return datetime.datetime.fromisoformat(clock.replace("Z", "+00:00"))
        return datetime.datetime.now(datetime.timezone.utc)

    def server_id(self):
        return self.control.get("serverId", "server-1")


# ---- accounts and sign-in -------------------------------------------------------

def users(request):
    return request.control.get("users", {
        "alice": {"password": "secret",
                  "customers": [{"id": "customer-1", "name": "Example customer"}]}})


def session(server, request):
    with server.state.lock:
        found = server.state.sessions.get(request.token)
    if not found or found["expires"] <= request.now():
        fail(401, "authentication required")
    return found


def collector(server, request):
    """The registered collector whose token authenticates the request."""
    with server.state.lock:
        for record in server.state.collectors.values():
            if request.token and secrets.compare_digest(record["token"], request.token):
                return record
    fail(401, "unknown collector token")


def support_caller(server, request):
    """A signed-in user or a registered collector may use printer support."""
    with server.state.lock:
        found = server.state.sessions.get(request.token) if request.token else None
    if found and found["expires"] > request.now():
        return {"customers": [c["id"] for c in found["customers"]]}
    record = collector(server, request)
    if check_status(request, record) != "active":
        fail(403, "collector is not active")
    return {"customers": [record["customerId"]]}


def customer_ids(found):
    return [c["id"] for c in found["customers"]]


def login(server, request):
    body = request.json()
    user = users(request).get(body.get("username"))
    if not user or user.get("password") != body.get("password"):
        fail(401, "wrong user name or password")
    token = secrets.token_hex(24)
    expires = request.now() + datetime.timedelta(seconds=request.control.get("loginSeconds", 3600))
    with server.state.lock:
        server.state.sessions[token] = {"customers": user["customers"], "expires": expires}
    return 200, {"token": token, "expiresAt": iso(expires), "customers": user["customers"]}


def customer_printers(server, request):
    customer = urllib.parse.unquote(request.match.group(1))
    if customer not in customer_ids(session(server, request)):
        fail(403, "customer access denied")
    # A bare array: the collector receives it as {"items": [...]}.
    return 200, known_printers(server, request, customer)


def known_printers(server, request, customer):
    with server.state.lock:
        created = list(server.state.printers.get(customer, []))
    return request.control.get("printers", {}).get(customer, []) + created


def lookup(server, request):
    body = request.json()
    customer = body.get("customerId")
    if customer not in customer_ids(session(server, request)):
        fail(403, "customer access denied")
    for printer in known_printers(server, request, customer):
        if printer.get("uniqueId") == body.get("uniqueId"):
            return 200, {"found": True, "printer": printer}
    return 200, {"found": False}


# ---- enrolment, recovery and operations -----------------------------------------

def registration_result(server, request, record, bindings):
    return {"customerId": record["customerId"], "status": "active",
            "collectorId": record["collectorId"], "serverId": request.server_id(),
            "keyId": record["keyId"], "token": record["token"],
            "key": base64.b64encode(record["key"]).decode("ascii"), "bindings": bindings}


def new_credentials(record):
    record["token"] = secrets.token_hex(32)
    record["key"] = os.urandom(32)
    record["keyId"] = "k-" + secrets.token_hex(6)


def begin_operation(server, body):
    request_id = body.get("requestId")
    if not isinstance(request_id, str) or not request_id:
        fail(400, "requestId required")
    with server.state.lock:
        known = server.state.operations.get(request_id)
    if known:
        # The operation was finished (or cancelled) before; its receipt is gone.
        fail(409, "operation already processed")
    return request_id


def enroll(server, request):
    found = session(server, request)
    body = request.json()
    request_id = begin_operation(server, body)
    customer = body.get("customerId")
    if customer not in customer_ids(found):
        fail(403, "customer access denied")
    replaced = body.get("replacesCollectorId")
    with server.state.lock:
        if replaced:
            old = server.state.collectors.get(replaced)
            if not old or not secrets.compare_digest(old["token"], body.get("previousToken") or ""):
                fail(403, "previous registration not confirmed")
            old["revoked"] = True
        collector_id = "collector-" + secrets.token_hex(6)
        bindings = []
        printers = server.state.printers.setdefault(customer, [])
        known = {p.get("uniqueId"): p for p in request.control.get("printers", {}).get(customer, [])}
        for machine in body.get("machines", []):
            existing = known.get(machine.get("uniqueId"))
            if machine.get("create") is False and existing:
                # A machine the customer already has: bound, not created again.
                printer_id = existing["id"]
            else:
                printer_id = "printer-" + secrets.token_hex(6)
                printers.append({"id": printer_id, "uniqueId": machine.get("uniqueId"),
                                 "name": machine.get("name")})
            bindings.append({"localPrinterId": machine.get("localPrinterId"),
                             "printerId": printer_id, "identity": machine.get("identity")})
        if "machines" not in body:
            bindings = body.get("bindings", [])
        record = {"collectorId": collector_id, "customerId": customer,
                  "installationId": body.get("installationId"), "bindings": bindings}
        new_credentials(record)
        server.state.collectors[collector_id] = record
        server.state.operations[request_id] = {"kind": "enroll", "collectorId": collector_id,
                                               "state": "completed"}
    server.event({"event": "enroll", "requestId": request_id, "collectorId": collector_id,
                  "body": {k: v for k, v in body.items() if k != "previousToken"}})
    return 200, registration_result(server, request, record, bindings)


def recover(server, request):
    found = session(server, request)
    body = request.json()
    request_id = begin_operation(server, body)
    with server.state.lock:
        record = server.state.collectors.get(body.get("collectorId"))
        if not record or record["customerId"] not in customer_ids(found):
            fail(404, "unknown collector")
        new_credentials(record)
        server.state.operations[request_id] = {"kind": "recover",
                                               "collectorId": record["collectorId"],
                                               "state": "completed"}
    server.event({"event": "recover", "requestId": request_id,
                  "collectorId": record["collectorId"], "body": body})
    return 200, registration_result(server, request, record, record["bindings"])


def operation_status(server, request):
    session(server, request)
    request_id = urllib.parse.unquote(request.match.group(1))
    with server.state.lock:
        operation = server.state.operations.get(request_id)
    if not operation:
        fail(404, "unknown operation")
    reply = {"requestId": request_id, "state": operation["state"],
             "receiptAvailable": request.control.get("operations", {}).get("receiptAvailable", False)}
    if operation.get("collectorId"):
        reply["collectorId"] = operation["collectorId"]
    return 200, reply


def cancel_operation(server, request):
    session(server, request)
    request_id = urllib.parse.unquote(request.match.group(1))
    forced = request.control.get("operations", {}).get("cancelled")
    with server.state.lock:
        operation = server.state.operations.get(request_id)
        cancelled = operation is None if forced is None else forced
        if cancelled and operation is None:
            # The id is burnt: a late submission with it is a conflict.
            server.state.operations[request_id] = {"kind": None, "state": "cancelled"}
    return 200, {"cancelled": cancelled}


# ---- server check, acknowledgement and telemetry --------------------------------

def check_status(request, record=None):
    if record and record.get("revoked"):
        return "revoked"
    return request.control.get("check", {}).get("status", "active")


def check(server, request):
    record = collector(server, request)
    control = request.control.get("check", {})
    status = check_status(request, record)
    if status != "active":
        return 200, {"status": status}
    schedule = control.get("schedule", {"start": "00:00", "end": "23:59",
                                        "timezone": "UTC", "revision": 1})
    settings = control.get("settings", {"revision": 0, "enabled": True})
    return 200, {"status": status, "collectorId": record["collectorId"],
                 "configuration": {"schedule": schedule, "settings": settings}}


def acknowledge(server, request):
    record = collector(server, request)
    server.event({"event": "ack", "collectorId": record["collectorId"], "body": request.json()})
    return 200, {"acknowledged": True}


def telemetry(server, request):
    record = collector(server, request)
    if check_status(request, record) != "active":
        fail(403, "collector is not active")
    envelope = request.json()
    fields = ["serverId", "customerId", "collectorId", "keyId", "batchId"]
    expected = {"serverId": request.server_id(), "customerId": record["customerId"],
                "collectorId": record["collectorId"], "keyId": record["keyId"]}
    if envelope.get("version") != 1 or any(envelope.get(k) != v for k, v in expected.items()):
        fail(400, "envelope identity does not match the collector")
    try:
        aad = compact([1] + [envelope[k] for k in fields])
        nonce = base64.b64decode(envelope["nonce"], validate=True)
        sealed = base64.b64decode(envelope["ciphertext"], validate=True) + \
            base64.b64decode(envelope["tag"], validate=True)
        payload = json.loads(AESGCM(record["key"]).decrypt(nonce, sealed, aad))
    except Exception:  # any fault of the envelope is the client's
        server.event({"event": "telemetry", "batchId": envelope.get("batchId"),
                      "collectorId": record["collectorId"], "opened": False})
        fail(400, "envelope cannot be opened")
    server.event({"event": "telemetry", "batchId": envelope["batchId"],
                  "collectorId": record["collectorId"], "opened": True, "payload": payload})
    return 200, {"batchId": envelope["batchId"]}


# ---- printer support ------------------------------------------------------------

def support_control(request):
    control = request.control.get("support", {})
    if control.get("legacy"):
        fail(404, "printer support is not offered")
    return control


def signing_key(server, control):
    index = control.get("signingKey", 0)
    return index, server.state.signing_keys[index]


def manifest(server, request):
    control = support_control(request)
    support_caller(server, request)
    index, key = signing_key(server, control)
    pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    return 200, {"schemaVersion": 1, "serverId": request.server_id(),
                 "keyId": control.get("keyId", "key-%d" % (index + 1)),
                 "publicKey": pem.decode("ascii"), "revision": control.get("revision", 1)}


def catalog(server, request):
    control = support_control(request)
    support_caller(server, request)
    request.json()
    index, key = signing_key(server, control)
    document = dict(control.get("catalog", server.state.default_catalog))
    document["revision"] = control.get("catalogRevision", control.get("revision", 1))
    payload = compact(document)
    signer = server.state.foreign_key if control.get("badSignature") else key
    envelope = {"keyId": control.get("keyId", "key-%d" % (index + 1)),
                "payload": base64.b64encode(payload).decode("ascii"),
                "signature": base64.b64encode(signer.sign(payload)).decode("ascii")}
    return 200, {"catalog": envelope}


def verify_proof(request, body):
    proof = body.get("proof")
    try:
        public = base64.b64decode(proof["publicKey"], validate=True)
        signature = base64.b64decode(proof["signature"], validate=True)
        issued = proof["issuedAt"]
        if not isinstance(issued, int) or len(public) != 32:
            return False
        message = compact([request.server_id(), body.get("customerId"), body.get("installationId"),
                           body.get("endpoint"), body.get("requestId"), issued])
        Ed25519PublicKey.from_public_bytes(public).verify(signature, message)
        return True
    except (InvalidSignature, KeyError, TypeError, ValueError):
        return False


def access(server, request):
    support_control(request)
    caller = support_caller(server, request)
    body = request.json()
    valid = verify_proof(request, body)
    server.event({"event": "access", "endpoint": body.get("endpoint"),
                  "requestId": body.get("requestId"),
                  "publicKey": (body.get("proof") or {}).get("publicKey"), "proofValid": valid})
    if not valid:
        fail(403, "invalid access proof")
    if body.get("customerId") not in caller["customers"]:
        fail(403, "customer access denied")
    control = request.control.get("access", {})
    expires = request.now() + datetime.timedelta(seconds=control.get("grantSeconds", 300))
    grant = {k: body.get(k) for k in ("customerId", "installationId", "endpoint", "requestId")}
    grant.update({"serverId": request.server_id(), "expiresAt": iso(expires),
                  "entries": control.get("entries", {}).get(body.get("endpoint"), [])})
    return 200, grant


ROUTES = [
    ("POST", r"/api/login", login),
    ("GET", r"/api/customers/([^/]+)/printers", customer_printers),
    ("POST", r"/api/printers/lookup", lookup),
    ("POST", r"/api/collectors/enroll", enroll),
    ("POST", r"/api/collectors/recover", recover),
    ("GET", r"/api/collectors/operations/([^/]+)", operation_status),
    ("POST", r"/api/collectors/operations/([^/]+)/cancel", cancel_operation),
    ("POST", r"/api/collectors/check", check),
    ("POST", r"/api/collectors/configuration/ack", acknowledge),
    ("POST", r"/api/telemetry", telemetry),
    ("GET", r"/api/printer-support/manifest", manifest),
    ("POST", r"/api/printer-support/catalog", catalog),
    ("POST", r"/api/printer-support/access", access),
]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as two writes; without this each reply of a kept-alive
    # connection waits for the client's delayed acknowledgement (about 40 ms).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def serve(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        server = self.server
        request = Request(server, self, method, self.path, body)
        server.event({"event": "request", "method": method, "path": request.path,
                      "rawPath": self.path, "authorization": request.authorization,
                      "contentType": self.headers.get("Content-Type"),
                      "bodyBytes": len(body), "body": loggable(body)})
        fault = server.take_fault(request)
        status, reply = 404, {"error": "no such path"}
        if not fault or fault.get("process") or "merge" in fault or "remove" in fault:
            status, reply = route(server, request)
        if fault:
            self.send_fault(fault, status, reply)
        else:
            self.send_reply(status, compact(reply))

    def send_reply(self, status, data, headers=None, announced=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data) if announced is None else announced))
        self.end_headers()
        if status != 204:
            self.wfile.write(data)
        self.wfile.flush()

    def send_fault(self, fault, status, reply):
        time.sleep(fault.get("delayMs", 0) / 1000.0)
        if isinstance(reply, dict):
            reply = dict(reply)
            reply.update(fault.get("merge", {}))
            for key in fault.get("remove", []):
                reply.pop(key, None)
        status = fault.get("status", status if fault.get("process") or "merge" in fault
                           or "remove" in fault else 200)
        if "json" in fault:
            data = compact(fault["json"])
        elif "body" in fault:
            data = fault["body"].encode("utf-8")
        else:
            data = compact(reply)
        if "bodyBytes" in fault:
            size = fault["bodyBytes"]
            data = b'{"pad":"' + b"x" * max(0, size - 10) + b'"}'
        if fault.get("neverEnd"):
            self.close_connection = True
            self.send_reply(status, data[: len(data) // 2], announced=len(data) + 100)
            wait_for_close(self.connection)
            return
        announced = fault.get("contentLength")
        if announced is not None and announced > len(data):
            self.close_connection = True
            self.send_reply(status, data, fault.get("headers"), announced)
            wait_for_close(self.connection)
            return
        self.send_reply(status, data, fault.get("headers"), announced)


def loggable(body):
    if len(body) > MAX_LOGGED_BODY:
        return None
    try:
        return json.loads(body.decode("utf-8")) if body else None
    except (UnicodeDecodeError, ValueError):
        return body.decode("latin-1")


def wait_for_close(connection, limit=600):
    """Holds a connection open, sending nothing, until the client goes."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        readable, _, _ = select.select([connection], [], [], 0.2)
        if readable:
            try:
                if not connection.recv(4096):
                    return
            except (OSError, ssl.SSLError):
                return


def route(server, request):
    for method, pattern, handler in ROUTES:
        match = re.fullmatch(pattern, request.path)
        if match and method == request.method:
            request.match = match
            try:
                return handler(server, request)
            except Reply as reply:
                return reply.status, reply.body
    return 404, {"error": "no such path"}


class CloudServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context, arguments):
        super().__init__(address, Handler)
        self.context = context
        self.control_path = arguments.control
        self.events_path = arguments.events
        self.state = State(arguments.catalog)

    def get_request(self):
        connection, address = self.socket.accept()
        return self.context.wrap_socket(connection, server_side=True,
                                        do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (OSError, ssl.SSLError):
            return  # a client that refuses our certificate
        super().finish_request(request, client_address)

    def read_control(self):
        try:
            with open(self.control_path, "rb") as handle:
                value = json.loads(handle.read() or b"{}")
            return value if isinstance(value, dict) else {}
        except FileNotFoundError:
            return {}

    def take_fault(self, request):
        faults = request.control.get("faults", {})
        listed = faults.get(request.method + " " + request.path, faults.get(request.path))
        if listed is None:
            return None
        for index, fault in enumerate(listed if isinstance(listed, list) else [listed]):
            key = (request.method, request.path, index, json.dumps(fault, sort_keys=True))
            with self.state.lock:
                used = self.state.fault_uses.get(key, 0)
                if "times" in fault and used >= fault["times"]:
                    continue
                self.state.fault_uses[key] = used + 1
            return fault
        return None

    def event(self, record):
        with self.state.events_lock:
            with open(self.events_path, "ab") as handle:
                handle.write(compact(record) + b"\n")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--cert", "--key", "--control", "--events", "--catalog"):
        parser.add_argument(name, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="end when standard input closes (the test that started it is gone)")
    arguments = parser.parse_args()
    if arguments.exit_with_stdin:
        threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)), daemon=True).start()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(arguments.cert, arguments.key)
    server = CloudServer((arguments.host, 0), context, arguments)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
