"""Helpers of the range-search tests: stand-in sessions and small layers."""
import numpy as np
import pytest


class Desc:
    def __init__(self, name, shape=None):
        self.name, self.shape = name, shape


class FakeSession:
    """A layer session that records the shapes it was fed and answers with `fn(feed)`."""

    def __init__(self, inputs, outputs, fn):
        self._inputs = [Desc(n) for n in inputs]
        self._outputs = [Desc(*o) if isinstance(o, tuple) else Desc(o) for o in outputs]
        self.fn = fn
        self.calls = []

    def get_inputs(self):
        return list(self._inputs)

    def get_outputs(self):
        return list(self._outputs)

    def run(self, feed):
        self.calls.append({k: np.shape(v) for k, v in feed.items()})
        return self.fn(feed)


@pytest.fixture
def flags():
    """The module flags at their load-time values for the test, restored afterwards."""
    from vexa.api import dorvane
    mp = pytest.MonkeyPatch()
    for name, value in (("use_cpputils", True), ("DEBUG_MMSE_SKIP", False), ("DEBUG_TQDM_MORE", True)):
        mp.setattr(dorvane, name, value)
    yield dorvane
    mp.undo()
