#include "p2pcore/tunnel/request.h"

#include <algorithm>
#include <utility>

namespace p2pcore {
namespace {

class BytesReader final : public RequestBody {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}

  base::Result<size_t> read(std::string& out, size_t max) override {
    // The whole body into an empty reader's buffer: hand the bytes over instead of copying.
    if (offset_ == 0 && out.empty() && bytes_.size() <= max) {
      out.swap(bytes_);
      std::string().swap(bytes_);  // offset_ stays 0: nothing is left to read
      return out.size();
    }
    size_t n = std::min(max, bytes_.size() - offset_);
    out.append(bytes_, offset_, n);
    offset_ += n;
    return n;
  }
  void close() override {}

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

}  // namespace

std::shared_ptr<RequestBody> bytesBody(std::string bytes) {
  return std::make_shared<BytesReader>(std::move(bytes));
}

}  // namespace p2pcore
