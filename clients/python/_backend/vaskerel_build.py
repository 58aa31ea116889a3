"""The package's build backend (PEP 517 and PEP 660), in the standard library only, so that
`pip install clients/python` works offline with nothing but Python and pip: no setuptools, no
wheel package.

It builds a pure-Python wheel of the package folder named after the project, an sdist of the
files that build it again, and an editable wheel that puts this folder on sys.path. It reads
[project] from pyproject.toml and writes nothing into the source tree: every build goes into
the folder that the frontend names.
"""

import base64
import csv
import gzip
import hashlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile

# pip's hook runner imports this file from the source tree, which writes its bytecode there
# before a line of it runs; take that back, and let nothing imported from here write any.
sys.dont_write_bytecode = True


def _drop_own_bytecode():
    cached = getattr(__spec__, "cached", None)
    if not cached or not os.path.exists(cached):
        return
    try:
        os.remove(cached)
        os.rmdir(os.path.dirname(cached))  # only when nothing else is cached there
    except OSError:
        pass


_drop_own_bytecode()

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BACKEND_FOLDER = os.path.basename(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = "vaskerel_build"
TAG = "py3-none-any"
# What [project] may hold here; anything else is refused rather than left out of the metadata.
PROJECT_KEYS = {"name", "version", "description", "readme", "requires-python", "dependencies",
                "license", "classifiers", "keywords", "urls"}
README_TYPES = {".md": "text/markdown", ".rst": "text/x-rst", ".txt": "text/plain"}


class BuildError(Exception):
    pass


# --- pyproject.toml: the part of TOML that a [project] table needs ---------------------------

_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
_ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}


class _TomlReader:
    """Tables, dotted and quoted keys, one-line basic and literal strings, integers, booleans,
    arrays and inline tables. Everything else (multi-line strings, floats, dates, arrays of
    tables) is an error, never a guess."""

    def __init__(self, text, source):
        self.text = text
        self.source = source
        self.at = 0

    def fail(self, what):
        line = self.text.count("\n", 0, self.at) + 1
        raise BuildError(f"{self.source}, line {line}: {what}")

    def document(self):
        root = {}
        table = root
        defined = set()
        while True:
            self.skip(newlines=True)
            if self.at >= len(self.text):
                return root
            if self.text.startswith("[[", self.at):
                self.fail("arrays of tables are not supported")
            if self.text[self.at] == "[":
                self.at += 1
                self.skip()
                path = self.key()
                self.expect("]")
                if path in defined:
                    self.fail(f"table [{'.'.join(path)}] defined twice")
                defined.add(path)
                table = self.descend(root, path)
            else:
                path = self.key()
                self.expect("=")
                self.assign(table, path, self.value())
            self.end_of_line()

    def descend(self, table, path):
        for part in path:
            table = table.setdefault(part, {})
            if not isinstance(table, dict):
                self.fail(f"{part} is not a table")
        return table

    def assign(self, table, path, value):
        table = self.descend(table, path[:-1])
        if path[-1] in table:
            self.fail(f"{path[-1]} is set twice")
        table[path[-1]] = value

    def key(self):
        parts = []
        while True:
            self.skip()
            char = self.peek()
            if char == '"':
                parts.append(self.basic_string())
            elif char == "'":
                parts.append(self.literal_string())
            else:
                match = _BARE_KEY.match(self.text, self.at)
                if not match:
                    self.fail("a key was expected")
                parts.append(match.group())
                self.at = match.end()
            self.skip()
            if self.peek() != ".":
                return tuple(parts)
            self.at += 1

    def value(self):
        self.skip()
        char = self.peek()
        if self.text.startswith(('"""', "'''"), self.at):
            self.fail("multi-line strings are not supported")
        if char == '"':
            return self.basic_string()
        if char == "'":
            return self.literal_string()
        if char == "[":
            return self.array()
        if char == "{":
            return self.inline_table()
        match = re.compile(r"true|false|[+-]?(0|[1-9](_?[0-9])*)(?![0-9A-Za-z_.:+-])").match(
            self.text, self.at)
        if not match:
            self.fail("a string, integer, boolean, array or inline table was expected")
        self.at = match.end()
        word = match.group()
        return word == "true" if word in ("true", "false") else int(word.replace("_", ""))

    def basic_string(self):
        self.at += 1
        out = []
        while True:
            char = self.peek()
            if char in ("", "\n"):
                self.fail("a string is not closed on its line")
            self.at += 1
            if char == '"':
                return "".join(out)
            if char != "\\":
                out.append(char)
                continue
            escape = self.peek()
            self.at += 1
            if escape in _ESCAPES:
                out.append(_ESCAPES[escape])
            elif escape in ("u", "U"):
                digits = 4 if escape == "u" else 8
                code = self.text[self.at:self.at + digits]
                if not re.fullmatch(f"[0-9A-Fa-f]{{{digits}}}", code):
                    self.fail(f"\\{escape} needs {digits} hexadecimal digits")
                out.append(chr(int(code, 16)))
                self.at += digits
            else:
                self.fail(f"unknown escape \\{escape}")

    def literal_string(self):
        end = self.text.find("'", self.at + 1)
        if end < 0 or "\n" in self.text[self.at:end]:
            self.fail("a string is not closed on its line")
        value = self.text[self.at + 1:end]
        self.at = end + 1
        return value

    def array(self):
        self.at += 1
        items = []
        while True:
            self.skip(newlines=True)
            if self.peek() == "]":
                self.at += 1
                return items
            items.append(self.value())
            self.skip(newlines=True)
            if self.peek() == ",":
                self.at += 1
            elif self.peek() != "]":
                self.fail("',' or ']' was expected in an array")

    def inline_table(self):
        self.at += 1
        table = {}
        self.skip()
        if self.peek() == "}":
            self.at += 1
            return table
        while True:
            path = self.key()
            self.expect("=")
            self.assign(table, path, self.value())
            self.skip()
            if self.peek() == "}":
                self.at += 1
                return table
            self.expect(",")

    def expect(self, char):
        self.skip()
        if self.peek() != char:
            self.fail(f"'{char}' was expected")
        self.at += 1

    def end_of_line(self):
        self.skip()
        if self.peek() not in ("", "\n"):
            self.fail("the line goes on after its value")

    def skip(self, newlines=False):
        """Spaces, tabs and a comment; with `newlines`, line ends and blank lines too."""
        while self.at < len(self.text):
            char = self.text[self.at]
            if char in " \t" or (newlines and char == "\n"):
                self.at += 1
            elif char == "#":
                end = self.text.find("\n", self.at)
                self.at = len(self.text) if end < 0 else end
            else:
                return

    def peek(self):
        return self.text[self.at] if self.at < len(self.text) else ""


