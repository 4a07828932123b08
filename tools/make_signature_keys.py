#!/usr/bin/env python3
"""Makes RSA keys for the archive signature checks with openssl.

  make_signature_keys.py builtin   prints the public halves of a new 2048-bit
                                   strong key and a new 512-bit weak key as C
                                   arrays (the private halves are not kept)
  make_signature_keys.py test OUT  writes OUT, a header with a 2048-bit test
                                   key (modulus, public and private exponent)
                                   and one raw signature made by openssl with
                                   it, all as little-endian bytes

Test keys sign test archives only; they belong to no product.
"""
import os
import re
import subprocess
import sys
import tempfile


def run(args, data=None):
    return subprocess.run(args, input=data, check=True, capture_output=True).stdout


def new_key(bits, folder):
    path = os.path.join(folder, "key%d.pem" % bits)
    run(["openssl", "genrsa", "-out", path, str(bits)])
    text = run(["openssl", "rsa", "-in", path, "-noout", "-text"]).decode()
    fields = {}
    name = None
    for line in text.splitlines():
        m = re.match(r"^(\w+):\s*(.*)$", line)
        if m:
            name = m.group(1)
            fields[name] = m.group(2)
        elif name and line.startswith("    "):
            fields[name] += line.strip()
    n = int(fields["modulus"].replace(":", ""), 16)
    d = int(fields["privateExponent"].replace(":", ""), 16)
    e = int(fields["publicExponent"].split()[0])
    return path, n, e, d


def le(value, length):
    return value.to_bytes(length, "little")


def c_array(name, data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02X" % b for b in data[i:i + 16]) + ",")
    return "const uint8_t %s[%d] = {\n%s\n};\n" % (name, len(data), "\n".join(lines))


def builtin(folder):
    _, n, e, _ = new_key(2048, folder)
    out = c_array("kZFileBuiltInModulus", le(n, 256)) + c_array("kZFileBuiltInExponent", le(e, 4))
    _, n, e, _ = new_key(512, folder)
    # PUBLICKEYBLOB: BLOBHEADER {6, 2, 0, CALG_RSA_SIGN}, RSAPUBKEY {"RSA1", bits, exponent}, modulus.
    blob = bytes([6, 2, 0, 0]) + le(0x2400, 4) + b"RSA1" + le(512, 4) + le(e, 4) + le(n, 64)
    out += c_array("kZFileBuiltInWeakKey", blob)
    sys.stdout.write(out)


def test(folder, out_path):
    path, n, e, d = new_key(2048, folder)
    # A message below the modulus, raised to d by openssl (its raw private-key
    # operation, reached through -decrypt; big-endian in and out).
    message = int.from_bytes(os.urandom(255), "big")
    signature = run(["openssl", "pkeyutl", "-decrypt", "-inkey", path, "-pkeyopt", "rsa_padding_mode:none"],
                    message.to_bytes(256, "big"))
    s = int.from_bytes(signature, "big")
    with open(out_path, "w") as f:
        f.write("// A 2048-bit RSA key for the signature tests and one raw signature made\n"
                "// by openssl with it (message^d mod n), little-endian bytes. Written by\n"
                "// tools/make_signature_keys.py test; the key signs test archives only.\n"
                "#pragma once\n\n#include <cstdint>\n\nnamespace SignatureTestKey {\n\n")
        f.write(c_array("kModulus", le(n, 256)))
        f.write(c_array("kPublicExponent", le(e, 4)))
        f.write(c_array("kPrivateExponent", le(d, 256)))
        f.write(c_array("kMessage", le(message, 256)))
        f.write(c_array("kSignature", le(s, 256)))
        f.write("\n}  // namespace SignatureTestKey\n")


def main():
    with tempfile.TemporaryDirectory() as folder:
        if len(sys.argv) == 2 and sys.argv[1] == "builtin":
            builtin(folder)
        elif len(sys.argv) == 3 and sys.argv[1] == "test":
            test(folder, sys.argv[2])
        else:
            sys.stderr.write(__doc__)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
