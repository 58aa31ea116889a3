#!/usr/bin/env python3
"""A reference parent for vaskerel-audio, in Python's standard library only.

    examples/reference_parent.py [--helper PATH] [--wav FILE] [--seconds S] MODE [OPTION ...]

It listens on a Unix socket in a private folder, starts the helper in MODE (detect or
capture) with `--socket` pointing there and the OPTIONs (`--bundles LIST`, `--interval S`,
`--matched-only`, `--microphone`, `--echo-cancel on|off`) as given, prints every event as it
arrives, writes the audio of capture mode to a WAV file (16 kHz, mono, 16-bit; capture.wav
unless --wav says otherwise) and reports how the helper ended. --seconds S stops the helper
S seconds after it connected.

With --microphone the WAV file has two channels: the left one is the other side (the 'A'
frames), the right one the microphone ('M'), the k-th frame of each at the same place, so
that both play in step. The shorter side of a pair, the last frames only, is filled with
silence.

Ctrl-C (and SIGTERM or SIGHUP) reaches the helper as SIGTERM, so that it tears down and says
"stopped" before it exits; a second Ctrl-C kills it. One that comes while the helper connects
reaches it once it has; the private folder is gone by then. The parent's exit status is the
helper's (128 + the signal's number when a signal ended it), 65 when the helper's stream
broke the frame format, and 1 when the helper could not be started or did not connect.

The stream from the helper is a sequence of frames: a type byte ('J' for a JSON event, 'A'
for the other side's audio, 'M' for the microphone's), the payload's length as a 32-bit
big-endian number, then the payload. An event is one JSON object whose "event" key names it;
audio is mono signed 16-bit little-endian samples at 16000 Hz, normally 3200 bytes (100 ms)
a frame.

The helper's socket, process and frames are the business of the vaskerel_audio module
(clients/python); this file is the command line over it.
"""

import argparse
import collections
import os
import signal
import struct
import sys
import time

# The module lives in clients/python; this parent runs from a checkout without installing it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients",
                                "python"))
import vaskerel_audio  # noqa: E402

SAMPLE_RATE = vaskerel_audio.SAMPLE_RATE
CHUNK_BYTES = vaskerel_audio.CHUNK_BYTES
EXIT_FAILED = 1
EXIT_MALFORMED = 65
DEFAULT_HELPER = os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build-release", "vaskerel-audio"))


class WavWriter:
    """A 16 kHz 16-bit WAV file of one or two channels. WAV samples are little-endian like the
    helper's, so payloads go in unchanged; the header's sizes are written again at close."""

    def __init__(self, path, channels=1):
        self.path = path
        self.channels = channels
        self.bytes = 0
        self._file = open(path, "wb")
        self._write_header()

    def write(self, pcm):
        """Samples as they go into the file: interleaved, when there are two channels."""
        self._file.write(pcm)
        self.bytes += len(pcm)

    def seconds(self):
        return self.bytes / (2 * self.channels * SAMPLE_RATE)

    def close(self):
        self._file.seek(0)
        self._write_header()
        self._file.close()

    def _write_header(self):
        block = 2 * self.channels
        self._file.write(
            struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + self.bytes, b"WAVE", b"fmt ", 16,
                        1, self.channels, SAMPLE_RATE, block * SAMPLE_RATE, block, 16, b"data",
                        self.bytes))


class MonoRecording:
    """Capture mode without the microphone: the other side's frames, one after the other."""

    def __init__(self, path):
        self.wav = WavWriter(path)

    def add(self, item):
        if isinstance(item, vaskerel_audio.Audio):
            self.wav.write(item.pcm)

    def close(self):
        self.wav.close()

    def summary(self, frames, dropped_bytes):
        return (f"{self.wav.seconds():.2f} s written to {self.wav.path}; "
                f"{frames} frames dropped ({dropped_bytes} bytes)")


