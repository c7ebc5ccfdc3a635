"""`pip install --no-build-isolation .` from a copy of the source tree into a fresh venv that sees
Debian's packages, as a new user installs it; the installed package gives the build's bits."""

import os
import pathlib
import shutil
import subprocess

import numpy

import shelving_eq
from conftest import float_signal

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def test_pip_installs_the_package_into_a_venv(tmp_path):
    tree = tmp_path / "src"
    shutil.copytree(SOURCE, tree, ignore=shutil.ignore_patterns(
        ".git", "build*", "shelving-eq-demo-*", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    env = dict(os.environ, TMPDIR=str(tmp_path), PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_CACHE_DIR="1", PIP_NO_INDEX="1", SHELVING_EQ_JOBS="2")
    env.pop("PYTHONPATH", None)
    install = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "."],
                             cwd=tree, env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr

    x = float_signal(20000, 2, seed=7)
    numpy.save(tmp_path / "x.npy", x)
    script = ("import sys, numpy, shelving_eq; x = numpy.load(sys.argv[1]); "
              "print(shelving_eq.__file__); "
              "numpy.save(sys.argv[2], shelving_eq.process(x, 48000, high_gain=6))")
    run = subprocess.run([str(venv / "bin" / "python3"), "-c", script, str(tmp_path / "x.npy"),
                          str(tmp_path / "y.npy")], env=env, cwd=tmp_path, capture_output=True,
                         text=True, check=True)
    assert run.stdout.startswith(str(venv))
    installed = numpy.load(tmp_path / "y.npy")
    assert installed.tobytes() == shelving_eq.process(x, 48000, high_gain=6).tobytes()
