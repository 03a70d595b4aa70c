#!/usr/bin/python3
"""A loopback stand-in for the Sablo web service, for tests and local runs.

Serves HTTPS on 127.0.0.1 with the certificates that the build made (make-certs), and a plain
HTTP control port on 127.0.0.1 through which a test switches answers. Standard library only.
See README.md beside this file for the routes, the switches and how the desktop reaches it.
"""

import argparse
import base64
import hashlib
import http.server
import importlib.util
import json
import pathlib
import secrets
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

TOKEN_ALPHABET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
DEFAULT_SETTINGS = {
    "connect": "approve",  # or "refuse": the sign-in page answers error=access_denied
    "name": "Stand-in User",  # the account's display name
    "expires_in": 3600,  # lifetime given by the token endpoint (any JSON value)
    "access_token": None,  # None: a fresh token; otherwise given as it is (any JSON value)
    "tls": "trusted",  # "untrusted": a certificate no build trusts; "no-handshake": never answer
    "offer_h2": False,  # also offer HTTP/2 in the handshake, to see that a client declines it
}


def random_token():
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()


def is_token(text):
    return isinstance(text, str) and len(text) == 43 and set(text) <= TOKEN_ALPHABET


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


class Answer:
    """What a route gives back: status, body bytes and extra headers."""

    def __init__(self, status, body=b"", headers=None, content_type="application/json"):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = dict(headers or {})
        if content_type and self.body:
            self.headers.setdefault("Content-Type", content_type)


def json_answer(status, value):
    return Answer(status, json.dumps(value, separators=(",", ":")))


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        split = urllib.parse.urlsplit(target)
        self.path = split.path
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        self.headers = headers  # list of (name, value) as received
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def bearer(self):
        value = self.header("Authorization") or ""
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def json(self):
        try:
            return json.loads(self.body.decode())
        except (UnicodeDecodeError, ValueError):
            return None


