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

The helper's socket, process and frames are the business of the vaskerel_audio module
(clients/python); this file is the command line over it.
"""

import argparse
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
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "vaskerel-audio"))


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
    wav = None
    try:
        if arguments.mode == "capture":
            wav = WavWriter(arguments.wav)
    except OSError as error:
        print(f"reference_parent: {error}", file=sys.stderr)
        return EXIT_FAILED
    session = vaskerel_audio.Session(arguments.mode, arguments.options, helper=arguments.helper)

    def on_signal(signum, frame):
        """Ctrl-C and friends: the first asks the helper to stop, the second kills it."""
        if asked:
            session.kill()
        else:
            asked.append(signum)
            session.terminate()

    asked = []
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    status = None
    try:
        for item in session:
            if isinstance(item, vaskerel_audio.Audio):
                if wav is not None:
                    wav.write(item.pcm)
                continue
            if item.name == "ready" and arguments.seconds is not None:
                session.terminate(after=arguments.seconds)
            print(f"{time.monotonic() - started_at:8.3f}  {item.text}", flush=True)
            if item.name == "stopped":
                dropped_bytes = item.fields.get("dropped_audio_bytes", 0)
    except vaskerel_audio.HelperError as error:
        if error.returncode is None:  # it never ran
            print(f"reference_parent: {error}", file=sys.stderr)
            if wav is not None:
                wav.close()
            return EXIT_FAILED
        # An early exit or a broken-off stream speaks for itself in the helper's status.
        if isinstance(error, vaskerel_audio.MalformedFrame):
            print(f"reference_parent: {error}", file=sys.stderr)
            status = EXIT_MALFORMED
        elif isinstance(error, vaskerel_audio.ConnectTimeout):
            print(f"reference_parent: {error}", file=sys.stderr)
            status = EXIT_FAILED
    returncode = session.stop()
    if wav is not None:
        wav.close()
        frames = -(-dropped_bytes // CHUNK_BYTES)
        print(f"audio: {wav.seconds():.2f} s written to {wav.path}; "
              f"{frames} frames dropped ({dropped_bytes} bytes)", flush=True)
    print(describe_end(returncode), flush=True)
    return status if status is not None else exit_status(returncode)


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
