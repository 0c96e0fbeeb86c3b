# Shell helpers shared by scripts/demo and the benchmarks (bench/run,
# bench/wan): a throw-away certificate authority, a local nginx distributor,
# an X server when there is none, the benchmarks' build and their peers'
# inputs.
# Source this file from bash; every function returns non-zero on failure
# after printing why on standard error. Processes are stopped by the ids
# that these functions recorded when they started them, never by name.

demo_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# demo_free_port [PREFERRED]: prints PREFERRED when it is free on 127.0.0.1,
# else a port that the kernel just handed out. Another process may still take
# it before it is used; the starters below report that plainly. A port whose
# last connections are only in TIME_WAIT counts as free, as it does for
# nginx, which listens with SO_REUSEADDR.
demo_free_port() {
  python3 - "${1:-0}" <<'EOF'
import socket, sys
preferred = int(sys.argv[1])
for port in ([preferred] if preferred else []) + [0]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(s.getsockname()[1])
    s.close()
    break
EOF
}

# demo_make_certs DIR: writes DIR/ca.pem (a new certificate authority, valid
# for 7 days; its key DIR/ca.key) and DIR/server.pem, DIR/server.key (a
# certificate for the address 127.0.0.1 signed by it).
demo_make_certs() {
  local dir=$1
  mkdir -p "$dir"
  (
    set -e
    cd "$dir"
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout ca.key -out ca.pem -days 7 -subj "/CN=Local demo distributor CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
    printf '%s\n' "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -out server.pem -days 7 -extfile server.ext 2>/dev/null
    chmod 644 ca.pem server.pem
    rm -f server.csr server.ext ca.srl
  ) || { echo "could not make the demo certificates in $dir" >&2; return 1; }
}

# demo_nginx_start PREFIX ROOT PORT CERTS [BASE_PATH]: serves the folder ROOT
# at https://127.0.0.1:PORT/BASE_PATH (HTTP/2; BASE_PATH begins and ends
# with "/", "/" by default) with the certificate that demo_make_certs wrote
# into CERTS, by an nginx whose configuration, pid file and logs live in
# PREFIX. Waits until it answers.
demo_nginx_start() {
  local prefix=$1 root=$2 port=$3 certs=$4 base_path=${5:-/}
  local user_line=""
  # The master may only switch to another user when it runs as root; keep
  # the workers on the caller's own account so they read what it can read.
  if [ "$(id -u)" -eq 0 ]; then user_line="user root root;"; fi
  mkdir -p "$prefix/tmp"
  sed -e "s|@USER_LINE@|$user_line|" -e "s|@PREFIX@|$prefix|g" -e "s|@ROOT@|$root|g" \
    -e "s|@PORT@|$port|g" -e "s|@CERT@|$certs/server.pem|g" -e "s|@KEY@|$certs/server.key|g" \
    -e "s|@BASE_PATH@|$base_path|g" "$demo_lib_dir/nginx/nginx.conf.in" >"$prefix/nginx.conf"
  rm -f "$prefix/nginx.pid"
  if ! nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log"; then
    echo "nginx did not start; its log:" >&2
    cat "$prefix/error.log" >&2 2>/dev/null || true
    return 1
  fi
  local i
  for i in $(seq 100); do
    # Any answer will do, a 404 included: the server is up and trusted.
    if curl -s -o /dev/null --cacert "$certs/ca.pem" "https://127.0.0.1:$port/"; then
      return 0
    fi
    sleep 0.1
  done
  echo "nginx does not answer on 127.0.0.1:$port; its log:" >&2
  cat "$prefix/error.log" >&2 2>/dev/null || true
  return 1
}

# demo_nginx_stop PREFIX: stops the nginx started with that prefix, by the
# id in its pid file, and waits until it is gone. Harmless when none runs.
demo_nginx_stop() {
  local prefix=$1 pid i
  [ -f "$prefix/nginx.pid" ] || return 0
  pid=$(cat "$prefix/nginx.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || { rm -f "$prefix/nginx.pid"; return 0; }
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  rm -f "$prefix/nginx.pid"
  return 0
}

# demo_xvfb_start DIR: starts an X server on a display that no one uses and
# exports DISPLAY; sets DEMO_XVFB_PID. DIR holds its log.
demo_xvfb_start() {
  local dir=$1 i display=""
  mkdir -p "$dir"
  : >"$dir/xvfb.display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/xvfb.display" \
    >"$dir/xvfb.log" 2>&1 &
  DEMO_XVFB_PID=$!
  for i in $(seq 100); do
    display=$(cat "$dir/xvfb.display")
    [ -n "$display" ] && break
    kill -0 "$DEMO_XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$display" ]; then
    echo "Xvfb did not start; its log:" >&2
    cat "$dir/xvfb.log" >&2
    DEMO_XVFB_PID=""
    return 1
  fi
  export DISPLAY=":$display"
}

# demo_xvfb_stop: stops the X server started by demo_xvfb_start, if any.
demo_xvfb_stop() {
  if [ -n "${DEMO_XVFB_PID:-}" ]; then
    kill -TERM "$DEMO_XVFB_PID" 2>/dev/null || true
    wait "$DEMO_XVFB_PID" 2>/dev/null || true
    DEMO_XVFB_PID=""
  fi
}

