// The host agent's side of the inbound region, as far as the stand-in needs it: take the
// pending items out of the region and turn each into JSON lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::kelpsim {

struct Drained {
  std::vector<std::string> items;     // data of each well-formed item, in region order
  std::vector<std::string> problems;  // one text per thing that was wrong with the region
};

// Takes every item between the first item offset and used out of region (regionSize bytes)
// and resets used. The caller holds the semaphore. An out-of-range used or an item whose
// size does not fit is reported and ends the walk; the region is reset all the same.
Drained DrainRegion(uint8_t* region, int32_t regionSize);

// One JSON object per metric group of the item: the envelope's name, version, attributes
// and data type, the snapshot's ts_ns, the group name and its metrics. An item that does not
// decompress or decode gives an error text instead.
struct Decoded {
  std::vector<std::string> lines;
  std::string error;
};
Decoded DecodeItem(std::string_view compressed);

// The JSON text of a string, quotes included.
std::string JsonString(std::string_view s);

}  // namespace lumo::kelpsim
