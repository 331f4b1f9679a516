# What the whole-call benchmarks share, sourced by them from the project's root: a scratch folder ($work,
# removed on exit) with the argument file of a typical Complete call, and the loopback test server
# answering it with the service's typical reply, each request recorded in $work/record.
#   start_test_server TEST_SERVER LIFETIME_SECONDS   starts the server; sets port and url
#   take_envelope REQUEST                            a recorded request's envelope into $work/envelope,
#                                                    its Soapaction into action

work=$(mktemp -d)
server_pid=
cleanup() {
  exec 4>&- 2>/dev/null || true          # the server ends with its standard input
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A typical reply of the service to Complete.
cat >"$work/script" <<'REPLY'
status 200 OK
header Content-Type: text/xml; charset=utf-8
header Cache-Control: private, max-age=0
body <?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soap:Body><CompleteResponse xmlns="http://localhost/Ostrand.WebService/WebService"><CompleteResult>OK</CompleteResult></CompleteResponse></soap:Body></soap:Envelope>
REPLY
printf '[SFC]\nUnitSerialNumber = SN01\nStation = T3\n' >"$work/Vantrel.ini"

start_test_server() {
  mkfifo "$work/control"
  mkdir "$work/record"
  "$1" --script "$work/script" --record "$work/record" --lifetime "$2" <"$work/control" >"$work/port" &
  server_pid=$!
  exec 4>"$work/control"
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(awk '{print $2}' "$work/port")
  url="http://127.0.0.1:$port/Ostrand.WebService/WebService.asmx"
}

take_envelope() {
  python3 - "$1" "$work/envelope" <<'SPLIT'
import sys
request = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(request.split(b'\r\n\r\n', 1)[1])
SPLIT
  action=$(grep -a '^Soapaction: ' "$1" | tr -d '\r' | cut -d' ' -f2)
}
