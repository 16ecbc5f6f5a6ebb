"""bench/linkemu.py: the delays and rate caps the benchmark's figures rest on.

A link that lets a burst through, or forgets a delay in one direction, makes
every tool look faster than it would be on a real link. The bounds here are
lower bounds (a busy machine only makes things slower), except where a
comparison between two runs in this file tells the tale.

    python3 bench/test_linkemu.py
"""

import contextlib
import importlib.util
import os
import queue
import random
import socket
import socketserver
import subprocess
import sys
import threading
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linkemu.py")
MiB = 1 << 20
PAYLOAD = random.Random(7).randbytes(8 * MiB)
SLACK = 0.9  # timers may fire a little early; nothing else should


def load_script():
    loader_spec = importlib.util.spec_from_file_location("linkemu", SCRIPT)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


linkemu = load_script()


class Upstream(socketserver.ThreadingTCPServer):
    """Answers every line "N" with the first N bytes of PAYLOAD and notes, for
    each request, when it arrived and when its answer was handed to the socket;
    ends a connection when the client ends its side."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), self.Handler)
        self.events = queue.Queue()

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            for line in self.rfile:
                arrived = time.monotonic()
                size = int(line)
                self.server.events.put((arrived, time.monotonic()))
                self.wfile.write(PAYLOAD[:size])


def setUpModule():
    global upstream
    upstream = Upstream()
    threading.Thread(target=upstream.serve_forever, daemon=True).start()


def tearDownModule():
    upstream.shutdown()
    upstream.server_close()


@contextlib.contextmanager
def emulator(*options):
    """Runs linkemu in front of the upstream; yields the port it listens on."""
    while not upstream.events.empty():
        upstream.events.get()  # notes of earlier tests
    process = subprocess.Popen(
        [sys.executable, SCRIPT, "--listen", "0", "--upstream", str(upstream.server_address[1]),
         *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        port = int(line.split("127.0.0.1:")[1].split(",")[0])
        yield port
    finally:
        process.terminate()
        process.communicate(timeout=10)


class Client:
    def __init__(self, port):
        self.connected = time.monotonic()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)

    def fetch(self, size):
        """Asks for `size` bytes; returns (sent at, first byte at, last byte at)."""
        sent = time.monotonic()
        self.sock.sendall(b"%d\n" % size)
        data = bytearray()
        first = None
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise AssertionError(f"connection ended after {len(data)} of {size} bytes")
            first = first or time.monotonic()
            data += chunk
        if data != PAYLOAD[:size]:
            raise AssertionError("the bytes arrived changed")
        return sent, first, time.monotonic()

    def close(self):
        self.sock.close()


def fetch_in_parallel(port, connections, size):
    """Fetches `size` bytes on each of `connections` new connections at once;
    returns the seconds until the last one was done."""
    start = time.monotonic()
    errors = []

    def one():
        try:
            client = Client(port)
            client.fetch(size)
            client.close()
        except Exception as error:  # reported below, in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=one) for _ in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return time.monotonic() - start


class PacingTest(unittest.TestCase):
    def test_caps_hold_from_the_first_byte(self):
        # (options, connections, MiB each, least seconds)
        rows = [
            # Buckets start empty: the first MiB at 4 MiB/s takes a quarter second.
            (["--conn-rate", "4m"], 1, 1, 0.25),
            # No burst of a bucket's depth either: 64 KiB at 1 MiB/s.
            (["--conn-rate", "1m"], 1, 1 / 16, 1 / 16),
            # The link's cap is shared by all connections.
            (["--link-rate", "4m"], 2, 1, 0.5),
            # The tighter of the two caps holds.
            (["--conn-rate", "4m", "--link-rate", "16m"], 2, 1, 0.25),
            (["--conn-rate", "16m", "--link-rate", "4m"], 2, 1, 0.5),
        ]
        for options, connections, mib, least in rows:
            with self.subTest(options=options, connections=connections, mib=mib):
                with emulator(*options) as port:
                    seconds = fetch_in_parallel(port, connections, int(mib * MiB))
                self.assertGreaterEqual(seconds, least * SLACK)

    def test_each_connection_has_a_bucket_of_its_own(self):
        with emulator("--conn-rate", "4m") as port:
            one = fetch_in_parallel(port, 1, MiB)
            three = fetch_in_parallel(port, 3, MiB)
        # Three connections at once take about as long as one, not three times.
        self.assertLess(three, 2 * one)

    def test_zero_rates_pace_nothing(self):
        # bench/run's "uncapped" link is linkemu with both rates 0: it must be
        # a faster link than a capped one, not one paced at some default.
        with emulator("--link-rate", "16m") as port:
            capped = fetch_in_parallel(port, 2, 4 * MiB)
        with emulator("--conn-rate", "0", "--link-rate", "0") as port:
            uncapped = fetch_in_parallel(port, 2, 4 * MiB)
        self.assertGreaterEqual(capped, 0.5 * SLACK)
        self.assertLess(uncapped, capped / 2)

    def test_an_idle_connection_gets_no_burst(self):
        with emulator("--conn-rate", "1m") as port:
            client = Client(port)
            client.fetch(100)
            time.sleep(0.5)
            sent, _, done = client.fetch(256 * 1024)
            client.close()
        # A bucket holds 10 ms worth (16 KiB at least), not what half a second would fill.
        self.assertGreaterEqual(done - sent, (256 - 2 * 16) / 1024 * SLACK)


class DelayTest(unittest.TestCase):
    RTT = 0.2

    def test_each_direction_is_delayed(self):
        with emulator("--rtt-ms", str(self.RTT * 1000)) as port:
            client = Client(port)
            sent, first, _ = client.fetch(100)
            arrived, answered = upstream.events.get(timeout=5)
            # The handshake's round trip, then half of one for the request.
            self.assertGreaterEqual(arrived - client.connected, 1.5 * self.RTT * SLACK)
            # Half a round trip for the answer.
            self.assertGreaterEqual(first - answered, 0.5 * self.RTT * SLACK)

            # Later requests on the same connection pay no handshake, but both halves.
            sent, first, _ = client.fetch(100)
            arrived, answered = upstream.events.get(timeout=5)
            self.assertGreaterEqual(arrived - sent, 0.5 * self.RTT * SLACK)
            self.assertGreaterEqual(first - answered, 0.5 * self.RTT * SLACK)
            self.assertGreaterEqual(first - sent, self.RTT * SLACK)

            # The end of a connection goes through, both ways.
            client.sock.shutdown(socket.SHUT_WR)
            self.assertEqual(client.sock.recv(1), b"")
            client.close()

    def test_delay_costs_no_throughput(self):
        with emulator("--rtt-ms", str(self.RTT * 1000)) as port:
            client = Client(port)
            small = client.fetch(100)
            large = client.fetch(8 * MiB)
            client.close()
        # Waiting a round trip per read (256 KiB) would add 32 round trips;
        # a delay line adds none beyond the first.
        extra = (large[2] - large[0]) - (small[2] - small[0])
        self.assertLess(extra, 8 * self.RTT)


class RateOptionTest(unittest.TestCase):
    def test_rates(self):
        for text, rate in [("0", 0), ("100", 100), ("512k", 512 * 1024), ("2m", 2 * MiB),
                           ("40M", 40 * MiB), ("1.5m", 3 * MiB // 2), ("1g", 1 << 30)]:
            with self.subTest(text=text):
                self.assertEqual(linkemu.parse_rate(text), rate)
        for text in ["", "m", "fast", "-1m"]:
            with self.subTest(text=text):
                with self.assertRaises(Exception):
                    linkemu.parse_rate(text)


if __name__ == "__main__":
    unittest.main()
