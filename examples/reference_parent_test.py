#!/usr/bin/env python3
"""The reference parent's command line against the real program and fake helpers. Its frames,
sessions and failures are the vaskerel_audio module's, tested in clients/python/tests.

VASKEREL_AUDIO names the program; VASKEREL_PIPEWIRE_RUNTIME_DIR the folder of a running
private PipeWire instance (scripts/pipewire-headless), for the capture of a real tone.
"""

import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients",
                                "python", "tests"))
from vaskerel_test_support import (EARLY_MOMENTS, HELPER, HELPER_RUNS,  # noqa: E402
                                   MICROPHONE_STATE, PIPEWIRE_RUNTIME_DIR, RUN_TIMEOUT, amplitude,
                                   event_frame, pipewire_env, processes_naming,
                                   start_signalled_application, start_tone_app,
                                   start_virtual_input, wait_for_exit, wait_for_moment,
                                   wait_until_playing, write_fake_helper, write_microphone_helper)
import vaskerel_audio  # noqa: E402

import reference_parent as parent  # noqa: E402

PARENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference_parent.py")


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

    def test_a_signal_at_any_moment_leaves_nothing(self):
        # A helper that says it runs, then connects only once the test opens `go` (after it
        # has signalled the parent), and answers SIGTERM with "stopped".
        go = os.path.join(self.folder, "go")
        os.mkfifo(go)
        slow = os.path.join(self.folder, "slow-helper")
        with open(slow, "w") as script:
            script.write(f"""#!{sys.executable}
import json, signal, socket, struct, sys
signal.alarm({RUN_TIMEOUT})
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
def event(fields):
    payload = json.dumps(fields, separators=(",", ":")).encode()
    return struct.pack(">BI", ord("J"), len(payload)) + payload
print({HELPER_RUNS!r}, flush=True)
open({go!r}).read()
connection = socket.socket(socket.AF_UNIX)
connection.connect(sys.argv[sys.argv.index("--socket") + 1])
connection.sendall(event({{"event": "ready"}}))
signal.sigwait([signal.SIGTERM])
connection.sendall(event({{"event": "stopped", "reason": "SIGTERM"}}))
""")
        os.chmod(slow, 0o700)
        # helper, moment
        moments = [(HELPER, moment) for moment in EARLY_MOMENTS]
        moments += [(slow, HELPER_RUNS), (HELPER, '"event":"ready"')]
        for signum in (signal.SIGTERM, signal.SIGINT):
            for helper, moment in moments:
                with self.subTest(signal=signum.name, moment=moment):
                    tmp = tempfile.mkdtemp(dir=self.folder)
                    parent_process = start_signalled_application(
                        [sys.executable, PARENT, "--helper", helper, "detect"],
                        dict(self.env, TMPDIR=tmp), os.path.join(self.folder, "stderr"))
                    self.addCleanup(parent_process.kill)
                    head = wait_for_moment(parent_process, moment)
                    parent_process.send_signal(signum)
                    if helper == slow:
                        waiting = os.listdir(tmp)
                        open(go, "w").close()
                        self.assertEqual(len(waiting), 1, "no folder while it waits")
                    out, _ = parent_process.communicate(timeout=RUN_TIMEOUT)
                    self.assertEqual(os.listdir(tmp), [], "the parent left its folder")
                    wait_for_exit(self, processes_naming(self.folder))
                    if isinstance(moment, str):
                        # Passed on to the helper, also from the wait for its connection.
                        lines = (head + out).splitlines()
                        self.assertIn('"event":"stopped"', lines[-2])
                        self.assertEqual((lines[-1], parent_process.returncode),
                                         ("helper exited with status 0", 0))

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
        fake = write_fake_helper(self.folder, ready + b"X0000")
        process = self.start_parent(["detect"], helper=fake)
        lines, events, err, status = self.finish(process)
        self.assertEqual(events, [{"event": "ready"}])
        self.assertIn(f"reference_parent: malformed frame at byte {len(ready)}: "
                      "unknown frame type 0x58", err)
        self.assertEqual(lines[-1], "helper ended by signal SIGTERM")
        self.assertEqual(status, parent.EXIT_MALFORMED)

    def test_with_the_microphone_the_wav_file_holds_both_sides_in_step(self):
        fake = write_microphone_helper(self.folder)
        other = list(range(2400))  # what the fake sends of the other side, 150 ms
        both = [s for v in other for s in (v, -v - 1)]  # its microphone's beside it
        two_sides = ("audio: 0.15 s of the other side (left) and 0.15 s of the microphone "
                     "(right) written to out.wav; 0 frames of the two dropped (0 bytes)")
        # helper options, channels, the file's samples, the summary line
        cases = [
            ([], 1, other, "audio: 0.15 s written to out.wav; 0 frames dropped (0 bytes)"),
            (["--microphone"], 2, both, two_sides),
            (["--microphone", "--echo-cancel", "off"], 2, both, two_sides),
        ]
        for options, channels, samples, summary in cases:
            with self.subTest(options=options):
                process = self.start_parent(
                    ["--wav", "out.wav", "capture", "--bundles", "zoom", *options], helper=fake)
                lines, events, err, status = self.finish(process)
                self.assertEqual(status, 0, err)
                self.assertEqual(events[0]["argv"][2:], ["--bundles", "zoom", *options])
                self.assertEqual(events[1:], [{"event": "microphone", "change": "muted",
                                               "microphone": MICROPHONE_STATE}] * (channels - 1)
                                 + [{"event": "stopped", "reason": "SIGTERM"}])
                self.assertEqual(lines[-2:], [summary, "helper exited with status 0"])
                with wave.open(os.path.join(self.folder, "out.wav"), "rb") as reader:
                    self.assertEqual(
                        (reader.getnchannels(), reader.getsampwidth(), reader.getframerate()),
                        (channels, 2, parent.SAMPLE_RATE))
                    data = reader.readframes(reader.getnframes())
                self.assertEqual(list(struct.unpack(f"<{len(data) // 2}h", data)), samples)

    def test_a_side_left_without_its_pair_is_written_against_silence(self):
        path = os.path.join(self.folder, "pairs.wav")
        recording = parent.TwoSidedRecording(path)
        for item in (vaskerel_audio.Audio(struct.pack("<3h", 1, 2, 3)),
                     vaskerel_audio.Microphone(struct.pack("<2h", -1, -2)),
                     vaskerel_audio.Audio(struct.pack("<2h", 4, 5)),
                     vaskerel_audio.Event('{"event":"stopped"}', {"event": "stopped"})):
            recording.add(item)
        recording.close()
        with wave.open(path, "rb") as reader:
            self.assertEqual(reader.getnchannels(), 2)
            data = reader.readframes(reader.getnframes())
        self.assertEqual(struct.unpack(f"<{len(data) // 2}h", data),
                         (1, -1, 2, -2, 3, 0, 4, 0, 5, 0))


    @unittest.skipUnless(PIPEWIRE_RUNTIME_DIR, "needs VASKEREL_PIPEWIRE_RUNTIME_DIR")
    def test_capture_of_a_tone_reaches_the_wav_file(self):
        self.env = dict(pipewire_env(PIPEWIRE_RUNTIME_DIR), TMPDIR=self.tmp)
        app = start_tone_app(self, self.folder, "parent-test-tone", 1000, 0.3, self.env)
        wait_until_playing(self, app, self.env)

        process = self.start_parent(
            ["--seconds", "1", "--wav", "out.wav", "capture", "--bundles", "parent-test-tone"])
        lines, events, err, status = self.finish(process)
        self.assertEqual(status, 0, err)
        self.assertEqual([e["event"] for e in events], ["ready", "started", "stopped"])
        self.assertEqual((events[1]["source"], events[1]["processes"]), ("process", [app.pid]))
        self.assertEqual(events[2]["reason"], "SIGTERM")
        self.assertTrue(events[2]["cleanup"]["tap_removed"])
        self.assertEqual(lines[-1], "helper exited with status 0")

        with wave.open(os.path.join(self.folder, "out.wav"), "rb") as reader:
            self.assertEqual((reader.getnchannels(), reader.getsampwidth(), reader.getframerate()),
                             (1, 2, parent.SAMPLE_RATE))
            count = reader.getnframes()
            data = reader.readframes(count)
        self.assertEqual(lines[-2], f"audio: {count / parent.SAMPLE_RATE:.2f} s written to "
                         "out.wav; 0 frames dropped (0 bytes)")
        self.assertGreater(count, parent.SAMPLE_RATE // 2)
        samples = struct.unpack(f"<{count}h", data)[-4000:]  # the last quarter of a second
        # The app plays 0.3 of full scale; swapped bytes or a wrong scale would not.
        self.assertAlmostEqual(amplitude(samples, 1000), 0.3, delta=0.05)
        self.assertLess(amplitude(samples, 440), 0.01)


    @unittest.skipUnless(PIPEWIRE_RUNTIME_DIR, "needs VASKEREL_PIPEWIRE_RUNTIME_DIR")
    def test_matched_only_waits_for_the_application(self):
        self.env = dict(pipewire_env(PIPEWIRE_RUNTIME_DIR), TMPDIR=self.tmp)
        name = "parent-test-late"
        process = self.start_parent(  # --seconds: a bound, should "started" not come
            ["--seconds", str(RUN_TIMEOUT), "--wav", "out.wav", "capture", "--bundles", name,
             "--matched-only"])
        head = self.read_until(process, '"event":"waiting"')
        app = start_tone_app(self, self.folder, name, 1000, 0.3, self.env)
        head += self.read_until(process, '"event":"started"')
        os.kill(process.pid, signal.SIGINT)
        lines, events, err, status = self.finish(process, head)
        self.assertEqual(status, 0, err)
        self.assertEqual([e["event"] for e in events], ["ready", "waiting", "started", "stopped"])
        self.assertEqual(events[1], {"event": "waiting", "stage": "process_list", "seconds": 0,
                                     "bundles": [name]})
        self.assertEqual(events[2]["processes"], [app.pid])
        self.assertEqual(lines[-1], "helper exited with status 0")

    @unittest.skipUnless(PIPEWIRE_RUNTIME_DIR, "needs VASKEREL_PIPEWIRE_RUNTIME_DIR")
    def test_capture_with_the_microphone_writes_each_side_to_its_channel(self):
        self.env = dict(pipewire_env(PIPEWIRE_RUNTIME_DIR), TMPDIR=self.tmp)
        start_virtual_input(self, self.folder, "parent-test-input", "Parent Test Microphone", 600,
                            0.4, self.env)
        app = start_tone_app(self, self.folder, "parent-test-mic-app", 1000, 0.3, self.env)
        wait_until_playing(self, app, self.env)

        # Off: the canceller's noise suppression would wear a steady tone down.
        process = self.start_parent(
            ["--seconds", "1", "--wav", "out.wav", "capture", "--bundles", "parent-test-mic-app",
             "--microphone", "--echo-cancel", "off"])
        lines, events, err, status = self.finish(process)
        self.assertEqual(status, 0, err)
        self.assertEqual([e["event"] for e in events], ["ready", "started", "stopped"])
        microphone = events[1]["microphone"]
        self.assertEqual((microphone["available"], microphone["name"]),
                         (True, "Parent Test Microphone"))
        self.assertEqual(lines[-1], "helper exited with status 0")

        with wave.open(os.path.join(self.folder, "out.wav"), "rb") as reader:
            self.assertEqual((reader.getnchannels(), reader.getsampwidth(), reader.getframerate()),
                             (2, 2, parent.SAMPLE_RATE))
            count = reader.getnframes()
            data = reader.readframes(count)
        summary = re.fullmatch(r"audio: (\S+) s of the other side \(left\) and (\S+) s of the "
                               r"microphone \(right\) written to out\.wav; 0 frames of the two "
                               r"dropped \(0 bytes\)", lines[-2])
        self.assertIsNotNone(summary, lines[-2])
        sides = [float(seconds) for seconds in summary.groups()]
        # The frames came in pairs: the sides differ by one frame at most, the file as the longer.
        self.assertLessEqual(abs(sides[0] - sides[1]), 0.1 + 1e-9, sides)
        self.assertAlmostEqual(max(sides), count / parent.SAMPLE_RATE, places=2)
        self.assertGreater(count, parent.SAMPLE_RATE // 2)
        samples = struct.unpack(f"<{2 * count}h", data)[-8000:]  # the last quarter of a second
        # channel, its tone and level, the other tone
        for channel, own, level, other in ((0, 1000, 0.3, 600), (1, 600, 0.4, 1000)):
            with self.subTest(channel=channel):
                side = samples[channel::2]
                self.assertAlmostEqual(amplitude(side, own), level, delta=0.05)
                self.assertLess(amplitude(side, other), 0.01)

if __name__ == "__main__":
    unittest.main(verbosity=2)
