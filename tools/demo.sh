#!/bin/bash
# Vexel demo: two Linux hosts, each in its own network namespace, joined by
# veth pairs to two raw: ports of vexel-host, which routes between them.
# vexelctl plays the control plane: it sends the router's configuration and
# collects the counters vexel-host reports. The hosts ping each other over
# IPv4 and IPv6 and send a file over TCP; then the counters are shown.
# Everything the demo creates is removed on exit.
#
#   tools/demo.sh           run the demo (as root; VEXEL_HOST names the binary)
#   tools/demo.sh --check   only check for root
#
#   host a  198.18.1.2/24 2001:db8:1::2/64 --- port 0 [vexel-host] port 1 --- host b  198.18.2.2/24 2001:db8:2::2/64
#           gateway .1 / ::1                                              gateway .1 / ::1
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VEXEL_HOST=${VEXEL_HOST:-$ROOT/build/vexel-host}
VEXELCTL=$ROOT/tools/vexelctl
PY=/usr/bin/python3

if [ "$(id -u)" != 0 ]; then
    cat >&2 <<EOF
demo: needs root. It creates network namespaces and veth pairs, and
vexel-host opens the veth ends with raw sockets (CAP_NET_RAW, CAP_NET_ADMIN).
Run it as root: sudo make demo
EOF
    exit 1
fi
[ "${1:-}" = --check ] && exit 0

for tool in ip ping nc "$PY"; do
    command -v "$tool" >/dev/null || { echo "demo: $tool is missing (make demo installs it)" >&2; exit 1; }
done
[ -x "$VEXEL_HOST" ] || { echo "demo: no vexel-host at $VEXEL_HOST (make build)" >&2; exit 1; }

TAG=vxd$(($$ % 100000))
NS_A=${TAG}a NS_B=${TAG}b
OUT_A=${TAG}p0 OUT_B=${TAG}p1 # outer ends: vexel-host's ports 0 and 1
IN_A=${TAG}a0 IN_B=${TAG}b0   # inner ends, in the hosts
MAC0=02:76:78:00:00:01 MAC1=02:76:78:00:00:02 # the router's MACs on ports 0 and 1
WORK=$(mktemp -d /tmp/vexel-demo.XXXXXX)
CTL_PID='' HOST_PID=''

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    set +e # remove everything, whatever fails
    if [ -n "$HOST_PID" ]; then kill "$HOST_PID" 2>/dev/null; fi
    if [ -n "$CTL_PID" ]; then kill "$CTL_PID" 2>/dev/null; fi
    wait 2>/dev/null
    ip netns del "$NS_A" 2>/dev/null || true
    ip netns del "$NS_B" 2>/dev/null || true
    ip link del "$OUT_A" 2>/dev/null || true
    ip link del "$OUT_B" 2>/dev/null || true
    rm -rf "$WORK"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
in_a() { ip netns exec "$NS_A" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }
wait_for() { # wait_for FILE TEXT SECONDS
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "demo: timed out waiting for '$2' in $1" >&2
    return 1
}

host() { # host NS OUTER INNER N ROUTER_MAC
    local ns=$1 outer=$2 inner=$3 n=$4 rmac=$5
    ip netns add "$ns"
    ip link add "$outer" type veth peer name "$inner" netns "$ns"
    # The outer end belongs to vexel-host alone: no address, IPv6 or ARP of
    # the root namespace on it.
    echo 1 > "/proc/sys/net/ipv6/conf/$outer/disable_ipv6"
    ip link set "$outer" arp off up
    ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
        "net.ipv6.conf.$inner.accept_dad=0" "net.ipv6.conf.$inner.router_solicitations=0"
    ip netns exec "$ns" ip link set lo up
    # The hosts keep the kernel's offloads: vexel-host completes the checksums
    # they leave to the device and cuts their TCP super-frames.
    ip netns exec "$ns" ip link set "$inner" up
    ip netns exec "$ns" ip addr add "198.18.$n.2/24" dev "$inner"
    ip netns exec "$ns" ip addr add "2001:db8:$n::2/64" dev "$inner" nodad
    # vexel-host punts ARP and neighbour discovery to its control plane,
    # which vexelctl is not: the hosts know the router's MAC statically.
    ip netns exec "$ns" ip neigh add "198.18.$n.1" lladdr "$rmac" dev "$inner" nud permanent
    ip netns exec "$ns" ip neigh add "2001:db8:$n::1" lladdr "$rmac" dev "$inner" nud permanent
    ip netns exec "$ns" ip route add default via "198.18.$n.1"
    ip netns exec "$ns" ip -6 route add default via "2001:db8:$n::1"
}

step "Two Linux hosts in network namespaces: $NS_A and $NS_B"
host "$NS_A" "$OUT_A" "$IN_A" 1 "$MAC0"
host "$NS_B" "$OUT_B" "$IN_B" 2 "$MAC1"
MAC_A=$(in_a cat "/sys/class/net/$IN_A/address")
MAC_B=$(in_b cat "/sys/class/net/$IN_B/address")
echo "host a: $IN_A $MAC_A 198.18.1.2 2001:db8:1::2 -> $OUT_A (vexel port 0)"
echo "host b: $IN_B $MAC_B 198.18.2.2 2001:db8:2::2 -> $OUT_B (vexel port 1)"

