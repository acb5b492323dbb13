#!/usr/bin/env python3
"""Golden vectors of the SLE link key and DHKey confirm code, computed apart
from the host code with another AES-CMAC (python3 cryptography). The inputs
are those of nox_sm_key_test.cpp; its fixtures are this script's output.

Everything is little-endian as the security manager holds it: the CMAC runs
on the byte-reversed key and message and its tag is reversed back."""
from cryptography.hazmat.primitives.cmac import CMAC
from cryptography.hazmat.primitives.ciphers import algorithms


def cmac_le(key16, msg):
    c = CMAC(algorithms.AES(bytes(reversed(key16))))
    c.update(bytes(reversed(msg)))
    return bytes(reversed(c.finalize()))


DHKEY = bytes(range(0x10, 0x30))  # 32 bytes; the first 16 are the key
G_RANDOM = bytes(0xA0 + i for i in range(16))
T_RANDOM = bytes(0xC0 + i for i in range(16))
G_ADDR = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66])
T_ADDR = bytes([0xA1, 0x0A, 0x5E, 0x1E, 0xA0, 0xC0])
VALUE = bytes(0x50 + i for i in range(16))
G_IO, T_IO, METHOD, ALGO, G_PSK, T_PSK = 3, 4, 1, bytes([2, 2, 3, 2]), 0, 1


def key_msg(label):
    return label + G_RANDOM + T_RANDOM + G_ADDR + T_ADDR


def code_msg(value, method=METHOD):
    return (value + bytes(16) + bytes([G_IO, T_IO, method]) + ALGO + bytes([G_PSK, T_PSK]) + G_ADDR +
            T_ADDR)


def arr(name, b):
    return "constexpr std::array<uint8_t, %d> %s{%s};" % (len(b), name, ", ".join("0x%02X" % x for x in b))


link_key = cmac_le(DHKEY[:16], key_msg(b"lk"))
t = cmac_le(DHKEY[:16], key_msg(b"ck"))
code = cmac_le(t, code_msg(VALUE))
print(arr("kGoldenLinkKey", link_key))
print(arr("kGoldenConfirmCode", code))
print(arr("kGoldenIntermediateKey", t))
# The salt is zero whatever the method: one code per method 0..5.
for m in range(6):
    print("    // method %d" % m)
    print("    {%s}," % ", ".join("0x%02X" % x for x in cmac_le(t, code_msg(VALUE, m))))
