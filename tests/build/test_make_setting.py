"""The passphrase setting passes through make as data: never expanded, never replaced.

make imports the environment as variables; expanding one would run a `$(shell ...)` inside it
(on a dry run too), stop make on a stray `$(`, or turn a value into nothing, and the build
would then fall back to the public sample passphrase. A probe target, added to the project's
Makefile on the command line, shows the environment that every recipe (cmake, pip) receives.
"""

import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETTING_VARIABLES = ("BLOB_KEY_PASSPHRASE", "BLOB_KEY_PASSPHRASE_FILE")
PROBE = "zemo-setting-probe"
# Prints each setting variable as the recipe sees it: a mark, then the value, or "unset".
PROBE_RULE = (
    PROBE + ": ; @for v in " + " ".join(SETTING_VARIABLES) + "; do "
    'if [ -n "$${!v+set}" ]; then printf "%s=[%s]\\n" "$$v" "$${!v}"; '
    'else printf "%s unset\\n" "$$v"; fi; done'
)


def run_make(tmp_path, env_extra, *targets, dry_run=False):
    env = {k: v for k, v in os.environ.items() if k not in SETTING_VARIABLES and k != "MAKEFLAGS"}
    env.update(env_extra)
    command = ["make", "--no-print-directory", "-C", ROOT, "--eval=" + PROBE_RULE] + (
        ["-n"] if dry_run else []
    )
    return subprocess.run(
        command + list(targets),
        env=env,
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=120,
    )


def seen(probe):
    """{variable: value or None} from the probe's output."""
    values = {}
    for line in probe.stdout.splitlines():
        if line.endswith(" unset"):
            values[line[: -len(" unset")]] = None
        else:
            name, _, value = line.partition("=")
            values[name] = value[1:-1]
    return values


FORMS = [
    # (what, the value): each given by the user, so each must reach the build exactly as it is.
    ("make function call", "x$(shell touch {pwned})y"),
    ("expands to nothing", "$(nothing_at_all)"),
    ("unbalanced", "abc$(def"),
    ("variable reference", "$$HOME ${ROOT} $@"),
    ("empty", ""),
]


@pytest.mark.parametrize("variable", SETTING_VARIABLES)
@pytest.mark.parametrize("what, value", FORMS, ids=[f[0] for f in FORMS])
def test_setting_reaches_recipes_unexpanded(tmp_path, variable, what, value):
    pwned = tmp_path / "pwned"
    value = value.replace("{pwned}", str(pwned))
    other = [v for v in SETTING_VARIABLES if v != variable][0]
    # A dry run of the real targets parses every makefile and expands every recipe.
    dry = run_make(tmp_path, {variable: value}, "wheel", "test", dry_run=True)
    assert dry.returncode == 0, dry.stderr
    probe = run_make(tmp_path, {variable: value}, PROBE)
    assert probe.returncode == 0, probe.stderr
    assert not pwned.exists(), "make ran a command held in the setting"
    # No fallback to the sample: the value given, byte for byte, and nothing added beside it.
    assert seen(probe) == {variable: value, other: None}


def test_without_a_setting_the_sample_is_used(tmp_path):
    probe = run_make(tmp_path, {}, PROBE)
    assert probe.returncode == 0, probe.stderr
    sample = os.path.join(ROOT, "examples", "passphrase.txt")
    assert seen(probe) == {"BLOB_KEY_PASSPHRASE": None, "BLOB_KEY_PASSPHRASE_FILE": sample}
