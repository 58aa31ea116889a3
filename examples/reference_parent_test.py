#!/usr/bin/env python3
"""The reference parent against crafted byte streams and against the real program.

VASKEREL_AUDIO names the program; VASKEREL_PIPEWIRE_RUNTIME_DIR the folder of a running
private PipeWire instance (scripts/pipewire-headless), for the capture of a real tone.
"""

import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

import reference_parent as parent

HELPER = os.path.abspath(os.environ.get("VASKEREL_AUDIO", parent.DEFAULT_HELPER))
PIPEWIRE_RUNTIME_DIR = os.environ.get("VASKEREL_PIPEWIRE_RUNTIME_DIR")
PARENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference_parent.py")
# A bound for anything that should end by itself, so that a fault fails instead of hanging.
RUN_TIMEOUT = 60


def frame(kind, payload):
    return struct.pack(">BI", kind, len(payload)) + payload


def event_frame(fields):
    return frame(parent.FRAME_JSON, json.dumps(fields).encode())


def decode(stream):
    """The frames delivered from `stream` in one piece, and the MalformedFrame, if any."""
    decoder = parent.FrameDecoder()
    delivered = []
    try:
        for item in decoder.feed(stream):
            delivered.append(item)
        decoder.finish()
    except parent.MalformedFrame as error:
        return delivered, error
    return delivered, None


def pipewire_env(runtime_dir):
    """The environment of a PipeWire client of the server in `runtime_dir`; an empty folder
    means no server at all."""
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir, PIPEWIRE_RUNTIME_DIR=runtime_dir)
    env.pop("PIPEWIRE_REMOTE", None)
    return env


def amplitude(samples, frequency, rate=parent.SAMPLE_RATE):
    """Peak amplitude (1.0 = full scale) of a sine at `frequency`: one Hann-windowed DFT bin."""
    n = len(samples)
    re = im = window_sum = 0.0
    for i, sample in enumerate(samples):
        window = 0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1))
        phase = 2 * math.pi * frequency * i / rate
        re += window * sample * math.cos(phase)
        im -= window * sample * math.sin(phase)
        window_sum += window
    return 2 * math.hypot(re, im) / window_sum / 32768


class FrameDecoderTest(unittest.TestCase):
    READY = {"event": "ready", "mode": "capture", "pid": 7, "protocol": 1, "bundles": ["zoom"]}

    def test_frames_come_out_whole_however_the_stream_is_cut(self):
        pcm = struct.pack("<1600h", *range(-800, 800))
        stream = (event_frame(self.READY) + frame(parent.FRAME_AUDIO, pcm) +
                  frame(parent.FRAME_AUDIO, b"") + frame(parent.FRAME_AUDIO, pcm[:6]) +
                  event_frame({"event": "stopped", "reason": "SIGTERM"}))
        expected = [
            parent.Event(json.dumps(self.READY), self.READY),
            parent.Audio(pcm),
            parent.Audio(b""),
            parent.Audio(pcm[:6]),
            parent.Event('{"event": "stopped", "reason": "SIGTERM"}',
                         {"event": "stopped", "reason": "SIGTERM"}),
        ]
        # Piece sizes around the header's 5 bytes and the audio frame's 3205.
        for size in (1, 2, 4, 5, 6, 3204, 3205, 3206, len(stream)):
            with self.subTest(piece=size):
                decoder = parent.FrameDecoder()
                frames = []
                for start in range(0, len(stream), size):
                    frames.extend(decoder.feed(stream[start:start + size]))
                decoder.finish()
                self.assertEqual(frames, expected)

    def test_a_broken_frame_is_named_after_the_frames_before_it(self):
        ready = event_frame(self.READY)
        at = len(ready)
        audio_header = struct.pack(">BI", parent.FRAME_AUDIO, 3200)
        cases = [
            (b"X\0\0\0\0", "unknown frame type 0x58"),
            (b"\0", "unknown frame type 0x00"),
            (struct.pack(">BI", parent.FRAME_AUDIO, parent.MAX_PAYLOAD + 1),
             f"payload length {parent.MAX_PAYLOAD + 1} exceeds the limit of {parent.MAX_PAYLOAD}"),
            (frame(parent.FRAME_AUDIO, b"\0\0\0"),
             "audio payload of 3 bytes is not whole 16-bit samples"),
            (frame(parent.FRAME_JSON, b"\xff{}"), "JSON frame does not hold JSON"),
            (frame(parent.FRAME_JSON, b'{"event": "ready"'), "JSON frame does not hold JSON"),
            (frame(parent.FRAME_JSON, b"[1, 2]"), "JSON frame is not an event"),
            (frame(parent.FRAME_JSON, b'{"stage": "args"}'), "JSON frame is not an event"),
            (frame(parent.FRAME_JSON, b'{"event": 1}'), "JSON frame is not an event"),
            (b"A\0\0", "the stream ended inside a frame header (3 of 5 bytes)"),
            (audio_header + bytes(100), "the stream ended inside a frame (105 of 3205 bytes)"),
        ]
        for tail, reason in cases:
            with self.subTest(reason=reason, tail=tail[:8]):
                delivered, error = decode(ready + tail)
                self.assertEqual(delivered, [parent.Event(json.dumps(self.READY), self.READY)])
                self.assertIsNotNone(error)
                self.assertEqual(error.offset, at)
                self.assertTrue(str(error).startswith(f"malformed frame at byte {at}: {reason}"),
                                str(error))


