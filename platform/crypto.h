#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarsek::platform {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t length);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::array<uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Incremental MD5: not for anything that must resist an attacker, only to compare a file with
// the digest a service that uses it reports.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* data, size_t length);
  std::array<uint8_t, 16> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, two digits per byte.
std::string toHex(const uint8_t* bytes, size_t length);
template <size_t N>
std::string toHex(const std::array<uint8_t, N>& bytes) {
  return toHex(bytes.data(), N);
}

// A new random UUID in the platform's 36-character upper-case form.
std::string makeUuidString();

// `byteCount` bytes from the system's cryptographic random source, as lower-case hexadecimal
// (two digits per byte): for values that others must not guess, such as multipart boundaries.
std::string randomHex(size_t byteCount);

}  // namespace tarsek::platform
