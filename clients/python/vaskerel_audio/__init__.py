"""A parent for the vaskerel-audio helper, in Python's standard library only.

    import vaskerel_audio

    vaskerel_audio.check()                       # {"macos": ..., "tap_supported": true, ...}
    vaskerel_audio.permission(request=True)      # {"system_audio": "granted", ...}
    with vaskerel_audio.capture(["zoom"]) as session:
        for item in session:
            if isinstance(item, vaskerel_audio.Audio):
                samples = item.samples()         # array of int16, mono, 16 kHz
            elif item.name == "started":
                ...

`capture` and `detect` start the helper, listening on a socket in a private folder, and
return a `Session` once it has connected (or failed); the socket and its folder are gone by
then. Iterating over it yields the helper's frames in stream order, from
"ready" to "stopped", as `Event` and `Audio` items; a capture with `microphone=True` yields
the default input's frames as `Microphone` items too (not a kind of `Audio`: code that
looks for `Audio` alone never takes them for the other side). Every failure of the helper
(it cannot be started, it exits or goes silent before it connects, its stream breaks the
frame format or ends without "stopped") is raised from the iteration as a `HelperError`,
after the session has ended the helper and removed its folder. `session.stop()`, also run on
leaving a `with` block, asks the helper to stop and returns its exit status; the frames that
it read on the way are still handed out by the iteration.

The helper is the `helper` argument, else the program that VASKEREL_AUDIO_HELPER names, else
`vaskerel-audio` on the PATH.

The private folder exists only while a session waits for the helper to connect, inside
`capture()`, `detect()` or `Session()`, and is removed on every way out of that wait. A
KeyboardInterrupt there comes out of the call after the cleanup. A SIGTERM there, when the
application left SIGTERM at its default (which ends the process without running `finally`
blocks), is caught for that moment only, in the main thread: the session removes its folder,
asks the helper to stop and ends the process by SIGTERM as the default would have. An
application with a SIGTERM handler of its own keeps it throughout.
"""

import array
import collections
import dataclasses
import json
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

__all__ = [
    "Audio", "ConnectTimeout", "Event", "FrameDecoder", "HelperError", "MalformedFrame",
    "Microphone", "Session", "capture", "check", "detect", "permission"
]

FRAME_JSON = ord("J")
FRAME_AUDIO = ord("A")
FRAME_MICROPHONE = ord("M")
HEADER = struct.Struct(">BI")
SAMPLE_RATE = 16000
CHUNK_BYTES = 3200
# The helper's frames hold a few kilobytes at most; a longer one means the stream is out of step.
MAX_PAYLOAD = 1 << 20
CONNECT_TIMEOUT = 10.0
# The helper needs about 3.5 s at most to tear down and flush after SIGTERM.
STOP_GRACE = 10.0
# check and permission answer at once; permission --request may wait for its --timeout.
ANSWER_TIMEOUT = 30.0
PERMISSION_REQUEST_TIMEOUT = 120.0
# How often a wait for the helper looks at its clock and at the process.
POLL = 0.1
HELPER_VARIABLE = "VASKEREL_AUDIO_HELPER"
HELPER_NAME = "vaskerel-audio"
SOCKET_NAME = "helper.sock"
EXIT_STATUS_MEANINGS = {1: "a fatal error", 2: "the socket could not be used", 64: "usage error"}


class HelperError(Exception):
    """The helper could not be run or broke off. `returncode` is its exit status once it has
    ended (negative: the signal that ended it), None when it never ran."""

    def __init__(self, message, returncode=None):
        super().__init__(message)
        self.returncode = returncode


class ConnectTimeout(HelperError):
    """The helper ran but did not connect in time; it has been stopped since."""


class MalformedFrame(HelperError):
    """The stream broke the frame format; `offset` is where the broken frame starts."""

    def __init__(self, offset, reason):
        super().__init__(f"malformed frame at byte {offset}: {reason}")
        self.offset = offset
        self.reason = reason


@dataclasses.dataclass(frozen=True)
class Event:
    text: str  # the JSON exactly as the helper sent it
    fields: dict

    @property
    def name(self):
        return self.fields["event"]


