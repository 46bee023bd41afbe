#pragma once

// SHA-256 and SHA-512 (FIPS 180-4) of byte spans and whole files, and their lower-case
// hexadecimal forms. The runtime authenticates executables, code images and memory cards by
// SHA-256.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace brisel::content {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha512Digest sha512(std::span<const std::uint8_t> bytes);

// Files are read in 64 KiB chunks; only a regular file (links followed) is read, and nothing at the
// path is waited on. On failure the result is none and `error` holds
// "cannot open file for SHA-256: <path>" (a pipe, a device or a directory is refused there, never
// read) or "cannot read file for SHA-256: <path>"; on success `error` is cleared.
std::optional<Sha256Digest> sha256_file(const std::filesystem::path& path, std::string& error);
std::optional<Sha512Digest> sha512_file(const std::filesystem::path& path, std::string& error);

std::string sha256_hex(const Sha256Digest& digest);
std::string sha512_hex(const Sha512Digest& digest);

namespace detail {
// Whether this processor has the SHA extensions the fast SHA-256 path uses.
bool sha256_hardware_available();
// Lets tests run the portable compression on machines with the SHA extensions; process-wide.
void sha256_use_hardware(bool enabled);
}  // namespace detail

}  // namespace brisel::content
