/*
 * Supplies the error category that gives LayerErrc values their text; make_error_code pairs each
 * value with it.
 */
#include "net/layer/layer_error.h"

#include <string>

namespace brindlow::net {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "brindlow.layer"; }
  std::string message(int ev) const override {
    switch (static_cast<LayerErrc>(ev)) {
      case LayerErrc::kSnappyCorrupt:
        return "snappy: corrupt input";
      case LayerErrc::kSnappyUnsupported:
        return "snappy: unsupported input";
      case LayerErrc::kRecycled:
        return "compressed stream used after recycle";
      case LayerErrc::kRateLimitExceedsBurst:
        return "rate limit wait exceeds the burst";
    }
    // Reached for an int that matches no enumerator, such as 0, since the enum starts at 1.
    return "unknown stream layer error";
  }
};

}  // namespace

const boost::system::error_category& LayerCategory() {
  // This category has no id, so it compares by address: codes match only while they share this one
  // object.
  static const Category c;
  return c;
}

}  // namespace brindlow::net
