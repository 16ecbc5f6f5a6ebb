"""scripts/make-manifest --sign-key: the signed release description
release.kolu, byte for byte, its minisign signature, and the releases it
refuses to describe."""

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from manifest_script import SCRIPT, load_script, write_release



make_manifest = load_script()

KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "release-key")

FILES = {
    "update/test.txt": b"download server test\n",
    "update/bin/core.dat": b"\x00\x01core" * 100,
    "update/a.txt": b"a\n",
    "update/empty.txt": b"",
    "update/reg/r.dat": b"reg",
}
# "updatelist" out of sorted order: the description keeps the manifest's order.
DESCRIPTION = {"version": "2.1", "testfile": "update/test.txt",
               "updatelist": ["update/bin/core.dat", "update/empty.txt", "update/a.txt"],
               "reglist": ["update/reg/r.dat"],
               "dellist": ["plugins/old.dll", "docs/read me.txt", "bin/kolu-old.dat"]}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def public_key(name):
    """The key itself: the second line of the .pub file."""
    with open(os.path.join(KEYS, name + ".pub"), encoding="ascii") as f:
        return f.read().splitlines()[1]


def minisign_verify(name, path):
    return subprocess.run(["minisign", "-V", "-P", public_key(name), "-m", path],
                          capture_output=True, text=True)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class SignedReleaseTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("minisign"):
            self.fail("minisign is not installed (scripts/setup installs it)")

    def sign(self, release, manifest, key="demo"):
        return make_manifest.sign_release(release, manifest, os.path.join(KEYS, key + ".key"))

    def test_description_of_a_small_release(self):
        release = write_release(self, FILES, DESCRIPTION)
        manifest = self.sign(release, make_manifest.build_manifest(release, "http://h/"))
        self.assertEqual(manifest["signedrelease"], "release.kolu")

        def file_line(path):
            return f"file\t{sha256(FILES[path])}\t{len(FILES[path])}\t{path}\n"

        expected = ("kolu-release\t1\n"
                    "version\t2.1\n"
                    + file_line("update/test.txt")
                    + file_line("update/bin/core.dat")
                    + file_line("update/empty.txt")
                    + file_line("update/a.txt")
                    + file_line("update/reg/r.dat")
                    + "delete\tplugins/old.dll\n"
                    "delete\tdocs/read me.txt\n"
                    "delete\tbin/kolu-old.dat\n")
        self.assertEqual(read_bytes(os.path.join(release, "release.kolu")), expected.encode("utf-8"))
        # An empty file is described with the size "0", never an empty field.
        self.assertIn(f"\t{sha256(b'')}\t0\tupdate/empty.txt\n", expected)

    def test_non_ascii_names_are_written_as_utf8(self):
        files = dict(FILES, **{"update/docs/übersicht.txt": "Grüße".encode("utf-8")})
        description = dict(DESCRIPTION, updatelist=DESCRIPTION["updatelist"] + ["update/docs/übersicht.txt"],
                           dellist=["plugins/日本語.dll"])
        release = write_release(self, files, description)
        self.sign(release, make_manifest.build_manifest(release, "http://h/"))
        data = read_bytes(os.path.join(release, "release.kolu"))
        self.assertIn("\tupdate/docs/übersicht.txt\n".encode("utf-8"), data)
        self.assertTrue(data.endswith("\ndelete\tplugins/日本語.dll\n".encode("utf-8")))
        self.assertFalse(data.startswith(b"\xef\xbb\xbf"))

    def test_signature_and_trusted_comment(self):
        release = write_release(self, FILES, DESCRIPTION)
        self.sign(release, make_manifest.build_manifest(release, "http://h/"))
        description = os.path.join(release, "release.kolu")
        self.assertTrue(os.path.isfile(description + ".minisig"))
        verified = minisign_verify("demo", description)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn("Trusted comment: version 2.1", verified.stdout)
        # Another key's signature does not pass for the demo key's.
        self.assertNotEqual(minisign_verify("second", description).returncode, 0)
        # A description changed after signing fails.
        with open(description, "ab") as f:
            f.write(b"delete\tKolu.exe\n")
        self.assertNotEqual(minisign_verify("demo", description).returncode, 0)

    def test_the_demo_keys_are_two_pairs_without_a_password(self):
        self.assertNotEqual(public_key("demo"), public_key("second"))
        for key, other in (("demo", "second"), ("second", "demo")):
            with self.subTest(key):
                release = write_release(self, FILES, DESCRIPTION)
                self.sign(release, make_manifest.build_manifest(release, "http://h/"), key)
                for path in ("release.kolu", "release.sha256"):
                    self.assertEqual(minisign_verify(key, os.path.join(release, path)).returncode, 0)
                    self.assertNotEqual(minisign_verify(other, os.path.join(release, path)).returncode, 0)

    def test_the_old_index_is_still_written(self):
        release = write_release(self, FILES, DESCRIPTION)
        manifest = self.sign(release, make_manifest.build_manifest(release, "http://h/"))
        self.assertEqual(manifest["signedindex"], "release.sha256")
        order = ["update/test.txt"] + DESCRIPTION["updatelist"] + DESCRIPTION["reglist"]
        self.assertEqual(read_bytes(os.path.join(release, "release.sha256")),
                         "".join(f"{sha256(FILES[p])}  {p}\n" for p in order).encode("utf-8"))
        verified = minisign_verify("demo", os.path.join(release, "release.sha256"))
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn("Trusted comment: version 2.1", verified.stdout)

    def test_signing_again_lists_none_of_the_folders_own_files(self):
        description = {key: value for key, value in DESCRIPTION.items() if key != "updatelist"}
        release = write_release(self, FILES, description)
        first = self.sign(release, make_manifest.build_manifest(release, "http://h/"))
        again = self.sign(release, make_manifest.build_manifest(release, "http://h/"))
        self.assertEqual(again["updatelist"], first["updatelist"])
        self.assertCountEqual(again["updatelist"], ["update/a.txt", "update/bin/core.dat", "update/empty.txt"])

    def test_refused_descriptions(self):
        # A TAB or a line break in a name is a control character, refused as
        # the manifest is made already; the rest as the release is signed.
        made, signed = "made", "signed"
        cases = [
            ("TAB in a file name", made, {"update/a\tb.txt": b"x"}, {"updatelist": ["update/a\tb.txt"]}),
            ("line feed in a file name", made, {"update/a\nb.txt": b"x"}, {"updatelist": ["update/a\nb.txt"]}),
            ("carriage return in a file name", made, {"update/a\rb.txt": b"x"}, {"reglist": ["update/a\rb.txt"]}),
            ("TAB in a deletion", made, {}, {"dellist": ["plugins/old\t.dll"]}),
            ("line feed in a deletion", made, {}, {"dellist": ["plugins/old.dll\nbin/x.dat"]}),
            ("carriage return in a deletion", made, {}, {"dellist": ["plugins/old.dll\r"]}),
            ("a deletion listed twice", signed, {}, {"dellist": ["plugins/old.dll", "plugins/old.dll"]}),
            ("one file under two prefixes", signed, {"updat2/a.txt": b"a too\n"}, {"updatelist": ["updat2/a.txt"]}),
            ("names that differ in letter case only", signed, {"update/A.TXT": b"A\n"}, {"reglist": ["update/A.TXT"]}),
            ("a file that is deleted too", signed, {}, {"dellist": ["plugins/old.dll", "a.txt"]}),
            ("one deletion written two ways", signed, {}, {"dellist": ["plugins/old.dll", "plugins/./old.dll"]}),
            ("line feed in the version", signed, {}, {"version": "2.1\nfile"}),
            ("TAB in the version", signed, {}, {"version": "2.1\t"}),
        ]
        for name, refused, extra_files, changes in cases:
            with self.subTest(name):
                description = dict(DESCRIPTION, **changes)
                for listed in ("updatelist", "reglist"):  # added to, so that every file stays listed
                    description[listed] = DESCRIPTION[listed] + changes.get(listed, [])
                files = dict(FILES, **extra_files)
                release = write_release(self, files, description)
                if refused == made:
                    with self.assertRaises(make_manifest.ReleaseError):
                        make_manifest.build_manifest(release, "http://h/")
                else:
                    manifest = make_manifest.build_manifest(release, "http://h/")
                    with self.assertRaises(make_manifest.ReleaseError):
                        self.sign(release, manifest)
                    # Nothing is half written, nothing named.
                    self.assertNotIn("signedrelease", manifest)
                    self.assertNotIn("signedindex", manifest)
                for own in ("release.kolu", "release.kolu.minisig", "release.sha256", "release.sha256.minisig"):
                    self.assertFalse(os.path.exists(os.path.join(release, own)), own)

    def test_a_file_changed_after_the_manifest_was_made(self):
        release = write_release(self, FILES, DESCRIPTION)
        manifest = make_manifest.build_manifest(release, "http://h/")
        with open(os.path.join(release, "update/a.txt"), "wb") as f:
            f.write(b"b\n")
        with self.assertRaises(make_manifest.ReleaseError):
            self.sign(release, manifest)
        self.assertFalse(os.path.exists(os.path.join(release, "release.kolu")))

    def test_sizes_up_to_one_tebibyte(self):
        release = write_release(self, FILES, DESCRIPTION)
        manifest = make_manifest.build_manifest(release, "http://h/")
        digests = dict(manifest["sha256"])
        for size, allowed in ((2 ** 40, True), (2 ** 40 + 1, False)):
            with self.subTest(size=size):
                sizes = dict(manifest["sizes"], **{"update/bin/core.dat": size})
                if allowed:
                    text = make_manifest.release_text(manifest, digests, sizes)
                    self.assertIn(f"\t{size}\tupdate/bin/core.dat\n".encode(), text)
                else:
                    with self.assertRaises(make_manifest.ReleaseError):
                        make_manifest.release_text(manifest, digests, sizes)

    def test_at_most_16_mib(self):
        release = write_release(self, FILES, DESCRIPTION)
        manifest = make_manifest.build_manifest(release, "http://h/")
        manifest["dellist"] = [f"plugins/{number:05d}-" + "x" * 1000 for number in range(17000)]
        with self.assertRaises(make_manifest.ReleaseError):
            make_manifest.release_text(manifest, manifest["sha256"], manifest["sizes"])

    def test_command_line(self):
        release = write_release(self, FILES, DESCRIPTION)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        output = os.path.join(folder.name, "manifest.json")
        environment = dict(os.environ)
        environment.pop("KOLU_SIGN_PASSWORD", None)
        subprocess.run([sys.executable, SCRIPT, release, "--server", "http://h/", "--output", output,
                        "--sign-key", os.path.join(KEYS, "second.key")],
                       env=environment, check=True, capture_output=True)
        with open(output, encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(manifest["signedrelease"], "release.kolu")
        self.assertEqual(manifest["signedindex"], "release.sha256")
        self.assertEqual(manifest["sizes"], {path: len(data) for path, data in FILES.items()})
        self.assertEqual(minisign_verify("second", os.path.join(release, "release.kolu")).returncode, 0)


KiB = 1024
_random = random.Random(11)
CORE = _random.randbytes(128 * KiB)
REG = _random.randbytes(64 * KiB)
OLD = {
    "update/test.txt": b"download server test\n",
    "update/bin/core.dat": CORE,
    "update/a/reg.dat": REG,
    "update/same.txt": b"unchanged\n",
}
NEW = dict(OLD, **{
    "update/bin/core.dat": CORE[:5000] + b"2.2" + CORE[5003:],
    "update/a/reg.dat": REG[:100] + b"registered" + REG[110:],
})
# The file of "reglist" sorts before that of "updatelist": patch lines follow
# the order of the files, not of their paths.
PATCHED = {"version": "2.2", "testfile": "update/test.txt",
           "updatelist": ["update/bin/core.dat", "update/same.txt"], "reglist": ["update/a/reg.dat"],
           "dellist": ["bin/gone.dat"]}


class SignedPatchesTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("minisign"):
            self.fail("minisign is not installed (scripts/setup installs it)")

    def test_patch_lines(self):
        release = write_release(self, NEW, PATCHED)
        previous = write_release(self, OLD, dict(PATCHED, version="2.1"))
        manifest = make_manifest.build_manifest(release, "http://h/", previous, patch_level=3)
        make_manifest.sign_release(release, manifest, os.path.join(KEYS, "demo.key"))

        patch_paths = {"update/bin/core.dat": "update/patches/bin/core.dat.zst",
                       "update/a/reg.dat": "update/patches/a/reg.dat.zst"}
        patches = {path: read_bytes(os.path.join(release, patch)) for path, patch in patch_paths.items()}
        # Every served file, patches included, has its size in the manifest.
        self.assertEqual(manifest["sizes"], dict({path: len(NEW[path]) for path in NEW},
                                                 **{patch_paths[p]: len(d) for p, d in patches.items()}))

        def file_line(path):
            return f"file\t{sha256(NEW[path])}\t{len(NEW[path])}\t{path}\n"

        def patch_line(path):
            patch = patches[path]
            return f"patch\t{sha256(patch)}\t{len(patch)}\t{path}\t{sha256(OLD[path])}\t{patch_paths[path]}\n"

        expected = ("kolu-release\t1\nversion\t2.2\n"
                    + file_line("update/test.txt") + file_line("update/bin/core.dat")
                    + file_line("update/same.txt") + file_line("update/a/reg.dat")
                    + "delete\tbin/gone.dat\n"
                    + patch_line("update/bin/core.dat") + patch_line("update/a/reg.dat"))
        self.assertEqual(read_bytes(os.path.join(release, "release.kolu")), expected.encode("utf-8"))
        self.assertEqual(minisign_verify("demo", os.path.join(release, "release.kolu")).returncode, 0)

        # The old index lists the patches after the files, as it always did.
        order = ["update/test.txt", "update/bin/core.dat", "update/same.txt", "update/a/reg.dat"]
        index = "".join(f"{sha256(NEW[p])}  {p}\n" for p in order) \
            + "".join(f"{sha256(patches[p])}  {patch_paths[p]}\n" for p in patch_paths)
        self.assertEqual(read_bytes(os.path.join(release, "release.sha256")), index.encode("utf-8"))

    def test_patch_of_a_file_the_release_does_not_hold(self):
        release = write_release(self, NEW, PATCHED)
        previous = write_release(self, OLD, dict(PATCHED, version="2.1"))
        manifest = make_manifest.build_manifest(release, "http://h/", previous, patch_level=3)
        manifest["updatelist"].remove("update/bin/core.dat")
        digests, sizes = manifest["sha256"], manifest["sizes"]
        with self.assertRaises(make_manifest.ReleaseError):
            make_manifest.release_text(manifest, digests, sizes)


if __name__ == "__main__":
    unittest.main()
