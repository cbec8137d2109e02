"""The camera module's install and uninstall switches, run as the real program
over a temporary home: the stand-in keeps its program-files folder and
registry there. Failures are made by putting something in the way, as on a
machine where a folder, key or value cannot be written (these tests run as
root, so permissions would not stop anything)."""
import hashlib
import os
import shutil
import subprocess

import pytest

from conftest import build_dir

CLASS_KEY = ["Software", "Classes", "CLSID", "{6F3A2C51-8B1D-4E7A-9C42-2B5D0E6A9F13}"]


def value_file(name):
    return "value-" + name.encode().hex()


@pytest.fixture
def machine(tmp_path):
    built = os.path.join(build_dir(), "app")
    program = os.path.join(built, "velkrin")
    module = os.path.join(built, "velkrin_vcam.dll")
    if not (os.path.exists(program) and os.path.exists(module)):
        pytest.skip("velkrin and velkrin_vcam.dll are not built")
    folder = tmp_path / "program"
    folder.mkdir()
    # The program is never written to; a link spares copying the sanitizer
    # build's few hundred megabytes for every case.
    try:
        os.link(program, folder / "velkrin")
    except OSError:
        shutil.copy2(program, folder / "velkrin")
    shutil.copy2(module, folder / "velkrin_vcam.dll")
    return Machine(tmp_path, folder)


class Machine:
    def __init__(self, root, folder):
        self.home = root / "home"
        self.home.mkdir()
        self.folder = folder
        data = self.home / ".local" / "share" / "velkrin-standin"
        self.program_files = data / "Program Files"
        self.installed = self.program_files / "Velkrin" / "Camera" / "velkrin_vcam.dll"
        self.class_key = data / "registry" / "HKLM" / os.path.join(*CLASS_KEY)
        self.server_key = self.class_key / "InprocServer32"

    def run(self, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = str(self.home)
        proc = subprocess.run([str(self.folder / "velkrin"), *args], env=env, capture_output=True, timeout=120)
        return proc.returncode

    def registered(self, name):
        p = self.server_key / value_file(name)
        return p.read_text() if p.is_file() else None

    def shipped_digest(self):
        return hashlib.sha256((self.folder / "velkrin_vcam.dll").read_bytes()).hexdigest()


def test_install_twice_then_uninstall(machine):
    shipped = machine.shipped_digest()
    assert machine.run("--vcam-install") == 0
    assert hashlib.sha256(machine.installed.read_bytes()).hexdigest() == shipped
    assert machine.registered("") == str(machine.installed)
    assert machine.registered("ThreadingModel") == "Both"

    machine.installed.write_bytes(b"old copy")
    assert machine.run("--vcam-install") == 0
    assert hashlib.sha256(machine.installed.read_bytes()).hexdigest() == shipped

    assert machine.run("--vcam-uninstall") == 0
    assert not machine.class_key.exists()
    assert not (machine.program_files / "Velkrin").exists()
    assert machine.program_files.exists()
    assert machine.run("--vcam-uninstall") == 0


def plant_file(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")


@pytest.mark.parametrize(
    "what, plant, status, copied",
    [
        ("a file where the Velkrin folder goes", lambda m: plant_file(m.program_files / "Velkrin"), 2, False),
        ("no module beside the program", lambda m: (m.folder / "velkrin_vcam.dll").unlink(), 3, False),
        (
            "a module changed after the build",
            lambda m: (m.folder / "velkrin_vcam.dll").write_bytes((m.folder / "velkrin_vcam.dll").read_bytes() + b"\0"),
            3,
            False,
        ),
        ("a folder where the copy goes", lambda m: m.installed.mkdir(parents=True), 3, False),
        ("a file where the class key goes", lambda m: plant_file(m.class_key), 4, True),
        ("the default value cannot be written", lambda m: (m.server_key / value_file("")).mkdir(parents=True), 5, True),
        (
            "ThreadingModel cannot be written",
            lambda m: (m.server_key / value_file("ThreadingModel")).mkdir(parents=True),
            5,
            True,
        ),
    ],
)
def test_install_failures(machine, what, plant, status, copied):
    shipped = machine.shipped_digest()
    plant(machine)
    assert machine.run("--vcam-install") == status, what
    assert (machine.installed.is_file() and hashlib.sha256(machine.installed.read_bytes()).hexdigest() == shipped) == copied
    if not copied:
        assert machine.registered("") is None
    # The first failure decides the status even beside a later switch.
    assert machine.run("--vcam-uninstall", "--vcam-install") == status
    assert not machine.class_key.is_dir() or machine.registered("") is None
