"""A module whose import fails, for the command line's tests."""

raise RuntimeError("this module fails as it is imported")
