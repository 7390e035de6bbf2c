#!/bin/sh
# Starts, or stops, a private D-Bus system bus and an mDNS daemon for the responder's
# tests. The bus listens on a socket in DIR; the mDNS daemon runs in a private network
# namespace where only loopback is up, so no packet leaves the machine.
#   mdns_daemons.sh start DIR   prints the reason and exits non-zero when it cannot
#   mdns_daemons.sh stop DIR    stops both by their process ids
set -u
cmd=$1
dir=$2

stop() {
  for name in avahi dbus; do
    if [ -s "$dir/$name.pid" ]; then
      pid=$(cat "$dir/$name.pid")
      kill "$pid" 2>/dev/null
      i=0
      while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
      kill -9 "$pid" 2>/dev/null
      rm -f "$dir/$name.pid"
    fi
  done
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi

for tool in dbus-daemon dbus-send avahi-daemon unshare ip; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool not installed"; exit 1; }
done
if [ -e /run/avahi-daemon/pid ]; then
  echo "another mDNS daemon holds /run/avahi-daemon/pid"
  exit 1
fi

cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
cat > "$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[publish]
publish-hinfo=no
publish-workstation=no
CONF

dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid=3 3>"$dir/dbus.pid" \
  >"$dir/dbus.log" 2>&1 || { echo "dbus-daemon did not start"; stop; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
unshare -n sh -c "ip link set lo up && ip link set lo multicast on && \
  exec avahi-daemon -f '$dir/avahi.conf' --no-drop-root --no-chroot --no-rlimits" \
  >"$dir/avahi.log" 2>&1 &
echo $! >"$dir/avahi.pid"

i=0
while [ $i -lt 100 ]; do
  if dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null |
     grep -q true; then
    exit 0
  fi
  if ! kill -0 "$(cat "$dir/avahi.pid")" 2>/dev/null; then
    echo "avahi-daemon exited: $(tail -n 3 "$dir/avahi.log" | tr '\n' ' ')"
    stop
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
echo "avahi-daemon did not reach the bus within 10 s"
stop
exit 1