step "The router's configuration, sent by vexelctl"
cat > "$WORK/router.cmds" <<EOF
# ports 0 and 1 route in VRF 1
portvrf add 0 1
portvrf add 1 1
# the router's own addresses on each subnet
myaddr4 add 198.18.1.1/32 0 1
myaddr4 add 198.18.2.1/32 0 1
myaddr6 add 2001:db8:1::1/128 0 1
myaddr6 add 2001:db8:2::1/128 0 1
# the subnets, through the hosts (neighbours 4096..4099)
route4 add 198.18.1.0/24 4096 198.18.1.2 1
route4 add 198.18.2.0/24 4097 198.18.2.2 1
route6 add 2001:db8:1::/64 4098 2001:db8:1::2 1
route6 add 2001:db8:2::/64 4099 2001:db8:2::2 1
# neighbour id, address, its MAC, VRF, our MAC on the port, port
neigh4 add 4096 198.18.1.2 $MAC_A 1 $MAC0 0
neigh4 add 4097 198.18.2.2 $MAC_B 1 $MAC1 1
neigh6 add 4098 2001:db8:1::2 $MAC_A 1 $MAC0 0
neigh6 add 4099 2001:db8:2::2 $MAC_B 1 $MAC1 1
EOF
cat "$WORK/router.cmds"
# The data plane answers nothing, right or wrong: vexelctl checks the lines
# against the command reference (docs/commands.md) before they go.
"$VEXELCTL" --check --strict --ports 3 "$WORK/router.cmds"

step "vexelctl waits for the data plane; vexel-host connects"
PORT=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
read -r CPU_LOCAL CPU_PEER < <("$PY" -c '
import socket
a, b = socket.socket(type=socket.SOCK_DGRAM), socket.socket(type=socket.SOCK_DGRAM)
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')
mkfifo "$WORK/ctl.in"
# The fifo stays open on descriptor 3, so vexelctl keeps reading commands
# (and the data plane keeps running) until the demo says otherwise.
"$VEXELCTL" --listen "127.0.0.1:$PORT" -f "$WORK/router.cmds" --quiet --accept-timeout 20 \
    < "$WORK/ctl.in" > "$WORK/ctl.out" 2> "$WORK/ctl.err" &
CTL_PID=$!
exec 3> "$WORK/ctl.in"
# Port 2 is the CPU port: frames punted to the control plane go to a UDP
# socket nobody reads.
vexelNOCONS='' vexelNOCMDS='' "$VEXEL_HOST" --control "127.0.0.1:$PORT" --cpu-port 2 \
    "raw:$OUT_A" "raw:$OUT_B" "udp:127.0.0.1:$CPU_LOCAL:127.0.0.1:$CPU_PEER" \
    < /dev/null > "$WORK/host.out" 2> "$WORK/host.err" &
HOST_PID=$!
START=$SECONDS
wait_for "$WORK/ctl.out" "neirange" 10 || { cat "$WORK/ctl.err" "$WORK/host.err" >&2; exit 1; }
echo "stats 2" >&3 # answered once every line before it has been applied
wait_for "$WORK/ctl.out" "stats of port 2" 10
sed '/^stats of port 2/,$d' "$WORK/ctl.out"

step "IPv4 ping from host a to host b, through vexel-host"
in_a ping -n -c 3 -i 0.2 198.18.2.2

step "IPv6 ping from host b to host a"
in_b ping -n -c 3 -i 0.2 2001:db8:1::2

step "TCP: host a sends 8 MiB to host b with nc"
head -c 8388608 /dev/urandom > "$WORK/data"
in_b timeout 30 nc -l 198.18.2.2 5001 > "$WORK/received" < /dev/null &
NC_PID=$!
sleep 0.3
T0=$(date +%s.%N)
in_a timeout 30 nc -N 198.18.2.2 5001 < "$WORK/data"
wait "$NC_PID"
T1=$(date +%s.%N)
sent=$(sha256sum < "$WORK/data" | cut -c1-16)
got=$(sha256sum < "$WORK/received" | cut -c1-16)
echo "sent     $(stat -c %s "$WORK/data") bytes, sha256 $sent..."
echo "received $(stat -c %s "$WORK/received") bytes, sha256 $got... in $("$PY" -c "print(f'{$T1 - $T0:.2f} s, {8 / ($T1 - $T0):.0f} MiB/s')")"
[ "$sent" = "$got" ] || { echo "demo: the file arrived damaged" >&2; exit 1; }

step "The counters vexel-host reported"
echo "(port counters come every second, the tables' counters every 15 s: waiting for them)"
while ((SECONDS - START < 18)); do sleep 0.5; done
kill -TERM "$CTL_PID" 2>/dev/null || true
wait "$CTL_PID" || true
CTL_PID=
sed -n '/^vexel /,$p' "$WORK/ctl.out"
echo
echo "demo: done; vexel-host stopped when vexelctl closed the connection."
