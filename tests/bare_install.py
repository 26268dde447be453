"""A venv that holds only what a user's install brings: the runtime's wheel,
the stand-in's wheel and their declared dependencies.

The runtime's wheel is built from the release build tree that
scripts/setup.sh keeps for this interpreter (build/<config>-<wheel tag>/), so
building it only packs what is already compiled. The venv lives in
build/bare/<key>/, where the key is a hash over the two wheels' contents and
the interpreter: it is made once per build and reused while nothing changes.
Venvs of older builds are removed.
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BARE = ROOT / "build" / "bare"
#: The runtime's extras a user installs to serve pages (docs/guide.md's install line).
EXTRAS = "socketio,redis,web,testing"
READY = ".ready"


class BareInstallError(Exception):
    pass


def _run(command, log, **kwargs):
    with open(log, "a") as out:
        out.write("$ %s\n" % " ".join(map(str, command)))
        out.flush()
        result = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, **kwargs)
    if result.returncode != 0:
        tail = Path(log).read_text().splitlines()[-30:]
        raise BareInstallError("%s failed (log %s):\n%s" % (command[:4], log, "\n".join(tail)))


def _wheel_key(paths):
    """A hash of the wheels' members (names and contents, not their dates)."""
    digest = hashlib.sha256(sys.version.encode())
    for path in sorted(paths):
        with zipfile.ZipFile(path) as wheel:
            for name in sorted(wheel.namelist()):
                digest.update(name.encode() + b"\0")
                digest.update(hashlib.sha256(wheel.read(name)).digest())
    return digest.hexdigest()[:20]


def _build_dir():
    # The venv's name is the configuration's (.venv/py3.X for 3.X), and
    # setup.sh keeps that configuration's build tree under this name.
    name = Path(sys.prefix).name
    if not name.startswith("py3."):
        raise BareInstallError(
            "a bare install is made from a release venv (.venv/py3.X), not %s; "
            "CORVANE_BARE_GUIDE=0 leaves it out" % sys.prefix
        )
    tag = "cp{0}{1}-cp{0}{1}-{2}".format(*sys.version_info[:2], sysconfig.get_platform().replace("-", "_"))
    return ROOT / "build" / ("%s-%s" % (name[2:], tag))


def bare_python():
    """The interpreter of the bare venv for the current sources (made if needed).

    One process at a time: the suite's workers may ask at once, and making a
    venv removes the others'."""
    BARE.mkdir(parents=True, exist_ok=True)
    with open(BARE / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _bare_python()


def _bare_python():
    wheels = BARE / ("wheels-%d" % os.getpid())
    log = BARE / ("build-%d.log" % os.getpid())
    shutil.rmtree(wheels, ignore_errors=True)
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
    try:
        # No build isolation: the release build tree stays valid, and the
        # build tools are the venv's own (dependency group build).
        _run(
            [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation"]
            + ["-C", "build-dir=%s" % _build_dir(), "-C", "cmake.define.CORVANE_WERROR=ON", "-w", wheels, ROOT],
            log,
            env=env,
        )
        _run(
            [
                sys.executable,
                "-m",
                "pip",
                "wheel",
                "-q",
                "--no-deps",
                "--no-build-isolation",
                "-w",
                wheels,
                ROOT / "standin",
            ],
            log,
            env=env,
        )
        runtime = next(wheels.glob("corvane_runtime-*.whl"))
        standin = next(wheels.glob("corvane_standin-*.whl"))
        key = _wheel_key([runtime, standin])
        venv = BARE / key
        python = venv / "bin" / "python"
        if not (venv / READY).exists():
            shutil.rmtree(venv, ignore_errors=True)
            base = Path(sys.base_prefix) / "bin" / ("python%d.%d" % sys.version_info[:2])
            _run([base, "-m", "venv", venv], log)
            # Both wheels by file (the stand-in's folder also as a link, for
            # the runtime's requirement on it), and every other package from
            # the index, as a user would get them.
            _run(
                [python, "-m", "pip", "install", "-q", "--find-links", wheels]
                + ["%s[%s]" % (runtime, EXTRAS), "%s[web]" % standin],
                log,
                env=env,
            )
            (venv / READY).write_text("%s\n%s\n" % (runtime.name, standin.name))
        for other in BARE.iterdir():
            if other.is_dir() and other not in (venv, wheels):
                shutil.rmtree(other, ignore_errors=True)
        log.unlink()
        return python
    finally:
        shutil.rmtree(wheels, ignore_errors=True)