def read_toml(text, source="pyproject.toml"):
    return _TomlReader(text.replace("\r\n", "\n"), source).document()


# --- the project ------------------------------------------------------------------------------

class Project:
    """[project] of pyproject.toml in `root`, and the files that the builds take."""

    def __init__(self, root=ROOT):
        self.root = root
        with open(os.path.join(root, "pyproject.toml"), encoding="utf-8") as source:
            table = read_toml(source.read()).get("project")
        if not isinstance(table, dict):
            raise BuildError("pyproject.toml has no [project] table")
        unknown = sorted(set(table) - PROJECT_KEYS)
        if unknown:
            raise BuildError(f"pyproject.toml: this backend does not write [project] {unknown}")
        for key in ("name", "version"):
            if not isinstance(table.get(key), str) or not table[key]:
                raise BuildError(f"pyproject.toml: [project] needs a {key}")
        self.table = table
        self.name = table["name"]
        self.version = table["version"]
        # Wheel and sdist file names, and the import package: lower case, runs of -_. as _.
        self.file_name = re.sub(r"[-_.]+", "_", self.name).lower()
        self.package = self.file_name
        self.dist_info = f"{self.file_name}-{self.version}.dist-info"
        if not os.path.isfile(os.path.join(root, self.package, "__init__.py")):
            raise BuildError(f"no package folder {self.package}/ with an __init__.py")

    def metadata(self):
        """METADATA (PKG-INFO in the sdist), version 2.1."""
        table = self.table
        lines = [("Metadata-Version", "2.1"), ("Name", self.name), ("Version", self.version)]
        if "description" in table:
            lines.append(("Summary", table["description"]))
        license = table.get("license")
        if isinstance(license, dict) and isinstance(license.get("text"), str):
            lines.append(("License", license["text"]))
        elif license is not None:
            raise BuildError('pyproject.toml: license must be {text = "..."}')
        if table.get("keywords"):
            lines.append(("Keywords", ",".join(table["keywords"])))
        lines += [("Classifier", value) for value in table.get("classifiers", [])]
        lines += [("Project-URL", f"{label}, {url}")
                  for label, url in table.get("urls", {}).items()]
        if "requires-python" in table:
            lines.append(("Requires-Python", table["requires-python"]))
        lines += [("Requires-Dist", value) for value in table.get("dependencies", [])]
        body = ""
        readme = table.get("readme")
        if readme is not None:
            if not isinstance(readme, str):
                raise BuildError("pyproject.toml: readme must be a file name")
            kind = README_TYPES.get(os.path.splitext(readme)[1].lower())
            if kind is None:
                raise BuildError(f"pyproject.toml: no content type known for readme {readme}")
            lines.append(("Description-Content-Type", kind))
            with open(os.path.join(self.root, readme), encoding="utf-8") as text:
                body = text.read()
        for field, value in lines:
            if not isinstance(value, str) or "\n" in value:
                raise BuildError(f"pyproject.toml: the value for {field} must be one line")
        head = "".join(f"{field}: {value}\n" for field, value in lines)
        return (head + "\n" + body).encode("utf-8")

    def wheel_file(self):
        return "\n".join(["Wheel-Version: 1.0", f"Generator: {GENERATOR}",
                          "Root-Is-Purelib: true", f"Tag: {TAG}", ""]).encode("utf-8")

    def package_files(self):
        """The package's files, relative to the root, in a fixed order."""
        return self._files(self.package)

    def sdist_files(self):
        """What builds the wheel again: pyproject.toml, the readme, this backend, the package."""
        files = ["pyproject.toml"]
        if isinstance(self.table.get("readme"), str):
            files.append(self.table["readme"])
        files += self._files(BACKEND_FOLDER) + self.package_files()
        return sorted(set(files))

    def _files(self, folder):
        found = []
        for top, folders, names in os.walk(os.path.join(self.root, folder)):
            folders[:] = sorted(f for f in folders if f != "__pycache__")
            for name in sorted(names):
                if not name.endswith((".pyc", ".pyo")):
                    path = os.path.join(top, name)
                    found.append(os.path.relpath(path, self.root).replace(os.sep, "/"))
        return found

    def read(self, relative):
        with open(os.path.join(self.root, relative), "rb") as source:
            return source.read()


