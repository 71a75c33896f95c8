"""Shared core of the stand-in services.

A small threaded HTTP/1.1 server that listens on a UNIX socket and on a loopback TCP port,
records every request byte for byte, answers from scripts set by tests, and otherwise hands
the request to the service (agent core, management server). A separate loopback port takes
control requests. See README.md for the control channel.
"""

import argparse
import http
import json
import os
import shutil
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

MAX_HEAD_BYTES = 1 << 20


def reason_phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


class Reply:
    """One answer: status, header lines and body, plus how to deliver it."""

    def __init__(self, status=200, body=b"", content_type="", headers=None,
                 delay_ms=0, hang=False, drop=False, close=False, cut_upload_after=-1):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.content_type = content_type
        self.headers = list(headers or [])
        self.delay_ms = delay_ms
        self.hang = hang
        self.drop = drop
        self.close = close
        self.cut_upload_after = cut_upload_after  # body bytes read before the reset; -1: none

    def head(self, close):
        lines = ["HTTP/1.1 %d %s" % (self.status, reason_phrase(self.status))]
        if self.content_type:
            lines.append("Content-Type: " + self.content_type)
        lines.extend(self.headers)
        lines.append("Content-Length: %d" % len(self.body))
        if close:
            lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def json_reply(value, status=200):
    return Reply(status, json.dumps(value), "application/json")


def error_reply(status, domain, code, msg=""):
    """The service's error body; clients look for this exact content type."""
    return json_reply({"domain": domain, "code": code, "debug": {"msg": msg}}, status)


def text(data):
    """Raw bytes as a string that keeps every byte (one code point per byte)."""
    return data.decode("latin-1")


def form_fields(encoded):
    """Fields of a form or query text, percent-decoded; the first of a repeated name wins."""
    fields = {}
    for name, value in urllib.parse.parse_qsl(encoded, keep_blank_values=True, encoding="latin-1"):
        fields.setdefault(name, value)
    return fields


class Request:
    def __init__(self, listener, method, target, version, headers, body, connection_id=0):
        self.listener = listener
        self.connection_id = connection_id  # which accepted connection carried it
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # "Name: value" lines as received
        self.body = body        # bytes
        self.received_at = time.monotonic()

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else ""

    def query_fields(self):
        return form_fields(self.query)

    def header(self, name):
        """Value of the first header line with that name (case-insensitive), or None."""
        wanted = name.lower()
        for line in self.headers:
            key, _, value = line.partition(":")
            if key.strip().lower() == wanted:
                return value.strip()
        return None

    def json_body(self):
        """The body as a JSON value, or None when it is not JSON."""
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    def record(self):
        return {"listener": self.listener, "connection": self.connection_id,
                "method": self.method, "target": self.target,
                "headers": self.headers, "body": text(self.body),
                "received_at": self.received_at}


class Script:
    """A test's canned answer for targets that match a pattern."""

    def __init__(self, pattern, reply_fields):
        self.pattern = pattern
        self.method = reply_fields.get("method", "")
        self.times = reply_fields.get("times", -1)
        self.reply = self._build(reply_fields)
        self.pass_through = reply_fields.get("pass_through", False)

    @staticmethod
    def _build(reply_fields):
        body = reply_fields.get("body", "")
        content_type = reply_fields.get("content_type", "")
        if not body and (reply_fields.get("domain") or reply_fields.get("code")):
            body = json.dumps({"domain": reply_fields.get("domain", ""), "code": reply_fields.get("code", ""),
                               "debug": {"msg": reply_fields.get("debug_msg", "")}})
            content_type = "application/json"
        headers = []
        if reply_fields.get("retry_after_s", -1) >= 0:
            headers.append("Retry-After: %d" % reply_fields["retry_after_s"])
        headers.extend(reply_fields.get("extra_headers", []))
        return Reply(reply_fields.get("status", 200), body.encode("latin-1"), content_type, headers,
                     reply_fields.get("delay_ms", 0), reply_fields.get("hang", False), reply_fields.get("drop", False),
                     reply_fields.get("close", False), reply_fields.get("cut_upload_after", -1))

    def matches(self, request):
        if self.times == 0 or (self.method and self.method != request.method):
            return False
        if self.pattern.endswith("*"):
            return request.target.startswith(self.pattern[:-1])
        return request.target == self.pattern


