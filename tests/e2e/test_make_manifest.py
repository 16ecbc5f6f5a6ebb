"""scripts/make-manifest: the manifest a maker publishes, and the release
mistakes it refuses before they reach users."""

import hashlib
import importlib.machinery
import importlib.util
import json
import os
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make-manifest")


def load_script():
    loader = importlib.machinery.SourceFileLoader("make_manifest", SCRIPT)
    loader_spec = importlib.util.spec_from_loader("make_manifest", loader)
    module = importlib.util.module_from_spec(loader_spec)
    loader.exec_module(module)
    return module


make_manifest = load_script()

FILES = {
    "update/test.txt": b"download server test\n",
    "update/bin/core.dat": b"\x00\x01core" * 100,
    "update/a.txt": b"a\n",
    "update/reg/r.dat": b"reg",
}
DESCRIPTION = {"version": "2.1", "testfile": "update/test.txt", "reglist": ["update/reg/r.dat"],
               "dellist": ["plugins/old.dll"]}


class MakeManifestTest(unittest.TestCase):
    def release(self, files=FILES, description=DESCRIPTION):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        for path, data in files.items():
            target = os.path.join(folder.name, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
        with open(os.path.join(folder.name, "release.json"), "w") as f:
            json.dump(description, f)
        return folder.name

    def test_manifest_of_a_release(self):
        manifest = make_manifest.build_manifest(self.release(), "http://127.0.0.1:8080/files")
        self.assertEqual(manifest["error"], "")
        self.assertEqual(manifest["newversion"], "2.1")
        # Paths are appended to "server" unchanged: it must end with "/".
        self.assertEqual(manifest["server"], "http://127.0.0.1:8080/files/")
        self.assertEqual(manifest["testfile"], "update/test.txt")
        # Without an explicit "updatelist": every other file, sorted.
        self.assertEqual(manifest["updatelist"], ["update/a.txt", "update/bin/core.dat"])
        self.assertEqual(manifest["reglist"], ["update/reg/r.dat"])
        self.assertEqual(manifest["dellist"], ["plugins/old.dll"])
        self.assertEqual(manifest["sha256"],
                         {path: hashlib.sha256(data).hexdigest() for path, data in FILES.items()})

    def test_explicit_order_is_kept(self):
        description = dict(DESCRIPTION, updatelist=["update/bin/core.dat", "update/a.txt"])
        manifest = make_manifest.build_manifest(self.release(description=description), "http://h/")
        self.assertEqual(manifest["updatelist"], ["update/bin/core.dat", "update/a.txt"])

    def test_marker_only_matters_on_the_first_line(self):
        files = dict(FILES, **{"update/test.txt": b"fine\nBad Request (Invalid Hostname)\n"})
        make_manifest.build_manifest(self.release(files=files), "http://h/")

    def test_refused_releases(self):
        cases = [
            ("prefix shorter than 7 characters", {"upd/x.dat": b"x"}, {"updatelist": ["upd/x.dat"]}),
            ("prefix without its slash", {"updates/x.dat": b"x"}, {"updatelist": ["updates/x.dat"]}),
            ("nothing below the prefix", {}, {"updatelist": ["update/"]}),
            ("climbing out", {}, {"updatelist": ["update/../../x.dat"]}),
            ("absolute path", {}, {"reglist": ["/etc/passwd"]}),
            ("backslashes", {}, {"updatelist": ["update\\bin\\core.dat"]}),
            ("missing file", {}, {"updatelist": ["update/missing.dat"]}),
            ("file no list names", {"update/stray.dat": b"s"}, {"updatelist": ["update/a.txt", "update/bin/core.dat"]}),
            ("listed twice", {}, {"updatelist": ["update/a.txt", "update/bin/core.dat"],
                                  "reglist": ["update/a.txt"]}),
            ("deletion outside the folder", {}, {"dellist": ["../other/file"]}),
            ("device name", {"update/Com1.dat": b"c"},
             {"updatelist": ["update/a.txt", "update/bin/core.dat", "update/Com1.dat"]}),
            ("device name with an extension, deleted", {}, {"dellist": ["plugins/nul.txt"]}),
            ("name ending in a dot", {}, {"dellist": ["docs./a.txt"]}),
            ("name ending in a blank", {}, {"dellist": ["a.txt "]}),
            ("a staging folder of the updater", {}, {"dellist": [".kolu-update-x1y2z3/journal"]}),
            ("test file failing its own check", {"update/test.txt": b"Bad Request (Invalid Hostname)\n"}, {}),
            ("no version", {}, {"version": ""}),
            ("list given as a string", {}, {"reglist": "update/reg/r.dat"}),
        ]
        for name, extra_files, changes in cases:
            with self.subTest(name):
                release = self.release(files=dict(FILES, **extra_files), description=dict(DESCRIPTION, **changes))
                with self.assertRaises(make_manifest.ReleaseError):
                    make_manifest.build_manifest(release, "http://h/")


if __name__ == "__main__":
    unittest.main()