@dataclasses.dataclass(frozen=True)
class _Samples:
    pcm: bytes  # 16-bit little-endian mono samples at 16000 Hz

    def samples(self):
        """The samples as an array of int16 in this machine's byte order."""
        values = array.array("h")
        values.frombytes(self.pcm)
        if sys.byteorder == "big":
            values.byteswap()
        return values


@dataclasses.dataclass(frozen=True)
class Audio(_Samples):
    """A frame of the other side: what the matching applications play."""


@dataclasses.dataclass(frozen=True)
class Microphone(_Samples):
    """A frame of the default input; frame k covers the same 100 ms as the k-th Audio."""


_SAMPLE_FRAMES = {FRAME_AUDIO: (Audio, "audio"), FRAME_MICROPHONE: (Microphone, "microphone")}


class FrameDecoder:
    """Cuts the helper's byte stream into frames, whatever the size of the pieces it is fed."""

    def __init__(self):
        self._pending = bytearray()
        self._offset = 0  # stream offset of _pending[0], for error messages

    def feed(self, data):
        """An iterator over the Event, Audio and Microphone frames that `data` completes, in
        stream order.
        A broken frame raises MalformedFrame once the frames in front of it are out."""
        self._pending += data
        return self._cut()

    def finish(self):
        """Call at the end of the stream: a frame that it cut short is an error."""
        if not self._pending:
            return
        have = len(self._pending)
        if have < HEADER.size:
            reason = f"the stream ended inside a frame header ({have} of {HEADER.size} bytes)"
        else:
            _, length = HEADER.unpack_from(self._pending)
            reason = f"the stream ended inside a frame ({have} of {HEADER.size + length} bytes)"
        raise MalformedFrame(self._offset, reason)

    def _cut(self):
        while self._pending:
            kind = self._pending[0]
            if kind != FRAME_JSON and kind not in _SAMPLE_FRAMES:
                raise MalformedFrame(self._offset, f"unknown frame type 0x{kind:02x}")
            if len(self._pending) < HEADER.size:
                break
            _, length = HEADER.unpack_from(self._pending)
            if length > MAX_PAYLOAD:
                raise MalformedFrame(self._offset,
                                     f"payload length {length} exceeds the limit of {MAX_PAYLOAD}")
            end = HEADER.size + length
            if len(self._pending) < end:
                break
            frame = self._frame(kind, bytes(self._pending[HEADER.size:end]))
            del self._pending[:end]
            self._offset += end
            yield frame

    def _frame(self, kind, payload):
        if kind in _SAMPLE_FRAMES:
            item, name = _SAMPLE_FRAMES[kind]
            if len(payload) % 2:
                raise MalformedFrame(self._offset, f"{name} payload of {len(payload)} bytes "
                                     "is not whole 16-bit samples")
            return item(payload)
        try:
            text = payload.decode("utf-8")
            fields = json.loads(text)
        except ValueError as error:  # bad UTF-8 or bad JSON
            raise MalformedFrame(self._offset, f"JSON frame does not hold JSON ({error})") from None
        if not isinstance(fields, dict) or not isinstance(fields.get("event"), str):
            raise MalformedFrame(self._offset,
                                 'JSON frame is not an event (an object with an "event" name)')
        return Event(text, fields)


def describe_end(returncode):
    """How the helper ended, in words: "exited with status 0", "ended by signal SIGKILL"."""
    if returncode >= 0:
        meaning = EXIT_STATUS_MEANINGS.get(returncode)
        return f"exited with status {returncode}" + (f" ({meaning})" if meaning else "")
    try:
        name = signal.Signals(-returncode).name
    except ValueError:
        name = str(-returncode)
    return f"ended by signal {name}"


def find_helper(helper=None):
    """The helper's path: `helper`, else $VASKEREL_AUDIO_HELPER, else vaskerel-audio on the
    PATH. Raises HelperError when there is none."""
    if helper:
        return os.fspath(helper)
    named = os.environ.get(HELPER_VARIABLE)
    if named:
        return named
    found = shutil.which(HELPER_NAME)
    if found is None:
        raise HelperError(f"no helper program: {HELPER_NAME} is not on the PATH and "
                          f"{HELPER_VARIABLE} is not set")
    return found


