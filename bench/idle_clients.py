#!/usr/bin/env python3
"""Holds many idle HTTP/1.1 keep-alive connections open, for the memory row of bench/run.

Opens --count connections to 127.0.0.1:--port one after another, sends one GET for --path on
each and reads the whole response, so that the server has accepted, parsed and answered every
connection before it is measured. Then it prints "ready OPENED FAILED" and keeps the
connections open, idle, until a line (or end of file) arrives on standard input. It then
prints "open N", N being the connections that the server has not closed meanwhile, and exits.

Connections are made one at a time on purpose: the server's accept queue never overflows, so
no connection waits for a SYN retransmission and the run stays short and repeatable.
"""

import argparse
import socket
import sys


def read_response(sock: socket.socket) -> int:
    """Reads one response with a Content-Length body; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the response head was complete")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the response body was complete")
        body += chunk
    return status


def is_still_open(sock: socket.socket) -> bool:
    """True when the peer has not closed `sock`: a non-blocking peek finds no end of file."""
    sock.setblocking(False)  # with a timeout set, recv would wait for data first
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True  # nothing to read: open and idle, as intended
    except OSError:
        return False


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--path", default="/index.html")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds per connection")
    args = parser.parse_args()

    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n\r\n".encode()
    held: list[socket.socket] = []
    failed = 0
    first_failure = ""
    for _ in range(args.count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(args.timeout)
        try:
            sock.connect(("127.0.0.1", args.port))
            sock.sendall(request)
            status = read_response(sock)
            if status != 200:
                raise ConnectionError(f"status {status}")
            held.append(sock)
        except (OSError, ValueError, IndexError) as failure:
            failed += 1
            first_failure = first_failure or str(failure)
            sock.close()
    if first_failure:
        print(f"idle_clients: {failed} connections failed, first: {first_failure}", file=sys.stderr)
    print(f"ready {len(held)} {failed}", flush=True)

    sys.stdin.readline()
    print(f"open {sum(1 for sock in held if is_still_open(sock))}", flush=True)
    for sock in held:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