# --- archives ---------------------------------------------------------------------------------

def _build_time():
    """SOURCE_DATE_EPOCH when set, so that a build can be repeated byte for byte; else the
    earliest time a zip file can hold."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    return max(int(epoch), 315532800) if epoch else 315532800


def _record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def _write_wheel(project, directory, entries):
    """A wheel of `entries` ((archive path, bytes), in order) and the dist-info, with its
    RECORD last; returns the file's base name."""
    dist_info = project.dist_info
    entries = list(entries) + [(f"{dist_info}/METADATA", project.metadata()),
                               (f"{dist_info}/WHEEL", project.wheel_file())]
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for path, data in entries:
        writer.writerow([path, _record_hash(data), str(len(data))])
    writer.writerow([f"{dist_info}/RECORD", "", ""])
    entries.append((f"{dist_info}/RECORD", record.getvalue().encode("utf-8")))

    name = f"{project.file_name}-{project.version}-{TAG}.whl"
    stamp = time.gmtime(_build_time())[:6]
    partial = os.path.join(directory, name + ".part")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            info = zipfile.ZipInfo(path, stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    os.replace(partial, os.path.join(directory, name))
    return name


def _write_metadata(project, directory):
    folder = os.path.join(directory, project.dist_info)
    os.makedirs(folder, exist_ok=True)
    for name, data in (("METADATA", project.metadata()), ("WHEEL", project.wheel_file())):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    return project.dist_info


# --- the hooks --------------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_metadata(Project(), metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _write_metadata(Project(), metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = Project()
    return _write_wheel(project, wheel_directory,
                        ((path, project.read(path)) for path in project.package_files()))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel that installs a .pth file naming this folder: the package is imported from
    the source tree, edits and all."""
    project = Project()
    pth = (os.path.abspath(project.root) + "\n").encode("utf-8")
    return _write_wheel(project, wheel_directory, [(f"__editable__.{project.file_name}.pth", pth)])


def build_sdist(sdist_directory, config_settings=None):
    project = Project()
    top = f"{project.file_name}-{project.version}"
    name = top + ".tar.gz"
    stamp = _build_time()
    members = [("PKG-INFO", project.metadata())]
    members += [(path, project.read(path)) for path in project.sdist_files()]
    partial = os.path.join(sdist_directory, name + ".part")
    with open(partial, "wb") as raw, \
            gzip.GzipFile(fileobj=raw, mode="wb", mtime=stamp) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.PAX_FORMAT) as archive:
        folders = set()
        for path, data in members:
            parts = path.split("/")[:-1]
            for depth in range(len(parts) + 1):
                folder = "/".join([top] + parts[:depth])
                if folder not in folders:
                    folders.add(folder)
                    archive.addfile(_tar_entry(folder, tarfile.DIRTYPE, 0o755, stamp))
            entry = _tar_entry(f"{top}/{path}", tarfile.REGTYPE, 0o644, stamp)
            entry.size = len(data)
            archive.addfile(entry, io.BytesIO(data))
    os.replace(partial, os.path.join(sdist_directory, name))
    return name


def _tar_entry(path, kind, mode, stamp):
    entry = tarfile.TarInfo(path)
    entry.type = kind
    entry.mode = mode
    entry.mtime = stamp
    entry.uid = entry.gid = 0
    entry.uname = entry.gname = ""
    return entry
