"""The stand-in's update feed and download.

Registered by stand_in.py (every updates*.py beside it adds routes through register(service)).
The feed offers nothing until a test switches it on; the download serves the archive that the
settings name, signed at each feed request with the build's development key. Switches (control
port, "set"):

  update            "none" (the feed answers 204) or "offer"
  update_version    the offered version (default "0.2.0")
  update_notes      the release notes (any JSON value; default a short text)
  update_url        "trusted" (https, the service host, /api/desktop/download), "untrusted"
                    (the same on port 8443), or any other text, given as it is
  update_archive    path of the .tar.gz that the download serves
  update_key        minisign secret key (default: $SABLO_STAND_IN_UPDATE_KEY)
  update_signature  "good" (prehashed), "legacy" (minisign's legacy form) or "bad" (a valid
                    signature of other bytes)
  update_download   "normal", "oversize" (announces 536,870,913 bytes and sends 64 KiB; queued
                    when the feed is read) or "stall" (answers nothing for update_stall_seconds)
"""

import base64
import os
import pathlib
import subprocess
import tempfile
import time

FEED_PATH = "/api/desktop/updates/linux/x86_64/0.1.2"
DOWNLOAD_PATH = "/api/desktop/download"
OVERSIZE = 536_870_913

DEFAULTS = {
    "update": "none",
    "update_version": "0.2.0",
    "update_notes": "Faster face detection and smaller videos.",
    "update_url": "trusted",
    "update_archive": None,
    "update_key": None,
    "update_signature": "good",
    "update_download": "normal",
    "update_stall_seconds": 60,
}


def setting(svc, name):
    # A setting given as null stays null (the feed then sends "notes": null).
    with svc.lock:
        return svc.settings[name] if name in svc.settings else DEFAULTS[name]


def service_host(request):
    host = request.header("Host") or "localhost"
    return host.rsplit(":", 1)[0] if not host.endswith("]") else host


def download_url(svc, request):
    choice = setting(svc, "update_url")
    host = service_host(request)
    if choice == "trusted":
        return f"https://{host}{DOWNLOAD_PATH}"
    if choice == "untrusted":
        return f"https://{host}:8443{DOWNLOAD_PATH}"
    return choice


def sign(svc, data):
    """Base64 text of a minisign signature file over `data`."""
    key = setting(svc, "update_key") or os.environ.get("SABLO_STAND_IN_UPDATE_KEY")
    if not key:
        raise RuntimeError("no update key: set update_key or SABLO_STAND_IN_UPDATE_KEY")
    mode = setting(svc, "update_signature")
    if mode == "bad":
        data = data + b"\0"
    with tempfile.TemporaryDirectory() as folder:
        message = pathlib.Path(folder) / "update.tar.gz"
        message.write_bytes(data)
        signature = pathlib.Path(folder) / "update.minisig"
        command = ["minisign", "-S", "-s", key, "-m", str(message), "-x", str(signature),
                   "-t", "Sablo stand-in update"]
        if mode == "legacy":
            command.insert(2, "-l")
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return base64.b64encode(signature.read_bytes()).decode()


def archive_bytes(svc):
    path = setting(svc, "update_archive")
    return pathlib.Path(path).read_bytes() if path else b""


def register(service):
    # Imported here: stand_in.py runs as __main__, which holds the answer helpers.
    import __main__ as stand_in

    @service.route("GET", FEED_PATH)
    def feed(svc, request):
        if setting(svc, "update") != "offer":
            return stand_in.Answer(204)
        if setting(svc, "update_download") == "oversize":
            svc.control({"next": [{"path": DOWNLOAD_PATH, "status": 200, "body": "x" * 65536,
                                   "content_length": OVERSIZE,
                                   "headers": {"Content-Type": "application/gzip"}}]})
        return stand_in.json_answer(200, {
            "version": setting(svc, "update_version"),
            "notes": setting(svc, "update_notes"),
            "pub_date": "2026-12-01T09:00:00Z",
            "url": download_url(svc, request),
            "signature": sign(svc, archive_bytes(svc)),
        })

    @service.route("GET", DOWNLOAD_PATH)
    def download(svc, request):
        if setting(svc, "update_download") == "stall":
            time.sleep(float(setting(svc, "update_stall_seconds")))
        return stand_in.Answer(200, archive_bytes(svc), content_type="application/gzip")
