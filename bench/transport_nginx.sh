#!/bin/sh
# Starts or stops the local nginx that the transport benchmark talks to.
#   transport_nginx.sh start <dir> <port> <hang_port>
#   transport_nginx.sh stop <dir>
# It listens on <dir>/nginx.sock and on 127.0.0.1:<port> with small canned replies;
# "/hang" is proxied to 127.0.0.1:<hang_port>, where the benchmark holds connections
# without ever answering.
set -eu

command=$1
dir=$2

case "$command" in
start)
  port=$3
  hang_port=$4
  # Workers run as nobody when started by root: they must reach the folder.
  chmod 755 "$dir"
  mkdir -p "$dir/temp"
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
  default_type application/json;
  server {
    listen 127.0.0.1:$port;
    listen unix:$dir/nginx.sock;
    location = /api/agent/v1/status { return 200 '{"location":"http://127.0.0.1:$port"}'; }
    location = /small { return 200 '{"ok":true}'; }
    location = /hang {
      proxy_pass http://127.0.0.1:$hang_port;
      proxy_read_timeout 3600s;
      proxy_send_timeout 3600s;
    }
  }
}
CONF
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
  ;;
stop)
  if [ -f "$dir/nginx.pid" ]; then
    /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -s stop
  fi
  ;;
*)
  echo "usage: $0 start <dir> <port> <hang_port> | stop <dir>" >&2
  exit 2
  ;;
esac