def _seconds(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"seconds must be a number, not {value!r}")
    return repr(float(value)) if isinstance(value, float) else str(value)


def _answer(arguments, helper, env, timeout):
    """Runs a mode that prints one JSON line, and returns it parsed."""
    argv = [find_helper(helper), *arguments]
    try:
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
    except OSError as error:
        raise HelperError(str(error)) from error
    except subprocess.TimeoutExpired:
        raise HelperError(
            f"the helper did not answer {arguments[0]} within {timeout:g} s") from None
    if done.returncode != 0:
        complaint = _complaint(done.stderr)
        raise HelperError(
            f"the helper's {arguments[0]} {describe_end(done.returncode)}" +
            (f": {complaint}" if complaint else ""), done.returncode)
    text = done.stdout.decode("utf-8", "replace").strip()
    try:
        fields = json.loads(text)
    except ValueError:
        fields = None
    if not isinstance(fields, dict):
        raise HelperError(f"the helper's {arguments[0]} did not print one JSON object: {text!r}",
                          done.returncode)
    return fields


def _complaint(stderr):
    """The helper's last word on standard error: the message of its JSON error line, if any."""
    lines = stderr.decode("utf-8", "replace").strip().splitlines()
    if not lines:
        return ""
    try:
        return str(json.loads(lines[-1])["message"])
    except (ValueError, KeyError, TypeError):
        return lines[-1]


def check(helper=None, *, env=None):
    """The helper's check line: system version, whether capture is supported, pid, protocol."""
    return _answer(["check"], helper, env, ANSWER_TIMEOUT)


def permission(helper=None, request=False, timeout=None, *, env=None):
    """The helper's permission line; `request` asks for the permission first, waiting at most
    `timeout` seconds (the helper's default when None) for an answer."""
    arguments = ["permission"]
    if request:
        arguments.append("--request")
    if timeout is not None:
        arguments += ["--timeout", _seconds(timeout)]
    wait = ANSWER_TIMEOUT
    if request:
        wait += PERMISSION_REQUEST_TIMEOUT if timeout is None else float(timeout)
    return _answer(arguments, helper, env, wait)


def _bundle_arguments(bundles):
    if bundles is None:
        return []  # the helper's built-in list
    if isinstance(bundles, str):
        return ["--bundles", bundles]
    bundles = list(bundles)
    if any("," in entry for entry in bundles):
        raise ValueError(f"a bundle entry cannot hold a comma: {bundles!r}")
    return ["--bundles", ",".join(bundles)]


def capture(bundles=None, helper=None, *, env=None, microphone=False, echo_cancel=True,
            matched_only=False):
    """Starts a capture of the applications that `bundles` names (a list, or a comma-separated
    string; None for the helper's built-in list, an empty list for none). While none of them
    runs, the helper captures everything that reaches the default output; with
    `matched_only` it captures nothing then, says "waiting" (stage "process_list"), and
    starts as soon as a matching application plays. With `microphone` it records the default
    input too, which comes as Microphone items, echo-cancelled unless `echo_cancel` is
    false."""
    arguments = _bundle_arguments(bundles)
    if matched_only:
        arguments.append("--matched-only")
    if microphone:
        arguments.append("--microphone")
        # Matters only with the microphone; the helper's default is on.
        if not echo_cancel:
            arguments += ["--echo-cancel", "off"]
    return Session("capture", arguments, helper=helper, env=env)


def detect(bundles=None, interval=None, helper=None, *, env=None):
    """Starts detect mode: which of the applications that `bundles` names (None for the
    helper's built-in list) use audio, scanned every `interval` seconds (the helper's default
    when None)."""
    arguments = _bundle_arguments(bundles)
    if interval is not None:
        arguments += ["--interval", _seconds(interval)]
    return Session("detect", arguments, helper=helper, env=env)


