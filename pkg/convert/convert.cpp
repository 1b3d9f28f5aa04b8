#include "pkg/convert/convert.h"

#include <fmt/format.h>

namespace dpx::convert {

const errors::Error ErrExceedsBounds = errors::New("convert: exceeds bounds of target type");
const errors::Error ErrSyntax = errors::New("invalid syntax");
const errors::Error ErrRange = errors::New("value out of range");

errors::Result<std::int64_t> Uint64ToInt64(std::uint64_t in) {
  if (in > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return errors::Wrap(ErrExceedsBounds,
                        errors::Errorf("in of {} is above upper boundary of int64", in));
  }
  return static_cast<std::int64_t>(in);
}

namespace internal {

errors::Error ParseFailure(std::string_view text, const errors::Error& cause) {
  return errors::Compose(fmt::format("parsing \"{}\": {}", text, cause.Message()), {cause});
}

}  // namespace internal
}  // namespace dpx::convert
