#!/bin/bash
# run-vm.sh --guest PROGRAM [--emu PROGRAM] [--serial-emu PROGRAM] [--kernel cloud|full]
#           [--cli PROGRAM] [--usb-emu PROGRAM] --cache DIR --work DIR
#
# Runs a static test program inside a small VM, against real kernel drivers
# this machine's own kernel cannot give it: uhid, so the program can make a
# kernel HID device and test the library's hidraw backend, and the 8250 UART
# driver for its serial port.
#
#  - Kernel: Debian's cloud kernel, resolved through its metapackage (the
#    archive keeps only the current one, so no version is written down),
#    fetched once with apt-get download and kept in DIR (--cache).
#  - With --kernel full: Debian's full kernel (linux-image-amd64) instead,
#    fetched and kept the same way, for its USB modules: dummy_hcd (a USB
#    host and device controller joined in software, two of them),
#    configfs, libcomposite, usb_f_hid, u_serial and usb_f_acm for the
#    gadget side, usbhid, hid-generic and cdc-acm for the host side, and
#    uhid, so that a kernel HID device can sit beside the gadgets. The
#    guest makes the reader a USB device itself (emu/usb_gadget_linux.h).
#  - With --cli, the tolvex tool with the shared libraries it loads (as ldd
#    finds them here), named to the guest in TOLVEX_CLI; with --usb-emu a
#    static tolvex-emu-usb, named in TOLVEX_EMU_USB.
#  - Initramfs: static busybox, the modules hid, uhid and hid-generic (no
#    udev in there, so hid-generic is loaded by hand or no hidraw node
#    appears), an /init script and the program (and, with --emu, a static
#    tolvex-emu-uhid, named to the guest in TOLVEX_EMU_UHID).
#  - With --serial-emu, a tolvex-emu of this machine serves the device on
#    the host side of the guest's second serial port (ttyS1) and its
#    control line on the third (ttyS2), through qemu's host serial-device
#    backend on the emulator's pseudo-terminals: the one backend that
#    passes modem lines through (-chardev socket and pty have none). The
#    console stays on ttyS0. The guest finds the two in TOLVEX_E2E_PORT and
#    TOLVEX_E2E_CONTROL.
#  - qemu with TCG only: KVM is not usable on these machines even where
#    /dev/kvm exists.
#
# Judged by the serial log: the program's GoogleTest verdict and the exit
# status /init prints. A VM that does not finish in time is a failure.
# Exit 0 pass, 1 fail, 77 skip (a tool or the kernel cannot be had; with
# CI=true that is a failure instead).
set -euo pipefail

guest= emu= serial_emu= cache= work= kernel=cloud cli= usb_emu=
while [ $# -gt 0 ]; do
    case "$1" in
    --guest) guest=$2; shift 2 ;;
    --emu) emu=$2; shift 2 ;;
    --serial-emu) serial_emu=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --cli) cli=$2; shift 2 ;;
    --usb-emu) usb_emu=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "run-vm.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$guest" ] && [ -n "$cache" ] && [ -n "$work" ] || { echo "usage: run-vm.sh --guest PROGRAM --cache DIR --work DIR" >&2; exit 2; }

unavailable() {
    echo "run-vm.sh: $*" >&2
    if [ "${CI:-}" = true ]; then
        echo "run-vm.sh: required in CI: failing" >&2
        exit 1
    fi
    echo "run-vm.sh: skipping" >&2
    exit 77
}

QEMU=$(command -v qemu-system-x86_64 || true)
[ -n "$QEMU" ] || unavailable "qemu-system-x86_64 not found (apt-get install qemu-system-x86)"
BUSYBOX=
for b in /bin/busybox /usr/bin/busybox; do
    if [ -x "$b" ] && ! ldd "$b" >/dev/null 2>&1; then BUSYBOX=$b; break; fi
done
[ -n "$BUSYBOX" ] || unavailable "no static busybox (apt-get install busybox-static)"
for t in cpio gzip dpkg-deb apt-cache flock timeout strip; do
    command -v "$t" >/dev/null || unavailable "$t not found"
