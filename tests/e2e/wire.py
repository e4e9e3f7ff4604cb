"""A minimal D-Bus client on a raw socket, to flood the service as a hostile
local user would: messages built once, written back to back, and replies only
counted. dbus-send or busctl spawn a process per call, far too slowly for that.

As a program (run it as the user who floods, e.g. through setpriv, with
tests/common/testkit.py beside it or on its path):

    wire.py signals DESTINATION COUNT SIZE
        COUNT unicast signals with SIZE bytes of payload each to DESTINATION
        (a unique name), as fast as the bus takes them.
    wire.py again COUNT
        COUNT calls of UpdateUsageTime on one connection, all sent at once;
        prints the error name of each reply (or "return"), in order.
    wire.py calls CONNECTIONS IN_FLIGHT SECONDS
        CONNECTIONS connections, each keeping IN_FLIGHT calls of
        UpdateUsageTime in flight, for SECONDS or until SIGTERM; prints
        "filled" once the bus has read every first call, then "answered"
        once every connection has had an answer, and at the end the replies
        counted (method returns, errors).
    wire.py silent COUNT
        one call of UpdateUsageTime, answered, then COUNT more on the same
        connection that expect no reply, sent at once, then a Peer.Ping,
        which is answered only after all of them were read; prints the first
        answer and the Ping's.
    wire.py prompted
        one call of UpdateUsageTime for each line read from standard input,
        all on one connection; prints each answer as it comes.
    wire.py fds CONNECTIONS CALLS FDS
        CONNECTIONS connections that offer descriptor passing; each makes one
        plain call of UpdateUsageTime and waits for its answer, then sends
        CALLS more, each carrying FDS descriptors (of /dev/null); prints how
        many replies of each kind came ("return" or the error's name).

    wire.py churn CONNECTIONS SECONDS
        CONNECTIONS connections at a time, each making one call of
        UpdateUsageTime and closed once it is answered, for a new one in its
        place, for SECONDS or until SIGTERM: a user who takes its refusal
        and comes back as a new caller. Prints "churning" once the first
        answer came, and at the end the replies counted (method returns,
        errors).

    wire.py hangups LOOPS SECONDS
        LOOPS processes, each connecting again and again for SECONDS: one
        call of UpdateUsageTime on each connection, which it closes at once,
        without waiting for any answer; prints the connections made.

With "driver" after its arguments, calls, silent, fds, churn and hangups call the
bus driver's GetId instead of UpdateUsageTime: the same flood at the bus
itself.

As a module it is also the tests' typed client: `Connection.call_driver()`
and `receive()` give `Message`s with their arguments decoded.
"""

import collections
import fcntl
import os
import re
import selectors
import signal
import socket
import struct
import sys
import termios
import time

from testkit import OBJECT, SERVICE

BUS_SOCKET = "/run/dbus/system_bus_socket"
METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
# Header field codes.
PATH, INTERFACE, MEMBER, ERROR_NAME, REPLY_SERIAL, DESTINATION, SENDER, SIGNATURE, UNIX_FDS = 1, 2, 3, 4, 5, 6, 7, 8, 9
NO_REPLY_EXPECTED, NO_AUTO_START = 0x1, 0x2
DRIVER = "org.freedesktop.DBus"


def driver_call(member, interface=DRIVER):
    """The header fields of a call of the bus driver's `member`."""
    return [(PATH, "o", "/org/freedesktop/DBus"), (INTERFACE, "s", interface), (MEMBER, "s", member),
            (DESTINATION, "s", DRIVER)]


# The header fields of a call of UpdateUsageTime, and of the bus driver's GetId.
DRIVER_CALL = driver_call("GetId")
UPDATE_CALL = [(PATH, "o", OBJECT), (INTERFACE, "s", SERVICE), (MEMBER, "s", "UpdateUsageTime"),
               (DESTINATION, "s", SERVICE)]


def _pad(buf, alignment):
    buf += b"\0" * (-len(buf) % alignment)


