#!/usr/bin/python3
# The whole program under load for a bounded time: brask-one-app in browser mode with an events
# socket that reads every event as a page does, every protocol's devices served at once to masters
# that check their answers, hostile peers beside them, and live edits through the command API.
# Samples the program's RSS, descriptors and threads, then lets it idle and samples again.
#
#   scripts/soak/soak.py --app build/test/app/brask-one-app --minutes 20 --out /tmp/soak
#
# --serial adds Modbus RTU and ASCII devices and DL/T 645 meters on pseudo-terminal lines (their
# masters, hostile line peers, line settings edited live); --secure adds OPC UA servers with
# Basic256Sha256 signing and encryption, clients paired through the program's own certificates,
# short-lived channel tokens, and hostile peers on the secured handshake.
#
# --steady keeps only the masters (no hostile peers, no live edits), --page adds a real page in
# headless Chromium walking every device's views (page_walk.mjs), and --heap SO samples the
# allocator's heap in use through heap_sampler.c preloaded into the program: with them a run shows
# whether the memory of a steady load levels off.
#
#   cc -O2 -shared -fPIC -o /tmp/heap_sampler.so scripts/soak/heap_sampler.c -lpthread
#   scripts/soak/soak.py --app build/release/app/brask-one-app --minutes 32 --idle-minutes 5 \
#       --steady --page --heap /tmp/heap_sampler.so --out /tmp/steady
#
# Needs Debian's python3-pymodbus, mbpoll and node with the OPC UA peers' node_modules
# (protocols/opcua-v2/peers/node_modules). Exit status 1 when a master saw a wrong answer, the
# program died, or a sanitizer wrote a report.
import argparse
import base64
import http.client
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "soak"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.counts = {}

    def add(self, who, text):
        with self.lock:
            self.items.append(f"{who}: {text}")
            print(f"FAULT {who}: {text}", flush=True)

    def count(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n


import logging  # noqa: E402

from pymodbus.exceptions import ConnectionException  # noqa: E402

logging.getLogger("pymodbus").setLevel(logging.CRITICAL)  # refused connections are counted, not logged

FAULTS = Faults()
FAILED = object()
STOP = threading.Event()


# ---- the program and its command API ----


class Program:
    def __init__(self, app, out):
        self.http_port = free_port()
        self.home = tempfile.mkdtemp(prefix="brask-soak-")
        env = dict(os.environ)
        env.update(
            HOME=self.home,
            XDG_DATA_HOME=self.home,
            XDG_STATE_HOME=self.home,
            XDG_CONFIG_HOME=self.home,
            BRASK_TOKEN=TOKEN,
            VELK_LOG="warn",
            NO_COLOR="1",
            ASAN_OPTIONS=f"log_path={out}/asan:detect_leaks=1:abort_on_error=0",
            TSAN_OPTIONS=f"log_path={out}/tsan:second_deadlock_stack=1"
            + (f":suppressions={os.environ['SOAK_TSAN_SUPP']}" if os.environ.get("SOAK_TSAN_SUPP") else ""),
        )
        self.log = open(os.path.join(out, "app.log"), "w")
        self.proc = subprocess.Popen(
            [app, "--serve", f"127.0.0.1:{self.http_port}"], env=env, stdout=self.log, stderr=subprocess.STDOUT
        )
        for _ in range(1200):
            if self.ok("get_project", quiet=True):
                return
            time.sleep(0.05)
        self.stop()
        raise SystemExit("the program did not answer")

    def call(self, command, args=None, quiet=False, timeout=60):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=timeout)
            c.request(
                "POST",
                f"/ipc/{command}",
                body=json.dumps(args or {}),
                headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"},
            )
            r = c.getresponse()
            body = r.read()
            c.close()
        except OSError as e:
            if not quiet:
                FAULTS.add("command", f"{command}: {e}")
            return FAILED
        if r.status != 200:
            if not quiet:
                FAULTS.add("command", f"{command} {r.status}: {body[:300]!r}")
            return FAILED
        return json.loads(body) if body else None

    def ok(self, command, args=None, quiet=False):
        """True when the command answered 200 (many answer null)."""
        return self.call(command, args, quiet) is not FAILED

    def project(self, get):
        return json.loads(self.call(get))

    def set_project(self, command, project):
        return self.ok(command, {"json": json.dumps(project)})

    def stats(self):
        pid = self.proc.pid
        rss = threads = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        cpu = (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")
        return rss, fds, threads, cpu

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                return "hung at SIGTERM"
        return self.proc.returncode


# ---- the page: an events WebSocket read to the end, every message parsed ----


def events_upgrade(port):
    """The request that opens the events WebSocket."""
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /ipc/events?token={TOKEN} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


class EventsReader(threading.Thread):
    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.messages = 0
        self.by_event = {}
        self.lost = 0
        self.closed_by_server = 0

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.sendall(events_upgrade(self.port))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise OSError("closed in the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise OSError(head[:200])
        return s, head.split(b"\r\n\r\n", 1)[1]

    def send(self, s, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
        s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def run(self):
        while not STOP.is_set():
            try:
                s, buf = self.connect()
            except OSError as e:
                FAULTS.add("events", f"connect: {e}")
                time.sleep(1)
                continue
            s.settimeout(1)
            last_ack = time.monotonic()
            while not STOP.is_set():
                try:
                    chunk = s.recv(1 << 18)
                except socket.timeout:
                    chunk = None
                except OSError:
                    break
                if chunk == b"":
                    self.closed_by_server += 1
                    break
                if chunk:
                    buf += chunk
                while len(buf) >= 2:
                    n = buf[1] & 0x7F
                    h = 2
                    if n == 126:
                        if len(buf) < 4:
                            break
                        n, h = struct.unpack(">H", buf[2:4])[0], 4
                    elif n == 127:
                        if len(buf) < 10:
                            break
                        n, h = struct.unpack(">Q", buf[2:10])[0], 10
                    if len(buf) < h + n:
                        break
                    op, payload, buf = buf[0] & 0x0F, buf[h : h + n], buf[h + n :]
                    if op == 0x9:
                        self.send(s, 0xA, payload)
                    elif op == 0x8:
                        self.closed_by_server += 1
                        break
                    elif op == 0x1:
                        self.messages += 1
                        try:
                            m = json.loads(payload)
                            name = m["event"]
                            self.by_event[name] = self.by_event.get(name, 0) + 1
                            if isinstance(m.get("payload"), dict) and "lost" in m["payload"]:
                                self.lost += m["payload"]["lost"]
                        except (ValueError, KeyError) as e:
                            FAULTS.add("events", f"unreadable message {payload[:200]!r}: {e}")
                if time.monotonic() - last_ack > 0.1:
                    try:
                        self.send(s, 0x1, json.dumps({"read": self.messages}).encode())
                    except OSError:
                        break
                    last_ack = time.monotonic()
            s.close()


# ---- masters ----


def loop(who, body, pause=0.0):
    """Runs body() until the end; a lost connection starts it over, anything else is a fault."""

    def run():
        rng = random.Random(hash(who))
        while not STOP.is_set():
            try:
                body(rng)
            except (ConnectionError, socket.timeout, TimeoutError, OSError, ConnectionException):
                FAULTS.count(f"{who}.lost")
                time.sleep(0.2)
            except Exception as e:  # a wrong answer or a broken master
                FAULTS.add(who, repr(e)[:300])
                time.sleep(0.5)
            if pause:
                time.sleep(pause)

    t = threading.Thread(target=run, daemon=True, name=who)
    t.start()
    return t


class LateAnswer(ConnectionError):
    """On a serial line an answer carries nothing that names its request: the answer to a request
    an earlier master gave up on can reach the next master after it flushed the line (the device
    was slow, a sanitizer build on a busy machine), and every answer after it is then one late."""


def write_read_back(c, rng, late_possible=False):
    """Writes 1-19 holding registers and reads them back, then reads past the 10000-register bank,
    which must be refused with exception 2. Answers (written, read back). A request left without
    an answer (a device stopped or restarted under it, a slow sanitizer build) is a lost
    connection. An answer that is not to the request just made is a LateAnswer where late answers
    are possible (late_possible), and a fault elsewhere."""
    from pymodbus.register_read_message import ReadHoldingRegistersResponse
    from pymodbus.register_write_message import WriteMultipleRegistersResponse

    at = 100 + rng.randrange(100)
    values = [rng.randrange(65536) for _ in range(rng.randrange(1, 20))]

    def answer_to_write(a):
        return isinstance(a, WriteMultipleRegistersResponse) and a.address == at and a.count == len(values)

    def not_ours(what, a):
        if late_possible:
            FAULTS.count("serial.late_answer")
            raise LateAnswer(f"{what}: {a}")
        raise AssertionError(f"{what} answered {a}")

    w = c.write_registers(at, values, slave=1)
    if w.isError():
        raise ConnectionError(f"write: {w}")
    if not answer_to_write(w):
        not_ours("write", w)
    r = c.read_holding_registers(at, len(values), slave=1)
    if r.isError():
        raise ConnectionError(f"read: {r}")
    if not isinstance(r, ReadHoldingRegistersResponse) or len(r.registers) != len(values):
        not_ours("read", r)
    e = c.read_holding_registers(9995, 10, slave=1)
    if e.isError() and not hasattr(e, "exception_code"):
        raise ConnectionError(f"read: {e}")
    if not e.isError() or e.exception_code != 2:
        # Ten registers read is the device answering what it must refuse: a fault wherever it came.
        if not (isinstance(e, ReadHoldingRegistersResponse) and len(e.registers) == 10):
            not_ours("out-of-range read", e)
        raise AssertionError(f"out-of-range read answered {e}")
    return values, r.registers


def modbus_master(port, rtu):
    from pymodbus.client import ModbusTcpClient
    from pymodbus.framer.rtu_framer import ModbusRtuFramer
    from pymodbus.framer.socket_framer import ModbusSocketFramer

    def body(rng):
        c = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0,
                            framer=ModbusRtuFramer if rtu else ModbusSocketFramer)
        if not c.connect():
            raise ConnectionError("refused")
        try:
            for _ in range(50):
                if STOP.is_set():
                    return
                values, registers = write_read_back(c, rng)
                # Each master has its own 100..199 slice only by chance; another may write between.
                if registers != values:
                    FAULTS.count("modbus.readback_other")
                else:
                    FAULTS.count("modbus.readback_equal")
                bits = [bool(rng.randrange(2)) for _ in range(8)]
                if c.write_coils(200 + rng.randrange(50) * 8, bits, slave=1).isError():
                    raise ConnectionError("coils")
        finally:
            c.close()

    return body


def mbpoll_master(port):
    def body(rng):
        at = 300 + rng.randrange(50)
        v = rng.randrange(30000)
        w = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-r", str(at), "-t", "4", "-1", "-o", "3",
                            "127.0.0.1", str(v)], capture_output=True, text=True, timeout=20)
        r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-r", str(at), "-t", "4", "-c", "1", "-1",
                            "-o", "3", "127.0.0.1"], capture_output=True, text=True, timeout=20)
        if w.returncode or r.returncode:
            raise ConnectionError("mbpoll failed")
        if f"[{at}]: \t{v}" in r.stdout or f"[{at}]:\t{v}" in r.stdout:
            FAULTS.count("mbpoll.equal")
        else:
            FAULTS.count("mbpoll.other")

    return body


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def iec_master(port, points):
    """Interrogates, commands, and now and then leaves in the middle of an exchange."""

    def frame(s):
        head = recv_exact(s, 2)
        if head[0] != 0x68:
            raise AssertionError(f"APDU start {head[0]:#x}")
        return recv_exact(s, head[1])

    def i_frame(ns, nr, asdu):
        return bytes([0x68, 4 + len(asdu)]) + struct.pack("<HH", ns << 1, nr << 1) + asdu

    def body(rng):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            s.sendall(bytes([0x68, 4, 0x07, 0, 0, 0]))
            if frame(s)[0] != 0x0B:
                raise AssertionError("STARTDT not confirmed")
            ns = nr = 0
            mode = rng.randrange(6)
            # General interrogation, station address 1.
            s.sendall(i_frame(ns, nr, bytes([100, 1, 6, 0, 1, 0, 0, 0, 0, 20])))
            ns += 1
            seen_con = seen_term = False
            seen_ioas = set()
            deadline = time.monotonic() + 15
            while not seen_term and time.monotonic() < deadline:
                apdu = frame(s)
                if apdu[0] & 1 == 0:
                    nr = (nr + 1) & 0x7FFF
                    type_id, cot = apdu[4], apdu[6] & 0x3F
                    if type_id == 100 and cot == 7:
                        seen_con = True
                    elif type_id == 100 and cot == 10:
                        seen_term = True
                    elif cot == 20:
                        n = apdu[5] & 0x7F
                        if apdu[5] & 0x80:
                            seen_ioas.add(int.from_bytes(apdu[10:13], "little"))
                        else:
                            # Every object carries its own address; sizes vary by type, the first is enough.
                            seen_ioas.add(int.from_bytes(apdu[10:13], "little"))
                    if nr % 8 == 0 and mode != 1:
                        s.sendall(bytes([0x68, 4, 0x01, 0, *struct.pack("<H", nr << 1)]))
                elif apdu[0] == 0x43:
                    s.sendall(bytes([0x68, 4, 0x83, 0, 0, 0]))
            if not (seen_con and seen_term):
                raise AssertionError(f"GI incomplete con={seen_con} term={seen_term}")
            FAULTS.count("iec.gi")
            if mode == 2:
                # Half an APDU, then gone.
                s.sendall(bytes([0x68, 14, 0, 0]))
                FAULTS.count("iec.half_apdu")
                return
            if mode == 3:
                FAULTS.count("iec.unacked_leave")
                return
            # A setpoint (short float, C_SE_NC_1) on a writable point: select, then execute. Any
            # session's select enables one execute by any session, so a concurrent master may take
            # ours: a negative execute (cause 10) is then the station's right answer.
            ioa = points["float"]
            v = rng.uniform(-1000, 1000)

            def command(select):
                nonlocal ns, nr
                qos = 0x80 if select else 0
                asdu = bytes([50, 1, 6, 0, 1, 0]) + ioa.to_bytes(3, "little") + struct.pack("<f", v) + bytes([qos])
                s.sendall(i_frame(ns, nr, asdu))
                ns += 1
                wanted = [7] if select else [7, 10]
                got = []
                deadline = time.monotonic() + 10
                while wanted and time.monotonic() < deadline:
                    apdu = frame(s)
                    if apdu[0] & 1 == 0:
                        nr = (nr + 1) & 0x7FFF
                        s.sendall(bytes([0x68, 4, 0x01, 0, *struct.pack("<H", nr << 1)]))
                        if apdu[4] != 50:
                            continue
                        cot = apdu[6]
                        got.append(cot)
                        if cot & 0x40:
                            return f"negative {cot & 0x3F}"
                        if cot != wanted[0]:
                            raise AssertionError(f"setpoint {'select' if select else 'execute'}: cause {cot}, due {wanted[0]}")
                        wanted.pop(0)
                    elif apdu[0] == 0x43:
                        s.sendall(bytes([0x68, 4, 0x83, 0, 0, 0]))
                if wanted:
                    raise AssertionError(f"setpoint {'select' if select else 'execute'} unanswered (got {got})")
                return ""

            if command(True):
                raise AssertionError("select of a writable point refused")
            refused = command(False)
            if refused:
                if refused != "negative 10":
                    raise AssertionError(f"execute answered {refused}")
                FAULTS.count("iec.execute_taken_by_other")
            FAULTS.count("iec.command")
            if mode == 4:
                s.sendall(bytes([0x68, 4, 0x13, 0, 0, 0]))  # STOPDT
                s.settimeout(5)
                while frame(s)[0] != 0x23:
                    pass
                FAULTS.count("iec.stopdt")
        finally:
            s.close()

    return body


