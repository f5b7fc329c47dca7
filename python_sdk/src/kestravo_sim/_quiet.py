"""Imported before asyncssh: cryptography warns about DSA when asyncssh loads, which would
clutter every test run and the command's output."""

import warnings

try:
    from cryptography.utils import CryptographyDeprecationWarning

    warnings.filterwarnings("ignore", category=CryptographyDeprecationWarning)
except ImportError:  # pragma: no cover - asyncssh's own import will fail and say why
    pass
