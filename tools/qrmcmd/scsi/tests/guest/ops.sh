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
# The operations that change the drive, on the QF730-48G disk and a default scsi_debug load,
# with the site settings in a root-only file.
settings() { printf 'dozodizir_auth = %s\n' "$1" > /root/qrmcmd.conf; chmod 600 /root/qrmcmd.conf; }
export QRMCMD_SETTINGS=/root/qrmcmd.conf
# One operation with every log line that names a command or the polling.
change() {  # case name, node, operation arguments...
  local name=$1 node=$2
  shift 2
  echo "=== $name $node"
  rm -f $LOG
  qrmcmd "$@" target=gen4sas:Drive${node#/dev/sg} | sed -n 's/^ *\([A-Za-z]*\) = /\1=/p'
  grep -E "SCSI transaction for|senInx|Ignoring page|API (Delay|GetSystemName)|host_status|hostStatus" $LOG |
    cut -c22- | sed 's/^/log: /'
}
changes() {  # prefix, node
  settings 000011
  change "$1-sanitize" $2 Sanitize sanitizeType=Erase
  settings AB0000
  change "$1-sanitize-ab" $2 Sanitize sanitizeType=Erase
  change "$1-format" $2 Format sectorSize=512 difLevel=None
  change "$1-defaults" $2 SetFactoryDefaults
  echo "=== $1-sgmodes $2"
  sg_modes -6 -a -c 2 "$2" 2>&1 | sed 's/^/sgmodes: /'
  change "$1-diagnostic" $2 RunDiagnostic diagnosticType=Type1
  change "$1-firmware" $2 FirmwareUpgrade firmwareImage=/fw.bin
  change "$1-statistics" $2 GetStatistics level=SinceMade
  change "$1-defects" $2 GetDefects filename=/defects.txt
  change "$1-starttrace" $2 StartTrace
  change "$1-setserial" $2 SetSerial serialNumber=SN77
  change "$1-drivesize" $2 GetDriveSize
}
for n in /dev/sg*; do
  [ "$(product $n)" = QF730-48G ] && changes qemu $n
done
modprobe scsi_debug dev_size_mb=16
for n in /dev/sg*; do
  [ "$(product $n)" = scsi_debug ] && changes sdebug $n
done
rmmod scsi_debug
echo "=== done"