class Listener:
    """One listening socket with the connections it accepted."""

    def __init__(self, name, make_socket, server):
        self.name = name
        self.make_socket = make_socket
        self.server = server
        self.sock = None
        self.connections = set()
        self.stopped = threading.Event()

    def start(self):
        self.stopped = threading.Event()
        self.sock = self.make_socket()
        self.sock.listen(128)
        threading.Thread(target=self._accept, args=(self.sock, self.stopped), daemon=True).start()

    def stop(self):
        """Closes the listening socket, cuts open connections and ends hanging answers."""
        self.stopped.set()
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
            self.sock = None
        with self.server.lock:
            open_connections = list(self.connections)
        for conn in open_connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _accept(self, sock, stopped):
        while not stopped.is_set():
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            with self.server.lock:
                self.connections.add(conn)
            threading.Thread(target=self._serve, args=(conn, stopped), daemon=True).start()

    def _serve(self, conn, stopped):
        try:
            Connection(conn, self, stopped).run()
        except OSError:
            pass
        finally:
            with self.server.lock:
                self.connections.discard(conn)
            conn.close()


class Connection:
    """Reads requests from one socket and answers them, keeping it alive between requests."""

    def __init__(self, conn, listener, stopped):
        self.conn = conn
        self.listener = listener
        self.id = listener.server.next_connection_id()
        self.stopped = stopped
        self.buffer = bytearray()  # received and not yet consumed

    def run(self):
        while not self.stopped.is_set():
            request = self.read_request()
            if request is None:
                return
            if not self.listener.server.dispatch(self, request):
                return

    def _fill(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data

    def _read_line(self):
        searched = 0
        while (end := self.buffer.find(b"\r\n", searched)) < 0:
            if len(self.buffer) > MAX_HEAD_BYTES:
                raise EOFError
            searched = max(0, len(self.buffer) - 1)
            self._fill()
        line = bytes(self.buffer[:end])
        del self.buffer[:end + 2]
        return line

    def _read_exact(self, size):
        while len(self.buffer) < size:
            self._fill()
        data = bytes(self.buffer[:size])
        del self.buffer[:size]
        return data

    def read_request(self):
        try:
            line = self._read_line()
            while line == b"":  # tolerate blank lines between requests
                line = self._read_line()
            parts = text(line).split(" ")
            if len(parts) != 3:
                return None
            method, target, version = parts
            headers = []
            while True:
                line = self._read_line()
                if line == b"":
                    break
                headers.append(text(line))
            request = Request(self.listener.name, method, target, version, headers, b"", self.id)
            cut_after = self.listener.server.cut_upload_after(request)
            expect = request.header("Expect")
            if expect is not None and expect.lower() == "100-continue" and cut_after != 0:
                self.conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            if cut_after >= 0:
                # Waits for that many bytes of the body, so that the sender has surely begun
                # it, then resets with the rest still arriving: the sender's next write fails.
                request.body = self._read_exact(cut_after)
                self.listener.server.record(request)
                self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return None
            request.body = self._read_body(request)
            request.received_at = time.monotonic()
            return request
        except (EOFError, OSError, ValueError):
            return None

    def _read_body(self, request):
        encoding = request.header("Transfer-Encoding")
        if encoding is not None and "chunked" in encoding.lower():
            body = bytearray()
            while True:
                size = int(self._read_line().split(b";")[0].strip(), 16)
                if size == 0:
                    while self._read_line() != b"":  # trailer lines
                        pass
                    return bytes(body)
                body += self._read_exact(size)
                self._read_line()
        length = request.header("Content-Length")
        return self._read_exact(int(length)) if length else b""

    def wants_close(self, request):
        connection = (request.header("Connection") or "").lower()
        if request.version == "HTTP/1.0":
            return connection != "keep-alive"
        return connection == "close"

    def send(self, request, reply):
        """Delivers a reply; returns whether the connection stays open."""
        if reply.delay_ms > 0 and self.stopped.wait(reply.delay_ms / 1000.0):
            return False
        if reply.hang:
            self.stopped.wait()
            return False
        if reply.close:
            return False
        close = self.wants_close(request)
        if reply.drop:
            body = reply.body or b"x" * 64
            whole = Reply(reply.status, body, reply.content_type, reply.headers)
            self.conn.sendall(whole.head(False) + body[:len(body) // 2])
            return False
        data = reply.head(close)
        if request.method != "HEAD":
            data += reply.body
        self.conn.sendall(data)
        return not close


class SimServer:
    """Listeners, recorded requests and scripts of one stand-in process."""

    def __init__(self, service, socket_path, port=0):
        self.service = service
        self.lock = threading.Lock()  # guards requests, scripts and every listener's connections
        self.requests = []
        self.scripts = []
        self.socket_path = socket_path
        self.port = port
        self.listeners = []
        self.control = None
        self.connections_accepted = 0

    def next_connection_id(self):
        """1 for the first connection any listener accepted, then 2, 3, ..."""
        with self.lock:
            self.connections_accepted += 1
            return self.connections_accepted

    # Listeners ---------------------------------------------------------------------------

    def _unix_socket(self):
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.socket_path)
        return sock

    def _tcp_socket(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        return sock

    def _tcp_listener(self):
        def make():
            sock = self._tcp_socket(self.port)
            self.port = sock.getsockname()[1]  # the first start picks a free port, later ones keep it
            return sock
        return make

    def start(self):
        if self.socket_path:
            self.listeners.append(Listener("unix", self._unix_socket, self))
        self.listeners.append(Listener("tcp", self._tcp_listener(), self))
        self.start_listening()
        self.control = Listener("control", lambda: self._tcp_socket(0), self)
        self.control.start()

    def control_port(self):
        return self.control.sock.getsockname()[1]

    def start_listening(self):
        for listener in self.listeners:
            if listener.sock is None:
                listener.start()

    def stop_listening(self):
        for listener in self.listeners:
            listener.stop()
        if self.socket_path and os.path.exists(self.socket_path):
            os.unlink(self.socket_path)

    # Requests ----------------------------------------------------------------------------

    def cut_upload_after(self, request):
        """How many body bytes of this request a script reads before it cuts the upload off
        (counting the script's use); -1 when none does."""
        if self.control is not None and request.listener == self.control.name:
            return -1
        with self.lock:
            script = next((s for s in reversed(self.scripts) if s.matches(request)), None)
            if script is None or script.reply.cut_upload_after < 0:
                return -1
            if script.times > 0:
                script.times -= 1
            return script.reply.cut_upload_after

    def record(self, request):
        request.received_at = time.monotonic()
        with self.lock:
            self.requests.append(request)

    def dispatch(self, connection, request):
        if connection.listener is self.control:
            return connection.send(request, self.handle_control(request))
        with self.lock:
            self.requests.append(request)
            script = next((s for s in reversed(self.scripts) if s.matches(request)), None)
            if script is not None and script.times > 0:
                script.times -= 1
        if script is not None and script.pass_through:
            # The service's own answer, only later: a slow service rather than a broken one.
            own = self.service.handle(request) or Reply(404, "not found", "text/plain")
            reply = Reply(own.status, own.body, own.content_type, own.headers, script.reply.delay_ms)
        elif script is not None:
            reply = script.reply
        else:
            reply = self.service.handle(request) or Reply(404, "not found", "text/plain")
        return connection.send(request, reply)

    def handle_control(self, request):
        try:
            body = request.json_body() if request.body else {}
            if body is None:
                return json_reply({"error": "body is not JSON"}, 400)
            reply = self.common_control(request.method, request.path, body)
            if reply is None:
                reply = self.service.control(request.method, request.path, body)
            return reply or json_reply({"error": "unknown control " + request.path}, 404)
        except (KeyError, TypeError, ValueError) as error:
            return json_reply({"error": "bad control request: %r" % (error,)}, 400)
        except OSError as error:  # a listener that cannot start again, for one
            return json_reply({"error": "control failed: %s" % (error,)}, 500)

    def common_control(self, method, path, body):
        if (method, path) == ("POST", "/control/scripts"):
            with self.lock:
                self.scripts.append(Script(body["pattern"], body.get("reply", {})))
            return json_reply({})
        if (method, path) == ("GET", "/control/scripts"):
            with self.lock:
                scripts = [{"pattern": text(s.pattern.encode("latin-1")), "times": s.times} for s in self.scripts]
            return json_reply({"scripts": scripts})
        if (method, path) == ("POST", "/control/reset"):
            with self.lock:
                self.scripts = []
                self.requests = []
            self.service.reset()
            return json_reply({})
        if (method, path) == ("GET", "/control/requests"):
            with self.lock:
                records = [r.record() for r in self.requests]
            return json_reply({"requests": records})
        if (method, path) == ("DELETE", "/control/requests"):
            with self.lock:
                self.requests = []
            return json_reply({})
        if (method, path) == ("POST", "/control/listeners/stop"):
            self.stop_listening()
            return json_reply({})
        if (method, path) == ("POST", "/control/listeners/start"):
            if body.get("new_port"):
                old_port = self.port
                while self.port == old_port:  # the TCP listener picks a free port and keeps it
                    self.stop_listening()
                    self.port = 0
                    self.start_listening()
            self.start_listening()
            return json_reply({"port": self.port})
        return None


def remove_socket(socket_path):
    if socket_path:
        try:
            os.unlink(socket_path)
        except OSError:
            pass


def exit_with_parent(remove_dir, socket_path):
    """Ends the process when the parent goes away: its end of our stdin pipe closes then.
    A parent that crashed cannot clean up, so the stand-in removes its socket and
    remove_dir, if given."""
    parent = os.getppid()

    def leave():
        remove_socket(socket_path)
        if remove_dir:
            shutil.rmtree(remove_dir, ignore_errors=True)
        os._exit(0)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        leave()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        leave()

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Thread(target=watch_parent, daemon=True).start()


def exit_on_signal(socket_path):
    """Foreground mode: runs until SIGTERM or SIGINT, then removes the socket and ends."""
    def leave(signum, frame):
        remove_socket(socket_path)
        os._exit(0)

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGINT, leave)


def run(make_service, description):
    """Entry point of a stand-in: starts the listeners, prints the ready line, then waits."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--work-dir", required=True, help="folder the stand-in owns")
    parser.add_argument("--socket", default="", help="UNIX socket path (none when empty)")
    parser.add_argument("--port", type=int, default=0, help="TCP port (0: a free one)")
    parser.add_argument("--remove-work-dir", action="store_true",
                        help="remove the work dir when the parent goes away")
    parser.add_argument("--foreground", action="store_true",
                        help="ignore stdin and the parent; run until SIGTERM or SIGINT")
    args = parser.parse_args()

    os.makedirs(args.work_dir, exist_ok=True)
    service = make_service(args.work_dir)
    server = SimServer(service, args.socket, args.port)
    service.attach(server)
    server.start()
    if args.foreground:
        exit_on_signal(args.socket)
    else:
        exit_with_parent(args.work_dir if args.remove_work_dir else None, args.socket)
    ready = {"socket": args.socket, "port": server.port, "control_port": server.control_port()}
    ready.update(service.ready_info())
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    if args.foreground:
        while True:
            signal.pause()
    threading.Event().wait()


class Service:
    """What a stand-in adds to the core: its endpoints, controls and resettable state."""

    def attach(self, server):
        self.server = server

    def handle(self, request):
        return None

    def control(self, method, path, body):
        return None

    def reset(self):
        pass

    def ready_info(self):
        return {}
