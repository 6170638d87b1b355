#!/usr/bin/python3
# The whole program under load for a bounded time: brask-one-app in browser mode with an events
# socket that reads every event as a page does, every protocol's devices served at once to masters
# that check their answers, hostile peers beside them, and live edits through the command API.
# Samples the program's RSS, descriptors and threads, then lets it idle and samples again.
#
#   scripts/soak/soak.py --app build/test/app/brask-one-app --minutes 20 --out /tmp/soak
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
                at = 100 + rng.randrange(100)
                values = [rng.randrange(65536) for _ in range(rng.randrange(1, 20))]
                w = c.write_registers(at, values, slave=1)
                if w.isError():
                    raise ConnectionError(f"write: {w}")
                r = c.read_holding_registers(at, len(values), slave=1)
                if r.isError():
                    raise ConnectionError(f"read: {r}")
                # Each master has its own 100..199 slice only by chance; another may write between.
                if r.registers != values:
                    FAULTS.count("modbus.readback_other")
                else:
                    FAULTS.count("modbus.readback_equal")
                bits = [bool(rng.randrange(2)) for _ in range(8)]
                if c.write_coils(200 + rng.randrange(50) * 8, bits, slave=1).isError():
                    raise ConnectionError("coils")
                e = c.read_holding_registers(9995, 10, slave=1)  # past the 10000-register bank
                if not e.isError() or getattr(e, "exception_code", None) != 2:
                    raise AssertionError(f"out-of-range read answered {e}")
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

    def body(rng):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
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
                    if at >= 0 and len(buf) >= at + 10 and len(buf) >= at + 12 + buf[at + 9]:
                        break
                f = buf[at:]
                n = f[9]
                if f[7] != 0x68 or f[8] != 0x91:
                    raise AssertionError(f"read {di} answered control {f[8]:#x}")
                if sum(f[: 10 + n]) & 0xFF != f[10 + n] or f[11 + n] != 0x16:
                    raise AssertionError("checksum or end")
                got = bytes((b - 0x33) & 0xFF for b in f[10:14])[::-1].hex()
                if got != di:
                    raise AssertionError(f"asked {di}, answered {got}")
                FAULTS.count("dlt.read")
        finally:
            s.close()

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


def build_projects(prog, n):
    def copies(command, changes):
        """The program's project with its first device copied once per entry of `changes`."""
        project = prog.project(command)
        first = project["devices"][0]
        project["devices"] = [{**json.loads(json.dumps(first)), **c} for c in changes]
        return project

    mb = copies("get_project", [
        {"id": f"mb-{kind}-{i}", "name": f"mb-{kind}-{i}", "connection": {"type": kind, "port": free_port()}}
        for i in range(n) for kind in ("tcp", "rtu_over_tcp")])
    iec = copies("get_iec_project", [{"id": f"iec-{i}", "port": free_port()} for i in range(n)])
    dlt = copies("get_dlt_project", [{"id": f"dlt-{i}", "connection": {"kind": "tcp", "port": free_port()}} for i in range(n)])
    ua = copies("get_opcua_project", [
        {"id": f"ua-{i}", "bind": "127.0.0.1", "port": free_port(), "maxSessions": 40} for i in range(n)])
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
    ap.add_argument("--out", default="/tmp/brask-soak")
    ap.add_argument("--hold", metavar="FILE",
                    help="once the devices are stopped and sampled, keep the program running while FILE exists "
                    "(to inspect its memory: scripts/soak/heap_pages.py, gdb)")
    a = ap.parse_args()
    peers = os.path.join(HERE, "../../protocols/opcua-v2/peers/node_modules/node-opcua-client")
    if not os.path.isdir(peers):
        raise SystemExit(f"the OPC UA clients need {os.path.normpath(peers)} (npm ci in protocols/opcua-v2/peers)")
    os.makedirs(a.out, exist_ok=True)
    prog = Program(os.path.abspath(a.app), a.out)
    events = EventsReader(prog.http_port)
    events.start()
    projects = build_projects(prog, a.devices)
    for cmd, key, start in (("set_project", "modbus", "start"), ("set_iec_project", "iec", "iec_start"),
                            ("set_dlt_project", "dlt", "dlt_start"), ("set_opcua_project", "opcua", "opcua_start")):
        if not prog.set_project(cmd, projects[key]) or not prog.ok(start):
            prog.stop()
            raise SystemExit(f"{key}: could not start")

    samples = open(os.path.join(a.out, "samples.csv"), "w")
    samples.write("t_s,phase,rss_mib,fds,threads,cpu_s,events\n")
    t0 = time.monotonic()

    def sample(phase):
        try:
            rss, fds, threads, cpu = prog.stats()
        except OSError:
            return
        samples.write(f"{time.monotonic() - t0:.0f},{phase},{rss:.1f},{fds},{threads},{cpu:.1f},{events.messages}\n")
        samples.flush()

    sample("start")
    mb_tcp = [d["connection"]["port"] for d in projects["modbus"]["devices"] if d["connection"]["type"] == "tcp"]
    mb_rtu = [d["connection"]["port"] for d in projects["modbus"]["devices"] if d["connection"]["type"] != "tcp"]
    iec_ports = [d["port"] for d in projects["iec"]["devices"]]
    dlt_ports = [d["connection"]["port"] for d in projects["dlt"]["devices"]]
    ua_ports = [d["port"] for d in projects["opcua"]["devices"]]
    all_ports = mb_tcp + mb_rtu + iec_ports + dlt_ports + ua_ports
    seconds = a.minutes * 60

    for i, p in enumerate(mb_tcp):
        for j in range(3):
            loop(f"modbus-tcp-{i}-{j}", modbus_master(p, False))
        loop(f"mbpoll-{i}", mbpoll_master(p), 0.2)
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
        loop(f"deaf-iec-{i}", deaf_iec(p))
    for i, p in enumerate(ua_ports):
        loop(f"deaf-opcua-{i}", deaf_opcua(p))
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

    ua = []
    for k in range(a.ua_clients):
        job = {"endpoint": f"opc.tcp://127.0.0.1:{ua_ports[k % len(ua_ports)]}", "seconds": seconds, "seed": 17 + k,
               "items": 50 + 100 * (k % 3), "rebind": (k // len(ua_ports)) % 3}
        ua.append(subprocess.Popen(["node", os.path.join(HERE, "opcua_client.js"), json.dumps(job)],
                                   stdout=subprocess.PIPE, stderr=open(os.path.join(a.out, f"opcua-{k}.err"), "w"),
                                   text=True))

    end = t0 + seconds
    while time.monotonic() < end and prog.proc.poll() is None:
        sample("load")
        time.sleep(10)
    STOP.set()
    for p in ua:
        try:
            out, _ = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            FAULTS.add("opcua", "client hung")
            continue
        try:
            r = json.loads(out.strip().splitlines()[-1])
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
