# Inside the SATA guest: every kest16 operation on qemu's AHCI disk ("VREL    KEST16 QA", serial
# AB12), beside smartctl on the same node; then D_SENSE set and GetInfo and Format again.
# Each case prints qrmcmd's result lines, its exit status and its log lines ("log: ...").
export HOME=/root
LOG=/root/qrmlogfile.txt
ata=''
for n in /dev/sg*; do
  sg_inq "$n" 2>/dev/null | grep -q 'Vendor identification: ATA' && { ata=${n#/dev/sg}; break; }
done
[ -n "$ata" ] || { echo "no ATA node"; exit 1; }
t=kest16:Drive$ata
op() {  # case name, operation, arguments...
  echo "=== case $1"
  shift
  rm -f $LOG
  qrmcmd "$@" target=$t
  echo "exit $?"
  cut -c22- $LOG | sed 's/^/log: /'
}
op GetInfo GetInfo
op GetState GetState
op TestUnit TestUnit
op GetDriveSize GetDriveSize
echo "=== case smartctl"
smartctl -d sat,12 -i -A /dev/sg$ata
op FirmwareUpgrade FirmwareUpgrade firmwareImage=/fw.bin
op Format Format sectorSize=512 difLevel=None
op Sanitize Sanitize sanitizeType=Erase
op Resize Resize logicalBlocks=5000000
op WriteConfig WriteConfig configImage=/config.bin
op SetSerial SetSerial serialNumber=SN77
op GetStatistics GetStatistics level=SinceReset
op GetDefects GetDefects filename=/defects.txt
echo "=== case dsense"
qrm-sgprobe /dev/sg$ata dsense
op GetInfo-dsense GetInfo
op Format-dsense Format sectorSize=512 difLevel=None
echo "=== case done"
