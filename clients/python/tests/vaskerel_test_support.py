"""What the Python tests share: the program under test, private audio servers, fake
applications and fake helpers, crafted frames and a tone meter.

VASKEREL_AUDIO names the program; VASKEREL_PIPEWIRE_RUNTIME_DIR the folder of a running
private PipeWire instance (scripts/pipewire-headless), for real applications' audio.
"""

import json
import math
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
CLIENT = os.path.join(SOURCE, "clients", "python")
sys.path.insert(0, CLIENT)
import vaskerel_audio  # noqa: E402

HELPER = os.path.abspath(
    os.environ.get("VASKEREL_AUDIO", os.path.join(SOURCE, "build", "vaskerel-audio")))
PIPEWIRE_RUNTIME_DIR = os.environ.get("VASKEREL_PIPEWIRE_RUNTIME_DIR")
# Where the tests' own folders go, also while a test sends the sessions' folders elsewhere.
TEMP = tempfile.gettempdir()
# A bound for anything that should end by itself, so that a fault fails instead of hanging.
RUN_TIMEOUT = 60


def frame(kind, payload):
    return struct.pack(">BI", kind, len(payload)) + payload


def event_frame(fields):
    return frame(vaskerel_audio.FRAME_JSON, json.dumps(fields).encode())


def pipewire_env(runtime_dir):
    """The environment of a PipeWire client of the server in `runtime_dir`; an empty folder
    means no server at all."""
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir, PIPEWIRE_RUNTIME_DIR=runtime_dir)
    env.pop("PIPEWIRE_REMOTE", None)
    return env


def amplitude(samples, frequency, rate=vaskerel_audio.SAMPLE_RATE):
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


def private_folder(test):
    """A folder of the test's own, removed after it."""
    path = tempfile.mkdtemp(prefix="vaskerel-test-", dir=TEMP)
    test.addCleanup(shutil.rmtree, path, True)
    return path


