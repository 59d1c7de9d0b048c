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
HOME=/root qrmcmd ScanLocal 2>&1
echo "exit $?"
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
echo "=== done"
