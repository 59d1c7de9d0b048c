# Inside the SCSI operations' guest: GetInfo, GetState and TestUnit on qemu's disks and CD, and
# GetInfo on scsi_debug loaded once per case, each beside sg_inq and sg_readcap.
export HOME=/root
LOG=/root/qrmlogfile.txt
product() { sg_inq "$1" 2>/dev/null | sed -n 's/^ *Product identification: //p' | sed 's/ *$//'; }
# One operation: its result lines and the log lines that matter here.
op() {
  rm -f $LOG
  qrmcmd "$@" | sed -n 's/^ *\([A-Za-z]*\) = /\1=/p'
  grep -E "Idema|Invalid|Power On Reset|Page 0x83 Inquiry|SCSI transaction for qrmScsi" $LOG | cut -c22- | sed 's/^/log: /'
}
info() {  # case name, node, table
  n=${2#/dev/sg}
  echo "=== $1 $2"
  op GetInfo target=$3:Drive$n
  sg_inq "$2" 2>/dev/null | sed -n 's/^ *Vendor identification: /inq-vendor: /p; s/^ *Product identification: /inq-product: /p; s/^ *Product revision level: /inq-revision: /p'
  sg_readcap -l "$2" 2>&1 | sed -n 's/^ *//; /prot_en=/p; /Number of logical blocks=/p; /Logical block length=/p' | sed 's/^/readcap: /'
}
for n in /dev/sg*; do
  case "$(product $n)" in
    QF730-48G) info qemu-48g $n gen4sas
               echo "=== qemu-48g-state $n"; op GetState target=gen4sas:Drive${n#/dev/sg}
               echo "=== qemu-48g-unit $n"; op TestUnit target=gen4sas:Drive${n#/dev/sg} ;;
    QF730-1G) info qemu-1e9 $n gen4sas ;;
    QUENBY-SIM) info qemu-quenby $n gen4pcie ;;
    *DVD-ROM*) info qemu-cd $n other ;;
  esac
done
for params in dif=1 dif=2 dif=3 sector_size=4096 dsense=1; do
  modprobe scsi_debug $params dev_size_mb=16
  for n in /dev/sg*; do
    [ "$(product $n)" = scsi_debug ] && info "sdebug-$params" $n gen4sas
  done
  rmmod scsi_debug
done
echo "=== done"
