#!/usr/bin/env python3
"""The exchange's end of TLS for the tests: TLS listeners on 127.0.0.1 and ::1 in front of the plain fake
exchange. Certificates are made at every start with the openssl CLI, so no key is ever kept.
A process of its own, so the Wine tests reach it as they reach the fake exchange; the benchmarks keep
theirs in-process (bench/tls_front.cpp) so that no interpreter's time is in their figures.

  tls_front.py --control PORT
      Connects to 127.0.0.1:PORT (the test program), tells it the certificates (ca-file, ca-der,
      trusted-sha256, self-sha256, wrongname-sha256, then ready) and serves its commands, one per
      line, each answered by one line:
        route UPSTREAM trusted|self|wrongname pass|pieces|cut   -> port Q
        handshakes Q                                            -> handshakes N
        connections Q                                           -> connections N
      Exits, removing its certificates, when that connection closes.
  tls_front.py --listen PORT --upstream UPORT [--cert-dir DIR]
      For the demo: serves the self-signed certificate in front of UPORT until SIGTERM.

Modes: pass sends the ciphertext as it is produced; pieces sends it 5 bytes at a time (1 ms apart
once the handshake is over), so a client must join records across reads; cut makes the route's
first connection send half of the first record after the login's reply, then reset. The
exchange's FullyBooted right behind the reply passes: were that cut, the reconnect could log in
before the test rings, and take the call meant for the cut record.
"""
import errno
import fcntl
import hashlib
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

