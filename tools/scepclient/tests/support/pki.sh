#!/usr/bin/env bash
# Makes the test PKI with the openssl command line only: CAs, RA certificates of every usage,
# a leaf and a CRL. Usage: pki.sh OUTDIR ARC
set -euo pipefail
out=$1
arc=$2
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }

# selfca NAME SUBJECT
selfca() {
  key "$1"
  openssl req -new -x509 -key "$1.key" -subj "$2" -days 3650 -sha256 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -addext subjectKeyIdentifier=hash
}

# issue NAME SUBJECT ISSUER EXTFILE-TEXT
issue() {
  key "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  printf '%b\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 3650 \
    -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

selfca root "/C=US/O=Zent Test/CN=Zent Test Root CA"
issue inter "/C=US/O=Zent Test/CN=Zent Test Intermediate CA" root \
  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid"
selfca other1 "/C=US/O=Elsewhere/CN=Unrelated CA One"
# Same name as the root, other key: it does not verify the intermediate.
selfca root_impostor "/C=US/O=Zent Test/CN=Zent Test Root CA"
selfca other2 "/C=US/O=Elsewhere/CN=Unrelated CA Two"

ee="basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid"
issue ra_general "/C=US/O=Zent Test/CN=RA general" inter "$ee"
issue ra_enc "/C=US/O=Zent Test/CN=RA encryption" root "$ee\nkeyUsage=keyEncipherment"
issue ra_sig "/C=US/O=Zent Test/CN=RA signature" root "$ee\nkeyUsage=digitalSignature"
issue ra_sig_other "/C=US/O=Elsewhere/CN=RA signature elsewhere" other1 "$ee\nkeyUsage=digitalSignature"
issue ra_both "/C=US/O=Zent Test/CN=RA sign and encrypt" root "$ee\nkeyUsage=digitalSignature,keyEncipherment"
issue ra_ou "/C=US/O=Zent Test/OU=brekt RA/CN=RA by unit" root "$ee"
issue ra_oux "/C=US/O=Zent Test/OU=brekt RAx/CN=RA by near unit" root "$ee"
issue ra_policy "/C=US/O=Zent Test/CN=RA by policy" root "$ee\ncertificatePolicies=$arc.21.3.1"
# Same name as the root, but no CA.
issue root_named_leaf "/C=US/O=Zent Test/CN=Zent Test Root CA" other1 "$ee"
issue leaf "/C=US/O=Zent Test/CN=leaf.example" inter "$ee\nkeyUsage=digitalSignature,keyEncipherment"

# A CRL of the root that revokes nothing.
mkdir -p ca.db
: > ca.db/index.txt
echo 01 > ca.db/crlnumber
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = $PWD/ca.db/index.txt
crlnumber = $PWD/ca.db/crlnumber
default_md = sha256
default_crl_days = 30
CNF
openssl ca -config ca.cnf -gencrl -keyfile root.key -cert root.pem -out root.crl 2>/dev/null
rm -rf ca.db ca.cnf ./*.srl

cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
