# Inside the transport's guest, by hand only: ScanLocal over 100 scsi_debug LUNs, timed by the
# guest's clock.
modprobe scsi_debug "inq_vendor=HALD-PV " inq_product=HWPL902X num_tgts=25 max_luns=4 dev_size_mb=4
sleep 5
start=$(cut -d' ' -f1 /proc/uptime)
HOME=/root qrmcmd ScanLocal > /tmp/scan.txt 2>&1
end=$(cut -d' ' -f1 /proc/uptime)
nodes=$(ls /dev/sg* | wc -l)
echo "=== bench nodes=$nodes start=$start end=$end"
grep devices.count /tmp/scan.txt