def dlt_frame(address, control, data):
    body = bytes([0x68]) + address + bytes([0x68, control, len(data)]) + bytes((b + 0x33) & 0xFF for b in data)
    return b"\xfe\xfe\xfe\xfe" + body + bytes([sum(body) & 0xFF, 0x16])


def dlt_master(port, dis):
    address = bytes.fromhex("000000000001")[::-1]

    def body(rng, connect=None, good=None):
        s = connect() if connect else socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            for _ in range(40):
                if STOP.is_set():
                    return
                di = rng.choice(dis)
                s.sendall(dlt_frame(address, 0x11, bytes.fromhex(di)[::-1]))
                buf = b""
                while True:
                    chunk = s.recv(512)
                    if not chunk:
                        raise ConnectionError("closed")
                    buf += chunk
                    at = buf.find(b"\x68")
                    if not (at >= 0 and len(buf) >= at + 10 and len(buf) >= at + 12 + buf[at + 9]):
                        continue
                    f = buf[at:]
                    n = f[9]
                    if f[7] != 0x68 or f[8] != 0x91:
                        raise AssertionError(f"read {di} answered control {f[8]:#x}")
                    if sum(f[: 10 + n]) & 0xFF != f[10 + n] or f[11 + n] != 0x16:
                        raise AssertionError("checksum or end")
                    got = bytes((b - 0x33) & 0xFF for b in f[10:14])[::-1].hex()
                    if got == di:
                        break
                    if not connect:
                        raise AssertionError(f"asked {di}, answered {got}")
                    # On a serial line an answer can outlive the master that waited for it: a
                    # request left on the line while the device restarted is answered once it
                    # is back, to whoever holds the line then. A master skips it.
                    FAULTS.count("serial.dlt_late_answer")
                    buf = f[12 + n:]
                FAULTS.count("dlt.read")
                if good:
                    good()
        finally:
            s.close()

    return body