class _Terminated(BaseException):
    """A SIGTERM that came while a session waited for its helper to connect."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _catch_default_sigterm():
    """While a session waits for its helper, a SIGTERM at its default disposition would end
    the process with the folder still there: raise it where it lands instead, so that the
    session can clean up first. Only in the main thread (the only one that may set a handler,
    and the one that runs it), and only when nobody else handles SIGTERM. Returns what puts
    the default back."""
    if threading.current_thread() is not threading.main_thread():
        return lambda: None
    if signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        return lambda: None
    raised = []

    def on_sigterm(signum, frame):
        if not raised:  # a second one changes nothing: the first is ending the process
            raised.append(signum)
            raise _Terminated(signum)

    signal.signal(signal.SIGTERM, on_sigterm)

    def restore():
        if signal.getsignal(signal.SIGTERM) is on_sigterm:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)

    return restore


def _die_of(signum):
    """Ends this process by `signum` at its default disposition, as if nobody had caught it."""
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # not reached: the signal ends the process first


class Session:
    """One run of the helper in detect or capture mode: its process and the connection.
    Iterate over it for its frames; stop() or a `with` block ends it.

    `arguments` are the helper's options after the mode, without --socket. `env` and `stderr`
    go to the helper's process (its log lines go to this process's standard error unless
    `stderr` says otherwise). Making one waits for the helper to connect, at most
    `connect_timeout` seconds; a failure on the way is raised from the iteration. Not
    thread-safe, except terminate() and kill(), which a signal handler may call."""

    def __init__(self, mode, arguments=(), *, helper=None, env=None, stderr=None,
                 connect_timeout=CONNECT_TIMEOUT):
        self.mode = mode
        self.returncode = None
        self.connected = False
        self.socket_path = None
        self._folder = None
        self._listener = None
        self._connection = None
        self._process = None
        self._decoder = FrameDecoder()
        self._items = collections.deque()
        self._error = None  # raised once the items in front of it are out
        self._saw_stopped = False
        self._ended = False  # the stream is over and everything is cleaned up
        self._stop_at = None  # when terminate(after=...) sends SIGTERM
        self._stop_asked_at = None
        self._connect_timeout = connect_timeout
        restore_sigterm = _catch_default_sigterm()
        try:
            self._start(mode, arguments, helper, env, stderr)
            self._connect_by = time.monotonic() + connect_timeout
            while not self.connected and not self._ended:
                self._accept()
        except _Terminated as terminated:
            self._remove_folder()
            self.terminate()
            _die_of(terminated.signum)
        except BaseException:  # KeyboardInterrupt, or whatever a signal handler raised
            self._remove_folder()
            # Nothing is left that a SIGTERM at its default would leave behind.
            restore_sigterm()
            self._end()
            raise
        finally:
            restore_sigterm()

    def _start(self, mode, arguments, helper, env, stderr):
        try:
            argv = [find_helper(helper), mode]
            self._make_folder()
            self.socket_path = os.path.join(self._folder, SOCKET_NAME)
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(self.socket_path)
            self._listener.listen(1)
            argv += ["--socket", self.socket_path, *arguments]
            # A session of its own: a Ctrl-C in the terminal reaches only the parent, which
            # tells the helper what to do.
            self._process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                             stderr=stderr, start_new_session=True)
        except HelperError as error:
            self._fail(error)
        except OSError as error:
            failure = HelperError(str(error))
            failure.__cause__ = error
            self._fail(failure)

    def _make_folder(self):
        """A folder only we may enter (0700: nobody else can connect to our socket or replace
        it). Its name is known before it exists, so that a cleanup that interrupts its making
        never misses it; with 64 random bits, a name already taken is never someone's to lose."""
        parent = tempfile.gettempdir()
        while True:
            self._folder = os.path.join(parent, "vaskerel-audio-" + secrets.token_hex(8))
            try:
                os.mkdir(self._folder, 0o700)
                return
            except FileExistsError:
                continue

    def _remove_folder(self):
        """Removes the socket and its folder. Once the helper is connected neither is needed,
        and nothing would remove them from a process that a signal ends."""
        if self._folder is None:
            return
        try:
            os.unlink(os.path.join(self._folder, SOCKET_NAME))
        except OSError:
            pass
        try:
            os.rmdir(self._folder)
        except FileNotFoundError:
            pass
        except OSError:
            shutil.rmtree(self._folder, ignore_errors=True)
        self._folder = None

    @property
    def pid(self):
        """The helper's process id, None when it could not be started."""
        return None if self._process is None else self._process.pid

    def __iter__(self):
        return self

    def __next__(self):
        while True:
            if self._items:
                return self._items.popleft()
            if self._error is not None:
                error, self._error = self._error, None
                raise error
            if self._ended:
                raise StopIteration
            self._step()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False

    def terminate(self, after=None):
        """Asks the helper to stop (SIGTERM), now or `after` seconds from now, and returns at
        once; the iteration goes on to "stopped". It is killed if it is still there
        STOP_GRACE seconds after the signal."""
        if after is not None and after > 0:
            self._stop_at = time.monotonic() + after
            return
        if self._stop_asked_at is None and self._process is not None:
            self._stop_asked_at = time.monotonic()
            self._process.send_signal(signal.SIGTERM)  # does nothing once it has been reaped

    def kill(self):
        """Ends the helper at once (SIGKILL); its stream then ends without "stopped"."""
        if self._process is not None:
            self._process.send_signal(signal.SIGKILL)

    def stop(self, timeout=STOP_GRACE):
        """Asks the helper to stop, reads what it still sends (the iteration hands it out), and
        returns its exit status once it has exited: 0 after "stopped", negative for the signal
        that ended it, None when it never ran. It is killed when it has not ended `timeout`
        seconds after the signal."""
        if self._ended:
            return self.returncode
        self.terminate()
        deadline = time.monotonic() + timeout
        while not self._ended:
            if time.monotonic() >= deadline:
                self.kill()
            self._step()
        return self.returncode

    def _step(self):
        """Waits a little for the helper's data, and files what it brings."""
        if self._stop_at is not None and time.monotonic() >= self._stop_at:
            self._stop_at = None
            self.terminate()
        if self._stop_asked_at is not None and time.monotonic() - self._stop_asked_at > STOP_GRACE:
            self.kill()
        self._receive()

    def _accept(self):
        # Read before accepting, so that a connection made just before an exit is seen.
        exited = self._process.poll() is not None
        self._listener.settimeout(POLL)
        try:
            self._connection, _ = self._listener.accept()
        except socket.timeout:
            if exited:
                self._fail(HelperError(
                    f"the helper {describe_end(self._process.returncode)} before it connected",
                    self._process.returncode))
            elif time.monotonic() >= self._connect_by:
                self._fail(ConnectTimeout(
                    f"the helper did not connect within {self._connect_timeout:g} s"))
            return
        self.connected = True
        self._listener.close()
        self._listener = None
        self._remove_folder()

    def _receive(self):
        wake = POLL
        if self._stop_at is not None:
            wake = max(0.001, min(wake, self._stop_at - time.monotonic()))
        self._connection.settimeout(wake)
        try:
            data = self._connection.recv(65536)
        except socket.timeout:
            return
        except OSError as error:
            self._fail(HelperError(f"reading the helper's stream failed: {error}"))
            return
        try:
            if data:
                for item in self._decoder.feed(data):
                    self._items.append(item)
                    if isinstance(item, Event) and item.name == "stopped":
                        self._saw_stopped = True
                return
            self._decoder.finish()
        except MalformedFrame as error:
            self._fail(error)
            return
        # The end of the stream: the helper is exiting, or gone.
        self._end()
        if not self._saw_stopped:
            self._error = HelperError(
                f'the helper\'s stream ended without "stopped": the helper '
                f"{describe_end(self.returncode)}", self.returncode)

    def _fail(self, error):
        """Ends the session for `error`, which the iteration raises after the items it has."""
        self._end()
        if self.returncode is not None and error.returncode is None:
            error.returncode = self.returncode
        self._error = error

    def _end(self):
        """Closes the socket, removes the folder and reaps the helper (stopping it, and
        killing it when it does not stop)."""
        for end in (self._connection, self._listener):
            if end is not None:
                end.close()
        self._connection = self._listener = None
        self._remove_folder()
        if self._process is not None:
            if self._process.poll() is None and self._stop_asked_at is None:
                self.terminate()
            try:
                self._process.wait(timeout=STOP_GRACE)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self.returncode = self._process.returncode
        self._ended = True
