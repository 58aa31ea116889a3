"""What the measuring scripts in bench/ share: a Release build of the program, a private
headless PipeWire or PulseAudio instance, fake applications playing a tone, a parent's
listener, and the CPU and memory figures of two capture programs side by side."""

import array
import collections
import contextlib
import json
import math
import os
import shutil
import signal
import socket
import statistics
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


@contextlib.contextmanager
def pulseaudio(folder):
    """The environment of a client of a private headless PulseAudio in `folder` (stopped on
    leaving). No PipeWire is reachable in it, so our program settles on PulseAudio, and
    libpulse keeps its cookie and configuration in a home of its own, not the user's."""
    headless = os.path.join(ROOT, "scripts", "pulseaudio-headless")
    server = os.path.join(folder, "pa")
    empty = os.path.join(folder, "runtime")
    home = os.path.join(folder, "home")
    for path in (empty, home):
        os.makedirs(path, mode=0o700, exist_ok=True)
    env = dict(os.environ)
    for name in ("PIPEWIRE_REMOTE", "PULSE_COOKIE", "PULSE_SINK", "PULSE_SOURCE",
                 "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    env.update(XDG_RUNTIME_DIR=empty, PIPEWIRE_RUNTIME_DIR=empty, HOME=home,
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_STATE_HOME=os.path.join(home, ".local", "state"),
               PULSE_SERVER=f"unix:{server}/pulse/native",
               PULSE_CLIENTCONFIG=os.path.join(server, "config", "pulse", "client.conf"))
    try:
        subprocess.run([headless, "start", server], check=True, stdout=subprocess.DEVNULL)
        yield env
    finally:
        subprocess.run([headless, "stop", server], stdout=subprocess.DEVNULL)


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


def fake_application(folder, name, tool="pw-cat"):
    """A copy of `tool` under `name`: a meeting application as the program sees one."""
    path = os.path.join(folder, name)
    shutil.copy(shutil.which(tool), path)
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


def sink_input(env, pid):
    """The index of the playing PulseAudio sink input of the client with `pid`, or None. A
    string, as pactl and parec take it (and so that index 0 is true for poll)."""
    listing = subprocess.run(["pactl", "-f", "json", "list", "sink-inputs"], env=env,
                             capture_output=True, text=True).stdout
    try:
        inputs = json.loads(listing)
    except ValueError:
        return None
    for entry in inputs:
        props = entry.get("properties", {})
        if props.get("application.process.id") == str(pid) and not entry.get("corked"):
            return str(entry["index"])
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
        self.kind_bytes = collections.Counter()  # audio bytes by frame type ("A", "M")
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
                        self.kind_bytes[chr(kind)] += length

    def event(self, name, where=lambda event: True):
        """The first event called `name` for which `where` holds, with its arrival time."""
        with self.lock:
            return next(((t, e) for t, e in self.events
                         if e.get("event") == name and where(e)), None)

    def named(self, name):
        """Every event called `name`, in order."""
        with self.lock:
            return [e for _, e in self.events if e.get("event") == name]

    def audio(self, kind=None):
        """Audio bytes so far: of every frame type, or of `kind` ("A", "M") alone."""
        with self.lock:
            return self.audio_bytes if kind is None else self.kind_bytes[kind]

    def close(self):
        self.thread.join(timeout=5)
        self.server.close()


# Two capture programs side by side: what each costs per second of audio it delivers.

# private: resident memory of the process's own (not shared with another process) at the
# end of the measurement, in KiB; None where it was not read.
Row = collections.namedtuple("Row", "name audio cpu steady rss private", defaults=(None,))


def private_kib(pid):
    """Resident memory that no other process maps (Private_Clean + Private_Dirty), in KiB:
    unlike the RSS, it leaves out the pages of an audio server's pool that a client maps."""
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def thread_times(pid):
    """{thread id: (name, seconds on a CPU, times scheduled)} from the scheduler's counters."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as schedstat:
                fields = schedstat.read().split()
                times[int(tid)] = (name, int(fields[0]) / 1e9, int(fields[2]))
        except OSError:
            pass  # the thread ended
    return times


def process_cpu(pid):
    """Seconds on a CPU of all of the process's threads so far."""
    return sum(seconds for _, seconds, _ in thread_times(pid).values())


def cpu_by_second(processes, seconds):
    """{key: [CPU seconds in each second]} for `processes` ({key: Popen}), over `seconds`."""
    steady = {key: [] for key in processes}
    for _ in range(max(1, round(seconds))):
        before = {key: process_cpu(p.pid) for key, p in processes.items()}
        time.sleep(1)
        for key, p in processes.items():
            steady[key].append(process_cpu(p.pid) - before[key])
    return steady