# ---- serial lines: pseudo-terminal pairs joined by a relay ----


def rtu(pdu_with_unit):
    """The frame with its CRC-16 (polynomial 0xA001, low byte first)."""
    crc = 0xFFFF
    for b in pdu_with_unit:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return pdu_with_unit + struct.pack("<H", crc)


def ascii_frame(pdu_with_unit):
    lrc = -sum(pdu_with_unit) & 0xFF
    return b":" + (pdu_with_unit + bytes([lrc])).hex().upper().encode() + b"\r\n"


def uart_at_wrong_speed(data, ratio):
    """What a receiver sees of `data` sent `ratio` times slower (2, 3) or faster (0.5) than it
    samples: the bit stream (start 0, 8 data bits LSB first, stop 1) resampled and cut into
    characters again, a framing error kept as its byte as a raw line passes it."""
    bits = []
    for b in data:
        bits += [0] + [(b >> i) & 1 for i in range(8)] + [1]
    if ratio >= 1:
        stream = [x for x in bits for _ in range(int(ratio))]
    else:
        stream = bits[:: int(1 / ratio)]
    out, i = bytearray(), 0
    while i < len(stream):
        if stream[i] == 1:
            i += 1
            continue
        byte = sum(stream[i + 1 + k] << k for k in range(8) if i + 1 + k < len(stream))
        out.append(byte)
        i += 10
    return bytes(out)


class PtyLine:
    """One serial line: the device opens `device_path`, its master `master_path`; a relay thread
    copies between the two pseudo-terminals' master sides. Both slave sides stay open here (raw),
    so a master that closes the line and another that opens it find it as a real port leaves it.
    The relay can stop reading the device's side (a master that never reads: the device's output
    fills) and drop what the device says (during hostile bursts)."""

    def __init__(self, name):
        import tty

        self.name = name
        self.dev_master, self._dev_slave = os.openpty()
        self.device_path = os.ttyname(self._dev_slave)
        self.peer_master, self._peer_slave = os.openpty()
        self.master_path = os.ttyname(self._peer_slave)
        for fd in (self._dev_slave, self._peer_slave):
            tty.setraw(fd)
        for fd in (self.dev_master, self.peer_master):
            os.set_blocking(fd, False)
        self.lock = threading.Lock()  # one master on the line at a time
        self.deaf = False
        self.discard = False
        self.last_good = time.monotonic()
        self.settings = {"baud": 9600, "parity": "even"}
        threading.Thread(target=self._relay, daemon=True, name=f"relay-{name}").start()

    def _relay(self):
        import select

        while not STOP.is_set():
            watch = [self.peer_master] + ([] if self.deaf else [self.dev_master])
            ready, _, _ = select.select(watch, [], [], 0.1)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except (BlockingIOError, OSError):
                    continue
                if fd == self.dev_master and self.discard:
                    continue
                self._write(self.peer_master if fd == self.dev_master else self.dev_master, data)

    def _write(self, fd, data, budget_s=2.0):
        end = time.monotonic() + budget_s
        while data and time.monotonic() < end:
            try:
                data = data[os.write(fd, data):]
            except BlockingIOError:
                time.sleep(0.005)
            except OSError:
                return False
        return not data

    def inject(self, data):
        """Bytes from a hostile master straight onto the device's line."""
        return self._write(self.dev_master, data, 0.5)

    def flush(self):
        """What a port that is unplugged and plugged again forgets: both directions' buffers."""
        import termios

        termios.tcflush(self._dev_slave, termios.TCIOFLUSH)


