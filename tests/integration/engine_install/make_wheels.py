#!/usr/bin/env python3
"""Builds the two small engine wheels the installer tests install offline.

usage: make_wheels.py OUT_DIR [VERSION]

The runtime wheel carries a console script `qb` answering `qb --version` with
"quillberg version VERSION"; the kernel-cache wheel is an empty package. Neither has
dependencies, so pip installs both with --no-index.
"""
import base64
import hashlib
import os
import sys
import zipfile

TAG = "py3-none-linux_x86_64"


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build(out_dir, dist, version, files, entry_points=None):
    wheel_version = version.replace("-", "_")
    info = f"{dist}-{wheel_version}.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: {dist.replace('_', '-')}\nVersion: {version}\n"
    ).encode()
    files[f"{info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: quillberg-tests\nRoot-Is-Purelib: true\nTag: {TAG}\n"
    ).encode()
    if entry_points:
        files[f"{info}/entry_points.txt"] = entry_points.encode()
    record = [record_line(n, d) for n, d in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    path = os.path.join(out_dir, f"{dist}-{wheel_version}-{TAG}.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return path


def main():
    out_dir = sys.argv[1]
    version = sys.argv[2] if len(sys.argv) > 2 else "0.3.1+gabc123"
    os.makedirs(out_dir, exist_ok=True)
    # With QB_SIM_BIN set, `qb daemon ...` becomes the engine simulator's daemon, so a test
    # can see the app relaunch the daemon through the tool it just installed.
    cli = (
        "import os\nimport sys\n\n\ndef main():\n"
        f"    if sys.argv[1:] == ['--version']:\n        print('quillberg version {version}')\n"
        "        return 0\n"
        "    sim = os.environ.get('QB_SIM_BIN')\n"
        "    if sim and sys.argv[1:2] == ['daemon']:\n"
        "        os.execv(sim, [sim] + sys.argv[1:])\n"
        "    print('qb: not a real engine', file=sys.stderr)\n    return 1\n"
    ).encode()
    runtime = build(
        out_dir,
        "quillberg",
        version,
        {"quillberg_fake/__init__.py": b"", "quillberg_fake/cli.py": cli},
        "[console_scripts]\nqb = quillberg_fake.cli:main\n",
    )
    kernel_version = version.replace("+", ".")
    kernel = build(
        out_dir, "quillberg_kernel_cache", kernel_version, {"quillberg_kernel_cache/__init__.py": b""}
    )
    print(runtime)
    print(kernel)


if __name__ == "__main__":
    main()
