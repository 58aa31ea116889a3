#!/usr/bin/env python3
"""The vaskerel_audio module: its frame reader on crafted streams, and its API against the
real program, a private headless PipeWire and fake helpers (see vaskerel_test_support)."""

import json
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

from vaskerel_test_support import (CLIENT, EARLY_MOMENTS, HELPER, HELPER_RUNS, MICROPHONE_STATE,
                                   PIPEWIRE_RUNTIME_DIR, RUN_TIMEOUT, amplitude, event_frame,
                                   frame, microphone_helper_frames, pipewire_env, plays,
                                   private_folder, processes_naming, start_signalled_application,
                                   start_tone_app, start_virtual_input, wait_for_exit,
                                   wait_for_moment, wait_until_playing, write_fake_helper,
                                   write_microphone_helper)

import vaskerel_audio as va


def decode(stream):
    """The frames delivered from `stream` in one piece, and the MalformedFrame, if any."""
    decoder = va.FrameDecoder()
    delivered = []
    try:
        for item in decoder.feed(stream):
            delivered.append(item)
        decoder.finish()
    except va.MalformedFrame as error:
        return delivered, error
    return delivered, None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class FrameDecoderTest(unittest.TestCase):
    READY = {"event": "ready", "mode": "capture", "pid": 7, "protocol": 1, "bundles": ["zoom"]}

    def test_frames_come_out_whole_however_the_stream_is_cut(self):
        pcm = struct.pack("<1600h", *range(-800, 800))
        stream = (event_frame(self.READY) + frame(va.FRAME_AUDIO, pcm) +
                  frame(va.FRAME_AUDIO, b"") + frame(va.FRAME_AUDIO, pcm[:6]) +
                  frame(va.FRAME_MICROPHONE, pcm[2:8]) +
                  event_frame({"event": "stopped", "reason": "SIGTERM"}))
        expected = [
            va.Event(json.dumps(self.READY), self.READY),
            va.Audio(pcm),
            va.Audio(b""),
            va.Audio(pcm[:6]),
            va.Microphone(pcm[2:8]),
            va.Event('{"event": "stopped", "reason": "SIGTERM"}',
                     {"event": "stopped", "reason": "SIGTERM"}),
        ]
        # Piece sizes around the header's 5 bytes and the audio frame's 3205.
        for size in (1, 2, 4, 5, 6, 3204, 3205, 3206, len(stream)):
            with self.subTest(piece=size):
                decoder = va.FrameDecoder()
                frames = []
                for start in range(0, len(stream), size):
                    frames.extend(decoder.feed(stream[start:start + size]))
                decoder.finish()
                self.assertEqual(frames, expected)
        # Little-endian on the wire, whatever this machine's order.
        self.assertEqual(list(expected[1].samples()), list(range(-800, 800)))
        # The same samples from the microphone are not audio of the other side.
        self.assertNotEqual(va.Microphone(pcm), va.Audio(pcm))
        self.assertNotIsInstance(va.Microphone(pcm), va.Audio)

    def test_a_broken_frame_is_named_after_the_frames_before_it(self):
        ready = event_frame(self.READY)
        at = len(ready)
        audio_header = struct.pack(">BI", va.FRAME_AUDIO, 3200)
        cases = [
            (b"X\0\0\0\0", "unknown frame type 0x58"),
            (b"\0", "unknown frame type 0x00"),
            (struct.pack(">BI", va.FRAME_AUDIO, va.MAX_PAYLOAD + 1),
             f"payload length {va.MAX_PAYLOAD + 1} exceeds the limit of {va.MAX_PAYLOAD}"),
            (frame(va.FRAME_AUDIO, b"\0\0\0"),
             "audio payload of 3 bytes is not whole 16-bit samples"),
            (frame(va.FRAME_MICROPHONE, b"\0" * 5),
             "microphone payload of 5 bytes is not whole 16-bit samples"),
            (frame(va.FRAME_JSON, b"\xff{}"), "JSON frame does not hold JSON"),
            (frame(va.FRAME_JSON, b'{"event": "ready"'), "JSON frame does not hold JSON"),
            (frame(va.FRAME_JSON, b"[1, 2]"), "JSON frame is not an event"),
            (frame(va.FRAME_JSON, b'{"stage": "args"}'), "JSON frame is not an event"),
            (frame(va.FRAME_JSON, b'{"event": 1}'), "JSON frame is not an event"),
            (b"A\0\0", "the stream ended inside a frame header (3 of 5 bytes)"),
            (audio_header + bytes(100), "the stream ended inside a frame (105 of 3205 bytes)"),
        ]
        for tail, reason in cases:
            with self.subTest(reason=reason, tail=tail[:8]):
                delivered, error = decode(ready + tail)
                self.assertEqual(delivered, [va.Event(json.dumps(self.READY), self.READY)])
                self.assertIsInstance(error, va.HelperError)
                self.assertEqual(error.offset, at)
                self.assertTrue(str(error).startswith(f"malformed frame at byte {at}: {reason}"),
                                str(error))


