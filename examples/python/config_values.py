#!/usr/bin/python3
"""config_values: reads, writes and deletes values in the service's configuration files
under the home directory (VELNOR_HOME, else /opt/pellmar). A key is a file name ("velnor",
"info", "reg", "http-proxy", "oauth"), "/" and a path of map keys, for example
velnor/agent/display-name.

    python3 config_values.py get KEY | set KEY VALUE | delete KEY"""
import sys

import tav


def main() -> int:
    arguments = sys.argv[1:]
    try:
        if len(arguments) == 2 and arguments[0] == "get":
            print(tav.config.get(arguments[1]))
        elif len(arguments) == 3 and arguments[0] == "set":
            tav.config.set(arguments[1], arguments[2])
        elif len(arguments) == 2 and arguments[0] == "delete":
            tav.config.delete(arguments[1])
        else:
            print("usage: config_values get KEY | set KEY VALUE | delete KEY", file=sys.stderr)
            return 2
    except tav.Error as error:
        print("config_values: code %d: %s" % (error.code, error.message), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