class RealHelperTest(unittest.TestCase):
    """The program's own frames through the parent's session and decoder."""

    def start(self, mode, options, env):
        session = parent.HelperSession(HELPER, mode, options, env=env)
        self.addCleanup(session.close)
        self.assertIsNotNone(session.accept(), "the program did not connect")
        return session

    def folder(self):
        path = tempfile.mkdtemp(prefix="vaskerel-parent-test-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_detect_without_an_audio_server(self):
        session = self.start("detect", ["--bundles", "zoom"], pipewire_env(self.folder()))
        events = []

        def on_frame(item):
            events.append(item.fields)
            if item.name == "error":
                session.stop()

        session.receive(on_frame)
        self.assertEqual(session.wait(), 0)
        self.assertEqual(events, [
            {"event": "ready", "mode": "detect", "pid": session.process.pid, "protocol": 1,
             "bundles": ["zoom"]},
            {"event": "error", "stage": "process_list", "status": 1937010544,
             "message": "kAudioHardwarePropertyProcessObjectList failed"},
            {"event": "stopped", "reason": "SIGTERM"},
        ])

    @unittest.skipUnless(PIPEWIRE_RUNTIME_DIR, "needs VASKEREL_PIPEWIRE_RUNTIME_DIR")
    def test_capture_of_a_tone_reaches_the_wav_file(self):
        folder = self.folder()
        env = pipewire_env(PIPEWIRE_RUNTIME_DIR)
        app = self.start_tone_app(folder, "parent-test-tone", 1000, env)
        self.wait_until_playing(app, env)

        session = self.start("capture", ["--bundles", "parent-test-tone"], env)
        path = os.path.join(folder, "capture.wav")
        wav = parent.WavWriter(path)
        events = []

        def on_frame(item):
            if isinstance(item, parent.Audio):
                wav.write(item.pcm)
                if wav.bytes >= 2 * parent.SAMPLE_RATE:  # one second
                    session.stop()
            else:
                events.append(item.fields)

        session.receive(on_frame)
        wav.close()
        self.assertEqual(session.wait(), 0)

        self.assertEqual([e["event"] for e in events], ["ready", "started", "stopped"])
        self.assertEqual((events[1]["source"], events[1]["processes"]), ("process", [app.pid]))
        self.assertEqual(events[2]["reason"], "SIGTERM")
        self.assertTrue(events[2]["cleanup"]["tap_removed"])

        with wave.open(path, "rb") as reader:
            self.assertEqual((reader.getnchannels(), reader.getsampwidth(), reader.getframerate()),
                             (1, 2, parent.SAMPLE_RATE))
            count = reader.getnframes()
            self.assertEqual(count * 2, wav.bytes)
            data = reader.readframes(count)
        samples = struct.unpack(f"<{count}h", data)[-4000:]  # the last quarter of a second
        # The app plays 0.3 of full scale; swapped bytes or a wrong scale would not.
        self.assertAlmostEqual(amplitude(samples, 1000), 0.3, delta=0.05)
        self.assertLess(amplitude(samples, 440), 0.01)

    def start_tone_app(self, folder, name, frequency, env):
        """A copy of pw-cat under `name`, playing a stereo tone at 0.3 of full scale."""
        program = os.path.join(folder, name)
        shutil.copy(shutil.which("pw-cat"), program)
        tone = os.path.join(folder, name + ".wav")
        rate = 48000
        period = [round(0.3 * 32767 * math.sin(2 * math.pi * frequency * i / rate))
                  for i in range(rate // math.gcd(rate, frequency))]
        with wave.open(tone, "wb") as writer:
            writer.setnchannels(2)
            writer.setsampwidth(2)
            writer.setframerate(rate)
            one = struct.pack(f"<{2 * len(period)}h", *(s for s in period for _ in range(2)))
            writer.writeframes(one * (30 * rate // len(period)))  # 30 seconds
        app = subprocess.Popen([program, "--playback", tone], env=env)

        def quit_app():
            app.terminate()
            app.wait(RUN_TIMEOUT)

        self.addCleanup(quit_app)
        return app

    def wait_until_playing(self, app, env):
        """Waits, with the program's own detect mode, until `app` plays."""
        name = os.path.basename(app.args[0])
        session = self.start("detect", ["--bundles", name, "--interval", "0.1"], env)
        playing = []

        def on_frame(item):
            if item.name == "processes" and any(
                    p["pid"] == app.pid and p["output"] for p in item.fields["active"]):
                playing.append(True)
                session.stop()

        session.receive(on_frame, seconds=RUN_TIMEOUT)
        self.assertTrue(playing, f"{name} never played")


class CommandLineTest(unittest.TestCase):
    """The parent as people run it: events on standard output, the helper's end, its status."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vaskerel-parent-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.env = pipewire_env(self.folder)  # no server there
        # The parent's private folders go here, so that a test sees what it leaves behind.
        self.env["TMPDIR"] = self.tmp = os.path.join(self.folder, "tmp")
        os.mkdir(self.tmp)

    def start_parent(self, arguments, helper=HELPER):
        process = subprocess.Popen([sys.executable, PARENT, "--helper", helper, *arguments],
                                   env=self.env, cwd=self.folder, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(process.kill)
        return process

    def read_until(self, process, text):
        """The parent's output up to the end of the line holding `text`, read from the pipe
        itself: a readline() would keep whatever came after it in a buffer that
        communicate() skips."""
        head = ""
        while text not in head or not head.endswith("\n"):
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            head += chunk.decode()
        return head

    def finish(self, process, head=""):
        out, err = process.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(os.listdir(self.tmp), [], "the parent left its folder behind")
        lines = (head + out).splitlines()
        events = [json.loads(line.split(None, 1)[1]) for line in lines if '{"' in line]
        return lines, events, err, process.returncode

    def test_ctrl_c_and_seconds_stop_the_helper_with_sigterm(self):
        for name, arguments, interrupt in (("Ctrl-C", [], True),
                                           ("--seconds", ["--seconds", "0.2"], False)):
            with self.subTest(name):
                process = self.start_parent([*arguments, "detect"])
                # After the first scan's report (no server: an error), as the program's own
                # signal tests do: the helper then waits in its main loop.
                head = self.read_until(process, '"event":"error"')
                self.assertIn('"event":"ready"', head)
                if interrupt:  # as a terminal does: to the whole foreground process group
                    os.killpg(process.pid, signal.SIGINT)
                lines, events, err, status = self.finish(process, head)
                seen = f"parent's status {status}, output {lines}, errors:\n{err}"
                self.assertEqual(events[-1], {"event": "stopped", "reason": "SIGTERM"}, seen)
                self.assertEqual(lines[-1], "helper exited with status 0", seen)
                self.assertEqual(status, 0, seen)

    def test_a_fatal_capture_error_ends_with_the_helpers_status(self):
        process = self.start_parent(["--wav", "out.wav", "capture"])
        lines, events, err, status = self.finish(process)
        self.assertEqual([e["event"] for e in events], ["ready", "error", "stopped"])
        self.assertEqual(events[2]["reason"], "error")
        self.assertEqual(lines[-2:], [
            "audio: 0.00 s written to out.wav; 0 frames dropped (0 bytes)",
            "helper exited with status 1",
        ])
        self.assertEqual(status, 1, err)
        with wave.open(os.path.join(self.folder, "out.wav"), "rb") as reader:
            self.assertEqual(reader.getnframes(), 0)

    def test_a_helper_that_never_connects_is_reported(self):
        process = self.start_parent(["detect", "--interval", "0"])
        lines, events, err, status = self.finish(process)
        self.assertEqual(events, [])
        self.assertIn("--interval needs seconds between 0.1 and 3600", err)
        self.assertEqual(lines, ["helper exited with status 64"])
        self.assertEqual(status, 64)

    def test_a_helper_that_cannot_start_is_reported(self):
        process = self.start_parent(["detect"], helper=os.path.join(self.folder, "missing"))
        lines, events, err, status = self.finish(process)
        self.assertEqual(lines, [])
        self.assertIn("reference_parent: [Errno 2] No such file or directory", err)
        self.assertEqual(status, 1)

    def test_a_malformed_stream_stops_the_helper_with_a_clear_message(self):
        ready = event_frame({"event": "ready"})
        fake = os.path.join(self.folder, "fake-helper")
        with open(fake, "w") as script:
            script.write(f"""#!{sys.executable}
import signal, socket, sys
connection = socket.socket(socket.AF_UNIX)
connection.connect(sys.argv[sys.argv.index("--socket") + 1])
connection.sendall({ready + b"X0000"!r})
signal.pause()
""")
        os.chmod(fake, 0o700)
        process = self.start_parent(["detect"], helper=fake)
        lines, events, err, status = self.finish(process)
        self.assertEqual(events, [{"event": "ready"}])
        self.assertIn(f"reference_parent: malformed frame at byte {len(ready)}: "
                      "unknown frame type 0x58", err)
        self.assertEqual(lines[-1], "helper ended by signal SIGTERM")
        self.assertEqual(status, parent.EXIT_MALFORMED)


if __name__ == "__main__":
    unittest.main(verbosity=2)
