"""Signing of firmware images as a fleet's build server does it, with the openssl
command line (an independent signer: nothing here is the service's code).

    python3 -m bench firmware keygen --dir KEYS        # KEYS/update-key.pem (private), KEYS/update-pub.pem
    python3 -m bench firmware sign --key KEYS/update-key.pem --target 6 --version 7 IMAGE
        # writes IMAGE.sig (88 bytes); --rollback marks a deliberate rollback;
        # --trailer writes IMAGE.signed = IMAGE + block (the bus transfer's image)

The block: header (magic "IOTS", format 1, target, flags, 0, version u32 LE, image
length u32 LE), key id (first 8 bytes of SHA-256 over the raw 32-byte public key),
the Ed25519 signature over header + image.
"""

import hashlib
import os
import struct
import subprocess
import tempfile

MAGIC = b"IOTS"
FORMAT = 1
FLAG_ROLLBACK = 0x01
BLOCK_LEN = 88
KEY_DEVICE_PATH = "/iot/conf/update-key.pem"
TARGETS = {"motor": 1, "display": 3, "module": 6, "ble": 7, "lock": 8}


def _openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, check=False)
    if r.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout


def keygen(directory, name="update"):
    """An Ed25519 key pair: (private PEM path, public PEM path)."""
    os.makedirs(directory, exist_ok=True)
    priv = os.path.join(directory, name + "-key.pem")
    pub = os.path.join(directory, name + "-pub.pem")
    _openssl("genpkey", "-algorithm", "ed25519", "-out", priv)
    _openssl("pkey", "-in", priv, "-pubout", "-out", pub)
    return priv, pub


def key_id(priv):
    der = _openssl("pkey", "-in", priv, "-pubout", "-outform", "DER")
    return hashlib.sha256(der[-32:]).digest()[:8]


def header(target, version, length, rollback=False):
    return MAGIC + struct.pack("<BBBBII", FORMAT, target, FLAG_ROLLBACK if rollback else 0, 0,
                               version, length)


def sign(priv, image, target, version, rollback=False, length=None):
    """The 88-byte block for IMAGE (bytes). LENGTH overrides the header's length field."""
    head = header(target, version, len(image) if length is None else length, rollback)
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(head + image)
        msg = f.name
    try:
        sig = _openssl("pkeyutl", "-sign", "-inkey", priv, "-rawin", "-in", msg)
    finally:
        os.unlink(msg)
    assert len(sig) == 64, len(sig)
    return head + key_id(priv) + sig


def verify_cli(pub, image, block):
    """The block checked by openssl itself (for the bench's own tests)."""
    with tempfile.TemporaryDirectory() as d:
        msg, sig = os.path.join(d, "msg"), os.path.join(d, "sig")
        with open(msg, "wb") as f:
            f.write(block[:16] + image)
        with open(sig, "wb") as f:
            f.write(block[24:])
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin",
                            "-in", msg, "-sigfile", sig], capture_output=True)
        return r.returncode == 0


def provision(sandbox, pub):
    """Puts the public key where the service looks for it."""
    with open(pub, "rb") as src, open(sandbox.path(KEY_DEVICE_PATH), "wb") as dst:
        dst.write(src.read())


def _target(text):
    return TARGETS[text] if text in TARGETS else int(text, 0)


def cmd_keygen(args):
    priv, pub = keygen(args.dir)
    print("private key: %s (keep it on the build server)" % priv)
    print("public key:  %s (provision it as %s)" % (pub, KEY_DEVICE_PATH))
    return 0


def cmd_sign(args):
    with open(args.image, "rb") as f:
        image = f.read()
    block = sign(args.key, image, _target(args.target), args.version, args.rollback)
    if args.trailer:
        out = args.out or args.image + ".signed"
        with open(out, "wb") as f:
            f.write(image + block)
    else:
        out = args.out or args.image + ".sig"
        with open(out, "wb") as f:
            f.write(block)
    print(out)
    return 0


def add_cli(firmware_sub):
    k = firmware_sub.add_parser("keygen", help="make an Ed25519 update key pair (openssl)")
    k.add_argument("--dir", required=True, help="where the two PEM files go")
    k.set_defaults(func=cmd_keygen)
    s = firmware_sub.add_parser("sign", help="sign a firmware image (openssl)")
    s.add_argument("--key", required=True, help="private key PEM")
    s.add_argument("--target", required=True,
                   help="1 motor, 3 display, 6 module, 7 ble, 8 lock (or the names)")
    s.add_argument("--version", required=True, type=int, help="image version (unsigned 32-bit)")
    s.add_argument("--rollback", action="store_true", help="mark a deliberate rollback")
    s.add_argument("--trailer", action="store_true",
                   help="write IMAGE + block (the bus transfer's image) instead of IMAGE.sig")
    s.add_argument("--out", help="output file")
    s.add_argument("image")
    s.set_defaults(func=cmd_sign)
