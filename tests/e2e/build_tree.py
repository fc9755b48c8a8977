"""A build folder as a comparable list: the patch tests' view of a tree
(kept for the tests that import it from here)."""

from helpers import tree  # noqa: F401
