"""build_target -- builds one target of a configured build directory for a benchmark, and says
where the program is."""
import os
import subprocess
import sys


def build_target(build, target):
    """Builds `target` in the build directory `build` and returns the path of its program in
    build/bench; ends the benchmark with the build's output when the build fails."""
    made = subprocess.run(["cmake", "--build", build, "--target", target, "-j4"],
                          capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit(made.stdout + made.stderr)
    return os.path.join(build, "bench", target)
