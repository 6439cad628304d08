#!/usr/bin/python3
"""Local HTTPS distribution server for tests, benchmarks and the demo.

Listens on 127.0.0.1 only. Serves the download-URL query, package files, generated payloads and
the licence page, and can act out the faults a client has to survive: chosen status and body,
bodies without a declared length, redirect chains, stalls before the head or in mid-body, heads
that drip in a line at a time, dropped connections and slow trickles, and every way a server
honours or abuses a range request. See README.md beside this file for the control surface.
"""

import argparse
import email.utils
import fcntl
import http.server
import json
import os
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

QUERY_PATH = "/api/get_download_url.php"
EULA_PATH = "/eula.html"
PACKAGES_PREFIX = "/packages/"
GENERATED_PREFIX = "/generated/"

# Longest stall the server acts out: a client under test gives up long before, and a server
# thread must not linger for ever after it did.
MAX_STALL_SECONDS = 120.0
SOCKET_TIMEOUT_SECONDS = 150.0
PIECE = 64 * 1024

EULA_PAGE = (
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Licence agreement</title></head>\n"
    "<body><h1>Licence agreement</h1><p>Local test copy of the licence page.</p></body></html>\n"
)

# Keys a behaviour may carry, with the type each is read as. Query parameters of a request use the
# same names and override the route's values.
BEHAVIOUR_KEYS = {
    "status": int,
    "reason": str,
    "body": str,
    "content_type": str,
    "chunked": bool,
    "no_length": bool,
    "redirect": int,
    "redirect_to": str,
    "redirect_status": int,
    "stall_head": float,
    "drip_head": int,
    "drip_interval": float,
    "stall_at": int,
    "stall": float,
    "drop_head": bool,
    "drop_at": int,
    "trickle": int,
    "interval": float,
    "rate": int,
    "times": int,
    "retry_after": str,
    "etag": str,
    "weak_etag": bool,
    "last_modified": str,
    "accept_ranges": str,
    "ignore_range": bool,
    "content_range": str,
    "range_status": int,
}

# Keys that say how the file and its ranges are served rather than what goes wrong: they hold
# however often the path was asked for, while the others stop after "times" requests.
LASTING_KEYS = {"content_type", "rate", "etag", "weak_etag", "last_modified", "accept_ranges", "ignore_range",
                "content_range", "range_status"}


# ---- certificates ---------------------------------------------------------------------------

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


DEFAULT_NAMES = "IP:127.0.0.1,DNS:localhost"


def ensure_certificates(cert_dir, host_names=()):
    """Creates a test CA and a server certificate for 127.0.0.1/localhost (and any host_names)
    once per directory and set of names.

    Several servers may start at once on a fresh directory (parallel test runs), so creation is
    serialised with a lock file and published by renaming a finished set into place.
    """
    os.makedirs(cert_dir, exist_ok=True)
    paths = {name: os.path.join(cert_dir, name) for name in ("ca.pem", "server.pem", "server.key")}
    names = ",".join([DEFAULT_NAMES] + ["DNS:" + name for name in host_names])
    names_file = os.path.join(cert_dir, "server.names")
    with open(os.path.join(cert_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(names_file, encoding="utf-8") as f:
                made_for = f.read().strip()
        except FileNotFoundError:
            made_for = DEFAULT_NAMES  # made before the names were recorded
        if made_for == names and all(os.path.exists(p) for p in paths.values()):
            return paths
        work = tempfile.mkdtemp(prefix=".certs-", dir=cert_dir)
        try:
            with open(os.path.join(work, "server.ext"), "w") as ext:
                ext.write("basicConstraints=critical,CA:FALSE\n"
                          "keyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=serverAuth\n"
                          "subjectAltName=%s\n" % names)
            _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
                     "-subj", "/CN=VORNALE local test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
            _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1",
                     cwd=work)
            _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.pem", "-days", "3650",
                     "-extfile", "server.ext", cwd=work)
            with open(os.path.join(work, "server.names"), "w", encoding="utf-8") as f:
                f.write(names + "\n")
            # The key last: its presence is what marks a complete set.
            os.replace(os.path.join(work, "server.names"), names_file)
            for name in ("ca.pem", "server.pem", "server.key"):
                os.replace(os.path.join(work, name), paths[name])
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return paths


# ---- behaviours -----------------------------------------------------------------------------

def _parse_bool(text):
    return text.lower() not in ("", "0", "false", "no")


def behaviour_from_query(query):
    found = {}
    for key, values in urllib.parse.parse_qs(query, keep_blank_values=True).items():
        kind = BEHAVIOUR_KEYS.get(key)
        if kind is None:
            continue
        text = values[-1]
        found[key] = _parse_bool(text) if kind is bool else kind(text)
    return found


