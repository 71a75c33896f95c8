#!/usr/bin/python3
"""minimal_unit: the smallest complete unit. It connects to the agent-core service with
single sign-on, asks whether the service is there and obtains an access token.

    python3 minimal_unit.py [SCOPE]

The service is found through its home directory: VELNOR_HOME, else /opt/pellmar."""
import sys

import tav


def main() -> int:
    scope = sys.argv[1] if len(sys.argv) > 1 else None
    try:
        client = tav.Client.connect_sso()
    except tav.Error as error:
        print("minimal_unit: connect: code %d: %s" % (error.code, error.message), file=sys.stderr)
        return 1
    with client:
        print("connected")
        try:
            client.ping()
            print("the service answers")
            token = client.token(scope)
        except tav.Error as error:
            print("minimal_unit: code %d: %s" % (error.code, error.message), file=sys.stderr)
            return 1
        # A token is a secret: show its size, not the token.
        print("token of %d bytes%s" % (len(token), " for scope " + scope if scope else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
