#!/usr/bin/python3
"""NTLMv2 responses computed by python3-ntlm-auth, the reference our own NTLM code
is checked against. Reads one challenge message and the client's inputs, prints
hex values one per line: NTOWFv2, NT response, LMv2 response.

Usage: ntlmv2_reference.py CHALLENGE_HEX USER PASSWORD DOMAIN CLIENT_CHALLENGE_HEX TIMESTAMP
(TIMESTAMP: 100 ns intervals since 1601). Needs MD4: run with OPENSSL_CONF set to
openssl-legacy.cnf beside this file.
"""
import struct
import sys

from ntlm_auth import compute_hash
from ntlm_auth.compute_response import ComputeResponse
from ntlm_auth.messages import ChallengeMessage


def main():
    challenge_hex, user, password, domain, client_hex, timestamp = sys.argv[1:7]
    challenge = ChallengeMessage(bytes.fromhex(challenge_hex))
    client_challenge = bytes.fromhex(client_hex)
    ts = struct.pack("<Q", int(timestamp))
    nt_response, _ = ComputeResponse._get_NTLMv2_response(
        user, password, domain, challenge.server_challenge, client_challenge, ts, challenge.target_info)
    lm_response = ComputeResponse._get_LMv2_response(
        user, password, domain, challenge.server_challenge, client_challenge)
    print(compute_hash._ntowfv2(user, password, domain).hex())
    print(nt_response.hex())
    print(lm_response.hex())


if __name__ == "__main__":
    main()