def steady_cost(per_second, pace):
    """CPU seconds per second of audio in a typical second of the measurement: the median
    second, so that a few seconds of kernel-time bursts do not decide the comparison."""
    if pace <= 0:
        return math.inf
    return statistics.median(per_second) / pace


def print_threads(program, before, after, seconds):
    print(f"{program}, by thread: CPU ms and times scheduled per second of the measurement")
    for tid in sorted(after):
        name, total, runs = after[tid]
        _, start, start_runs = before.get(tid, (name, 0.0, 0))
        print(f"  {tid:>8} {name:<18}{1000 * (total - start) / seconds:>8.3f}"
              f"{(runs - start_runs) / seconds:>8.1f}  (before: {1000 * start:.1f} ms)")


def end_measured(process, timeout=10):
    """SIGTERM, then the child's CPU seconds from wait4 (SIGKILL after `timeout` seconds)."""
    process.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            break
        if time.monotonic() >= deadline:
            process.kill()
            pid, status, usage = os.wait4(process.pid, 0)
            break
        time.sleep(0.02)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def stop_ours(ours, listener, timeout=10):
    """SIGTERM to our program (started with stderr piped); its CPU seconds, once it stopped
    cleanly and the listener has read the rest of its frames."""
    cpu = end_measured(ours, timeout)
    listener.close()
    stderr = ours.stderr.read()
    if ours.returncode != 0 or listener.event("stopped") is None:
        fail(f"our program did not stop cleanly (status {ours.returncode}):\n{stderr}")
    return cpu


def print_table(rounds, width=16):
    """Prints each round's rows: audio delivered, CPU time per second of it over the whole run
    and in the typical second, and peak RSS. Fails when a program delivered no audio."""
    print(f"{'round':<7}{'program':<{width}}{'audio s':>9}{'CPU s':>8}{'ms/s audio':>12}"
          f"{'typical ms/s':>14}{'peak RSS MiB':>14}")
    for number, rows in enumerate(rounds, 1):
        for row in rows:
            if row.audio <= 0:
                fail(f"{row.name} delivered no audio")
            print(f"{number:<7}{row.name:<{width}}{row.audio:>9.2f}{row.cpu:>8.3f}"
                  f"{1000 * row.cpu / row.audio:>12.3f}{1000 * row.steady:>14.3f}"
                  f"{row.rss / 1024:>14.2f}")
    print("ms/s audio: the whole run's CPU time (start-up and shutdown included) per second of")
    print("audio delivered; typical ms/s: the median second of the measurement.")


def print_rounds(rounds):
    """Prints each round's rows (ours first, then theirs) and the typical CPU ratio of each
    round and their median; returns (median ratio, our largest peak RSS in KiB)."""
    print_table(rounds)
    ratios = [rows[0].steady / rows[1].steady for rows in rounds]
    ratio = statistics.median(ratios)
    rss = max(rows[0].rss for rows in rounds)
    ours, theirs = rounds[0][0].name, rounds[0][1].name
    print(f"typical CPU ratio ({ours} / {theirs}) by round: " +
          ", ".join(f"{r:.3f}" for r in ratios) + f"; median {ratio:.3f}")
    print(f"{ours} peak RSS: {rss / 1024:.2f} MiB (largest of the rounds)")
    return ratio, rss


# Instructions under callgrind: a count that a busy or counter-less machine cannot blur.

CALLGRIND_TIMEOUT = 120  # start-up and shutdown are tens of times slower under callgrind
CALLGRIND_SETTLE = 2  # seconds after both deliver audio before the window opens
# Audio delivered in a window may differ from its length by this share of it, or by this many
# seconds: each dump stops a program for a moment, and it loses a cycle or two there.
MAX_PACE_ERROR = 0.05
MIN_PACE_ALLOWANCE = 0.5

InstructionRow = collections.namedtuple(
    "InstructionRow", "name startup steady shutdown window audio total_audio")


def callgrind_ir(path):
    """The instructions (Ir) of one callgrind dump."""
    with open(path) as dump:
        for line in dump:
            if line.startswith("summary:"):
                return int(line.split()[1])
    fail(f"no summary in {path}")


def callgrind_dump(pid):
    """Writes the process's counts since its previous dump to a new file and zeroes them."""
    done = subprocess.run(["callgrind_control", "--dump", str(pid)], capture_output=True,
                          text=True, timeout=30)
    if done.returncode != 0 or "OK" not in done.stdout:
        fail(f"callgrind_control --dump {pid} failed:\n{done.stdout}{done.stderr}")


