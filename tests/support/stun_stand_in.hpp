#pragma once
// A STUN server on 127.0.0.1 for tests: answers every Binding request with the address it came
// from, as a public STUN service would, and counts what it answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "support/loopback_udp.hpp"

namespace vemo::test {

class StunStandIn {
 public:
  // Members are initialised in declaration order, so socket_ and port_ are ready before thread_
  // starts serve(), which uses the socket.
  StunStandIn()
      : socket_(loopback_udp_socket(0, "the STUN stand-in")),
        port_(loopback_port(socket_)),
        thread_([this] { serve(); }) {}
  // serve() rechecks stop_ after each poll, whose timeout is 50ms, so the join returns within
  // about one poll interval even when no request arrives.
  ~StunStandIn() {
    stop_ = true;
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  int answered() const { return answered_; }

 private:
  static constexpr std::uint32_t kCookie = 0x2112A442;

  // Writes the value big-endian, the byte order of every STUN field.
  static void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
  }
  static void put32(std::uint8_t* at, std::uint32_t value) {
    put16(at, static_cast<std::uint16_t>(value >> 16));
    put16(at + 2, static_cast<std::uint16_t>(value));
  }
  // Bitwise CRC-32 with the reflected polynomial 0xEDB88320, starting from all ones and inverted
  // at the end. For example, an empty input leaves 0xFFFFFFFF, which the final inversion turns
  // into 0.
  static std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
      crc ^= data[i];
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
  }

  void serve() {
    while (!stop_) {
      pollfd ready{socket_.get(), POLLIN, 0};
      // A timeout or a poll error just loops back to the stop_ check.
      if (::poll(&ready, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 1500> request{};
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t got = ::recvfrom(socket_.get(), request.data(), request.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
      // Binding requests only, of either form: with the magic cookie, or the older one without.
      if (got < 20 || request[0] != 0x00 || request[1] != 0x01) continue;
      // Bytes 4 to 7 are read big-endian and compared with the cookie to tell the two request
      // forms apart.
      const bool cookie = (std::uint32_t(request[4]) << 24 | std::uint32_t(request[5]) << 16 |
                           std::uint32_t(request[6]) << 8 | request[7]) == kCookie;
      // The success response: MAPPED-ADDRESS, which either form reads; with the cookie also
      // XOR-MAPPED-ADDRESS and FINGERPRINT.
      std::array<std::uint8_t, 20 + 12 + 12 + 8> response{};
      // With the cookie, 20 header bytes plus 12 for MAPPED-ADDRESS, 12 for XOR-MAPPED-ADDRESS and
      // 8 for FINGERPRINT make 52. Without it, the reply stops at 32.
      const std::size_t size = cookie ? response.size() : 20 + 12;
      put16(&response[0], 0x0101);
      // The length field counts only the attributes after the 20-byte header: 32 with the cookie,
      // 12 without.
      put16(&response[2], static_cast<std::uint16_t>(size - 20));
      // Echoes bytes 4 to 19, the cookie word and transaction id, so the client can match the
      // reply to its request.
      std::copy(request.begin() + 4, request.begin() + 20, response.begin() + 4);
      put16(&response[20], 0x0001);
      put16(&response[22], 8);
      // Byte 24 stays zero. Byte 25 is the family byte for the IPv4 address that sockaddr_in
      // holds.
      response[25] = 0x01;
      put16(&response[26], ntohs(from.sin_port));
      put32(&response[28], ntohl(from.sin_addr.s_addr));
      if (cookie) {
        put16(&response[32], 0x0020);
        put16(&response[34], 8);
        response[37] = 0x01;
        // The XOR form masks the port with the cookie's upper 16 bits and the address with the
        // whole cookie.
        put16(&response[38], static_cast<std::uint16_t>(ntohs(from.sin_port) ^ (kCookie >> 16)));
        put32(&response[40], ntohl(from.sin_addr.s_addr) ^ kCookie);
        put16(&response[44], 0x8028);
        put16(&response[46], 4);
        // The CRC covers bytes 0 to 43, everything before this attribute. The header length
        // already counts the attribute, as the fingerprint requires.
        put32(&response[48], crc32(response.data(), 44) ^ 0x5354554E);
      }
      if (::sendto(socket_.get(), response.data(), size, 0, reinterpret_cast<sockaddr*>(&from),
                   from_length) > 0) {
        // Counted only when sendto reports bytes sent, so answered() tells replies that actually
        // left.
        ++answered_;
      }
    }
  }

  OwnedFd socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the serving thread increments it while the test reads it.
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace vemo::test
