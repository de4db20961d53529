#include "server/net/http2_stream_ids.hpp"

#include <algorithm>
#include <cassert>

namespace hearth::net {

ClientStreamIds::Use ClientStreamIds::use(std::int32_t id) {
  assert(id > 0 && id % 2 == 1 && "a client's stream identifier");
  if (runs_.empty() || id > runs_.back().last) {
    if (!runs_.empty() && id - runs_.back().last == 2) {
      runs_.back().last = id;
    } else {
      runs_.push_back({id, id});
      if (runs_.size() > max_runs) {
        runs_[0].last = runs_[1].last;
        runs_.erase(runs_.begin() + 1);
      }
    }
    return Use::opens;
  }
  // The first run that ends at or above `id`: `id` was opened when it holds it.
  const auto run =
      std::lower_bound(runs_.begin(), runs_.end(), id,
                       [](const Run& r, std::int32_t value) { return r.last < value; });
  return run->first <= id ? Use::known : Use::skipped;
}

}  // namespace hearth::net