def message(kind, serial, fields, signature="", body=b"", flags=0):
    """One little-endian message; `fields` are (code, type, value) with the
    types s, o, g or u."""
    buf = bytearray(b"l" + bytes([kind, flags, 1]) + struct.pack("<III", len(body), serial, 0))
    start = len(buf)
    if signature:
        fields = list(fields) + [(SIGNATURE, "g", signature)]
    for code, kind_of_value, value in fields:
        _pad(buf, 8)
        buf += bytes([code, 1]) + kind_of_value.encode() + b"\0"
        if kind_of_value == "u":
            _pad(buf, 4)
            buf += struct.pack("<I", value)
            continue
        data = value.encode()
        if kind_of_value == "g":
            buf += bytes([len(data)]) + data + b"\0"
        else:
            _pad(buf, 4)
            buf += struct.pack("<I", len(data)) + data + b"\0"
    struct.pack_into("<I", buf, 12, len(buf) - start)
    _pad(buf, 8)
    return bytes(buf) + body


def marshal(signature, *args):
    """A body of strings (s), arrays of strings (as) and numbers (u)."""
    buf = bytearray()

    def string(value):
        _pad(buf, 4)
        data = value.encode()
        buf.extend(struct.pack("<I", len(data)) + data + b"\0")

    for code, value in zip(re.findall("a?.", signature), args, strict=True):
        _pad(buf, 4)
        if code == "u":
            buf += struct.pack("<I", value)
        elif code == "s":
            string(value)
        elif code == "as":
            length_at = len(buf)
            buf += b"\0" * 4
            for item in value:
                string(item)
            struct.pack_into("<I", buf, length_at, len(buf) - length_at - 4)
        else:
            raise ValueError("cannot marshal " + code)
    return bytes(buf)


def arguments(signature, body):
    """The body's arguments, up to the first of a type other than a string
    (s, o), a boolean (b) or an integer (i, u): the tests need no others."""
    args, at = [], 0
    for code in signature:
        if code not in "sobiu":
            break
        at += -at % 4
        (number,) = struct.unpack_from("<i" if code == "i" else "<I", body, at)
        at += 4
        if code in "so":
            args.append(body[at:at + number].decode())
            at += number + 1
        else:
            args.append(bool(number) if code == "b" else number)
    return args


# A message as a test looks at it. `kind` is METHOD_CALL, METHOD_RETURN,
# ERROR or SIGNAL; `error` the error's name; fields a message lacks are None.
Message = collections.namedtuple("Message", "kind serial sender destination member error reply_serial args")


def parse(header, body):
    """The Message of a little-endian message's header and body."""
    if header[:1] != b"l":
        raise ValueError("a big-endian message")
    fields = header_fields(header)
    return Message(header[1], struct.unpack_from("<I", header, 8)[0], fields.get(SENDER), fields.get(DESTINATION),
                   fields.get(MEMBER), fields.get(ERROR_NAME), fields.get(REPLY_SERIAL),
                   arguments(fields.get(SIGNATURE, ""), body))


def header_fields(header):
    """{code: value} of a message's header (its first bytes, up to the body)."""
    (length,) = struct.unpack_from("<I", header, 12)
    fields, at, end = {}, 16, 16 + length
    while at < end:
        at += -at % 8
        code, sig_length = header[at], header[at + 1]
        kind_of_value = header[at + 2:at + 2 + sig_length].decode()
        at += 3 + sig_length
        if kind_of_value == "g":
            value_length = header[at]
            fields[code] = header[at + 1:at + 1 + value_length].decode()
            at += 2 + value_length
        else:
            at += -at % 4
            (number,) = struct.unpack_from("<I", header, at)
            at += 4
            if kind_of_value == "u":
                fields[code] = number
            else:
                fields[code] = header[at:at + number].decode()
                at += number + 1
    return fields


