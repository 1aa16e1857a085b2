#pragma once
// envelope_receiver.py in a folder of its own, for the length of one object. Its answer is chosen
// by the project in the request's path; a client trusts it through ca_pem().

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_server.hpp"
#include "support/temp_dir.hpp"

namespace vemo::test {

class EnvelopeReceiver {
 public:
  EnvelopeReceiver() : server_("envelope_receiver.py", {folder_.path().string()}) {}

  const std::filesystem::path& folder() const { return folder_.path(); }
  int port() const { return server_.port(); }
  std::filesystem::path ca_pem() const { return folder_.path() / "ca.pem"; }

  // Every request it has read so far, oldest first.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder_.path() / "received.jsonl");
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir folder_;  // made before the server, which writes into it
  StandInServer server_;
};

}  // namespace vemo::test
