"""Builds the extension of shelving_eq with the project's CMake, so that it is compiled from the same
sources with the same flags as the plug-ins; see pyproject.toml for the rest."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        import pybind11

        source = pathlib.Path(__file__).parent.resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(
            ["cmake", "-S", str(source), "-B", str(build), *generator,
             "-DCMAKE_BUILD_TYPE=Release", "-DSHELVING_EQ_PYTHON=ON",
             "-DSHELVING_EQ_TESTS=OFF", "-DSHELVING_EQ_TOOLS=OFF", "-DSHELVING_EQ_PLUGINS=OFF",
             f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
            check=True)
        jobs = os.environ.get("SHELVING_EQ_JOBS", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "_shelving_eq", "-j", jobs],
                       check=True)
        built = next((build / "python" / "shelving_eq").glob("_shelving_eq*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("shelving_eq._shelving_eq", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