class Connection:
    """An authenticated connection to the system bus, with its unique name."""

    def __init__(self, unix_fds=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(BUS_SOCKET)
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        if not self._line().startswith(b"OK "):
            raise ConnectionError("the bus refused the authentication")
        if unix_fds:
            self.sock.sendall(b"NEGOTIATE_UNIX_FD\r\n")
            if self._line() != b"AGREE_UNIX_FD\r\n":
                raise ConnectionError("the bus does not pass descriptors")
        self.sock.sendall(b"BEGIN\r\n")
        self.serial = 0
        self.buffer = b""
        self.pending = []
        # What came while call_driver() waited for its answer.
        self.received = []
        self.send(message(METHOD_CALL, self.next_serial(), driver_call("Hello")))
        while True:
            reply = self.receive()
            if reply.kind == METHOD_RETURN:
                (self.unique_name,) = reply.args
                break

    def _line(self):
        line = b""
        while not line.endswith(b"\r\n"):
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("the bus closed the connection")
            line += chunk
        return line

    def next_serial(self):
        self.serial += 1
        return self.serial

    def send(self, data, fds=()):
        if fds:
            # The descriptors go with the message's first byte.
            sent = self.sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack(f"{len(fds)}i", *fds))])
            data = data[sent:]
        self.sock.sendall(data)

    def frames(self):
        """Splits what has been received into (kind, header, body) messages."""
        messages = []
        while len(self.buffer) >= 16:
            body_length, _, fields_length = struct.unpack_from("<III", self.buffer, 4)
            header = 16 + fields_length + (-(16 + fields_length) % 8)
            if len(self.buffer) < header + body_length:
                break
            messages.append((self.buffer[1], self.buffer[:header], self.buffer[header:header + body_length]))
            self.buffer = self.buffer[header + body_length:]
        return messages

    def receive_raw(self):
        """Waits for the next message, undecoded: (kind, header, body)."""
        while not self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the bus closed the connection")
            self.buffer += chunk
            self.pending += self.frames()
        return self.pending.pop(0)

    def receive(self):
        """Waits for the next Message."""
        _, header, body = self.receive_raw()
        return parse(header, body)

    def call_driver(self, member, signature="", *args, interface=DRIVER):
        """Calls the bus driver's `member` and waits for its answer: the
        answer's arguments. What comes before it goes to `received`."""
        serial = self.next_serial()
        self.send(message(METHOD_CALL, serial, driver_call(member, interface), signature, marshal(signature, *args)))
        while True:
            answer = self.receive()
            if answer.reply_serial != serial:
                self.received.append(answer)
            elif answer.kind == ERROR:
                raise ConnectionError(f"{member}: {answer.error} {answer.args}")
            else:
                return answer.args

    def close(self):
        self.sock.close()


