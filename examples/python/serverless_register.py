#!/usr/bin/python3
"""serverless_register: registers the agent with its management server without the
agent-core service. Setting VEL_SERVERLESS to a non-zero number before connecting gives
the serverless client, which keeps the registration in the service's configuration files
under the home directory (VELNOR_HOME, else /opt/pellmar).

    python3 serverless_register.py SERVER_URL USER < password-file

The password is read from standard input: a password on the command line would show in
the process list."""
import os
import sys

import tav


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: serverless_register SERVER_URL USER < password-file", file=sys.stderr)
        return 2
    password = sys.stdin.readline().rstrip("\r\n")
    if not password:
        print("serverless_register: no password on standard input", file=sys.stderr)
        return 2
    server, user = sys.argv[1], sys.argv[2]

    # The mode is chosen when a client is created and stays with the client.
    os.environ["VEL_SERVERLESS"] = "1"
    step = "create the serverless client"
    try:
        with tav.Client.connect_sso() as client:
            step = "agent id"
            print("agent id %s" % client.server_id)
            step = "register"
            # ON_PREMISES: CLOUD would first look the account up to find the user's server.
            client.register_basic(user, password, tav.RegisterInfo(server, tav.ServerType.ON_PREMISES))
            step = "registration"
            print("registered with %s" % client.registration.server)
            step = "token"
            print("token of %d bytes from the identity provider" % len(client.token()))
    except tav.Error as error:
        print("serverless_register: %s: code %d: %s" % (step, error.code, error.message), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
