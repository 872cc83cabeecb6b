"""What the runner is measuring and how far it is, on stderr only (the output files never change).

A bar from tqdm when it is installed and stderr is a terminal; otherwise one line per step with a
counter, which also reads well in a log. Workers run with stderr piped to the runner, so they always
print lines, and the runner relays them above its bar.
"""
import sys
import time

try:
    from tqdm import tqdm as _tqdm
except ImportError:   # tqdm is optional: plain lines do the same job
    _tqdm = None


class Progress:
    def __init__(self, total, title, bar=True):
        self.total = total
        self.title = title
        self.k = 0
        self.t0 = time.perf_counter()
        use_bar = bar and _tqdm is not None and sys.stderr.isatty() and total
        self.bar = _tqdm(total=total, desc=title, file=sys.stderr, leave=True) if use_bar else None

    def step(self, label):
        """Announces the next measurement; the previous one counts as done."""
        if self.bar is not None:
            if self.k:
                self.bar.update(1)
            self.bar.set_postfix_str(label)
        else:
            counter = f"{self.k + 1}/{self.total}" if self.total else str(self.k + 1)
            print(f"[{self.title} {counter}, {time.perf_counter() - self.t0:.0f} s] {label}",
                  file=sys.stderr, flush=True)
        self.k += 1

    def say(self, line):
        """A line of its own (a worker's progress, a failure), kept clear of the bar."""
        if self.bar is not None:
            self.bar.write(line, file=sys.stderr)
        else:
            print(line, file=sys.stderr, flush=True)

    def close(self):
        if self.bar is not None:
            if self.k:
                self.bar.update(1)
            self.bar.close()
