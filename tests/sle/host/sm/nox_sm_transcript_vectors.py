#!/usr/bin/env python3
"""The transcript of one whole method-1 pairing, in both roles of the host,
computed apart from the host code (python3 cryptography: P-256, ECDH and
AES-CMAC). Its output is the literal tables of nox_sm_transcript_test.cpp.

Inputs: fixed private keys and randoms of the host and of the peer, both
sides' default parameters, the host's address C1..C6 and the peer's
01 22 33 44 55 66. Numbers are held least significant byte first: private
keys, public keys (x then y) and the DH key; the CMAC runs on the
byte-reversed key and message and its tag is reversed back. The DH key's
first 16 bytes (its low half) key the derivations."""
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.cmac import CMAC

HOST_PRIV = 0x1C3D5E7F90A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B
PEER_PRIV = 0x6A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A6978879
HOST_RANDOM = bytes(0x30 + i for i in range(16))
PEER_RANDOM = bytes(0x90 + 3 * i for i in range(16))
HOST_ADDR = bytes([0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6])
PEER_ADDR = bytes([0x01, 0x22, 0x33, 0x44, 0x55, 0x66])
# io 3, oob 0, bonding and MITM, key size 16, no options, masks 03 03 07 03, psk 0
PARAMS = bytes([3, 0, 0x05, 16, 0, 3, 3, 7, 3, 0])
# Negotiated from PARAMS on both sides: method 1 (io 3 and 3 with MITM),
# key size 16, algorithms 2 2 2 2.
METHOD, KEY_SIZE, ALGO = 1, 16, bytes([2, 2, 2, 2])


def le(n, size=32):
    return n.to_bytes(size, "little")


def key_pair(d):
    priv = ec.derive_private_key(d, ec.SECP256R1())
    pub = priv.public_key().public_numbers()
    return priv, le(pub.x) + le(pub.y)


def dh(priv, peer_pub):
    x = int.from_bytes(peer_pub[:32], "little")
    y = int.from_bytes(peer_pub[32:], "little")
    peer = ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()
    return bytes(reversed(priv.exchange(ec.ECDH(), peer)))


def cmac_le(key16, msg):
    c = CMAC(algorithms.AES(bytes(reversed(key16))))
    c.update(bytes(reversed(msg)))
    return bytes(reversed(c.finalize()))


def pairing(g_random, t_random, g_pub, t_pub, g_addr, t_addr, dhkey):
    k = dhkey[:16]
    body = g_random + t_random + g_addr + t_addr
    link_key = cmac_le(k, b"lk" + body)
    t = cmac_le(k, b"ck" + body)
    rest = bytes([PARAMS[0], PARAMS[0], METHOD]) + ALGO + bytes([PARAMS[9], PARAMS[9]]) + g_addr + t_addr

    def code(value):
        return cmac_le(t, value + bytes(16) + rest)

    return {
        "commitment": cmac_le(t_random, g_pub + t_pub),
        "g_check": code(g_random),
        "t_check": code(t_random),
        "link_key": link_key,
    }


def pdu(handle, op, payload):
    return bytes([handle & 0xFF, handle >> 8, op & 0xFF, op >> 8, len(payload)]) + payload


def arr(name, b):
    body = ", ".join("0x%02X" % x for x in b)
    return "const Bytes %s{%s};" % (name, body)


host_priv, host_pub = key_pair(HOST_PRIV)
peer_priv, peer_pub = key_pair(PEER_PRIV)
dhkey = dh(host_priv, peer_pub)
assert dhkey == dh(peer_priv, host_pub)
HANDLE = 0x0011
cfm_head = bytes([KEY_SIZE, METHOD]) + ALGO
print(arr("kHostPrivate", le(HOST_PRIV)))
print(arr("kHostPublic", host_pub))
print(arr("kDhKey", dhkey))

# Host as T node: the peer (G) sends request, confirm, G random, G check.
v = pairing(PEER_RANDOM, HOST_RANDOM, peer_pub, host_pub, PEER_ADDR, HOST_ADDR, dhkey)
t_steps = [
    ("in", pdu(HANDLE, 0x0134, PARAMS)),
    ("out", pdu(HANDLE, 0x0135, PARAMS)),
    ("in", pdu(HANDLE, 0x0136, cfm_head + peer_pub)),
    ("out", pdu(HANDLE, 0x0137, host_pub)),
    ("out", pdu(HANDLE, 0x0138, v["commitment"])),
    ("in", pdu(HANDLE, 0x0139, PEER_RANDOM)),
    ("out", pdu(HANDLE, 0x013A, HOST_RANDOM)),
    ("in", pdu(HANDLE, 0x0141, v["g_check"])),
    ("out", pdu(HANDLE, 0x0142, v["t_check"])),
]
print(arr("kTLinkKey", v["link_key"]))
# Host as G node: the host starts; the peer (T) sends response, initial
# information, commitment, T random, T check.
v = pairing(HOST_RANDOM, PEER_RANDOM, host_pub, peer_pub, HOST_ADDR, PEER_ADDR, dhkey)
g_steps = [
    ("out", pdu(HANDLE, 0x0134, PARAMS)),
    ("in", pdu(HANDLE, 0x0135, PARAMS)),
    ("out", pdu(HANDLE, 0x0136, cfm_head + host_pub)),
    ("in", pdu(HANDLE, 0x0137, peer_pub)),
    ("in", pdu(HANDLE, 0x0138, v["commitment"])),
    ("out", pdu(HANDLE, 0x0139, HOST_RANDOM)),
    ("in", pdu(HANDLE, 0x013A, PEER_RANDOM)),
    ("out", pdu(HANDLE, 0x0141, v["g_check"])),
    ("in", pdu(HANDLE, 0x0142, v["t_check"])),
]
print(arr("kGLinkKey", v["link_key"]))
# Enable encryption: handle, link key, algorithm 2 - 1, key derivation 2 - 1,
# integrity check 0.
print(arr("kGEnable", bytes([HANDLE & 0xFF, HANDLE >> 8]) + v["link_key"] + bytes([1, 1, 0])))
for name, steps in (("kTNodeTranscript", t_steps), ("kGNodeTranscript", g_steps)):
    print("const Step %s[] = {" % name)
    for way, b in steps:
        print("    {%s, {%s}}," % ("kIn" if way == "in" else "kOut", ", ".join("0x%02X" % x for x in b)))
    print("};")
