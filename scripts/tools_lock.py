"""The lock of the test tools (tools.lock): write it, or check it against pyproject.toml.

    python scripts/tools_lock.py requirements PYPROJECT
        print the runtime's own requirements (dependencies and every extra,
        the stand-in with its extras): what the lock leaves to ranges
    python scripts/tools_lock.py write PYPROJECT RUNTIME_FREEZE TOOLS_FREEZE LOCK
        write LOCK: each distribution of TOOLS_FREEZE (`pip freeze` of a venv
        holding the runtime's requirements and then the tool groups) that is
        not in RUNTIME_FREEZE (the same venv before the tool groups), pinned
    python scripts/tools_lock.py check PYPROJECT LOCK
        fail unless every requirement named in the tools' groups is either
        pinned in LOCK or one of the runtime's own (which stay ranges)

Needs Python 3.11 or later (tomllib).
"""

import os
import re
import sys

import tomllib

GROUPS = ("test", "typing", "build", "wheels", "bench")
LOCAL = "corvane-standin"
HEADER = """\
# The tools, pinned: what pip installs for the dependency groups test,
# typing, build, wheels and bench of pyproject.toml (the scripts pass this
# file as constraints), with the tools' own dependencies. The runtime's
# dependencies are not here: they stay ranges, tested at their newest
# (release configurations) and their lowest (min).
# Resolved on the lowest supported Python by scripts/upgrade-tools.sh;
# do not edit by hand.
"""


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def name_of(requirement):
    return canonical(re.match(r"\s*([A-Za-z0-9_.-]+)", requirement).group(1))


def load(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


def requirements_of(pyproject):
    project = pyproject["project"]
    requirements = list(project.get("dependencies", []))
    for extra in project.get("optional-dependencies", {}).values():
        requirements += extra
    return requirements


def runtime_requirements(pyproject_path):
    """The runtime's requirements and its extras', but for the framework
    distribution, which comes from standin/ (never from an index)."""
    return [r for r in requirements_of(load(pyproject_path)) if name_of(r) != LOCAL]


def own_names(pyproject_path):
    """The distributions the runtime and the stand-in require themselves."""
    standin = os.path.join(os.path.dirname(os.path.abspath(pyproject_path)), "standin", "pyproject.toml")
    return {name_of(r) for r in runtime_requirements(pyproject_path) + requirements_of(load(standin))}


def frozen(path):
    """{canonical name: 'name==version'} of a `pip freeze` output."""
    pins = {}
    for line in open(path):
        line = line.strip()
        if "==" in line and not line.startswith("#"):
            pins[canonical(line.split("==")[0])] = line
    return pins


def group_names(pyproject_path):
    groups = load(pyproject_path).get("dependency-groups", {})
    return {name_of(r) for group in GROUPS for r in groups.get(group, []) if isinstance(r, str)}


def write(pyproject_path, runtime_path, tools_path, lock_path):
    """Pin what the groups added, what they name themselves (setuptools is in
    a fresh venv already) and pip, but never one of the runtime's own."""
    runtime, tools = frozen(runtime_path), frozen(tools_path)
    named = (group_names(pyproject_path) | {"pip"}) - own_names(pyproject_path)
    lines = sorted((pin for name, pin in tools.items() if name not in runtime or name in named), key=str.lower)
    with open(lock_path, "w") as f:
        f.write(HEADER)
        f.writelines(line + "\n" for line in lines)
    check(pyproject_path, lock_path)


def check(pyproject_path, lock_path):
    pinned = frozen(lock_path)
    missing = sorted((group_names(pyproject_path) | {"pip"}) - own_names(pyproject_path) - set(pinned))
    if missing:
        sys.exit("%s pins no version of %s: run scripts/upgrade-tools.sh" % (lock_path, ", ".join(missing)))


def main(command, *args):
    if command == "requirements":
        print("\n".join(runtime_requirements(args[0])))
    elif command == "write":
        write(*args)
    elif command == "check":
        check(*args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(*sys.argv[1:])
