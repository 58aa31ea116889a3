#!/usr/bin/env python3
"""A reference parent for vaskerel-audio, in Python's standard library only.

    examples/reference_parent.py [--helper PATH] [--wav FILE] [--seconds S] MODE [OPTION ...]

It listens on a Unix socket in a private folder, starts the helper in MODE (detect or
capture) with `--socket` pointing there and the OPTIONs (`--bundles LIST`, `--interval S`)
as given, prints every event as it arrives, writes the audio of capture mode to a WAV file
(16 kHz, mono, 16-bit; capture.wav unless --wav says otherwise) and reports how the helper
ended. --seconds S stops the helper S seconds after it connected.

Ctrl-C (and SIGTERM or SIGHUP) reaches the helper as SIGTERM, so that it tears down and says
"stopped" before it exits; a second Ctrl-C kills it. The parent's exit status is the
helper's (128 + the signal's number when a signal ended it), 65 when the helper's stream
broke the frame format, and 1 when the helper could not be started or did not connect.

The stream from the helper is a sequence of frames: a type byte ('J' for a JSON event, 'A'
for audio), the payload's length as a 32-bit big-endian number, then the payload. An event
is one JSON object whose "event" key names it; audio is mono signed 16-bit little-endian
samples at 16000 Hz, normally 3200 bytes (100 ms) a frame.
"""

import argparse
import dataclasses
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

FRAME_JSON = ord("J")
FRAME_AUDIO = ord("A")
HEADER = struct.Struct(">BI")
SAMPLE_RATE = 16000
CHUNK_BYTES = 3200
# The helper's frames hold a few kilobytes at most; a longer one means the stream is out of step.
MAX_PAYLOAD = 1 << 20
CONNECT_TIMEOUT = 10.0
# The helper needs about 3.5 s at most to tear down and flush after SIGTERM.
STOP_GRACE = 10.0
EXIT_FAILED = 1
EXIT_MALFORMED = 65
DEFAULT_HELPER = os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "vaskerel-audio"))


class MalformedFrame(Exception):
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
class Audio:
    pcm: bytes  # 16-bit little-endian mono samples at 16000 Hz


class FrameDecoder:
    """Cuts the helper's byte stream into frames, whatever the size of the pieces it is fed."""

    def __init__(self):
        self._pending = bytearray()
        self._offset = 0  # stream offset of _pending[0], for error messages

    def feed(self, data):
        """An iterator over the Event and Audio frames that `data` completes, in stream order.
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
            if kind not in (FRAME_JSON, FRAME_AUDIO):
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
        if kind == FRAME_AUDIO:
            if len(payload) % 2:
                raise MalformedFrame(self._offset, f"audio payload of {len(payload)} bytes "
                                     "is not whole 16-bit samples")
            return Audio(payload)
        try:
            text = payload.decode("utf-8")
            fields = json.loads(text)
        except ValueError as error:  # bad UTF-8 or bad JSON
            raise MalformedFrame(self._offset, f"JSON frame does not hold JSON ({error})") from None
        if not isinstance(fields, dict) or not isinstance(fields.get("event"), str):
            raise MalformedFrame(self._offset,
                                 'JSON frame is not an event (an object with an "event" name)')
        return Event(text, fields)


class WavWriter:
    """A 16 kHz mono 16-bit WAV file. WAV samples are little-endian like the helper's, so
    payloads go in unchanged; the header's sizes are written again at close."""

    def __init__(self, path):
        self.path = path
        self.bytes = 0
        self._file = open(path, "wb")
        self._write_header()

    def write(self, pcm):
        self._file.write(pcm)
        self.bytes += len(pcm)

    def seconds(self):
        return self.bytes / (2 * SAMPLE_RATE)

    def close(self):
        self._file.seek(0)
        self._write_header()
        self._file.close()

    def _write_header(self):
        self._file.write(
            struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + self.bytes, b"WAVE", b"fmt ", 16,
                        1, 1, SAMPLE_RATE, 2 * SAMPLE_RATE, 2, 16, b"data", self.bytes))