CONFIG = """
[ca]
default_ca = test
[test]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[local_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[wrong_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""
# name: (common name, extensions, signed by the CA)
CERTS = {"ca": ("Dorvex test CA", "ca_ext", False), "trusted": ("localhost", "local_ext", True),
         "self": ("localhost", "local_ext", False), "wrongname": ("wrong.example", "wrong_ext", True)}
NEEDLE = b"Authentication accepted"
BOOTED = b"Event: FullyBooted\r\n"


def make_certs(folder):
    """Writes NAME.pem and NAME.key for every certificate; returns {name: DER}."""
    def openssl(*args):
        done = subprocess.run(["openssl", *args], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode:
            raise RuntimeError("openssl %s: %s" % (args[0], done.stderr.decode(errors="replace").strip()))
    # An RSA key takes 0.1 to 0.5 s: make the four at once.
    keys = [subprocess.Popen(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                              "-out", name + ".key"], cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for name in CERTS]
    if any(k.wait() for k in keys):
        raise RuntimeError("openssl genpkey failed")
    # Random serials: Windows tells certificates apart by issuer and serial, and every start
    # makes a new "Dorvex test CA".
    serial = "%s\n" % os.urandom(8).hex()
    for name, text in (("ca.cnf", CONFIG), ("index.txt", ""), ("serial", serial)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    # `openssl ca` is the CLI's only way to back-date notBefore: a client whose clock runs a
    # little behind still takes the certificates.
    now = time.time()
    start, end = (time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now + d * 86400)) for d in (-1, 30))
    ders = {}
    for name, (cn, ext, by_ca) in CERTS.items():
        openssl("req", "-new", "-config", "ca.cnf", "-key", name + ".key", "-subj", "/CN=" + cn, "-out", name + ".csr")
        signer = ["-cert", "ca.pem", "-keyfile", "ca.key"] if by_ca else ["-selfsign", "-keyfile", name + ".key"]
        openssl("ca", "-batch", "-notext", "-config", "ca.cnf", *signer, "-in", name + ".csr", "-out", name + ".pem",
                "-extensions", ext, "-startdate", start, "-enddate", end)
        with open(os.path.join(folder, name + ".pem")) as f:
            ders[name] = ssl.PEM_cert_to_DER_cert(f.read())
    return ders


def server_context(folder, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    return ctx


def listen_on_both(port):
    """Listeners on 127.0.0.1 and ::1 at one port (the system's choice for 0); only the first
    where this system has no IPv6."""
    for _ in range(20):
        v4 = socket.create_server(("127.0.0.1", port), backlog=64)
        try:
            v6 = socket.create_server(("::1", v4.getsockname()[1]), family=socket.AF_INET6, backlog=64)
            return [v4, v6]
        except OSError as e:
            v4.close()
            if port or e.errno != errno.EADDRINUSE:
                break
    return [socket.create_server(("127.0.0.1", port), backlog=64)]


class Route:
    """One TLS listener (on each loopback address) in front of one upstream port, with its
    counters."""

    def __init__(self, upstream, ctx, mode, port=0):
        self.upstream, self.ctx, self.mode = upstream, ctx, mode
        self.lock = threading.Lock()
        self.connections = self.handshakes = 0
        listeners = listen_on_both(port)
        self.port = listeners[0].getsockname()[1]
        for listener in listeners:
            threading.Thread(target=self.accept, args=(listener,), daemon=True).start()

    def count(self, what):
        with self.lock:
            setattr(self, what, getattr(self, what) + 1)
            return getattr(self, what)

    def accept(self, listener):
        while True:
            client, _ = listener.accept()
            first = self.count("connections") == 1
            mode = "pass" if self.mode == "cut" and not first else self.mode
            threading.Thread(target=Connection(self, client, mode).run, daemon=True).start()


class Connection:
    """The TLS session of one client and, once its handshake is done, its upstream connection.
    One thread moves both ways, since an SSLObject serves one caller at a time."""

    def __init__(self, route, client, mode):
        self.route, self.client, self.mode = route, client, mode
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = route.ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.established = False
        self.seen = b""  # the upstream's bytes, until the login's reply (cut)
        self.cut_armed = False

    def run(self):
        upstream = None
        try:
            # Small writes must leave at once: pieces are meant to arrive apart, a cut's last
            # bytes held back by Nagle would die with the reset, and the relay's own write
            # boundaries (the handshake's end, then the greeting once the upstream is connected)
            # would otherwise wait for a delayed acknowledgement no direct server meets.
            self.client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if not self.handshake():
                return
            self.route.count("handshakes")
            upstream = socket.create_connection(("127.0.0.1", self.route.upstream))
            self.relay(upstream)
        except (OSError, ssl.SSLError):
            pass
        finally:
            self.client.close()
            if upstream:
                upstream.close()

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self.flush()
                self.established = True
                return True
            except ssl.SSLWantReadError:
                self.flush()
                data = self.client.recv(65536)
                if not data:
                    return False
                self.incoming.write(data)
            except ssl.SSLError:
                self.flush()  # the alert, if any
                return False

    def relay(self, upstream):
        # The client's first data may have come with its Finished, already read into the BIO
        # during the handshake: select would never report it.
        if not self.pass_on(upstream):
            return
        while True:
            ready, _, _ = select.select([self.client, upstream], [], [])
            if self.client in ready:
                data = self.client.recv(65536)
                if not data:
                    return
                self.incoming.write(data)
                if not self.pass_on(upstream):
                    return
            if upstream in ready:
                data = upstream.recv(65536)
                if not data:
                    self.close_notify()
                    return
                if self.cut(data):
                    return
                self.tls.write(data)
                self.flush()

    def pass_on(self, upstream):
        """Sends upstream all the plain text the BIO holds; False on the client's close_notify."""
        try:
            while True:
                upstream.sendall(self.tls.read(65536))
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLZeroReturnError:
            return False
        self.flush()
        return True

    def flush(self):
        data = self.outgoing.read()
        if self.mode != "pieces":
            self.client.sendall(data)
            return
        for at in range(0, len(data), 5):
            if at and self.established:
                time.sleep(0.001)
            self.client.sendall(data[at:at + 5])

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLError:
            pass  # a memory BIO cannot wait for the client's reply
        self.flush()
        # Closing with unread bytes would send a reset ahead of close_notify: let the client
        # close first (bounded).
        self.client.shutdown(socket.SHUT_WR)
        self.client.settimeout(2)
        while self.client.recv(65536):
            pass

    def unacknowledged(self):
        return struct.unpack("i", fcntl.ioctl(self.client, termios.TIOCOUTQ, b"\0" * 4))[0]

    def cut(self, data):
        """True when this upstream data ended the connection (mode cut)."""
        if self.mode != "cut":
            return False
        if not self.cut_armed:
            self.seen += data
            at = self.seen.find(NEEDLE)
            end = self.seen.find(b"\r\n\r\n", at) if at >= 0 else -1
            if end < 0:
                return False
            self.cut_armed = True
            rest = len(self.seen) - (end + 4)  # what came after the reply, in this same data
            if not rest:
                return False
            self.tls.write(data[:-rest])
            self.flush()
            data = data[-rest:]
        if data.startswith(BOOTED) and data.find(b"\r\n\r\n") == len(data) - 4:
            self.tls.write(data)
            self.flush()
            return False
        self.tls.write(data)
        cipher = self.outgoing.read()
        record = 5 + int.from_bytes(cipher[3:5], "big")
        self.client.sendall(cipher[:record // 2])
        # A reset drops what the client's system has not acknowledged yet: wait for that first.
        deadline = time.monotonic() + 1
        while self.unacknowledged() and time.monotonic() < deadline:
            time.sleep(0.001)
        self.client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return True


def sha256(der):
    return hashlib.sha256(der).hexdigest().upper()


def control(port):
    # Started by a test whose output ctest reads: holding that pipe (or any of the test's
    # sockets) would keep the test alive after it ends. Errors go over the control connection.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)
    conn = socket.create_connection(("127.0.0.1", port))
    folder = tempfile.mkdtemp(prefix="dorvex-tls-")
    try:
        try:
            ders = make_certs(folder)
            contexts = {name: server_context(folder, name) for name in ("trusted", "self", "wrongname")}
        except (OSError, RuntimeError, ssl.SSLError) as e:
            conn.sendall(("error %s\n" % str(e).replace("\n", " ")).encode())
            return
        conn.sendall(("ca-file %s\nca-der %s\ntrusted-sha256 %s\nself-sha256 %s\nwrongname-sha256 %s\nready\n" % (
            os.path.join(folder, "ca.pem"), ders["ca"].hex().upper(), sha256(ders["trusted"]),
            sha256(ders["self"]), sha256(ders["wrongname"]))).encode())
        routes = {}
        for line in conn.makefile("r", encoding="ascii", errors="replace"):
            words = line.split()
            try:
                if len(words) == 4 and words[0] == "route" and words[2] in contexts and words[3] in ("pass", "pieces", "cut"):
                    route = Route(int(words[1]), contexts[words[2]], words[3])
                    routes[route.port] = route
                    reply = "port %d" % route.port
                elif len(words) == 2 and words[0] in ("handshakes", "connections"):
                    reply = "%s %d" % (words[0], getattr(routes[int(words[1])], words[0]))
                else:
                    reply = "error unknown command"
            except (ValueError, KeyError, OSError) as e:
                reply = "error %s" % e
            conn.sendall((reply + "\n").encode())
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def standalone(port, upstream, cert_dir):
    folder = cert_dir or tempfile.mkdtemp(prefix="dorvex-tls-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        os.makedirs(folder, exist_ok=True)
        der = make_certs(folder)["self"]
        route = Route(upstream, server_context(folder, "self"), "pass", port)
        fingerprint = sha256(der)
        print("listening on %d" % route.port)
        print("sha256 " + ":".join(fingerprint[i:i + 2] for i in range(0, 64, 2)), flush=True)
        threading.Event().wait()
    finally:
        if not cert_dir:
            shutil.rmtree(folder, ignore_errors=True)


def main(argv):
    # Nothing the starting process left open (its sockets, its pipes) may live on in here.
    os.closerange(3, 65536)
    args = dict(zip(argv[1::2], argv[2::2]))
    try:
        if "--control" in args:
            control(int(args["--control"]))
        elif "--listen" in args and "--upstream" in args:
            standalone(int(args["--listen"]), int(args["--upstream"]), args.get("--cert-dir"))
        else:
            raise ValueError
    except ValueError:
        sys.exit(__doc__)
    except KeyboardInterrupt:
        pass
    # The connection threads may sit in blocking calls: leave without waiting for them.
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv)
