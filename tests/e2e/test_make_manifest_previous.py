"""scripts/make-manifest --previous: the patches a maker publishes with a
point release, checked with the zstd program the way the updater applies them."""

import hashlib
import json
import os
import random
import subprocess
import tempfile
import unittest

from manifest_script import load_script, write_release



make_manifest = load_script()

KiB = 1024
_random = random.Random(7)
CORE = _random.randbytes(256 * KiB)
REG = _random.randbytes(64 * KiB)


def changed(data, at, text):
    return data[:at] + text + data[at + len(text):]


OLD = {
    "update/test.txt": b"download server test\n",
    "update/bin/core.dat": CORE,
    "update/a.txt": b"unchanged\n",
    "update/small.txt": b"small and rewritten\n",
    "update/reg/r.dat": REG,
    "update/gone.dat": b"only in the old release",
}
# A few bytes changed in two places, and a few inserted.
_EDITED = changed(changed(CORE, 1000, b"2.2"), 200 * KiB, b"patched")
NEW = {
    "update/test.txt": b"download server test\n",
    "update/bin/core.dat": _EDITED[:9000] + b"inserted" + _EDITED[9000:],
    "update/a.txt": b"unchanged\n",
    "update/small.txt": b"quite another text\n",
    "update/reg/r.dat": changed(REG, 5 * KiB, b"registered"),
    "update/new.dat": b"only in the new release",
}
DESCRIPTION = {"version": "2.2", "testfile": "update/test.txt", "reglist": ["update/reg/r.dat"]}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class PreviousReleaseTest(unittest.TestCase):
    def folder(self, files, description):
        return write_release(self, files, description)

    def releases(self):
        return (self.folder(NEW, DESCRIPTION),
                self.folder(OLD, dict(DESCRIPTION, version="2.1")))

    def apply(self, old, patch):
        """The file that zstd makes of `old` with `patch`, as the updater does."""
        with tempfile.TemporaryDirectory() as scratch:
            output = os.path.join(scratch, "out")
            subprocess.run(["zstd", "-q", "-d", f"--patch-from={old}", patch, "-o", output], check=True)
            with open(output, "rb") as f:
                return f.read()

    @staticmethod
    def patches_in(release):
        found = []
        for folder, _, files in os.walk(os.path.join(release, "update", "patches")):
            found += [os.path.relpath(os.path.join(folder, name), release) for name in files]
        return sorted(found)

    def test_changed_files_get_patches_that_rebuild_them(self):
        release, previous = self.releases()
        manifest = make_manifest.build_manifest(release, "http://h/", previous, patch_level=3)

        # Changed in a few places: patched. Unchanged (the updater keeps it),
        # new, or rewritten whole (the patch would not be smaller than half
        # the file): not.
        self.assertEqual(sorted(manifest["patches"]), ["update/bin/core.dat", "update/reg/r.dat"])
        for path, patch in manifest["patches"].items():
            with self.subTest(path):
                self.assertEqual(patch["from"], sha256(OLD[path]))
                self.assertEqual(patch["path"], path[:7] + "patches/" + path[7:] + ".zst")
                served = os.path.join(release, patch["path"])
                self.assertLess(os.path.getsize(served), len(NEW[path]) / 2)
                self.assertEqual(self.apply(os.path.join(previous, path), served), NEW[path])
                # Patches are served files: the manifest gives their digests too.
                with open(served, "rb") as f:
                    self.assertEqual(manifest["sha256"][patch["path"]], sha256(f.read()))
                self.assertEqual(manifest["sizes"][patch["path"]], os.path.getsize(served))
        # Nothing but the kept patches is left in the folder of patches.
        kept = sorted(p["path"] for p in manifest["patches"].values())
        self.assertEqual(self.patches_in(release), kept)
        # The files to download are those of the release itself, not the patches.
        self.assertCountEqual(manifest["updatelist"],
                              ["update/a.txt", "update/bin/core.dat", "update/new.dat", "update/small.txt"])
        self.assertEqual(make_manifest.served_files(manifest),
                         ["update/test.txt"] + manifest["updatelist"] + manifest["reglist"]
                         + [manifest["patches"][p]["path"] for p in manifest["patches"]])

    def test_the_old_release_may_use_another_top_folder(self):
        release = self.folder(NEW, DESCRIPTION)
        old = {("old123/" + path[7:]): data for path, data in OLD.items()}
        previous = self.folder(old, dict(DESCRIPTION, testfile="old123/test.txt", reglist=[]))
        manifest = make_manifest.build_manifest(release, "http://h/", previous, patch_level=3)
        self.assertIn("update/bin/core.dat", manifest["patches"])

    def test_a_second_run_replaces_the_patches(self):
        release, previous = self.releases()
        make_manifest.build_manifest(release, "http://h/", previous, patch_level=3)
        stale = os.path.join(release, "update/patches/stale.zst")
        with open(stale, "wb") as f:
            f.write(b"left over")
        # Without --previous the patches are neither files to download nor touched.
        plain = make_manifest.build_manifest(release, "http://h/")
        self.assertNotIn("patches", plain)
        self.assertTrue(os.path.exists(stale))
        self.assertEqual(make_manifest.served_files(plain),
                         ["update/test.txt"] + plain["updatelist"] + plain["reglist"])
        # With it, the folder of patches is made anew.
        manifest = make_manifest.build_manifest(release, "http://h/", previous, patch_level=3)
        self.assertFalse(os.path.exists(stale))
        self.assertEqual(sorted(manifest["patches"]), ["update/bin/core.dat", "update/reg/r.dat"])

    def test_the_folder_of_patches_is_reserved(self):
        files = dict(NEW, **{"update/patches/own.dat": b"a file of the application"})
        release = self.folder(files, dict(DESCRIPTION, updatelist=[
            "update/a.txt", "update/bin/core.dat", "update/new.dat", "update/small.txt",
            "update/patches/own.dat"]))
        with self.assertRaises(make_manifest.ReleaseError):
            make_manifest.build_manifest(release, "http://h/")

    def test_no_previous_release_folder(self):
        release, _ = self.releases()
        with self.assertRaises(make_manifest.ReleaseError):
            make_manifest.build_manifest(release, "http://h/", os.path.join(release, "missing"))

    def test_window_of_large_files(self):
        MiB = 1 << 20
        # zstd's default window reaches 128 MiB; beyond it --long=N; beyond 2 GiB no patch.
        cases = [(0, 27), (1, 27), (128 * MiB, 27), (128 * MiB + 1, 28), (130 * MiB, 28),
                 (1024 * MiB, 30), (2048 * MiB, 31), (2048 * MiB + 1, 32)]
        for size, log in cases:
            with self.subTest(size=size):
                self.assertEqual(make_manifest.window_log_for(size), log)


if __name__ == "__main__":
    unittest.main()
