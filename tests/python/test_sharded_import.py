import importlib
import sys

import pytest


@pytest.mark.parametrize("missing", ["distributed", "dask.array"])
def test_import_without_dask_says_what_to_install(monkeypatch, missing):
    # A None entry makes Python's import fail as for a package not installed.
    monkeypatch.setitem(sys.modules, missing, None)
    monkeypatch.delitem(sys.modules, "vemo_dask", raising=False)
    with pytest.raises(ImportError) as info:
        importlib.import_module("vemo_dask")
    assert str(info.value) == ("vemo_dask needs Dask's distributed scheduler: pip install \"vemo[dask]\" "
                               "(or pip install \"dask[distributed]\")")
