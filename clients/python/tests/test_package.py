#!/usr/bin/env python3
"""The package as pip builds and installs it, offline, through the build backend in _backend/:
what the wheel and the sdist hold, that an install writes nothing into the source tree, and a
capture of a real tone through the installed copy."""

import base64
import csv
import email.parser
import hashlib
import io
import json
import math
import os
import subprocess
import sys
import tarfile
import unittest
import zipfile

from vaskerel_test_support import (HELPER, PIPEWIRE_RUNTIME_DIR, RUN_TIMEOUT, amplitude,
                                   pipewire_env, private_folder, start_tone_app,
                                   wait_until_playing)

CLIENT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(CLIENT, "_backend"))
import vaskerel_build as backend  # noqa: E402

try:
    import tomllib
except ImportError:  # before Python 3.11
    tomllib = None

PACKAGE_FILES = ["vaskerel_audio/__init__.py"]


def tree(folder):
    """Every file and folder below `folder`, ignored ones too."""
    found = set()
    for top, folders, names in os.walk(folder):
        found.update(os.path.relpath(os.path.join(top, n), folder) for n in folders + names)
    return found


def build_environment():
    """What pip runs with: bytecode writes on (as a user's pip has them, so that a backend that
    leaves its bytecode behind is caught), no user configuration, no cache."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") and k != "PYTHONDONTWRITEBYTECODE"}
    return dict(env, PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1")


def pip_install(test, source, target, *options):
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--target",
                           target, *options, source], env=build_environment(),
                          capture_output=True, text=True, timeout=RUN_TIMEOUT)
    test.assertEqual(done.returncode, 0, done.stdout + done.stderr)


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(
        b"=").decode()


class BackendTest(unittest.TestCase):
    """The hooks as a frontend calls them, and what they write."""

    def setUp(self):
        with open(os.path.join(CLIENT, "pyproject.toml"), "rb") as source:
            self.pyproject = source.read().decode()
        self.project = backend.read_toml(self.pyproject)["project"]
        self.out = private_folder(self)

    def check_metadata(self, text):
        fields = email.parser.Parser().parsestr(text)
        self.assertEqual(fields["Metadata-Version"], "2.1")
        self.assertEqual((fields["Name"], fields["Version"]),
                         (self.project["name"], self.project["version"]))
        self.assertEqual(fields["License"], "MIT")
        self.assertIn("License :: OSI Approved :: MIT License", fields.get_all("Classifier"))
        self.assertEqual(fields["Requires-Python"], self.project["requires-python"])
        self.assertIsNone(fields["Requires-Dist"])
        self.assertEqual(fields["Description-Content-Type"], "text/markdown")
        with open(os.path.join(CLIENT, "README.md"), encoding="utf-8") as readme:
            self.assertEqual(fields.get_payload(), readme.read())

    def read_wheel(self, path):
        """The wheel's files by name, after checking RECORD against every one of them."""
        with zipfile.ZipFile(path) as wheel:
            files = {name: wheel.read(name) for name in wheel.namelist()}
        dist_info = "vaskerel_audio-0.1.0.dist-info"
        rows = list(csv.reader(io.StringIO(files[f"{dist_info}/RECORD"].decode())))
        self.assertEqual(sorted(row[0] for row in rows), sorted(files))
        for name, digest, size in rows:
            with self.subTest(record=name):
                if name == f"{dist_info}/RECORD":
                    self.assertEqual((digest, size), ("", ""))
                else:
                    self.assertEqual((digest, size), (record_hash(files[name]),
                                                      str(len(files[name]))))
        wheel_file = email.parser.Parser().parsestr(files[f"{dist_info}/WHEEL"].decode())
        self.assertEqual((wheel_file["Wheel-Version"], wheel_file["Root-Is-Purelib"],
                          wheel_file["Tag"]), ("1.0", "true", "py3-none-any"))
        self.check_metadata(files[f"{dist_info}/METADATA"].decode())
        return {name: data for name, data in files.items() if not name.startswith(dist_info)}

    def test_the_hooks_need_nothing_and_build_a_wheel_of_the_package(self):
        for hook in (backend.get_requires_for_build_wheel, backend.get_requires_for_build_sdist,
                     backend.get_requires_for_build_editable):
            self.assertEqual(hook(), [])
        before = tree(CLIENT)
        name = backend.build_wheel(self.out)
        self.assertEqual(name, "vaskerel_audio-0.1.0-py3-none-any.whl")
        files = self.read_wheel(os.path.join(self.out, name))
        self.assertEqual(sorted(files), PACKAGE_FILES)
        for path in PACKAGE_FILES:
            with open(os.path.join(CLIENT, path), "rb") as source:
                self.assertEqual(files[path], source.read())

        metadata = backend.prepare_metadata_for_build_wheel(self.out)
        self.assertEqual(metadata, "vaskerel_audio-0.1.0.dist-info")
        with open(os.path.join(self.out, metadata, "METADATA"), encoding="utf-8") as text:
            self.check_metadata(text.read())
        self.assertEqual(tree(CLIENT), before)

    def test_the_sdist_builds_the_same_wheel_again(self):
        name = backend.build_sdist(self.out)
        self.assertEqual(name, "vaskerel_audio-0.1.0.tar.gz")
        with tarfile.open(os.path.join(self.out, name)) as sdist:
            files = sorted(m.name for m in sdist.getmembers() if m.isfile())
            self.assertEqual(files, sorted(f"vaskerel_audio-0.1.0/{path}" for path in [
                "PKG-INFO", "README.md", "pyproject.toml", "_backend/vaskerel_build.py",
                *PACKAGE_FILES]))
            self.check_metadata(sdist.extractfile("vaskerel_audio-0.1.0/PKG-INFO").read().decode())
            sdist.extractall(self.out, **({"filter": "data"} if hasattr(tarfile, "data_filter")
                                          else {}))
        # The unpacked sdist's own backend, as a frontend runs it: in a process of its own, in
        # that folder. The timestamps are fixed, so the wheel comes out byte for byte the same.
        unpacked = os.path.join(self.out, "vaskerel_audio-0.1.0")
        again = os.path.join(self.out, "again")
        os.mkdir(again)
        done = subprocess.run(
            [sys.executable, "-c", "import sys; sys.path.insert(0, '_backend'); "
             "import vaskerel_build; print(vaskerel_build.build_wheel(sys.argv[1]))", again],
            cwd=unpacked, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        wheel = done.stdout.strip()
        with open(os.path.join(again, wheel), "rb") as rebuilt:
            with open(os.path.join(self.out, backend.build_wheel(self.out)), "rb") as built:
                self.assertEqual(rebuilt.read(), built.read())

    def test_the_editable_wheel_imports_the_source_tree(self):
        name = backend.build_editable(self.out)
        files = self.read_wheel(os.path.join(self.out, name))
        self.assertEqual(files, {"__editable__.vaskerel_audio.pth": (CLIENT + "\n").encode()})
        site = os.path.join(self.out, "site")
        with zipfile.ZipFile(os.path.join(self.out, name)) as wheel:
            wheel.extractall(site)
        done = subprocess.run(
            [sys.executable, "-c", "import site, sys; site.addsitedir(sys.argv[1]); "
             "import vaskerel_audio; print(vaskerel_audio.__file__)", site],
            cwd=self.out, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(done.stdout.strip(), os.path.join(CLIENT, "vaskerel_audio",
                                                           "__init__.py"), done.stderr)

    @unittest.skipUnless(tomllib, "needs tomllib")
    def test_pyproject_reads_as_toml_reads_it(self):
        # TOML, and what both readers give; UNSUPPORTED: TOML that this backend refuses;
        # INVALID: not TOML at all
        unsupported, invalid = "unsupported", "invalid"
        cases = [
            (self.pyproject, tomllib.loads(self.pyproject)),
            ('[a]\nb = "x\\"y\\u00e9\\\\" # c\n[a.d]\ne = \'C:\\\\p\'\n',
             {"a": {"b": 'x"y\u00e9\\', "d": {"e": "C:\\\\p"}}}),
            ('k = [\n  "a", # one\n  "b",\n]\nt = {x = 1, "y z" = true}\nd.e = -2_0\n',
             {"k": ["a", "b"], "t": {"x": 1, "y z": True}, "d": {"e": -20}}),
            ("[p]\r\na = []\r\nb = {}\r\n", {"p": {"a": [], "b": {}}}),
            ('a = """x"""\n', unsupported),
            ("a = 1.5\n", unsupported),
            ("a = 1979-05-27\n", unsupported),
            ("[[a]]\n", unsupported),
            ('a = "x\n', invalid),
            ("a = 1\na = 2\n", invalid),
            ("[a]\n[a]\n", invalid),
            ('a = "x" b = 1\n', invalid),
            ("a = [1 2]\n", invalid),
            ('a = "\\q"\n', invalid),
            ("a = 01\n", invalid),
        ]
        for text, expected in cases:
            with self.subTest(text=text[:40]):
                if expected == invalid:
                    self.assertRaises(tomllib.TOMLDecodeError, tomllib.loads, text)
                elif expected == unsupported:
                    tomllib.loads(text)  # TOML all the same
                else:
                    self.assertEqual(tomllib.loads(text), expected)
                if isinstance(expected, dict):
                    self.assertEqual(backend.read_toml(text), expected)
                else:
                    self.assertRaises(backend.BuildError, backend.read_toml, text)

    def test_a_project_it_cannot_describe_is_refused(self):
        base = '[project]\nname = "vaskerel-audio"\nversion = "0.1.0"\n'
        # the project table's extra lines, what the error says
        cases = [
            ('dynamic = ["version"]\n', "does not write [project] ['dynamic']"),
            ('license = "MIT"\n', 'license must be {text = "..."}'),
            ('readme = "README.xyz"\n', "no content type known for readme"),
            ('description = "two\\nlines"\n', "the value for Summary must be one line"),
        ]
        package = os.path.join(self.out, "vaskerel_audio")
        os.mkdir(package)
        open(os.path.join(package, "__init__.py"), "w").close()
        for extra, message in cases:
            with self.subTest(extra):
                with open(os.path.join(self.out, "pyproject.toml"), "w") as pyproject:
                    pyproject.write(base + extra)
                with self.assertRaises(backend.BuildError) as caught:
                    backend.Project(self.out).metadata()
                self.assertIn(message, str(caught.exception))


class InstallTest(unittest.TestCase):
    """pip, offline, from the source folder: nothing is fetched and nothing is left there."""

    @unittest.skipUnless(PIPEWIRE_RUNTIME_DIR, "needs VASKEREL_PIPEWIRE_RUNTIME_DIR")
    def test_an_installed_copy_captures_a_tone(self):
        folder = private_folder(self)
        target = os.path.join(folder, "site")
        before = tree(CLIENT)
        pip_install(self, CLIENT, target)
        self.assertEqual(tree(CLIENT), before, "the install wrote into the source tree")

        env = pipewire_env(PIPEWIRE_RUNTIME_DIR)
        app = start_tone_app(self, folder, "package-test-tone", 1000, 0.5, env)
        wait_until_playing(self, app, env)
        # Imported from the install alone: the source tree is not on the path.
        program = """
import json, sys
import vaskerel_audio
events, samples = [], []
with vaskerel_audio.capture(["package-test-tone"], helper=sys.argv[1]) as session:
    session.terminate(after=60)
    for item in session:
        if isinstance(item, vaskerel_audio.Audio):
            samples.extend(item.samples())
            if len(samples) >= 8000:
                session.terminate()
        else:
            events.append(item.fields)
print(json.dumps({"module": vaskerel_audio.__file__, "events": events,
                  "samples": samples[-4000:]}))
"""
        done = subprocess.run([sys.executable, "-c", program, HELPER], cwd=folder,
                              env=dict(env, PYTHONPATH=target), capture_output=True, text=True,
                              timeout=RUN_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertEqual(result["module"],
                         os.path.join(target, "vaskerel_audio", "__init__.py"))
        events = result["events"]
        self.assertEqual([e["event"] for e in events], ["ready", "started", "stopped"])
        self.assertEqual(events[1]["processes"], [app.pid])
        self.assertEqual(len(result["samples"]), 4000)
        level = amplitude(result["samples"], 1000)
        self.assertLess(abs(20 * math.log10(level / 0.5)), 1.0, f"level {level}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
