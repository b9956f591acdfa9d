"""scripts/setup.sh's steps: a failing one shows its log, an interrupted one
only says so. The script, sourced, only defines its functions; a step is
run here as the script runs pip, in a process group of its own that the test
interrupts as a terminal's Ctrl-C does."""

import os
import pathlib
import signal
import subprocess
import sys

import pytest

from ptys import PATIENCE, wait_until

SETUP = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "setup.sh"

# Steps that tell they are under way (the file "started"), then wait: as pip
# does at Ctrl-C, one reports and exits 1; as most tools do, one dies of it.
PIP_LIKE = (
    "import pathlib, sys, time\n"
    "print('Collecting cmake\\n' * 60)\n"
    "pathlib.Path('started').touch()\n"
    "try:\n"
    "    time.sleep(60)\n"
    "except KeyboardInterrupt:\n"
    "    print('ERROR: Operation cancelled by user')\n"
    "    sys.exit(1)\n"
)
STEPS = {
    "reports and exits 1 (pip)": [sys.executable, "-c", PIP_LIKE],
    "dies of the signal": ["sh", "-c", "touch started; exec sleep 60"],
}


def run_step(tmp_path, step, interrupt) -> subprocess.CompletedProcess:
    script = f'source "{SETUP}"; stop_on_signals; quietly "$PWD/step.log" "pip install cmake" "$@"; echo after'
    proc = subprocess.Popen(
        ["bash", "-c", script, "bash", *step],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,  # its own process group, as a terminal's foreground job
    )
    try:
        if interrupt:
            assert wait_until(lambda: (tmp_path / "started").exists())
            os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


@pytest.mark.parametrize("step", STEPS.values(), ids=STEPS.keys())
def test_ctrl_c_during_a_step_says_interrupted_and_dies_of_it(tmp_path, step):
    result = run_step(tmp_path, step, interrupt=True)
    # Killed by SIGINT (a shell shows 130), so that run.sh stops as well.
    assert (result.returncode, result.stdout, result.stderr) == (-signal.SIGINT, "", "setup: interrupted\n")


def test_a_step_that_fails_shows_its_log(tmp_path):
    log = tmp_path / "step.log"
    result = subprocess.run(
        ["bash", "-c", f'source "{SETUP}"; quietly "{log}" "pip install cmake" sh -c "echo no such package; exit 3"'],
        capture_output=True,
        text=True,
        timeout=PATIENCE,
    )
    assert (result.returncode, result.stderr) == (1, f"no such package\nsetup: pip install cmake failed (log in {log})\n")
