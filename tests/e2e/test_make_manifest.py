"""scripts/make-manifest: the manifest a maker publishes, and the release
mistakes it refuses before they reach users."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from manifest_script import SCRIPT, load_script, write_release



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
        return write_release(self, files, description)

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
        # Sizes in bytes, as JSON numbers: with or without a signature.
        self.assertEqual(manifest["sizes"], {path: len(data) for path, data in FILES.items()})
        self.assertNotIn("signedrelease", manifest)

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
            ("a NUL that ends the name early", {}, {"dellist": ["..\u0000/victim.txt"]}),
            ("a line break in a file's name", {"update/a\nb.txt": b"x"},
             {"updatelist": ["update/a.txt", "update/bin/core.dat", "update/a\nb.txt"]}),
            ("a bidirectional control", {}, {"dellist": ["plugins/\u202eexe.txt"]}),
            ("test file failing its own check", {"update/test.txt": b"Bad Request (Invalid Hostname)\n"}, {}),
            ("no version", {}, {"version": ""}),
            ("list given as a string", {}, {"reglist": "update/reg/r.dat"}),
        ]
        for name, extra_files, changes in cases:
            with self.subTest(name):
                release = self.release(files=dict(FILES, **extra_files), description=dict(DESCRIPTION, **changes))
                with self.assertRaises(make_manifest.ReleaseError):
                    make_manifest.build_manifest(release, "http://h/")


class SigningTest(unittest.TestCase):
    """--sign-key: the index of the release and its minisign signature."""

    def setUp(self):
        if not shutil.which("minisign"):
            self.fail("minisign is not installed (scripts/setup installs it)")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.keys = folder.name
        self.release = MakeManifestTest.release(self)

    def key_pair(self, password=None):
        pub, key = os.path.join(self.keys, "k.pub"), os.path.join(self.keys, "k.key")
        command = ["minisign", "-G", "-f", "-p", pub, "-s", key] + (["-W"] if password is None else [])
        subprocess.run(command, input=f"{password}\n{password}\n" if password else "", check=True,
                       capture_output=True, text=True)
        return pub, key

    def verify(self, pub):
        index = os.path.join(self.release, make_manifest.INDEX_NAME)
        return subprocess.run(["minisign", "-V", "-p", pub, "-m", index], capture_output=True, text=True)

    def test_signed_release(self):
        pub, key = self.key_pair()
        manifest = make_manifest.build_manifest(self.release, "http://h/")
        make_manifest.sign_release(self.release, manifest, key)
        self.assertEqual(manifest["signedindex"], "release.sha256")
        with open(os.path.join(self.release, "release.sha256"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "".join(f"{hashlib.sha256(FILES[p]).hexdigest()}  {p}\n"
                                               for p in ["update/test.txt", "update/a.txt",
                                                         "update/bin/core.dat", "update/reg/r.dat"]))
        verified = self.verify(pub)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn("Trusted comment: version 2.1", verified.stdout)
        # sha256sum's own check agrees, in the published folder.
        subprocess.run(["sha256sum", "--quiet", "-c", "release.sha256"], cwd=self.release, check=True)
        # The index and its signature are no files of the release to list.
        again = make_manifest.build_manifest(self.release, "http://h/")
        self.assertEqual(again["updatelist"], manifest["updatelist"])

    def test_key_with_a_password(self):
        pub, key = self.key_pair(password="correct horse")
        manifest = make_manifest.build_manifest(self.release, "http://h/")
        with self.assertRaises(make_manifest.ReleaseError):
            make_manifest.sign_release(self.release, manifest, key, password="wrong")
        self.assertNotIn("signedindex", manifest)
        with self.assertRaises(make_manifest.ReleaseError):
            make_manifest.sign_release(self.release, manifest, key)  # no password given
        make_manifest.sign_release(self.release, manifest, key, password="correct horse")
        self.assertEqual(self.verify(pub).returncode, 0)
        description = os.path.join(self.release, "release.kolu")
        self.assertEqual(subprocess.run(["minisign", "-V", "-p", pub, "-m", description],
                                        capture_output=True).returncode, 0)

    def test_command_line(self):
        pub, key = self.key_pair()
        output = os.path.join(self.keys, "manifest.json")
        environment = dict(os.environ)
        environment.pop("KOLU_SIGN_PASSWORD", None)
        subprocess.run([sys.executable, SCRIPT, self.release, "--server", "http://h/", "--sign-key", key,
                        "--output", output], env=environment, check=True, capture_output=True)
        with open(output, encoding="utf-8") as f:
            written = json.load(f)
        self.assertEqual(written["signedindex"], "release.sha256")
        self.assertEqual(written["signedrelease"], "release.kolu")
        self.assertEqual(self.verify(pub).returncode, 0)


if __name__ == "__main__":
    unittest.main()
