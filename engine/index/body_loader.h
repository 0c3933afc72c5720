#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "engine/index/index.h"

namespace tessel {

// Reads the body of one index kind: the bytes that follow its file header, of
// the header's format version and metric. Every kind's loader has this shape, so that the
// kind dispatch keeps them in one table and a wrapper reads a nested index
// without knowing which kinds exist.
using BodyLoader = std::unique_ptr<Index> (*)(std::istream& in, std::uint32_t version, Metric metric);

// The loader of a kind code, or null for a code that names no kind. The kind
// dispatch (engine/io) provides one and hands it to kinds that nest others.
using LoaderLookup = BodyLoader (*)(std::uint8_t kind);

}  // namespace tessel