def serial_uri(line):
    s = line.settings
    return f"serial://{line.device_path}?baud={s['baud']}&parity={s['parity']}&data_bits=8&stop_bits=1"


def modbus_serial_master(line, ascii_mode):
    """pymodbus serial masters, one after another on the line: each opens the port with the line's
    speed and parity, writes and reads back, then closes it for the next."""
    from pymodbus.client import ModbusSerialClient
    from pymodbus.framer.ascii_framer import ModbusAsciiFramer
    from pymodbus.framer.rtu_framer import ModbusRtuFramer

    def body(rng):
        with line.lock:
            s = dict(line.settings)

            def client(parity):
                return ModbusSerialClient(line.master_path, framer=ModbusAsciiFramer if ascii_mode else ModbusRtuFramer,
                                          baudrate=s["baud"], parity=parity, bytesize=8, stopbits=1, timeout=2, retries=0)

            def opened(parity):
                c = client(parity)
                try:
                    return c if c.connect() else None
                except termios.error:
                    return None

            c = opened(s["parity"][0].upper())
            if c is None:
                # pyserial cannot set even parity on a pseudo-terminal left without parity (EINVAL
                # from tcsetattr); a pseudo-terminal carries bytes, not bits, so the master's
                # parity changes nothing on the line.
                FAULTS.count("serial.master_parity_unset")
                c = opened("N")
                if c is None:
                    raise AssertionError(f"could not open {line.master_path}")
            # A late answer to a master that gave up before this one is no answer to this one.
            c.socket.reset_input_buffer()
            try:
                for _ in range(rng.randrange(1, 30)):
                    if STOP.is_set():
                        return
                    values, registers = write_read_back(c, rng, late_possible=True)
                    # One master per line: nobody else writes this device between the two; but a
                    # device restarted by an edit in between starts from a fresh bank.
                    if registers == [0] * len(values):
                        FAULTS.count("serial.readback_restarted")
                    elif registers != values:
                        raise AssertionError(f"{line.name}: wrote {values}, read back {registers}")
                    line.last_good = time.monotonic()
                    FAULTS.count("serial.modbus_readback")
            finally:
                c.close()
        time.sleep(rng.uniform(0, 0.3))

    return body


class TtyConn:
    """A serial port opened as a master opens it, with the calls the DL/T 645 checks make on a socket."""

    def __init__(self, path, timeout):
        import tty

        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.timeout = timeout

    def sendall(self, data):
        while data:
            data = data[os.write(self.fd, data):]

    def recv(self, n):
        import select

        if not select.select([self.fd], [], [], self.timeout)[0]:
            raise socket.timeout("no answer on the line")
        return os.read(self.fd, n)

    def close(self):
        os.close(self.fd)


def dlt_serial_master(line, dis):
    check = dlt_master(None, dis)

    def body(rng):
        with line.lock:
            def good():
                line.last_good = time.monotonic()
                FAULTS.count("serial.dlt_read")

            check(rng, lambda: TtyConn(line.master_path, 3), good)
        time.sleep(rng.uniform(0, 0.3))

    return body


def serial_hostile(prog, lines):
    """Takes one line from its master now and then: noise, half frames, a request at the wrong
    speed, or a master that never reads until the device's output fills, then stops and starts the
    device under it. After each the line is quiet for longer than the ASCII gap and its master goes
    on: the device must answer it again."""

    def body(rng):
        line, dev_id, kind = rng.choice(lines)
        STOP.wait(rng.uniform(5, 20))
        if STOP.is_set():
            return
        what = rng.randrange(5)
        with line.lock:
            line.discard = True
            try:
                if what == 0:
                    for _ in range(rng.randrange(1, 30)):
                        line.inject(os.urandom(rng.randrange(1, 300)))
                    FAULTS.count("hostile.serial_noise")
                elif what == 1:
                    # The first half of a valid request, and nothing more.
                    pdu = bytes.fromhex("010300640002")
                    req = ascii_frame(pdu) if kind == "ascii" else rtu(pdu)
                    line.inject(req[: rng.randrange(1, len(req))])
                    FAULTS.count("hostile.serial_half_frame")
                elif what == 2:
                    req = rtu(bytes.fromhex("010300640002"))
                    line.inject(uart_at_wrong_speed(req * rng.randrange(1, 4), rng.choice([2, 3, 0.5])))
                    FAULTS.count("hostile.serial_wrong_speed")
                elif what == 3:
                    # Oversized: more than any frame may hold, without a pause.
                    line.inject(bytes([1, 3]) * 400 if kind != "ascii" else b":" + b"0" * 1200)
                    FAULTS.count("hostile.serial_oversized")
                else:
                    deaf_line(prog, line, dev_id, kind)
                time.sleep(1.5)
            finally:
                line.discard = False

    return body


def deaf_line(prog, line, dev_id, kind):
    """A master that sends requests and never reads: the device's answers fill the line until its
    writes block. The device must still stop (and give its port back) and start again."""
    line.deaf = True
    try:
        if kind == "dlt":
            req = dlt_frame(bytes.fromhex("000000000001")[::-1], 0x11, bytes.fromhex("00010000")[::-1])
        else:
            # 125 registers: the longest answer, so that the line fills soonest.
            pdu = bytes.fromhex("01030000007D")
            req = ascii_frame(pdu) if kind == "ascii" else rtu(pdu)
        for _ in range(400):
            if not line.inject(req):
                break
            time.sleep(0.01)
        FAULTS.count("hostile.serial_deaf")
        t = time.monotonic()
        stop, start = ("dlt_stop_device", "dlt_start_device") if kind == "dlt" else ("stop_device", "start_device")
        if prog.ok(stop, {"deviceId": dev_id}):
            if time.monotonic() - t > 10:
                FAULTS.add("serial", f"{dev_id}: stop took {time.monotonic() - t:.1f} s with its line full")
            if holds(prog, line.device_path):
                FAULTS.add("serial", f"{dev_id}: {line.device_path} still open after the device stopped")
            FAULTS.count("serial.stopped_full")
    finally:
        line.deaf = False
    line.flush()
    prog.ok(start, {"deviceId": dev_id})


def holds(prog, path):
    """Whether the program has `path` open."""
    for fd in os.listdir(f"/proc/{prog.proc.pid}/fd"):
        try:
            if os.readlink(f"/proc/{prog.proc.pid}/fd/{fd}") == path:
                return True
        except OSError:
            pass
    return False


