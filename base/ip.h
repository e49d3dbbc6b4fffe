// Textual IP addresses: strict IPv4 dotted-quad and IPv6 (RFC 4291) parsing, zones,
// IPv4-mapped IPv6, formatting (RFC 5952) and prefix tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::ip {

class Address {
 public:
  // The unspecified IPv6 address "::".
  Address() = default;
  static Address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Address v6(const std::array<uint8_t, 16>& bytes);

  bool is4() const { return is4_; }
  bool is6() const { return !is4_; }
  // IPv6 in ::ffff:0:0/96.
  bool is4In6() const;
  // An IPv4-mapped IPv6 address becomes the IPv4 address; anything else is unchanged.
  Address unmap() const;

  // Network byte order; an IPv4 address occupies the last four bytes, the first twelve being
  // those of its IPv4-mapped form.
  const std::array<uint8_t, 16>& bytes16() const { return bytes_; }
  std::array<uint8_t, 4> bytes4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

  // Dotted quad for IPv4; RFC 5952 for IPv6 (mapped addresses end in dotted form).
  std::string toString() const;

  friend bool operator==(const Address&, const Address&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool is4_ = false;
};

// A dotted IPv4 address of four decimal numbers 0-255 without leading zeros, or an IPv6
// address in RFC 4291 text form (hex groups of 1-4 digits, one "::", optionally ending in a
// dotted IPv4 address). No zone, no brackets, no surrounding space.
std::optional<Address> parse(std::string_view text);

struct ZonedAddress {
  Address address;
  std::string zone;  // empty when none was given
};
// Like parse(), plus an optional "%zone" suffix on IPv6 addresses (the zone must be non-empty).
std::optional<ZonedAddress> parseZoned(std::string_view text);

// An address and a prefix length (0-32 for IPv4, 0-128 for IPv6).
class Prefix {
 public:
  Prefix(Address base, int bits);
  // "10.0.0.0/8", "fe80::/10". Returns nullopt on a malformed text or length.
  static std::optional<Prefix> parse(std::string_view text);

  // True when `a` has the same family and its first bits() bits match. No unmapping: callers
  // that judge mapped addresses as IPv4 call unmap() first.
  bool contains(const Address& a) const;
  const Address& base() const { return base_; }
  int bits() const { return bits_; }

 private:
  Address base_;
  int bits_;
};

}  // namespace base::ip
