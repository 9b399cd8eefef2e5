"""Programs sharing one connected UDP socket, as the capture test needs them: one process connects
it and another sends its first datagram, with a plain send(). Run by the unlisted launcher (a
copy of the interpreter the engine does not list), it prints the answer the sender got: the
address the server saw, or "-".
    capture_udp_owner.py case <case> <ip> <port> <listed interpreter> <unlisted interpreter>
Cases:
  zombie     a listed parent connects, forks and ends; never reaped, it stays a zombie; the
             listed child sends
  reaped     as zombie, but the parent is reaped and its id given to an unlisted program
  swapped    an unlisted parent, reaped, its id given to a listed program; the unlisted child
             sends
  inherited  the launcher connects the socket and starts a listed program that inherits it and
             sends, while the launcher lives on
The roles it starts itself: connect-fork <ip> <port>, hold, send-fd <fd>.
"""
import os
import select
import signal
import socket
import sys


def answer(s):
    """Sends one datagram on the connected socket and prints what came back, or "-"."""
    s.send(b"x")
    got = "-"
    if select.select([s], [], [], 10)[0]:
        try:
            got = s.recv(2048).decode()
        except OSError:
            pass
    print("answer", got, flush=True)


def connect_fork(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((ip, int(port)))
    child = os.fork()
    if child == 0:
        sys.stdin.readline()  # "go"
        answer(s)
        os._exit(0)
    print("started", os.getpid(), child, flush=True)
    os._exit(0)


def spawn(prog, args, stdin=None, stdout=None):
    actions = []
    if stdin is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdin, 0))
    if stdout is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdout, 1))
    return os.posix_spawn(prog, [prog, __file__] + args, os.environ, file_actions=actions)


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0]
    except OSError:
        return "?"


def holder_with_id(pid, prog):
    """A program of its own with the given id, now free: ids are handed out one after the last."""
    for _ in range(500):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        got = spawn(prog, ["hold"], stdin=hold_in)
        if got == pid:
            return got
        os.kill(got, signal.SIGKILL)
        os.waitpid(got, 0)
    sys.exit(f"no program got the id {pid}")


def shared_by_fork(parent_prog, reuse_prog):
    """The parent connects and forks; the child sends once told. With reuse_prog the parent is
    reaped and its id given to a program of that kind."""
    go_r, go_w = os.pipe()
    out_r, out_w = os.pipe()
    parent = spawn(parent_prog, ["connect-fork", ip, port], stdin=go_r, stdout=out_w)
    os.close(go_r)
    os.close(out_w)
    out = os.fdopen(out_r)
    started = out.readline().split()
    if len(started) != 3 or int(started[1]) != parent:
        sys.exit(f"the parent did not start: {started}")
    holder = None
    if reuse_prog is None:
        while state(parent) != "Z":
            select.select([], [], [], 0.01)
    else:
        os.waitpid(parent, 0)
        holder = holder_with_id(parent, reuse_prog)
    os.write(go_w, b"go\n")
    got = out.readline().split()
    print(got[1] if len(got) == 2 else "-", flush=True)
    if holder is not None:
        os.kill(holder, signal.SIGKILL)
        os.waitpid(holder, 0)
    else:
        os.waitpid(parent, 0)


def inherited(listed):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((ip, int(port)))
    os.set_inheritable(s.fileno(), True)
    out_r, out_w = os.pipe()
    child = spawn(listed, ["send-fd", str(s.fileno())], stdout=out_w)
    os.close(out_w)
    got = os.fdopen(out_r).readline().split()
    os.waitpid(child, 0)
    print(got[1] if len(got) == 2 else "-", flush=True)


role = sys.argv[1]
if role == "connect-fork":
    connect_fork(sys.argv[2], sys.argv[3])
elif role == "hold":
    sys.stdin.read()
elif role == "send-fd":
    answer(socket.socket(fileno=int(sys.argv[2])))
elif role == "case":
    case, ip, port, listed, unlisted = sys.argv[2:7]
    # The holders of reused ids wait on this until they are killed.
    hold_in, _keep = os.pipe()
    if case == "zombie":
        shared_by_fork(listed, None)
    elif case == "reaped":
        shared_by_fork(listed, unlisted)
    elif case == "swapped":
        shared_by_fork(unlisted, listed)
    elif case == "inherited":
        inherited(listed)
    else:
        sys.exit(f"no case {case}")
else:
    sys.exit(f"no role {role}")