def serial_editor(prog, projects, lines):
    """Live edits of the serial lines: speed and parity changed on both sides, the project replaced;
    serial devices stopped and started while their masters poll."""

    def body(rng):
        STOP.wait(rng.uniform(8, 25))
        if STOP.is_set():
            return
        if rng.randrange(2):
            picked = {}
            for line in lines["modbus"] + lines["dlt"]:
                picked[line.name] = {"baud": rng.choice([2400, 9600, 19200, 38400, 115200]),
                                     "parity": rng.choice(["none", "even", "odd"])}
            held = [line.lock for line in lines["modbus"] + lines["dlt"]]
            for lk in held:
                lk.acquire()
            try:
                for line in lines["modbus"] + lines["dlt"]:
                    line.settings = picked[line.name]
                mb = projects["modbus"]
                for d in mb["devices"]:
                    c = d["connection"]
                    if c["type"] == "serial":
                        line = next(x for x in lines["modbus"] if x.name == d["id"])
                        c["uri"], c["baud_rate"] = serial_uri(line), line.settings["baud"]
                dl = projects["dlt"]
                for d in dl["devices"]:
                    if d["connection"]["kind"] == "serial":
                        line = next(x for x in lines["dlt"] if x.name == d["id"])
                        d["connection"]["uri"] = serial_uri(line)
                ok = prog.set_project("set_project", mb) and prog.ok("start")
                ok = prog.set_project("set_dlt_project", dl) and prog.ok("dlt_start") and ok
                if not ok:
                    FAULTS.add("serial", "line settings refused")
                for line in lines["modbus"] + lines["dlt"]:
                    line.flush()
            finally:
                for lk in held:
                    lk.release()
            FAULTS.count("edit.serial_settings")
        else:
            line = rng.choice(lines["modbus"] + lines["dlt"])
            dlt = line in lines["dlt"]
            stop, start = ("dlt_stop_device", "dlt_start_device") if dlt else ("stop_device", "start_device")
            with line.lock:
                prog.call(stop, {"deviceId": line.name})
                if holds(prog, line.device_path):
                    FAULTS.add("serial", f"{line.name}: {line.device_path} still open after the device stopped")
                time.sleep(rng.uniform(0, 2))
                line.flush()
                prog.call(start, {"deviceId": line.name})
            FAULTS.count("edit.serial_restart")

    return body


def serial_watchdog(lines):
    """A line whose master has had no good answer for a minute is a dead device."""

    def body(rng):
        STOP.wait(10)
        for line in lines:
            if time.monotonic() - line.last_good > 90:
                FAULTS.add("serial", f"{line.name}: no good answer for {time.monotonic() - line.last_good:.0f} s")
                line.last_good = time.monotonic()

    return body


# ---- hostile peers ----


def hostile(ports):
    def garbage(rng):
        s = socket.create_connection(("127.0.0.1", rng.choice(ports)), timeout=5)
        try:
            for _ in range(rng.randrange(1, 20)):
                s.sendall(os.urandom(rng.randrange(1, 600)))
            s.settimeout(0.3)
            try:
                s.recv(4096)
            except socket.timeout:
                pass
        finally:
            s.close()
        FAULTS.count("hostile.garbage")

    def silent(rng):
        held = [socket.create_connection(("127.0.0.1", rng.choice(ports)), timeout=5) for _ in range(8)]
        STOP.wait(rng.uniform(5, 40))
        for s in held:
            s.close()
        FAULTS.count("hostile.silent", len(held))

    def storm(rng):
        for _ in range(200):
            try:
                s = socket.create_connection(("127.0.0.1", rng.choice(ports)), timeout=5)
                if rng.randrange(2):
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset
                s.close()
            except OSError:
                pass
        FAULTS.count("hostile.storm")
        time.sleep(0.5)

    return garbage, silent, storm


def deaf_peer(port, name, talk, hold_s, rcvbuf=4096, always_reset=False):
    """A peer that says what `talk` sends and reads nothing back, so that only its own buffers
    fill; then it waits up to `hold_s` and leaves, often with a reset while the server may be
    writing to it."""

    def body(rng):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", port))
        s.settimeout(2)
        try:
            talk(s, rng)
        except (socket.timeout, OSError):
            pass
        STOP.wait(rng.uniform(0, hold_s))
        if always_reset or rng.randrange(2):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        FAULTS.count(name)

    return body


