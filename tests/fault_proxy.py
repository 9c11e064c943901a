"""A loopback HTTP proxy in front of an S3 server, run as its own process (quendal holds the
interpreter lock while it waits for an answer, so the proxy cannot share its process).

    python3 fault_proxy.py http://127.0.0.1:UPSTREAM_PORT

prints its port on the first line, then logs every request and answers those that a planned
fault matches with the fault. Control paths (not logged): POST /__proxy/plan with a JSON list
of [substring of the path, fault] pairs, each used once; GET /__proxy/state gives the log and
the faults not yet met; POST /__proxy/reset empties both. Faults: an HTTP status (int), "reset"
(connection dropped without an answer), "cut" (the whole length announced, half the body sent),
"cut_honest" (half the body, announced as such), "slow" (0.3 s before the answer),
"shift_range" (the ranged request is sent on for the neighbouring 64 KiB block of the same
length, so the answer is a 206 of another range, whose Content-Range says so), ["flip", n,
mask] (byte n of the answer's body XORed with mask, all else as the server sent it),
"trickle" (the answer's status and headers, then its body at 2 bytes a second, for at most
TRICKLE_SECONDS), "unconditional" (the request sent on without its If-Match and
If-Unmodified-Since, as by a server that ignores them).
"""
import http.client
import http.server
import json
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

UPSTREAM = None
TRICKLE_SECONDS = 20
LOCK = threading.Lock()
LOG = []
FAULTS = []


def take_fault(path):
    with LOCK:
        for i, (needle, fault) in enumerate(FAULTS):
            if needle in path:
                del FAULTS[i]
                return fault
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def control(self):
        global LOG
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with LOCK:
            if self.path == "/__proxy/plan":
                FAULTS.extend(tuple(f) for f in json.loads(body))
                out = b"{}"
            elif self.path == "/__proxy/reset":
                LOG.clear()
                FAULTS.clear()
                out = b"{}"
            else:
                out = json.dumps({"log": LOG, "faults": FAULTS}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def forward(self):
        if self.path.startswith("/__proxy/"):
            return self.control()
        with LOCK:
            LOG.append([self.command, self.path, self.headers.get("Range"), dict(self.headers)])
        fault = take_fault(self.path)
        if fault == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        if isinstance(fault, int):
            body = f"<Error><Code>Fault{fault}</Code><Message>planned</Message></Error>".encode()
            self.send_response(fault)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            return
        if fault == "slow":
            time.sleep(0.3)
        conn = http.client.HTTPConnection(UPSTREAM, timeout=30)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        dropped = ("host", "connection") + (("if-match", "if-unmodified-since") if fault == "unconditional" else ())
        headers = {k: v for k, v in self.headers.items() if k.lower() not in dropped}
        if fault == "shift_range" and "Range" in headers:
            start, end = map(int, headers["Range"].removeprefix("bytes=").split("-"))
            shift = -65536 if start >= 65536 else 65536
            headers["Range"] = f"bytes={start + shift}-{end + shift}"
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        if isinstance(fault, list) and fault[0] == "flip" and len(data) > fault[1]:
            data = bytearray(data)
            data[fault[1]] ^= fault[2]
            data = bytes(data)
        if fault == "trickle":
            self.send_response(resp.status)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            started = time.monotonic()
            try:
                for at in range(0, len(data), 2):
                    if time.monotonic() - started > TRICKLE_SECONDS:
                        break
                    self.wfile.write(data[at:at + 2])
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass  # the client gave up
            return
        if fault in ("cut", "cut_honest") and len(data) > 1:
            sent = data[: len(data) // 2]
            self.send_response(resp.status)
            self.send_header("Content-Length", str(len(data) if fault == "cut" else len(sent)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(sent)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in ("content-length", "connection", "transfer-encoding", "server", "date"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = forward


class ProxyProcess:
    """This proxy in a process of its own, with its control paths as methods."""

    def __init__(self, upstream):
        self.proc = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), upstream],
                                     stdout=subprocess.PIPE, text=True)
        self.endpoint = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def _call(self, path, body=None):
        req = urllib.request.Request(self.endpoint + path, data=body, method="POST" if body is not None else "GET")
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def plan(self, *faults):
        self._call("/__proxy/plan", json.dumps(faults).encode())

    def reset(self):
        self._call("/__proxy/reset", b"{}")

    @property
    def log(self):
        return self._call("/__proxy/state")["log"]

    @property
    def faults(self):
        return self._call("/__proxy/state")["faults"]

    def requests_for(self, name):
        return [entry for entry in self.log if entry[1].split("?")[0].endswith("/" + name)]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


if __name__ == "__main__":
    UPSTREAM = sys.argv[1].split("//", 1)[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()
