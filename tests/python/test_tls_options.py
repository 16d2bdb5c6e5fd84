"""The TLS arguments of the channel-opening functions, checked at the call."""

from __future__ import annotations

import pytest

probe = pytest.importorskip("_velsar_bridge_probe")

REFUSED = "custom TLS options require an https:// endpoint"


@pytest.mark.parametrize(
    "tls, ca, domain, expected",
    [
        pytest.param(False, None, None, None, id="plain"),
        pytest.param(True, None, None, (None, None), id="tls-no-ca-no-domain"),
        pytest.param(True, b"PEM", None, (b"PEM", None), id="tls-ca"),
        pytest.param(True, None, "db.example", (None, "db.example"), id="tls-domain"),
        pytest.param(True, b"", "", (b"", ""), id="tls-empty-both-kept"),
        pytest.param(False, b"", None, ValueError(REFUSED), id="no-tls-empty-ca"),
        pytest.param(False, None, "", ValueError(REFUSED), id="no-tls-empty-domain"),
        pytest.param(False, b"PEM", "db.example", ValueError(REFUSED), id="no-tls-both"),
        pytest.param(1, None, None, TypeError("argument 'tls' must be bool, not int"), id="tls-int"),
        pytest.param(True, bytearray(b"PEM"), None, (b"PEM", None), id="tls-ca-bytearray"),
        pytest.param(True, [80, 69, 77], None, (b"PEM", None), id="tls-ca-int-list"),
        pytest.param(None, None, None, TypeError("argument 'tls' must be bool, not NoneType"), id="tls-none"),
        pytest.param(True, "PEM", None, TypeError("argument 'tls_ca': Can't extract `str` to `Vec`"), id="ca-str"),
        pytest.param(True, [256], None, OverflowError("argument 'tls_ca': byte value 256 out of range"), id="ca-byte-too-big"),
        pytest.param(True, None, b"x", TypeError("argument 'tls_domain' must be str or None, not bytes"), id="domain-bytes"),
    ],
)
def test_tls_argument_table(tls, ca, domain, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as caught:
            probe.tls_options(tls, ca, domain)
        assert str(caught.value) == str(expected)
    else:
        assert probe.tls_options(tls, ca, domain) == expected