class AnswerTest(unittest.TestCase):
    """check and permission: one JSON line each, or a HelperError."""

    def test_the_helper_is_found_by_argument_variable_or_path(self):
        bin_folder = private_folder(self)
        os.symlink(HELPER, os.path.join(bin_folder, "vaskerel-audio"))
        without_variable = {k: v for k, v in os.environ.items() if k != va.HELPER_VARIABLE}
        cases = [
            ("argument", HELPER, dict(without_variable, PATH="")),
            ("variable", None, dict(without_variable, PATH="", VASKEREL_AUDIO_HELPER=HELPER)),
            ("PATH", None, dict(without_variable, PATH=bin_folder)),
        ]
        for name, helper, environment in cases:
            with self.subTest(name), mock.patch.dict(os.environ, environment, clear=True):
                line = va.check(helper)
                self.assertEqual((line["protocol"], line["tap_supported"]), (1, True))
                self.assertIsInstance(line["pid"], int)
                self.assertTrue(os.uname().release.startswith(line["macos"]), line)

    def test_permission_asks_the_audio_server(self):
        cases = [("no server", private_folder(self), {}, "unknown")]
        if PIPEWIRE_RUNTIME_DIR:
            cases += [
                ("PipeWire", PIPEWIRE_RUNTIME_DIR, {}, "granted"),
                ("request", PIPEWIRE_RUNTIME_DIR, {"request": True, "timeout": 5}, "granted"),
            ]
        for name, runtime_dir, options, expected in cases:
            with self.subTest(name):
                line = va.permission(HELPER, env=pipewire_env(runtime_dir), **options)
                self.assertEqual((line["system_audio"], line["asked"]), (expected, False))

    def test_failures_are_helper_errors(self):
        missing = os.path.join(private_folder(self), "missing")
        nowhere = {k: v for k, v in os.environ.items() if k != va.HELPER_VARIABLE}
        nowhere["PATH"] = private_folder(self)
        cases = [
            ("missing", lambda: va.check(missing), None, "No such file or directory"),
            ("nowhere", lambda: va.check(), None, "no helper program: vaskerel-audio is not "
             "on the PATH and VASKEREL_AUDIO_HELPER is not set"),
            ("usage", lambda: va.permission(HELPER, timeout=0), 64,
             "the helper's permission exited with status 64 (usage error): "
             "--timeout needs seconds between 1 and 600"),
        ]
        for name, call, returncode, message in cases:
            with self.subTest(name), mock.patch.dict(os.environ, nowhere, clear=True):
                with self.assertRaises(va.HelperError) as caught:
                    call()
                self.assertEqual(caught.exception.returncode, returncode)
                self.assertIn(message, str(caught.exception))


