#include "internal/models/models.h"

#include <fmt/format.h>

namespace lumo::models {

std::string SourceIPKey::String() const { return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]); }

std::string QuadKey::String() const {
  return fmt::format("{}.{}.{}.{}:{}->{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], SrcPort(), bytes[6],
                     bytes[7], bytes[8], bytes[9], DstPort());
}

}  // namespace lumo::models
