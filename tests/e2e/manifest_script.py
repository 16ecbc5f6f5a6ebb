"""scripts/make-manifest loaded as a module, for the tests of its functions."""

import importlib.machinery
import importlib.util
import os

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make-manifest")


def load_script():
    loader = importlib.machinery.SourceFileLoader("make_manifest", SCRIPT)
    loader_spec = importlib.util.spec_from_loader("make_manifest", loader)
    module = importlib.util.module_from_spec(loader_spec)
    loader.exec_module(module)
    return module
