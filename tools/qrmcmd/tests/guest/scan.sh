# Inside the transport's guest: the nodes and what sg_inq says of them, qrm-sgprobe before and
# after qrmcmd's scan, the scan as root and as an unprivileged user, and the scan's log lines.
echo 'user:x:1000:1000:user:/home/user:/bin/sh' >> /etc/passwd
echo 'user:x:1000:' >> /etc/group
mkdir -p /home/user
chown 1000:1000 /home/user
modprobe scsi_debug "inq_vendor=HALD-PV " inq_product=HWPL902X dif=1 dsense=1 dev_size_mb=16  # returns once its disks are scanned
echo "=== nodes"
for n in /dev/sg*; do
  [ -e "$n" ] || continue
  echo "$n $(sg_inq "$n" 2>/dev/null | sed -n 's/^ *Vendor identification: //p;s/^ *Product identification: //p' | tr '\n' '|')"
done
echo "=== probe before"
for n in /dev/sg*; do
  v=$(sg_inq "$n" 2>/dev/null | sed -n 's/^ *Product identification: //p')
  case "$v" in
    QUENBY-SIM*|HWPL902X*) echo "$n $(qrm-sgprobe "$n" tur /tmp/probe.log)" ;;
  esac
done
grep -c "Power On Reset Occurred, Do retry number 1" /tmp/probe.log | sed 's/^/probe retries /'
echo "=== scan root"
HOME=/root qrmcmd ScanLocal > /tmp/scan.txt 2>&1
rc=$?
cat /tmp/scan.txt
echo "exit $rc"
echo "=== scan log"
grep -E "deemed|skipped, peripheral|SATA transaction|Open Device /dev/sg" /root/qrmlogfile.txt | cut -c22-
echo "=== probe after"
for n in /dev/sg*; do
  v=$(sg_inq "$n" 2>/dev/null | sed -n 's/^ *Vendor identification: //p')
  p=$(sg_inq "$n" 2>/dev/null | sed -n 's/^ *Product identification: //p')
  case "$p" in *DVD-ROM*) echo "cd $(qrm-sgprobe "$n" rc16)" ;; esac
  case "$v" in ATA*)
    echo "ata $(qrm-sgprobe "$n" dsense)"
    echo "ata $(qrm-sgprobe "$n" ata-vendor-nodata)"
    echo "ata $(qrm-sgprobe "$n" ata-vendor-in)" ;;
  esac
done
echo "=== scan user"
su user -s /bin/sh -c "HOME=/home/user qrmcmd ScanLocal" 2>&1
echo "exit $?"
# Drive logs and the capture, with root's settings file.
mkdir -p /etc/qrmcmd
printf 'sata_log_key = 000102030405060708090a0b0c0d0e0f\nscrambler_seed = 0x5a17c3e9\nscrambler_feedback_mask = 0x04c11db7\n' \
  > /etc/qrmcmd/qrmcmd.conf
chmod 600 /etc/qrmcmd/qrmcmd.conf
ref() { sed -n "s/^ *devices\[[0-9]*\] = \($1:Drive[0-9]*\)\$/\1/p" /tmp/scan.txt | head -n 1; }
node() { # the first node of this vendor: qemu's disks come before scsi_debug's
  for n in /dev/sg*; do
    v=$(sg_inq "$n" 2>/dev/null | sed -n 's/^ *Vendor identification: //p' | sed 's/ *$//')
    [ "$v" = "$1" ] && { echo "${n#/dev/sg}"; return; }
  done
}
echo "=== logs start $(cut -d' ' -f1 /proc/uptime)"
: > /root/qrmlogfile.txt
echo "=== getlog hald"
HOME=/root qrmcmd GetLog target=gen4sas:Drive$(node HALD-PV) filename=/tmp/hald.log 2>&1
echo "=== getlog acme"
HOME=/root qrmcmd GetLog target=gen4sas:Drive$(node ACME) filename=/tmp/acme.log 2>&1
echo "=== logger count"
echo "loggers $(grep -cE 'qrmScsiGetLog (Logger|Entire)' /root/qrmlogfile.txt)"
k16=$(ref kest16)
echo "=== getlog kest16"
: > /root/qrmlogfile.txt
HOME=/root qrmcmd GetLog target=$k16 filename=/tmp/k16.log 2>&1
echo "sector reads $(grep -c 'SATA transaction for qrmSataGetLog' /root/qrmlogfile.txt)"
echo "=== getinfo kest16"
HOME=/root qrmcmd GetInfo target=$k16 2>&1
echo "=== getstate kest16"
HOME=/root qrmcmd GetState target=$k16 2>&1
echo "=== capture kest16"
: > /root/qrmlogfile.txt
HOME=/root qrmcmd CaptureFieldData target=$k16 filename=/tmp/k16.cfd 2>&1
qrm-descramble /tmp/k16.cfd /tmp/k16.tar
echo "=== capture tar"
base64 /tmp/k16.tar
echo "=== capture tar end"
k8=$(ref kest8)
echo "=== kest8"
: > /root/qrmlogfile.txt
dd if=/dev/zero of=/tmp/fw.bin bs=1024 count=256 2>/dev/null
HOME=/root qrmcmd GetInfo target=$k8 2>&1
HOME=/root qrmcmd FirmwareUpgrade target=$k8 firmwareImage=/tmp/fw.bin 2>&1
grep -o 'Error reported firmware end done = [0-9]*' /root/qrmlogfile.txt
HOME=/root qrmcmd GetDriveSize target=$k8 2>&1
echo "=== logs end $(cut -d' ' -f1 /proc/uptime)"
echo "=== done"