done
[ -x "$guest" ] || { echo "run-vm.sh: guest program $guest missing" >&2; exit 1; }
[ -z "$serial_emu" ] || [ -x "$serial_emu" ] ||
    { echo "run-vm.sh: emulator $serial_emu missing" >&2; exit 1; }

# ----------------------------------------------------------------- kernel ---
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
# The modules each kernel's guest loads, in load order (each after what its
# modinfo depends= names).
if [ "$kernel" = full ]; then
    meta=linux-image-amd64
    modules="usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_hid u_serial
             usb_f_acm hid usbhid uhid hid-generic cdc-acm"
else
    meta=linux-image-cloud-amd64
    modules="hid uhid hid-generic"
fi
pkg=$(apt-cache depends $meta 2>/dev/null |
      awk '/Depends: linux-image-[0-9]/{print $2; exit}' || true)
kdir=
# A kernel fetched for another list of modules is fetched again.
if [ -n "$pkg" ] && [ -f "$cache/$pkg/ready" ] &&
   [ "$(cat "$cache/$pkg/modules" 2>/dev/null || echo hid uhid hid-generic)" = "$(echo $modules)" ]; then
    kdir=$cache/$pkg
elif [ -n "$pkg" ]; then
    tmp=$cache/download.$$
    rm -rf "$tmp" && mkdir -p "$tmp"
    if (cd "$tmp" && apt-get download "$pkg" >download.log 2>&1); then
        mkdir -p "$tmp/x"
        dpkg-deb --fsys-tarfile "$tmp"/"$pkg"_*.deb |
            tar -x -C "$tmp/x" --wildcards './boot/vmlinuz-*' './lib/modules/*.ko'
        rm -rf "$cache/$pkg" && mkdir -p "$cache/$pkg"
        cp "$tmp"/x/boot/vmlinuz-* "$cache/$pkg/vmlinuz"
        for m in $modules; do
            f=$(find "$tmp/x/lib/modules" -name "$m.ko" | head -n 1)
            [ -n "$f" ] && cp "$f" "$cache/$pkg/"
        done
        echo $modules >"$cache/$pkg/modules"
        touch "$cache/$pkg/ready"
        kdir=$cache/$pkg
    else
        sed 's/^/run-vm.sh: apt-get: /' "$tmp/download.log" >&2 || true
    fi
    rm -rf "$tmp"
fi
if [ -z "$kdir" ]; then
    # No archive to ask: a kernel fetched earlier still serves.
    last=$(ls -d "$cache"/linux-image-*/ready 2>/dev/null | while read -r r; do
               d=$(dirname "$r"); [ "$(cat "$d/modules" 2>/dev/null || echo hid uhid hid-generic)" = "$(echo $modules)" ] && echo "$r"
           done | tail -n 1 || true)
    [ -n "$last" ] || unavailable "cannot resolve or download $meta (apt-get update first?)"
    kdir=$(dirname "$last")
fi
flock -u 9

# -------------------------------------------------------------- initramfs ---
rm -rf "$work" && mkdir -p "$work/root"
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules}
cp "$BUSYBOX" "$root/bin/busybox"
for m in $modules; do
    [ -f "$kdir/$m.ko" ] || unavailable "$m.ko missing from the kernel package $kdir"
    cp "$kdir/$m.ko" "$root/modules/"
done
echo $modules >"$root/modules/order"
cp "$guest" "$root/bin/guest"
: >"$root/guest.env"
if [ -n "$emu" ]; then
    cp "$emu" "$root/bin/tolvex-emu-uhid"
    echo "export TOLVEX_EMU_UHID=/bin/tolvex-emu-uhid" >>"$root/guest.env"
fi
if [ -n "$usb_emu" ]; then
    cp "$usb_emu" "$root/bin/tolvex-emu-usb"
    echo "export TOLVEX_EMU_USB=/bin/tolvex-emu-usb" >>"$root/guest.env"
