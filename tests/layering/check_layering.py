#!/usr/bin/env python3
"""The layering check: each component under src/ includes headers only of the components it may
use, and its CMake target links exactly the components it includes.

    check_layering.py SRC_DIR     checks the tree; prints every violation, exits 1 if there is one
    check_layering.py --self-test checks the checker on a small tree holding known violations

A violation names the file, the line and the edge: `src/python/convert.cpp:13: forbidden edge
python -> protocol ("protocol/codec.hpp")`. An include counts when its first path component is a
component's directory (`#include "store/blob_id.hpp"`) or `velsar/`, the code protoc generates
for protocol.
"""

import os
import re
import sys
import tempfile

# The one table of allowed edges: the components each component may include, beyond itself. It
# follows the dependency graph of the design: core <- db <- query; core <- protocol;
# crypt <- store; store, crypt, protocol <- peer; query, peer <- client <- ffi <- python.
# COMMON is usable by every component except those two themselves.
COMMON = {"core", "runtime"}
ALLOWED = {
    "core": set(),
    "runtime": set(),
    "db": {"core"},
    "query": {"db"},
    "protocol": {"core"},
    "crypt": set(),
    # Never protocol: what the transactor says about storage is read by ffi's storage discovery.
    "store": {"crypt"},
    # db: the replica the peer keeps is a database value.
    "peer": {"store", "crypt", "protocol", "db"},
    # db: the local backend reads the database value; protocol: the remote peer is a gRPC client.
    "client": {"query", "peer", "db", "protocol"},
    # ffi may use any component below it.
    "ffi": {"core", "db", "query", "runtime", "crypt", "store", "protocol", "peer", "client"},
    # The binding is CPython code over ffi.
    "python": {"ffi"},
}
# Include prefixes that are not a directory of src/ but belong to a component.
GENERATED = {"velsar": "protocol"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"]([A-Za-z0-9_]+)/[^>"]*[>"])')
CALL = re.compile(r"\b(velsar_component|target_link_libraries)\s*\(([^)]*)\)", re.S)
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc")


def allowed(component):
    extra = set() if component in COMMON else COMMON
    return ALLOWED[component] | extra | {component}


def component_of(prefix, components):
    if prefix in components:
        return prefix
    return GENERATED.get(prefix)


def files_under(directory, keep):
    for root, dirs, names in os.walk(directory):
        dirs.sort()
        for name in sorted(names):
            if keep(name):
                yield os.path.join(root, name)


def included_components(src, component, components, problems):
    """The components `component` includes; forbidden edges go to `problems`."""
    included = set()
    for path in files_under(os.path.join(src, component), lambda n: n.endswith(SOURCE_SUFFIXES)):
        shown = os.path.relpath(path, os.path.dirname(src))
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                target = m and component_of(m.group(2), components)
                if not target:
                    continue
                if target not in allowed(component):
                    problems.append(f"{shown}:{number}: forbidden edge {component} -> {target} "
                                    f"({m.group(1)})")
                elif target != component:
                    included.add(target)
    return included


def linked_components(src, component, components):
    """The components the target velsar_<component> links, as its CMake files declare them."""
    linked = set()
    for path in files_under(os.path.join(src, component), lambda n: n == "CMakeLists.txt"):
        with open(path, encoding="utf-8") as f:
            text = "\n".join(line.split("#", 1)[0] for line in f)
        for command, args in CALL.findall(text):
            words = args.split()
            if not words:
                continue
            target = words[0] if command == "target_link_libraries" else "velsar_" + words[0]
            if target != "velsar_" + component:
                continue
            for word in words[1:]:
                name = word[len("velsar_"):] if word.startswith("velsar_") else None
                if name in components:
                    linked.add(name)
    return linked


def check(src):
    src = os.path.abspath(src)
    components = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    problems = []
    for component in components:
        if component not in ALLOWED:
            problems.append(f"src/{component}: not in the table of allowed edges")
    for component in components:
        if component not in ALLOWED:
            continue
        included = included_components(src, component, components, problems)
        linked = linked_components(src, component, components)
        for name in sorted(linked - allowed(component)):
            problems.append(f"src/{component}/CMakeLists.txt: velsar_{component} links "
                            f"velsar_{name}, a forbidden edge {component} -> {name}")
        for name in sorted((linked & allowed(component)) - included):
            problems.append(f"src/{component}/CMakeLists.txt: velsar_{component} links "
                            f"velsar_{name} but includes no header of {name}")
        for name in sorted(included - linked):
            problems.append(f"src/{component}/CMakeLists.txt: velsar_{component} includes {name} "
                            f"but does not link velsar_{name}")
    return problems


def self_test():
    files = {
        "core/value.hpp": "#include <string>\n",
        "core/CMakeLists.txt": "velsar_component(core ICU::uc)\n",
        "crypt/key.hpp": "",
        "crypt/CMakeLists.txt": "velsar_component(crypt)\n",
        "store/blob.cpp": ('#include "store/blob.hpp"\n#include "core/value.hpp"\n'
                           '  #  include "protocol/codec.hpp"\n#include <velsar/v1/velsar.pb.h>\n'),
        "store/CMakeLists.txt": ("# velsar_ffi in a comment is not a link\n"
                                 "velsar_component(store velsar_core\n"
                                 "  velsar_crypt velsar_protocol)\n"
                                 "target_link_libraries(velsar_store PUBLIC velsar_blake3)\n"),
        "protocol/codec.hpp": '#include "core/value.hpp"\n',
        "protocol/CMakeLists.txt": "velsar_component(protocol velsar_core)\n",
        "python/deep/convert.cpp": '#include "ffi/handles.hpp"\n#include "query/run.hpp"\n',
        "python/CMakeLists.txt": "target_link_libraries(velsar_python PUBLIC Python3::Module)\n",
        "ffi/handles.hpp": "",
        "ffi/CMakeLists.txt": "velsar_component(ffi)\n",
        "query/run.hpp": "",
        "query/CMakeLists.txt": "velsar_component(query)\n",
        "extra/thing.hpp": "",
    }
    expected = [
        "src/extra: not in the table of allowed edges",
        'src/python/deep/convert.cpp:2: forbidden edge python -> query ("query/run.hpp")',
        "src/python/CMakeLists.txt: velsar_python includes ffi but does not link velsar_ffi",
        'src/store/blob.cpp:3: forbidden edge store -> protocol ("protocol/codec.hpp")',
        "src/store/blob.cpp:4: forbidden edge store -> protocol (<velsar/v1/velsar.pb.h>)",
        "src/store/CMakeLists.txt: velsar_store links velsar_protocol, a forbidden edge "
        "store -> protocol",
        "src/store/CMakeLists.txt: velsar_store links velsar_crypt but includes no header of crypt",
    ]
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            with open(os.path.join(src, name), "w", encoding="utf-8") as f:
                f.write(text)
        got = check(src)
    if sorted(got) != sorted(expected):
        print("self-test failed; got:", *got, "expected:", *expected, sep="\n  ")
        return 1
    print(f"layering self-test: the {len(expected)} violations planted were found, nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"layering: {len(problems)} violation(s); the allowed edges are the table ALLOWED "
              f"in tests/layering/{os.path.basename(__file__)}")
        return 1
    print("layering: every include and every linked component follows the allowed edges")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
