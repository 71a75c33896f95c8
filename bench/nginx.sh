#!/bin/sh
# Starts or stops the local nginx the benchmarks talk to, with canned replies.
#   nginx.sh start <dir> <port> <hang_port> [<key_port>]
#   nginx.sh stop <dir>
# The main server listens on <dir>/nginx.sock and 127.0.0.1:<port>:
#   /api/agent/v1/status   {"location":"http://127.0.0.1:<port>"}
#   /small                 {"ok":true}
#   /idp/token             a canned access token
#   /idp/keys              <dir>/keys/keys-1.json
#   /body/1k, /body/1m, /body/10m   bodies of 1 KB, 1 MB and 10 MB
#   /upload                {"ok":true} after reading a request body of up to 64 MB
#   /body/1g, /body/256m   1 GiB and 256 MiB of zeros, sparse files on tmpfs (no memory,
#                          no disk)
#   /upload/stream         {"ok":true}, reading and dropping a request body of any size
#   /idp/clients           canned client credentials, so that the library can connect
#   /slow                  the 1 KB body at one byte a second: a request that stays in flight
#   /hang                  proxied to 127.0.0.1:<hang_port>, where the benchmark holds
#                          connections without ever answering
# With <key_port>, four more servers serve key sets of 1, 10, 100 and 1000 keys on
# <dir>/keys-N.sock and 127.0.0.1:<key_port> to <key_port+3>; their status names
# their own port and their "/idp/keys" is <dir>/keys/keys-N.json, which the benchmark writes.
# With <key_port> too, a server on <dir>/tokens.sock and 127.0.0.1:<key_port+4> serves its
# status, client credentials and a "/idp/token" whose token is a JWT that expires in 2100,
# for a client that keeps tokens.
set -eu

command=$1
dir=$2

key_server() {
  cat <<CONF
  server {
    listen 127.0.0.1:$2;
    listen unix:$dir/keys-$1.sock;
    location = /api/agent/v1/status { return 200 '{"location":"http://127.0.0.1:$2"}'; }
    location = /idp/keys { alias $dir/keys/keys-$1.json; }
  }
CONF
}

token_server() {
  cat <<CONF
  server {
    listen 127.0.0.1:$1;
    listen unix:$dir/tokens.sock;
    location = /api/agent/v1/status { return 200 '{"location":"http://127.0.0.1:$1"}'; }
    location = /idp/clients { return 200 '{"client_id":"bench-id","client_secret":"bench-secret"}'; }
    location = /idp/token { return 200 '{"access_token":"$expiring_token","expires_in":3600,"token_type":"Bearer"}'; }
  }
CONF
}

case "$command" in
start)
  port=$3
  hang_port=$4
  key_port=${5:-}
  # Workers run as nobody when started by root: they must reach the folder.
  chmod 755 "$dir"
  mkdir -p "$dir/temp" "$dir/keys" "$dir/body"
  chmod 755 "$dir/keys" "$dir/body"
  head -c 1024 /dev/zero | tr '\0' 'a' >"$dir/body/1k"
  head -c 1048576 /dev/zero | tr '\0' 'a' >"$dir/body/1m"
  head -c 10485760 /dev/zero | tr '\0' 'a' >"$dir/body/10m"
  # The holes of a sparse file on tmpfs read as zeros without taking a page.
  [ ! -f "$dir/shm-dir" ] || "$0" stop "$dir"
  shm=$(mktemp -d /dev/shm/tav-bench-XXXXXX)
  chmod 755 "$shm"
  for size in 1g 256m; do
    truncate -s "$size" "$shm/$size"
    ln -sfn "$shm/$size" "$dir/body/$size"
  done
  printf '%s\n' "$shm" >"$dir/shm-dir"
  for n in 1 10 100; do [ -f "$dir/keys/keys-$n.json" ] || echo '{"keys":[]}' >"$dir/keys/keys-$n.json"; done
  # {"alg":"RS256","typ":"JWT"} . {"exp":4102444800,"sub":"bench-id"} . "bench-signature"
  expiring_token=eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjQxMDI0NDQ4MDAsInN1YiI6ImJlbmNoLWlkIn0.YmVuY2gtc2lnbmF0dXJl
  cat >"$dir/nginx.conf" <<CONF
worker_processes 4;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_max_body_size 64m;
  client_body_buffer_size 64m;
  default_type application/json;
  server {
    listen 127.0.0.1:$port;
    listen unix:$dir/nginx.sock;
    location = /api/agent/v1/status { return 200 '{"location":"http://127.0.0.1:$port"}'; }
    location = /small { return 200 '{"ok":true}'; }
    location = /idp/token { return 200 '{"access_token":"bench-token","expires_in":3600,"token_type":"Bearer"}'; }
    location = /idp/keys { alias $dir/keys/keys-1.json; }
    location = /idp/clients { return 200 '{"client_id":"bench-id","client_secret":"bench-secret"}'; }
    location /body/ { alias $dir/body/; default_type application/octet-stream; }
    location = /upload { return 200 '{"ok":true}'; }
    location = /upload/stream { client_max_body_size 0; lingering_time 600s; return 200 '{"ok":true}'; }
    location = /slow { alias $dir/body/1k; default_type application/octet-stream; limit_rate 1; }
    location = /hang {
      proxy_pass http://127.0.0.1:$hang_port;
      proxy_read_timeout 3600s;
      proxy_send_timeout 3600s;
    }
  }
$([ -z "$key_port" ] || { key_server 1 "$key_port"; key_server 10 $((key_port + 1)); key_server 100 $((key_port + 2)); key_server 1000 $((key_port + 3)); token_server $((key_port + 4)); })
}
CONF
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
  ;;
stop)
  if [ -f "$dir/nginx.pid" ]; then
    /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -s stop
  fi
  if [ -f "$dir/shm-dir" ]; then
    shm=$(cat "$dir/shm-dir")
    case "$shm" in /dev/shm/tav-bench-*) rm -rf "$shm" ;; esac
    rm -f "$dir/shm-dir"
  fi
  ;;
*)
  echo "usage: $0 start <dir> <port> <hang_port> | stop <dir>" >&2
  exit 2
  ;;
esac
