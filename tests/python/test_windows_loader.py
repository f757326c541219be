"""The package's loader as it behaves on Windows, where no Python runs
here: sys.platform, os.add_dll_directory and ctypes.CDLL faked, and the
paths it chooses checked. A wheel's package holds morvax_wrapper.dll and
morvax.dll beside its modules: the loader loads the wrapper by its full
path and adds that folder to the DLL search path first."""

import ctypes
import os
import sys
import tempfile
import types
import unittest
from unittest import mock

from morvax_wrapper import _loader

PACKAGE = os.path.dirname(os.path.abspath(_loader.__file__))
WHEEL_LOCATION = types.SimpleNamespace(LIBRARY_DIR=".", LIBRARY_NAME="morvax_wrapper.dll")


class FakeWindows:
    """sys.platform "win32", a recording add_dll_directory and CDLL, and
    the files that exist."""

    def __init__(self, test, location, existing=(), environ=None):
        self.events = []
        patches = [
            mock.patch.object(sys, "platform", "win32"),
            mock.patch.object(os, "add_dll_directory", self.add_dll_directory, create=True),
            mock.patch.object(ctypes, "CDLL", self.cdll),
            mock.patch.object(_loader, "_location", location),
            mock.patch.object(_loader, "_loaded", None),
            mock.patch.object(_loader, "_dll_directories", {}),
            mock.patch.object(_loader, "declare", lambda library: library),
            mock.patch.object(os.path, "exists", lambda path: path in existing),
            mock.patch.dict(os.environ),  # restored at the end
        ]
        for patch in patches:
            patch.start()
            test.addCleanup(patch.stop)
        os.environ.pop(_loader.LIBRARY_ENV, None)
        os.environ.update(environ or {})

    def add_dll_directory(self, folder):
        self.events.append(("add_dll_directory", folder))
        return object()

    def cdll(self, path, *args, **kwargs):
        self.events.append(("CDLL", path))
        return types.SimpleNamespace(_name=path)


class LoaderOnWindows(unittest.TestCase):
    def test_the_wheels_wrapper_beside_the_package_is_loaded_with_its_folder_searched(self):
        wrapper = os.path.join(PACKAGE, "morvax_wrapper.dll")
        fake = FakeWindows(self, WHEEL_LOCATION, existing={wrapper})
        self.assertEqual(_loader.library_candidates(), [wrapper, "morvax_wrapper.dll"])
        library = _loader.load()
        self.assertEqual(library._name, wrapper)
        self.assertEqual(fake.events, [("add_dll_directory", PACKAGE), ("CDLL", wrapper)])
        _loader.load()  # once: the folder is not added again
        self.assertEqual(len(fake.events), 2)

    def test_the_environment_variables_file_has_its_own_folder_searched(self):
        folder = tempfile.gettempdir()
        wrapper = os.path.join(folder, "vendor", "morvax_wrapper.dll")
        fake = FakeWindows(self, WHEEL_LOCATION, existing={wrapper},
                           environ={_loader.LIBRARY_ENV: wrapper})
        _loader.load()
        self.assertEqual(fake.events, [("add_dll_directory", os.path.dirname(wrapper)),
                                       ("CDLL", wrapper)])

    def test_without_the_library_beside_it_the_name_alone_gets_the_standard_search(self):
        fake = FakeWindows(self, None)
        self.assertEqual(_loader.library_candidates(), ["morvax_wrapper.dll"])
        _loader.load()
        self.assertEqual(fake.events, [("CDLL", "morvax_wrapper.dll")])

    def test_a_relative_path_is_made_whole_before_its_folder_is_added(self):
        fake = FakeWindows(self, None)
        _loader.load(os.path.join("bin", "morvax_wrapper.dll"))
        folder = os.path.abspath("bin")
        self.assertEqual(fake.events, [("add_dll_directory", folder),
                                       ("CDLL", os.path.join(folder, "morvax_wrapper.dll"))])

    def test_on_linux_no_folder_is_added(self):
        self.assertNotEqual(sys.platform, "win32")
        with mock.patch.object(ctypes, "CDLL", lambda path: path):
            self.assertEqual(_loader._open("/somewhere/libmorvax_wrapper.so"),
                             "/somewhere/libmorvax_wrapper.so")


if __name__ == "__main__":
    unittest.main()
