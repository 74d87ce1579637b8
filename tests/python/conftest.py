"""Fixtures of the binding's tests: a scenario file for the simulated system
and the library opened against it."""

import json
import os

import pytest

import quorix


@pytest.fixture
def scenario(tmp_path, monkeypatch):
    """Writes a scenario document and points the library at it; returns the
    function that does so, which returns the document."""
    def use(doc):
        path = tmp_path / "scenario.json"
        path.write_text(json.dumps(doc))
        monkeypatch.setenv("QUORIX_SIM_SCENARIO", str(path))
        return doc
    # Keep the library's log out of the machine's directories.
    monkeypatch.setenv("QUORIX_SYSTEM_DIR", str(tmp_path / "system"))
    monkeypatch.delenv("QUORIX_SIM_SCENARIO", raising=False)
    return use


@pytest.fixture
def opened(scenario):
    """Opens the library against a scenario document and closes it after the test."""
    libs = []

    def open_with(doc):
        scenario(doc)
        lib = quorix.open()
        libs.append(lib)
        return lib
    yield open_with
    for lib in libs:
        lib.close()


def pytest_configure(config):
    # An installed package finds its library itself (tests/python/installed.cmake).
    if not os.environ.get("QUORIX_LIBRARY") and not os.environ.get("QX_INSTALLED_PACKAGE"):
        raise pytest.UsageError("QUORIX_LIBRARY must name the built library (ctest sets it)")