class SessionTest(unittest.TestCase):
    """detect and capture sessions of the real program."""

    def setUp(self):
        # The sessions' private folders go here, so that a test sees what they leave behind.
        self.tmp = private_folder(self)
        patcher = mock.patch.object(tempfile, "tempdir", self.tmp)
        patcher.start()
        self.addCleanup(patcher.stop)

    def assert_cleaned_up(self, session):
        self.assertEqual(os.listdir(self.tmp), [], "the session left its folder behind")
        if session.pid is not None:
            self.assertIsNotNone(session.returncode)
            self.assertFalse(alive(session.pid), "the helper still runs")

    def test_stop_reads_on_to_stopped_and_returns_the_status(self):
        env = pipewire_env(private_folder(self))  # no server: detect reports an error
        session = va.detect(["zoom"], helper=HELPER, env=env)
        events = []
        for item in session:
            events.append(item.fields)
            if item.name == "error":
                self.assertEqual(session.stop(), 0)
                self.assert_cleaned_up(session)
        # The message says what each server said, in words of this machine.
        message = events[1].get("message", "") if len(events) > 1 else ""
        self.assertTrue(message.startswith("no audio server answers: tried PipeWire ("), message)
        self.assertEqual(events, [
            {"event": "ready", "mode": "detect", "pid": session.pid, "protocol": 1,
             "bundles": ["zoom"]},
            {"event": "error", "stage": "process_list", "status": 1937010544,
             "message": message},
            {"event": "stopped", "reason": "SIGTERM"},
        ])
        self.assertEqual(session.stop(), 0)  # again: the same answer

    def test_leaving_a_with_block_stops_the_helper(self):
        env = pipewire_env(private_folder(self))
        with va.detect("zoom,teams", interval=0.5, helper=HELPER, env=env) as session:
            # Connected: the socket and its folder are gone while the helper runs.
            self.assertTrue(session.connected)
            self.assertEqual(os.listdir(self.tmp), [])
            self.assertTrue(alive(session.pid))
            ready = next(session)
            self.assertEqual(ready.fields["bundles"], ["zoom", "teams"])
        self.assert_cleaned_up(session)
        self.assertEqual(session.returncode, 0)
        rest = list(session)  # what stop() read on the way
        self.assertEqual(rest[-1].fields, {"event": "stopped", "reason": "SIGTERM"})

    @unittest.skipUnless(PIPEWIRE_RUNTIME_DIR, "needs VASKEREL_PIPEWIRE_RUNTIME_DIR")
    def test_capture_of_an_application_delivers_its_tone(self):
        env = pipewire_env(PIPEWIRE_RUNTIME_DIR)
        app = start_tone_app(self, private_folder(self), "module-test-tone", 1000, 0.5, env)
        wait_until_playing(self, app, env)

        samples = []
        events = []
        with va.capture(["module-test-tone"], helper=HELPER, env=env) as session:
            session.terminate(after=RUN_TIMEOUT)  # a bound, should no audio come
            for item in session:
                if isinstance(item, va.Audio):
                    samples.extend(item.samples())
                    if len(samples) >= va.SAMPLE_RATE and session.returncode is None:
                        self.assertEqual(session.stop(), 0)
                else:
                    events.append(item)
        self.assert_cleaned_up(session)

        self.assertEqual([e.name for e in events], ["ready", "started", "stopped"])
        self.assertEqual((events[1].fields["source"], events[1].fields["processes"]),
                         ("process", [app.pid]))
        self.assertEqual(events[2].fields["reason"], "SIGTERM")
        self.assertTrue(events[2].fields["cleanup"]["tap_removed"])
        self.assertGreaterEqual(len(samples), va.SAMPLE_RATE)
        # The last quarter of a second: the app plays 0.5 of full scale on both channels.
        level = amplitude(samples[-4000:], 1000)
        self.assertLess(abs(20 * math.log10(level / 0.5)), 1.0, f"level {level}")
        self.assertLess(amplitude(samples[-4000:], 440), 0.01)

    @unittest.skipUnless(PIPEWIRE_RUNTIME_DIR, "needs VASKEREL_PIPEWIRE_RUNTIME_DIR")
    def test_matched_only_waits_for_a_matching_application(self):
        env = pipewire_env(PIPEWIRE_RUNTIME_DIR)
        name = "module-test-late"
        app = None
        events = []
        samples = []
        with va.capture([name], helper=HELPER, env=env, matched_only=True) as session:
            session.terminate(after=RUN_TIMEOUT)  # a bound, should no audio come
            for item in session:
                if isinstance(item, va.Audio):
                    # Nothing of the default output while no application matched.
                    self.assertEqual(events[-1].name, "started")
                    samples.extend(item.samples())
                    if len(samples) >= va.SAMPLE_RATE and session.returncode is None:
                        self.assertEqual(session.stop(), 0)
                    continue
                events.append(item)
                if item.name == "waiting" and app is None:
                    app = start_tone_app(self, private_folder(self), name, 1000, 0.5, env)
        self.assert_cleaned_up(session)

        self.assertEqual([e.name for e in events], ["ready", "waiting", "started", "stopped"])
        self.assertEqual(events[1].fields, {"event": "waiting", "stage": "process_list",
                                            "seconds": 0, "bundles": [name]})
        self.assertEqual((events[2].fields["source"], events[2].fields["processes"]),
                         ("process", [app.pid]))
        level = amplitude(samples[-4000:], 1000)
        self.assertLess(abs(20 * math.log10(level / 0.5)), 1.0, f"level {level}")

    @unittest.skipUnless(PIPEWIRE_RUNTIME_DIR, "needs VASKEREL_PIPEWIRE_RUNTIME_DIR")
    def test_capture_with_the_microphone_delivers_both_sides_in_step(self):
        env = pipewire_env(PIPEWIRE_RUNTIME_DIR)
        folder = private_folder(self)
        start_virtual_input(self, folder, "module-test-input", "Module Test Microphone", 600,
                            0.4, env)
        app = start_tone_app(self, folder, "module-test-mic-app", 1000, 0.5, env)
        wait_until_playing(self, app, env)

        samples = {va.Audio: [], va.Microphone: []}
        frames = {va.Audio: 0, va.Microphone: 0}
        events = []
        # Off: the canceller's noise suppression would wear a steady tone down.
        with va.capture(["module-test-mic-app"], helper=HELPER, env=env, microphone=True,
                        echo_cancel=False) as session:
            session.terminate(after=RUN_TIMEOUT)  # a bound, should no audio come
            for item in session:
                if isinstance(item, va.Event):
                    events.append(item)
                    continue
                frames[type(item)] += 1
                samples[type(item)].extend(item.samples())
                if (min(len(s) for s in samples.values()) >= va.SAMPLE_RATE
                        and session.returncode is None):
                    self.assertEqual(session.stop(), 0)
        self.assert_cleaned_up(session)

        self.assertEqual([e.name for e in events], ["ready", "started", "stopped"])
        self.assertEqual(events[1].fields["processes"], [app.pid])
        microphone = events[1].fields["microphone"]
        self.assertEqual((microphone["available"], microphone["name"], microphone["echo_cancel"]),
                         (True, "Module Test Microphone", False))
        self.assertLessEqual(abs(frames[va.Audio] - frames[va.Microphone]), 1, frames)
        # The last quarter of a second of each: its own tone, not the other one.
        for kind, own, other, level in ((va.Audio, 1000, 600, 0.5),
                                        (va.Microphone, 600, 1000, 0.4)):
            with self.subTest(kind=kind.__name__):
                tail = samples[kind][-4000:]
                heard = amplitude(tail, own)
                self.assertLess(abs(20 * math.log10(heard / level)), 1.0, f"level {heard}")
                self.assertLess(amplitude(tail, other), 0.01)

    @unittest.skipUnless(PIPEWIRE_RUNTIME_DIR, "needs VASKEREL_PIPEWIRE_RUNTIME_DIR")
    def test_detect_reports_an_application_then_its_end(self):
        env = pipewire_env(PIPEWIRE_RUNTIME_DIR)
        app = start_tone_app(self, private_folder(self), "module-test-detect", 440, 0.3, env)
        seen = []
        with va.detect(["module-test-detect"], interval=0.1, helper=HELPER, env=env) as session:
            session.terminate(after=RUN_TIMEOUT)  # a bound, should the events not come
            for item in session:
                if item.name != "processes":
                    continue
                if plays(item, app.pid):
                    seen.append("playing")
                    app.terminate()
                    app.wait(RUN_TIMEOUT)
                elif seen and not any(p["pid"] == app.pid for p in item.fields["active"]):
                    seen.append("gone")
                    self.assertEqual(session.stop(), 0)
            last = item
        self.assertEqual(seen, ["playing", "gone"])
        self.assertEqual(last.fields, {"event": "stopped", "reason": "SIGTERM"})
        self.assert_cleaned_up(session)

    def test_options_become_the_helpers_arguments(self):
        helper = write_microphone_helper(private_folder(self))
        # call, the arguments after --socket PATH
        cases = [
            (lambda: va.capture(helper=helper), []),  # the helper's built-in bundles
            (lambda: va.capture(None, helper), []),
            (lambda: va.capture([], helper), ["--bundles", ""]),  # none: nothing matches
            (lambda: va.capture("zoom,teams", helper), ["--bundles", "zoom,teams"]),
            (lambda: va.capture(["zoom"], helper, matched_only=True),
             ["--bundles", "zoom", "--matched-only"]),
            (lambda: va.capture(helper=helper, matched_only=True, microphone=True,
                                echo_cancel=False),
             ["--matched-only", "--microphone", "--echo-cancel", "off"]),
            (lambda: va.detect(helper=helper), []),
            (lambda: va.detect(["zoom", "teams"], 0.5, helper), ["--bundles", "zoom,teams",
                                                                 "--interval", "0.5"]),
            (lambda: va.detect(interval=2, helper=helper), ["--interval", "2"]),
        ]
        for start, arguments in cases:
            with self.subTest(arguments=arguments):
                with start() as session:
                    argv = next(session).fields["argv"]
                self.assertEqual(argv[0], "--socket")
                self.assertEqual(argv[2:], arguments)
        with self.assertRaises(ValueError):
            va.capture(["zoom,teams"], helper)

    def test_a_session_leaves_sigterm_as_it_found_it(self):
        helper = write_microphone_helper(private_folder(self))

        def own_handler(signum, frame):
            pass

        for disposition in (signal.SIG_DFL, signal.SIG_IGN, own_handler):
            with self.subTest(disposition=disposition):
                previous = signal.signal(signal.SIGTERM, disposition)
                try:
                    with va.capture(helper=helper) as session:
                        self.assertEqual(next(session).name, "ready")
                    self.assertIs(signal.getsignal(signal.SIGTERM), disposition)
                finally:
                    signal.signal(signal.SIGTERM, previous)
        # Another thread may set no handler, and a session there sets none.
        items = []
        worker = threading.Thread(target=lambda: items.extend(va.capture(helper=helper)))
        worker.start()
        worker.join(RUN_TIMEOUT)
        self.assertEqual([items[0].name, items[-1].name], ["ready", "stopped"])

    def test_without_bundles_the_helper_watches_its_built_in_list(self):
        # capture() leaves --bundles out the same way (test_options_become_the_helpers_arguments)
        env = pipewire_env(private_folder(self))  # no server: detect reports it and runs on
        with va.detect(helper=HELPER, env=env) as session:
            self.assertEqual(next(session).fields["bundles"], [
                "com.microsoft.teams2", "com.microsoft.teams", "us.zoom.xos",
                "cisco-systems.spark", "com.cisco.webexmeetingsapp"])

    def test_the_microphone_options_and_frames(self):
        helper = write_microphone_helper(private_folder(self))
        # options, the arguments after --socket PATH
        cases = [
            ({}, []),
            ({"echo_cancel": False}, []),  # without the microphone it changes nothing
            ({"microphone": True}, ["--microphone"]),
            ({"microphone": True, "echo_cancel": True}, ["--microphone"]),
            ({"microphone": True, "echo_cancel": False}, ["--microphone", "--echo-cancel", "off"]),
        ]
        for options, arguments in cases:
            with self.subTest(**options):
                with va.capture(["zoom"], helper=helper, **options) as session:
                    items = list(session)
                self.assertEqual(session.returncode, 0)
                self.assert_cleaned_up(session)
                argv = items[0].fields["argv"]
                self.assertEqual(argv[0], "--socket")
                self.assertEqual(argv[2:], ["--bundles", "zoom", *arguments])
                # Each frame as the item of its kind, in stream order.
                expected = [
                    va.Event(json.dumps(content), content) if kind == "J" else
                    (va.Audio if kind == "A" else va.Microphone)(
                        struct.pack(f"<{len(content)}h", *content))
                    for kind, content in microphone_helper_frames(options.get("microphone"))
                ]
                self.assertEqual(items[1:-1], expected)
                self.assertEqual(items[-1].name, "stopped")
                # Code that looks for Audio alone hears only the other side.
                other = [s for item in items if isinstance(item, va.Audio) for s in item.samples()]
                self.assertEqual(other, list(range(2400)))
        self.assertEqual(expected[2].fields["microphone"], MICROPHONE_STATE)

    def test_a_failing_helper_raises_from_the_iteration_and_leaves_nothing(self):
        folder = private_folder(self)
        ready = {"event": "ready"}
        broken = write_fake_helper(folder, event_frame(ready) + b"X0000")
        silent = write_fake_helper(folder, None, "silent-helper")
        no_server = pipewire_env(private_folder(self))

        def kill_after_ready(session, item):
            if item.name == "ready":
                os.kill(session.pid, signal.SIGKILL)

        # name, session, what to do with each item, error, message, returncode, items before
        cases = [
            ("missing", lambda: va.Session("detect", helper=os.path.join(folder, "missing")),
             None, va.HelperError, "No such file or directory", None, []),
            ("early exit", lambda: va.detect(None, interval=0, helper=HELPER), None,
             va.HelperError, "exited with status 64 (usage error) before it connected", 64, []),
            ("never connects",
             lambda: va.Session("detect", helper=silent, connect_timeout=0.5), None,
             va.ConnectTimeout, "did not connect within 0.5 s", -signal.SIGTERM, []),
            ("malformed", lambda: va.Session("detect", helper=broken), None, va.MalformedFrame,
             f"malformed frame at byte {len(event_frame(ready))}: unknown frame type 0x58",
             -signal.SIGTERM, [ready]),
            ("killed", lambda: va.detect(["zoom"], helper=HELPER, env=no_server),
             kill_after_ready, va.HelperError,
             'stream ended without "stopped": the helper ended by signal SIGKILL',
             -signal.SIGKILL, None),
        ]
        for name, start, on_item, error, message, returncode, before in cases:
            with self.subTest(name):
                session = start()
                items = []
                with self.assertRaises(error) as caught:
                    for item in session:
                        items.append(item.fields)
                        if on_item:
                            on_item(session, item)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(caught.exception.returncode, returncode)
                self.assertEqual(session.returncode, returncode)
                if before is not None:
                    self.assertEqual(items, before)
                self.assert_cleaned_up(session)
                self.assertEqual(list(session), [])
                self.assertEqual(session.stop(), returncode)


CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import vaskerel_audio
session = vaskerel_audio.detect(["zoom"], helper=sys.argv[2])
print("started", session.pid, flush=True)
for item in session:
    pass
"""


class EndedApplicationTest(unittest.TestCase):
    """An application that a signal ends, with SIGTERM and SIGINT as Python leaves them, leaves
    no folder and no helper behind, however early the signal comes."""

    def test_a_signal_at_any_moment_leaves_nothing(self):
        folder = private_folder(self)
        script = os.path.join(folder, "application.py")
        with open(script, "w") as out:
            out.write(CHILD)
        # Says so once the session waits for it, and never connects.
        waiting = write_fake_helper(folder, None, "waiting-helper", say=HELPER_RUNS)
        # helper, moment
        moments = [(HELPER, m) for m in EARLY_MOMENTS]
        moments += [(waiting, HELPER_RUNS), (HELPER, "started")]
        for signum in (signal.SIGTERM, signal.SIGINT):
            for helper, moment in moments:
                with self.subTest(signal=signum.name, moment=moment):
                    # Its private folders go here; no server there: detect runs on.
                    tmp = tempfile.mkdtemp(dir=folder)
                    env = dict(pipewire_env(folder), TMPDIR=tmp)
                    application = start_signalled_application(
                        [sys.executable, script, CLIENT, helper], env,
                        os.path.join(folder, "stderr"))
                    self.addCleanup(application.kill)
                    said = wait_for_moment(application, moment)
                    if moment == HELPER_RUNS:
                        self.assertEqual(len(os.listdir(tmp)), 1, "no folder while it waits")
                    elif moment == "started":
                        self.assertEqual(os.listdir(tmp), [], "the socket outlived the connection")
                        self.assertTrue(alive(int(said.split()[1])))
                    application.send_signal(signum)
                    application.communicate(timeout=RUN_TIMEOUT)
                    if signum == signal.SIGTERM or isinstance(moment, str):
                        # Ended by the signal, also when the session sent it on after its
                        # cleanup, or a KeyboardInterrupt came out of it.
                        self.assertEqual(application.returncode, -signum)
                    else:
                        # A KeyboardInterrupt while Python imports its site packages ends it
                        # with status 1 instead; it never runs on.
                        self.assertNotEqual(application.returncode, 0)
                    self.assertEqual(os.listdir(tmp), [], "the application left its folder")
                    # The helper quits when it finds no socket or its connection closed, or
                    # the session stopped it.
                    wait_for_exit(self, processes_naming(folder))


if __name__ == "__main__":
    unittest.main(verbosity=2)
