#!/usr/bin/env python3
"""The layering check on small trees of its own: a tree that keeps every rule passes, and each
forbidden form, alone in an otherwise clean tree, makes `layering.py check` fail with a message
that names the file and line of the fault.

Usage: layering_test.py [LAYERING_SCRIPT]   (default: ../layering.py beside this folder)
"""
import os
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "layering.py")

# A clean tree: the shared room, both proxies standing on it, and their libraries.
CLEAN = {
    "engine/proxy/connection/shared.h": "#pragma once\n#include <string>\n",
    "engine/proxy/connection/shared.cpp": '#include "engine/proxy/connection/shared.h"\n',
    "engine/proxy/connection/CMakeLists.txt":
        "add_library(zv_shared STATIC shared.cpp)\n"
        "target_link_libraries(zv_shared PUBLIC zv_core)\n",
    "engine/reverse_proxy/road.h": '#pragma once\n#include "engine/proxy/connection/shared.h"\n',
    "engine/reverse_proxy/road.cpp": '#include "road.h"\n',
    "engine/reverse_proxy/CMakeLists.txt":
        "add_library(zv_road STATIC road.cpp)\n"
        "target_link_libraries(zv_road PUBLIC zv_shared)\n",
    "engine/content_proxy/forward.h":
        '#pragma once\n#include <engine/proxy/connection/shared.h>\n',
    "engine/content_proxy/forward.cpp": '#include "engine/content_proxy/forward.h"\n',
    "engine/content_proxy/CMakeLists.txt":
        "add_library(zv_forward STATIC forward.cpp)\n"
        "target_link_libraries(zv_forward PUBLIC zv_shared)\n",
    "driver/redirector.h": "#pragma once\n",
}

# Each forbidden form: (what it is, the file it adds or replaces, its text, the texts the
# failure must hold: the file with the line of the fault, and what it reached).
FORBIDDEN_FORMS = [
    ("quoted include of the other proxy", "engine/content_proxy/forward.cpp",
     '#include "engine/content_proxy/forward.h"\n#include "engine/reverse_proxy/road.h"\n',
     ["engine/content_proxy/forward.cpp:2:", "engine/reverse_proxy/road.h"]),
    ("angle-bracket include of the other proxy", "engine/content_proxy/forward.cpp",
     '#include "engine/content_proxy/forward.h"\n\n#include <engine/reverse_proxy/road.h>\n',
     ["engine/content_proxy/forward.cpp:3:", "engine/reverse_proxy/road.h"]),
    ("angle-bracket include of a proxy from the shared room", "engine/proxy/connection/shared.cpp",
     '#include "engine/proxy/connection/shared.h"\n# include <engine/content_proxy/forward.h>\n',
     ["engine/proxy/connection/shared.cpp:2:", "engine/content_proxy/forward.h"]),
    ("angle-bracket include of the driver from the engine", "engine/reverse_proxy/road.cpp",
     '#include "road.h"\n#include <driver/redirector.h>\n',
     ["engine/reverse_proxy/road.cpp:2:", "driver/redirector.h"]),
    ("the shared room links a proxy library", "engine/proxy/connection/CMakeLists.txt",
     "add_library(zv_shared STATIC shared.cpp)\n"
     "target_link_libraries(zv_shared PUBLIC zv_core zv_road)\n",
     ["engine/proxy/connection/CMakeLists.txt:2:", "zv_road"]),
    ("the shared room links a proxy library in $<BUILD_INTERFACE:...>",
     "engine/proxy/connection/CMakeLists.txt",
     "add_library(zv_shared STATIC shared.cpp)\n# linked for the build tree only\n"
     "target_link_libraries(zv_shared PUBLIC zv_core\n  $<BUILD_INTERFACE:zv_forward>)\n",
     ["engine/proxy/connection/CMakeLists.txt:3:", "zv_forward"]),
    ("folders include each other", "engine/proxy/connection/shared.h",
     '#pragma once\n#include "engine/proxy/settings/store.h"\n',
     ["folders include each other in a cycle", "engine/proxy/connection",
      "engine/proxy/settings"]),
]

# A cycle needs its second half; it is part of every tree (harmless alone).
CYCLE_HALF = {"engine/proxy/settings/store.h":
              '#pragma once\n#include "engine/proxy/connection/shared.cpp"\n'}


def run_check(tree):
    with tempfile.TemporaryDirectory(prefix="zv_layering_") as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        run = subprocess.run([sys.executable, SCRIPT, "--root", root, "check"],
                             capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout + run.stderr


def main():
    failures = []
    code, output = run_check(dict(CLEAN, **CYCLE_HALF))
    if code != 0:
        failures.append("the clean tree failed (exit %d):\n%s" % (code, output))
    for what, path, text, expected in FORBIDDEN_FORMS:
        code, output = run_check(dict(CLEAN, **CYCLE_HALF, **{path: text}))
        missing = [e for e in expected if e not in output]
        if code != 1 or missing:
            failures.append("%s: exit %d (1 expected), output lacks %s:\n%s"
                            % (what, code, missing, output))
    for failure in failures:
        print("FAILED: " + failure)
    if failures:
        return 1
    print("layering check: the clean tree passes, each of %d forbidden forms fails"
          % len(FORBIDDEN_FORMS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
