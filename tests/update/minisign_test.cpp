// Minisign verification against signatures the minisign command made.

#include <gtest/gtest.h>

#include "update/signature_check.hpp"
#include "update/test_signer.hpp"

namespace vemo::update {
namespace {

// One signer per process, built on first use and shared by every test here, so each case checks
// against the same key.
const test::TestSigner& signer() {
  static test::TestSigner s;
  return s;
}
// A second instance whose key the "another key" case expects to differ from signer()'s, so a
// signature from signer() is refused under it.
const test::TestSigner& other_signer() {
  static test::TestSigner s;
  return s;
}

// The trailing newline and control bytes make the signed file more than plain text.
const std::string kFile = "release archive bytes\n\x01\x02";

TEST(VerifyDownloadSignature, AcceptsBothFormsFromTheMinisignCommand) {
  // False asks for the prehashed form and true for the legacy one, as the failure message labels
  // them.
  for (const bool legacy : {false, true}) {
    const auto verified =
        verify_download_signature(signer().pubkey(), kFile, signer().sign(kFile, legacy));
    // The streamed message, and with it error(), is evaluated only when the check fails.
    EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
  }
}

TEST(VerifyDownloadSignature, KeyAndSignatureTextsAreTrimmedOfWhiteSpace) {
  const auto verified = verify_download_signature(" \n" + signer().pubkey() + "\n\t ", kFile,
                                                  "\n" + signer().sign(kFile) + " ");
  EXPECT_TRUE(verified) << verified.error();
}

// Each fault must be refused, with the step's own text.
TEST(VerifyDownloadSignature, RefusesWhatIsNotTheSignedFile) {
  // The damaged-comment case edits this text and encodes it again with base64_of to pass it as a
  // signature.
  const std::string signature_file = signer().signature_file(kFile);
  std::string damaged_comment = signature_file;
  // "timestamp:1700000000" is exactly 20 characters, so only the trusted comment changes while the
  // file's signature stays intact.
  damaged_comment.replace(damaged_comment.find("timestamp:1700000000"), 20, "timestamp:1700000001");
  std::string changed = kFile;
  // Flips the low bit of index 3: 'e' (0x65) becomes 'd' (0x64), so "release" reads "reldase".
  changed[3] ^= 1;
  struct Case {
    const char* what;
    std::string key, bytes, signature, starts_with;
  };
  // For "QR==", the padding leaves one byte from 12 bits, and R (010001) leaves a nonzero last
  // bit; "QUJDQQ" has 6 characters.
  const Case cases[] = {
      {"a changed byte", signer().pubkey(), changed, signer().sign(kFile),
       "the download is not the release's signed file (the signature does not match"},
      {"a changed byte, legacy form", signer().pubkey(), changed, signer().sign(kFile, true),
       "the download is not the release's signed file (the signature does not match"},
      {"another key", other_signer().pubkey(), kFile, signer().sign(kFile),
       "the download is not the release's signed file (signed with key "},
      {"a damaged trusted comment", signer().pubkey(), kFile, test::base64_of(damaged_comment),
       "the download is not the release's signed file (the trusted comment's signature"},
      {"a key that is not base64", "not base64!", kFile, signer().sign(kFile),
       "the public key is not base64 ("},
      {"a key with stray bits", "QR==", kFile, signer().sign(kFile),
       "the public key is not base64 (its last bits are not zero)"},
      {"a key without fill",
       "QUJD"
       "QQ",
       kFile, signer().sign(kFile),
       "the public key is not base64 (its length 6 is not a multiple of 4)"},
      {"a key that is no minisign key", test::base64_of("hello"), kFile, signer().sign(kFile),
       "the public key could not be read ("},
      {"a signature that is not text", signer().pubkey(), kFile, test::base64_of("\xff\xfe"),
       "the signature is not text"},
      {"a signature of three lines", signer().pubkey(), kFile,
       test::base64_of("untrusted comment: x\nRWQ=\ntrusted comment: y\n"),
       "the signature could not be read (3 lines instead of 4)"},
  };
  // ASSERT_FALSE ends the test at the first accepted case, so error() is read only after a
  // refusal.
  for (const auto& c : cases) {
    const auto verified = verify_download_signature(c.key, c.bytes, c.signature);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_TRUE(verified.error().starts_with(c.starts_with)) << c.what << ": " << verified.error();
  }
}

}  // namespace
}  // namespace vemo::update
