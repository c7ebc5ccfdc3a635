"""Filters a folder of audio files on Dask distributed, as `shelving-eq process IN... -o DIR` does:
each file read on a worker with soundfile, filtered by shelving_eq and written into the output
folder under its own name in its own format and encoding. A file that fails is reported alone.

  python3 filter_folder.py IN_DIR OUT_DIR [SCHEDULER]   # no SCHEDULER: a local cluster
"""

import os
import sys

import soundfile

import shelving_eq

# Each encoding read as the dtype whose path the tool takes for it: at most 16 bits through the
# 16-bit path, 24- and 32-bit PCM as integers, floats as floats (lossy codecs decode to floats).
DTYPES = {"PCM_S8": "int16", "PCM_U8": "int16", "PCM_16": "int16", "ULAW": "int16",
          "ALAW": "int16", "PCM_24": "int32", "PCM_32": "int32", "DOUBLE": "float64"}


def filter_file(path, out_dir, parameters):
    """Filters one file into out_dir; returns (path, None) or (path, the error's text)."""
    try:
        info = soundfile.info(path)
        dtype = DTYPES.get(info.subtype, "float32")
        samples, rate = soundfile.read(path, dtype=dtype, always_2d=True)
        out = shelving_eq.process(samples, rate, **parameters)
        target = os.path.join(out_dir, os.path.basename(path))
        soundfile.write(target, out, rate, subtype=info.subtype, format=info.format)
        return path, None
    except Exception as error:  # reported per file; the others carry on
        return path, f"{type(error).__name__}: {error}"


def filter_folder(client, paths, out_dir, **parameters):
    """Filters every path on the client's workers; returns {path: error text or None}."""
    os.makedirs(out_dir, exist_ok=True)
    futures = client.map(filter_file, paths, out_dir=out_dir, parameters=parameters, pure=False)
    return dict(client.gather(futures))


if __name__ == "__main__":
    from distributed import Client, LocalCluster

    in_dir, out_dir = sys.argv[1], sys.argv[2]
    paths = sorted(os.path.join(in_dir, name) for name in os.listdir(in_dir))
    client = Client(sys.argv[3]) if len(sys.argv) > 3 else Client(LocalCluster(processes=True))
    client.upload_file(__file__)  # the workers import filter_file from it
    failed = {p: e for p, e in filter_folder(client, paths, out_dir).items() if e}
    for path, error in failed.items():
        print(f"{path}: {error}", file=sys.stderr)
    print(f"Filtered {len(paths) - len(failed)} of {len(paths)} files into {out_dir}")
    sys.exit(1 if failed else 0)