class HelperSession:
    """One run of the helper: the private socket, the helper process and its connection."""

    def __init__(self, helper, mode, options=(), env=None):
        # mkdtemp makes the folder 0700: nobody else can connect to our socket or replace it.
        self.folder = tempfile.mkdtemp(prefix="vaskerel-parent-")
        self.socket_path = os.path.join(self.folder, "helper.sock")
        self.connection = None
        self.process = None
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.socket_path)
        self._listener.listen(1)
        self._stop_asked_at = None
        argv = [helper, mode, "--socket", self.socket_path, *options]
        try:
            # A session of its own: a Ctrl-C in the terminal reaches only us, and we tell the
            # helper what to do.
            self.process = subprocess.Popen(argv, env=env, start_new_session=True)
        except OSError:
            self.close()
            raise

    def accept(self, timeout=CONNECT_TIMEOUT):
        """The helper's connection, or None when it exited or the time ran out first."""
        deadline = time.monotonic() + timeout
        self._listener.settimeout(0.1)
        while True:
            # Read before accepting, so that a connection made just before an exit is seen.
            exited = self.process.poll() is not None
            try:
                self.connection, _ = self._listener.accept()
                return self.connection
            except TimeoutError:
                if exited or time.monotonic() >= deadline:
                    return None

    def receive(self, on_frame, seconds=None):
        """Hands every frame to `on_frame` until the helper closes the stream. Raises
        MalformedFrame when the stream breaks the format."""
        decoder = FrameDecoder()
        stop_at = None if seconds is None else time.monotonic() + seconds
        while True:
            if stop_at is not None and time.monotonic() >= stop_at:
                self.stop()
                stop_at = None
            self._kill_if_stuck()
            # Wakes up now and then to look at the clock; data is read as soon as it arrives.
            wake = 0.2 if stop_at is None else min(0.2, stop_at - time.monotonic())
            self.connection.settimeout(max(wake, 0.001))
            try:
                data = self.connection.recv(65536)
            except TimeoutError:
                continue
            if not data:
                break
            for frame in decoder.feed(data):
                on_frame(frame)
        decoder.finish()

    def stop(self):
        """Asks the helper to stop; it is killed if it is still there STOP_GRACE later."""
        if self._stop_asked_at is None:
            self._stop_asked_at = time.monotonic()
            self.process.send_signal(signal.SIGTERM)  # does nothing once it has been reaped

    def on_signal(self, signum, frame):
        """The handler for Ctrl-C and friends: the first asks, the second kills."""
        if self._stop_asked_at is None:
            self.stop()
        else:
            self.process.send_signal(signal.SIGKILL)

    def wait(self):
        """The helper's return code, once it has ended."""
        try:
            return self.process.wait(timeout=STOP_GRACE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def close(self):
        for end in (self.connection, self._listener):
            if end is not None:
                end.close()
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def _kill_if_stuck(self):
        if self._stop_asked_at is not None and time.monotonic() - self._stop_asked_at > STOP_GRACE:
            self.process.send_signal(signal.SIGKILL)


def describe_end(returncode):
    if returncode >= 0:
        return f"helper exited with status {returncode}"
    try:
        name = signal.Signals(-returncode).name
    except ValueError:
        name = str(-returncode)
    return f"helper ended by signal {name}"


def exit_status(returncode):
    return returncode if returncode >= 0 else 128 - returncode


def run(arguments):
    started_at = time.monotonic()
    dropped_bytes = 0

    def on_frame(frame):
        nonlocal dropped_bytes
        if isinstance(frame, Audio):
            if wav is not None:
                wav.write(frame.pcm)
            return
        print(f"{time.monotonic() - started_at:8.3f}  {frame.text}", flush=True)
        if frame.name == "stopped":
            dropped_bytes = frame.fields.get("dropped_audio_bytes", 0)

    wav = None
    try:
        if arguments.mode == "capture":
            wav = WavWriter(arguments.wav)
        session = HelperSession(arguments.helper, arguments.mode, arguments.options)
    except OSError as error:
        print(f"reference_parent: {error}", file=sys.stderr)
        if wav is not None:
            wav.close()
        return EXIT_FAILED
    status = None
    try:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, session.on_signal)
        if session.accept() is None:
            if session.process.poll() is None:
                print(f"reference_parent: the helper did not connect within {CONNECT_TIMEOUT:g} s",
                      file=sys.stderr)
                session.stop()
                status = EXIT_FAILED
        else:
            try:
                session.receive(on_frame, arguments.seconds)
            except MalformedFrame as error:
                print(f"reference_parent: {error}", file=sys.stderr)
                session.connection.close()
                session.stop()
                status = EXIT_MALFORMED
        returncode = session.wait()
        if wav is not None:
            wav.close()
            frames = -(-dropped_bytes // CHUNK_BYTES)
            print(f"audio: {wav.seconds():.2f} s written to {wav.path}; "
                  f"{frames} frames dropped ({dropped_bytes} bytes)", flush=True)
        print(describe_end(returncode), flush=True)
        return status if status is not None else exit_status(returncode)
    finally:
        session.close()


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Runs vaskerel-audio in detect or capture mode and shows what it sends.")
    parser.add_argument("--helper", default=DEFAULT_HELPER,
                        help="the helper program (default: build/vaskerel-audio)")
    parser.add_argument("--wav", default="capture.wav",
                        help="where capture mode's audio goes (default: capture.wav)")
    parser.add_argument("--seconds", type=float,
                        help="stop the helper this many seconds after it connected")
    parser.add_argument("mode", choices=("detect", "capture"))
    parser.add_argument("options", nargs=argparse.REMAINDER,
                        help="options for the helper, such as --bundles zoom --interval 1")
    return parser.parse_args(argv)


if __name__ == "__main__":
    sys.exit(run(parse_arguments(sys.argv[1:])))