def load_routes(path):
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            routes = json.load(f)
    except FileNotFoundError:
        return {}
    if not isinstance(routes, dict):
        raise ValueError("routes file must hold one JSON object keyed by path")
    for route in routes.values():
        if "json" in route:
            route["body"] = json.dumps(route.pop("json"))
    return routes


def pattern_bytes(offset, length):
    """Deterministic payload: byte i of a generated file is i % 251."""
    start = offset % 251
    reps = (start + length) // 251 + 1
    return (bytes(range(251)) * reps)[start:start + length]


class Payload:
    """A body source read piece by piece, so large packages are never held in memory.

    A payload that is an entity of its own (a file, a generated payload) carries the validators
    a range request is judged by: an ETag and a Last-Modified date.
    """

    def __init__(self, size, reader, closer=None, etag=None, last_modified=None):
        self.size = size
        self._reader = reader
        self._closer = closer
        self.etag = etag
        self.last_modified = last_modified

    def read(self, offset, length):
        return self._reader(offset, length)

    def close(self):
        if self._closer:
            self._closer()

    @staticmethod
    def of_bytes(data):
        return Payload(len(data), lambda offset, length: data[offset:offset + length])

    @staticmethod
    def of_file(path):
        f = open(path, "rb")
        st = os.fstat(f.fileno())

        def read(offset, length):
            f.seek(offset)
            return f.read(length)
        return Payload(st.st_size, read, f.close, etag='"%x-%x"' % (st.st_size, st.st_mtime_ns),
                       last_modified=email.utils.formatdate(st.st_mtime, usegmt=True))

    @staticmethod
    def generated(size):
        return Payload(size, pattern_bytes, etag='"generated-%d"' % size,
                       last_modified="Mon, 01 Jan 2024 00:00:00 GMT")


