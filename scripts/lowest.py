"""Print pip constraints that pin the runtime's dependencies to their lowest versions.

    python scripts/lowest.py pyproject.toml [EXTRA...]

For each requirement of `dependencies` and of the named extras that has a
lower bound (">=" or "=="), prints "name==version". Requirements without a
lower bound, and the framework distribution (installed from standin/), are
left to the resolver.
"""

import re
import sys

import tomllib

LOCAL = {"corvane-standin"}


def lowest(requirement):
    match = re.match(r"\s*([A-Za-z0-9_.-]+)(\[[^\]]*\])?\s*(.*)", requirement)
    name, requirement = match.group(1), match.group(3).split(";")[0]
    for clause in requirement.split(","):
        op_version = re.match(r"\s*(>=|==)\s*([^\s,]+)", clause)
        if op_version:
            return name, op_version.group(2)
    return name, None


def main(path, *extras):
    with open(path, "rb") as f:
        project = tomllib.load(f)["project"]
    requirements = list(project.get("dependencies", []))
    for extra in extras:
        requirements += project["optional-dependencies"][extra]
    for requirement in requirements:
        name, version = lowest(requirement)
        if version is not None and name not in LOCAL:
            print(f"{name}=={version}")


if __name__ == "__main__":
    main(*sys.argv[1:])