def send_signals(destination, count, size):
    """`count` unicast signals with `size` bytes of payload to `destination`."""
    bus = Connection()
    payload = struct.pack("<I", size) + b"x" * size
    template = bytearray(message(SIGNAL, 1, [
        (PATH, "o", "/com/example/Flood"), (INTERFACE, "s", "com.example.Flood"),
        (MEMBER, "s", "Flood"), (DESTINATION, "s", destination)], "ay", payload))
    batch = max(1, min(1000, (1 << 20) // len(template)))
    sent = 0
    while sent < count:
        chunk = bytearray()
        for _ in range(min(batch, count - sent)):
            struct.pack_into("<I", template, 8, bus.next_serial())
            chunk += template
            sent += 1
        bus.send(chunk)
    bus.close()


def unread(sock):
    """The bytes sent on `sock` that the bus has not read yet (SIOCOUTQ,
    which is TIOCOUTQ's number)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def flood_calls(connections, in_flight, seconds):
    """Keeps `in_flight` calls of UpdateUsageTime in flight on each of
    `connections` connections for `seconds`, or until SIGTERM; the replies
    counted. Says "filled" once the bus has read every first call: taking
    them in costs the bus seconds of its own (it walks every pending call
    for each), and only from then on is the flood what it stays. Then says
    "answered" once every connection has had an answer."""
    template = bytearray(message(METHOD_CALL, 1, UPDATE_CALL, flags=NO_AUTO_START))
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    selector = selectors.DefaultSelector()
    buses = [Connection() for _ in range(connections)]

    def send(bus, n):
        chunk = bytearray()
        for _ in range(n):
            struct.pack_into("<I", template, 8, bus.next_serial())
            chunk += template
        bus.send(chunk)

    for bus in buses:
        bus.sock.setblocking(False)
        selector.register(bus.sock, selectors.EVENT_READ, bus)
        bus.sock.setblocking(True)
        send(bus, in_flight)
    filled = all_answered = False
    unanswered = set(buses)
    replies = {METHOD_RETURN: 0, ERROR: 0}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not stopped:
        if not filled and all(unread(bus.sock) == 0 for bus in buses):
            print("filled", flush=True)
            filled = True
        if filled and not all_answered and not unanswered:
            print("answered", flush=True)
            all_answered = True
        for key, _ in selector.select(timeout=0.1):
            bus = key.data
            try:
                chunk = bus.sock.recv(1 << 16, socket.MSG_DONTWAIT)
            except BlockingIOError:
                continue
            if not chunk:
                raise ConnectionError("the bus closed a connection")
            bus.buffer += chunk
            answered = 0
            for kind, _, _ in bus.frames():
                if kind in replies:
                    replies[kind] += 1
                    answered += 1
            if answered:
                send(bus, answered)
                unanswered.discard(bus)
    for bus in buses:
        bus.close()
    return replies


def answer(reply):
    """What a reply says: "return" or the error's name."""
    return "return" if reply.kind == METHOD_RETURN else reply.error


def call_again(count):
    """`count` calls of UpdateUsageTime on one connection: the name of each
    reply's error, or "return"."""
    bus = Connection()
    first = bus.serial + 1
    bus.send(b"".join(message(METHOD_CALL, bus.next_serial(), UPDATE_CALL, flags=NO_AUTO_START)
                      for _ in range(count)))
    answers = {}
    while len(answers) < count:
        reply = bus.receive()
        if reply.kind in (METHOD_RETURN, ERROR):
            answers[reply.reply_serial] = answer(reply)
    bus.close()
    return [answers[serial] for serial in range(first, first + count)]


def answer_of(bus, serial):
    """Waits for the answer to `serial`: "return" or the error's name."""
    while True:
        reply = bus.receive()
        if reply.kind in (METHOD_RETURN, ERROR) and reply.reply_serial == serial:
            return answer(reply)


def call(bus, fields=None):
    """Sends one call (of UpdateUsageTime, unless `fields` say otherwise); its serial."""
    serial = bus.next_serial()
    bus.send(message(METHOD_CALL, serial, fields or UPDATE_CALL, flags=NO_AUTO_START))
    return serial


def call_silently(count):
    """One call, then `count` that expect no reply, then a Ping: the first
    answer and the Ping's."""
    bus = Connection()
    first = answer_of(bus, call(bus))
    template = bytearray(message(METHOD_CALL, 1, UPDATE_CALL, flags=NO_AUTO_START | NO_REPLY_EXPECTED))
    sent = 0
    while sent < count:
        chunk = bytearray()
        for _ in range(min(1000, count - sent)):
            struct.pack_into("<I", template, 8, bus.next_serial())
            chunk += template
            sent += 1
        bus.send(chunk)
    fields = dict((code, (kind, value)) for code, kind, value in UPDATE_CALL)
    ping = answer_of(bus, call(bus, [(PATH, *fields[PATH]), (INTERFACE, "s", "org.freedesktop.DBus.Peer"),
                                     (MEMBER, "s", "Ping"), (DESTINATION, *fields[DESTINATION])]))
    bus.close()
    return first, ping


def call_when_prompted():
    """One call per line of standard input, each answer printed as it comes."""
    bus = Connection()
    for _ in sys.stdin:
        print(answer_of(bus, call(bus)), flush=True)
    bus.close()


def call_with_fds(connections, calls, fds):
    """One plain call on each of `connections` connections, answered first,
    then `calls` calls carrying `fds` descriptors each: {reply kind: count}."""
    buses = [Connection(unix_fds=True) for _ in range(connections)]
    tally = {}

    def count(reply):
        if reply.kind not in (METHOD_RETURN, ERROR):
            return False
        tally[answer(reply)] = tally.get(answer(reply), 0) + 1
        return True

    for bus in buses:
        bus.send(message(METHOD_CALL, bus.next_serial(), UPDATE_CALL, flags=NO_AUTO_START))
        while not count(bus.receive()):
            pass
    null = os.open("/dev/null", os.O_RDONLY)
    for bus in buses:
        for _ in range(calls):
            bus.send(message(METHOD_CALL, bus.next_serial(), UPDATE_CALL + [(UNIX_FDS, "u", fds)],
                             flags=NO_AUTO_START), [null] * fds)
    for bus in buses:
        answered = 0
        while answered < calls:
            try:
                answered += count(bus.receive())
            except ConnectionError:
                tally["closed"] = tally.get("closed", 0) + 1
                break
        bus.close()
    os.close(null)
    return tally


def hang_up(loops, seconds):
    """`loops` processes that connect, call and hang up for `seconds`: the
    connections made. Everything a connection sends goes in one write, the
    authentication included (the bus reads it line by line), and nothing is
    read: the connection is gone before the call can be answered."""
    auth = b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\nBEGIN\r\n"
    hello = message(METHOD_CALL, 1, driver_call("Hello"))
    first_call = message(METHOD_CALL, 2, UPDATE_CALL, flags=NO_AUTO_START)
    deadline = time.monotonic() + seconds
    children = []
    for _ in range(loops):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            made = 0
            while time.monotonic() < deadline:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                    try:
                        sock.connect(BUS_SOCKET)
                        sock.sendall(auth + hello + first_call)
                        # The bus drops what a connection sent before it
                        # closed unless it has dispatched it: once the
                        # answer to Hello is here, so is the call.
                        got = b""
                        while b"NameAcquired" not in got:
                            chunk = sock.recv(4096)
                            if not chunk:
                                break
                            got += chunk
                        made += 1
                    except OSError:
                        pass
            os.write(write_end, str(made).encode())
            os._exit(0)
        os.close(write_end)
        children.append((pid, read_end))
    made = 0
    for pid, read_end in children:
        with os.fdopen(read_end) as f:
            made += int(f.read() or 0)
        os.waitpid(pid, 0)
    return made


def churn(connections, seconds):
    """`connections` connections at a time for `seconds`, or until SIGTERM,
    each closed once its one call is answered and replaced by a new one: the
    replies counted. Everything a connection sends goes in one write, as in
    hang_up(); what it reads is the bus's OK line, then messages."""
    auth = b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\nBEGIN\r\n"
    opening = auth + message(METHOD_CALL, 1, driver_call("Hello")) + message(METHOD_CALL, 2, UPDATE_CALL,
                                                                                flags=NO_AUTO_START)
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    selector = selectors.DefaultSelector()
    replies = {METHOD_RETURN: 0, ERROR: 0}
    state = {}  # socket -> [bytes received, whether the OK line has been read]

    def open_one():
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(BUS_SOCKET)
            sock.sendall(opening)
        except OSError:
            sock.close()
            return False
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ)
        state[sock] = [b"", False]
        return True

    def close(sock):
        selector.unregister(sock)
        del state[sock]
        sock.close()

    to_open = connections
    said = False
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not stopped:
        while to_open and open_one():
            to_open -= 1
        for key, _ in selector.select(timeout=0.1):
            sock = key.fileobj
            try:
                chunk = sock.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                close(sock)
                to_open += 1
                continue
            buffer, authenticated = state[sock]
            buffer += chunk
            if not authenticated:
                if b"\r\n" not in buffer:
                    state[sock][0] = buffer
                    continue
                line, buffer = buffer.split(b"\r\n", 1)
                if not line.startswith(b"OK "):
                    raise ConnectionError("the bus refused the authentication")
            done = False
            while len(buffer) >= 16 and not done:
                body_length, _, fields_length = struct.unpack_from("<III", buffer, 4)
                header = 16 + fields_length + (-(16 + fields_length) % 8)
                if len(buffer) < header + body_length:
                    break
                reply = parse(buffer[:header], buffer[header:header + body_length])
                buffer = buffer[header + body_length:]
                if reply.kind in replies and reply.reply_serial == 2:
                    replies[reply.kind] += 1
                    done = True
            if done:
                close(sock)
                to_open += 1
                if not said:
                    print("churning", flush=True)
                    said = True
            else:
                state[sock] = [buffer, True]
    for sock in list(state):
        close(sock)
    return replies


def main(argv):
    global UPDATE_CALL
    if argv[-1:] == ["driver"] and argv[:1] in (["calls"], ["silent"], ["fds"], ["hangups"], ["churn"]):
        UPDATE_CALL = DRIVER_CALL
        argv = argv[:-1]
    if argv[:1] == ["signals"] and len(argv) == 4:
        send_signals(argv[1], int(argv[2]), int(argv[3]))
    elif argv[:1] == ["again"] and len(argv) == 2:
        print("\n".join(call_again(int(argv[1]))))
    elif argv[:1] == ["calls"] and len(argv) == 4:
        replies = flood_calls(int(argv[1]), int(argv[2]), float(argv[3]))
        print(f"returns {replies[METHOD_RETURN]} errors {replies[ERROR]}")
    elif argv[:1] == ["silent"] and len(argv) == 2:
        print("\n".join(call_silently(int(argv[1]))))
    elif argv[:1] == ["prompted"] and len(argv) == 1:
        call_when_prompted()
    elif argv[:1] == ["fds"] and len(argv) == 4:
        for kind, n in sorted(call_with_fds(int(argv[1]), int(argv[2]), int(argv[3])).items()):
            print(kind, n)
    elif argv[:1] == ["churn"] and len(argv) == 3:
        replies = churn(int(argv[1]), float(argv[2]))
        print(f"returns {replies[METHOD_RETURN]} errors {replies[ERROR]}")
    elif argv[:1] == ["hangups"] and len(argv) == 3:
        print(hang_up(int(argv[1]), float(argv[2])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