fi
if [ -n "$cli" ]; then
    cp "$cli" "$root/bin/tolvex"
    for lib in $(ldd "$cli" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$lib" "$root$lib"
    done
    echo "export TOLVEX_CLI=/bin/tolvex" >>"$root/guest.env"
fi
if [ -n "$serial_emu" ]; then
    echo "export TOLVEX_E2E_PORT=/dev/ttyS1 TOLVEX_E2E_CONTROL=/dev/ttyS2" >>"$root/guest.env"
fi
cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mkdir -p /dev /proc /sys /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
for m in $(/bin/busybox cat /modules/order); do
    args=
    [ "$m" = dummy_hcd ] && args=num=2 # one controller for each gadget
    # One port reset per enumeration, not two: each replug takes less.
    [ "$m" = usbcore ] && args=old_scheme_first=1
    /bin/busybox insmod /modules/$m.ko $args || echo "tolvex-vm: insmod $m failed"
done
echo "tolvex-vm: guest starting"
. /guest.env
cd /tmp
/bin/guest --gtest_color=no
echo "tolvex-vm: guest exit status $?"
/bin/busybox sync
/bin/busybox poweroff -f
INIT
chmod +x "$root/init"
# The programs and the build's libraries without their debug information:
# the guest unpacks its root into its 256 MiB of memory, and the tool's
# debug information alone is most of that.
find "$root" -path "$root/modules" -prune -o -type f ! -name init ! -name '*.env' -print |
    xargs strip --strip-debug 2>/dev/null || true
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet | gzip -1) >"$work/initramfs.gz"

# -------------------------------------------------------------------- run ---
serial_ports=()
if [ -n "$serial_emu" ]; then
    . "$(dirname "$0")/../../scripts/emu-lib.sh"
    mkdir -p "$work/emu"
    trap 'emu_stop || true' EXIT
    trap 'exit 1' INT TERM HUP # the emulator is stopped on the way out
    emu_start "$work/emu" 2 "$serial_emu" --control "$work/emu/control" || exit 1
    serial_ports=(-serial "$(sed -n 1p "$work/emu/paths")" -serial "$(sed -n 2p "$work/emu/paths")")
fi
log=$work/serial.log
set +e
timeout --kill-after=5 200 "$QEMU" -accel tcg -cpu max -m 256 -smp 1 -nodefaults \
    -no-user-config -display none -no-reboot -monitor none -serial "file:$log" \
    "${serial_ports[@]}" \
    -kernel "$kdir/vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4" </dev/null >"$work/qemu.out" 2>&1
qemu_status=$?
set -e
if [ -n "$serial_emu" ]; then
    trap - EXIT INT TERM HUP
    if ! emu_stop; then
        cat "$work/emu/emu.err" >&2 || true
        echo "run-vm.sh: FAIL: tolvex-emu did not end cleanly" >&2
        exit 1
    fi
fi

cat "$log" 2>/dev/null | tr -d '\r' || true
if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
    echo "run-vm.sh: FAIL: the VM did not finish in time" >&2
    exit 1
fi
if [ "$qemu_status" -ne 0 ]; then
    cat "$work/qemu.out" >&2 || true
    echo "run-vm.sh: FAIL: qemu exited with $qemu_status" >&2
    exit 1
fi
# The log is read once into a variable: `tr | grep -q` under pipefail fails
# now and then when grep has its match and goes before tr has written all
# (tr then dies of SIGPIPE), which turned passing runs into failures.
clean=$(tr -d '\r' <"$log")
status=$(sed -n 's/^tolvex-vm: guest exit status \([0-9]*\)$/\1/p' <<<"$clean" | tail -n 1)
if [ "$status" = 0 ] && grep -q '^\[  PASSED  \]' <<<"$clean" &&
   ! grep -q '^\[  FAILED  \]' <<<"$clean"; then
    echo "run-vm.sh: PASS"
    exit 0
fi
echo "run-vm.sh: FAIL: guest exit status '${status:-none}'" >&2
exit 1
