#!/usr/bin/env python3
"""A 50-page PDF printed through the program's spooler backend on a private
CUPS server (cups-pdf queue): pages per second from print_bench, and the
peak resident memory of that run (the goal: one page bitmap alive at a time,
so the peak stays near one page, not fifty). Needs root for cupsd; reports,
never fails a build.

    sudo python3 bench/print_bench.py [build/dev]
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from cups_rig import CupsRig  # noqa: E402

PAGES = 50


def make_pdf(folder):
    ps = os.path.join(folder, "fifty.ps")
    with open(ps, "w") as f:
        f.write(f"%!PS-Adobe-3.0\n%%Pages: {PAGES}\n<< /PageSize [595 842] >> setpagedevice\n")
        f.write("/Helvetica findfont 24 scalefont setfont\n")
        for i in range(PAGES):
            f.write(f"%%Page: {i + 1} {i + 1}\n{(i % 7) / 7} 0.5 0.8 setrgbcolor 40 40 515 762 rectfill\n"
                    f"0 setgray 100 400 moveto (Page {i + 1}) show showpage\n")
    pdf = os.path.join(folder, "fifty.pdf")
    subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", f"-sOutputFile={pdf}", ps],
                   check=True)
    return pdf


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "dev")
    binary = os.path.join(build, "bench", "print_bench")
    root = tempfile.mkdtemp(prefix="vk-cups-bench-")
    rig, why = CupsRig.start(root)
    if rig is None:
        print(f"print bench skipped: {why}")
        shutil.rmtree(root, ignore_errors=True)
        return
    try:
        rig.add_queue("Bench", default=True)
        env = rig.env
        env["VELKRIN_BENCH_PDF"] = make_pdf(root)
        env["VELKRIN_BENCH_PRINTER"] = "Bench"
        subprocess.run([binary], env=env, check=False)
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print(f"print bench: {PAGES}-page PDF, peak RSS of the largest child {peak_kib / 1024:.1f} MiB")
    finally:
        rig.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
