# Shell functions shared by the desktop-test scripts (with-xvfb.sh, with-compositor.sh,
# with-gnome-shell.sh) and the keyring script (with-keyring.sh); sourced, not run.

# The unprivileged user that compositors refusing root (sway, cage, and gnome-shell as set up here) run as.
readonly desktop_test_user=brisko-desktop-test

# Creates the test user, with a home of its own, when it is missing. Two runs may race to create it:
# the one that loses finds it made.
ensure_desktop_test_user() {
  id -u "$desktop_test_user" >/dev/null 2>&1 ||
    useradd --system --user-group --create-home --home-dir "/var/lib/$desktop_test_user" \
      --shell /usr/sbin/nologin "$desktop_test_user" ||
    id -u "$desktop_test_user" >/dev/null 2>&1
}

# Polls a condition every 50 ms for at most $1 seconds.
wait_for() {
  local limit=$(($1 * 20)); shift
  local i
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Writes to $1 the configuration of a private D-Bus bus of type $2 (session or system) listening on $3:
# any user may connect, own any name and send to any, and it knows no service files, so it starts none.
write_bus_config() {
  cat >"$1" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$2</type>
  <listen>$3</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
}