def deaf_modbus(port):
    """Pipelines reads of 125 registers, up to 40 MiB of them."""

    def talk(s, rng):
        req = b"".join(struct.pack(">HHHBBHH", i, 0, 6, 1, 3, 0, 125) for i in range(64))
        for _ in range((40 << 20) // len(req)):
            if STOP.is_set():
                return
            s.sendall(req)

    return deaf_peer(port, "hostile.deaf", talk, 10)


def deaf_iec(port):
    """Starts data transfer and asks for interrogations, acknowledging nothing."""

    def talk(s, rng):
        s.sendall(bytes([0x68, 4, 0x07, 0, 0, 0]))
        for ns in range(rng.randrange(1, 40)):
            s.sendall(bytes([0x68, 14]) + struct.pack("<HH", ns << 1, 0) + bytes([100, 1, 6, 0, 1, 0, 0, 0, 0, 20]))

    return deaf_peer(port, "hostile.deaf_iec", talk, 3, rcvbuf=2048, always_reset=True)


def deaf_opcua(port):
    """Says hello and opens nothing; then floods junk messages."""

    def talk(s, rng):
        url = b"opc.tcp://127.0.0.1"
        hel = struct.pack("<IIIIII", 0, 65536, 65536, 0, 0, len(url)) + url
        s.sendall(b"HELF" + struct.pack("<I", 8 + len(hel)) + hel)
        for _ in range(2000):
            s.sendall(b"MSGF" + struct.pack("<I", 64) + os.urandom(56))

    return deaf_peer(port, "hostile.deaf_opcua", talk, 5)


BASIC256SHA256 = b"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"


def ua_bytes(b):
    return struct.pack("<i", len(b)) + b


def secure_raw_hostile(port, client_cert):
    """What no client library sends on a secured endpoint: an OpenSecureChannel with a certificate
    of noise, one with the trusted certificate and a body that does not decrypt (a storm of them),
    and a handshake never finished (half an OpenSecureChannel, or none after the hello)."""

    def hello(s):
        url = f"opc.tcp://127.0.0.1:{port}".encode()
        hel = struct.pack("<IIIII", 0, 65536, 65536, 0, 0) + ua_bytes(url)
        s.sendall(b"HELF" + struct.pack("<I", 8 + len(hel)) + hel)
        head = recv_exact(s, 8)
        if head[:3] != b"ACK":
            raise AssertionError(f"hello answered {head[:4]!r}")
        recv_exact(s, struct.unpack("<I", head[4:])[0] - 8)

    def opn(cert, body_len):
        head = struct.pack("<I", 0) + ua_bytes(BASIC256SHA256) + ua_bytes(cert) + ua_bytes(os.urandom(20))
        body = head + os.urandom(body_len)
        return b"OPNF" + struct.pack("<I", 8 + len(body)) + body

    def body(rng):
        kind = rng.randrange(4)
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            hello(s)
            if kind in (0, 1):
                n = 1 if kind == 0 else 30
                for _ in range(n):
                    s.sendall(opn(os.urandom(rng.randrange(1, 1200)) if kind == 0 else client_cert, 256 * rng.randrange(1, 5)))
                # Refused with an error message and the connection closed; nothing else.
                s.settimeout(10)
                got = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                if got and got[:3] != b"ERR":
                    raise AssertionError(f"a forged OpenSecureChannel answered {got[:4]!r}")
                FAULTS.count("hostile.ua_forged_opn" if kind == 0 else "hostile.ua_opn_storm")
            else:
                if kind == 2:
                    frame = opn(client_cert, 512)
                    s.sendall(frame[: rng.randrange(8, len(frame) - 1)])
                STOP.wait(rng.uniform(5, 30))
                FAULTS.count("hostile.ua_handshake_unfinished")
        except (ConnectionError, socket.timeout, OSError):
            FAULTS.count("hostile.ua_secure_closed")
        finally:
            s.close()

    return body


def deaf_page(port):
    """An events socket that is opened and never read: the program must shed it, not stall."""
    return deaf_peer(port, "hostile.deaf_page", lambda s, rng: s.sendall(events_upgrade(port)), 90)


def hostile_http(port):
    """Garbage, half a request head, and a refused token on the command port."""

    def body(rng):
        kind = rng.randrange(3)
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        try:
            if kind == 0:
                s.sendall(os.urandom(rng.randrange(1, 2000)))
            elif kind == 1:
                s.sendall(b"POST /ipc/get_project HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Len")
                STOP.wait(rng.uniform(1, 10))
            else:
                s.sendall(f"POST /ipc/get_project HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer x\r\n"
                          "Content-Length: 5\r\n\r\n{}   ".encode())
                if not s.recv(100).startswith(b"HTTP/1.1 401"):
                    raise AssertionError("a wrong token was not refused with 401")
        finally:
            s.close()
        FAULTS.count("hostile.http")

    return body


def ua_client(job, path):
    """One OPC UA client process; its output goes to files (node-opcua's notices can be many, and
    a pipe nobody reads until the end would stall it)."""
    p = subprocess.Popen(["node", os.path.join(HERE, "opcua_client.js"), json.dumps(job)],
                         stdout=open(path + ".out", "w"), stderr=open(path + ".err", "w"))
    return p, path + ".out"


# ---- live edits ----


def editor(prog, devices, projects):
    steps = 0

    def body(rng):
        nonlocal steps
        steps += 1
        kind = rng.randrange(7)
        if kind == 0:
            # An OPC UA project replaced: a point renamed, another's rule changed, one added, one removed.
            p = json.loads(json.dumps(projects["opcua"]))
            for d in p["devices"]:
                pts = d["points"]
                pts[0]["name"] = f"Temperature{rng.randrange(100)}"
                pts[1]["simulation"] = {"kind": "sine", "min": 0.0, "max": rng.uniform(1, 500), "periodS": 2.0}
                if rng.randrange(2):
                    pts.append({"name": f"Extra{rng.randrange(1000)}", "dataType": "double", "writable": True,
                                "historizing": False, "simulation": {"kind": "noise", "min": 0.0, "max": 1.0, "periodS": 1.0}})
                elif len(pts) > 5:
                    pts.pop(2)
            if prog.set_project("set_opcua_project", p):
                prog.call("opcua_start")
            FAULTS.count("edit.opcua_project")
        elif kind == 1:
            p = json.loads(json.dumps(projects["iec"]))
            for d in p["devices"]:
                for i in range(rng.randrange(0, 30)):
                    d["points"].append({"ioa": 1000 + i, "kind": rng.choice(["single", "float", "step"]), "value": 0.0,
                                        "writable": True})
                if rng.randrange(2):
                    d["points"] = [x for x in d["points"] if x["ioa"] != 2]
            if prog.set_project("set_iec_project", p):
                prog.call("iec_start")
            FAULTS.count("edit.iec_project")
        elif kind == 2:
            proto, dev = rng.choice(devices)
            stop, start = {"modbus": ("stop_device", "start_device"), "iec": ("iec_stop_device", "iec_start_device"),
                           "dlt": ("dlt_stop_device", "dlt_start_device"),
                           "opcua": ("opcua_stop_device", "opcua_start_device")}[proto]
            prog.call(stop, {"deviceId": dev})
            time.sleep(rng.uniform(0, 2))
            prog.call(start, {"deviceId": dev})
            FAULTS.count("edit.restart_device")
        elif kind == 3:
            for stop, start in (("stop", "start"), ("iec_stop", "iec_start"), ("dlt_stop", "dlt_start"),
                                ("opcua_stop", "opcua_start")):
                prog.call(stop)
            time.sleep(rng.uniform(0, 1))
            for stop, start in (("stop", "start"), ("iec_stop", "iec_start"), ("dlt_stop", "dlt_start"),
                                ("opcua_stop", "opcua_start")):
                prog.call(start)
            FAULTS.count("edit.stop_all_start_all")
        elif kind == 4:
            p = json.loads(json.dumps(projects["modbus"]))
            for d in p["devices"]:
                d["simulations"][1]["sim"]["step"] = rng.randrange(1, 9)
            if prog.set_project("set_project", p):
                prog.call("start")
            FAULTS.count("edit.modbus_project")
        elif kind == 5:
            # Live values through the commands, as the page's editors send them.
            for d in projects["opcua"]["devices"]:
                prog.call("opcua_write_point", {"deviceId": d["id"], "point": "Setpoint", "value": rng.randrange(1000)},
                          quiet=True)
            for d in projects["iec"]["devices"]:
                prog.call("iec_set_value", {"deviceId": d["id"], "ioa": 32, "value": rng.randrange(-60, 60)}, quiet=True)
            for d in projects["dlt"]["devices"]:
                prog.call("dlt_set_value", {"deviceId": d["id"], "di": "00010100", "value": rng.randrange(0, 9999)},
                          quiet=True)
            FAULTS.count("edit.values")
        else:
            for c in ("snapshot", "iec_snapshot", "dlt_snapshot", "opcua_snapshot", "opcua_sessions"):
                prog.call(c, {"deviceId": projects["opcua"]["devices"][0]["id"]} if c == "opcua_sessions" else {},
                          quiet=c == "opcua_sessions")
            FAULTS.count("edit.snapshots")
        time.sleep(rng.uniform(1, 6))

    return body


# ---- the run ----


def build_projects(prog, n, lines=None, secure=False):
    def copies(command, changes):
        """The program's project with its first device copied once per entry of `changes`."""
        project = prog.project(command)
        first = project["devices"][0]
        project["devices"] = [{**json.loads(json.dumps(first)), **c} for c in changes]
        return project

    lines = lines or {"modbus": [], "dlt": []}
    mb = copies("get_project", [
        {"id": f"mb-{kind}-{i}", "name": f"mb-{kind}-{i}", "connection": {"type": kind, "port": free_port()}}
        for i in range(n) for kind in ("tcp", "rtu_over_tcp")] + [
        {"id": line.name, "name": line.name, "unit": {"mode": "fixed", "unit_id": 1},
         "connection": {"type": "serial", "uri": serial_uri(line), "mode": line.name.split("-")[1],
                        "baud_rate": line.settings["baud"]}} for line in lines["modbus"]])
    iec = copies("get_iec_project", [{"id": f"iec-{i}", "port": free_port()} for i in range(n)])
    dlt = copies("get_dlt_project", [{"id": f"dlt-{i}", "connection": {"kind": "tcp", "port": free_port()}} for i in range(n)]
                 + [{"id": line.name, "connection": {"kind": "serial", "uri": serial_uri(line)}} for line in lines["dlt"]])
    ua = copies("get_opcua_project", [
        {"id": f"ua-{i}", "bind": "127.0.0.1", "port": free_port(), "maxSessions": 40} for i in range(n)] + [
        {"id": f"ua-{mode}", "bind": "127.0.0.1", "port": free_port(), "maxSessions": 40,
         "security": {"policy": "basic256Sha256", "mode": mode, "identity": "anonymous", "users": []}}
        for mode in (("sign", "signEncrypt") if secure else ())])
    return {"modbus": mb, "iec": iec, "dlt": dlt, "opcua": ua}


def distinct(faults):
    """One of each kind of fault (numbers and device names ignored), in order of appearance."""
    seen, out = set(), []
    for f in faults:
        key = re.sub(r"[0-9]+", "#", f)
        if key not in seen:
            seen.add(key)
            out.append(f)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--idle-minutes", type=float, default=2, help="quiet time after the load, sampled")
    ap.add_argument("--devices", type=int, default=2, help="devices per protocol (per kind for Modbus)")
    ap.add_argument("--ua-clients", type=int, default=6)
    ap.add_argument("--serial", action="store_true",
                    help="also 2 Modbus RTU, 2 Modbus ASCII and 2 DL/T 645 devices on pseudo-terminal serial lines")
    ap.add_argument("--secure", action="store_true",
                    help="also 2 OPC UA servers with Basic256Sha256 (Sign, SignAndEncrypt) and their clients")
    ap.add_argument("--token-ms", type=int, default=3000, help="secure channel token lifetime the secured clients ask")
    ap.add_argument("--out", default="/tmp/brask-soak")
    ap.add_argument("--steady", action="store_true",
                    help="only the masters and the page: no hostile peers, no live edits (the memory a steady load keeps)")
    ap.add_argument("--page", action="store_true",
                    help="also a real page in headless Chromium showing every device's views in turn (page_walk.mjs)")
    ap.add_argument("--heap", metavar="SO",
                    help="preload this build of heap_sampler.c into the program and sample the allocator's heap in use")
    ap.add_argument("--hold", metavar="FILE",
                    help="once the devices are stopped and sampled, keep the program running while FILE exists "
                    "(to inspect its memory: scripts/soak/heap_pages.py, gdb)")
    a = ap.parse_args()
    peers = os.path.join(HERE, "../../protocols/opcua-v2/peers/node_modules/node-opcua-client")
    if not os.path.isdir(peers):
        raise SystemExit(f"the OPC UA clients need {os.path.normpath(peers)} (npm ci in protocols/opcua-v2/peers)")
    os.makedirs(a.out, exist_ok=True)
    heap_file = os.path.join(a.out, "heap.csv")
    if a.heap:
        if os.path.exists(heap_file):
            os.remove(heap_file)
        os.environ.update(LD_PRELOAD=os.path.abspath(a.heap), VELK_HEAP_SAMPLES=heap_file, VELK_HEAP_SAMPLES_S="5")
    prog = Program(os.path.abspath(a.app), a.out)
    os.environ.pop("LD_PRELOAD", None)
    events = EventsReader(prog.http_port)
    events.start()
    lines = {"modbus": [], "dlt": []}
    if a.serial:
        lines["modbus"] = [PtyLine(f"mb-{mode}-{i}") for mode in ("rtu", "ascii") for i in range(2)]
        lines["dlt"] = [PtyLine(f"dlt-serial-{i}") for i in range(2)]
        for i, line in enumerate(lines["dlt"]):
            line.settings = {"baud": 2400, "parity": "even"}
    projects = build_projects(prog, a.devices, lines, a.secure)
    for cmd, key, start in (("set_project", "modbus", "start"), ("set_iec_project", "iec", "iec_start"),
                            ("set_dlt_project", "dlt", "dlt_start"), ("set_opcua_project", "opcua", "opcua_start")):
        if not prog.set_project(cmd, projects[key]) or not prog.ok(start):
            prog.stop()
            raise SystemExit(f"{key}: could not start")

    samples = open(os.path.join(a.out, "samples.csv"), "w")
    samples.write("t_s,phase,rss_mib,anon_mib,heap_in_use_mib,heap_free_mib,fds,threads,cpu_s,events,ptys\n")
    t0 = time.monotonic()

    def sample(phase):
        try:
            rss, fds, threads, cpu = prog.stats()
        except OSError:
            return
        ptys = sum(holds(prog, line.device_path) for line in lines["modbus"] + lines["dlt"])
        anon = in_use = free = ""
        try:
            with open(f"/proc/{prog.proc.pid}/smaps_rollup") as f:
                anon = next((f"{int(x.split()[1]) / 1024:.1f}" for x in f if x.startswith("Anonymous:")), "")
            with open(heap_file) as f:
                last = f.read().strip().splitlines()[-1].split(",")
            in_use, free = f"{int(last[1]) / 2**20:.2f}", f"{int(last[2]) / 2**20:.2f}"
        except (OSError, IndexError, ValueError):
            pass
        samples.write(f"{time.monotonic() - t0:.0f},{phase},{rss:.1f},{anon},{in_use},{free},{fds},{threads},{cpu:.1f},"
                      f"{events.messages},{ptys}\n")
        samples.flush()

    sample("start")
    mb_tcp = [d["connection"]["port"] for d in projects["modbus"]["devices"] if d["connection"]["type"] == "tcp"]
    mb_rtu = [d["connection"]["port"] for d in projects["modbus"]["devices"] if d["connection"]["type"] == "rtu_over_tcp"]
    iec_ports = [d["port"] for d in projects["iec"]["devices"]]
    dlt_ports = [d["connection"]["port"] for d in projects["dlt"]["devices"] if d["connection"]["kind"] == "tcp"]
    ua_ports = [d["port"] for d in projects["opcua"]["devices"] if d["security"]["policy"] == "none"]
    ua_secure = [(d["id"], d["port"], d["security"]["mode"]) for d in projects["opcua"]["devices"]
                 if d["security"]["policy"] != "none"]
    all_ports = mb_tcp + mb_rtu + iec_ports + dlt_ports + ua_ports + [p for _, p, _ in ua_secure]
    seconds = a.minutes * 60

    for i, p in enumerate(mb_tcp):
        for j in range(3):
            loop(f"modbus-tcp-{i}-{j}", modbus_master(p, False))
        loop(f"mbpoll-{i}", mbpoll_master(p), 0.2)
        if not a.steady:
            loop(f"deaf-modbus-{i}", deaf_modbus(p))
    for i, p in enumerate(mb_rtu):
        for j in range(2):
            loop(f"modbus-rtu-{i}-{j}", modbus_master(p, True))
    dis = [it["di"] for it in projects["dlt"]["devices"][0]["items"]]
    for i, p in enumerate(dlt_ports):
        for j in range(2):
            loop(f"dlt-{i}-{j}", dlt_master(p, dis))
    for i, p in enumerate(iec_ports):
        for j in range(4):
            loop(f"iec-{i}-{j}", iec_master(p, {"float": 16}), 0.05)
        if not a.steady:
            loop(f"deaf-iec-{i}", deaf_iec(p))
    for i, p in enumerate(ua_ports if not a.steady else []):
        loop(f"deaf-opcua-{i}", deaf_opcua(p))
    if a.serial:
        for line in lines["modbus"]:
            loop(f"serial-{line.name}", modbus_serial_master(line, "ascii" in line.name))
        for line in lines["dlt"]:
            loop(f"serial-{line.name}", dlt_serial_master(line, dis))
        serial_lines = [(x, x.name, x.name.split("-")[1]) for x in lines["modbus"]] + [
            (x, x.name, "dlt") for x in lines["dlt"]]
        loop("serial-hostile", serial_hostile(prog, serial_lines))
        loop("serial-editor", serial_editor(prog, projects, lines))
        loop("serial-watchdog", serial_watchdog(lines["modbus"] + lines["dlt"]))
    if not a.steady:
        garbage, silent, storm = hostile(all_ports)
        loop("hostile-garbage", garbage, 0.05)
        loop("hostile-silent", silent)
        loop("hostile-storm", storm)
        loop("deaf-page", deaf_page(prog.http_port))
        loop("hostile-http", hostile_http(prog.http_port), 0.2)
        loop("editor", editor(prog, [("modbus", d["id"]) for d in projects["modbus"]["devices"]]
                              + [("iec", d["id"]) for d in projects["iec"]["devices"]]
                              + [("dlt", d["id"]) for d in projects["dlt"]["devices"]]
                              + [("opcua", d["id"]) for d in projects["opcua"]["devices"]], projects))
    page = None
    if a.page:
        page_file = os.path.join(a.out, "page-open")
        open(page_file, "w").close()
        page = (subprocess.Popen(["node", os.path.join(HERE, "page_walk.mjs"), str(prog.http_port), TOKEN, page_file],
                                 stdout=open(os.path.join(a.out, "page.log"), "w"), stderr=subprocess.STDOUT), page_file)

    ua = []
    for k in range(a.ua_clients):
        job = {"endpoint": f"opc.tcp://127.0.0.1:{ua_ports[k % len(ua_ports)]}", "seconds": seconds, "seed": 17 + k,
               "items": 50 + 100 * (k % 3), "rebind": (k // len(ua_ports)) % 3}
        ua.append(ua_client(job, os.path.join(a.out, f"opcua-{k}")))

    pki = os.path.join(a.out, "pki")
    for dev, port, mode in ua_secure:
        files = {}
        for which, name in (("clientCert", "client_cert.der"), ("clientKey", "client_key.der")):
            der = prog.call("opcua_pki_read", {"deviceId": dev, "which": which})
            files[which] = os.path.join(pki, dev, name)
            os.makedirs(os.path.dirname(files[which]), exist_ok=True)
            with open(files[which], "wb") as f:
                f.write(bytes(json.loads(der) if isinstance(der, str) else der))
        with open(files["clientCert"], "rb") as f:
            loop(f"ua-secure-raw-{dev}", secure_raw_hostile(port, f.read()), 0.5)
        mode_name = {"sign": "Sign", "signEncrypt": "SignAndEncrypt"}[mode]
        base = {"endpoint": f"opc.tcp://127.0.0.1:{port}", "seconds": seconds, "policy": "Basic256Sha256",
                "mode": mode_name, "lifetime": a.token_ms}
        jobs = [dict(base, seed=101 + k, items=50, hold=60, certificate=files["clientCert"], key=files["clientKey"],
                     pki=os.path.join(pki, f"{dev}-client-{k}")) for k in range(2)]
        jobs += [dict(base, seed=201, hostile="untrusted", pki=os.path.join(pki, f"{dev}-untrusted")),
                 dict(base, seed=202, hostile="spoil", certificate=files["clientCert"], key=files["clientKey"],
                      pki=os.path.join(pki, f"{dev}-spoil")),
                 dict(base, seed=203, hostile="storm", certificate=files["clientCert"], key=files["clientKey"],
                      pki=os.path.join(pki, f"{dev}-storm"))]
        for k, job in enumerate(jobs):
            job["applicationUri"] = f"urn:velk:braskone:opcua-sim:{dev}:client"
            ua.append(ua_client(job, os.path.join(a.out, f"opcua-{dev}-{k}")))

    end = t0 + seconds
    while time.monotonic() < end and prog.proc.poll() is None:
        sample("load")
        time.sleep(10)
    STOP.set()
    if page:
        os.remove(page[1])
        try:
            page[0].wait(timeout=60)
        except subprocess.TimeoutExpired:
            page[0].kill()
    for p, out_path in ua:
        try:
            p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            FAULTS.add("opcua", f"client hung ({out_path})")
            continue
        with open(out_path) as f:
            out = f.read()
        try:
            # node-opcua writes notices on standard output too: the result is its own line.
            r = json.loads([x for x in out.splitlines() if x.startswith("SOAK-RESULT ")][-1][len("SOAK-RESULT "):])
        except (ValueError, IndexError):
            FAULTS.add("opcua", f"client ended without a result: {out[-300:]!r}")
            continue
        for k, v in r["counts"].items():
            FAULTS.count(f"opcua.{k}", v)
        for f in r["faults"]:
            FAULTS.add("opcua", f)
    time.sleep(5)
    idle_end = time.monotonic() + a.idle_minutes * 60
    while time.monotonic() < idle_end and prog.proc.poll() is None:
        sample("idle")
        time.sleep(10)
    # Still serving every protocol after all that: one command answered and the devices listed.
    alive = prog.proc.poll() is None and prog.ok("opcua_snapshot")
    # What the devices hold, against what the program keeps without them.
    for stop in ("stop", "iec_stop", "dlt_stop", "opcua_stop"):
        prog.ok(stop)
    for line in lines["modbus"] + lines["dlt"]:
        if holds(prog, line.device_path):
            FAULTS.add("serial", f"{line.device_path} still open with every device stopped")
    for _ in range(3):
        time.sleep(10)
        sample("stopped")
    sample("end")
    if a.hold:
        print(f"holding the program (pid {prog.proc.pid}) while {a.hold} exists", flush=True)
        while os.path.exists(a.hold) and prog.proc.poll() is None:
            time.sleep(1)
    code = prog.stop()
    reports = [f for f in os.listdir(a.out) if f.startswith(("asan", "tsan"))]
    summary = {
        "alive_after_load": alive,
        "exit": code,
        "events": events.messages,
        "events_by_name": events.by_event,
        "events_lost_reported": events.lost,
        "events_closed_by_server": events.closed_by_server,
        "counts": FAULTS.counts,
        "faults": distinct(FAULTS.items)[:60],
        "fault_count": len(FAULTS.items),
        "sanitizer_reports": reports,
    }
    with open(os.path.join(a.out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print(json.dumps(summary, indent=1))
    return 0 if alive and code == 0 and not FAULTS.items and not reports else 1


if __name__ == "__main__":
    sys.exit(main())
