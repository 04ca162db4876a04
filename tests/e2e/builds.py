"""The programs the end-to-end tests run, when no ctest entry named them:
the checkout's own win64 build with the native sim (tools/soak and runs by
hand: `/usr/bin/python3 -m pytest -s tests/e2e/test_agent_soak.py`). The
names are those that tests/e2e/CMakeLists.txt sets."""
import os
from pathlib import Path


def win64_defaults(root):
    b, native = Path(root) / "build" / "win64", Path(root) / "build" / "native"
    return {
        "KOLU_E2E_KOLUCTL": b / "koluctl" / "koluctl.exe",
        "KOLU_E2E_WINE": "1",
        "KOLU_E2E_SIM": native / "sim" / "sim",
        "KOLU_E2E_SOFTHUB": b / "softhub" / "softhub.sys",
        "KOLU_E2E_ZANTHE": b / "zanthe" / "zanthe.exe",
        "KOLU_E2E_KOLU_DLL": b / "kolu" / "control" / "kolu.dll",
        "KOLU_E2E_ZPOKE": b / "tests" / "agent_tools" / "zpoke.exe",
        "KOLU_E2E_SOFTHUB_HOST": b / "softhub" / "softhub-host.exe",
        "KOLU_E2E_DIST": Path(root) / "dist",
        "KOLU_E2E_ARTIFACTS": b / "tests" / "e2e" / "artifacts" / "by-hand",
    }


def fill_environment(root):
    """Sets the win64 build's programs when none is named and that build
    has the agent; anything already set stays."""
    if os.environ.get("KOLU_E2E_KOLUCTL"):
        return
    defaults = win64_defaults(root)
    if Path(defaults["KOLU_E2E_ZANTHE"]).is_file():
        for k, v in defaults.items():
            os.environ.setdefault(k, str(v))
