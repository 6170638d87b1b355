#!/bin/sh
# serve-https.sh ROOT PORT
# Serves ROOT/www over HTTPS on 127.0.0.1:PORT with nginx in the foreground, under a
# certificate made for this run (ROOT/cert.pem, trusted by nothing but the caller). The access
# log (ROOT/access.log) records each request's path, status and Range header.
set -eu
root=$1
port=$2
mkdir -p "$root/www" "$root/tmp"
if [ ! -f "$root/cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$root/key.pem" -out "$root/cert.pem" 2>/dev/null
fi
cat > "$root/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $root/nginx.pid;
error_log $root/error.log warn;
events { worker_connections 64; }
http {
  log_format range '\$request_uri \$status "\$http_range"';
  access_log $root/access.log range;
  client_body_temp_path $root/tmp/body;
  proxy_temp_path $root/tmp/proxy;
  fastcgi_temp_path $root/tmp/fastcgi;
  uwsgi_temp_path $root/tmp/uwsgi;
  scgi_temp_path $root/tmp/scgi;
  default_type application/octet-stream;
  types { application/json json; }
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $root/cert.pem;
    ssl_certificate_key $root/key.pem;
    root $root/www;
    # The update server's coded answers and a moved manifest.
    location = /upgrade/velk-none-stable.json { default_type application/json; return 404 '{"code":1002,"msg":"no release"}'; }
    location = /upgrade/velk-moved-stable.json { return 302 /upgrade/velk-brask-one-stable.json; }
    location = /loop { return 302 /loop; }
    location = /pkg/refused.bin { return 416; }
    location = /upgrade/velk-local-stable.json { return 302 file:///etc/hostname; }
    # Moved to plain http (this port speaks TLS only: a client that follows gets a 400).
    location = /upgrade/velk-plain-stable.json { return 302 http://127.0.0.1:$port/upgrade/velk-brask-one-stable.json; }
    location = /pkg/plain.deb { return 302 http://127.0.0.1:$port/pkg/app-0.2.0.deb; }
    # The same files at 1 MB/s, for a download that can be watched.
    location /slow/ { alias $root/www/; limit_rate 1m; }
  }
}
CONF
nginx=$(command -v nginx || echo /usr/sbin/nginx)
exec "$nginx" -e "$root/error.log" -p "$root" -c "$root/nginx.conf"
