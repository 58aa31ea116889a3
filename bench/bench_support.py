"""What the measuring scripts in bench/ share: a Release build of the program, a private
headless PipeWire instance, fake applications playing a tone, and a parent's listener."""

import array
import contextlib
import json
import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fail(message):
    print(f"{os.path.basename(sys.argv[0])}: {message}", file=sys.stderr)
    sys.exit(2)


def poll(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= deadline:
            fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def setup(tools):
    subprocess.run([os.path.join(ROOT, "scripts", "setup")], check=True)
    for tool in tools:
        if shutil.which(tool) is None:
            fail(f"{tool} not found; scripts/setup installs it")


def build_release():
    build = os.path.join(ROOT, "build-release")
    # The same configuration as scripts/bench, so that the two share the tree.
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DVASKEREL_TESTS=OFF", "-DVASKEREL_BENCHMARKS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "vaskerel-audio"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "vaskerel-audio")


@contextlib.contextmanager
def pipewire(folder, use_running=False):
    """The environment of a client of a private headless instance in `folder` (stopped on
    leaving), or of the instance that the environment names."""
    env = dict(os.environ)
    if use_running:
        yield env
        return
    headless = os.path.join(ROOT, "scripts", "pipewire-headless")
    runtime = os.path.join(folder, "pw")
    subprocess.run([headless, "start", runtime], check=True, stdout=subprocess.DEVNULL)
    env.pop("PIPEWIRE_REMOTE", None)
    env.update(PIPEWIRE_RUNTIME_DIR=runtime, XDG_RUNTIME_DIR=runtime)
    try:
        yield env
    finally:
        subprocess.run([headless, "stop", runtime], stdout=subprocess.DEVNULL)


def write_tone(path, seconds, frequency=1000, rate=48000, amplitude=0.5):
    frames = int(seconds * rate)
    step = 2 * math.pi * frequency / rate
    one_second = array.array("h")
    for i in range(rate):  # a whole number of periods: the second repeats seamlessly
        value = round(amplitude * 32767 * math.sin(step * i))
        one_second.extend((value, value))
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        for start in range(0, frames, rate):
            chunk = one_second[: 2 * min(rate, frames - start)]
            out.writeframes(chunk.tobytes())


def fake_application(folder, name):
    """A copy of pw-cat under `name`: a meeting application as the program sees one."""
    path = os.path.join(folder, name)
    shutil.copy(shutil.which("pw-cat"), path)
    return path


def playback_node(env, pid):
    """The id of the running playback node of the client with `pid`, or None."""
    dump = subprocess.run(["pw-dump"], env=env, capture_output=True, text=True).stdout
    try:
        objects = json.loads(dump)
    except ValueError:
        return None
    clients = {o["id"] for o in objects if o.get("type") == "PipeWire:Interface:Client" and
               (o.get("info") or {}).get("props", {}).get("application.process.id") == pid}
    for o in objects:
        info = o.get("info") or {}
        props = info.get("props", {})
        if (o.get("type") == "PipeWire:Interface:Node" and props.get("client.id") in clients and
                props.get("media.class") == "Stream/Output/Audio" and
                info.get("state") == "running"):
            return o["id"]
    return None


def end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Listener:
    """The parent's end: accepts one connection, keeps the events with the monotonic time
    they arrived, counts the audio."""

    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        self.events = []  # (arrival, event)
        self.audio_bytes = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _read(self, stream, size):
        data = stream.read(size)
        return data if data is not None and len(data) == size else None

    def _run(self):
        connection, _ = self.server.accept()
        with connection, connection.makefile("rb") as stream:
            while True:
                header = self._read(stream, 5)
                if header is None:
                    return
                kind, length = header[0], struct.unpack(">I", header[1:])[0]
                payload = self._read(stream, length)
                if payload is None:
                    return
                arrived = time.monotonic()
                with self.lock:
                    if kind == ord("J"):
                        self.events.append((arrived, json.loads(payload)))
                    else:
                        self.audio_bytes += length

    def event(self, name, where=lambda event: True):
        """The first event called `name` for which `where` holds, with its arrival time."""
        with self.lock:
            return next(((t, e) for t, e in self.events
                         if e.get("event") == name and where(e)), None)

    def named(self, name):
        """Every event called `name`, in order."""
        with self.lock:
            return [e for _, e in self.events if e.get("event") == name]

    def audio(self):
        with self.lock:
            return self.audio_bytes

    def close(self):
        self.thread.join(timeout=5)
        self.server.close()
