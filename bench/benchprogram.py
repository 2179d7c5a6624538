"""The program of a benchmark, built before it runs: the benchmarks' own
programs are not part of `make build` (CMake's `bench` target builds all of
them, a program's name builds one)."""
import os
import subprocess


def bench_program(build, name):
    """The path of program `name` of build folder `build`, built first."""
    subprocess.run(["cmake", "--build", build, "--target", name], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, name)
