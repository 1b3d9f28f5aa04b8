#!/usr/bin/env python3
"""Forwards connections from one socket to another, TCP or Unix.

    portbridge.py LISTEN CONNECT      (each tcp:HOST:PORT or unix:PATH)

A Unix socket in a directory both sides see joins two network namespaces:
outside, `portbridge.py tcp:127.0.0.1:18082 unix:DIR/status.sock`; inside,
`portbridge.py unix:DIR/status.sock tcp:127.0.0.1:18082`. The bridge ends
with the process that started it (parent-death signal), so a run that ends
leaves no bridge behind.
"""
import ctypes
import os
import signal
import socket
import sys
import threading

PR_SET_PDEATHSIG = 1


def address(text):
    kind, _, rest = text.partition(":")
    if kind == "unix":
        return socket.AF_UNIX, rest
    if kind == "tcp":
        host, _, port = rest.rpartition(":")
        return socket.AF_INET, (host, int(port))
    raise SystemExit(f"portbridge: {text}: expected tcp:HOST:PORT or unix:PATH")


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, target):
    family, addr = target
    upstream = socket.socket(family, socket.SOCK_STREAM)
    try:
        upstream.connect(addr)
    except OSError:
        client.close()
        upstream.close()
        return
    t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    t.start()
    pump(client, upstream)
    t.join()
    client.close()
    upstream.close()


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    family, addr = address(sys.argv[1])
    target = address(sys.argv[2])
    listener = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_UNIX:
        try:
            os.unlink(addr)
        except FileNotFoundError:
            pass
    else:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(addr)
    listener.listen(64)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, target), daemon=True).start()


if __name__ == "__main__":
    main()
