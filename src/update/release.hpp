#pragma once
// A release as the release document names it: what the update routine checks, downloads and
// hands to the installer unchanged.

#include <string>

#include <nlohmann/json.hpp>

namespace vemo::update {

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;          // the platform entry's download address
  std::string signature;    // the platform entry's minisign signature (base64 of the .minisig text)
  nlohmann::json document;  // the whole release document, for members read elsewhere (notes_ar)
};

}  // namespace vemo::update
