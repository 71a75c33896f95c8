#!/usr/bin/python3
"""token_server: the part of a server that checks the tokens its clients present. It reads
one token per line from standard input, as a server takes them from the Authorization
lines of incoming requests, and verifies each against the service's published keys. A
token is accepted only when one entry of its scope names TENANT with ROLE.

    python3 token_server.py TENANT ROLE < tokens

It prints "accepted" or "rejected: ..." for each line."""
import logging
import sys

import tav


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: token_server TENANT ROLE < tokens", file=sys.stderr)
        return 2
    tenant, role = sys.argv[1], sys.argv[2]
    # Library log lines belong in the server's own log, here standard error.
    logging.basicConfig(stream=sys.stderr, format="%(message)s")
    tav.log_to_python(logging.ERROR)

    def scope_fits(tid: str, rn: str, rp: str, entry_role: str) -> bool:
        return tid == tenant and entry_role == role

    try:
        client = tav.Client.connect_sso()
    except tav.Error as error:
        print("token_server: connect: code %d: %s" % (error.code, error.message), file=sys.stderr)
        return 1
    with client:
        for line in sys.stdin:
            token = line.strip("\r\n")
            if not token:
                continue
            try:
                client.verify(token, scope_fits)
                print("accepted", flush=True)
            except tav.Error as error:
                # The reason goes to the server's log, never back to the client that sent the token.
                print("rejected: code %d: %s" % (error.code, error.message), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
