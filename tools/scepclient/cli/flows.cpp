// scepclient operations: CA bundle, capabilities, and the flows of the seven operations.
#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include "scep/cert_utils.h"
#include "scep/fileutils.h"
#include "scep/scep.h"
#include "scep/scep_core.h"
#include "scep/scep_log.h"
#include "scep/scep_ptr.h"
#include "flows.h"

namespace {

using scep::PkeyPtr;
using scep::X509List;
using scep::X509Ptr;

// Returns 255 so that a flow can print its error and leave in one statement; in load_bundle the
// same value turns into a CliExit that holds a status. The text goes through fputs, so it is not a
// format string and has to bring its own newline.
int fail(const char* text) {
  std::fputs(text, stderr);
  return 255;
}

// Same contract as fail, but on stdout; enroll uses it for errors found after the server's reply,
// getcert when no certificate came back.
int fail_out(const char* text) {
  std::fputs(text, stdout);
  return 255;
}

void banner(const CliSettings& s, const char* name) {
  if (s.verbose >= 1) std::printf("%s: %s\n", SCEP_LABEL, name);
}

// All certificates of the file with chain verification; else the first one plus -e.
CliExit load_bundle(const CliSettings& s, CaCertBundlePtr& out) {
  // An empty CliExit means carry on, a held value is the exit status to end the run with. The
  // caller must pass out empty, because the test after the first attempt looks only at out;
  // whenever nullopt is returned, out holds a bundle.
  const char* path = s.ca_file.value.c_str();
  if (X509List certs{scep_read_cert_list(path)}; certs && sk_X509_num(certs.get()) > 0)
    out = scep_stack_to_bundle(certs.get(), true);
  if (out) return std::nullopt;
  X509Ptr ca{scep_read_cert(path)};
  if (!ca) {
    std::fprintf(stderr, "Could not read ca certificate %s\n", path);
    return 255;
  }
  // Stays null without -e, and the bundle is then built from the CA certificate alone. A given but
  // unreadable -e file ends the run rather than being ignored.
  X509Ptr enc;
  if (s.enc_cert.set) {
    enc.reset(scep_read_cert(s.enc_cert.value.c_str()));
    if (!enc) {
      std::fprintf(stderr, "Could not read encryption certificate %s\n", s.enc_cert.value.c_str());
      return 255;
    }
  }
  out = scep_cert_bundle_new(ca.get(), enc.get(), nullptr);
  if (!out) return fail("Could not make cert bundle.\n");
  return std::nullopt;
}

// Folds a digest that could not be computed into an empty string, so callers can print the result
// directly but must test for empty before they compare two of them. The callers below use code 1
// for MD5 and 2 for SHA1.
std::string fingerprint(X509* cert, int code) {
  auto fp = scep_cert_fingerprint(cert, scep_digest_by_code(code));
  return fp ? *fp : std::string();
}

void print_fingerprints(const CliSettings& s, X509* ca) {
  // With a digest chosen on the command line only that one is printed; otherwise both MD5 and SHA1
  // appear.
  if (s.fingerprint.set) {
    std::printf("%s: CA Certificate fingerprint: %s\n", SCEP_LABEL, fingerprint(ca, s.fp_digest).c_str());
  } else {
    std::printf("CA Certificate has following attributes\n");
    std::printf("  Fingerprint MD5: %s\n", fingerprint(ca, 1).c_str());
    std::printf("  Fingerprint SHA1: %s\n", fingerprint(ca, 2).c_str());
  }
  // The RA warnings that follow in both callers go to stderr; without this flush, buffered
  // fingerprint lines could show up after them.
  std::fflush(stdout);
}

// Warns about a signing or encryption certificate that is not the CA certificate itself and lacks
// RA authorization. It changes neither the bundle nor the exit status. X509_cmp needs a real CA
// certificate, so callers check that the bundle has one before they come here.
void ra_warnings(const CaCertBundle* bundle) {
  X509* ca = scep_bundle_ca(bundle);
  X509* sig = scep_bundle_sign_cert(bundle);
  X509* enc = scep_bundle_enc_cert(bundle);
  if (sig && X509_cmp(sig, ca) != 0 && !scep_is_ra_authorized(sig))
    std::fputs("WARNING: Signing RA certificate is not authorized for RA\n", stderr);
  if (enc && X509_cmp(enc, ca) != 0 && !scep_is_ra_authorized(enc))
    std::fputs("WARNING: Encryption RA certificate is not authorized for RA\n", stderr);
}

bool verify_ca_fingerprint(const char* path, X509* fetched) {
  // Builds the reference CA the way load_bundle does on its first attempt, with chain
  // verification, but has no fallback to a single certificate: a file that gives no bundle fails
  // the check.
  X509List certs{scep_read_cert_list(path)};
  CaCertBundlePtr trusted;
  if (certs && sk_X509_num(certs.get()) > 0) trusted = scep_stack_to_bundle(certs.get(), true);
  X509* ca = trusted ? scep_bundle_ca(trusted.get()) : nullptr;
  if (!ca) {
    std::printf("No CA cert in file");
    std::fflush(stdout);
    return false;
  }
  // Both digests have to agree. The empty tests matter because a digest that fails for both
  // certificates would give two empty strings, which compare equal and would pass as a match.
  const std::string md5 = fingerprint(ca, 1), sha1 = fingerprint(ca, 2);
  if (md5.empty() || sha1.empty() || md5 != fingerprint(fetched, 1) || sha1 != fingerprint(fetched, 2))
    return false;
  std::printf("Verified fingerprint MD5 %s\n", md5.c_str());
  std::printf("Verified fingerprint SHA1 %s\n", sha1.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int scep_cli_run_getcaps(CliSettings& s, CaCertBundle*) {
  std::printf("Checking for CA capabilities we know:\n");
  std::fflush(stdout);
  // An empty capability text is a normal answer here: the run still ends with 0.
  int caps = scep_exchange_GetCaps(s.peer.get(), nullptr);
  auto text = scep_caps_text(caps);
  if (!text) {
    std::printf("...no capabilities discovered\n");
  } else {
    std::fputs(text->c_str(), stdout);
  }
  return 0;
}

int scep_cli_run_getca(CliSettings& s, CaCertBundle*) {
  banner(s, "SCEP_OPERATION_GETCA");
  // For this operation the CA file is an output, so the bundle comes from the server and the
  // unnamed parameter is ignored. The bundle owns the certificates used below and must outlive ca.
  CaCertBundlePtr bundle = scep_exchange_GetCaCert(s.peer.get(), s.ca_ident.c_str());
  X509* ca = bundle ? scep_bundle_ca(bundle.get()) : nullptr;
  if (!ca) return fail("Could not get ca certs.\n");
  print_fingerprints(s, ca);
  ra_warnings(bundle.get());
  // Runs before anything is written, so a failed comparison leaves the CA file as it was. The
  // message is the same whether the fingerprints differ or the reference file gave no CA
  // certificate.
  if (s.verifycafp.set && !verify_ca_fingerprint(s.verifycafp.value.c_str(), ca)) {
    std::fprintf(stderr, "Fingerprints mismatch in CA obtained from file %s and getca\n",
                 s.verifycafp.value.c_str());
    return 255;
  }
  bool ok = s.caonly ? scep_write_cert(s.ca_file.value.c_str(), ca)
                     : scep_write_cert_list(s.ca_file.value.c_str(), scep_bundle_certs(bundle.get()));
  if (!ok) {
    std::fprintf(stderr, "%s: error while writing CA file\n", SCEP_LABEL);
    return 255;
  }
  std::printf("%s: CA certificate(s) written as %s\n", SCEP_LABEL, s.ca_file.value.c_str());
  return 0;
}

int scep_cli_run_getnextca(CliSettings& s, CaCertBundle* current) {
  banner(s, "SCEP_OPERATION_GETNEXTCA");
  // The current bundle, loaded from the CA file by scep_cli_run_operation, goes into the exchange,
  // which is why this operation cannot start without -c.
  CaCertBundlePtr next = scep_exchange_GetNextCaCert(current, s.peer.get(), s.ca_ident.c_str());
  X509* ca = next ? scep_bundle_ca(next.get()) : nullptr;
  if (!ca) return fail("Could not get ca certs.\n");
  print_fingerprints(s, ca);
  ra_warnings(next.get());
  // The result goes to the -l path, not to the CA file that supplied the current bundle.
  if (!scep_write_cert_list(s.local_cert.value.c_str(), scep_bundle_certs(next.get()))) {
    std::fprintf(stderr, "%s: error while writing CA file\n", SCEP_LABEL);
    return 255;
  }
  std::printf("%s: New CA certificate(s) written as %s\n", SCEP_LABEL, s.local_cert.value.c_str());
  return 0;
}

namespace {
// The challenge of a generated request: the option, else the configured default.
bool pick_challenge(const CliSettings& s, std::string& out) {
  if (s.challenge.set) {
    out = s.challenge.value;
    return true;
  }
  // An empty default counts as not configured, and the request is refused instead of being built
  // without a challenge.
  const std::string& def = scep_settings().default_challenge;
  if (def.empty()) {
    std::fprintf(stderr,
                 "%s: no challenge password: give --challenge or set "
                 "DefaultChallengePassword\n",
                 SCEP_LABEL);
    return false;
  }
  // The notice goes to the log and to stderr, and neither carries the password itself.
  SCEP_LOG(SCEP_LOG_WARN, "using the default challenge password from the configuration file");
  std::fprintf(stderr,
               "%s: warning: using the default challenge password from the "
               "configuration file\n",
               SCEP_LABEL);
  out = def;
  return true;
}

}  // namespace

int scep_cli_run_enroll(CliSettings& s, CaCertBundle* bundle) {
  banner(s, "SCEP_OPERATION_ENROLL");
  // Must stay the same condition as generates() in operations.cpp: the start-up checks use it to
  // waive -k and -r, and this flow then has to supply the key and the request itself.
  const bool generate = s.gen_cn.set || s.gen_subject.set;
  std::string challenge;
  // Refused before any key or file is made.
  if (generate && !pick_challenge(s, challenge)) return 255;

  // 2. The transaction.
  ScepTransactionPtr t = scep_request_new(s.digest, s.cipher, bundle);
  // The transaction t gathers the signing identity, the request and the recipient in the steps
  // below. All of them must be in place before the wrap step, which turns them into the message
  // that is sent.
  if (!t) return fail("Error initializing request.\n");

  // 3. Signer certificate.
  X509Ptr local;
  // -l is read here as the signer and is overwritten with the enrolled certificate at the end, so
  // the old one has to be loaded first.
  if (s.reuse_local_cert) {
    local.reset(scep_read_cert(s.local_cert.value.c_str()));
    if (!local) {
      std::fprintf(stderr, "Error reading cert from %s.", s.local_cert.value.c_str());
      return 255;
    }
  }
  // Comes second, so a certificate named this way replaces one loaded from -l; reset frees the
  // earlier one.
  if (s.use_local_cert.set) {
    local.reset(scep_read_cert(s.use_local_cert.value.c_str()));
    if (!local) {
      std::fprintf(stderr, "Error reading cert from %s.", s.use_local_cert.value.c_str());
      return 255;
    }
  }

  // 4. Signing key.
  PkeyPtr key;
  if ((generate || s.temp_key) && !s.reuse_local_key && !s.use_local_key.set) {
    // A size of zero or less falls back to 2048 bits: key_size 0 gives 2048, key_size 4096 stays
    // 4096. With -k the new key is saved before any request leaves, so a failed write stops the
    // run before the CA can issue a certificate for a key that was not kept.
    key.reset(scep_rsa_key_new(s.key_size > 0 ? s.key_size : 2048));
    if (!key) return fail("Could not generate keypair.\n");
    if (s.key_file.set && !scep_write_private_key(s.key_file.value.c_str(), key.get()))
      return fail("Could not write key file.\n");
  } else if (s.reuse_local_key) {
    key.reset(scep_read_private_key(s.key_file.value.c_str()));
    if (!key) {
      std::fprintf(stderr, "Could not read keyfile %s\n", s.key_file.value.c_str());
      return 255;
    }
  } else if (s.use_local_key.set) {
    key.reset(scep_read_private_key(s.use_local_key.value.c_str()));
    if (!key) {
      std::fprintf(stderr, "Could not read keyfile %s\n", s.use_local_key.value.c_str());
      return 255;
    }
  }

  // 5. Signing identity.
  if (!key || scep_request_p7_siginfo_set(t.get(), key.get(), local.get()) != SCEP_STATUS_SUCCESS)
    return fail("Could not set signing identity.\n");

  // 6. A request from a file.
  if (!generate && s.req_file.set) {
    // Reached only when nothing is generated; with -g or -G the same path is an output and is
    // written further down.
    scep::ReqPtr req{scep_read_request(s.req_file.value.c_str())};
    if (!req) {
      std::fprintf(stderr, "Could not read p10-request %s\n", s.req_file.value.c_str());
      return 255;
    }
    // release() gives up ownership as part of the call, so req is null afterwards and must not be
    // used again.
    if (scep_request_set_p10(t.get(), req.release()) != SCEP_STATUS_SUCCESS)
      return fail("Could not set p10-request.\n");
  }

  // 7. A generated request.
  if (generate) {
    // Created even if no policy is requested, so the count taken below works on a real stack and
    // gives 0.
    scep::PolicyList policies{sk_POLICYINFO_new_null()};
    if (!policies) return 255;
    if (s.ra_auth) {
      if (!scep_register_policy_oids()) return fail("Failed to load tolva policy OIDs");
      // The push returns 0 on failure and takes ownership only on success. Hence get() for the
      // push and release() after the test: releasing earlier would leak on failure, not releasing
      // would free the policy twice. The authz policy, the validity attribute and the extension
      // below follow the same pattern.
      scep::PolicyPtr p{scep_ra_policy()};
      if (!p || !sk_POLICYINFO_push(policies.get(), p.get())) return fail("Could not create ra policy\n");
      (void)p.release();
    }
    if (s.authz.set) {
      scep::PolicyPtr p{scep_authz_policy(s.authz.value.c_str())};
      if (!p || !sk_POLICYINFO_push(policies.get(), p.get())) return fail("Could not create policy\n");
      (void)p.release();
    }
    // -G wins over -g if both are given. A plain name is turned into a one-part subject, so -g
    // host1 gives /CN=host1, and both forms go through the same parser.
    const std::string subject = s.gen_subject.set ? s.gen_subject.value : "/CN=" + s.gen_cn.value;
    scep::NamePtr name{scep_subject_parse(subject.c_str())};
    if (!name) return fail("No subject-name created.\n");
    // Remains a null list when no validity is asked for, and the builder below then receives
    // nullptr.
    scep::AttrList attrs;
    if (s.validity != 0) {
      attrs.reset(sk_X509_ATTRIBUTE_new_null());
      scep::AttrPtr a{scep_validity_attribute(s.validity)};
      if (!attrs || !a || !sk_X509_ATTRIBUTE_push(attrs.get(), a.get())) return 255;
      (void)a.release();
    }
    scep::ExtList exts;
    // All collected policies share one extension: with both --ra-auth and --authz the count is 2
    // and a single extension is pushed. With none, exts stays null.
    if (sk_POLICYINFO_num(policies.get()) > 0) {
      exts.reset(sk_X509_EXTENSION_new_null());
      scep::ExtPtr e{scep_policies_extension(policies.get())};
      if (!exts || !e || !sk_X509_EXTENSION_push(exts.get(), e.get()))
        return fail("Could not create policy-extension\n");
      (void)e.release();
    }
    scep::ReqPtr req{scep_pkcs10_build(key.get(), scep_digest_by_code(s.digest), name.get(),
                                       challenge.c_str(), s.usage.c_str(), s.xusage.c_str(),
                                       s.basic_constraints.c_str(), exts.get(), attrs.get(), true)};
    if (!req) return fail("Could not create the p10-request.\n");
    // The transaction takes over the request in the next call, so the copy for -r has to be made
    // before it. A failed copy is caught at the write step, where req_copy is tested.
    scep::ReqPtr req_copy{s.req_file.set ? X509_REQ_dup(req.get()) : nullptr};
    if (scep_request_set_p10(t.get(), req.release()) != SCEP_STATUS_SUCCESS)
      return fail("Could not set p10-request.\n");
    // 8. The generated request goes to -r.
    if (s.req_file.set && (!req_copy || !scep_write_request(s.req_file.value.c_str(), req_copy.get())))
      return fail("Could not write p10-request file.\n");
  }

  // 9, 10. Message type and envelope recipient.
  const int type = s.resume ? SCEP_MSG_GETCERTINITIAL : SCEP_MSG_PKCSREQ;
  // load_bundle uses -e only when it falls back to a single certificate, so the recipient is set
  // here for either kind of bundle.
  if (s.enc_cert.set) {
    X509Ptr enc{scep_read_cert(s.enc_cert.value.c_str())};
    if (!enc) {
      std::fprintf(stderr, "Could not read the encryption certificate in %s\n", s.enc_cert.value.c_str());
      return 255;
    }
    if (scep_request_set_recipient(t.get(), enc.get()) != SCEP_STATUS_SUCCESS)
      return fail("Could not set the encryption cert.");
  }

  // 11. The signed and enveloped request.
  if (scep_request_p7_wrap(t.get(), type) != SCEP_STATUS_SUCCESS)
    return fail("Could not create p7 enrollment request.\n");

  // 12. The self-signed signer.
  X509* signer = scep_request_signer_cert(t.get());
  if (s.selfsigned.set && signer && signer != local.get() && (!local || X509_cmp(signer, local.get()) != 0)) {
    if (!scep_write_cert(s.selfsigned.value.c_str(), signer)) {
      std::fprintf(stderr, "%s: error while writing certificate file\n", SCEP_LABEL);
      return 255;
    }
    std::printf("%s: selfsigned certificate written as %s\n", SCEP_LABEL, s.selfsigned.value.c_str());
    std::fflush(stdout);
  }

  // 13. Send and poll.
  int st =
      scep_request_send_and_poll(t.get(), s.peer.get(), s.poll_interval, s.max_poll_count, s.max_poll_time);
  std::fflush(stdout);
  // Only this status is explained through the reply's fail info, whose text may be null; passing
  // that to %s would be undefined. Any other status except success is reported by its number
  // below.
  if (st == SCEP_STATUS_FAILURE) {
    const char* why = scep_failinfo_text(t->reply.fail_info);
    std::printf("Enroll failed: %s\n", why ? why : "unknown reason");
    return 255;
  }
  if (st != SCEP_STATUS_SUCCESS) {
    std::fprintf(stderr, "Could not get certificate (%d).\n", st);
    return 255;
  }

  // 14. The enrolled certificate.
  X509Ptr cert{scep_enrollment_analyze_response(t.get())};
  if (!cert) return fail_out("No cert found in reply!");
  // From here on the certificate is on disk. A PKCS#12 error after this still gives 255, although
  // the -l file already holds the new certificate.
  if (!scep_write_cert(s.local_cert.value.c_str(), cert.get()))
    return fail_out("could not write out my cert!");

  // 15. PKCS#12.
  if (s.p12_file.set && !scep_write_pkcs12(s.p12_file.value.c_str(), cert.get(), key.get(),
                                           scep_bundle_certs(bundle), s.p12_pass.value.c_str()))
    return fail("Could not write pkcs12 file.\n");
  return 0;
}

namespace {
// Signer certificate and key of getcert and getcrl.
CliExit read_identity(const CliSettings& s, X509Ptr& cert, PkeyPtr& key) {
  // For these operations -l is an input: the certificate and key identify the requester, and the
  // result goes to -w. On a key error cert is already filled, but callers return at once.
  cert.reset(scep_read_cert(s.local_cert.value.c_str()));
  if (!cert) {
    std::fprintf(stderr, "Could not read local cert %s\n", s.local_cert.value.c_str());
    return 255;
  }
  key.reset(scep_read_private_key(s.key_file.value.c_str()));
  if (!key) {
    std::fprintf(stderr, "Could not read keyfile %s\n", s.key_file.value.c_str());
    return 255;
  }
  return std::nullopt;
}

// Shared end of getcrl and getcrllight. It accepts a null crl, so both can hand over the exchange
// result untested; the caller keeps ownership. Flushing first puts earlier output ahead of an
// error on stderr.
int write_crl(const CliSettings& s, X509_CRL* crl) {
  std::fflush(stdout);
  if (!crl) return fail("Could not get CRL.\n");
  if (!scep_write_crl(s.out_file.value.c_str(), crl)) return fail("Could not write CRL.\n");
  return 0;
}
}  // namespace

int scep_cli_run_getcert(CliSettings& s, CaCertBundle* bundle) {
  banner(s, "SCEP_OPERATION_GETCERT");
  X509Ptr cert;
  PkeyPtr key;
  // Tests whether a status is held, not whether it is nonzero.
  if (CliExit st = read_identity(s, cert, key)) return *st;
  scep::AsnIntPtr serial{ASN1_INTEGER_new()};
  if (!serial || !ASN1_INTEGER_set(serial.get(), std::atol(s.serial.value.c_str()))) return 255;
  X509Ptr got{
      scep_exchange_GetCert(s.peer.get(), s.digest, s.cipher, bundle, cert.get(), key.get(), serial.get())};
  std::fflush(stdout);
  if (!got) return fail_out("GetCERT failed.");
  if (!scep_write_cert(s.out_file.value.c_str(), got.get())) {
    std::printf("could not write out cert as %s!\n", s.out_file.value.c_str());
    return 255;
  }
  std::printf("Wrote returned cert to %s\n", s.out_file.value.c_str());
  return 0;
}

int scep_cli_run_getcrl(CliSettings& s, CaCertBundle* bundle) {
  banner(s, "SCEP_OPERATION_GETCRL");
  X509Ptr cert;
  PkeyPtr key;
  if (CliExit st = read_identity(s, cert, key)) return *st;
  CrlPtr crl = scep_exchange_GetCRL(s.peer.get(), s.digest, s.cipher, bundle, cert.get(), key.get());
  return write_crl(s, crl.get());
}

// Needs neither bundle nor local identity, only the peer and the CA identifier, which matches its
// single start-up check for -w.
int scep_cli_run_getcrllight(CliSettings& s, CaCertBundle*) {
  banner(s, "SCEP_OPERATION_GETCRL (light)");
  CrlPtr crl = scep_exchange_GetCRL_light(s.peer.get(), s.ca_ident.c_str());
  return write_crl(s, crl.get());
}

int scep_cli_run_operation(CliSettings& s) {
  // s.op must already point to a table row; it is not tested for null here.
  const CliOperation& op = *s.op;
  // 12. The CA bundle.
  CaCertBundlePtr bundle;
  // The bundle is owned here for the whole operation and passed on as a plain pointer, null if the
  // row does not ask for one. A flow that uses its bundle argument therefore needs reads_bundle in
  // its row.
  if (op.reads_bundle) {
    if (CliExit st = load_bundle(s, bundle)) return *st;
  }
  // 13. Capabilities before the PKIOperation exchanges.
  if (op.asks_caps) {
    // The result is dropped, so a CA that reports nothing does not stop the run. The POST
    // capability is added after the query and without regard to its answer.
    scep_exchange_GetCaps(s.peer.get(), nullptr);
    if (s.post) scep_peer_add_caps(s.peer.get(), SCEP_CAPS_POSTPKIOPERATION);
  }
  std::fflush(stdout);
  // 14. The operation.
  return op.run(s, bundle.get());
}