# ---- server ---------------------------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vornale-distribution-test"

    def setup(self):
        super().setup()
        # The head and the body go out in separate writes: without this, the body of every
        # small answer waits for the client's delayed acknowledgement (about 40 ms), which a
        # production web server does not make its clients wait.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):  # noqa: N802 - the base class's name
        self.server.log_request_line(self.path)
        split = urllib.parse.urlsplit(self.path)
        behaviour = dict(self.server.route_for(split.path))
        behaviour.update(behaviour_from_query(split.query))
        if self.server.count_request(split.path) > behaviour.get("times", 1 << 62):
            behaviour = {k: v for k, v in behaviour.items() if k in LASTING_KEYS}
        self.answer = {"status": 0, "sent": 0}
        try:
            self.serve(split, behaviour)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True
        finally:
            self.server.log_served({
                "target": self.path,
                "range": self.headers.get("Range"),
                "if_range": self.headers.get("If-Range"),
                "user_agent": self.headers.get("User-Agent"),
                "status": self.answer["status"],
                "sent": self.answer["sent"],
            })

    def host(self):
        return "127.0.0.1:%d" % self.server.server_address[1]

    def expand(self, text):
        return text.replace("{host}", self.host())

    def serve(self, split, b):
        if b.get("drop_head"):
            self.drop()
            return
        if b.get("stall_head"):
            self.close_connection = True
            time.sleep(min(b["stall_head"], MAX_STALL_SECONDS))

        if b.get("redirect", 0) > 0 or "redirect_to" in b:
            self.send_redirect(split, b)
            return

        payload, status, content_type = self.payload_for(split.path, b)
        if payload is None:
            return
        try:
            self.send_body(payload, status, content_type, b)
        finally:
            payload.close()

    def send_redirect(self, split, b):
        if "redirect_to" in b and b.get("redirect", 0) <= 0:
            location = self.expand(b["redirect_to"])
        else:
            query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
            remaining = b["redirect"] - 1
            if remaining > 0:
                query["redirect"] = [str(remaining)]
            else:
                query.pop("redirect", None)
            location = "https://%s%s" % (self.host(), split.path)
            encoded = urllib.parse.urlencode(query, doseq=True)
            if encoded:
                location += "?" + encoded
        self.send_response(b.get("redirect_status", 302))
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def payload_for(self, path, b):
        """Chooses the body; returns (None, ...) when a response was already sent."""
        status = b.get("status", 200)
        content_type = b.get("content_type", "application/octet-stream")
        if "body" in b:
            return Payload.of_bytes(self.expand(b["body"]).encode("utf-8")), status, \
                b.get("content_type", "text/plain; charset=utf-8")
        if "status" in b and status >= 300:
            text = "%d %s\n" % (status, b.get("reason", self.responses.get(status, ("",))[0]))
            return Payload.of_bytes(text.encode()), status, "text/plain; charset=utf-8"
        if path == QUERY_PATH:
            answer = json.dumps(self.server.default_answer(self.host()))
            return Payload.of_bytes(answer.encode()), status, "application/json"
        if path == EULA_PATH:
            return Payload.of_bytes(EULA_PAGE.encode()), status, "text/html; charset=utf-8"
        if path.startswith(GENERATED_PREFIX):
            size_text = path[len(GENERATED_PREFIX):].split("/", 1)[0]
            if size_text.isdigit():
                return Payload.generated(int(size_text)), status, content_type
        if path.startswith(PACKAGES_PREFIX) and self.server.packages_dir:
            name = urllib.parse.unquote(path[len(PACKAGES_PREFIX):])
            if name and "/" not in name and name not in (".", ".."):
                full = os.path.join(self.server.packages_dir, name)
                if os.path.isfile(full):
                    return Payload.of_file(full), status, content_type
        self.send_plain(404, "not found\n")
        return None, 0, ""

    def send_plain(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def range_answer(self, payload, status, b):
        """How a range request is answered: (status, first byte, Content-Range or None)."""
        asked = self.headers.get("Range")
        if status != 200 or not asked or b.get("ignore_range") or payload.etag is None:
            return status, 0, None
        if_range = self.headers.get("If-Range")
        if if_range is not None:
            # A weak ETag never matches; another version than the client's gets the whole of this one.
            validators = (self.etag_of(payload, b), self.last_modified_of(payload, b))
            if if_range.startswith("W/") or if_range not in validators:
                return 200, 0, None
        if "range_status" in b:
            return b["range_status"], 0, b.get("content_range", "bytes */%d" % payload.size)
        first = None
        if asked.startswith("bytes=") and "," not in asked:
            start, _, end = asked[len("bytes="):].partition("-")
            if start.isdigit() and (end == "" or end.isdigit()):
                first = int(start)
        if first is None:
            return 200, 0, None
        if first >= payload.size:
            return 416, 0, b.get("content_range", "bytes */%d" % payload.size)
        return 206, first, b.get("content_range", "bytes %d-%d/%d" % (first, payload.size - 1, payload.size))

    def etag_of(self, payload, b):
        etag = b.get("etag", payload.etag)
        if etag and not etag.startswith('"') and not etag.startswith("W/"):
            etag = '"%s"' % etag
        if etag and b.get("weak_etag"):
            etag = "W/" + etag
        return etag

    def last_modified_of(self, payload, b):
        return b.get("last_modified", payload.last_modified)

    def send_body(self, payload, status, content_type, b):
        chunked = b.get("chunked", False)
        no_length = b.get("no_length", False)
        status, first, content_range = self.range_answer(payload, status, b)
        size = payload.size - first if status != 416 else 0
        self.answer["status"] = status
        if "reason" in b:
            self.send_response(status, b["reason"])
        else:
            self.send_response(status)
        self.drip_head_lines(b)
        self.send_header("Content-Type", content_type)
        if payload.etag is not None:
            for name, value in (("ETag", self.etag_of(payload, b)),
                                ("Last-Modified", self.last_modified_of(payload, b)),
                                ("Accept-Ranges", b.get("accept_ranges", "bytes"))):
                if value:
                    self.send_header(name, value)
        if content_range is not None:
            self.send_header("Content-Range", content_range)
        if "retry_after" in b:
            self.send_header("Retry-After", b["retry_after"])
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()

        trickle = b.get("trickle", 0)
        interval = min(b.get("interval", 0.0), MAX_STALL_SECONDS)
        stall_at = b.get("stall_at", -1) if "stall" in b else -1
        drop_at = b.get("drop_at", -1)
        rate = b.get("rate", 0)
        if stall_at >= 0 or drop_at >= 0 or trickle:
            self.close_connection = True

        sent = 0
        started = time.monotonic()
        while sent < size:
            step = trickle if trickle > 0 else PIECE
            for limit in (stall_at, drop_at):
                if limit > sent:
                    step = min(step, limit - sent)
            if sent == stall_at:
                self.wfile.flush()
                time.sleep(min(b["stall"], MAX_STALL_SECONDS))
                stall_at = -1
                continue
            if sent == drop_at:
                self.drop()
                return
            piece = payload.read(first + sent, min(step, size - sent))
            if not piece:
                break
            self.write_piece(piece, chunked)
            sent += len(piece)
            self.answer["sent"] = sent
            if trickle and sent < size:
                time.sleep(interval)
            if rate:
                ahead = sent / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
        if sent == drop_at:
            self.drop()
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        elif no_length:
            # Closing ends such a body; a real server says so with TLS's close_notify, without
            # which a careful client (libcurl on GnuTLS) takes the close for a cut-off body.
            self.wfile.flush()
            try:
                self.connection.unwrap()
            except (ssl.SSLError, OSError):
                pass

    def drip_head_lines(self, b):
        """Sends the head so far, then `drip_head` more header lines `drip_interval` apart."""
        lines = b.get("drip_head", 0)
        if lines <= 0:
            return
        self.close_connection = True
        interval = min(b.get("drip_interval", 1.0), MAX_STALL_SECONDS)
        self.flush_headers()
        for i in range(lines):
            time.sleep(interval)
            self.send_header("X-Drip-%d" % i, "still there")
            self.flush_headers()

    def write_piece(self, piece, chunked):
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)

    def drop(self):
        """Ends the connection at once, without a TLS close or a complete response."""
        self.close_connection = True
        self.wfile.flush()
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class DistributionServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    request_queue_size = 64

    def __init__(self, port, tls_context, options):
        self.tls_context = tls_context
        self.packages_dir = options.packages
        self.routes_file = options.routes
        self.log_file = options.log
        self.version = options.version
        self.package = options.package
        self.log_lock = threading.Lock()
        self.counts_lock = threading.Lock()
        self.counts = {}
        self.counts_written = None
        # A chosen port is taken again at once after an earlier server's connections, which
        # linger in TIME_WAIT; a port another server listens on is still refused.
        self.allow_reuse_address = port != 0
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The handshake happens here, on the connection's own thread, so a client that connects
        # and never speaks cannot hold up the accept loop.
        request.settimeout(SOCKET_TIMEOUT_SECONDS)
        # Before the request is known, only the routes file's "(handshake)" entry applies.
        stall = self.route_for("(handshake)").get("stall_handshake")
        if stall:
            time.sleep(min(float(stall), MAX_STALL_SECONDS))
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass

    def route_for(self, path):
        try:
            return load_routes(self.routes_file).get(path, {})
        except (OSError, ValueError) as error:
            print("routes file unreadable: %s" % error, file=sys.stderr, flush=True)
            return {}

    def default_answer(self, host):
        package = self.package
        if package is None and self.packages_dir and os.path.isdir(self.packages_dir):
            names = sorted(n for n in os.listdir(self.packages_dir)
                           if os.path.isfile(os.path.join(self.packages_dir, n)))
            package = names[0] if names else None
        url = ("https://%s%s%s" % (host, PACKAGES_PREFIX, urllib.parse.quote(package))
               if package else "https://%s%s1048576/vornale_linux.tar.gz" % (host, GENERATED_PREFIX))
        return {"success": True, "version": self.version, "url": url}

    def log_request_line(self, target):
        if not self.log_file:
            return
        with self.log_lock, open(self.log_file, "a", encoding="utf-8") as log:
            log.write("GET %s\n" % target)

    def log_served(self, answer):
        if not self.log_file:
            return
        with self.log_lock, open(self.log_file, "a", encoding="utf-8") as log:
            log.write("SERVED %s\n" % json.dumps(answer))

    def count_request(self, path):
        """How many requests for `path` came since the routes file was last written, this one
        included."""
        try:
            st = os.stat(self.routes_file) if self.routes_file else None
            written = (st.st_ino, st.st_mtime_ns) if st else None
        except OSError:
            written = None
        with self.counts_lock:
            if written != self.counts_written:
                self.counts_written = written
                self.counts = {}
            self.counts[path] = self.counts.get(path, 0) + 1
            return self.counts[path]


