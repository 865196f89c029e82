import __future__

import zelvo


def test_version_attributes():
    assert zelvo.__version__ == "4.2.4"
    assert zelvo.__version_info__ == (4, 2, 4)
    assert ".".join(str(i) for i in zelvo.__version_info__) == zelvo.__version__
    assert zelvo.__doc__ == "\nThe Python Zelvo package\n"
    assert zelvo.__all__ == []
    assert zelvo.__cached__ is None
    assert zelvo.__path__ == [""]
    for name in ("division", "absolute_import", "print_function", "unicode_literals"):
        assert getattr(zelvo, name) is getattr(__future__, name)


def test_no_helper_names_leak():
    allowed = {"__all__", "__builtins__", "__cached__", "__doc__", "__file__", "__loader__",
               "__name__", "__package__", "__path__", "__spec__", "__version__",
               "__version_info__", "absolute_import", "division", "print_function",
               "unicode_literals", "iban", "sepa", "swift", "datev", "ebics"}
    assert set(vars(zelvo)) <= allowed