class Service:
    """The stand-in's state. Routes and the control port share it under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}  # (method, path) -> function(service, request) -> Answer
        self.reset()

    def reset(self):
        with self.lock:
            self.settings = dict(DEFAULT_SETTINGS)
            self.overrides = []  # one-shot answers, first match by path wins
            self.requests = []  # every request served, for tests to inspect
            self.codes = {}  # sign-in code -> (challenge, redirect_uri)
            self.revoked = set()

    def route(self, method, path):
        def register(function):
            self.routes[(method, path)] = function
            return function

        return register

    def setting(self, name):
        with self.lock:
            return self.settings.get(name)

    def take_override(self, path):
        with self.lock:
            for index, override in enumerate(self.overrides):
                if override.get("path") in (None, path):
                    return self.overrides.pop(index)
        return None

    def record(self, request, connection):
        entry = {
            "method": request.method,
            "target": request.target,
            "headers": request.headers,
            "body": request.body.decode(errors="replace"),
            "alpn": connection.selected_alpn_protocol(),
            "tls": connection.version(),
        }
        with self.lock:
            self.requests.append(entry)

    def control(self, command):
        if command.get("reset"):
            self.reset()
        with self.lock:
            self.settings.update(command.get("set", {}))
            self.overrides.extend(command.get("next", []))


service = Service()


@service.route("GET", "/desktop/connect")
def connect(svc, request):
    values = {name: request.query.get(name, [""])[0] for name in
              ("challenge", "state", "redirect_uri")}
    redirect = values["redirect_uri"]
    if not redirect.startswith("http://127.0.0.1:") or not values["challenge"]:
        return Answer(400, "Bad sign-in request.", content_type="text/plain")
    if svc.setting("connect") == "refuse":
        pairs = {"error": "access_denied", "state": values["state"]}
    else:
        code = random_token()
        with svc.lock:
            svc.codes[code] = (values["challenge"], redirect)
        pairs = {"code": code, "state": values["state"]}
    location = redirect + "?" + urllib.parse.urlencode(pairs)
    return Answer(302, headers={"Location": location})


@service.route("POST", "/api/desktop/token")
def token(svc, request):
    body = request.json()
    if not isinstance(body, dict) or request.header("Authorization") is not None:
        return json_answer(400, {"error": "invalid_request"})
    with svc.lock:
        grant = svc.codes.pop(body.get("code"), None)
    verifier = body.get("verifier")
    if (grant is None or not isinstance(verifier, str) or challenge_of(verifier) != grant[0]
            or body.get("redirect_uri") != grant[1]):
        return json_answer(400, {"error": "invalid_grant"})
    access_token = svc.setting("access_token")
    return json_answer(200, {
        "access_token": access_token if access_token is not None else random_token(),
        "token_type": "bearer",
        "expires_in": svc.setting("expires_in"),
    })


def signed_in(svc, request):
    # Tokens of an earlier run stay valid, so that a restarted stand-in keeps a saved session.
    bearer = request.bearer()
    with svc.lock:
        return is_token(bearer) and bearer not in svc.revoked


@service.route("POST", "/api/desktop/logout")
def logout(svc, request):
    if not signed_in(svc, request):
        return json_answer(401, {"error": "unauthorized"})
    with svc.lock:
        svc.revoked.add(request.bearer())
    return json_answer(200, {})


@service.route("POST", "/api/desktop/account")
def account(svc, request):
    if not signed_in(svc, request):
        return json_answer(401, {"error": "unauthorized"})
    return json_answer(200, {"name": svc.setting("name"), "plan": "stand-in"})


def load_route_modules():
    """Files named updates*.py beside this one add their routes through register(service)."""
    for path in sorted(pathlib.Path(__file__).resolve().parent.glob("updates*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.register(service)


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SabloStandIn"

    def log_message(self, format, *args):  # no log
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        request = Request(self.command, self.path, list(self.headers.items()), body)
        service.record(request, self.connection)
        self.close_connection = True
        override = service.take_override(request.path)
        if override is not None:
            return self.send_override(override)
        function = service.routes.get((request.method, request.path))
        answer = function(service, request) if function else json_answer(404, {})
        self.send(answer.status, answer.headers, answer.body)

    do_GET = handle_one
    do_POST = handle_one

    def send(self, status, headers, body, content_length=None):
        self.send_response_only(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if content_length != "none":  # "none": no length, the body runs to the close
            self.send_header("Content-Length", str(len(body) if content_length is None
                                                   else content_length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def send_override(self, override):
        """One-shot answer: status, body (text), headers, and where to stall or cut."""
        stall = float(override.get("stall_seconds", 60))
        time.sleep(float(override.get("delay_seconds", 0)))  # then answer as usual
        if override.get("stall") == "head":
            time.sleep(stall)
            return
        body = override.get("body", "").encode()
        status = int(override.get("status", 200))
        headers = override.get("headers", {"Content-Type": "application/json"})
        cut = override.get("stall") == "body" or override.get("cut") == "body"
        declared = override.get("content_length", len(body) + 100 if cut else None)
        self.send(status, headers, body, declared)
        if override.get("stall") == "body":
            time.sleep(stall)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    """Plain HTTP on loopback: POST /control with a JSON command, GET /requests."""

    def log_message(self, format, *args):
        pass

    def reply(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/requests":
            with service.lock:
                return self.reply(list(service.requests))
        self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            command = json.loads(self.rfile.read(length) or b"{}")
            service.control(command)
        except (ValueError, AttributeError) as error:
            return self.send_error(400, str(error))
        self.reply({"ok": True})


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, address, contexts):
        self.contexts = contexts
        super().__init__(address, ServiceHandler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stalled one blocks no other.
        request.settimeout(120)
        mode = service.setting("tls")
        if mode == "no-handshake":
            time.sleep(120)
            return
        name = "untrusted" if mode == "untrusted" else "stand-in"
        context = self.contexts[(name, bool(service.setting("offer_h2")))]
        try:
            connection = context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            ServiceHandler(connection, client_address, self)
        finally:
            connection.close()


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def tls_context(certs, name, offer_h2):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(certs / f"{name}-server.pem", certs / f"{name}-server.key")
    context.set_alpn_protocols(["h2", "http/1.1"] if offer_h2 else ["http/1.1"])
    return context


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--certs", required=True, help="folder that make-certs filled")
    parser.add_argument("--port", type=int, default=0, help="HTTPS port (0: any free one)")
    parser.add_argument("--control-port", type=int, default=0, help="control port (0: any)")
    args = parser.parse_args()

    certs = pathlib.Path(args.certs)
    contexts = {(name, h2): tls_context(certs, name, h2)
                for name in ("stand-in", "untrusted") for h2 in (False, True)}
    load_route_modules()
    server = TlsServer(("127.0.0.1", args.port), contexts)
    control = ControlServer(("127.0.0.1", args.control_port), ControlHandler)
    for each in (server, control):
        threading.Thread(target=each.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # The one line a starter waits for.
    print(json.dumps({"port": server.server_address[1],
                      "control_port": control.server_address[1]}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