def watch_stdin():
    """Exits when standard input closes: the parent that started us is gone."""
    try:
        while os.read(sys.stdin.fileno(), 4096):
            pass
    except OSError:
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert-dir", required=True,
                        help="where the test CA and server certificate live (made on first use)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--host-name", action="append", default=[],
                        help="another DNS name the server certificate is valid for (repeatable)")
    parser.add_argument("--packages", help="directory whose files are served under /packages/")
    parser.add_argument("--package", help="file name the default answer points at")
    parser.add_argument("--version", default="1.0.0", help="version text of the default answer")
    parser.add_argument("--routes", help="JSON file of per-path behaviours, re-read per request")
    parser.add_argument("--log", help="file that receives one line per request")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="exit when standard input closes (for test harnesses)")
    parser.add_argument("--make-certs", action="store_true",
                        help="only create the certificates, print the CA path and exit")
    options = parser.parse_args()

    certs = ensure_certificates(options.cert_dir, options.host_name)
    if options.make_certs:
        print(certs["ca.pem"], flush=True)
        return

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(certs["server.pem"], certs["server.key"])
    tls.set_alpn_protocols(["http/1.1"])
    server = DistributionServer(options.port, tls, options)
    if options.exit_with_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    print("ca file: %s" % certs["ca.pem"], file=sys.stderr, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