# demo_log_count LOG [FROM_LINE]: from the access log's lines after
# FROM_LINE, prints "<objects> <object bytes> <documents> <signatures>
# <failures>": successful file downloads, their body bytes, successful
# document fetches (.json), signature fetches (.minisig), and answers that
# were not 200.
demo_log_count() {
  local log=$1 from=${2:-0}
  tail -n +"$((from + 1))" "$log" 2>/dev/null | awk '
    $2 == 200 && $1 ~ /^\/objects\// { n++; b += $3; next }
    $2 == 200 && $1 ~ /\.json$/ { d++; next }
    $2 == 200 && $1 ~ /\.minisig$/ { s++; next }
    $2 != 200 { f++ }
    END { printf "%d %d %d %d %d\n", n, b, d, s, f }'
}

# demo_signing_key DIR: makes the demo distributor's minisign key pair,
# DIR/demo.key (the secret key, without a password) and DIR/demo.pub,
# unless both are there: a build that trusts the key stays the same from one
# run to the next.
demo_signing_key() {
  local dir=$1
  [ -f "$dir/demo.key" ] && [ -f "$dir/demo.pub" ] && return 0
  mkdir -p "$dir"
  rm -f "$dir/demo.key" "$dir/demo.pub"
  (umask 077 && minisign -G -W -p "$dir/demo.pub" -s "$dir/demo.key" >/dev/null) ||
    { echo "could not make the demo's signing key in $dir" >&2; return 1; }
  chmod 644 "$dir/demo.pub"
}

# demo_bench_port WORK: prints the port that the benchmarks' build names in
# its settings (kept in WORK/port, so that the build stays as it is from one
# run to the next), or a free one when that one is taken.
demo_bench_port() {
  local work=$1 port
  mkdir -p "$work"
  port=$(demo_free_port "$(cat "$work/port" 2>/dev/null || echo 0)") || return 1
  echo "$port" >"$work/port"
  echo "$port"
}

# demo_bench_build REPO WORK BASE_URL [PUBLIC_KEY]: builds the program for
# the benchmarks (Release, with the bench drivers) into REPO/build-demo-bench,
# its built-in settings naming BASE_URL/latest.json and, when PUBLIC_KEY (a
# minisign public-key line) is given, trusting that signing key only;
# configure and build logs in WORK. Sets DEMO_BENCH_PROGRAM.
demo_bench_build() {
  local repo=$1 work=$2 base_url=$3 public_key=${4:-}
  local build=$repo/build-demo-bench settings=$work/settings.json new_settings keys=""
  mkdir -p "$work"
  [ -z "$public_key" ] || keys=$(printf ',\n  "signing_keys": ["%s"]' "$public_key")
  new_settings=$(printf '{\n  "launcher_manifest": "%s/latest.json",\n  "launcher_brand": "Brackwold",\n  "launcher_foldername": "brackwold"%s\n}\n' "$base_url" "$keys")
  # Rewritten only when it changes: its time would make the build run again.
  if [ ! -f "$settings" ] || [ "$(cat "$settings")" != "$new_settings" ]; then
    printf '%s\n' "$new_settings" >"$settings"
  fi
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOOTSTRAP_BENCH=ON \
    -DBOOTSTRAP_TESTS=OFF -DBOOTSTRAP_SETTINGS_FILE="$settings" >"$work/cmake-configure.log" ||
    { cat "$work/cmake-configure.log" >&2; return 1; }
  cmake --build "$build" --target tarvolin-bootstrap -j2 >"$work/cmake-build.log" 2>&1 ||
    { tail -n 50 "$work/cmake-build.log" >&2; echo "the build failed" >&2; return 1; }
  DEMO_BENCH_PROGRAM=$build/tarvolin-bootstrap
}

# demo_peer_inputs DIST OUT: from the documents of the distribution in DIST,
# writes OUT/curl.config (every launcher and runtime file's raw download,
# to OUT/curl-home/<its installed path>), OUT/files.list (the installed
# paths, one a line), OUT/sha1.list (each path's SHA-1 in `sha1sum -c`'s
# form; a launcher file's is taken from its bytes in DIST, whose document
# gives a SHA-256) and OUT/executables.list (the runtime files marked
# executable): the inputs of the peers that the benchmarks time.
demo_peer_inputs() {
  python3 - "$1" "$2" <<'PYEOF'
import hashlib, json, os, sys
dist, out = sys.argv[1], sys.argv[2]
load = lambda rel: json.load(open(os.path.join(dist, rel), encoding="utf-8"))
launcher = load("latest.json")
base = launcher["jre"]["manifest"][:-len("java-runtimes.json")]
def sha1_of(url):
    with open(os.path.join(dist, url[len(base):]), "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()
files = [("launcher/" + f["path"], f["url"], sha1_of(f["url"])) for f in launcher["files"]
         if f["type"] in ("file", "classpath")]
executables = []
index = load("java-runtimes.json")
for component, versions in sorted(index["linux"].items()):
    url = versions[0]["manifest"]["url"]
    manifest = load(url[len(base):])
    for path, e in sorted(manifest["files"].items()):
        if e["type"] == "file":
            raw = e["downloads"]["raw"]
            files.append((f"runtime/{component}/linux/{path}", raw["url"], raw["sha1"]))
            if e.get("executable"):
                executables.append(f"runtime/{component}/linux/{path}")
with open(os.path.join(out, "curl.config"), "w", encoding="utf-8") as f:
    for path, url, _ in files:
        f.write(f'url = "{url}"\noutput = "{out}/curl-home/{path}"\n')
with open(os.path.join(out, "files.list"), "w", encoding="utf-8") as f:
    for path, _, _ in files:
        f.write(path + "\n")
with open(os.path.join(out, "sha1.list"), "w", encoding="utf-8") as f:
    for path, _, sha1 in files:
        f.write(f"{sha1}  {path}\n")
with open(os.path.join(out, "executables.list"), "w", encoding="utf-8") as f:
    for path in executables:
        f.write(path + "\n")
PYEOF
}
