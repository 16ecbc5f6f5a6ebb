"""tests/check_layers.py: a check that passes whatever the tree is guards nothing.

Each case plants a small source tree with a README in a temporary folder and
runs the check on it.

    python3 tests/test_check_layers.py
"""

import importlib.util
import io
import os
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def load_script():
    loader_spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


check_layers = load_script()

LAYOUT = """\
# The program

Some words, and a list that is not the layout:

- `app/`: not read here.

## Layout

- `core/`: the base.
- `net/`: the requests.
  - `net/` again, in a sub-list: read once.
- `app/`: the program.
- `tests/`: the tests.

## After

- `core/`: not read here either.
"""


class PlantedTree:
    """A source tree in a temporary folder: README.md and `files`, path -> the
    names it includes."""

    def __init__(self, files, readme=LAYOUT, exceptions=None):
        self._folder = tempfile.TemporaryDirectory()
        self.root = self._folder.name
        self._write("README.md", readme)
        for path, includes in files.items():
            self._write(path, "".join(f'#include "{name}"\n' for name in includes) + "#include <QString>\n")
        self.exceptions = None
        if exceptions is not None:
            self.exceptions = os.path.join(self.root, "exceptions.txt")
            self._write("exceptions.txt", exceptions)

    def _write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(text)

    def check(self):
        out = io.StringIO()
        passed = check_layers.check(self.root, self.exceptions, out)
        return passed, out.getvalue()

    def close(self):
        self._folder.cleanup()


# Each class includes only what lies below it or beside it, once.
CLEAN = {
    "core/Job.h": [],
    "core/Job.cpp": ["core/Job.h"],
    "core/Job_posix.cpp": ["core/Job.h", "core/Job_p.h"],
    "core/Job_p.h": ["core/Job.h"],
    "net/Request.h": ["core/Job.h"],
    "net/Request.cpp": ["net/Request.h", "core/Job.h"],
    "app/main.cpp": ["net/Request.h", "Local.h"],
    "app/Local.h": [],
    "tests/tst_request.cpp": ["net/Request.h", "app/Local.h"],
    "bench/run.cpp": ["app/Local.h", "tests/nothing-there.h"],
}


def planted(changes):
    files = dict(CLEAN)
    files.update(changes)
    return files


class CheckLayers(unittest.TestCase):
    def run_check(self, files, **options):
        tree = PlantedTree(files, **options)
        self.addCleanup(tree.close)
        return tree.check()

    def test_clean_tree_passes_and_says_what_it_read(self):
        passed, out = self.run_check(CLEAN)
        self.assertTrue(passed, out)
        self.assertIn("lowest first: core, net, app, tests;", out)
        self.assertIn("layers and includes: OK", out)

    def test_broken_rules_fail_and_are_named(self):
        cases = {
            "an include from a higher layer": (
                {"core/Job.cpp": ["core/Job.h", "net/Request.h"]},
                ["core/Job.cpp:2 includes net/Request.h: core/ lies below net/"]),
            "a product file that includes a test's": (
                {"app/main.cpp": ["tests/tst_request.cpp"]},
                ["app/main.cpp:1 includes tests/tst_request.cpp: app/ lies below tests/"]),
            "a folder the layout does not name is above all": (
                {"app/main.cpp": ["bench/run.cpp"]},
                ["app/main.cpp:1 includes bench/run.cpp: app/ lies below bench/"]),
            "two headers that include each other": (
                {"net/Request.h": ["net/Reply.h"], "net/Reply.h": ["net/Request.h"]},
                ["files include each other: net/Reply.h, net/Request.h",
                 "net/Reply.h:1 -> net/Request.h", "net/Request.h:1 -> net/Reply.h"]),
            "a cycle of three files": (
                {"net/A.h": ["net/B.h"], "net/B.h": ["net/C.h"], "net/C.h": ["net/A.h"]},
                ["files include each other: net/A.h, net/B.h, net/C.h"]),
            "two classes whose sources include each other's header": (
                {"net/Pool.h": [], "net/Pool.cpp": ["net/Pool.h", "net/Item.h"],
                 "net/Item.h": [], "net/Item_posix.cpp": ["net/Item.h", "net/Pool.h"]},
                ["classes depend on each other: net/Item, net/Pool",
                 "net/Item_posix.cpp:2 -> net/Pool.h", "net/Pool.cpp:2 -> net/Item.h"]),
        }
        for name, (changes, expected) in cases.items():
            with self.subTest(name):
                passed, out = self.run_check(planted(changes))
                self.assertFalse(passed, out)
                for text in expected:
                    self.assertIn(text, out)

    def test_the_order_is_the_readmes(self):
        swapped = LAYOUT.replace("- `core/`: the base.\n- `net/`: the requests.\n",
                                 "- `net/`: the requests.\n- `core/`: the base.\n")
        passed, out = self.run_check(CLEAN, readme=swapped)
        self.assertFalse(passed, out)
        self.assertIn("lowest first: net, core, app, tests;", out)
        self.assertIn("net/Request.h:1 includes core/Job.h: net/ lies below core/", out)

    def test_a_readme_without_layers_fails(self):
        passed, out = self.run_check(CLEAN, readme="# The program\n\n- `core/`: no layout section.\n")
        self.assertFalse(passed, out)
        self.assertIn("names no folder", out)

    def test_build_folders_are_not_sources(self):
        passed, out = self.run_check(planted({
            "build/CMakeCache.txt": [],
            "build/core/moc_Job.cpp": ["app/Local.h"],
        }))
        self.assertTrue(passed, out)

    def test_known_includes_are_reported_until_they_go(self):
        cycle = {"net/Pool.h": [], "net/Pool.cpp": ["net/Pool.h", "net/Item.h"],
                 "net/Item.h": ["net/Pool.h"]}
        upward = {"core/Job.cpp": ["core/Job.h", "net/Request.h"]}
        cases = {
            "a known cycle": (cycle, "net/Item.h -> net/Pool.h\n", True,
                              "known, to be mended: classes depend on each other: net/Item, net/Pool"),
            "a known upward include": (upward, "# why\ncore/Job.cpp -> net/Request.h  # and how\n", True,
                                       "known, to be mended: core/Job.cpp:2 includes net/Request.h"),
            "another cycle than the known one": (
                dict(cycle, **{"net/A.h": ["net/B.h"], "net/B.h": ["net/A.h"]}),
                "net/Item.h -> net/Pool.h\n", False, "files include each other: net/A.h, net/B.h"),
            "a known include that breaks no rule any more": (
                {}, "net/Item.h -> net/Pool.h\n", False,
                "net/Item.h -> net/Pool.h breaks no rule any more: remove it from the list"),
        }
        for name, (changes, exceptions, passes, expected) in cases.items():
            with self.subTest(name):
                passed, out = self.run_check(planted(changes), exceptions=exceptions)
                self.assertEqual(passed, passes, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
