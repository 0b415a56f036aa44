/*
 * Decides whether a firmware image may be installed, by checking its Ed25519 signature block
 * against a provisioned key and its version against a stored floor per target. Both gates let the
 * image pass unchecked when no key file exists; otherwise they bring header and image together in
 * one buffer, have verify_message judge it and let conclude log the outcome. The floors live in a
 * small text file that is read anew for each question, with floor_mutex serializing access. A
 * caller raises the floor through signed_image_installed only after the install has succeeded,
 * since a floor raised earlier would shut out the version still running.
 */
#include "core/signed_image.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/log.h"
#include "platform/paths.h"

namespace {

constexpr uint8_t kMagic[4] = {'I', 'O', 'T', 'S'};
constexpr uint8_t kFormat = 1;
constexpr int kKeyIdLen = 8;
constexpr int kSigLen = 64;
constexpr size_t kKeyFileMax = 4096;

// Held over the whole read-change-write of the floor file, so two raises can't overwrite each
// other's entry. It is not recursive: code that holds it must use read_floors, because
// version_floor would lock it again.
std::mutex floor_mutex;

// Assembles the value byte by byte, so neither alignment nor host byte order matters: 01 02 00 00
// gives 1 + 2 * 256 = 513.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Looked up on each call, so a changed setting takes effect at the next check. The result is a
// device path that still has to go through plat::path.
std::string key_device_path() {
  char buf[kIniValueMax + 1] = {0};
  iniGetString(kIniSection, "UpdateKeyFile", buf, sizeof buf, "");
  return buf[0] ? buf : kUpdateKeyDefault;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The provisioned key, or null (with the reason logged by the caller) when the
// file holds no Ed25519 public key.
EVP_PKEY* load_key() {
  std::string file = plat::path(key_device_path().c_str());
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return nullptr;
  char text[kKeyFileMax];
  size_t n = std::fread(text, 1, sizeof text, f);
  std::fclose(f);
  // A completely filled buffer may mean a cut-off file, so the largest key file accepted has 4095
  // bytes.
  if (n == 0 || n == sizeof text) return nullptr;
  BIO* bio = BIO_new_mem_buf(text, static_cast<int>(n));
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // PEM can carry other key types too; they are turned away here because key_id and
  // signature_holds rely on a 32-byte Ed25519 key.
  if (key && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

// Hashes the raw 32 key bytes, not the PEM text, so re-wrapping the same key in another file
// leaves its id unchanged.
bool key_id(EVP_PKEY* key, uint8_t out[kKeyIdLen]) {
  uint8_t raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) return false;
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  if (EVP_Digest(raw, len, md, &md_len, EVP_sha256(), nullptr) != 1 || md_len < kKeyIdLen)
    return false;
  std::memcpy(out, md, kKeyIdLen);
  return true;
}

// Ed25519 over MSG (the header followed by the image), one-shot as the scheme wants.
bool signature_holds(EVP_PKEY* key, const uint8_t* msg, size_t n, const uint8_t* sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a digest
  // named here.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig, kSigLen, msg, n) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The check of MSG: the header (its first 16 bytes, copied from BLOCK by the
// caller) followed by the N image bytes.
SignedVerdict verify_message(const uint8_t* msg, size_t n, const uint8_t* block, size_t block_len,
                             uint8_t target, SignedHeader* hdr);

// Lines have the form "target=version", such as "3=12". Malformed or out-of-range lines are
// skipped, and for a repeated target the last line counts. The caller holds floor_mutex.
std::map<int, uint32_t> read_floors() {
  std::map<int, uint32_t> floors;
  std::string file = plat::path(kVersionFloorFile);
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return floors;
  char line[64];
  while (std::fgets(line, sizeof line, f)) {
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    char* end = nullptr;
    // Cleared once for both conversions, as strtol and strtoul set errno on overflow but never
    // reset it.
    errno = 0;
    long t = std::strtol(line, &end, 10);
    // The number must end exactly at the '=', so "3x=5" is skipped.
    if (end != eq || t < 0 || t > 255) continue;
    unsigned long v = std::strtoul(eq + 1, &end, 10);
    if (errno != 0 || end == eq + 1 || v > 0xFFFFFFFFul) continue;
    floors[static_cast<int>(t)] = static_cast<uint32_t>(v);
  }
  std::fclose(f);
  return floors;
}

}  // namespace

const char* signed_verdict_text(SignedVerdict v) {
  switch (v) {
    case SignedVerdict::ok:
      return "signature good";
    case SignedVerdict::no_signature:
      return "no signature";
    case SignedVerdict::wrong_key:
      return "wrong key";
    case SignedVerdict::tampered:
      return "tampered";
    case SignedVerdict::older:
      return "older than installed";
    case SignedVerdict::other_target:
      return "other target";
    case SignedVerdict::key_unusable:
      return "the update key is no Ed25519 public key";
  }
  return "?";
}

int signed_key_present() {
  struct stat st {};
  std::string file = plat::path(key_device_path().c_str());
  return ::stat(file.c_str(), &st) == 0 ? 1 : 0;
}

SignedVerdict signed_image_verify(const uint8_t* image, size_t n, const uint8_t* block,
                                  size_t block_len, uint8_t target, SignedHeader* hdr) {
  // Unusable input goes on with a null message: a bad block comes back as no_signature, and a
  // missing image can never reach ok.
  if (!block || block_len != static_cast<size_t>(kSignatureBlockLen) || (n > 0 && !image))
    return verify_message(nullptr, n, block, block_len, target, hdr);
  // The signature covers header and image as one message, and the one-shot verify needs them
  // contiguous: a 100-byte image makes a 116-byte message.
  std::vector<uint8_t> msg(kSignedHeaderLen + n);
  std::memcpy(msg.data(), block, kSignedHeaderLen);
  if (n) std::memcpy(msg.data() + kSignedHeaderLen, image, n);
  return verify_message(msg.data(), n, block, block_len, target, hdr);
}

namespace {

SignedVerdict verify_message(const uint8_t* msg, size_t n, const uint8_t* block, size_t block_len,
                             uint8_t target, SignedHeader* hdr) {
  if (!block || block_len != static_cast<size_t>(kSignatureBlockLen) ||
      std::memcmp(block, kMagic, sizeof kMagic) != 0 || block[4] != kFormat)
    return SignedVerdict::no_signature;
  SignedHeader h;
  h.format = block[4];
  h.target = block[5];
  h.flags = block[6];
  h.version = le32(block + 8);
  h.length = le32(block + 12);
  // Filled before the signature is checked, so on any verdict but ok these fields are only what
  // the block claims.
  if (hdr) *hdr = h;
  // What the key and the check push on this thread's error queue goes with them:
  // the thread's TLS calls read that queue afterwards.
  struct ErrorMark {
    ErrorMark() { ERR_set_mark(); }
    ~ErrorMark() { ERR_pop_to_mark(); }
  } mark;
  // Declared after the mark, so the key is freed first and the error queue is rolled back last.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(load_key());
  if (!key) return SignedVerdict::key_unusable;
  uint8_t id[kKeyIdLen];
  if (!key_id(key.get(), id)) return SignedVerdict::key_unusable;
  if (std::memcmp(id, block + kSignedHeaderLen, kKeyIdLen) != 0) return SignedVerdict::wrong_key;
  // The length test and the null test come first, so signature_holds only sees a message of the
  // announced size. The signature starts at 16 + 8 = 24 and its 64 bytes end the 88-byte block.
  if (h.length != n || !msg ||
      !signature_holds(key.get(), msg, kSignedHeaderLen + n, block + kSignedHeaderLen + kKeyIdLen))
    return SignedVerdict::tampered;
  // Target, flags and version are judged only once the signature has proved them. Setting the
  // rollback bit in a signed header therefore ends as tampered.
  if (h.target != target) return SignedVerdict::other_target;
  // An equal version passes, so reinstalling works: with a floor of 7, version 7 is accepted and 6
  // is older unless flagged as a rollback.
  if ((h.flags & kSignedFlagRollback) == 0 && h.version < version_floor(target))
    return SignedVerdict::older;
  return SignedVerdict::ok;
}

}  // namespace

namespace {

// The gate's answer to verdict V: the refusal's one line, or the header out.
int conclude(const char* road, uint8_t target, SignedVerdict v, const SignedHeader& h,
             SignedHeader* hdr, int* checked) {
  if (v != SignedVerdict::ok) {
    if (v == SignedVerdict::older)
      mlog(LOG_ERROR, "update refused (%s, target %d): %s (version %u, installed %u)\n", road,
           target, signed_verdict_text(v), h.version, version_floor(target));
    else
      mlog(LOG_ERROR, "update refused (%s, target %d): %s\n", road, target, signed_verdict_text(v));
    return 0;
  }
  mlog(LOG_DEBUG, "update (%s, target %d): signature good, version %u%s\n", road, target, h.version,
       (h.flags & kSignedFlagRollback) ? " (rollback)" : "");
  if (hdr) *hdr = h;
  if (checked) *checked = 1;
  return 1;
}

}  // namespace

int signed_image_gate(const char* road, uint8_t target, const uint8_t* image, size_t n,
                      const uint8_t* block, size_t block_len, SignedHeader* hdr, int* checked) {
  // Cleared first, so a caller can tell a pass without a key (returns 1, checked 0) from a
  // verified one.
  if (checked) *checked = 0;
  if (!signed_key_present()) return 1;
  SignedHeader h;
  SignedVerdict v = signed_image_verify(image, n, block, block_len, target, &h);
  return conclude(road, target, v, h, hdr, checked);
}

int signed_file_gate(const char* road, uint8_t target, const char* host_file, size_t max_bytes,
                     const uint8_t* block, size_t block_len, SignedHeader* hdr, int* checked) {
  if (checked) *checked = 0;
  if (!signed_key_present()) return 1;
  // Read once, behind room for the header: the message is verified in place.
  std::vector<uint8_t> bytes;
  size_t size = 0;
  bool whole = false;
  int fd = host_file ? ::open(host_file, O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    struct stat st {};
    // Type and size are tested before the buffer is allocated, so max_bytes also bounds the memory
    // used.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(st.st_size) <= max_bytes) {
      size = static_cast<size_t>(st.st_size);
      bytes.resize(kSignedHeaderLen + size);
      size_t got = 0;
      // read may deliver less than asked, hence the loop; a file that ends early leaves got below
      // size and is refused.
      while (got < size) {
        ssize_t r = ::read(fd, bytes.data() + kSignedHeaderLen + got, size - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      whole = got == size;
    }
    ::close(fd);
  }
  if (!whole) {
    mlog(LOG_ERROR, "update refused (%s, target %d): tampered (the image cannot be read whole)\n",
         road, target);
    return 0;
  }
  bool full_block = block && block_len == static_cast<size_t>(kSignatureBlockLen);
  if (full_block) std::memcpy(bytes.data(), block, kSignedHeaderLen);
  SignedHeader h;
  SignedVerdict v =
      verify_message(full_block ? bytes.data() : nullptr, size, block, block_len, target, &h);
  return conclude(road, target, v, h, hdr, checked);
}

// A cap one above the block length exposes an oversized file: 89 bytes read fail the exact length
// test and count as no signature.
int signed_read_block(const char* device_path, uint8_t* out, size_t cap) {
  if (!device_path || !out) return -1;
  std::string file = plat::path(device_path);
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return -1;
  size_t n = std::fread(out, 1, cap, f);
  std::fclose(f);
  return static_cast<int>(n);
}

uint32_t version_floor(uint8_t target) {
  std::lock_guard<std::mutex> lk(floor_mutex);
  auto floors = read_floors();
  auto it = floors.find(target);
  return it == floors.end() ? 0 : it->second;
}

int version_floor_raise(uint8_t target, uint32_t version) {
  std::lock_guard<std::mutex> lk(floor_mutex);
  auto floors = read_floors();
  auto it = floors.find(target);
  // Equal or lower versions succeed without a write. After a rollback from 9 to 7 the floor stays
  // 9, so an unflagged 8 is still refused.
  if (it != floors.end() && it->second >= version) return 1;
  floors[target] = version;
  std::string text;
  char line[32];
  // The file is replaced as a whole, so the other targets' entries are written back as well.
  for (const auto& kv : floors) {
    std::snprintf(line, sizeof line, "%d=%u\n", kv.first, kv.second);
    text += line;
  }
  AtomicFile f;
  if (!atomic_file_open(&f, kVersionFloorFile, 0644)) {
    mlog(LOG_ERROR, "update: the version floor %s cannot be written\n", kVersionFloorFile);
    return 0;
  }
  if (!atomic_file_write(&f, text.data(), text.size())) {
    atomic_file_abort(&f);
    mlog(LOG_ERROR, "update: the version floor %s cannot be written\n", kVersionFloorFile);
    return 0;
  }
  if (!atomic_file_commit(&f, nullptr, nullptr)) {
    mlog(LOG_ERROR, "update: the version floor %s cannot be written\n", kVersionFloorFile);
    return 0;
  }
  return 1;
}

void signed_image_installed(const SignedHeader& hdr) {
  if (version_floor_raise(hdr.target, hdr.version))
    mlog(LOG_DEBUG, "update: version floor of target %d is %u\n", hdr.target,
         version_floor(hdr.target));
}
