"""The wheel carries native libraries: tag it for their platform (any Python
3, no ABI of its own: the package binds them with ctypes). The platform is
the build machine's, or $MORVAX_WHEEL_PLATFORM (win_amd64 for the DLLs of
the Windows build)."""

import os

from setuptools import setup
from wheel.bdist_wheel import bdist_wheel


class PlatformWheel(bdist_wheel):
    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", os.environ.get("MORVAX_WHEEL_PLATFORM") or platform


setup(cmdclass={"bdist_wheel": PlatformWheel})
