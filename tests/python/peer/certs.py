"""Certificates made at test time with the openssl command: a test CA, a
server certificate for 127.0.0.1 and localhost signed by it, a self-signed
one and one signed by the CA for another host."""

from __future__ import annotations

import shutil
import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path

OPENSSL_TIMEOUT = 30


@dataclass(frozen=True)
class KeyPair:
    cert: Path
    key: Path


@dataclass(frozen=True)
class CertSet:
    ca_cert: Path
    server: KeyPair  # 127.0.0.1 and localhost, signed by the CA
    self_signed: KeyPair  # 127.0.0.1 and localhost, signed by itself
    wrong_host: KeyPair  # signed by the CA, for another host only

    def server_context(self, which: str = "server") -> ssl.SSLContext:
        """A server SSLContext serving the named certificate."""
        pair: KeyPair = getattr(self, which)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pair.cert, pair.key)
        return context

    def client_context(self) -> ssl.SSLContext:
        """A client SSLContext that trusts the test CA only."""
        return ssl.create_default_context(cafile=str(self.ca_cert))


def _openssl(*args: str, cwd: Path) -> None:
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=OPENSSL_TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {done.stderr}")


_EC = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
_LEAF = ("basicConstraints=critical,CA:FALSE\n"
         "keyUsage=critical,digitalSignature\n"
         "extendedKeyUsage=serverAuth\n")


def _signed_by_ca(name: str, alt_names: str, directory: Path) -> KeyPair:
    _openssl("req", *_EC, "-keyout", f"{name}.key", "-out", f"{name}.csr",
             "-subj", f"/CN={name}", cwd=directory)
    (directory / f"{name}.ext").write_text(_LEAF + f"subjectAltName={alt_names}\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext",
             "-out", f"{name}.pem", cwd=directory)
    return KeyPair(directory / f"{name}.pem", directory / f"{name}.key")


def openssl_available() -> bool:
    return shutil.which("openssl") is not None


def make_test_certs(directory: Path) -> CertSet:
    directory.mkdir(parents=True, exist_ok=True)
    local = "IP:127.0.0.1,DNS:localhost"
    _openssl("req", "-x509", *_EC, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=tavrin_control test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    server = _signed_by_ca("server", local, directory)
    wrong_host = _signed_by_ca("wrong-host", "DNS:wrong-host.invalid", directory)
    _openssl("req", "-x509", *_EC, "-keyout", "self-signed.key", "-out", "self-signed.pem",
             "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", f"subjectAltName={local}",
             cwd=directory)
    return CertSet(directory / "ca.pem", server,
                     KeyPair(directory / "self-signed.pem", directory / "self-signed.key"),
                     wrong_host)
