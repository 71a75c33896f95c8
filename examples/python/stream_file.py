#!/usr/bin/python3
"""stream_file: moves a file of any size through the agent-core service without holding it
in memory. "put" sends the file as the body of a PUT; "get" saves the body of a GET into
the file.

    python3 stream_file.py put PATH FILE
    python3 stream_file.py get PATH FILE

The library may send a request more than once (a retry, a reconnection, a refreshed
token): a file opened for reading is read again from its start then, and a file being
written is cut back to its start. "get" writes to a temporary file beside FILE and renames
it only once a 2xx reply has arrived whole, so that a failed download never replaces what
FILE held."""
import os
import sys
import tempfile

import tav


def put(client: tav.Client, path: str, file_name: str) -> int:
    with open(file_name, "rb") as body:
        reply = client.request("PUT", path, body=body)
    if not reply.ok:
        print("stream_file: status %d: %s" % (reply.status, reply.text), file=sys.stderr)
        return 1
    print("sent %d bytes, status %d" % (os.path.getsize(file_name), reply.status))
    return 0


def get(client: tav.Client, path: str, file_name: str) -> int:
    folder = os.path.dirname(os.path.abspath(file_name))
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=".stream_file.")
    try:
        with os.fdopen(descriptor, "wb") as file:
            reply = client.download("GET", path, file)
        if reply.status // 100 != 2:
            print("stream_file: status %d: %s" % (reply.status, reply.text), file=sys.stderr)
            return 1
        size = os.path.getsize(temporary)
        os.replace(temporary, file_name)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)
    print("saved %d bytes to %s, status %d" % (size, file_name, reply.status))
    return 0


def main() -> int:
    if len(sys.argv) != 4 or sys.argv[1] not in ("put", "get"):
        print("usage: stream_file put|get PATH FILE", file=sys.stderr)
        return 2
    try:
        with tav.Client.connect_sso() as client:
            return (put if sys.argv[1] == "put" else get)(client, sys.argv[2], sys.argv[3])
    except tav.Error as error:
        print("stream_file: code %d: %s" % (error.code, error.message), file=sys.stderr)
    except OSError as error:
        print("stream_file: %s" % error, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
