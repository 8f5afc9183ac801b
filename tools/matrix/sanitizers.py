"""The module under the sanitizers, and fuzzed.

tools/sanitizers: the suite against an AddressSanitizer +
UndefinedBehaviorSanitizer build (meson's b_sanitize, with GCC).  The
interpreter is not instrumented, so the sanitizer runtime is preloaded,
and PYTHONMALLOC=malloc makes every interpreter object a malloc block that
ASan watches.  (A freed name buffer that only the kernel reads escapes ASan;
the suite's runs under PYTHONMALLOC=debug catch that.)  Leak detection is
off: the uninstrumented interpreter leaves many objects alive at exit.

tools/fuzz: atheris throws arbitrary arguments at replace(), guided by the
coverage of the module's own code: the module is built with clang's
-fsanitize=fuzzer-no-link and AddressSanitizer, and run with atheris's
runtime, which holds libFuzzer and ASan together.  Then every input it kept
runs again against the ordinary build under the interpreter's debug
allocator.  The module's edge coverage is reported at the start and at the
end of the guided run.
"""

from __future__ import annotations

import glob
import os
import re

from . import debian, jobs
from .interpreter import Interpreter

ASAN_OPTIONS = (
    "detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:"
    "strict_string_checks=1"
)
SANITIZE = ("-Db_sanitize=address,undefined", "-Db_lundef=false")
# The clang whose sanitizer ABI matches atheris's runtime (ASan v8).
CLANG = "clang++-16"
FUZZ_OPTIONS = (
    "-Db_sanitize=address",
    "-Db_lundef=false",
    "-Dcpp_args=-fsanitize=fuzzer-no-link",
    "-Dcpp_link_args=-fsanitize=fuzzer-no-link",
)


def runtime_env() -> dict[str, str]:
    """What a run against the GCC sanitizer build needs."""
    libasan = jobs.ask(["c++", "-print-file-name=libasan.so"]).stdout.strip()
    return {
        "LD_PRELOAD": libasan,
        "ASAN_OPTIONS": ASAN_OPTIONS,
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
        "PYTHONMALLOC": "malloc",
    }


def sanitizer_module(
    interp: Interpreter, sdist: str, out: str, log: jobs.Log
) -> str:
    """The ASan + UBSan build's module file, in directory out."""
    interp.build(sdist, out, log, form="module", options=SANITIZE, werror=True)
    return out


def run_sanitizers(
    interp: Interpreter, sdist: str, work: str, log: jobs.Log
) -> None:
    module = sanitizer_module(interp, sdist, os.path.join(work, "asan"), log)
    # A sanitizer report goes to the real stderr, not into a capture file
    # that dies with the aborted process.
    env = dict(runtime_env(), PYTEST_ADDOPTS="--capture=sys")
    interp.test(log, module=module, env=env)


def coverage(text: str) -> tuple[int | None, int | None, int | None]:
    """(edges of the module, covered after the corpus was read, covered at
    the end) from libFuzzer's output."""
    total = re.search(
        r"Loaded 1 modules\s+\((\d+) inline 8-bit counters\)", text
    )
    covs = [
        int(c) for c in re.findall(r"^#\d+\s+\w+\s+cov: (\d+)", text, re.M)
    ]
    inited = re.search(r"^#\d+\s+INITED\b(?:.*?cov: (\d+))?", text, re.M)
    start = int(inited[1]) if inited and inited[1] else (0 if inited else None)
    return (
        int(total[1]) if total else None,
        start,
        covs[-1] if covs else None,
    )


def fuzz(
    interp: Interpreter,
    sdist: str,
    seconds: int,
    out: str,
    work: str,
    log: jobs.Log,
    *,
    wheel: str | None = None,
) -> str:
    """The guided run and the replay; returns the coverage line."""
    debian.ensure([CLANG], log)
    corpus = os.path.join(out, "corpus")
    os.makedirs(corpus, exist_ok=True)
    module = os.path.join(work, "fuzz-module")
    interp.build(
        sdist,
        module,
        log,
        form="module",
        options=FUZZ_OPTIONS,
        werror=True,
        env={"CXX": CLANG},
    )
    pins = interp.pins("fuzz", log)
    venv = interp.environment("fuzz", pins, log)
    runtime = os.path.join(interp.site_packages(venv), "asan_with_fuzzer.so")
    if not os.path.exists(runtime):
        raise jobs.Failed(f"atheris has no {runtime}")
    symbolizer = f"/usr/lib/llvm-{CLANG.rsplit('-', 1)[1]}/bin/llvm-symbolizer"
    env = {
        "LD_PRELOAD": runtime,
        "ASAN_OPTIONS": ASAN_OPTIONS,
        "PYTHONMALLOC": "malloc",
    }
    if os.path.exists(symbolizer):
        env["ASAN_SYMBOLIZER_PATH"] = symbolizer
    log.say(f"--- guided run, {seconds} s, against the instrumented build")
    guided = jobs.Log("guided", work)
    try:
        interp.test(
            guided,
            module=module,
            env=env,
            requirements=pins,
            script=[
                "tests/fuzz_replace.py",
                f"-max_total_time={seconds}",
                f"-artifact_prefix={out}/",
                corpus,
            ],
        )
    finally:
        text = guided.text()
        log.write(text)
        log.cpu += guided.cpu
        guided.close()
    total, start, end = coverage(text)
    if total is None or end is None:
        raise jobs.Failed("libFuzzer reported no coverage of the module")
    line = (
        f"the module's edge coverage: {start} at the start, {end} at the "
        f"end, of {total} edges"
    )
    log.say(line)
    inputs = sorted(glob.glob(os.path.join(corpus, "*")))
    log.say(
        f"--- the {len(inputs)} inputs kept, again, against the ordinary "
        "build under PYTHONMALLOC=debug"
    )
    if inputs:
        plain = None
        if wheel is None:
            plain = os.path.join(work, "plain-module")
            interp.build(sdist, plain, log, form="module")
        # Given files, libFuzzer runs each once and fuzzes nothing.
        interp.test(
            log,
            wheel=wheel,
            module=plain,
            env={"PYTHONMALLOC": "debug"},
            requirements=pins,
            script=["tests/fuzz_replace.py", *inputs],
        )
    return line
