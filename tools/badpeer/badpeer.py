#!/usr/bin/env python3
"""badpeer: an HTTP peer that misbehaves, standing in for VT or SDiag.

    badpeer.py --listen HOST:PORT --mode silent|slow|garbage [--delay SECONDS]

silent   accepts connections and reads what comes, but never answers
slow     answers every request with 204 No Content after --delay seconds
         (default 8: longer than the service's time limits for VT and SDiag)
garbage  answers every request with bytes that are not HTTP, then closes

Every connection gets its own thread; SIGTERM ends the process.
"""
import argparse
import os
import signal
import socket
import sys
import threading
import time


def read_request(conn):
    """Reads one request head and its body (by Content-Length); None at EOF."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                return None
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head


def serve(conn, mode, delay):
    with conn:
        try:
            while True:
                if mode == "silent":
                    if not conn.recv(65536):
                        return
                    continue
                if read_request(conn) is None:
                    return
                if mode == "garbage":
                    conn.sendall(os.urandom(512) + b"\x00not http\r\n\r\n")
                    return
                time.sleep(delay)
                conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n")
        except OSError:
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True)
    parser.add_argument("--mode", choices=["silent", "slow", "garbage"], required=True)
    parser.add_argument("--delay", type=float, default=8.0)
    args = parser.parse_args()
    host, _, port = args.listen.rpartition(":")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, int(port)))
    server.listen(128)
    print(f"badpeer: {args.mode} on {args.listen}", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args.mode, args.delay), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
