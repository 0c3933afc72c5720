import numpy as np
import pytest

import vemo


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture(autouse=True)
def restore_threads():
    yield
    vemo.set_num_threads(0)
