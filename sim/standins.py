#!/usr/bin/python3
"""Starts the stand-in agent-core service and management server in the foreground, prints
where they listen, and runs until SIGTERM or SIGINT (Ctrl-C), when both end and the socket
is removed.

    /usr/bin/python3 sim/standins.py --work-dir DIR [--user NAME --password-env VAR]

The last line printed is one JSON object {"agent": <ready line>, "management": <ready line>}
for scripts; the lines before it are for people."""
import argparse
import json
import os
import signal
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def start(script, work_dir, extra):
    child = subprocess.Popen(["/usr/bin/python3", "-I", os.path.join(HERE, script), "--work-dir", work_dir,
                              "--foreground"] + extra,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(work_dir + ".log"), "ab"))
    line = child.stdout.readline()
    if not line:
        raise SystemExit("%s did not start; see %s.log" % (script, work_dir))
    return child, json.loads(line)


def control(ready, path, body):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (ready["control_port"], path),
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request).read()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work-dir", required=True, help="folder for both stand-ins (created)")
    parser.add_argument("--user", default="", help="a user both stand-ins accept")
    parser.add_argument("--password-env", default="", help="variable holding that user's password")
    args = parser.parse_args()

    work = os.path.abspath(args.work_dir)
    os.makedirs(os.path.join(work, "agent"), exist_ok=True)
    os.makedirs(os.path.join(work, "management"), exist_ok=True)
    socket_path = os.path.join(work, "agent", "velnor.sock")
    children = []

    def stop(signum=None, frame=None):
        for child in children:
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
        for child in children:
            child.wait()
        if os.path.exists(socket_path):
            os.unlink(socket_path)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    agent_child, agent = start("agent_core.py", os.path.join(work, "agent"), ["--socket", socket_path])
    children.append(agent_child)
    mgmt_child, mgmt = start("management_server.py", os.path.join(work, "management"), [])
    children.append(mgmt_child)
    if args.user:
        password = os.environ.get(args.password_env, "") if args.password_env else ""
        if not password:
            raise SystemExit("--user needs --password-env VAR with the password in VAR")
        control(agent, "/control/users", {"user": args.user, "password": password})
        control(mgmt, "/control/users", {"login": args.user, "password": password})

    print("agent-core stand-in: socket %s, location http://127.0.0.1:%d, control port %d"
          % (agent["socket"], agent["port"], agent["control_port"]))
    print("management stand-in: http://127.0.0.1:%d, https://127.0.0.1:%d (certificate %s), control port %d"
          % (mgmt["port"], mgmt["https_port"], mgmt["certificate"], mgmt["control_port"]))
    if args.user:
        print("user %s is known to both" % args.user)
    print("stop with Ctrl-C or SIGTERM to pid %d" % os.getpid())
    print(json.dumps({"agent": agent, "management": mgmt}), flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