class Callgrind:
    """One round of programs under callgrind, each known by a key: wrap() makes the command
    that runs one, window() dumps their counts around the measured window, rows() reads the
    dumps. The dump once all deliver audio (and have settled) closes the start-up, the one
    `seconds` later the window, and the final dump at exit holds the shutdown."""

    def __init__(self, folder, keys):
        self.out = {key: os.path.join(folder, f"callgrind.{key}") for key in keys}
        for path in self.out.values():
            for part in ("", ".1", ".2"):
                if os.path.exists(path + part):
                    os.unlink(path + part)  # the previous round's

    def wrap(self, key, command):
        # Names in full: a kept window's dump is read without the dumps before it.
        return ["valgrind", "--tool=callgrind", "--compress-strings=no",
                f"--callgrind-out-file={self.out[key]}", f"--log-file={self.out[key]}.log",
                *command]

    @staticmethod
    def window(processes, audio, seconds):
        """Dumps each of `processes` ({key: Popen}) CALLGRIND_SETTLE s from now and again
        `seconds` later; returns {key: (window seconds, audio bytes delivered in it)}, with
        `audio` ({key: function}) giving each one's bytes so far."""
        time.sleep(CALLGRIND_SETTLE)

        def mark(key):
            # The dump takes a moment (vgdb): the window is timed from its middle.
            before = time.monotonic()
            callgrind_dump(processes[key].pid)
            return (before + time.monotonic()) / 2, audio[key]()

        start = {key: mark(key) for key in processes}
        time.sleep(seconds)
        stop = {key: mark(key) for key in processes}
        return {key: (stop[key][0] - start[key][0], stop[key][1] - start[key][1])
                for key in processes}

    def rows(self, labels, windows, totals, bytes_per_second, keep=None, number=1):
        """One InstructionRow per key of `labels` ({key: name}), in its order, once the
        programs have ended: `windows` from window(), `totals` ({key: seconds of audio of
        the whole run}). With `keep`, each window's dump is copied there as
        NUMBER-NAME.callgrind, for callgrind_annotate."""
        rows = []
        for key, label in labels.items():
            window, delivered = windows[key]
            parts = [callgrind_ir(self.out[key] + part) for part in (".1", ".2", "")]
            if keep:
                shutil.copy(self.out[key] + ".2", os.path.join(keep, f"{number}-{label}.callgrind"))
            rows.append(InstructionRow(label, parts[0], parts[1], parts[2], window,
                                       delivered / bytes_per_second, totals[key]))
        return rows


def report_instructions(rounds):
    """Prints each round's counts (ours first, then theirs) and the median of the rounds'
    ratios. Fails, printing no ratio, when a program did not keep up with real time under
    callgrind."""
    print(f"{'round':<7}{'program':<16}{'start-up Ir':>14}{'window s':>10}{'audio s':>9}"
          f"{'window Ir':>15}{'Ir/s audio':>14}{'whole-run Ir':>15}{'audio s':>9}")
    ratios = []
    late = []
    for number, rows in enumerate(rounds, 1):
        for row in rows:
            per_second = row.steady / row.audio if row.audio > 0 else math.inf
            print(f"{number:<7}{row.name:<16}{row.startup:>14,}{row.window:>10.2f}"
                  f"{row.audio:>9.2f}{row.steady:>15,}{per_second:>14,.0f}"
                  f"{row.startup + row.steady + row.shutdown:>15,}{row.total_audio:>9.2f}")
            if abs(row.audio - row.window) > max(MAX_PACE_ERROR * row.window,
                                                 MIN_PACE_ALLOWANCE):
                late.append(f"round {number}: {row.name} delivered {row.audio:.2f} s of audio "
                            f"in a {row.window:.2f} s window")
        ratios.append((rows[0].steady / rows[0].audio) / (rows[1].steady / rows[1].audio)
                      if rows[0].audio > 0 and rows[1].audio > 0 else math.inf)
    print("Ir: user-space instructions counted by callgrind. start-up: from exec to the window "
          f"({CALLGRIND_SETTLE:g} s")
    print("after both delivered audio); window Ir: the measured window alone; whole-run Ir: "
          "start-up,")
    print("window and shutdown. Audio s: delivered in the window, then in the whole run.")
    if late:
        for line in late:
            print(f"did not keep up with real time under callgrind: {line}")
        fail("no ratio: a program fell behind under callgrind")
    ours, theirs = rounds[0][0].name, rounds[0][1].name
    print(f"instructions per second of audio ratio ({ours} / {theirs}) by round: " +
          ", ".join(f"{r:.3f}" for r in ratios) + f"; median {statistics.median(ratios):.3f}")
