// Cost of the signature check of a 1 MiB image (the key read from its PEM file,
// the floor file read, Ed25519 over header and image) against the MD5 pass the
// download makes over the same bytes.
//
//   signed_check [--benchmark_filter=...]
// Runs in a sandbox root under /tmp; the key and signature are made by the
// openssl command line.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/signed_image.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kImage = 1u << 20;

std::string root;
Bytes image, block;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return out;
}

void put(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void prepare() {
  char tmpl[] = "/tmp/iot-signed-bench-XXXXXX";
  root = ::mkdtemp(tmpl);
  ::setenv("IOT_ROOT", root.c_str(), 1);
  sh("mkdir -p " + root + "/iot/conf");
  std::string priv = root + "/key.pem";
  sh("openssl genpkey -algorithm ed25519 -out " + priv);
  sh("openssl pkey -in " + priv + " -pubout -out " + root + "/iot/conf/update-key.pem");
  image.resize(kImage);
  for (size_t i = 0; i < kImage; ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  Bytes head = {'I', 'O', 'T', 'S', 1, 6, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>(kImage >> (8 * i)));
  Bytes msg = head;
  msg.insert(msg.end(), image.begin(), image.end());
  put(root + "/msg", msg);
  sh("openssl pkeyutl -sign -inkey " + priv + " -rawin -in " + root + "/msg -out " + root + "/sig");
  std::string id =
      sh("openssl pkey -in " + priv +
         " -pubout -outform DER | tail -c 32 | openssl dgst -sha256 -binary | head -c 8");
  std::string sig = sh("cat " + root + "/sig");
  block = head;
  block.insert(block.end(), id.begin(), id.end());
  block.insert(block.end(), sig.begin(), sig.end());
}

void BM_SignatureCheck1MiB(benchmark::State& state) {
  for (auto _ : state) {
    SignedVerdict v =
        signed_image_verify(image.data(), image.size(), block.data(), block.size(), 6, nullptr);
    if (v != SignedVerdict::ok) state.SkipWithError(signed_verdict_text(v));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImage);
}

void BM_Md5Pass1MiB(benchmark::State& state) {
  uint8_t digest[16];
  for (auto _ : state) {
    Md5Context ctx;
    psMd5Init(&ctx);
    psMd5Update(&ctx, image.data(), static_cast<uint32_t>(image.size()));
    psMd5Final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImage);
}

BENCHMARK(BM_SignatureCheck1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Pass1MiB)->Unit(benchmark::kMillisecond);

int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

}  // namespace

int main(int argc, char** argv) {
  prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::nftw(root.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
