#pragma once
// SHA-256 digests as 32 raw bytes, of a text at once or fed in pieces.
#include <memory>
#include <string>
#include <string_view>

namespace base {

std::string sha256(std::string_view data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view piece);
  std::string finish();  // the digest; the value is spent afterwards

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace base
