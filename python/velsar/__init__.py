"""Companion package of the native velsar client.

The extension module imports three modules of this package at run time:

- ``velsar.errors``: the exception classes its failures are raised as;
- ``velsar.values``: the EDN value classes it builds and recognises;
- ``velsar._api``: the helpers and records it builds its results with.

Importing the package imports none of them, so a missing or broken module
shows up only where the extension first needs it.
"""

# The extension module may sit in another directory named velsar on the search path (a build
# tree); let the package find it there too.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
