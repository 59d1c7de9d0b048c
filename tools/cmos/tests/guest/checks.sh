# Inside the CMOS tool's acceptance guest: every check in one boot, each result on a line that
# starts with "@@ " (the tool's own output lies between them).
T=/usr/bin/access-calderine-CMOS

# nv INDEX COUNT: CMOS bytes from INDEX on, read through the kernel's /dev/nvram
# (which starts at CMOS byte 14), in hex.
nv() {
  dd if=/dev/nvram bs=1 skip=$(($1 - 14)) count=$2 2>/dev/null | od -An -tx1 | tr -s ' \n' '  '
}
status() { grep 'Checksum status' /proc/driver/nvram; }

echo "@@ start"
echo "@@ nvram-before: $(status)"
$T KX2218 --bootseq DISK0
echo "@@ bootseq rc=$?"
echo "@@ nvram-after: $(status)"
echo "@@ index: $($T KX2218 --index=0x1e)"
echo "@@ nv-1e:$(nv 0x1e 1)"
echo "@@ nv-1d:$(nv 0x1d 1)"
$T KX2218 --setresult P 7 hello
echo "@@ setresult rc=$?"
$T KX2218 --getresult | sed 's/^/@@ get: /'
echo "@@ nv-result:$(nv 0x50 7)"
$T KX2218 --query > /tmp/query.txt
echo "@@ query rc=$?"
sed 's/^/@@ query: /' /tmp/query.txt
$T KX2218 --index=0x40 --write=0x5a
echo "@@ write rc=$?"
echo "@@ nv-40:$(nv 0x40 1)"
echo "@@ done"
