"""Upper bounds on elapsed time for the Python checks, as time_bound.h gives the C++ tests (read
that file's top comment): comparable work measured in the same check, three times that plus a
fixed allowance for one scheduling delay; lower bounds stay exact. And the one wait of the checks
for what must come, as wait_until.h gives the C++ tests: it ends when the condition holds and is
bounded by WAIT_S, the suite's one limit; a socket that waits for an answer has the same limit.

    w = time_bound.Stopwatch(); ...; ref = w.ms()
    w.restart(); ...; ok = time_bound.within(w.ms(), ref)
    ok = time_bound.wait_until(lambda: ...)
"""
import time

# One scheduling delay of a busy 2-core machine or the user-mode emulator, with room
# (kTimeAllowanceMs).
ALLOWANCE_MS = 1000.0
# How long an event that must come is waited for (kWaitLimit): long enough for a loaded 2-core
# machine and the user-mode emulator, well inside ctest's limit of a test (300 s).
WAIT_S = 120.0


class Stopwatch:
    """Milliseconds since it was made or last restarted, on the monotonic clock."""

    def __init__(self):
        self.start = time.monotonic()

    def restart(self):
        self.start = time.monotonic()

    def ms(self):
        return (time.monotonic() - self.start) * 1000.0


def bound_ms(reference_ms, allowance_ms=ALLOWANCE_MS):
    """The most that work may take when comparable work took reference_ms."""
    return 3 * reference_ms + allowance_ms


def within(took_ms, reference_ms, allowance_ms=ALLOWANCE_MS):
    return took_ms < bound_ms(reference_ms, allowance_ms)


def wait_until(cond, poll=0.05):
    """Calls cond every poll seconds until it gives a true value (True) or WAIT_S has passed
    (False, after one last call)."""
    end = time.monotonic() + WAIT_S
    while not cond():
        if time.monotonic() >= end:
            return bool(cond())
        time.sleep(poll)
    return True


def measured_sleep_ms(ms):
    """What a plain sleep of ms takes now: the measure for a time-out of that length."""
    w = Stopwatch()
    time.sleep(ms / 1000.0)
    return w.ms()
