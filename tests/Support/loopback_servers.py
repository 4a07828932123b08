#!/usr/bin/env python3
"""Loopback HTTP servers for the tests: nginx instances serving a folder and
a scripted server that misbehaves on request, all started and stopped by one
supervisor that the tests talk to over a loopback control port.

    loopback_servers.py supervise --state DIR [--port-file FILE] [--once]
    loopback_servers.py start --state DIR --port-file FILE   (detached)
    loopback_servers.py quit FILE

The supervisor listens on 127.0.0.1 (a free port, written to the port file
and printed on its first line of output) and answers one line per command:

    nginx ROOT       -> "ok ID PORT"   nginx serving ROOT (range requests)
    scripted [ROOT]  -> "ok ID PORT"   the scripted server (paths below)
    stop ID          -> "ok"           ends a server and waits for it
    kill ID          -> "ok"           SIGKILL to the server's whole group
    quit             -> "ok"           ends every server and the supervisor
    streamed PATH SIZE BLOCK SPLIT -> "ok"
                     writes the piece files PATH.0, PATH.1, ... of a streamed
                     file of SIZE bytes (see streamed_pattern) in MD5 blocks of
                     BLOCK bytes, SPLIT data bytes per piece

The servers a control connection started are ended when it closes; with
--once the supervisor itself ends with its first connection (a test program
that starts its own supervisor leaves nothing behind even when it crashes).
ROOT may be a Windows path of Wine's Z: drive ("Z:\\work\\x" is "/work/x").

The scripted server (also "loopback_servers.py scripted ROOT"):
    /data/N          N bytes of the test pattern (byte i = (i * 7 + i // 251) & 255),
                     honouring one "Range: bytes=S-E"
    /file/NAME       the file NAME of ROOT, honouring Range
    /wrongrange/N    a range answered with 206 and bytes from another offset
    /ignorerange/N   a range answered with 200 and the whole body
    /cut/N/M         announces N bytes, sends M, closes
    /slow/N          sends N bytes slowly (one byte, then one every 0.2 s)
    /stall/N         announces N bytes, sends the first half, then waits
    /status/C        answers status C (204, 304, 400, 403, 404, 500, ...)
    /redirect/PATH   302 to /PATH (an absolute Location: GNUstep's loader does
                     not resolve a relative one)
    /nolength/N      N bytes without Content-Length, closed at the end
    /headers         the request's header block, byte for byte, as the body (GET or POST)
    /echo            POST: "LENGTH MD5HEX" of the request body
"""
import hashlib
import http.server
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse


PERIOD = 251 * 256  # the pattern repeats after this many bytes
ONE_PERIOD = bytes(((i * 7 + i // 251) & 255) for i in range(PERIOD))


def pattern(start, count):
    offset = start % PERIOD
    repeats = (offset + count) // PERIOD + 1
    return (ONE_PERIOD * repeats)[offset:offset + count]


BLOCK_WORD = 0x9E3779B97F4A7C15


def streamed_pattern(block, size):
    """Data block b of the streamed test files: the 64-bit little-endian word
    (b + 1) * 0x9E3779B97F4A7C15 (mod 2**64), repeated (TestSupport's
    StreamedPatternBlock)."""
    word = ((block + 1) * BLOCK_WORD) & 0xFFFFFFFFFFFFFFFF
    return (word.to_bytes(8, 'little') * (size // 8 + 1))[:size]


def write_streamed(path, size, block, split):
    """The piece files of a streamed pattern file: every block followed by
    the 32 hexadecimal digits of its MD5, SPLIT data bytes per piece."""
    blocks_per_piece = split // block
    total = (size + block - 1) // block
    for piece in range(0, (total + blocks_per_piece - 1) // blocks_per_piece):
        parts = []
        for b in range(piece * blocks_per_piece, min(total, (piece + 1) * blocks_per_piece)):
            data = streamed_pattern(b, min(block, size - b * block))
            parts.append(data)
            parts.append(hashlib.md5(data).hexdigest().encode())
        with open('%s.%d' % (path, piece), 'wb') as f:
            f.write(b''.join(parts))


def unix_path(path):
    if len(path) > 2 and path[1] == ':' and path[0] in 'zZ':
        return path[2:].replace('\\', '/') or '/'
    return path


class RecordingReader:
    """The request stream, keeping the lines read (the raw header block)."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self.stream, name)


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    root = '.'

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def handle_one_request(self):
        self.rfile.lines = []
        super().handle_one_request()

    def asked_range(self, size):
        value = self.headers.get('Range')
        if not value or not value.startswith('bytes='):
            return None
        first, _, last = value[6:].partition('-')
        first = int(first)
        last = min(int(last) if last else size - 1, size - 1)
        return first, last

    def send_body(self, code, body, extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    def serve_bytes(self, size, read):
        asked = self.asked_range(size)
        if asked is None:
            self.send_body(200, read(0, size), [('Last-Modified', 'Sat, 01 Jan 2022 00:00:00 GMT')])
            return
        first, last = asked
        if first >= size or first > last:
            self.send_body(416, b'', [('Content-Range', 'bytes */%d' % size)])
            return
        self.send_body(206, read(first, last - first + 1),
                       [('Content-Range', 'bytes %d-%d/%d' % (first, last, size))])

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        header_block = b''.join(self.rfile.lines[1:])
        body = self.rfile.read(length)
        if self.path == '/echo':
            self.send_body(200, ('%d %s' % (len(body), hashlib.md5(body).hexdigest())).encode())
        elif self.path == '/headers':
            self.send_body(200, header_block)
        else:
            self.send_body(404, b'')

    def do_GET(self):
        parts = self.path.lstrip('/').split('/')
        kind, args = parts[0], parts[1:]
        if kind == 'data':
            self.serve_bytes(int(args[0]), pattern)
        elif kind == 'file':
            path = os.path.join(self.root, *[urllib.parse.unquote(a) for a in args])
            if not os.path.isfile(path):
                self.send_body(404, b'')
                return
            with open(path, 'rb') as f:
                data = f.read()
            self.serve_bytes(len(data), lambda s, n: data[s:s + n])
        elif kind == 'wrongrange':
            size = int(args[0])
            asked = self.asked_range(size) or (0, size - 1)
            first, last = asked[0] + 1, min(asked[1] + 1, size - 1)
            self.send_body(206, pattern(first, last - first + 1),
                           [('Content-Range', 'bytes %d-%d/%d' % (first, last, size))])
        elif kind == 'ignorerange':
            self.send_body(200, pattern(0, int(args[0])))
        elif kind == 'cut':
            self.send_response(200)
            self.send_header('Content-Length', args[0])
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(pattern(0, int(args[1])))
            self.wfile.flush()
            self.close_connection = True
        elif kind == 'slow' or kind == 'stall':
            size = int(args[0])
            self.send_response(200)
            self.send_header('Content-Length', str(size))
            self.end_headers()
            try:
                if kind == 'stall':
                    self.wfile.write(pattern(0, size // 2))
                    self.wfile.flush()
                    time.sleep(3600)
                for i in range(size):
                    self.wfile.write(pattern(i, 1))
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            self.close_connection = True
        elif kind == 'status':
            code = int(args[0])
            if code in (204, 304):
                self.send_response(code)
                self.end_headers()
            else:
                self.send_body(code, b'status %d\n' % code)
        elif kind == 'redirect':
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:%d/%s' % (self.server.server_address[1], '/'.join(args)))
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif kind == 'nolength':
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(pattern(0, int(args[0])))
            self.close_connection = True
        elif kind == 'headers':
            self.send_body(200, b''.join(self.rfile.lines[1:]))
        else:
            self.send_body(404, b'')


class ThreadedServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many requests in flight at once: a short listen queue would drop their
    # connects and stall them for a second each.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that gives up (a cancel, a refusal, a time-out) is routine.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def run_scripted(root):
    ScriptedHandler.root = root
    server = ThreadedServer(('127.0.0.1', 0), ScriptedHandler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 2;
{user}
pid {state}/nginx.pid;
error_log {state}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {state}/client_body;
  proxy_temp_path {state}/proxy;
  fastcgi_temp_path {state}/fastcgi;
  uwsgi_temp_path {state}/uwsgi;
  scgi_temp_path {state}/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=1):
            return True
    except OSError:
        return False


class Supervisor:
    def __init__(self, state):
        self.state = state
        self.servers = {}
        self.next_id = 1
        self.lock = threading.Lock()

    def start_nginx(self, root):
        for _ in range(20):
            ident = self.take_id()
            folder = os.path.join(self.state, 'nginx-%d-%d' % (os.getpid(), ident))
            os.makedirs(folder, exist_ok=True)
            port = free_port()
            conf = os.path.join(folder, 'nginx.conf')
            with open(conf, 'w') as f:
                f.write(NGINX_CONF.format(state=folder, port=port, root=root,
                                          user='user root;' if os.geteuid() == 0 else ''))
            process = subprocess.Popen(['/usr/sbin/nginx', '-p', folder, '-c', conf],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            deadline = time.time() + 30
            while time.time() < deadline and process.poll() is None and not answers(port):
                time.sleep(0.02)
            if process.poll() is None and answers(port):
                return ident, port, process
            self.end(process, signal.SIGKILL)
        raise RuntimeError('nginx did not start')

    def start_scripted(self, root):
        process = subprocess.Popen([sys.executable, os.path.abspath(__file__), 'scripted', root],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   start_new_session=True, text=True)
        port = int(process.stdout.readline())
        return self.take_id(), port, process

    def take_id(self):
        with self.lock:
            ident = self.next_id
            self.next_id += 1
            return ident

    @staticmethod
    def end(process, sig):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def serve(self, connection, once):
        owned = []
        reader = connection.makefile('r')
        try:
            for line in reader:
                words = line.split(' ', 1)
                command = words[0].strip()
                argument = unix_path(words[1].strip()) if len(words) > 1 else ''
                try:
                    if command in ('nginx', 'scripted'):
                        start = self.start_nginx if command == 'nginx' else self.start_scripted
                        ident, port, process = start(argument or '.')
                        with self.lock:
                            self.servers[ident] = process
                        owned.append(ident)
                        reply = 'ok %d %d' % (ident, port)
                    elif command == 'streamed':
                        path, size, block, split = argument.rsplit(' ', 3)
                        write_streamed(unix_path(path), int(size), int(block), int(split))
                        reply = 'ok'
                    elif command in ('stop', 'kill'):
                        with self.lock:
                            process = self.servers.pop(int(argument), None)
                        if process:
                            self.end(process, signal.SIGKILL if command == 'kill' else signal.SIGTERM)
                        reply = 'ok'
                    elif command == 'quit':
                        connection.sendall(b'ok\n')
                        self.stop_all()
                        os._exit(0)
                    else:
                        reply = 'error unknown command'
                except Exception as error:  # the test reads the reason
                    reply = 'error %s' % str(error).replace('\n', ' ')
                connection.sendall((reply + '\n').encode())
        finally:
            for ident in owned:
                with self.lock:
                    process = self.servers.pop(ident, None)
                if process:
                    self.end(process, signal.SIGTERM)
            connection.close()
            if once:
                self.stop_all()
                os._exit(0)

    def stop_all(self):
        with self.lock:
            processes = list(self.servers.values())
            self.servers.clear()
        for process in processes:
            self.end(process, signal.SIGTERM)


def supervise(arguments):
    state = os.path.abspath(arguments[arguments.index('--state') + 1])
    once = '--once' in arguments
    os.makedirs(state, exist_ok=True)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    if '--port-file' in arguments:
        path = arguments[arguments.index('--port-file') + 1]
        with open(path + '.tmp', 'w') as f:
            f.write('%d\n' % port)
        os.replace(path + '.tmp', path)
    print(port, flush=True)
    supervisor = Supervisor(state)
    signal.signal(signal.SIGTERM, lambda *_: (supervisor.stop_all(), os._exit(0)))
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=supervisor.serve, args=(connection, once), daemon=True).start()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == 'supervise':
        supervise(sys.argv[2:])
    elif len(sys.argv) > 1 and sys.argv[1] == 'scripted':
        run_scripted(unix_path(sys.argv[2]) if len(sys.argv) > 2 else '.')
    elif len(sys.argv) > 1 and sys.argv[1] == 'start':
        # ctest's set-up: a detached supervisor, ready once its port file exists.
        arguments = sys.argv[2:]
        path = arguments[arguments.index('--port-file') + 1]
        if os.path.exists(path):
            os.unlink(path)
        subprocess.Popen([sys.executable, os.path.abspath(__file__), 'supervise'] + arguments,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 60
        while not os.path.exists(path):
            if time.time() > deadline:
                sys.exit('the supervisor did not start')
            time.sleep(0.05)
    elif len(sys.argv) > 1 and sys.argv[1] == 'quit':
        # ctest's clean-up: ends the supervisor named by the port file.
        with open(sys.argv[2]) as f:
            port = int(f.read())
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=10) as s:
                s.sendall(b'quit\n')
                s.recv(16)
        except OSError:
            pass
        os.unlink(sys.argv[2])
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == '__main__':
    main()
