"""A throw-away certificate authority and a server certificate for 127.0.0.1, ::1 and localhost.

Stand-in servers call make_test_authority(folder); tests hand folder/ca.pem to the client through
CURL_CA_BUNDLE or SSL_CERT_FILE, or let serve_tls set a server up. Made with the openssl
command-line tool.
"""

import os
import ssl
import subprocess

EC_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")

EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
"""


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_test_authority(folder):
    """Writes ca.pem, server.pem and server.key into folder (kept when already there).

    Returns the paths (ca, certificate, key)."""
    os.makedirs(folder, exist_ok=True)
    ca_key = os.path.join(folder, "ca.key")
    ca = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    cert = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    if os.path.exists(ca) and os.path.exists(cert) and os.path.exists(key):
        return ca, cert, key
    _openssl("req", "-x509", *EC_KEY, "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
             "-subj", "/CN=Vemo Test Authority",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _openssl("req", *EC_KEY, "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w", encoding="ascii") as f:
        f.write(EXTENSIONS)
    _openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def serve_tls(server, folder):
    """Makes the authority in folder and puts the server's listening socket behind TLS."""
    _, cert, key = make_test_authority(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
