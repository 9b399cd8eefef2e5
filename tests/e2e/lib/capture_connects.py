"""New TCP connections or UDP flows at a steady rate, and the two peers around them, for the
capture test and bench.

    capture_connects.py sink <ip> <port>
        accepts and closes every connection; prints "ready" once it listens.
    capture_connects.py connect <ip> <port> <per second> <seconds> [timeout]
        opens connections at the rate for the time, each given `timeout` seconds (5 unless told)
        to be established and then reset (no TIME_WAIT is left to use up the ports); prints
        "connects <tried> failed <failed> p50 <ms> p99 <ms> max <ms>", the delays over the
        established ones, or "-" for them when none was.
    capture_connects.py udp <ip> <port> <per second> <seconds> [timeout]
        starts UDP flows at the rate for the time, each a socket of its own that sends one
        datagram and waits `timeout` seconds (5 unless told) for the answer (the server's words
        for the address it saw); prints "flows <tried> lost <unanswered> p50 <ms> p99 <ms>
        max <ms> [from <answer> <n>...]", the delays over the answered ones.
    capture_connects.py udp-send <ip> <port> <seconds>
        sends one-byte datagrams on one connected socket as fast as it can for the time; prints
        "sent <n> rate <datagrams a second>".
    capture_connects.py hold <count> [tcp|udp]
        holds that many idle sockets, TCP unless told, prints "held <count>" and waits for its
        input to end.
    capture_connects.py one-port <after|during> <host> <host>
        asks each host for "/" over HTTP from one local port: the second once the first's
        connection has closed, or while it is open with its answer not yet read; prints both
        answers.
"""
import collections
import errno
import resource
import selectors
import socket
import struct
import sys
import time


def sink(ip, port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((ip, port))
    srv.listen(4096)
    print("ready", flush=True)
    while True:
        try:
            srv.accept()[0].close()
        except OSError:
            pass


def percentile(sorted_ms, p):
    if not sorted_ms:
        return "-"
    return "%.2f" % sorted_ms[min(len(sorted_ms) - 1, int(len(sorted_ms) * p))]


def paced(rate, seconds, timeout, begin, events, ready):
    """Begins `rate * seconds` tries at the rate, each `begin` () -> a socket waiting for `events`
    (None: failed at once); gives each ready one to `ready` (socket) -> (ok, answer), or ends it
    as failed after `timeout` seconds. Answers (failed, the delays in ms of the good ones sorted,
    a Counter of their answers)."""
    total = int(rate * seconds)
    sel = selectors.DefaultSelector()
    pending = {}  # socket -> when it began, in the order they began
    delays = []
    answers = collections.Counter()
    failed = 0
    start = time.monotonic()
    started = 0

    def end(s, ok, got=None):
        nonlocal failed
        began = pending.pop(s)
        sel.unregister(s)
        if ok:
            delays.append((time.monotonic() - began) * 1000)
            if got is not None:
                answers[got] += 1
        else:
            failed += 1
        s.close()

    while started < total or pending:
        now = time.monotonic()
        while started < total and start + started / rate <= now:
            began = time.monotonic()
            started += 1
            s = begin()
            if s is None:
                failed += 1
                continue
            pending[s] = began
            sel.register(s, events)
        # Oldest first: the first one still within its time ends the look.
        late = []
        for s, began in pending.items():
            if now - began <= timeout:
                break
            late.append(s)
        for s in late:
            end(s, False)
        due = start + started / rate if started < total else now + 0.05
        for key, _ in sel.select(max(0.0, min(due - time.monotonic(), 0.05))):
            outcome = ready(key.fileobj)
            if outcome is not None:
                end(key.fileobj, *outcome)
    delays.sort()
    return failed, delays, answers


def connect(ip, port, rate, seconds, timeout):
    linger = struct.pack("ii", 1, 0)

    def begin():
        s = socket.socket()
        s.setblocking(False)
        # Reset once established: no TIME_WAIT is left to use up the ports.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        if s.connect_ex((ip, port)) not in (0, errno.EINPROGRESS):
            s.close()
            return None
        return s

    def ready(s):
        return s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0, None

    failed, delays, _ = paced(rate, seconds, timeout, begin, selectors.EVENT_WRITE, ready)
    print("connects %d failed %d p50 %s p99 %s max %s" %
          (int(rate * seconds), failed, percentile(delays, 0.5), percentile(delays, 0.99),
           percentile(delays, 1.0)), flush=True)


def udp(ip, port, rate, seconds, timeout):
    # Every flow may wait its whole time at once.
    want = int(rate * timeout) + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want), hard))

    def begin():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        try:
            s.connect((ip, port))
            s.send(b"x")
        except OSError:
            s.close()
            return None
        return s

    def ready(s):
        try:
            return True, s.recv(2048).decode(errors="replace")
        except BlockingIOError:
            return None
        except OSError:
            return False, None  # refused: an ICMP error, not an answer

    lost, delays, answers = paced(rate, seconds, timeout, begin, selectors.EVENT_READ, ready)
    print("flows %d lost %d p50 %s p99 %s max %s" %
          (int(rate * seconds), lost, percentile(delays, 0.5), percentile(delays, 0.99),
           percentile(delays, 1.0)),
          *["from %s %d" % a for a in answers.most_common()], flush=True)


def udp_send(ip, port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((ip, port))
    send = s.send
    sent = 0
    start = time.monotonic()
    end = start + seconds
    # The clock read only now and then, so the loop is the sends and little else.
    while time.monotonic() < end:
        for _ in range(1000):
            try:
                send(b"x")
            except OSError:
                continue  # a full buffer, or an ICMP error from an earlier one
            sent += 1
    took = time.monotonic() - start
    print("sent", sent, "rate", round(sent / took), flush=True)


def hold(count, kind):
    if kind == "udp":
        held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
        # An unbound UDP socket is in no table of the kernel's: a bound one is what an owner
        # lookup has to pass over.
        for s in held:
            s.bind(("", 0))
    else:
        held = [socket.socket() for _ in range(count)]
    print("held", len(held), flush=True)
    sys.stdin.read()


def opened(host, port=0):
    s = socket.socket()
    # The port's first connection may still be closing when the second is made.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.settimeout(20)
    s.bind(("", port))
    s.connect(socket.getaddrinfo(host, 80, socket.AF_INET, socket.SOCK_STREAM)[0][4])
    s.sendall(b"GET / HTTP/1.0\r\nHost: %s\r\n\r\n" % host.encode())
    return s


def answer(s):
    got = b""
    try:
        while chunk := s.recv(4096):
            got += chunk
    except OSError as e:
        return "(%s)" % (e.strerror or e)
    finally:
        s.close()
    return got.partition(b"\r\n\r\n")[2].decode(errors="replace") or "(no answer)"


def one_port(when, first, second):
    a = opened(first)
    port = a.getsockname()[1]
    if when == "after":
        first_answer = answer(a)
        print(first_answer, answer(opened(second, port)), flush=True)
    else:
        second_answer = answer(opened(second, port))
        print(answer(a), second_answer, flush=True)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "sink":
        sink(sys.argv[2], int(sys.argv[3]))
    elif what == "connect":
        connect(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]),
                float(sys.argv[6]) if len(sys.argv) > 6 else 5.0)
    elif what == "udp":
        udp(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]),
            float(sys.argv[6]) if len(sys.argv) > 6 else 5.0)
    elif what == "udp-send":
        udp_send(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    elif what == "hold":
        hold(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else "tcp")
    elif what == "one-port":
        one_port(*sys.argv[2:5])
    else:
        sys.exit("unknown role " + what)