class TwoSidedRecording:
    """Capture mode with the microphone: the k-th frame of the other side on the left and the
    k-th of the microphone on the right, side by side. The helper sends them in pairs, so a
    side waits here at most a frame or so for the other."""

    def __init__(self, path):
        self.wav = WavWriter(path, channels=2)
        self._waiting = {vaskerel_audio.Audio: collections.deque(),
                         vaskerel_audio.Microphone: collections.deque()}
        self._bytes = dict.fromkeys(self._waiting, 0)

    def add(self, item):
        waiting = self._waiting.get(type(item))
        if waiting is None:
            return
        waiting.append(item.pcm)
        self._bytes[type(item)] += len(item.pcm)
        other, microphone = self._waiting.values()
        while other and microphone:
            self._write(other.popleft(), microphone.popleft())

    def close(self):
        """Writes what is left of one side against silence, and closes the file."""
        for side, pcm in enumerate(self._waiting.values()):
            while pcm:
                pair = [b"", b""]
                pair[side] = pcm.popleft()
                self._write(*pair)
        self.wav.close()

    def summary(self, frames, dropped_bytes):
        """`dropped_audio_bytes` counts the two kinds together."""
        other, microphone = (count / (2 * SAMPLE_RATE) for count in self._bytes.values())
        return (f"{other:.2f} s of the other side (left) and {microphone:.2f} s of the "
                f"microphone (right) written to {self.wav.path}; {frames} frames of the two "
                f"dropped ({dropped_bytes} bytes)")

    def _write(self, left, right):
        length = max(len(left), len(right))
        left, right = left.ljust(length, b"\0"), right.ljust(length, b"\0")
        frames = bytearray(2 * length)
        for byte in (0, 1):  # each 16-bit sample's two bytes, in the order they come
            frames[byte::4] = left[byte::2]
            frames[2 + byte::4] = right[byte::2]
        self.wav.write(frames)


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
    recording = None
    try:
        if arguments.mode == "capture" and "--microphone" in arguments.options:
            recording = TwoSidedRecording(arguments.wav)
        elif arguments.mode == "capture":
            recording = MonoRecording(arguments.wav)
    except OSError as error:
        print(f"reference_parent: {error}", file=sys.stderr)
        return EXIT_FAILED
    asked = []
    sessions = []

    def on_signal(signum, frame):
        """Ctrl-C and friends: the first asks the helper to stop, the second kills it."""
        asked.append(signum)
        for session in sessions:
            pass_on(session)

    def pass_on(session):
        if len(asked) > 1:
            session.kill()
        elif asked:
            session.terminate()

    # Before the session: making it waits for the helper to connect, and a signal then is
    # passed on once it has, so that the helper still says "stopped".
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    session = vaskerel_audio.Session(arguments.mode, arguments.options, helper=arguments.helper)
    sessions.append(session)
    pass_on(session)
    status = None
    try:
        for item in session:
            if not isinstance(item, vaskerel_audio.Event):
                if recording is not None:
                    recording.add(item)
                continue
            if item.name == "ready" and arguments.seconds is not None:
                session.terminate(after=arguments.seconds)
            print(f"{time.monotonic() - started_at:8.3f}  {item.text}", flush=True)
            if item.name == "stopped":
                dropped_bytes = item.fields.get("dropped_audio_bytes", 0)
    except vaskerel_audio.HelperError as error:
        if error.returncode is None:  # it never ran
            print(f"reference_parent: {error}", file=sys.stderr)
            if recording is not None:
                recording.close()
            return EXIT_FAILED
        # An early exit or a broken-off stream speaks for itself in the helper's status.
        if isinstance(error, vaskerel_audio.MalformedFrame):
            print(f"reference_parent: {error}", file=sys.stderr)
            status = EXIT_MALFORMED
        elif isinstance(error, vaskerel_audio.ConnectTimeout):
            print(f"reference_parent: {error}", file=sys.stderr)
            status = EXIT_FAILED
    returncode = session.stop()
    if recording is not None:
        recording.close()
        frames = -(-dropped_bytes // CHUNK_BYTES)
        print(f"audio: {recording.summary(frames, dropped_bytes)}", flush=True)
    print(describe_end(returncode), flush=True)
    return status if status is not None else exit_status(returncode)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Runs vaskerel-audio in detect or capture mode and shows what it sends.")
    parser.add_argument("--helper", default=DEFAULT_HELPER,
                        help="the helper program (default: build-release/vaskerel-audio)")
    parser.add_argument("--wav", default="capture.wav",
                        help="where capture mode's audio goes (default: capture.wav)")
    parser.add_argument("--seconds", type=float,
                        help="stop the helper this many seconds after it connected")
    parser.add_argument("mode", choices=("detect", "capture"))
    parser.add_argument("options", nargs=argparse.REMAINDER,
                        help="options for the helper, such as --bundles zoom --interval 1, "
                        "--matched-only, or --microphone --echo-cancel off")
    return parser.parse_args(argv)


if __name__ == "__main__":
    sys.exit(run(parse_arguments(sys.argv[1:])))
