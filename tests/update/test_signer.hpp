#pragma once
// Signs test releases with the minisign command and a key pair made for the test, and gives the
// texts as the configuration and release documents carry them (base64 of the minisign files).

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace vemo::test {

inline std::string base64_of(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TestSigner {
 public:
  TestSigner() {
    run("minisign -G -W -p " + q(dir_.path() / "key.pub") + " -s " + q(dir_.path() / "key.sec") +
        " </dev/null >/dev/null 2>&1");
  }

  // base64 of the public-key file, as the "pubkey" member holds it.
  std::string pubkey() const { return base64_of(file_text(dir_.path() / "key.pub")); }

  // base64 of the signature file for the bytes.
  std::string sign(const std::string& bytes, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1700000000") const {
    return base64_of(signature_file(bytes, legacy, trusted_comment));
  }

  std::string signature_file(const std::string& bytes, bool legacy = false,
                             const std::string& trusted_comment = "timestamp:1700000000") const {
    const auto file = dir_.path() / "payload";
    std::ofstream(file, std::ios::binary) << bytes;
    const auto sig = dir_.path() / "payload.minisig";
    std::filesystem::remove(sig);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(dir_.path() / "key.sec") +
        " -m " + q(file) + " -x " + q(sig) + " -t " + q(trusted_comment) +
        " </dev/null >/dev/null 2>&1");
    return file_text(sig);
  }

 private:
  static std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static std::string q(const std::string& s) { return "'" + s + "'"; }
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  TempDir dir_;
};

}  // namespace vemo::test