def write_tone(folder, name, frequency, level, channels):
    """`name`.wav in `folder`: 30 s of a 48 kHz sine at `level` of full scale on each of
    `channels`; returns its path."""
    tone = os.path.join(folder, name + ".wav")
    rate = 48000
    period = [round(level * 32767 * math.sin(2 * math.pi * frequency * i / rate))
              for i in range(rate // math.gcd(rate, frequency))]
    with wave.open(tone, "wb") as writer:
        writer.setnchannels(channels)
        writer.setsampwidth(2)
        writer.setframerate(rate)
        one = struct.pack(f"<{channels * len(period)}h",
                          *(s for s in period for _ in range(channels)))
        writer.writeframes(one * (30 * rate // len(period)))
    return tone


def start_tone_app(test, folder, name, frequency, level, env):
    """A copy of pw-cat under `name`, playing a stereo tone at `level` of full scale for 30 s;
    the test's cleanup ends it."""
    program = os.path.join(folder, name)
    shutil.copy(shutil.which("pw-cat"), program)
    tone = write_tone(folder, name, frequency, level, 2)
    app = subprocess.Popen([program, "--playback", tone], env=env)

    def quit_app():
        app.terminate()
        app.wait(RUN_TIMEOUT)

    test.addCleanup(quit_app)
    return app


def plays(event, pid):
    return event.name == "processes" and any(p["pid"] == pid and p["output"]
                                             for p in event.fields["active"])


def wait_until_playing(test, app, env):
    """Waits, with the program's own detect mode, until `app` plays."""
    name = os.path.basename(app.args[0])
    with vaskerel_audio.detect([name], interval=0.1, helper=HELPER, env=env) as session:
        session.terminate(after=RUN_TIMEOUT)
        for item in session:
            if plays(item, app.pid):
                return
    test.fail(f"{name} never played")


def write_fake_helper(folder, stream, name="fake-helper", say=None):
    """A stand-in for the program that connects, sends `stream` and waits for a signal; with
    `stream` None, it only waits. With `say`, it first prints that line on standard output.
    It ends itself after RUN_TIMEOUT, so that a parent that misses its end fails instead of
    hanging."""
    fake = os.path.join(folder, name)
    send = "" if say is None else f"""
print({say!r}, flush=True)"""
    send += "" if stream is None else f"""
connection = socket.socket(socket.AF_UNIX)
connection.connect(sys.argv[sys.argv.index("--socket") + 1])
connection.sendall({stream!r})"""
    with open(fake, "w") as script:
        script.write(f"""#!{sys.executable}
import signal, socket, sys
signal.alarm({RUN_TIMEOUT}){send}
signal.pause()
""")
    os.chmod(fake, 0o700)
    return fake


# What write_microphone_helper's input says in its "microphone" event.
MICROPHONE_STATE = {"available": True, "channels": 1, "echo_cancel": True, "muted": True,
                    "name": "Built-in Audio Analog Stereo", "rate": 48000}
# The samples of its frames: frame k of the other side counts up from 1600 k; the microphone's
# sample at the same place is minus that, minus one. The last frames are half ones.
MICROPHONE_FRAME_SAMPLES = (1600, 800)


def microphone_helper_frames(microphone):
    """The frames that write_microphone_helper sends after "ready", as (kind, samples)."""
    frames = []
    start = 0
    for k, count in enumerate(MICROPHONE_FRAME_SAMPLES):
        other = list(range(start, start + count))
        frames.append(("A", other))
        if microphone:
            frames.append(("M", [-value - 1 for value in other]))
        if microphone and k == 0:
            frames.append(("J", {"event": "microphone", "change": "muted",
                                 "microphone": MICROPHONE_STATE}))
        start += count
    return frames


def write_microphone_helper(folder, name="microphone-helper"):
    """A stand-in for the program's capture that sends "ready" with its arguments (`argv`,
    after the mode), then microphone_helper_frames (those of the microphone only when it got
    --microphone), "stopped", and exits with status 0 (a SIGTERM on the way changes nothing)."""
    fake = os.path.join(folder, name)
    with open(fake, "w") as script:
        script.write(f"""#!{sys.executable}
import json, signal, socket, struct, sys
# A parent that sees the stream end asks a helper still there to stop; this one is on its way out.
signal.signal(signal.SIGTERM, signal.SIG_IGN)
sys.path.insert(0, {HERE!r})
from vaskerel_test_support import microphone_helper_frames

def frame(kind, payload):
    return struct.pack(">BI", ord(kind), len(payload)) + payload

def event(fields):
    return frame("J", json.dumps(fields).encode())

argv = sys.argv[2:]
stream = [event({{"event": "ready", "argv": argv}})]
for kind, content in microphone_helper_frames("--microphone" in argv):
    if kind == "J":
        stream.append(event(content))
    else:
        stream.append(frame(kind, struct.pack(f"<{{len(content)}}h", *content)))
stream.append(event({{"event": "stopped", "reason": "SIGTERM"}}))
connection = socket.socket(socket.AF_UNIX)
connection.connect(argv[argv.index("--socket") + 1])
connection.sendall(b"".join(stream))
connection.close()
""")
    os.chmod(fake, 0o700)
    return fake


def _pipewire_tool(env, *argv):
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                          check=True).stdout


def _wait_for(test, condition, what, deadline=10.0):
    """Polls `condition` until it holds; fails the test after `deadline` seconds."""
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            test.fail(f"{what} within {deadline} s")
        time.sleep(0.05)


def start_virtual_input(test, folder, name, description, frequency, level, env):
    """A virtual microphone `name` on the PipeWire of `env`, made the default input and fed a
    mono tone at `level` of full scale for 30 s. The node stays (the server is shared, and a
    destroyed node can take the session manager down); the feeder ends with the test.
    WirePlumber routes no playback stream into a source, so the feeder is linked by hand; its
    wpctl refuses a virtual node as the default, so the metadata is set as wpctl would."""
    if f'node.name = "{name}"' not in _pipewire_tool(env, "pw-cli", "ls", "Node"):
        _pipewire_tool(env, "pw-cli", "create-node", "adapter",
                       f'{{ factory.name=support.null-audio-sink node.name={name} '
                       f'node.description="{description}" media.class=Audio/Source/Virtual '
                       'object.linger=true audio.position=[MONO] audio.rate=48000 }')
    _pipewire_tool(env, "pw-metadata", "-n", "default", "0", "default.configured.audio.source",
                   json.dumps({"name": name}), "Spa:String:JSON")
    _wait_for(test, lambda: f'"name":"{name}"' in _pipewire_tool(
        env, "pw-metadata", "-n", "default", "0", "default.audio.source"),
        f"{name} became no default input")

    tone = write_tone(folder, name, frequency, level, 1)
    feeder_name = name + ".feeder"
    feeder = subprocess.Popen(["pw-cat", "--playback", "-P",
                               f"{{ node.name={feeder_name} node.autoconnect=false }}", tone],
                              env=env)

    def quit_feeder():
        feeder.terminate()
        feeder.wait(RUN_TIMEOUT)

    test.addCleanup(quit_feeder)
    ports = []
    _wait_for(test, lambda: ports.extend(
        p for p in _pipewire_tool(env, "pw-link", "-o").split() if p.startswith(feeder_name + ":"))
        or ports, f"{feeder_name} had no output port")
    _pipewire_tool(env, "pw-link", ports[0], name + ":input_MONO")
    return feeder


# Moments, in seconds after its start, at which a test ends an application by a signal:
# before Python runs, while it starts, and about when its session waits for the helper.
EARLY_MOMENTS = (0, 0.01, 0.05, 0.1)
# What a helper from write_fake_helper(say=...) prints while the session waits for it.
HELPER_RUNS = "helper runs"


def start_signalled_application(argv, env, stderr_path):
    """An application that a test will end by a signal, with the dispositions that a shell
    gives a foreground program: a test run in the background would hand SIGINT down ignored.
    Its output comes as text lines."""
    with open(stderr_path, "ab") as stderr:
        return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=stderr, text=True,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def wait_for_moment(process, moment):
    """Waits until `moment`: seconds after the start of `process`, or a text that a line of
    its output holds; returns the output read on the way."""
    if isinstance(moment, str):
        lines = ""
        while moment not in lines:
            line = process.stdout.readline()
            if not line:
                break
            lines += line
        return lines
    try:
        process.wait(moment)  # the moment is the point: it may end by itself before it
    except subprocess.TimeoutExpired:
        pass
    return ""


def processes_naming(text):
    """The pids of the processes whose command line holds `text`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as source:
                if text.encode() in source.read():
                    pids.append(int(entry))
        except OSError:  # gone meanwhile
            pass
    return pids


def wait_for_exit(test, pids, timeout=RUN_TIMEOUT):
    """Waits until none of `pids`, which need not be our children, runs any more."""
    for pid in pids:
        try:
            handle = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            ready, _, _ = select.select([handle], [], [], timeout)
            if not ready:
                test.fail(f"process {pid} still runs {timeout} s after its parent ended")
        finally:
            os.close(handle)
