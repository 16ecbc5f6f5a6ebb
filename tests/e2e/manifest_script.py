"""scripts/make-manifest loaded as a module, for the tests of its functions."""

import importlib.machinery
import importlib.util
import json
import os
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make-manifest")


def load_script():
    loader = importlib.machinery.SourceFileLoader("make_manifest", SCRIPT)
    loader_spec = importlib.util.spec_from_loader("make_manifest", loader)
    module = importlib.util.module_from_spec(loader_spec)
    loader.exec_module(module)
    return module


def write_release(test, files, description):
    """A release folder that lives as long as `test`: the files, given as
    path -> bytes, and release.json with `description`."""
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    for path, data in files.items():
        target = os.path.join(folder.name, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    with open(os.path.join(folder.name, "release.json"), "w") as f:
        json.dump(description, f)
    return folder.name
