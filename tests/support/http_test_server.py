"""Local HTTP and HTTPS server for the transport tests.

    python3 http_test_server.py CERT_DIR

Makes a test CA and server certificates in CERT_DIR with the openssl command
line tool, listens on 127.0.0.1 only (ports chosen by the system) and prints
one JSON line with the ports and the CA file, then serves until killed:

    {"http": ..., "https": ..., "expired": ..., "self_signed": ...,
     "wrong_host": ..., "ca": "CERT_DIR/ca.pem"}

"https" holds a certificate for localhost / 127.0.0.1 signed by the CA,
"expired" the same but expired, "self_signed" one signed by itself and
"wrong_host" one of the CA for another name. Every listener serves:

    /ok               200 "ok"
    /echo             POST body back with its Content-Type
    /headers          the request headers as the body
    /sni              the server name the TLS client sent ("" for none)
    /slow?s=N         waits N seconds, then answers 200 "late"
    /stall?s=N        sends headers and 2 bytes, waits N seconds, sends the rest
    /drip?n=N&gap=G   N chunks of one byte, G seconds apart
    /big?n=N          N bytes of a repeating pattern
    /redirect?to=URL&code=C   answers C (302) with Location URL
    /loop             redirects to itself
    /status/C         answers C with a short body

one_connection() is a bare TCP listener for tests that need a peer that is
no HTTP server at all.
"""

import contextlib
import http.server
import json
import os
import socketserver
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

PATTERN = bytes(range(256))


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(
            "[ca]\ndefault_ca = test_ca\n"
            "[test_ca]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
            "default_md = sha256\npolicy = any\ncopy_extensions = copy\nunique_subject = no\n"
            "[any]\ncommonName = supplied\n"
            "[server]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n"
            "extendedKeyUsage = serverAuth\n"
        )
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("1000\n")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=zelvo test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)

    def signed(name, san, start, end):
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + san.split(",")[0].split(":")[1], "-addext", "subjectAltName=" + san, cwd=d)
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", name + ".csr",
                "-out", name + ".pem", "-extensions", "server", "-startdate", start, "-enddate", end,
                "-notext", cwd=d)

    now = time.time()
    stamp = lambda t: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))  # noqa: E731
    signed("good", "DNS:localhost,IP:127.0.0.1", stamp(now - 3600), stamp(now + 86400))
    signed("expired", "DNS:localhost,IP:127.0.0.1", stamp(now - 3 * 86400), stamp(now - 86400))
    signed("wrong_host", "DNS:wrong.example", stamp(now - 3600), stamp(now + 86400))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "self_signed.key", "-out",
            "self_signed.pem", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", cwd=d)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", content_type="text/plain", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if body:
            self.wfile.write(body)

    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))

    def do_GET(self):
        self.route(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.route(self.rfile.read(length))

    def route(self, body):
        path = urllib.parse.urlsplit(self.path).path
        q = self.query()
        if path == "/ok":
            self.reply(200, b"ok", headers=[("X-Test", "yes")])
        elif path == "/echo":
            self.reply(200, body, self.headers.get("Content-Type", ""), [("X-Method", self.command)])
        elif path == "/headers":
            self.reply(200, str(self.headers).encode("latin-1"))
        elif path == "/sni":
            self.reply(200, (getattr(self.connection, "zelvo_sni", None) or "").encode())
        elif path == "/slow":
            time.sleep(float(q.get("s", "5")))
            self.reply(200, b"late")
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"ab")
            self.wfile.flush()
            time.sleep(float(q.get("s", "5")))
            self.wfile.write(b"cd")
        elif path == "/drip":
            n, gap = int(q.get("n", "5")), float(q.get("gap", "0.2"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for _ in range(n):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(gap)
        elif path == "/big":
            n = int(q.get("n", "1000000"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            data = PATTERN * (65536 // len(PATTERN))
            sent = 0
            while sent < n:
                piece = data[: min(len(data), n - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        elif path == "/redirect":
            self.reply(int(q.get("code", "302")), b"moved", headers=[("Location", q.get("to", "/ok"))])
        elif path == "/loop":
            self.reply(302, b"again", headers=[("Location", "/loop")])
        elif path.startswith("/status/"):
            self.reply(int(path[len("/status/"):]), b"status body")
        else:
            self.reply(404, b"no such page")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client that
        # stalls or refuses the certificate blocks nobody else.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that go away early are part of the tests


def tls_context(d, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))

    def remember_sni(sock, server_name, _ctx):
        sock.zelvo_sni = server_name

    ctx.sni_callback = remember_sni
    return ctx


@contextlib.contextmanager
def one_connection(handle, timeout=10):
    """A listener on 127.0.0.1 (port chosen by the system) that accepts one
    connection and hands it to `handle(conn)` in a thread of its own; yields
    the port. The listener closes once that connection is handled, or on
    leaving the block at the latest, and the thread is joined then.

    Waiting for the connection and every read or write on it time out after
    `timeout` seconds."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(timeout)

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(timeout)
            handle(conn)
        listener.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1]
    finally:
        listener.close()
        thread.join(timeout)


def main():
    d = sys.argv[1]
    if not os.path.exists(os.path.join(d, "self_signed.pem")):
        make_certificates(d)
    servers = {}
    for name, cert in [("http", None), ("https", "good"), ("expired", "expired"),
                       ("self_signed", "self_signed"), ("wrong_host", "wrong_host")]:
        s = Server(("127.0.0.1", 0), Handler)
        if cert:
            s.tls = tls_context(d, cert)
        threading.Thread(target=s.serve_forever, daemon=True).start()
        servers[name] = s.server_address[1]
    servers["ca"] = os.path.join(d, "ca.pem")
    print(json.dumps(servers), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
